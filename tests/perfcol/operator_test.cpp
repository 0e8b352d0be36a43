// The operator "qxp_perf" in the test process on the simulated host: started
// as the agent host starts it, its refresh and collector ticks run by an
// event loop on a test clock, statistics events sent by the simulated host
// (or by tests from several threads), its reports captured from the
// accesser. What is checked: the reports of each class for the host's VMs,
// the event units, the timers and "set_period", a vocabulary without
// counter classes, and a reconnect and a stop while events flow.
#include "perfcol_support.h"

#include "sdkcore_support.h"

#include <QXL/QXLEnvCache.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace perfcoltest;

const char* const RUNNING = "{7a0c1e2d-3f4b-4a5c-9d6e-0f1a2b3c4d5e}";
const char* const STOPPED = "{7a0c1e2d-3f4b-4a5c-9d6e-0f1a2b3c4d5f}";

class OperatorTest : public PerfTest {
protected:
    void addVms()
    {
        ASSERT_EQ(0, sim().AddVm(nullptr, RUNNING, "web-01"));
        ASSERT_EQ(0, sim().AddVm(nullptr, STOPPED, "db-01"));
        // A hard disk with its image in the bundle, as a VM that starts has.
        char home[4096] = {};
        uint32_t length = sizeof home;
        ASSERT_EQ(0, sim().GetVmHome(nullptr, RUNNING, home, &length));
        std::ofstream(std::string(home) + "/harddisk.hdd") << "disk";
        ASSERT_EQ(0, sim().SetVmSetting(nullptr, RUNNING, "dev.000900.sys_name", "harddisk.hdd"));
        ASSERT_EQ(0, sim().SetVmSetting(nullptr, RUNNING, "dev.000900.type", "6"));
        ASSERT_EQ(0, vmOf(RUNNING)->start(nullptr)) << errorText();
        // The memory collector reads the VM's state from the agent's cache.
        QXL::setEnvCacheEnabled(true);
        QXL::QXLEID eid;
        eid.fromString(RUNNING);
        QXL::QXLEnvSP env(new QXL::QXLEnv(eid, boost::shared_ptr<QXL::QXLEnvConfig>(new QXL::QXLEnvConfig)));
        QXL::QXLEnvStatus status;
        status.state = QXL::QXLEnvStatus::RUNNING;
        env->setStatus(status);
        ASSERT_EQ(0, QXL::envCache()->insert(env));
    }
    // A statistics event of the running VM with these parameters (kept by the caller).
    static TvlSimEvent statisticsEvent(const std::vector<TvlSimEventParam>& params)
    {
        TvlSimEvent event{};
        event.type = 100901;
        event.vmUuid = RUNNING;
        event.paramCount = uint32_t(params.size());
        event.params = params.data();
        return event;
    }
    static std::string id(const char* uuid)
    {
        QXL::QXLEID eid;
        eid.fromString(uuid);
        return eid.toString();
    }
    static std::string get(const ReportValues& values, const char* vm, const char* className, const char* instance,
                           const char* counter)
    {
        auto it = values.find(CounterKey(id(vm), className, instance, counter));
        return it == values.end() ? "-" : it->second;
    }
    int dispatch(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args,
                 std::string* text = nullptr)
    {
        MessageSP in = newMessage();
        {
            QXL::QXLMessageIterator it(in.get());
            for (const auto& arg : args)
                it.putValue(arg.second, arg.first);
        }
        MessageSP reply = newMessage();
        const int code = operators.front().second->dispatch(command, *in, *reply, QXL::QXLProgressSink());
        if (text)
            reply->getHeader("text", *text);
        return code;
    }
};

