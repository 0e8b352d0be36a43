// Timer handlers and the event loop, driven by an injected clock.
#include <QXL/QXLEventLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// Logs each run as name@now+late, for example p@5035+15, then calls onRun if it is set. With the
// default period 0, the last base argument is true, and the tests expect such a handler to run
// once and leave the loop.
class Recorder : public QXLTimeoutHandlerPrototype {
public:
    Recorder(std::vector<std::string>* log, const std::string& name, unsigned int period = 0, long start = 0)
        : QXLTimeoutHandlerPrototype(period, start, 0, period == 0), m_log(log), m_name(name)
    {
    }
    void timeoutEvent(long now, unsigned int late) override
    {
        m_log->push_back(m_name + "@" + std::to_string(now) + "+" + std::to_string(late));
        if (onRun)
            onRun();
    }
    std::function<void()> onRun;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// setClock makes the loop read now, which starts at 5000 and changes only when a test sets it.
// TearDown puts the previous clock back.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override { previous = setClock([this] { return now.load(); }); }
    void TearDown() override { setClock(previous); }

    std::atomic<long> now{5000};
    QXLClock previous;
    QXLEventLoopSP loop{new QXLEventLoopPrototype};
    std::vector<std::string> log;
};

// set(period, start) with start 0 makes the handler due one period from now, 5000 + 20 = 5020, and
// keeps the start given to the constructor. A nonzero start becomes both the next due time and the
// start.
TEST_F(EventLoopTest, SetMakesTheHandlerDueAPeriodFromNowOrAtTheGivenStart)
{
    boost::intrusive_ptr<Recorder> h(new Recorder(&log, "h", 7, 4000));
    h->set(20, 0);
    EXPECT_EQ(20u, h->getPeriod());
    EXPECT_EQ(5020, h->getNext());
    EXPECT_EQ(4000, h->getStart());
    h->set(20, 6000);
    EXPECT_EQ(6000, h->getNext());
    EXPECT_EQ(6000, h->getStart());
    // The defaults give a period of 0, a next time of 0 and the flag set.
    QXLTimeoutHandlerSP fresh(new Recorder(&log, "d"));
    EXPECT_TRUE(fresh->getFlag());
    EXPECT_EQ(0u, fresh->getPeriod());
    EXPECT_EQ(0, fresh->getNext());
}

// runDue returns how many handlers it ran. Run-once handlers leave the loop after their run, so a
// later pass runs none.
TEST_F(EventLoopTest, RunOnceHandlersRunOnceInTheOrderAdded)
{
    for (const char* name : {"a", "b", "c"})
        loop->addHandler(QXLTimeoutHandlerSP(new Recorder(&log, name)));
    EXPECT_EQ(3u, loop->handlerCount());
    EXPECT_EQ(3, loop->runDue());
    EXPECT_EQ((std::vector<std::string>{"a@5000+0", "b@5000+0", "c@5000+0"}), log);
    EXPECT_EQ(0u, loop->handlerCount());
    now += 100;
    EXPECT_EQ(0, loop->runDue());
}

TEST_F(EventLoopTest, APeriodicHandlerComesBackEveryPeriod)
{
    boost::intrusive_ptr<Recorder> h(new Recorder(&log, "p", 10));
    loop->addHandler(h);
    // addHandler makes a periodic handler due one period from now: 5000 + 10.
    EXPECT_EQ(5010, h->getNext());
    EXPECT_EQ(0, loop->runDue());
    now = 5010;
    EXPECT_EQ(1, loop->runDue());
    // The handler was due at 5020 and runs at 5035, so late is 15. The next due time is 5035 + 10
    // = 5045, not a catch-up at 5030.
    now = 5035;  // two periods missed: one run, then due a period later
    EXPECT_EQ(1, loop->runDue());
    EXPECT_EQ(5045, h->getNext());
    // set() from within the run decides the next due time.
    h->onRun = [&] { h->set(100, 0); };
    now = 5045;
    EXPECT_EQ(1, loop->runDue());
    // The set made during the run wins, giving 5045 + 100 rather than 5055.
    EXPECT_EQ(5145, h->getNext());
    EXPECT_EQ((std::vector<std::string>{"p@5010+0", "p@5035+15", "p@5045+0"}), log);
    EXPECT_EQ(0, loop->delHandler(h));
    // A second removal finds nothing and returns -1.
    EXPECT_EQ(-1, loop->delHandler(h));
    EXPECT_EQ(0u, loop->handlerCount());
}

// Removing itself during its run keeps the handler from being scheduled again, even though it is
// periodic.
TEST_F(EventLoopTest, AHandlerRemovedFromItsOwnRunDoesNotComeBack)
{
    boost::intrusive_ptr<Recorder> h(new Recorder(&log, "p", 10));
    h->onRun = [&] { EXPECT_EQ(0, loop->delHandler(h)); };
    loop->addHandler(h);
    now += 10;
    EXPECT_EQ(1, loop->runDue());
    now += 10;
    EXPECT_EQ(0, loop->runDue());
    EXPECT_EQ(0u, loop->handlerCount());
}

// delHandler from another thread while the handler runs on the loop's thread
// returns only after the run has ended.
TEST_F(EventLoopTest, DelHandlerWaitsForARunningHandler)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool release = false;
    std::atomic<bool> finished{false};
    // The period is 1, and now moves one step, so the handler is due as soon as the loop's thread
    // starts.
    boost::intrusive_ptr<Recorder> h(new Recorder(&log, "slow", 1));
    h->onRun = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        running = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        finished = true;
    };
    loop->addHandler(h);
    now += 1;
    loop->start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return running; });
    }
    std::atomic<bool> removed{false};
    // finished must already be true when delHandler returns, which shows the call waited for the
    // run to end.
    std::thread remover([&] {
        EXPECT_EQ(0, loop->delHandler(h));
        EXPECT_TRUE(finished.load());
        removed = true;
    });
    // Give the remover time to block in delHandler, then let the run end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The remover is still blocked while the run is held.
        EXPECT_FALSE(removed.load());
        release = true;
        changed.notify_all();
    }
    remover.join();
    EXPECT_TRUE(removed.load());
    loop->stop();
    EXPECT_EQ(0u, loop->handlerCount());
    // The handler ran exactly once, because it was removed before it could come due again.
    EXPECT_EQ(1u, log.size());
}

// After start, the loop's own thread runs handlers as they are added. The test waits for all three
// run-once handlers and then expects the loop to be empty.
TEST_F(EventLoopTest, TheLoopThreadRunsWhatIsAdded)
{
    std::mutex mutex;
    std::condition_variable done;
    int runs = 0;
    loop->start();
    for (int i = 0; i < 3; ++i) {
        boost::intrusive_ptr<Recorder> h(new Recorder(&log, "once"));
        h->onRun = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++runs;
            done.notify_all();
        };
        loop->addHandler(h);
    }
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return runs == 3; });
    lock.unlock();
    loop->stop();
    EXPECT_EQ(0u, loop->handlerCount());
}

}  // namespace
