// The five counter collectors, each fed directly: statistics snapshots the
// simulated host reports as seeded, buffers stored as the event units store
// them, and (for memory) the environment cache filled by the test. Cases of
// each: the first tick, the steady state, a counter that went backwards and
// a buffer shorter than its format.
#include "perfcol_support.h"

#include <fstream>

namespace {

using namespace perfcoltest;
using QXL::QXLPerfCounter;

// The single VM of every case: SetUp adds it to the simulated host and parses the same text into
// eid, so the record's eid and the VM the collectors read always match.
const char* const VM = "{5e1f0a3c-2b4d-4c6e-8f10-a2b3c4d5e6f7}";

// Gives each test a fresh simulated VM, its parsed id and an operator with its vocabulary read;
// the helpers seed the host snapshot, build collectors on that operator and read counters back as
// report text.
class CollectorsTest : public PerfTest {
protected:
    void SetUp() override
    {
        PerfTest::SetUp();
        // A failed ASSERT ends SetUp early, and gtest then skips the test body.
        ASSERT_EQ(0, sim().AddVm(nullptr, VM, "stats-01"));
        vm = vmOf(VM);
        ASSERT_TRUE(vm);
        ASSERT_EQ(0, eid.fromString(VM));
        op.reset(new QXP::QXPPerformanceCollectorOperator);
        // Collectors take their counter ids from this operator's vocabulary, so it is read before
        // any test calls make; the vocabulary test replaces op and reads again for the same
        // reason.
        op->readVocabulary();
    }
    void TearDown() override
    {
        // The operator is released before the base teardown, the reverse of the order SetUp built
        // them in.
        op.reset();
        PerfTest::TearDown();
    }

    template <class C>
    boost::intrusive_ptr<C> make(const char* className)
    {
        // Each call builds a separate collector, so the previous-tick state the cases depend on
        // starts empty in each test.
        return boost::intrusive_ptr<C>(new C(op, 0, className));
    }

    // One fill of a new record of the VM with its current snapshot.
    QXLPerfCounter fill(QXP::QXPPerformanceClassDataCollectorPrototype& collector)
    {
        // A new record each call, so nothing from an earlier case carries over in the record; what
        // carries over is the collector's own previous sample, which the CPU and disk cases rely
        // on.
        QXLPerfCounter record;
        record.eid = eid;
        collector.fillCounters(vm.get(), statisticsOf(vm), record);
        return record;
    }

    // A counter's value as a report shows it; "-" when the record has no
    // such instance.
    static std::string value(const QXLPerfCounter& record, const QXP::QXPPerformanceClassDataCollectorPrototype& c,
                             const std::string& instance, const std::string& name)
    {
        auto it = record.counters.find(instance);
        const int id = c.counterId(name);
        // id < 0 is a name the vocabulary lacks; the size check covers a record with fewer stats
        // than the id, as when a counter is cut from the vocabulary and the system record holds
        // only the uptime.
        if (it == record.counters.end() || id < 0 || size_t(id) >= it->second.stats.size())
            return "-";
        return QXL::perfValueText(it->second.stats[size_t(id)]);
    }

    // Seeds the whole snapshot, not only the CPU: RAM 1024/256/768 MiB, swap 512/64/448 MiB,
    // uptime 4242 and two user sessions, figures the memory and system tests expect.
    void seedCpu(uint32_t usage, uint64_t total, uint64_t system, uint64_t user, uint32_t cpus = 1)
    {
        std::vector<TvlSimCpuStat> records(cpus, TvlSimCpuStat{usage, total, system, user});
        records.resize(cpus);
        // CPUs after the first get different figures, so a collector that read any of them would
        // change the expected shares of instance 0.
        for (uint32_t i = 1; i < cpus; ++i)
            records[i] = TvlSimCpuStat{99, 1, 1, 0};
        TvlSimStatistics stats{};
        stats.osUptime = 4242;
        stats.totalRam = 1024ull << 20;
        stats.usedRam = 256ull << 20;
        stats.freeRam = 768ull << 20;
        stats.totalSwap = 512ull << 20;
        stats.usedSwap = 64ull << 20;
        stats.freeSwap = 448ull << 20;
        stats.cpuCount = cpus;
        // cpus and users point at locals of this function, which live until SetStatistics has
        // returned.
        stats.cpus = records.data();
        TvlSimUserStat users[2] = {{"ann", "ssh", "a.test", 10}, {"bob", "tty", "", 20}};
        stats.userCount = 2;
        stats.users = users;
        ASSERT_EQ(0, sim().SetStatistics(nullptr, VM, &stats));
    }