TEST_F(OperatorTest, ReportsEveryClassOfTheHostsVmsEveryPeriod)
{
    addVms();
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    // The five counter classes, and "guest_os_type": a category of the
    // functional type "talvane" with a postfix counts as a class too.
    EXPECT_EQ(6, op->classesCount());
    EXPECT_EQ(-1, op->classId("counters_qxp_nothing"));
    EXPECT_EQ(6u, loop->handlerCount()) << "the refresh tick and five collectors";
    EXPECT_EQ(1, advance(0)) << "the first refresh runs at once";
    EXPECT_EQ(2u, op->cache().size());
    ASSERT_EQ(0, sim().WaitIdle(10000));
    ASSERT_EQ(0, sim().AdvanceGuest(nullptr, RUNNING, 40));
    ASSERT_EQ(0, sim().WaitIdle(10000));
    advance(19);
    EXPECT_TRUE(takePosts().empty()) << "collectors tick every 20 s";
    advance(1);
    std::vector<MessageSP> reports = takePosts();
    ASSERT_EQ(5u, reports.size()) << "one report per class";
    for (const MessageSP& report : reports) {
        EXPECT_NE(0, report->getFlags() & QXL::QXLMessage::FLAG_EVENT);
        EXPECT_EQ("qxp_perf", report->getSubscriptionName());
    }
    ReportValues values;
    for (const MessageSP& report : reports)
        for (const auto& v : readReport(*report))
            values[v.first] = v.second;

    // CPU and system figures of both VMs; the running guest's have grown.
    for (const char* counter : {"counter_cpu_system", "counter_cpu_user"}) {
        EXPECT_NE("0", get(values, RUNNING, "counters_qxp_cpu", "0", counter)) << counter;
        EXPECT_NE("-", get(values, RUNNING, "counters_qxp_cpu", "0", counter)) << counter;
    }
    EXPECT_EQ("3600", get(values, STOPPED, "counters_qxp_cpu", "0", "counter_cpu_system")) << "an idle VM's figures";
    EXPECT_EQ("100", get(values, RUNNING, "counters_qxp_cpu", "0", "counter_cpu_limit"));
    EXPECT_EQ("100", get(values, STOPPED, "counters_qxp_cpu", "0", "counter_cpu_limit"));
    EXPECT_EQ("40", get(values, RUNNING, "counters_qxp_system", "", "counter_system_uptime"));
    // Network and disk I/O of the running guest from its statistics event.
    EXPECT_NE("0", get(values, RUNNING, "counters_qxp_net", "0", "counter_net_incoming_bytes"));
    EXPECT_EQ("0", get(values, RUNNING, "counters_qxp_net", "15", "counter_net_incoming_bytes"));
    EXPECT_NE("0", get(values, RUNNING, "counters_qxp_quota", "HDD", "counter_io_used"));
    EXPECT_NE("-", get(values, RUNNING, "counters_qxp_quota", "HDD", "counter_io_used"));
    // Memory only of the VM the cache knows running.
    EXPECT_NE("-", get(values, RUNNING, "counters_qxp_memory", "", "counter_memory_limit"));
    EXPECT_EQ("-", get(values, STOPPED, "counters_qxp_memory", "", "counter_memory_limit"));

    // The next period: no time passed for the guest, so its I/O is 0.
    advance(20);
    values = takeValues();
    EXPECT_EQ("0", get(values, RUNNING, "counters_qxp_quota", "HDD", "counter_io_used"));
}

TEST_F(OperatorTest, ATickOfManyVmsIsPostedInReportsOfAHundredRecordsWithEveryVmOnce)
{
    // 250 VMs: reports of 100, 100 and 50 records per class.
    std::set<std::string> ids;
    for (int i = 0; i < 250; ++i) {
        char uuid[64];
        std::snprintf(uuid, sizeof uuid, "{5e1d0c2b-0000-4000-8000-%012d}", i);
        ASSERT_EQ(0, sim().AddVm(nullptr, uuid, ("many-" + std::to_string(i)).c_str()));
        ids.insert(uuid);
    }
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    ASSERT_EQ(0, op->setPeriod("counters_qxp_net", 0));
    ASSERT_EQ(0, op->setPeriod("counters_qxp_quota", 0));
    ASSERT_EQ(0, op->setPeriod("counters_qxp_system", 0));
    advance(0);
    ASSERT_EQ(250u, op->cache().size());
    takePosts();
    advance(20);
    std::vector<MessageSP> reports = takePosts();
    ASSERT_EQ(3u, reports.size());
    std::map<std::string, int> seen;  // VM -> records naming it
    std::vector<size_t> sizes;
    for (const MessageSP& report : reports) {
        EXPECT_NE(0, report->getFlags() & QXL::QXLMessage::FLAG_EVENT);
        EXPECT_EQ("qxp_perf", report->getSubscriptionName());
        std::set<std::string> inReport;
        for (const auto& value : readReport(*report)) {
            EXPECT_EQ("counters_qxp_cpu", std::get<1>(value.first));
            inReport.insert(std::get<0>(value.first));
        }
        sizes.push_back(inReport.size());
        for (const std::string& vm : inReport)
            ++seen[vm];
    }
    EXPECT_EQ((std::vector<size_t>{100, 100, 50}), sizes);
    ASSERT_EQ(ids.size(), seen.size());
    for (const std::string& vm : ids)
        EXPECT_EQ(1, seen[id(vm.c_str())]) << vm;
}

