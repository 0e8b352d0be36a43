// Event deliveries on the simulator's threads, several at once: the lock rule
// of the handler registry and the life of delivered event handles.
#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "sdkcore_support.h"

#include <QXL/QXLLock.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using QXP::QXPEvent;
using QXP::QXPEventHandler;
using SDKCoreTest::sim;

namespace {

// Bounded waits of these tests: far beyond what a healthy run needs.
const std::chrono::seconds PATIENCE(20);

TvlSimEvent plainEvent() {
    TvlSimEvent spec{};
    spec.type = 100023;
    return spec;
}

// A one-way signal between threads.
class Signal {
public:
    void raise() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_raised = true;
        }
        m_cv.notify_all();
    }
    bool waitRaised() {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_cv.wait_for(guard, PATIENCE, [&] { return m_raised; });
    }
    bool raised() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_raised;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_raised = false;
};

// Notes how many deliveries run in it at once; its first delivery waits until
// the partner handler is inside a delivery too.
class OverlapHandler : public QXPEventHandler {
public:
    TVL_RESULT handleEvent(const QXPEvent&) override {
        const int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        ++deliveries;
        if (!first.exchange(true)) {
            entered.raise();
            metPartner = partner->entered.waitRaised();
        }
        std::this_thread::yield();
        --inside;
        return 0;
    }
    OverlapHandler* partner = nullptr;
    Signal entered;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> deliveries{0};
    std::atomic<bool> first{false};
    std::atomic<bool> metPartner{false};
};

class ConcurrencyTest : public SDKCoreTest::SimulatedSDKTest {
protected:
    static QXP::EventHandlersSet* set() { return QXP::getHandlersSet(); }
};

TEST_F(ConcurrencyTest, DifferentHandlersRunTogetherWhileOneHandlerRunsAlone) {
    OverlapHandler a, b;
    a.partner = &b;
    b.partner = &a;
    QXL::QXLLock lockA, lockB;
    ASSERT_EQ(0, set()->reg(server(), &a, &lockA));
    ASSERT_EQ(0, set()->reg(server(), &b, &lockB));
    const TvlSimEvent spec = plainEvent();
    ASSERT_EQ(0, sim().EmitEvent(&spec, 8, 40));
    waitIdle();
    EXPECT_EQ(0, set()->unreg(server(), &a));
    EXPECT_EQ(0, set()->unreg(server(), &b));

    EXPECT_EQ(320, a.deliveries.load());
    EXPECT_EQ(320, b.deliveries.load());
    EXPECT_TRUE(a.metPartner.load());
    EXPECT_TRUE(b.metPartner.load());
    EXPECT_EQ(1, a.maxInside.load());
    EXPECT_EQ(1, b.maxInside.load());
}

// Its first delivery blocks until released; counts every delivery.
class BlockingHandler : public QXPEventHandler {
public:
    TVL_RESULT handleEvent(const QXPEvent&) override {
        if (deliveries++ == 0) {
            entered.raise();
            release.waitRaised();
            finishedAt = ++*clock;
        }
        return 0;
    }
    std::atomic<int>* clock = nullptr;
    std::atomic<int> deliveries{0};
    std::atomic<int> finishedAt{0};
    Signal entered;
    Signal release;
};

TEST_F(ConcurrencyTest, UnregisteringWaitsForTheRunningDeliveryAndStopsLaterOnes) {
    std::atomic<int> clock{0};
    BlockingHandler handler;
    handler.clock = &clock;
    QXL::QXLLock lock;
    ASSERT_EQ(0, set()->reg(server(), &handler, &lock));
    const TvlSimEvent spec = plainEvent();
    ASSERT_EQ(0, sim().EmitEvent(&spec, 1, 1));
    ASSERT_TRUE(handler.entered.waitRaised());

    std::atomic<int> unregisteredAt{0};
    std::thread unregistering([&] {
        set()->unreg(server(), &handler);
        unregisteredAt = ++clock;
    });
    // Let the unregistration meet the running delivery before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, unregisteredAt.load());
    // Events sent meanwhile are not delivered to the handler.
    ASSERT_EQ(0, sim().EmitEvent(&spec, 2, 5));
    handler.release.raise();
    unregistering.join();
    EXPECT_LT(handler.finishedAt.load(), unregisteredAt.load());

    ASSERT_EQ(0, sim().EmitEvent(&spec, 2, 5));
    waitIdle();
    EXPECT_EQ(1, handler.deliveries.load());
}

