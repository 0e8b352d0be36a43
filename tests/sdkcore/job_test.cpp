// Waiting for SDK jobs and reading their outcome, against the simulated SDK.
#include "QXPEvent.h"
#include "QXPJob.h"
#include "sdk_test_support.h"
#include "sdkcore_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using QXP::QXPHandleSP;
using QXP::QXPJob;
using QXP::SDK;
using SDKCoreTest::jobScript;
using SDKCoreTest::sim;
using ::testing::StartsWith;

namespace {

// Every error message starts with this title. Job failures follow it with ". ", while wait and
// read failures follow it with " : ".
const char* const TITLE = "Can't clone virtual machine";

// Records the time-out of every TvlJob_Wait and forwards to the simulator.
std::vector<TVL_UINT32> g_waits;
// The simulator's own wait is captured in SetUp before any override, so recordingWait can forward
// to it.
decltype(SDK.TvlJob_Wait) g_realWait;
// This is a free function because SlotOverride installs a plain function pointer. It logs each
// timeout the job code passes.
TVL_RESULT recordingWait(TVL_HANDLE job, TVL_UINT32 timeout) {
    g_waits.push_back(timeout);
    return g_realWait(job, timeout);
}

class JobTest : public SDKCoreTest::SimulatedSDKTest {
protected:
    void SetUp() override {
        SimulatedSDKTest::SetUp();
        g_waits.clear();
        g_realWait = SDK.TvlJob_Wait;
        // The wait times are SDK-wide state, so the configured job time is saved here and restored
        // in TearDown.
        m_savedWaitJob = SDK.getWaitTime(QXP::QXPSDK::WAIT_JOB);
    }
    void TearDown() override {
        SDK.setWaitTime(QXP::QXPSDK::WAIT_JOB, m_savedWaitJob);
        SimulatedSDKTest::TearDown();
    }

    int m_savedWaitJob = 0;
};

TEST_F(JobTest, WaitTimeFallsBackToTheGeneralJobTimeThenToNoLimit) {
    struct Case {
        int configured;
        int given;
        TVL_UINT32 passed;
    };
    const Case cases[] = {
        {0, 0, 0xFFFFFFFFu}, {120000, 0, 120000u}, {120000, 7000, 7000u}, {0, -2, 0xFFFFFFFEu}};
    QXPTest::SlotOverride<decltype(SDK.TvlJob_Wait)> wait(SDK.TvlJob_Wait, &recordingWait);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        SDK.setWaitTime(QXP::QXPSDK::WAIT_JOB, c.configured);
        // The list is cleared for each case, so each case must produce exactly one wait with its
        // own timeout.
        g_waits.clear();
        QXPJob job(startJob(jobScript(0, 0)), TITLE, nullptr);
        EXPECT_EQ(0, job.wait(nullptr, c.given));
        EXPECT_EQ(std::vector<TVL_UINT32>{c.passed}, g_waits);
    }
}

