#include "QXPLocalJobProgressReporter.h"

#include <QXPFunctionality/QXPProcessMonitor.h>

#include <QXL/QXLRequestModificator.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace QXP;

namespace {

// A local functional that passes itself to long operations as their reporter.
class MonitorLocal : public QXL::QXLRequestModificatorLocal<QXPProcessMonitor>,
                     public QXPProcessMonitor,
                     public QXPLocalJobProgressReporter<MonitorLocal> {
public:
    MonitorLocal() : QXL::QXLRequestModificatorLocal<QXPProcessMonitor>(QXL::QXLAccessProviderSP()) {}
    int start(const QXL::QXLEID&, int, const std::string, int, bool) override { return -1; }
    int get(QXL::QXLProcessList*, const QXL::QXLEID&, const std::string, int, bool) override { return -1; }
};

// What the requester receives.
class Handler : public QXL::QXLRequestSyncHandlerPrototype {
public:
    void onProgress(const QXL::QXLRequestProgressData& data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.push_back(data);
    }
    std::vector<QXL::QXLRequestProgressData> seen() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::vector<QXL::QXLRequestProgressData> m_seen;
};

TEST(LocalJobProgressReporter, ForwardsMessagesAndPercentagesFromAnotherThreadUnchanged) {
    MonitorLocal functional;
    boost::intrusive_ptr<Handler> handler(new Handler);
    functional.sync(handler, "operation");
    QXPJobProgressReporter& reporter = functional;  // as a long VM operation sees it
    EXPECT_EQ(&functional, functional.parent());

    std::thread sdkThread([&reporter] {
        reporter.reportMessage("Copying 100% of %s %d");
        reporter.reportProgressPercentage("Cloning", 42);
        reporter.reportProgressPercentage("Odd event", 150);
        reporter.reportProgressPercentage("", -7);
        reporter.reportMessage("");
    });
    sdkThread.join();

    std::vector<QXL::QXLRequestProgressData> seen = handler->seen();
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("Copying 100% of %s %d", seen[0].text);
    EXPECT_EQ("Cloning", seen[1].info.value);
    EXPECT_EQ("", seen[1].text);
    EXPECT_EQ(42, seen[1].percentage);
    EXPECT_EQ(150, seen[2].percentage);
    EXPECT_EQ("", seen[3].info.value);
    EXPECT_EQ(-7, seen[3].percentage);
    EXPECT_EQ("", seen[4].text);
}

TEST(LocalJobProgressReporter, ManyEventThreadsReportIntoOneRequest) {
    MonitorLocal functional;
    boost::intrusive_ptr<Handler> handler(new Handler);
    functional.sync(handler, "operation");
    const int threads = 6, each = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&functional, t] {
            for (int i = 0; i < each; ++i) {
                if (i % 2)
                    functional.reportProgressPercentage("step", t * 1000 + i);
                else
                    functional.reportMessage("message " + std::to_string(t));
            }
        });
    }
    for (auto& w : workers) w.join();
    std::vector<QXL::QXLRequestProgressData> seen = handler->seen();
    ASSERT_EQ(static_cast<size_t>(threads * each), seen.size());
    std::vector<int> percentages;
    for (const auto& d : seen)
        if (d.info.value == "step") percentages.push_back(d.percentage);
    EXPECT_EQ(static_cast<size_t>(threads * each / 2), percentages.size());
}

TEST(LocalJobProgressReporter, NothingIsSentWhenProgressIsOffOrNoHandlerWaits) {
    MonitorLocal functional;
    functional.reportMessage("nobody listens");  // no handler: dropped, no crash
    boost::intrusive_ptr<Handler> handler(new Handler);
    functional.sync(handler, "operation")->progress(false);
    functional.reportProgressPercentage("step", 10);
    EXPECT_TRUE(handler->seen().empty());
}

}  // namespace