// A tick reports what may have changed: a VM whose snapshot or statistics
// are new, on that tick and the next (the figures "since the previous tick"
// fall back to 0); any event that names a VM has its snapshot read again; an
// event of a VM the cache does not know lists every VM again. Every VM is
// still reported once in FULL_TICKS ticks.
TEST_F(OperatorTest, TicksReportTheVmsThatChangedAndEveryVmOnceInAWhile)
{
    addVms();
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    ASSERT_EQ(0, op->setPeriod("counters_qxp_net", 0));
    ASSERT_EQ(0, op->setPeriod("counters_qxp_quota", 0));
    ASSERT_EQ(0, op->setPeriod("counters_qxp_memory", 0));
    advance(0);
    ASSERT_EQ(0, sim().WaitIdle(10000));  // the subscriptions' own events
    // The VMs named in the CPU and system records of the next tick.
    auto tick = [&] {
        advance(20);
        std::set<std::string> vms;
        for (const auto& value : takeValues())
            vms.insert(std::get<0>(value.first) + " " + std::get<1>(value.first));
        return vms;
    };
    const std::string running = id(RUNNING), stopped = id(STOPPED);
    auto both = [](const std::string& vm) {
        return std::set<std::string>{vm + " counters_qxp_cpu", vm + " counters_qxp_system"};
    };
    std::set<std::string> all = both(running);
    for (const std::string& r : both(stopped))
        all.insert(r);
    takePosts();
    // The subscriptions' events named both VMs: filled twice, then quiet.
    EXPECT_EQ(all, tick());
    EXPECT_EQ(all, tick());
    EXPECT_EQ(std::set<std::string>(), tick()) << "nothing changed: nothing reported";

    // The running guest's statistics event: its snapshot is read again.
    ASSERT_EQ(0, sim().AdvanceGuest(nullptr, RUNNING, 30));
    ASSERT_EQ(0, sim().WaitIdle(10000));
    EXPECT_EQ(both(running), tick());
    EXPECT_EQ(both(running), tick()) << "once more after a change";
    EXPECT_EQ(std::set<std::string>(), tick());

    // A stopped VM's figures change with an event naming it.
    TvlSimStatistics seeded{};
    seeded.osUptime = 777;
    TvlSimCpuStat cpu{1, 100, 10, 10};
    seeded.cpuCount = 1;
    seeded.cpus = &cpu;
    ASSERT_EQ(0, sim().SetStatistics(nullptr, STOPPED, &seeded));
    EXPECT_EQ(std::set<std::string>(), tick()) << "no event yet";
    ASSERT_EQ(0, sim().SetVmState(nullptr, STOPPED, VMS_PAUSED));
    ASSERT_EQ(0, sim().WaitIdle(10000));
    advance(20);
    const ReportValues values = takeValues();
    EXPECT_EQ("777", get(values, STOPPED, "counters_qxp_system", "", "counter_system_uptime"));
    EXPECT_EQ("-", get(values, RUNNING, "counters_qxp_system", "", "counter_system_uptime"));
    EXPECT_EQ(both(stopped), tick()) << "once more after a change";
    EXPECT_EQ(std::set<std::string>(), tick());

    // An event of a VM the cache does not know: that VM is looked up and
    // added; the others' snapshots are not read again.
    const char* added = "{7a0c1e2d-3f4b-4a5c-9d6e-0f1a2b3c4d60}";
    ASSERT_EQ(0, sim().AddVm(nullptr, added, "new-01"));
    TvlSimEvent event{};
    event.type = 100014;
    event.vmUuid = added;
    ASSERT_EQ(0, sim().EmitEvent(&event, 1, 1));
    ASSERT_EQ(0, sim().WaitIdle(10000));
    advance(5);
    EXPECT_EQ(3u, op->cache().size());
    EXPECT_EQ(both(id(added)), tick()) << "only the new VM's snapshot is new";
    EXPECT_EQ(both(id(added)), tick());
    EXPECT_EQ(std::set<std::string>(), tick());
    for (const std::string& record : both(id(added)))
        all.insert(record);

    // Quiet from here: over FULL_TICKS ticks every VM is reported once.
    std::map<std::string, int> times;
    for (unsigned i = 0; i < QXP::QXPPerformanceClassDataCollectorPrototype::FULL_TICKS; ++i)
        for (const std::string& record : tick())
            ++times[record];
    std::map<std::string, int> once;
    for (const std::string& record : all)
        once[record] = 1;
    EXPECT_EQ(once, times);
}

