// The plug-in instance counter: first and last, an unload too many, and two
// loads at once.
#include <QXL/QXLInstanceCounter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace QXL;

namespace {

TEST(InstanceCounter, FirstLoadAndLastUnloadAreTold)
{
    QXLInstanceCounter counter;
    EXPECT_FALSE(counter.registerInstance()) << "first";
    EXPECT_TRUE(counter.registerInstance());
    EXPECT_TRUE(counter.registerInstance());
    EXPECT_TRUE(counter.unregisterInstance());
    EXPECT_TRUE(counter.unregisterInstance());
    EXPECT_FALSE(counter.unregisterInstance()) << "last";
    EXPECT_EQ(0, counter.count());
}

TEST(InstanceCounter, AnUnloadTooManyKeepsTheCountAtZero)
{
    QXLInstanceCounter counter;
    EXPECT_TRUE(counter.unregisterInstance()) << "nothing to unregister";
    EXPECT_EQ(0, counter.count());
    EXPECT_FALSE(counter.registerInstance()) << "the next load is the first again";
    EXPECT_FALSE(counter.unregisterInstance());
    EXPECT_TRUE(counter.unregisterInstance());
    EXPECT_FALSE(counter.registerInstance());
}

// A second load that hears "not first" goes on only after the first load has
// done its registration.
TEST(InstanceCounter, ConcurrentLoadsRegisterOnceBeforeEitherGoesOn)
{
    for (int round = 0; round < 20; ++round) {
        QXLInstanceCounter counter;
        std::atomic<int> registrations{0};
        std::atomic<bool> firstInBody{false};
        std::atomic<int> sawUnregistered{0};
        auto load = [&] {
            QXLInstanceCounter::Scope scope(counter);
            if (counter.registerInstance()) {
                if (registrations.load() != 1)
                    ++sawUnregistered;
                return;
            }
            firstInBody = true;
            // Widen the window in which the other load could slip through.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++registrations;
        };
        std::thread a(load);
        std::thread b([&] {
            while (!firstInBody)
                std::this_thread::yield();
            load();
        });
        a.join();
        b.join();
        EXPECT_EQ(1, registrations.load());
        EXPECT_EQ(0, sawUnregistered.load());
        EXPECT_EQ(2, counter.count());
    }
}

}  // namespace
