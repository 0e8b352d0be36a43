// Request handlers: the defaults of the base and the translator's callbacks.
#include <QXL/QXLRequestHandlerTranslator.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QXL;

namespace {

// Records the code and text of every error the base class reports.
struct Errors : QXLRequestHandlerPrototype {
    void handleError(const QXLRequestErrorData& data) override
    {
        codes.push_back(data.code);
        texts.push_back(data.text);
    }
    std::vector<int> codes;
    std::vector<std::string> texts;
};

// In the base, start, finish, ok and progress raise no error. Timeout, cancel, disconnect and
// broken each call handleError with codes -2, -3, -4 and -5, in that order, and a nonempty text.
// doCancel returns true.
TEST(RequestHandler, EndingsOtherThanOkBecomeErrorsWithTheirCodes)
{
    boost::intrusive_ptr<Errors> h(new Errors);
    h->handleStart();
    h->handleFinish();
    h->handleOk();
    h->handleProgress(QXLRequestProgressData("x"));
    h->onProgress(QXLRequestProgressData("y"));
    EXPECT_TRUE(h->codes.empty());
    h->handleTimeout();
    h->handleCancel();
    h->handleDisconnect();
    h->handleBroken();
    EXPECT_EQ((std::vector<int>{-2, -3, -4, -5}), h->codes);
    for (const std::string& text : h->texts)
        EXPECT_FALSE(text.empty());
    EXPECT_TRUE(h->doCancel(h));
}

// Collects what the free callbacks below report; each callback receives it back as its context
// pointer.
struct Seen {
    std::vector<std::string> calls;
};

void onNotice(void* context, int id) { static_cast<Seen*>(context)->calls.push_back("notice " + std::to_string(id)); }
void onError(void* context, int id, const QXLRequestErrorData& data)
{
    static_cast<Seen*>(context)->calls.push_back("error " + std::to_string(id) + " " + std::to_string(data.code));
}
void onProgress(void* context, int id, const QXLRequestProgressData& data)
{
    static_cast<Seen*>(context)->calls.push_back("progress " + std::to_string(id) + " " + data.text);
}

// As the expected calls show, the constructor takes the id, then callbacks for ok, error,
// progress, start and finish. An unset callback is skipped.
TEST(RequestHandlerTranslator, CallsEachSetCallbackWithItsIdAndIgnoresUnsetOnes)
{
    typedef QXLReqestHandlerAgentTranslator<int> T;
    // With every callback unset, each event passes without effect.
    boost::intrusive_ptr<T> unset(new T(1, T::Notice(), T::Error(), T::Progress(), T::Notice(), T::Notice()));
    unset->handleOk();
    unset->handleStart();
    unset->handleFinish();
    unset->handleError(QXLRequestErrorData(5, "x"));
    unset->handleProgress(QXLRequestProgressData("p"));

    Seen seen;
    T::Notice notice(&seen, &onNotice);
    boost::intrusive_ptr<T> t(new T(7, notice, T::Error(&seen, &onError), T::Progress(&seen, &onProgress), T::Notice(),
                                    notice));
    t->handleStart();  // unset
    t->handleOk();
    t->handleError(QXLRequestErrorData(-5, "broken"));
    t->onProgress(QXLRequestProgressData("half"));
    t->handleFinish();
    // set replaces the id and every callback, so ok is now unset and start reports with id 8.
    t->set(8, T::Notice(), T::Error(), T::Progress(), notice, T::Notice());
    t->handleOk();
    t->handleStart();
    EXPECT_EQ((std::vector<std::string>{"notice 7", "error 7 -5", "progress 7 half", "notice 7", "notice 8"}),
              seen.calls);
}

}  // namespace