TEST_F(OperatorTest, ReconfigureBeforeInitAllOnlyTakesTheWaitTimes)
{
    OperatorSP op = start("5", false);
    ASSERT_TRUE(op);
    EXPECT_EQ(0u, loop->handlerCount()) << "no refresh tick before initAll";
    op->reconfigure();
    EXPECT_EQ(0u, loop->handlerCount());
    op->initAll();
    EXPECT_EQ(6u, loop->handlerCount());
    op->reconfigure();
    EXPECT_EQ(6u, loop->handlerCount()) << "re-armed, not added twice";
}

// A reload that leaves the refresh period as it is keeps the tick's schedule
// (a stream of reloads reads no VM of its own); a new period starts with a
// refresh at once.
TEST_F(OperatorTest, AReloadKeepsTheRefreshScheduleUnlessItsPeriodChanges)
{
    addVms();
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    EXPECT_EQ(1, advance(0)) << "the first refresh runs at once";
    const auto reloadWith = [&](const std::string& refresh) {
        op->setConfiguration(configWithRefresh(refresh).get());
        op->reconfigure();
    };
    const uint64_t reads = sim().GetCallCount("TvlVm_GetStatistics");
    advance(2);
    for (int i = 0; i < 50; ++i)
        reloadWith("5");
    EXPECT_EQ(0, advance(0)) << "a reload runs no refresh";
    EXPECT_EQ(reads, sim().GetCallCount("TvlVm_GetStatistics"));
    EXPECT_EQ(6u, loop->handlerCount());
    // What that refresh reads depends on the events that named VMs since the
    // last one (TicksReportTheVmsThatChangedAndEveryVmOnceInAWhile).
    EXPECT_EQ(1, advance(3)) << "the refresh keeps its time";

    reloadWith("7");
    EXPECT_EQ(1, advance(0)) << "a new period refreshes at once";
    EXPECT_EQ(0, advance(6));
    EXPECT_EQ(1, advance(1)) << "the new period counts from the reload";
    EXPECT_EQ(6u, loop->handlerCount());
}