TEST_F(JobTest, SucceededJobStoresItsResult) {
    // The first argument of jobScript is the duration in ms and the second is the return code, as
    // the backup helper and the failure cases show. This job takes 5 ms.
    TvlSimJobScript script = jobScript(5, 0);
    const TVL_HANDLE handles[] = {server().handleObject()->handle()};
    const char* const texts[] = {"first", "second"};
    script.resultHandles = handles;
    script.resultHandleCount = 1;
    script.resultTexts = texts;
    script.resultTextCount = 2;
    QXPJob job(startJob(script), TITLE, nullptr);
    // The job is read right after starting, before its 5 ms have passed, so it is not yet a
    // success.
    EXPECT_FALSE(job.isSucceeded());

    EXPECT_EQ(0, job.wait(nullptr, 0));
    EXPECT_STREQ("", QXL::getErrorMessage());
    EXPECT_TRUE(job.isFinished());
    EXPECT_TRUE(job.isSucceeded());
    EXPECT_EQ(0, job.retCode());
    // The three result parameters are the one handle followed by the two texts. The handle is at
    // index 0 and the texts at indexes 1 and 2.
    EXPECT_EQ(3, job.resultParamsCount());
    ASSERT_TRUE(job.resultHandle());
    EXPECT_EQ(server().handleObject()->handle(), job.resultHandle()->handle());
    ASSERT_TRUE(job.resultParamHandle(0));
    EXPECT_EQ(server().handleObject()->handle(), job.resultParamHandle(0)->handle());
    EXPECT_EQ("first", job.resultParamString(1));
    EXPECT_EQ("second", job.resultParamString(2));

    TvlSimJobScript textScript = jobScript(0, 0);
    textScript.resultTexts = texts;
    textScript.resultTextCount = 1;
    QXPJob textJob(startJob(textScript), TITLE, nullptr);
    EXPECT_EQ(0, textJob.wait(nullptr, 0));
    // With no result handle, resultString gives the first result text.
    EXPECT_EQ("first", textJob.resultString());
}

// A result event that says the job's message again (as a sentence, with its
// full stop) stands for it: the text is given once.
TEST_F(JobTest, FailedJobCombinesItsMessageWithItsResultEvents) {
    // This is the SDK's text for TVL_ERR_FAILURE with no parameters, which is the job's message in
    // every case.
    const std::string message = QXP::tvlProcessMessageWithParams(TVL_ERR_FAILURE, {});
    ASSERT_FALSE(message.empty());
    const std::string sentence = message + ".";
    struct Case {
        const char* name;
        std::vector<const char*> results;
        std::string text;  // after the title
    };
    const Case cases[] = {
        {"two result events", {"A", "B"}, message + ". A\nB"},
        {"no result events", {}, message},
        {"a result event repeating the message", {sentence.c_str()}, sentence},
        {"the message repeated after another text", {"A", message.c_str()}, "A\n" + message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvlSimJobScript script = jobScript(0, TVL_ERR_FAILURE);
        script.resultTexts = c.results.empty() ? nullptr : c.results.data();
        script.resultTextCount = static_cast<uint32_t>(c.results.size());
        QXPJob job(startJob(script), TITLE, nullptr);
        // The error message is cleared before each wait, so the full comparison sees only this
        // wait's text.
        QXL::clearErrorMessage();
        EXPECT_EQ(TVL_ERR_FAILURE, job.wait(nullptr, 0));
        EXPECT_EQ(std::string(TITLE) + ". " + c.text, QXL::getErrorMessage());
        EXPECT_FALSE(job.isSucceeded());
        EXPECT_EQ(TVL_ERR_FAILURE, job.retCode());
    }
}

TEST_F(JobTest, FailedJobWithoutReadableErrorEventUsesTheResultDescription) {
    QXPJob job(startJob(jobScript(0, TVL_ERR_VM_WRONG_STATE)), TITLE, nullptr);
    // Every TvlJob_GetError read, up to MAX_SDK_LIST_ITEMS, fails. The text then falls back to the
    // description of the return code.
    sim().FailFunction("TvlJob_GetError", TVL_ERR_INVALID_ARG, 1, QXP::QXPSDK::MAX_SDK_LIST_ITEMS);
    EXPECT_EQ(TVL_ERR_VM_WRONG_STATE, job.wait(nullptr, 0));
    EXPECT_EQ(std::string(TITLE) + ". " + QXP::tvlResultToString(TVL_ERR_VM_WRONG_STATE),
              QXL::getErrorMessage());
}

TEST_F(JobTest, TimedOutWaitStoresNothingAndAccessorsFailSafely) {
    // A 400 ms job waited for 1 ms must time out. Afterwards, every accessor returns zero, empty
    // or null, and records a "Can't get operation result" text.
    QXPJob job(startJob(jobScript(400, 0)), TITLE, nullptr);
    const TVL_RESULT result = job.wait(nullptr, 1);
    EXPECT_EQ(TVL_ERR_TIMEOUT, result);
    EXPECT_THAT(QXL::getErrorMessage(),
                StartsWith(std::string(TITLE) + " : Failed to wait for the operation completion. "));
    EXPECT_EQ(0, job.retCode());
    EXPECT_FALSE(job.isSucceeded());
    EXPECT_FALSE(job.resultHandle());
    EXPECT_FALSE(job.resultParamHandle(0));
    EXPECT_EQ(0, job.resultParamsCount());
    EXPECT_EQ("", job.resultString());
    EXPECT_EQ("", job.resultParamString(0));
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith(std::string(TITLE) + " : Can't get operation result. "));
}

