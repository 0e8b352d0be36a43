// Statistics snapshots of the host: every reader, lists filled up to the
// first failure, and the session's statistics job.
#include "server_support.h"

#include "QXPStatistics.h"

namespace {

using namespace ServerTest;
using QXP::QXPStatistics;

// seed loads fixed host statistics into the simulator, and snapshot seeds and then fetches one
// statistics object.
class StatisticsTest : public ServerModelTest {
protected:
    void seed() {
        // The arrays are static because s holds only pointers to them, which must stay valid after
        // seed returns.
        static const TvlSimCpuStat cpus[] = {{11, 100, 30, 70}, {22, 200, 60, 140}};
        static const TvlSimProcStat procs[] = {
            {"init", 1, "root", 10, 11, 12, 13, 14, 15, 16, 1, TPS_SLEEPING},
            {"httpd", 80, "www", 20, 21, 22, 23, 24, 25, 26, 2, TPS_RUNNING},
            {"cron", 99, "root", 30, 31, 32, 33, 34, 35, 36, 3, TPS_STOPPED},
            {"sh", 120, "ann", 40, 41, 42, 43, 44, 45, 46, 4, TPS_ZOMBIE},
        };
        static const TvlSimPartStat parts[] = {{"sda1", 1, 2}, {"sda2", 3, 4}};
        // sda points at two partitions; sdb has a count of 0 and a null list.
        static const TvlSimDiskStat disks[] = {{"sda", 5, 6, 2, parts}, {"sdb", 7, 8, 0, nullptr}};
        static const TvlSimUserStat users[] = {{"ann", "sshd", "10.0.0.7", 600}};
        static const TvlSimIfaceStat ifaces[] = {{"eth0", 1, 2, 3, 4}, {"lo", 5, 6, 7, 8}};
        TvlSimStatistics s{};
        s.osUptime = 86400;
        s.dispUptime = 3600;
        // 2^34 = 17179869184 needs more than 32 bits, so the readers must carry 64-bit values.
        s.totalRam = 1ull << 34;  // beyond 32 bits
        s.usedRam = 1ull << 33;
        s.freeRam = 1ull << 33;
        s.totalSwap = 100;
        s.usedSwap = 40;
        s.freeSwap = 60;
        s.cpus = cpus;
        s.cpuCount = 2;
        s.procs = procs;
        // procCount is a member so a test can change it before calling snapshot; its default of 4
        // matches procs.
        s.procCount = procCount;
        s.disks = disks;
        s.diskCount = 2;
        s.users = users;
        s.userCount = 1;
        s.ifaces = ifaces;
        s.ifaceCount = 2;
        ASSERT_EQ(0, sim().SetStatistics(nullptr, nullptr, &s));
    }
    boost::shared_ptr<QXPStatistics> snapshot() {
        seed();
        boost::shared_ptr<QXPStatistics> stats;
        // EXPECT rather than ASSERT, because a function returning a value can't use ASSERT;
        // callers assert the pointer instead.
        EXPECT_EQ(0, m_server->getStatistics(&stats)) << errorText();
        return stats;
    }
    uint32_t procCount = 4;
};

TEST_F(StatisticsTest, EveryReaderCopiesItsFigures) {
    auto stats = snapshot();
    ASSERT_TRUE(stats);
    QXP::QXPSystemStatistics system;
    ASSERT_EQ(0, stats->getSystemStatistics(system));
    EXPECT_EQ(system.osUptime, 86400);
    EXPECT_EQ(system.dispatcherUptime, 3600);
    QXP::QXPMemoryStatistics memory;
    ASSERT_EQ(0, stats->getMemoryStatistics(memory));
    EXPECT_EQ(memory.totalRam, 1ll << 34);
    EXPECT_EQ(memory.freeSwap, 60);

    std::vector<QXP::QXPCPUStatistics> cpus;
    ASSERT_EQ(0, stats->getCPUStatistics(cpus));
    ASSERT_EQ(cpus.size(), 2u);
    // cpus[1] is seeded {22, 200, 60, 140}: usage comes from the first figure and system and user
    // time from the third and fourth.
    EXPECT_EQ(cpus[1].cpuUsage, 22);
    EXPECT_EQ(cpus[1].systemTime, 60);
    EXPECT_EQ(cpus[1].userTime, 140);

    std::vector<QXP::QXPProcessStatistics> procs;
    ASSERT_EQ(0, stats->getProcessStatistics(procs));
    ASSERT_EQ(procs.size(), 4u);
    EXPECT_EQ(procs[1].commandName, "httpd");
    EXPECT_EQ(procs[1].ownerUserName, "www");
    EXPECT_EQ(procs[1].processId, 80);
    EXPECT_EQ(procs[1].state, TPS_RUNNING);
    // From httpd's figures 20 to 26, the reader takes the first as total memory, the third as
    // virtual memory, the fourth as start time and the last as user time.
    EXPECT_EQ(procs[1].totalMemoryUsage, 20);
    EXPECT_EQ(procs[1].virtualMemoryUsage, 22);
    EXPECT_EQ(procs[1].startTime, 23);
    EXPECT_EQ(procs[1].userTime, 26);
    EXPECT_EQ(procs[1].cpuUsage, 2);

    std::vector<QXP::QXPDiskStatistics> disks;
    ASSERT_EQ(0, stats->getDiskStatistics(disks));
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].systemName, "sda");
    ASSERT_EQ(disks[0].partitions.size(), 2u);
    EXPECT_EQ(disks[0].partitions[1].systemName, "sda2");
    EXPECT_EQ(disks[0].partitions[1].freeSpace, 4);
    // sdb's zero count gives an empty partition list.
    EXPECT_TRUE(disks[1].partitions.empty());

    std::vector<QXP::QXPUserStatistics> users;
    ASSERT_EQ(0, stats->getUserStatistics(users));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].serviceName, "sshd");
    EXPECT_EQ(users[0].hostName, "10.0.0.7");
    EXPECT_EQ(users[0].sessionTime, 600);

    std::vector<QXP::QXPNetInterfaceStatistics> ifaces;
    ASSERT_EQ(0, stats->getNetInterfaceStatistics(ifaces));
    ASSERT_EQ(ifaces.size(), 2u);
    EXPECT_EQ(ifaces[1].systemName, "lo");
    EXPECT_EQ(ifaces[1].outputPacketCount, 8);
}