TEST_F(ConcurrencyTest, EnrolmentEndsOnlyAfterItsRunningDeliveryAndGetsNothingLater) {
    // Enrolments of one session share one SDK registration; ending one must
    // still wait for a delivery running in it, while another one goes on
    // receiving events.
    std::atomic<int> clock{0};
    BlockingHandler blocking;
    blocking.clock = &clock;
    BlockingHandler other;
    other.clock = &clock;
    other.release.raise();
    std::unique_ptr<QXP::Event::Handler::Enrolment> enrolment(
        new QXP::Event::Handler::Enrolment(server(), blocking));
    QXP::Event::Handler::Enrolment staying(server(), other);
    const TvlSimEvent spec = plainEvent();
    ASSERT_EQ(0, sim().EmitEvent(&spec, 1, 1));
    ASSERT_TRUE(blocking.entered.waitRaised());

    std::atomic<int> endedAt{0};
    std::thread ending([&] {
        enrolment.reset();
        endedAt = ++clock;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, endedAt.load());
    ASSERT_EQ(0, sim().EmitEvent(&spec, 2, 5));
    blocking.release.raise();
    ending.join();
    EXPECT_LT(blocking.finishedAt.load(), endedAt.load());

    ASSERT_EQ(0, sim().EmitEvent(&spec, 2, 5));
    waitIdle();
    EXPECT_EQ(1, blocking.deliveries.load());
    EXPECT_EQ(21, other.deliveries.load());
}

// Counts deliveries under its lock.
class AtomicCountingHandler : public QXPEventHandler {
public:
    TVL_RESULT handleEvent(const QXPEvent&) override {
        ++deliveries;
        return 0;
    }
    std::atomic<int> deliveries{0};
};

TEST_F(ConcurrencyTest, EndingAnEnrolmentDoesNotWaitForADeliveryHeldUpInAnEarlierOne) {
    // One event goes to the enrolments of a session in turn. While its
    // delivery is held up in the first one (a request busy under its lock),
    // the second may end at once: no delivery is inside it, and none starts.
    std::atomic<int> clock{0};
    BlockingHandler blocking;
    blocking.clock = &clock;
    AtomicCountingHandler counting;
    QXP::Event::Handler::Enrolment first(server(), blocking);
    std::unique_ptr<QXP::Event::Handler::Enrolment> second(
        new QXP::Event::Handler::Enrolment(server(), counting));
    const TvlSimEvent spec = plainEvent();
    ASSERT_EQ(0, sim().EmitEvent(&spec, 1, 1));
    ASSERT_TRUE(blocking.entered.waitRaised());

    Signal ended;
    std::thread ending([&] {
        second.reset();
        ended.raise();
    });
    const bool endedWhileHeldUp = ended.waitRaised();
    blocking.release.raise();
    ending.join();
    waitIdle();
    EXPECT_TRUE(endedWhileHeldUp);
    EXPECT_NE(0, blocking.finishedAt.load());
    EXPECT_EQ(0, counting.deliveries.load());
}

// Counts the events it receives by the raw handle of their job (null: none).
class JobCountingHandler : public QXPEventHandler {
public:
    TVL_RESULT handleEvent(const QXPEvent& event) override {
        const QXP::QXPHandleSP job = event.job();
        std::lock_guard<std::mutex> guard(mutex);
        ++byJob[job ? job->handle() : nullptr];
        return 0;
    }
    std::map<TVL_HANDLE, int> counts() {
        std::lock_guard<std::mutex> guard(mutex);
        return byJob;
    }
    std::mutex mutex;
    std::map<TVL_HANDLE, int> byJob;
};

TvlSimEvent eventOf(TVL_HANDLE job) {
    TvlSimEvent spec = plainEvent();
    spec.job = job;
    return spec;
}

TEST_F(ConcurrencyTest, EnrolmentsForJobsGetOnlyTheirJobsEventsAndOneWithoutAJobGetsAll) {
    const QXP::QXPHandleSP jobA = startJob(SDKCoreTest::jobScript(0, 0));
    const QXP::QXPHandleSP jobB = startJob(SDKCoreTest::jobScript(0, 0));
    const QXP::QXPHandleSP unwaited = startJob(SDKCoreTest::jobScript(0, 0));
    waitIdle();
    JobCountingHandler a, b, any;
    {
        QXP::Event::Handler::Enrolment enrolledA(server(), a, jobA->handle());
        QXP::Event::Handler::Enrolment enrolledAny(server(), any);
        QXP::Event::Handler::Enrolment enrolledB(server(), b, jobB->handle());
        const TvlSimEvent ofA = eventOf(jobA->handle()), ofB = eventOf(jobB->handle()),
                          ofOther = eventOf(unwaited->handle()), ofNone = eventOf(nullptr);
        ASSERT_EQ(0, sim().EmitEvent(&ofA, 2, 5));
        ASSERT_EQ(0, sim().EmitEvent(&ofB, 3, 5));
        ASSERT_EQ(0, sim().EmitEvent(&ofOther, 1, 2));
        ASSERT_EQ(0, sim().EmitEvent(&ofNone, 1, 4));
        waitIdle();
    }
    typedef std::map<TVL_HANDLE, int> Counts;
    EXPECT_EQ((Counts{{jobA->handle(), 10}}), a.counts());
    EXPECT_EQ((Counts{{jobB->handle(), 15}}), b.counts());
    EXPECT_EQ((Counts{{jobA->handle(), 10}, {jobB->handle(), 15}, {unwaited->handle(), 2}, {nullptr, 4}}),
              any.counts());
}

TEST_F(ConcurrencyTest, EventOfAJobIsNotHeldUpBehindABusyWaiterOfAnotherJob) {
    // The waiter of job A is busy in a delivery of A's event (under its own
    // lock). Job B's events still reach B's waiter, and B's waiter may end
    // at once: nothing of B's waits for A.
    const QXP::QXPHandleSP jobA = startJob(SDKCoreTest::jobScript(0, 0));
    const QXP::QXPHandleSP jobB = startJob(SDKCoreTest::jobScript(0, 0));
    waitIdle();
    std::atomic<int> clock{0};
    BlockingHandler blocking;
    blocking.clock = &clock;
    AtomicCountingHandler counting;
    QXP::Event::Handler::Enrolment first(server(), blocking, jobA->handle());
    std::unique_ptr<QXP::Event::Handler::Enrolment> second(
        new QXP::Event::Handler::Enrolment(server(), counting, jobB->handle()));
    const TvlSimEvent ofA = eventOf(jobA->handle()), ofB = eventOf(jobB->handle());
    ASSERT_EQ(0, sim().EmitEvent(&ofA, 1, 1));
    ASSERT_TRUE(blocking.entered.waitRaised());

    ASSERT_EQ(0, sim().EmitEvent(&ofB, 3, 2));
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (counting.deliveries.load() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(6, counting.deliveries.load());

    Signal ended;
    std::thread ending([&] {
        second.reset();
        ended.raise();
    });
    const bool endedWhileHeldUp = ended.waitRaised();
    EXPECT_EQ(0, blocking.finishedAt.load());
    blocking.release.raise();
    ending.join();
    waitIdle();
    EXPECT_TRUE(endedWhileHeldUp);
    EXPECT_EQ(1, blocking.deliveries.load());
    EXPECT_EQ(6, counting.deliveries.load());
}

TEST_F(ConcurrencyTest, BusyHandlerGetsItsEventsLaterWithoutHoldingUpTheOthers) {
    // A handler whose delivery waits (a job, say) must not take the SDK's
    // delivery threads with it: its events queue, the other handler keeps
    // receiving, and the busy one gets every event once it is free, one at a
    // time.
    std::atomic<int> clock{0};
    BlockingHandler busy;
    busy.clock = &clock;
    AtomicCountingHandler other;
    QXL::QXLLock busyLock, otherLock;
    ASSERT_EQ(0, set()->reg(server(), &busy, &busyLock));
    ASSERT_EQ(0, set()->reg(server(), &other, &otherLock));
    const TvlSimEvent spec = plainEvent();
    ASSERT_EQ(0, sim().EmitEvent(&spec, 1, 1));
    ASSERT_TRUE(busy.entered.waitRaised());

    ASSERT_EQ(0, sim().EmitEvent(&spec, 4, 10));
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (other.deliveries.load() < 41 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(41, other.deliveries.load());
    EXPECT_EQ(1, busy.deliveries.load());

    busy.release.raise();
    waitIdle();
    const auto drained = std::chrono::steady_clock::now() + PATIENCE;
    while (busy.deliveries.load() < 41 && std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0, set()->unreg(server(), &busy));
    EXPECT_EQ(0, set()->unreg(server(), &other));
    EXPECT_EQ(41, busy.deliveries.load());
}

// Notes the number each event carries and the thread it came on.
class RecordingHandler : public QXPEventHandler {
public:
    TVL_RESULT handleEvent(const QXPEvent& event) override {
        QXP::QXPEventParamSP number = event.param(0);
        std::lock_guard<std::mutex> guard(mutex);
        numbers.push_back(number ? static_cast<int>(number->uintValue()) : -1);
        threads.push_back(std::this_thread::get_id());
        return 0;
    }
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<std::thread::id> threads;
};

// Waits (half a minute at most) until the thread of that id sleeps: a thread
// that has called something which blocks, and holds or waits for nothing else
// here, then waits inside it.
bool sleeps(pid_t thread) {
    const std::string stat = "/proc/self/task/" + std::to_string(thread) + "/stat";
    for (int i = 0; i < 30000; ++i) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t name = text.rfind(')');
        if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

QXPEvent numberedEvent(int n) {
    return QXPEvent(SDKCoreTest::createEvent(100002, 0, {SDKCoreTest::numberParam("n", TPFD_UINT32, n)}));
}

TEST_F(ConcurrencyTest, EventsQueuedForABusyHandlerReachItInOrderOnTheDeliveringThreadOrGoWithIt) {
    RecordingHandler handler;
    QXL::QXLLock lock;
    set()->reg(&handler, &lock);
    // A delivery to the handler runs on this thread; another thread's events
    // for it queue and that thread goes on at once.
    QXL::QXLLock* held = set()->lock(&handler, numberedEvent(0));
    ASSERT_EQ(&lock, held);
    std::thread other([&] {
        for (int n = 1; n <= 5; ++n)
            EXPECT_EQ(nullptr, set()->lock(&handler, numberedEvent(n)));
    });
    other.join();
    EXPECT_TRUE(handler.numbers.empty());
    // The delivery's end hands them over, in the order they came, here.
    set()->unlock(&handler, held);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), handler.numbers);
    for (const std::thread::id& thread : handler.threads)
        EXPECT_EQ(std::this_thread::get_id(), thread);
    // With nothing running, an event is delivered by the thread that brings it.
    QXL::QXLLock* again = set()->lock(&handler, numberedEvent(6));
    ASSERT_EQ(&lock, again);
    set()->unlock(&handler, again);
    EXPECT_EQ(5u, handler.numbers.size());

    // Events queued while the handler is being unregistered go with it: the
    // unregistration waits for the running delivery, which delivers none of them.
    held = set()->lock(&handler, numberedEvent(7));
    ASSERT_EQ(&lock, held);
    std::thread queued([&] { EXPECT_EQ(nullptr, set()->lock(&handler, numberedEvent(8))); });
    queued.join();
    std::atomic<bool> gone{false};
    std::atomic<pid_t> leaver{0};
    std::thread leaving([&] {
        leaver = static_cast<pid_t>(::syscall(SYS_gettid));
        set()->unreg(&handler);
        gone = true;
    });
    // Only once the unregistration waits for the running delivery does the
    // delivery's end meet it (a fixed pause was too short under load).
    while (leaver.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(sleeps(leaver.load()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(gone.load());
    set()->unlock(&handler, held);
    leaving.join();
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(5u, handler.numbers.size());
}

TEST_F(ConcurrencyTest, HandlerOwnerMayRegisterWhileHoldingItsLockDuringDeliveries) {
    AtomicCountingHandler busy, other;
    QXL::QXLLock busyLock, otherLock;
    ASSERT_EQ(0, set()->reg(server(), &busy, &busyLock));
    const TvlSimEvent spec = plainEvent();
    std::thread emitter([&] {
        for (int round = 0; round < 20; ++round)
            sim().EmitEvent(&spec, 4, 10);
    });
    for (int round = 0; round < 50; ++round) {
        QXL::QXLGuard holding(busyLock);
        EXPECT_EQ(0, set()->reg(server(), &other, &otherLock));
        EXPECT_EQ(0, set()->unreg(server(), &other));
    }
    emitter.join();
    waitIdle();
    EXPECT_EQ(0, set()->unreg(server(), &busy));
    EXPECT_EQ(800, busy.deliveries.load());
}

// Records the raw handle of every delivered event and keeps every third event.
class KeepingHandler : public QXPEventHandler {
public:
    TVL_RESULT handleEvent(const QXPEvent& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        if (seen.size() % 3 == 0)
            kept.push_back(event);
        seen.push_back(event.handle());
        return 0;
    }
    std::mutex mutex;
    std::vector<TVL_HANDLE> seen;
    std::vector<QXPEvent> kept;
};

TEST_F(ConcurrencyTest, EventHandlesAreFreedOnceWhereverTheLastCopyGoes) {
    KeepingHandler handler;
    QXL::QXLLock lock;
    ASSERT_EQ(0, set()->reg(server(), &handler, &lock));
    const TvlSimEvent spec = plainEvent();
    ASSERT_EQ(0, sim().EmitEvent(&spec, 4, 25));
    waitIdle();
    EXPECT_EQ(0, set()->unreg(server(), &handler));

    ASSERT_EQ(100u, handler.seen.size());
    std::map<TVL_HANDLE, int> keptCopies;
    for (const QXPEvent& event : handler.kept)
        ++keptCopies[event.handle()];
    for (TVL_HANDLE h : handler.seen)
        EXPECT_EQ(keptCopies.count(h) ? 0u : 1u, sim().GetFreeCount(h));
    handler.kept.clear();
    for (TVL_HANDLE h : handler.seen)
        EXPECT_EQ(1u, sim().GetFreeCount(h));
    EXPECT_EQ(0u, sim().GetLiveHandles(THT_EVENT));
}

}  // namespace