// A started job whose wait ended without its return code may have done its
// work: its outcome is unread until a later wait reads it (settle keeps the
// failure's text). A job that never started did nothing.
TEST_F(JobTest, AnOutcomeIsUnreadUntilAWaitReadsIt) {
    QXPJob job(startJob(jobScript(300, 0)), TITLE, nullptr);
    EXPECT_EQ(TVL_ERR_TIMEOUT, job.wait(nullptr, 1));
    EXPECT_TRUE(job.outcomeUnread());
    const std::string failure = QXL::getErrorMessage();
    // settle(0) reads the outcome the timed-out wait left unread. The job, which by now has done
    // its 300 ms of work, then counts as a success.
    job.settle(0);
    EXPECT_EQ(failure, QXL::getErrorMessage());
    EXPECT_FALSE(job.outcomeUnread());
    EXPECT_TRUE(job.isSucceeded());

    // The wait ended well but the status does not read: that read's failure,
    // named, never a time-out.
    QXPJob status(startJob(jobScript(0, 0)), TITLE, nullptr);
    // The job ends at once, but its status read fails. wait returns that read's error, and the
    // outcome stays unread.
    sim().FailFunction("TvlJob_GetStatus", TVL_ERR_INVALID_ARG, 1, 1);
    EXPECT_EQ(TVL_ERR_INVALID_ARG, status.wait(nullptr, 0));
    EXPECT_EQ(std::string(TITLE) + " : Can't get operation status. " + QXP::tvlResultToString(TVL_ERR_INVALID_ARG),
              QXL::getErrorMessage());
    EXPECT_TRUE(status.outcomeUnread());

    QXPJob none(QXP::QXPHandle::create(nullptr, false), TITLE, nullptr);
    // A job without a handle fails the wait with a negative result, and leaves no unread outcome
    // because it never started.
    EXPECT_GT(0, none.wait(nullptr, 0));
    EXPECT_FALSE(none.outcomeUnread());
}

TEST_F(JobTest, WaitThatEndsBeforeTheJobFinishedIsATimeOut) {
    // The SDK's wait answers success although the job is still running.
    auto early = [](TVL_HANDLE, TVL_UINT32) -> TVL_RESULT { return 0; };
    // The wait reports success while the 400 ms job is still running. The job code must check the
    // job itself and report a timeout, storing no result.
    QXPTest::SlotOverride<decltype(SDK.TvlJob_Wait)> wait(SDK.TvlJob_Wait, +early);
    QXPJob job(startJob(jobScript(400, 0)), TITLE, nullptr);
    EXPECT_EQ(TVL_ERR_TIMEOUT, job.wait(nullptr, 0));
    EXPECT_THAT(QXL::getErrorMessage(),
                StartsWith(std::string(TITLE) + " : Failed to wait for the operation completion. "));
    EXPECT_FALSE(job.resultHandle());
}

