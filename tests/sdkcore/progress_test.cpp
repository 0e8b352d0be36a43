// Job progress: the event reporter, the publisher, the job filter and the job
// event handler around an updated job.
#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "QXPJob.h"
#include "sdk_test_support.h"
#include "sdkcore_support.h"

#include <QXL/QXLLogCapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using QXP::QXPEvent;
using QXP::QXPHandleSP;
using QXP::SDK;
using SDKCoreTest::createEvent;
using SDKCoreTest::jobScript;
using SDKCoreTest::RecordingReporter;
using SDKCoreTest::sim;
using SDKCoreTest::textParam;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace {

// Each pair holds the reported text and the percentage.
typedef std::vector<std::pair<std::string, int>> Percentages;

class ProgressTest : public SDKCoreTest::SimulatedSDKTest {};

TEST_F(ProgressTest, ReporterTurnsEventsIntoMessagesAndPercentages) {
    struct Case {
        const char* name;
        TVL_EVENT_TYPE type;
        TVL_RESULT errCode;
        std::vector<TvlSimEventParam> params;
        std::vector<std::string> messages;
        Percentages percentages;
    };
    // The index the percentage is read from is fixed for each type. Type 100511 reads it at index
    // 1, so "42" at index 0 alone reports nothing, while type 100050 reads it at index 0. A
    // "progress" parameter pairs the percentage with the message text, which can be empty, instead
    // of also reporting that text as a message.
    const Case cases[] = {
        {"fixed message", 100030, 0, {}, {"Migrating Virtual Machine has started"}, {}},
        {"closing row of type 0", 0, 0, {}, {""}, {}},
        {"percentage at index 1", 100511, 0, {textParam("a", ""), textParam("p", "42")}, {},
         {{"Suspending Virtual Machine", 42}}},
        {"percentage parameter missing", 100511, 0, {textParam("a", "42")}, {}, {}},
        {"percentage at index 0", 100050, 0, {textParam("p", "7")}, {}, {{"Backing up Virtual Machine", 7}}},
        {"message event", 100502, TVL_ERR_CUSTOM_MESSAGE, {textParam("m", "Copying disk")}, {"Copying disk"},
         {}},
        {"message event of a success: no code name", 100502, TVL_ERR_SUCCESS, {textParam("m", "Saved")}, {}, {}},
        {"job message with a percentage (a power action)", 100502, TVL_ERR_SUCCESS, {textParam("progress", "40")}, {},
         {{"", 40}}},
        {"job message with a percentage and a text", 100502, TVL_ERR_CUSTOM_MESSAGE,
         {textParam("m", "Booting"), textParam("progress", "70")}, {}, {{"Booting", 70}}},
        {"other event", 100023 + 1, 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingReporter recorder;
        QXP::QXPEventReporter reporter(recorder);
        // A fresh recorder per case means each case's lists hold only what this single event
        // reported.
        reporter.report(QXPEvent(createEvent(c.type, c.errCode, c.params)));
        EXPECT_EQ(c.messages, recorder.messages());
        EXPECT_EQ(c.percentages, recorder.percentages());
    }
}

TEST_F(ProgressTest, MessageEventWithoutProcessedMessageReportsNothing) {
    RecordingReporter recorder;
    QXP::QXPEventReporter reporter(recorder);
    QXPEvent event(createEvent(100502, TVL_ERR_CUSTOM_MESSAGE, {textParam("m", "text")}));
    // When the error code cannot be read, the message event yields no processed message, and the
    // reporter reports nothing at all.
    sim().FailFunction("TvlEvent_GetErrCode", TVL_ERR_INVALID_ARG, 1, 1);
    reporter.report(event);
    EXPECT_THAT(recorder.messages(), IsEmpty());
}

TEST_F(ProgressTest, UnreadablePercentageParameterReportsNothing) {
    RecordingReporter recorder;
    QXP::QXPEventReporter reporter(recorder);
    QXPEvent event(createEvent(100050, 0, {textParam("p", "7")}));
    // A failed read of the percentage parameter reports neither a percentage nor a message.
    sim().FailFunction("TvlEvent_GetParam", TVL_ERR_INVALID_ARG, 1, 1);
    reporter.report(event);
    EXPECT_THAT(recorder.percentages(), IsEmpty());
    EXPECT_THAT(recorder.messages(), IsEmpty());
}

// Records the types it is told, in order, under a name.
class NamedSubscriber : public QXP::QXPEventSubscriber {
public:
    // m_log is a reference, so the subscriber must not outlive the vector it writes to.
    NamedSubscriber(const char* name, std::vector<std::string>& log) : m_name(name), m_log(log) {}
    void handleEvent(TVL_EVENT_TYPE type) override { m_log.push_back(m_name + std::to_string(type)); }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

TEST_F(ProgressTest, PublisherTellsSubscribersOfTheTypeInOrder) {
    std::vector<std::string> told;
    NamedSubscriber a("a", told), b("b", told), other("o", told);
    QXP::QXPEventPublisher publisher;
    // Publishing before anyone subscribes tells no one.
    publisher.publish(QXPEvent(createEvent(100050, 0)));
    EXPECT_THAT(told, IsEmpty());

    publisher.subscribe(&a, 100050);
    publisher.subscribe(&b, 100050);
    // Subscribing a second time for the same type is kept: a is told twice, in subscription order.
    // other is subscribed to another type and is never told.
    publisher.subscribe(&a, 100050);
    publisher.subscribe(&other, 100033);
    publisher.publish(QXPEvent(createEvent(100050, 0)));
    EXPECT_THAT(told, ElementsAre("a100050", "b100050", "a100050"));
}

TEST_F(ProgressTest, JobFilterAcceptsOnlyTheEventsOfItsJob) {
    QXPHandleSP mine = startJob(jobScript(0, 0));
    QXPHandleSP other = startJob(jobScript(0, 0));
    QXP::QXPJob job(mine, "Can't run", nullptr);
    const QXP::Event::Filter::Job filter(job);
    // The fourth argument of createEvent is the job the event names. The filter accepts an event
    // only when it names this job's handle, and an event with no job is refused.
    EXPECT_TRUE(filter(QXPEvent(createEvent(100050, 0, {}, mine->handle()))));
    EXPECT_FALSE(filter(QXPEvent(createEvent(100050, 0, {}, other->handle()))));
    EXPECT_FALSE(filter(QXPEvent(createEvent(100050, 0))));

    // A job without a handle accepts no event, job-less ones included.
    QXP::QXPJob none(QXP::QXPHandle::create(nullptr, false), "Can't run", nullptr);
    const QXP::Event::Filter::Job noJob(none);
    EXPECT_FALSE(noJob(QXPEvent(createEvent(100050, 0))));
    EXPECT_FALSE(noJob(QXPEvent(createEvent(100050, 0, {}, mine->handle()))));
}

// Counts TvlJob_Wait calls; each returns only once every event of the job
// has been delivered, so the passes of an updated job are deterministic.
int g_waitCalls;
decltype(SDK.TvlJob_Wait) g_progressRealWait;
// The test waits until the simulator is idle after each real wait, so every event of the job has
// been delivered before the updated job decides whether to wait again. Each call is counted.
TVL_RESULT waitThenSettle(TVL_HANDLE job, TVL_UINT32 timeout) {
    ++g_waitCalls;
    const TVL_RESULT result = g_progressRealWait(job, timeout);
    sim().WaitIdle(30000);
    return result;
}

// Waits of updated jobs counted and settled (see waitThenSettle).
class UpdatedJobTest : public ProgressTest {
protected:
    void SetUp() override {
        ProgressTest::SetUp();
        g_waitCalls = 0;
        g_progressRealWait = SDK.TvlJob_Wait;
        // The override is installed after the base SetUp, so g_progressRealWait holds the
        // simulator's function. TearDown removes it before the base TearDown runs.
        m_wait.reset(new QXPTest::SlotOverride<decltype(SDK.TvlJob_Wait)>(SDK.TvlJob_Wait, &waitThenSettle));
    }
    void TearDown() override {
        m_wait.reset();
        ProgressTest::TearDown();
    }
    // A backup job that reports `events` progress events over `durationMs`.
    static TvlSimJobScript backup(uint32_t durationMs, uint32_t events) {
        TvlSimJobScript script = jobScript(durationMs, 0);
        script.progressEvents = events;
        script.progressEventType = 100050;
        // Index 0 is where the reporter reads the percentage of type 100050 (see the case table),
        // so every scripted event yields a percentage.
        script.progressParamIndex = 0;
        return script;
    }

    std::unique_ptr<QXPTest::SlotOverride<decltype(SDK.TvlJob_Wait)>> m_wait;
};

TEST_F(UpdatedJobTest, ProgressDuringAWaitReachesTheReporterAndRestartsTheWait) {
    // Long enough that the handler is registered before the first event.
    const TvlSimJobScript script = backup(300, 3);
    RecordingReporter recorder;
    TVL_RESULT result;
    {
        QXP::QXPUpdatedJob job(startJob(script), "Can't back up virtual machine", nullptr);
        {
            QXP::Event::Handler::FilterT<QXP::Event::Filter::Job> handler(server(), recorder,
                                                                         QXP::Event::Filter::Job(job));
            handler.subscribe(&job, 100050);
            // The updated job waits with the recorder, so progress arriving during the wait
            // reaches it through the subscribed handler.
            result = job.wait(&recorder, 0);
        }
        EXPECT_TRUE(job.isSucceeded());
    }
    EXPECT_EQ(0, result);
    // Three progress events arrive, yet the expectation fixes the waits at exactly two: the wait
    // is restarted after the progress and then finishes.
    EXPECT_EQ(2, g_waitCalls);
    const Percentages percentages = recorder.percentages();
    ASSERT_EQ(3u, percentages.size());
    for (const auto& p : percentages)
        EXPECT_EQ("Backing up Virtual Machine", p.first);
    // The first and last percentages are compared to show they arrive in order.
    EXPECT_LE(percentages[0].second, percentages[2].second);
}

TEST_F(UpdatedJobTest, WaitsOfOneSessionShareOneSdkRegistrationUntilItsHandleGoes) {
    for (int round = 0; round < 3; ++round) {
        RecordingReporter recorder;
        QXP::QXPUpdatedJob job(startJob(backup(300, 2)), "Can't back up virtual machine", nullptr);
        {
            QXP::Event::Handler::FilterT<QXP::Event::Filter::Job> handler(server(), recorder,
                                                                         QXP::Event::Filter::Job(job));
            handler.subscribe(&job, 100050);
            EXPECT_EQ(0, job.wait(&recorder, 0));
        }
        EXPECT_EQ(2u, recorder.percentages().size()) << "round " << round;
    }
    // Three waits on the same session register with the SDK only once, and nothing is unregistered
    // while the session lives.
    EXPECT_EQ(1u, sim().GetCallCount("TvlSrv_RegEventHandler"));
    EXPECT_EQ(0u, sim().GetCallCount("TvlSrv_UnregEventHandler"));

    // The session's handle goes: so does its registration.
    server().release();
    // Releasing the session's handle is what triggers the single unregistration.
    EXPECT_EQ(1u, sim().GetCallCount("TvlSrv_UnregEventHandler"));
}

TEST_F(UpdatedJobTest, JobThatEndedBeforeItsWaitBeganIsWaitedWithoutItsEvents) {
    QXL::LogCapture log;
    {
        // An earlier wait leaves the session registered for job events.
        RecordingReporter earlier;
        QXP::QXPUpdatedJob job(startJob(backup(0, 1)), "Can't back up virtual machine", nullptr);
        QXP::Event::Handler::FilterT<QXP::Event::Filter::Job> handler(server(), earlier,
                                                                     QXP::Event::Filter::Job(job));
        // No handler is subscribed here. This wait only leaves the session registered before the
        // next job starts.
        EXPECT_EQ(0, job.wait(&earlier, 0));
    }
    QXP::QXPUpdatedJob job(startJob(backup(0, 3)), "Can't back up virtual machine", nullptr);
    // The second job finishes and all its events are delivered before its handler exists. The wait
    // must still succeed, with no percentages and no "Event handler" log text.
    waitIdle();  // the job and the deliveries of its events are over
    RecordingReporter recorder;
    {
        QXP::Event::Handler::FilterT<QXP::Event::Filter::Job> handler(server(), recorder,
                                                                     QXP::Event::Filter::Job(job));
        handler.subscribe(&job, 100050);
        EXPECT_EQ(0, job.wait(&recorder, 0));
    }
    EXPECT_TRUE(job.isSucceeded());
    EXPECT_THAT(recorder.percentages(), IsEmpty());
    EXPECT_FALSE(log.contains("Event handler"));
}

TEST_F(ProgressTest, ConcurrentWaitsOfOneSessionEachReportOnlyTheirOwnJob) {
    const uint32_t counts[] = {2, 5};
    RecordingReporter recorders[2];
    TVL_RESULT results[2] = {-1, -1};
    std::vector<std::thread> waits;
    for (int i = 0; i < 2; ++i)
        waits.emplace_back([&, i] {
            TvlSimJobScript script = jobScript(300, 0);
            script.progressEvents = counts[i];
            script.progressEventType = 100050;
            QXP::QXPUpdatedJob job(startJob(script), "Can't back up virtual machine", nullptr);
            QXP::Event::Handler::FilterT<QXP::Event::Filter::Job> handler(server(), recorders[i],
                                                                         QXP::Event::Filter::Job(job));
            handler.subscribe(&job, 100050);
            results[i] = job.wait(&recorders[i], 0);
            // Each thread waits for idle before its handler is destroyed, so no late event of its
            // job arrives after the handler is gone.
            sim().WaitIdle(30000);  // every event delivered before the handler goes
        });
    for (std::thread& wait : waits)
        wait.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, results[i]);
        // Each recorder holds exactly its own job's count, 2 and 5, so neither job's events
        // reached the other's reporter.
        EXPECT_EQ(counts[i], recorders[i].percentages().size()) << i;
    }
}

// Without a subscribed handler, the updated job waits a single pass: one TvlJob_Wait call.
TEST_F(UpdatedJobTest, UpdatedJobWithoutSubscriptionWaitsOnePass) {
    QXP::QXPUpdatedJob job(startJob(backup(10, 2)), "Can't back up virtual machine", nullptr);
    EXPECT_EQ(0, job.wait(nullptr, 0));
    EXPECT_EQ(1, g_waitCalls);
}

}  // namespace