TEST_F(OperatorTest, SetPeriodStopsRetimesOrRefuses)
{
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    EXPECT_EQ(0, op->setPeriod("counters_qxp_cpu", 0));
    EXPECT_EQ(5u, loop->handlerCount());
    EXPECT_EQ(-1, op->setPeriod("counters_qxp_nothing", 5));
    EXPECT_EQ(0, op->setPeriod("counters_qxp_cpu", 3));
    EXPECT_EQ(6u, loop->handlerCount());

    std::string text;
    EXPECT_EQ(0, dispatch("set_period", {{"class", "counters_qxp_net"}, {"period", "7"}}));
    struct Case {
        std::vector<std::pair<std::string, std::string>> args;
        int code;
        const char* text;
    } cases[] = {
        {{{"period", "7"}}, 400, "class is absent"},
        {{{"class", "counters_qxp_net"}}, 400, "period is absent"},
        {{{"class", "counters_qxp_net"}, {"period", "soon"}}, 400, "period is invalid"},
        {{{"class", "counters_qxp_net"}, {"period", "-1"}}, 400, "period is invalid"},
        {{{"class", "guest_os_type"}, {"period", "7"}}, 1, "No collector runs for the counter class 'guest_os_type'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, dispatch("set_period", c.args, &text)) << c.text;
        EXPECT_EQ(c.text, text);
    }
}

TEST_F(OperatorTest, AVocabularyWithoutCounterClassesDropsEveryCollector)
{
    const std::string folder = ServerTest::testFolder("perfcol");
    std::filesystem::create_directories(folder + "/QXPBasicFunctionality");
    std::ofstream(folder + "/QXPBasicFunctionality/QXPBasicFunctionality.voc")
        << "<?xml version=\"1.0\"?>\n<system>\n<!-- $Id: QXPBasicFunctionality.voc $ -->\n</system>\n";
    usePlugins(folder);
    addVms();
    ServerTest::LogCapture log;
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    EXPECT_EQ(0, op->classesCount());
    EXPECT_EQ(1u, loop->handlerCount()) << "only the refresh tick";
    EXPECT_NE("", log.componentOf("Performance collector: can not find Talvane counters in vocabulary"));
    advance(0);
    advance(60);
    EXPECT_TRUE(takePosts().empty());
}

TEST_F(OperatorTest, EventUnitsStoreWhatTheirClassReads)
{
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    std::vector<char> traffic(384, 3);
    TvlSimEventParam net = SDKCoreTest::numberParam("net.classful.traffic", TPFD_BINARY, 0);
    net.buffer = traffic.data();
    net.bufferSize = 384;
    const std::vector<TvlSimEventParam> params = {
        SDKCoreTest::numberParam("guest.ram.total", TPFD_UINT64, 2048),
        SDKCoreTest::numberParam("guest.ram.usage", TPFD_UINT64, 0),
        SDKCoreTest::numberParam("ws.reclaimable", TPFD_UINT64, 512),
        SDKCoreTest::numberParam("devices.0.read_total", TPFD_UINT64, 5),
        SDKCoreTest::numberParam("devices.1.write_total", TPFD_UINT64, 7),
        SDKCoreTest::numberParam("devices.1.other_total", TPFD_UINT64, 100),
        SDKCoreTest::numberParam("xdevices.0.read_total", TPFD_UINT64, 1000),
        SDKCoreTest::numberParam("devicesX.read_total", TPFD_UINT64, 10000),
        net,
    };
    QXP::QXPEvent event(SDKCoreTest::createEvent(100901, 0, params));
    QXL::QXLEID issuer;
    ASSERT_EQ(0, event.issuerId(issuer));
    EXPECT_EQ(0, op->handleEvent(event));

    std::vector<char> buffer;
    op->collector("counters_qxp_quota")->getTvlStatBuffer(issuer, buffer);
    EXPECT_EQ(QXP::writeLE64(12), buffer) << "only devices.N read and write totals count";
    op->collector("counters_qxp_net")->getTvlStatBuffer(issuer, buffer);
    EXPECT_EQ(traffic, buffer);
    op->collector("counters_qxp_memory")->getTvlStatBuffer(issuer, buffer);
    QXP::MemStat::Data d;
    ASSERT_TRUE(QXP::MemStat::Data::fromBytes(buffer, d));
    EXPECT_EQ(2048ull << 20, d.getTotal());
    EXPECT_EQ(512ull << 20, d.getUsage()) << "usage 0: the reclaimable memory";

    // A later event replaces what an earlier one stored.
    const std::vector<TvlSimEventParam> later = {SDKCoreTest::numberParam("devices.3.read_total", TPFD_UINT64, 1)};
    EXPECT_EQ(0, op->handleEvent(QXP::QXPEvent(SDKCoreTest::createEvent(100901, 0, later))));
    op->collector("counters_qxp_quota")->getTvlStatBuffer(issuer, buffer);
    EXPECT_EQ(QXP::writeLE64(1), buffer);

    // After the stop the table is empty: events find no collector and store nothing.
    operators.front().first->disconnect(operators.front().second);
    operators.clear();
    ServerTest::LogCapture log;
    EXPECT_EQ(0, op->handleEvent(event));
    EXPECT_NE("", log.componentOf("Failed to get 'counters_qxp_memory' collector"));
    EXPECT_NE("", log.componentOf("Failed to get 'counters_qxp_net' collector"));
    EXPECT_EQ(0, op->classesCount());
}

TEST_F(OperatorTest, ReconnectAndStopWhileEventsFlow)
{
    addVms();
    ServerTest::LogCapture log;
    OperatorSP op = start("1");
    ASSERT_TRUE(op);
    advance(0);  // the first refresh: the session is registered and the VMs subscribed
    ASSERT_EQ(2u, op->cache().size());
    const std::vector<TvlSimEventParam> params = {SDKCoreTest::numberParam("devices.0.read_total", TPFD_UINT64, 9)};
    const TvlSimEvent event = statisticsEvent(params);
    // How many deliveries one event makes while the operator listens (the
    // test's own session may listen too).
    auto deliveries = [&event] {
        const uint64_t before = sim().GetDeliveryCount();
        EXPECT_EQ(0, sim().EmitEvent(&event, 1, 1));
        EXPECT_EQ(0, sim().WaitIdle(20000));
        return sim().GetDeliveryCount() - before;
    };
    std::atomic<bool> stop{false};
    auto emit = [&] {
        while (!stop)
            sim().EmitEvent(&event, 4, 20);
    };
    std::thread emitter(emit);
    // The server goes away and comes back: the next refresh logs in again,
    // registers again and subscribes every VM again while events arrive on
    // the simulator's threads; the collectors tick in between.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(0, sim().SetServerOnline(nullptr, false));
        advance(1);
        ASSERT_EQ(0, sim().SetServerOnline(nullptr, true));
        advance(1);
        advance(20);
    }
    size_t registered = 0;
    for (const std::string& line : log.lines())
        registered += line.find("Registered QXPPerformanceCollectorOperator as TS event handler") != std::string::npos;
    // The first login, and each refresh that found the session gone: three
    // while the server was away (the login failed) and three after.
    EXPECT_EQ(7u, registered);
    // The I/O total alternates between the emitted events (9) and the events
    // each new subscription sends (0): every tick reports 0 or 9, never a
    // wrapped difference.
    size_t seen = 0;
    for (const MessageSP& report : takePosts()) {
        const std::string used = get(readReport(*report), RUNNING, "counters_qxp_quota", "HDD", "counter_io_used");
        if (used == "-")
            continue;
        ++seen;
        EXPECT_TRUE(used == "0" || used == "9") << used;
    }
    EXPECT_GE(seen, 3u);
    stop = true;
    emitter.join();
    ASSERT_EQ(0, sim().WaitIdle(20000));
    const uint64_t listening = deliveries();
    ASSERT_GE(listening, 1u);

    // The stop, while events flow.
    stop = false;
    emitter = std::thread(emit);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    operators.front().first->disconnect(operators.front().second);
    operators.clear();
    EXPECT_EQ(0u, loop->handlerCount());
    stop = true;
    emitter.join();
    ASSERT_EQ(0, sim().WaitIdle(20000));
    ServerTest::LogCapture after;
    EXPECT_EQ(listening - 1, deliveries()) << "the stopped operator left the server's handlers";
    for (const std::string& line : after.lines())
        EXPECT_EQ(std::string::npos, line.find("not registered")) << line;
}