    // Puts an environment of the test VM with this state into the environment cache, where the
    // memory collector looks for the VM; without it memory records stay empty.
    void cache(int state)
    {
        QXL::setEnvCacheEnabled(true);
        QXL::QXLEnvSP env(new QXL::QXLEnv(eid, boost::shared_ptr<QXL::QXLEnvConfig>(new QXL::QXLEnvConfig)));
        QXL::QXLEnvStatus status;
        status.state = state;
        env->setStatus(status);
        // Called again for each memory case with the same eid; the assert requires every insert to
        // succeed.
        ASSERT_EQ(0, QXL::envCache()->insert(env));
    }

    // vm and eid name the same VM: fill reads the first and stamps the second on the record.
    QXP::QXPVirtualMachineSP vm;
    QXL::QXLEID eid;
    OperatorSP op;
};

TEST_F(CollectorsTest, CpuStatesAreSharesOfTheTimeSinceThePreviousTick)
{
    auto cpu = make<QXP::QXPCPUPerformanceCollector>("counters_qxp_cpu");
    // Cases run in order on one collector, each against the previous tick: deltas 30 and 20 of 100
    // give 30 and 20 with 50 idle; an unchanged total gives 0, 0 and 100.
    struct Case {
        const char* what;
        uint64_t total, system, user;
        const char *systemStates, *userStates, *idleStates, *idle;
    } cases[] = {
        // first tick: shares of the cumulative times
        {"first tick", 1000, 100, 50, "10", "5", "85", "850"},
        {"steady state", 1100, 130, 70, "30", "20", "50", "900"},
        {"no time passed", 1100, 130, 70, "0", "0", "100", "900"},
        // the VM restarted: a new series, counted as a first sample
        {"counters went back", 200, 20, 20, "10", "10", "80", "160"},
        // system and user beyond the total: idle is 0, never a wrapped value
        // (and idle went back from 160: a new series again)
        {"idle below 0", 300, 200, 150, "57", "42", "0", "0"},
    };
    for (const Case& c : cases) {
        seedCpu(37, c.total, c.system, c.user);
        const QXLPerfCounter r = fill(*cpu);
        // In the last case, 57 and 42 are 200 and 150 of 350, the system and user sum, truncated;
        // the idle counter, 300 − 350, is held at 0.
        EXPECT_EQ(c.systemStates, value(r, *cpu, "0", "counter_cpu_system_states")) << c.what;
        EXPECT_EQ(c.userStates, value(r, *cpu, "0", "counter_cpu_user_states")) << c.what;
        EXPECT_EQ(c.idleStates, value(r, *cpu, "0", "counter_cpu_idle_states")) << c.what;
        // counter_cpu_idle is total minus system and user: 1000 − 150 = 850, then 1100 − 200 =
        // 900.
        EXPECT_EQ(c.idle, value(r, *cpu, "0", "counter_cpu_idle")) << c.what;
        // The system and user counters report the seeded cumulative times unchanged; only the
        // *_states counters are shares.
        EXPECT_EQ(std::to_string(c.system), value(r, *cpu, "0", "counter_cpu_system")) << c.what;
        EXPECT_EQ(std::to_string(c.user), value(r, *cpu, "0", "counter_cpu_user")) << c.what;
        // Usage is seeded as 37 in every case, so used and share_used do not depend on the tick
        // history.
        EXPECT_EQ("37", value(r, *cpu, "0", "counter_cpu_used")) << c.what;
        EXPECT_EQ("37", value(r, *cpu, "0", "counter_cpu_share_used")) << c.what;
        EXPECT_EQ("100", value(r, *cpu, "0", "counter_cpu_limit")) << c.what;
        // Checks the stat's kind as well as its text; the message names kind 0 as a float.
        EXPECT_EQ(0, r.counters.at("0").stats[size_t(cpu->counterId("counter_cpu_used"))].kind) << "a float";
    }
}

TEST_F(CollectorsTest, CpuReportsOnlyTheFirstCpuAndHugeTimesWithoutOverflow)
{
    auto cpu = make<QXP::QXPCPUPerformanceCollector>("counters_qxp_cpu");
    seedCpu(5, 1000, 100, 50, 4);
    QXLPerfCounter r = fill(*cpu);
    EXPECT_EQ(std::vector<std::string>{"0"}, [&] {
        std::vector<std::string> names;
        for (const auto& i : r.counters)
            names.push_back(i.first);
        return names;
    }());
    // 10 is system 100 of total 1000, from the first CPU alone.
    EXPECT_EQ("10", value(r, *cpu, "0", "counter_cpu_system_states"));

    // Times near 2^63: d × 100 would overflow 64 bits.
    const uint64_t big = uint64_t(1) << 62;
    // Against the previous tick (1000, 100, 50), the deltas are total 2^63 − 1001, system 2^62 −
    // 100, user 2^61 − 50 and idle 2^61 − 851; their shares fall just above 50 and 25 and just
    // below 25, hence 50, 25 and 24.
    seedCpu(5, big * 2 - 1, big, big / 2);
    r = fill(*cpu);
    EXPECT_EQ("50", value(r, *cpu, "0", "counter_cpu_system_states"));
    EXPECT_EQ("25", value(r, *cpu, "0", "counter_cpu_user_states"));
    EXPECT_EQ("24", value(r, *cpu, "0", "counter_cpu_idle_states"));
}

TEST_F(CollectorsTest, DiskCountsEnabledHardDisksAndTheIoSinceThePreviousTick)
{
    // Two enabled hard disks of 4 and 2 MiB whose images take 1 and 3 MiB,
    // a disabled hard disk and an optical drive.
    char home[4096] = {};
    uint32_t length = sizeof home;
    // length goes in as the buffer size; the image files below are written to this home folder and
    // named in sys_name.
    ASSERT_EQ(0, sim().GetVmHome(nullptr, VM, home, &length));
    struct Disk {
        const char* id;
        int type, enabled, sizeMb, imageMb;
    } disks[] = {{"000901", TDE_HARD_DISK, 1, 4, 1}, {"000902", TDE_HARD_DISK, 1, 2, 3},
                 {"000903", TDE_HARD_DISK, 0, 64, 1}, {"000904", TDE_OPTICAL_DISK, 1, 64, 1}};
    for (const Disk& d : disks) {
        const std::string prefix = std::string("dev.") + d.id + ".";
        const std::string image = std::string("disk") + d.id + ".hdd";
        // Each image file holds imageMb MiB, the used size the expected figures take for that
        // disk.
        std::ofstream(std::string(home) + "/" + image, std::ios::binary) << std::string(size_t(d.imageMb) << 20, 'x');
        // Settings go under dev.<id>.: enabled, disk_size in MiB, sys_name as the image's file
        // name, and the device type; only the first two disks are enabled hard disks.
        for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
                 {"enabled", std::to_string(d.enabled)}, {"disk_size", std::to_string(d.sizeMb)},
                 {"sys_name", image}, {"type", std::to_string(d.type)}})
            ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM, (prefix + kv.first).c_str(), kv.second.c_str()));
    }
    auto disk = make<QXP::QXPDiskPerformanceCollector>("counters_qxp_quota");
    struct Case {
        const char* what;
        std::vector<char> buffer;
        const char* ioUsed;
    } cases[] = {
        {"no statistics event yet", {}, "0"},
        {"first event", QXP::writeLE64(5000), "5000"},
        {"steady state", QXP::writeLE64(7500), "2500"},
        {"counters began again", QXP::writeLE64(1200), "1200"},
        {"short buffer", std::vector<char>(4, 1), "0"},
    };
    // The I/O counter is a difference against the last buffer: 5000 first, 7500 − 5000 = 2500,
    // then 1200 below 7500 restarts the series; an absent buffer or one shorter than 8 bytes gives
    // 0.
    for (const Case& c : cases) {
        disk->setTvlStatBuffer(eid, c.buffer);
        const QXLPerfCounter r = fill(*disk);
        EXPECT_EQ(c.ioUsed, value(r, *disk, "HDD", "counter_io_used")) << c.what;
        // limit 4 + 2 = 6 MiB, used 1 + min(3, 2) = 3 MiB
        EXPECT_EQ(std::to_string(6ll << 20), value(r, *disk, "HDD", "counter_disk_limit")) << c.what;
        EXPECT_EQ(std::to_string(3ll << 20), value(r, *disk, "HDD", "counter_disk_used")) << c.what;
        // The I/O limit does not change: the same text in every case and for a VM with no disks.
        EXPECT_EQ("52428800", value(r, *disk, "HDD", "counter_io_limit")) << c.what;
        // 3072 is the 3 MiB used, in KiB; free is 6 − 3 MiB, also 3072 KiB, while limit and used
        // are in bytes.
        EXPECT_EQ(std::to_string(3ll << 10), value(r, *disk, "HDD", "counter_disk_space_used")) << c.what;
        EXPECT_EQ(std::to_string(3ll << 10), value(r, *disk, "HDD", "counter_disk_space_free")) << c.what;
        // 50 is 3 MiB used of the 6 MiB limit.
        EXPECT_EQ("50", value(r, *disk, "HDD", "counter_disk_share_used")) << c.what;
    }
}