TEST_F(JobTest, FinishedJobWithoutResultHandleIsNoSuccess) {
    QXPJob job(startJob(jobScript(0, 0)), TITLE, nullptr);
    // The wait itself succeeds, but without a readable result handle the job does not count as
    // succeeded.
    sim().FailFunction("TvlJob_GetResult", TVL_ERR_INVALID_ARG, 1, 1);
    EXPECT_EQ(0, job.wait(nullptr, 0));
    EXPECT_FALSE(job.isSucceeded());
    EXPECT_FALSE(job.resultHandle());
}

TEST_F(JobTest, ReturnCodeThatCannotBeReadIsTheFailure) {
    QXPJob job(startJob(jobScript(0, 0)), TITLE, nullptr);
    // An unreadable return code is not taken as 0. The read's error becomes the wait's result, and
    // the job is not a success.
    sim().FailFunction("TvlJob_GetRetCode", TVL_ERR_INVALID_ARG, 1, 1);
    EXPECT_EQ(TVL_ERR_INVALID_ARG, job.wait(nullptr, 0));
    EXPECT_THAT(QXL::getErrorMessage(),
                StartsWith(std::string(TITLE) + " : Can't obtain operation return code. "));
    EXPECT_FALSE(job.isSucceeded());
}

TEST_F(JobTest, HandleOfAnotherTypeIsNoJob) {
    QXL::LogCapture log;
    // A handle of another type is logged as "is not a job" when the job is built. The wait then
    // fails with a negative result, as an empty handle does.
    QXPJob job(QXP::QXPHandle::create(server().handleObject()->handle(), true), TITLE, nullptr);
    EXPECT_TRUE(log.contains("is not a job", QXL::LOG_ERROR));
    EXPECT_LT(job.wait(nullptr, 0), 0);
    EXPECT_FALSE(job.isSucceeded());

    QXPJob empty(QXP::QXPHandle::create(nullptr, false), TITLE, nullptr);
    EXPECT_LT(empty.wait(nullptr, 0), 0);
}

TEST_F(JobTest, ResultEventsThatAreNoEventsAreSkipped) {
    // A failing job whose result holds a server handle instead of an event.
    TvlSimJobScript script = jobScript(0, TVL_ERR_VM_WRONG_STATE);
    const char* const texts[] = {"B"};
    script.resultTexts = texts;
    script.resultTextCount = 1;
    static QXPHandleSP s_session;
    s_session = QXP::QXPHandle::create(server().handleObject()->handle(), true);
    // The slots take plain function pointers, so the captureless lambdas reach the session handle
    // and the real getter through statics.
    static decltype(SDK.TvlResult_GetParamByIndex) s_real;
    s_real = SDK.TvlResult_GetParamByIndex;
    // Index 0 gives the server handle. Any index k above 0 reads the real result k-1, so with the
    // count forced to 2 the real "B" event sits at index 1.
    auto serverFirst = [](TVL_HANDLE result, TVL_UINT32 index, TVL_HANDLE* out) -> TVL_RESULT {
        if (index != 0)
            return s_real(result, index - 1, out);
        *out = s_session->handle();
        return SDK.TvlHandle_AddRef(*out);
    };
    auto twoParams = [](TVL_HANDLE, TVL_UINT32* count) -> TVL_RESULT {
        *count = 2;
        return 0;
    };
    QXPTest::SlotOverride<decltype(SDK.TvlResult_GetParamByIndex)> byIndex(SDK.TvlResult_GetParamByIndex,
                                                                          +serverFirst);
    QXPTest::SlotOverride<decltype(SDK.TvlResult_GetParamsCount)> count(SDK.TvlResult_GetParamsCount,
                                                                       +twoParams);
    QXL::LogCapture log;
    QXPJob job(startJob(script), TITLE, nullptr);
    EXPECT_EQ(TVL_ERR_VM_WRONG_STATE, job.wait(nullptr, 0));
    // The non-event at index 0 is skipped and logged, and only "B" follows the message.
    EXPECT_EQ(std::string(TITLE) + ". " + QXP::tvlProcessMessageWithParams(TVL_ERR_VM_WRONG_STATE, {}) + ". B",
              QXL::getErrorMessage());
    EXPECT_TRUE(log.contains("Result 0 of a failed job is not an event", QXL::LOG_ERROR));
    // The static is reset so the session handle is not held past this test.
    s_session.reset();
}