TEST_F(OperatorTest, ADestroyedOperatorLeavesTheServersHandlers)
{
    addVms();
    OperatorSP op(new QXP::QXPPerformanceCollectorOperator);
    op->localServer();  // logged in and registered, never started or stopped
    ASSERT_EQ(0, sim().WaitIdle(20000));
    op.reset();
    ServerTest::LogCapture log;
    const std::vector<TvlSimEventParam> params = {SDKCoreTest::numberParam("devices.0.read_total", TPFD_UINT64, 1)};
    const TvlSimEvent event = statisticsEvent(params);
    ASSERT_EQ(0, sim().EmitEvent(&event, 2, 5));
    ASSERT_EQ(0, sim().WaitIdle(20000));
    for (const std::string& line : log.lines())
        EXPECT_EQ(std::string::npos, line.find("not registered")) << line;
}

TEST_F(OperatorTest, ClassIdsBeyondTheNumberOfClassesOrMissingAreSafe)
{
    // "counters_qxp_system" listed twice: its id (1) is beyond the one entry
    // of the class table.
    const std::string folder = ServerTest::testFolder("perfcol");
    std::filesystem::create_directories(folder + "/QXPBasicFunctionality");
    std::ofstream(folder + "/QXPBasicFunctionality/QXPBasicFunctionality.voc")
        << "<?xml version=\"1.0\"?>\n<system>\n<!-- $Id: QXPBasicFunctionality.voc $ -->\n"
           "<category><id>counters_qxp_system</id><category>counters</category><postfix>s</postfix></category>\n"
           "<category><id>counters_qxp_system</id><category>counters</category><postfix>s</postfix></category>\n"
           "<parameter><id>counter_system_uptime</id><category>counters_qxp_system</category></parameter>\n"
           "</system>\n";
    usePlugins(folder);
    addVms();
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    EXPECT_EQ(1, op->classesCount());
    EXPECT_EQ(1, op->classId("counters_qxp_system"));
    advance(0);
    advance(20);
    const ReportValues values = takeValues();
    EXPECT_NE("-", get(values, RUNNING, "counters_qxp_system", "", "counter_system_uptime"));

    // A collector whose class the operator does not know ticks without a record.
    OperatorSP bare(new QXP::QXPPerformanceCollectorOperator);
    boost::intrusive_ptr<QXP::QXPCPUPerformanceCollector> cpu(
        new QXP::QXPCPUPerformanceCollector(bare, 0, "counters_qxp_cpu"));
    cpu->timeoutEvent(now, 0);
    EXPECT_TRUE(takePosts().empty());
}