TEST_F(CollectorsTest, DiskOfAVmWithoutEnabledHardDisksHasNoLimit)
{
    auto disk = make<QXP::QXPDiskPerformanceCollector>("counters_qxp_quota");
    const QXLPerfCounter r = fill(*disk);
    EXPECT_EQ("0", value(r, *disk, "HDD", "counter_disk_limit"));
    EXPECT_EQ("0", value(r, *disk, "HDD", "counter_disk_share_used"));
    EXPECT_EQ("52428800", value(r, *disk, "HDD", "counter_io_limit"));
}

TEST_F(CollectorsTest, MemoryOfARunningVmPrefersTheGuestsOwnFigures)
{
    seedCpu(1, 10, 1, 1);  // RAM 1024 MiB, 256 used; swap 64 used, 448 free
    auto memory = make<QXP::QXPMemoryPerformanceCollector>("counters_qxp_memory");
    // Builds a buffer as the memory event unit stores it: MiB turned to bytes, serialised by
    // MemStat::Data::toBytes.
    auto data = [](uint64_t total, uint64_t usage, uint64_t cached, uint64_t reclaimable) {
        QXP::MemStat::Data d;
        d.total = total << 20;
        d.usage = usage << 20;
        d.cached = cached << 20;
        d.reclaimable = reclaimable << 20;
        return d.toBytes();
    };
    struct Case {
        const char* what;
        int state;
        std::vector<char> buffer;
        long long limit, used, cached;  // MiB; -1: no counters at all
        const char* share;
    } cases[] = {
        {"no buffer: the server's figures", 6, {}, 1024, 256, 0, "25"},
        {"the guest's figures", 6, data(2048, 512, 128, 0), 2048, 512, 128, "25"},
        {"usage 0: the reclaimable memory", 6, data(0, 0, 0, 512), 1024, 512, 0, "50"},
        {"state 10 counts as running", 10, data(2048, 1024, 1, 0), 2048, 1024, 1, "50"},
        {"a stopped VM has none", 3, data(2048, 1024, 1, 0), -1, 0, 0, ""},
        {"short buffer: the server's figures", 6, std::vector<char>(31, 1), 1024, 256, 0, "25"},
    };
    // With a guest total of 0 the limit is the server's 1024 MiB and used is the reclaimable 512,
    // a share of 50; a 31-byte buffer falls back to the server's figures.
    for (const Case& c : cases) {
        cache(c.state);
        memory->setTvlStatBuffer(eid, c.buffer);
        const QXLPerfCounter r = fill(*memory);
        if (c.limit < 0) {
            EXPECT_TRUE(r.counters.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(std::to_string(c.limit << 20), value(r, *memory, "", "counter_memory_limit")) << c.what;
        EXPECT_EQ(std::to_string(c.used << 20), value(r, *memory, "", "counter_memory_mem_used")) << c.what;
        EXPECT_EQ(std::to_string(c.used << 20), value(r, *memory, "", "counter_memory_used")) << c.what;
        // Free is limit minus used: 1024 − 256 = 768 MiB with the server's figures, 2048 − 512 =
        // 1536 with the guest's.
        EXPECT_EQ(std::to_string((c.limit - c.used) << 20), value(r, *memory, "", "counter_memory_mem_free"))
            << c.what;
        EXPECT_EQ(std::to_string(c.cached << 20), value(r, *memory, "", "counter_memory_mem_cached")) << c.what;
        // Swap comes from the host snapshot in every case, guest buffer or not.
        EXPECT_EQ(std::to_string(64ll << 20), value(r, *memory, "", "counter_memory_swap_used")) << c.what;
        EXPECT_EQ(std::to_string(448ll << 20), value(r, *memory, "", "counter_memory_swap_free")) << c.what;
        EXPECT_EQ(c.share, value(r, *memory, "", "counter_memory_share_used")) << c.what;
    }
}

TEST_F(CollectorsTest, MemoryNeedsTheEnvironmentCache)
{
    auto memory = make<QXP::QXPMemoryPerformanceCollector>("counters_qxp_memory");
    QXL::setEnvCacheEnabled(false);
    EXPECT_TRUE(fill(*memory).counters.empty()) << "no cache";
    QXL::setEnvCacheEnabled(true);
    EXPECT_TRUE(fill(*memory).counters.empty()) << "the VM is not cached";
}

TEST_F(CollectorsTest, NetworkReportsSixteenTrafficClassesFromAFullBuffer)
{
    auto net = make<QXP::QXPNetworkPerformanceCollector>("counters_qxp_net");
    std::vector<char> buffer;
    // Writes v least significant byte first, as many bytes as the field's width.
    auto put = [&buffer](uint64_t v, int bytes) {
        for (int b = 0; b < bytes; ++b)
            buffer.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
    };
    // i << 40 sets bits above 32, so these values only come back whole if all eight bytes are
    // read.
    for (uint64_t i = 0; i < 16; ++i) put((i << 40) + 1000 + i, 8);   // incoming bytes
    for (uint64_t i = 0; i < 16; ++i) put(2000 + i, 8);               // outgoing bytes
    // Packet counts near 2^32 check that 4-byte fields are read unsigned.
    for (uint64_t i = 0; i < 16; ++i) put(0xFFFFFFF0u + i % 8, 4);    // incoming packets, above 2^31
    for (uint64_t i = 0; i < 16; ++i) put(40 + i, 4);                 // outgoing packets
    // 16 × 8 + 16 × 8 + 16 × 4 + 16 × 4 = 384 bytes.
    ASSERT_EQ(384u, buffer.size());

    net->setTvlStatBuffer(eid, buffer);
    QXLPerfCounter r = fill(*net);
    EXPECT_EQ(16u, r.counters.size());
    for (uint64_t i = 0; i < 16; ++i) {
        const std::string instance = std::to_string(i);
        EXPECT_EQ(std::to_string((i << 40) + 1000 + i), value(r, *net, instance, "counter_net_incoming_bytes"));
        EXPECT_EQ(std::to_string(2000 + i), value(r, *net, instance, "counter_net_outgoing_bytes"));
        EXPECT_EQ(std::to_string(0xFFFFFFF0u + i % 8), value(r, *net, instance, "counter_net_incoming_packets"));
        EXPECT_EQ(std::to_string(40 + i), value(r, *net, instance, "counter_net_outgoing_packets"));
    }

    // Any other size, empty, too short or one byte too long, gives no counters; only a nonzero
    // size is logged.
    for (size_t size : {size_t(0), size_t(1), size_t(383), size_t(385)}) {
        ServerTest::LogCapture log;
        net->setTvlStatBuffer(eid, std::vector<char>(size, 7));
        EXPECT_TRUE(fill(*net).counters.empty()) << size;
        if (size != 0) {
            EXPECT_NE("", log.componentOf("not 384")) << size;
        }
    }
}

TEST_F(CollectorsTest, SystemReportsTheUptimeAndTheUserSessions)
{
    seedCpu(1, 10, 1, 1);
    auto system = make<QXP::QXPSystemPerformanceCollector>("counters_qxp_system");
    QXLPerfCounter r = fill(*system);
    // 4242 and 2 come from seedCpu's uptime and its two user sessions.
    EXPECT_EQ("4242", value(r, *system, "", "counter_system_uptime"));
    EXPECT_EQ("2", value(r, *system, "", "counter_system_users"));

    ASSERT_EQ(0, sim().FailFunction("TvlStat_GetUsersStatsCount", TVL_ERR_FAILURE, 1, 1));
    r = fill(*system);
    // One failed read leaves the record without any counter, uptime included.
    EXPECT_TRUE(r.counters.empty()) << "a failed read sets nothing";
}

TEST_F(CollectorsTest, ACounterTheVocabularyLacksIsLoggedAndLeftOut)
{
    // The plug-in folder of this test: the fixture vocabulary without
    // "counter_system_users".
    const std::string folder = ServerTest::testFolder("perfcol");
    std::filesystem::create_directories(folder + "/QXPBasicFunctionality");
    std::ifstream in(std::string(QXLFRAME_FIXTURES) + "/QXPBasicFunctionality/QXPBasicFunctionality.voc");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cut text must match the fixture byte for byte, newlines included; the assert below fails
    // if the fixture's layout differs.
    const std::string cut = "<parameter>\n<id>counter_system_users</id>\n<category>counters_qxp_system</category>\n"
                            "</parameter>\n";
    ASSERT_NE(std::string::npos, text.find(cut));
    text.erase(text.find(cut), cut.size());
    std::ofstream(folder + "/QXPBasicFunctionality/QXPBasicFunctionality.voc") << text;
    // usePlugins comes before the new operator, whose readVocabulary then reads the edited file.
    usePlugins(folder);
    op.reset(new QXP::QXPPerformanceCollectorOperator);
    op->readVocabulary();

    seedCpu(1, 10, 1, 1);
    auto system = make<QXP::QXPSystemPerformanceCollector>("counters_qxp_system");
    // Captured only around this fill, so the expected line comes from the fill itself.
    ServerTest::LogCapture log;
    const QXLPerfCounter r = fill(*system);
    EXPECT_EQ("4242", value(r, *system, "", "counter_system_uptime"));
    // Only the uptime is in the record: the missing counter is left out, not given a slot.
    EXPECT_EQ(1u, r.counters.at("").stats.size());
    EXPECT_NE("", log.componentOf("[counter] Unknown counter name: counter_system_users"));
}

}  // namespace
