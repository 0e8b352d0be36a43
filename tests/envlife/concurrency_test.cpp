// Two requests of the agent changing one VM at the same time: each request's
// configuration is written whole, one after the other, under the VM's lock.
#include "envlife_support.h"

#include <atomic>
#include <thread>

namespace {

using namespace EnvLifeTest;

class ConcurrentSetTest : public EnvLifeTest::EnvLifeTest {};

TEST_F(ConcurrentSetTest, TwoSetsOnOneVmAreSerialisedAndEachIsWrittenWhole)
{
    const QXL::QXLEID id = addVm();
    const int kRounds = 8;
    // Each request sets memory and CPU count as a pair; a mix of the two
    // would show that one request's edit was interleaved with the other's.
    struct Pair {
        int memory, cpus;
    };
    const Pair pairs[2] = {{1024, 2}, {3072, 6}};
    std::atomic<int> failures{0};
    auto requester = [&](const Pair& pair) {
        QXP::QXPEnvMLocal own;  // one manager per request, as the agent makes them
        QXP::QXPEnvConfig config;
        config.setMemorySize(pair.memory);
        config.setCPUCount(pair.cpus);
        for (int round = 0; round < kRounds; ++round)
            if (own.set(id, config, nullptr, {}, false, nullptr) != 0)
                ++failures;
    };
    const uint64_t locks = calls("TvlVm_Lock");
    std::thread first(requester, pairs[0]);
    std::thread second(requester, pairs[1]);
    first.join();
    second.join();

    EXPECT_EQ(0, failures.load()) << errorText();
    EXPECT_EQ(uint64_t(2 * kRounds), calls("TvlVm_Lock") - locks);
    EXPECT_EQ(calls("TvlVm_Lock") - locks, calls("TvlVm_Unlock"));

    QXP::QXPVirtualMachineSP machine = vm(id);
    ASSERT_TRUE(machine);
    ASSERT_EQ(0, machine->refreshConfig());
    QXP::QXPVirtualMachineConfigSP config;
    ASSERT_EQ(0, machine->getConfig(&config));
    int memory = 0, cpus = 0;
    ASSERT_EQ(0, config->getMemorySize(&memory));
    ASSERT_EQ(0, config->getCPUCount(&cpus));
    const bool whole = (memory == pairs[0].memory && cpus == pairs[0].cpus) ||
                       (memory == pairs[1].memory && cpus == pairs[1].cpus);
    EXPECT_TRUE(whole) << memory << " MB with " << cpus << " CPUs";
}

}  // namespace