TEST_F(OperatorTest, AVmWhoseSnapshotFailsIsLeftOutUntilALaterRefresh)
{
    addVms();
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    ASSERT_EQ(0, sim().FailFunction("TvlVm_GetStatistics", TVL_ERR_FAILURE, 1, 1));
    advance(0);
    EXPECT_EQ(1u, op->cache().size());
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetVmListEx", TVL_ERR_FAILURE, 1, 1));
    advance(5);
    EXPECT_EQ(1u, op->cache().size()) << "a failed VM list keeps the cache";
    advance(5);
    EXPECT_EQ(2u, op->cache().size());
}

// The cache a refresh leaves after VMs came and went, compared with what a
// listing of the host gives (the same VMs in the same order), and the
// statistics reads and listings that refresh made.
class RefreshTest : public OperatorTest {
protected:
    static std::string uuidOf(int n)
    {
        char text[64];
        std::snprintf(text, sizeof text, "{5e1d0c2b-7a4f-4b3e-8c2d-%012d}", n);
        return text;
    }
    std::vector<std::string> listed()
    {
        QXP::QXPVirtualMachinesList vms;
        EXPECT_EQ(0, m_server->listVirtualMachines(vms)) << errorText();
        std::vector<std::string> ids;
        for (const QXP::QXPVirtualMachineSP& vm : vms) {
            QXL::QXLGUID uuid;
            EXPECT_EQ(0, vm->getUuid(uuid));
            ids.push_back(QXL::QXLEID(uuid).toString());
        }
        return ids;
    }
    static std::vector<std::string> cached(const OperatorSP& op)
    {
        std::vector<std::string> ids;
        for (const auto& info : op->cache()) {
            EXPECT_TRUE(info->statistics) << info->eid.toString();
            ids.push_back(info->eid.toString());
        }
        return ids;
    }
    // A VM seeded on the host and announced by an event of this type.
    void announce(const std::string& uuid, TVL_EVENT_TYPE type)
    {
        TvlSimEvent event{};
        event.type = type;
        event.vmUuid = uuid.c_str();
        ASSERT_EQ(0, sim().EmitEvent(&event, 1, 1));
        ASSERT_EQ(0, sim().WaitIdle(10000));
    }
    struct Calls {
        uint64_t statistics, lists;
    };
    // One refresh; the statistics reads and VM listings it made.
    Calls refresh()
    {
        const uint64_t statistics = sim().GetCallCount("TvlVm_GetStatistics");
        const uint64_t lists = sim().GetCallCount("TvlSrv_GetVmListEx");
        advance(5);
        return Calls{sim().GetCallCount("TvlVm_GetStatistics") - statistics,
                     sim().GetCallCount("TvlSrv_GetVmListEx") - lists};
    }
};