TEST_F(JobTest, LogTitleNamesEveryStep) {
    QXL::LogCapture log;
    {
        // A non-null log title turns on the info records. The job's scope ends before the records
        // are read.
        QXPJob job(startJob(jobScript(0, 0)), TITLE, "clone");
        job.wait(nullptr, 0);
    }
    std::vector<std::string> lines;
    for (const QXL::LogRecord& r : log.records())
        if (r.level == QXL::LOG_INFO)
            lines.push_back(r.text);
    EXPECT_EQ((std::vector<std::string>{"Job init for: 'clone'", "Job will wait for: 'clone'",
                                        "Job wait finished for: 'clone'"}),
              lines);

    log.clear();
    QXPJob quiet(startJob(jobScript(0, 0)), TITLE, nullptr);
    quiet.wait(nullptr, 0);
    // With a null title the job writes no records at all.
    EXPECT_TRUE(log.records().empty());
}

// A job starter for handleFromSDK: a scripted job in the test's session.
TVL_HANDLE g_session;
// handleFromSDK passes only the parent handle to its starter, so the session and script reach
// startScripted through globals.
TvlSimJobScript g_script;
// The parent argument is unused, and the job is always started in g_session with g_script.
TVL_HANDLE startScripted(TVL_HANDLE) {
    TVL_HANDLE job = nullptr;
    sim().StartJob(g_session, &g_script, &job);
    return job;
}

TEST_F(JobTest, ChildThroughAJobIsTheJobsResult) {
    g_session = server().handleObject()->handle();
    QXPHandleSP parent = QXP::QXPHandle::create(server().handleObject()->handle(), true);
    const TVL_HANDLE results[] = {server().handleObject()->handle()};
    g_script = jobScript(0, 0);
    g_script.resultHandles = results;
    g_script.resultHandleCount = 1;
    QXPHandleSP child;
    // The single result handle of the finished job becomes the child.
    EXPECT_EQ(0, SDK.handleFromSDK(&child, &startScripted, parent->handle(), TITLE));
    ASSERT_TRUE(child);
    EXPECT_EQ(server().handleObject()->handle(), child->handle());

    // A finished job whose result cannot be read fails the read, with the
    // text, rather than hand out no child as a success; the out pointer
    // keeps what it held.
    for (const char* unreadable : {"TvlResult_GetParam", "TvlJob_GetResult"}) {
        SCOPED_TRACE(unreadable);
        QXPHandleSP before = child;
        g_script = jobScript(0, 0);
        sim().FailFunction(unreadable, TVL_ERR_INVALID_ARG, 1, 1);
        // Each of the two reads is failed in turn. Both give TVL_ERR_NO_DATA, the result-read
        // text, and an unchanged child.
        EXPECT_EQ(TVL_ERR_NO_DATA, SDK.handleFromSDK(&child, &startScripted, parent->handle(), TITLE));
        EXPECT_EQ(before, child);
        EXPECT_THAT(QXL::getErrorMessage(), StartsWith(std::string(TITLE) + " : Can't get operation result. "));
    }

    // A failed job: its result, and the out pointer keeps what it held.
    QXPHandleSP kept = QXP::QXPHandle::create(nullptr, false);
    child = kept;
    g_script = jobScript(0, TVL_ERR_VM_WRONG_STATE);
    // The failed job's return code is returned as it is, and the child stays as it was.
    EXPECT_EQ(TVL_ERR_VM_WRONG_STATE, SDK.handleFromSDK(&child, &startScripted, parent->handle(), TITLE));
    EXPECT_EQ(kept, child);
}

}  // namespace