TEST_F(StatisticsTest, AHostWithoutProcessesGivesAnEmptyList) {
    procCount = 0;
    auto stats = snapshot();
    ASSERT_TRUE(stats);
    // The list starts with three elements and ends empty, so the reader replaces the caller's
    // contents rather than appending.
    std::vector<QXP::QXPProcessStatistics> procs(3);
    EXPECT_EQ(0, stats->getProcessStatistics(procs));
    EXPECT_TRUE(procs.empty());
}

TEST_F(StatisticsTest, ListsAreFilledUpToTheFirstFailure) {
    auto stats = snapshot();
    ASSERT_TRUE(stats);
    // The third process read fails, so httpd is the last record filled.
    ASSERT_EQ(0, sim().FailFunction("TvlStat_GetProcStat", TVL_ERR_FAILURE, 3, 1));
    std::vector<QXP::QXPProcessStatistics> procs;
    EXPECT_EQ(stats->getProcessStatistics(procs), TVL_ERR_FAILURE);
    EXPECT_EQ(errorText().rfind("Can't get processes statistics.. ", 0), 0u) << errorText();
    // The list is sized to the count before reading, so records 2 and 3 stay default-built.
    ASSERT_EQ(procs.size(), 4u) << "as many records as the count";
    EXPECT_EQ(procs[0].commandName, "init");
    EXPECT_EQ(procs[1].commandName, "httpd");
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(procs[i].commandName, "");
        EXPECT_EQ(procs[i].processId, 0);
        EXPECT_EQ(procs[i].state, 4u) << "a default record";
    }

    // A field failure inside an item ends the list at that item.
    ASSERT_EQ(0, sim().FailFunction("TvlStatDiskPart_GetUsageDiskSpace", TVL_ERR_FAILURE, 2, 1));
    std::vector<QXP::QXPDiskStatistics> disks;
    // The second partition usage read is sda2's, so sda2 keeps its name, its used space stays 0,
    // and sdb is never filled.
    EXPECT_EQ(stats->getDiskStatistics(disks), TVL_ERR_FAILURE);
    ASSERT_EQ(disks.size(), 2u);
    ASSERT_EQ(disks[0].partitions.size(), 2u);
    EXPECT_EQ(disks[0].partitions[1].systemName, "sda2");
    EXPECT_EQ(disks[0].partitions[1].usedSpace, 0);
    EXPECT_EQ(disks[1].systemName, "");
}

TEST_F(StatisticsTest, AFailingMemoryFigureLeavesTheRestAsItWas) {
    auto stats = snapshot();
    ASSERT_TRUE(stats);
    ASSERT_EQ(0, sim().FailFunction("TvlStat_GetFreeRamSize", TVL_ERR_FAILURE, 1, 1));
    QXP::QXPMemoryStatistics memory;
    // -7 marks the fields that the reader never reaches.
    memory.totalSwap = memory.usedSwap = memory.freeSwap = memory.freeRam = -7;
    EXPECT_EQ(stats->getMemoryStatistics(memory), TVL_ERR_FAILURE);
    EXPECT_EQ(errorText().rfind("Can't get free memory statistics.. ", 0), 0u) << errorText();
    // Total and used RAM are read before free RAM and keep their figures. Free RAM and the swap
    // figures after it keep -7.
    EXPECT_EQ(memory.totalRam, 1ll << 34);
    EXPECT_EQ(memory.usedRam, 1ll << 33);
    EXPECT_EQ(memory.freeRam, -7);
    EXPECT_EQ(memory.totalSwap, -7);
    EXPECT_EQ(memory.freeSwap, -7);
}

TEST_F(StatisticsTest, AFailedStatisticsJobGivesNoSnapshot) {
    TvlSimJobScript failing = SDKCoreTest::jobScript(0, TVL_ERR_FAILURE);
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_GetStatistics", &failing, 1, 1));
    boost::shared_ptr<QXPStatistics> stats;
    // The failed job leaves stats null and its error text names the statistics fetch.
    EXPECT_EQ(m_server->getStatistics(&stats), TVL_ERR_FAILURE);
    EXPECT_FALSE(stats);
    EXPECT_EQ(errorText().rfind("Can't get server statistics. ", 0), 0u) << errorText();
}

}  // namespace