TEST_F(RefreshTest, NewAndRemovedVmsAreReadAloneAndAFailedReadIsMendedByTheNextRefresh)
{
    const int hostVms = 40;
    for (int n = 0; n < hostVms; ++n)
        ASSERT_EQ(0, sim().AddVm(nullptr, uuidOf(n).c_str(), ("vm-" + std::to_string(n)).c_str()));
    OperatorSP op = start("5");
    ASSERT_TRUE(op);
    advance(0);
    ASSERT_EQ(0, sim().WaitIdle(10000));  // the subscriptions' own events
    refresh();
    ASSERT_EQ(size_t(hostVms), op->cache().size());
    ASSERT_EQ(listed(), cached(op));
    EXPECT_EQ(0u, refresh().statistics) << "nothing changed: nothing read";

    // A VM created on the host: its own snapshot is read, the host is not listed.
    const std::string created = uuidOf(hostVms);
    ASSERT_EQ(0, sim().AddVm(nullptr, created.c_str(), "created"));
    TvlSimStatistics seeded{};
    seeded.osUptime = 4242;
    ASSERT_EQ(0, sim().SetStatistics(nullptr, created.c_str(), &seeded));
    announce(created, 100020);
    Calls calls = refresh();
    EXPECT_EQ(1u, calls.statistics);
    EXPECT_EQ(0u, calls.lists);
    EXPECT_EQ(listed(), cached(op));
    ASSERT_EQ(id(created.c_str()), op->cache().back()->eid.toString());
    QXP::QXPSystemStatistics system;
    ASSERT_EQ(0, op->cache().back()->statistics->getSystemStatistics(system));
    EXPECT_EQ(4242, system.osUptime);
    takePosts();
    advance(20);
    EXPECT_EQ("4242", get(takeValues(), created.c_str(), "counters_qxp_system", "", "counter_system_uptime"));

    // A VM unregistered from the middle of the list (its statistics still
    // answer) and one deleted: both leave the cache without a listing.
    ASSERT_EQ(0, vmOf(uuidOf(7).c_str())->unregisterFromServer()) << errorText();
    ASSERT_EQ(0, vmOf(uuidOf(20).c_str())->destroy(nullptr)) << errorText();
    ASSERT_EQ(0, sim().WaitIdle(10000));
    calls = refresh();
    EXPECT_EQ(0u, calls.lists);
    EXPECT_EQ(listed(), cached(op));
    EXPECT_EQ(size_t(hostVms - 1), op->cache().size());

    // A failed lookup or read of a new VM: the cache stays as it was, the
    // next refresh lists the host and holds what the listing holds.
    int n = hostVms + 1;
    for (const char* function : {"TvlVm_GetStatistics", "TvlSrv_GetVmConfig"}) {
        SCOPED_TRACE(function);
        const std::vector<std::string> before = cached(op);
        const std::string fresh = uuidOf(n++);
        ASSERT_EQ(0, sim().AddVm(nullptr, fresh.c_str(), fresh.c_str() + 1));
        announce(fresh, 100014);
        ASSERT_EQ(0, sim().FailFunction(function, TVL_ERR_FAILURE, 1, 1));
        refresh();
        EXPECT_EQ(before, cached(op));
        calls = refresh();
        EXPECT_EQ(1u, calls.lists);
        EXPECT_EQ(listed(), cached(op));
        EXPECT_EQ(id(fresh.c_str()), op->cache().back()->eid.toString());
        EXPECT_EQ(0u, refresh().lists) << "mended: no more listings";
    }
}

}  // namespace
