// Progress of a local request reported from other threads (as SDK event
// threads do) while the request's own thread changes its options.
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLRequestProgressData.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// An interface with only the modificator, enough to obtain a local request context to report
// through.
class QXLProbeM : public virtual QXLRequestModificator<QXLProbeM> {
public:
    QXLProbeM* getThis() override { return this; }
};

class QXLProbeMLocal : public QXLRequestModificatorLocal<QXLProbeM>, public virtual QXLProbeM {
public:
    QXLProbeMLocal() : QXLRequestModificatorLocal<QXLProbeM>(nullptr) {}
};

// Records what arrives and notices when two deliveries overlap.
struct OverlapRecorder : QXLRequestHandlerPrototype {
    void onProgress(const QXLRequestProgressData& data) override
    {
        // exchange sets inside and returns the old value, so true means another delivery was still
        // running, which is recorded as an overlap.
        if (inside.exchange(true))
            overlapped = true;
        texts.push_back(data.text);
        percentages.push_back(data.percentage);
        inside = false;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::vector<std::string> texts;  // guarded by the context's delivery order
    std::vector<int> percentages;
};

}  // namespace

TEST(QXLRequestContextLocal, ProgressFromOtherThreadsReachesTheHandlerOneAtATime)
{
    QXLProbeMLocal local;
    boost::intrusive_ptr<OverlapRecorder> recorder(new OverlapRecorder);
    // sync installs the recorder as the progress handler, so the reports below reach it.
    local.sync(recorder, "start");

    const int threads = 6, reports = 200;
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; ++t)
        reporters.emplace_back([&local, t] {
            for (int i = 0; i < reports; ++i) {
                // Odd steps send structured data and even steps formatted text, so each thread
                // sends 100 of each among its 200 reports.
                if (i % 2) {
                    QXLRequestProgressData data;
                    data.info = "step";
                    // t * 1000 + i gives each report its own value; thread 2 at step 5 gives 2005.
                    data.percentage = t * 1000 + i;
                    local.getContextLocal()->reportProgress(data);
                } else {
                    local.getContextLocal()->freportProgress("thread %d report %d", t, i);
                }
            }
        });
    // The request's thread keeps using its options meanwhile.
    for (int i = 0; i < 500; ++i)
        local.timeout(i, i % 2 == 0)->priority(i);
    // All reporters must finish before the recorder's plain vectors are read.
    for (std::thread& reporter : reporters)
        reporter.join();

    // No overlap and all 6 * 200 = 1200 texts show that every report arrived once and one at a
    // time.
    EXPECT_FALSE(recorder->overlapped);
    ASSERT_EQ(size_t(threads * reports), recorder->texts.size());
    int formatted = 0;
    for (const std::string& text : recorder->texts)
        formatted += text.rfind("thread ", 0) == 0;
    EXPECT_EQ(threads * reports / 2, formatted);
    // The request's own thread last set priority 499 in its loop, and the reporters did not
    // disturb it.
    EXPECT_EQ(499, local.getContext()->getOptions().priority);
}

TEST(QXLRequestContextLocal, FormattedProgressAndItsSwitch)
{
    QXLProbeMLocal local;
    boost::intrusive_ptr<OverlapRecorder> recorder(new OverlapRecorder);
    QXLRequestContextLocalSP context = local.getContextLocal();

    // With no handler installed the report is dropped; it is missing from the expected texts.
    context->freportProgress("dropped: no handler yet");
    local.async(recorder, "");
    // Under "%s" the argument is copied as is, so its percent signs are not treated as format
    // directives.
    context->freportProgress("%s", "100% done %s");
    context->freportProgress("%s", "");
    QXLRequestProgressData data("raw");
    data.percentage = 250;  // out of range values pass unchanged
    context->reportProgress(data);
    // progress(false) mutes delivery, so "muted" never arrives; progress(true) turns it back on.
    local.progress(false);
    context->freportProgress("muted");
    local.progress(true);
    context->freportProgress("Stopping %s", "vm1");

    EXPECT_EQ((std::vector<std::string>{"100% done %s", "", "raw", "Stopping vm1"}), recorder->texts);
    // Index 2 is the "raw" report, whose percentage arrives as 250.
    EXPECT_EQ(250, recorder->percentages[2]);
}

TEST(QXLRequestContextLocal, HandlerMayReportThroughTheSameContext)
{
    // A handler that turns a percentage into a sentence on the same context.
    struct Echo : QXLRequestHandlerPrototype {
        void onProgress(const QXLRequestProgressData& data) override
        {
            texts.push_back(data.text);
            // Reporting again from inside onProgress on the same context and thread must be
            // delivered after "copying" and not block.
            if (data.percentage == 100)
                context->freportProgress("done");
        }
        QXLRequestContextLocalSP context;
        std::vector<std::string> texts;
    };
    QXLProbeMLocal local;
    boost::intrusive_ptr<Echo> echo(new Echo);
    echo->context = local.getContextLocal();
    local.sync(echo, "");
    QXLRequestProgressData data("copying");
    data.percentage = 100;
    local.getContextLocal()->reportProgress(data);
    EXPECT_EQ((std::vector<std::string>{"copying", "done"}), echo->texts);
    echo->context.reset();  // the context holds the handler: break the cycle
}

TEST(QXLInfo, AssigningTextClearsSubItemsAndKeepsName)
{
    QXLInfo info("old", "state", false);
    info.items.insert(std::make_pair("child", QXLInfo("x", "child", true)));
    // Assigning a string replaces the value and drops the sub-items, while the name stays and the
    // flag stays false.
    info = "new";
    EXPECT_EQ("state", info.name);
    EXPECT_EQ("new", info.value);
    EXPECT_FALSE(info.flag);
    EXPECT_TRUE(info.items.empty());
}

TEST(QXLInfo, ConstructorTakesValueNameAndFlagInThatOrder)
{
    // Each case lists the expected name, value and flag: the constructor takes the value first and
    // the name second, and a default QXLInfo is empty with flag true.
    const struct {
        QXLInfo info;
        std::string name, value;
        bool flag;
    } cases[] = {
        {QXLInfo(), "", "", true},
        {QXLInfo("talvane", "storage_type", true), "storage_type", "talvane", true},
        {QXLInfo("7", "count", false), "count", "7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, c.info.name);
        EXPECT_EQ(c.value, c.info.value);
        EXPECT_EQ(c.flag, c.info.flag) << c.name;
        EXPECT_TRUE(c.info.items.empty());
    }
    QXLInfo renamed("v", "before", false);
    renamed.items.insert(std::make_pair("child", QXLInfo()));
    // setName changes only the name; the value and sub-items stay.
    renamed.setName("after");
    EXPECT_EQ("after", renamed.name);
    EXPECT_EQ("v", renamed.value);
    EXPECT_EQ(1u, renamed.items.size());
}
