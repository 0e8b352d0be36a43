/*
 * Tests the sleep hook behind QXLWaiter. While a QXLWaiterFake exists, each QXLWaiter::wait call
 * goes to it instead of sleeping. The fake records the duration, adds it to an elapsed total and
 * calls an optional callback. Fakes stack: each one puts back the sleep function that was
 * installed before it. setSleep swaps the installed function and returns the one it replaced.
 */
#include <QXL/QXLWaiter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace QXL;

TEST(Waiter, FakeRecordsWaitsAndMovesItsClockWithoutSleeping) {
    int calls = 0;
    QXLWaiterFake fake([&calls](unsigned int) { ++calls; });
    QXLWaiter waiter;
    waiter.wait(20000);
    waiter.wait(0);
    QXLWaiter().wait(1500);
    EXPECT_EQ((std::vector<unsigned int>{20000, 0, 1500}), fake.waits());
    // 20000 + 0 + 1500 = 21500; the zero-length wait is still recorded and counted.
    EXPECT_EQ(21500u, fake.elapsed());
    EXPECT_EQ(3, calls);
}

TEST(Waiter, FakesNestAndEachRestoresTheSleepBeforeIt) {
    QXLWaiterFake outer;
    {
        QXLWaiterFake inner;
        QXLWaiter().wait(5);
        EXPECT_EQ(1u, inner.waits().size());
    }
    QXLWaiter().wait(7);
    EXPECT_EQ((std::vector<unsigned int>{7}), outer.waits());

    std::vector<unsigned int> seen;
    // The hand-installed function hides the outer fake until it is put back, so the 9 reaches only
    // seen.
    QXLWaiter::Sleep previous = QXLWaiter::setSleep([&seen](unsigned int ms) { seen.push_back(ms); });
    QXLWaiter().wait(9);
    QXLWaiter::setSleep(previous);
    QXLWaiter().wait(11);
    EXPECT_EQ((std::vector<unsigned int>{9}), seen);
    EXPECT_EQ((std::vector<unsigned int>{7, 11}), outer.waits());
}

TEST(Waiter, RealSleepIsBackAfterTheFakeAndZeroReturns) {
    { QXLWaiterFake fake; }
    // Swapping in an empty Sleep reveals what was installed; an empty result means the destroyed
    // fake left no hook behind.
    QXLWaiter::Sleep current = QXLWaiter::setSleep(QXLWaiter::Sleep());
    EXPECT_FALSE(static_cast<bool>(current));  // no fake left installed
    QXLWaiter().wait(0);
    QXLWaiter().wait(1);
}

TEST(Waiter, ManyThreadsWaitOnOneFake) {
    QXLWaiterFake fake;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 100; ++k) QXLWaiter().wait(10);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(800u, fake.waits().size());
    // 8 threads × 100 waits give 800 records of 10 each, so 8000; no record may be lost between
    // threads.
    EXPECT_EQ(8000u, fake.elapsed());
}
