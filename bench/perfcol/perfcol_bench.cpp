// Collecting the counters of N running VMs (each with a hard disk, its
// statistics events stored) with the operator "qxp_perf" on the simulated
// host: one period's work.
//   QXP_BUILD_DIR=<build> build/bench/perfcol_bench
//
// Before each measured tick every guest moves on by a period and sends its
// statistics event, as running guests do (not measured).
// BM_CollectorTicks: the five collectors' ticks of one period (records of
// every VM and the reports of the five classes), after the refresh that read
// the VMs' new snapshots. BM_RefreshTick: the operator's refresh tick (a
// statistics snapshot of each VM that sent an event).
// Per row: cpu_us_per_vm_tick, the CPU time of the ticking thread per VM and
// period (the product and the SDK calls it makes on its own thread), and
// process_cpu_us_per_vm_tick, the whole process's (the simulator's job
// threads included, which run the VM configuration reads).
#include "Operators/QXPPerformanceCollectorOperator.h"
#include "QXPSDK.h"

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLVocabulary.h>

#include <tvl_sim_control.h>

#include "../../tests/support/test_dirs.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::atomic<long> g_now{1000000};

// The simulated host with n running VMs and a started operator whose cache
// and collector buffers are filled.
struct Host {
    tvlsim::Control sim;
    QXL::QXLOperatorSP made;
    QXL::QXLAccesserSP accesser;
    boost::intrusive_ptr<QXP::QXPPerformanceCollectorOperator> op;
    QXL::QXLEventLoopSP loop{new QXL::QXLEventLoopPrototype};
    std::atomic<size_t> reports{0};
    std::string error;
    std::string root;
    std::vector<std::string> uuids;

    explicit Host(int n)
    {
        // A folder of this run's own, removed with the host.
        root = qxptest::makeUniqueFolder(std::filesystem::temp_directory_path(),
                                          "qxp-perfcol-bench-" + std::to_string(n) + "-", &error);
        if (root.empty())
            return;
        const std::string library = tvlsim::defaultLibraryPath();
        QXP::SDK.setSearchDirectory(library.substr(0, library.rfind('/')));
        if (QXP::SDK.init() != 0) {
            error = "the simulated SDK did not start";
            return;
        }
        sim = tvlsim::Control::resolve(library);
        if (!sim.complete) {
            error = "the simulator's functions are missing";
            return;
        }
        sim.SetStateRoot(root.c_str());
        sim.Reset();
        QXP::SDK.TvlApi_Init(TVL_API_VER_5);
        sim.SetPerfStatsPeriod(0);
        QXL::setEnvCacheEnabled(true);
        for (int i = 0; i < n; ++i) {
            char uuid[64];
            std::snprintf(uuid, sizeof uuid, "{33333333-0000-0000-0000-%012d}", i);
            uuids.push_back(uuid);
            sim.AddVm(nullptr, uuid, ("bench-" + std::to_string(i)).c_str());
            sim.SetVmSetting(nullptr, uuid, "dev.000001.disk_size", "65536");
            sim.SetVmSetting(nullptr, uuid, "dev.000001.type", "6");
            sim.SetVmState(nullptr, uuid, VMS_RUNNING);
            QXL::QXLEID eid;
            eid.fromString(uuid);
            QXL::QXLEnvSP env(new QXL::QXLEnv(eid, boost::shared_ptr<QXL::QXLEnvConfig>(new QXL::QXLEnvConfig)));
            QXL::QXLEnvStatus status;
            status.state = QXL::QXLEnvStatus::RUNNING;
            env->setStatus(status);
            QXL::envCache()->insert(env);
        }
        QXL::QXLInstanceFolders::setPlugins(QXPBF_PLUGIN_DATA);
        QXL::vocCacheLocal()->clear();
        QXL::setClock([] { return g_now.load(); });

        made = QXP::factoryQXPPerformanceCollectorOperator->newOperator();
        op.reset(dynamic_cast<QXP::QXPPerformanceCollectorOperator*>(made.get()));
        accesser = QXP::factoryQXPPerformanceCollectorOperator->newAccesser(made);
        accesser->setPostSink([this](const QXL::QXLMessage&, int) { ++reports; });
        op->initAccesser(accesser);
        op->setEventLoop(loop);
        op->setConfiguration(nullptr);
        op->reconfigure();
        op->init();
        op->initAll();
        // The first refresh: login, every VM subscribed, the cache built; then
        // one statistics event per VM a minute into its life.
        op->timeoutEvent(g_now, 0);
        for (const std::string& uuid : uuids)
            sim.AdvanceGuest(nullptr, uuid.c_str(), 60);
        sim.WaitIdle(600000);
        op->timeoutEvent(g_now, 0);
        if (op->cache().size() != size_t(n))
            error = "the cache holds " + std::to_string(op->cache().size()) + " VMs, not " + std::to_string(n);
    }
    ~Host()
    {
        if (made)
            made->disconnect(accesser);
        QXL::setClock(QXL::QXLClock());
        QXL::setEnvCacheEnabled(false);
        QXP::SDK.deinit();
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }

    // Every guest a period on, its event stored.
    void period()
    {
        for (const std::string& uuid : uuids)
            sim.AdvanceGuest(nullptr, uuid.c_str(), 20);
        sim.WaitIdle(600000);
    }

    // Every collector's tick once, at the next period.
    void collect()
    {
        g_now += 20;
        for (const char* name :
             {"counters_qxp_cpu", "counters_qxp_quota", "counters_qxp_memory", "counters_qxp_net", "counters_qxp_system"})
            op->collector(name)->timeoutEvent(g_now, 0);
    }
};

// Runs prepare (not measured) and tick once per iteration on a host of
// state.range(0) VMs and reports the CPU time per VM and tick; check (after
// the loop) may refuse the run.
template <class Prepare, class Tick, class Check>
void measure(benchmark::State& state, Prepare prepare, Tick tick, Check check)
{
    QXL::setDebugLevel(0);
    const int n = static_cast<int>(state.range(0));
    Host host(n);
    if (!host.error.empty()) {
        state.SkipWithError(host.error.c_str());
        return;
    }
    double thread = 0, process = 0;
    for (auto _ : state) {
        prepare(host);
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        tick(host);
        thread += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        process += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
    }
    const char* refused = check(host, state);
    if (refused) {
        state.SkipWithError(refused);
        return;
    }
    const double ticks = double(n) * double(state.iterations());
    state.counters["cpu_us_per_vm_tick"] = thread * 1e6 / ticks;
    state.counters["process_cpu_us_per_vm_tick"] = process * 1e6 / ticks;
}

void BM_CollectorTicks(benchmark::State& state)
{
    measure(
        state,
        [](Host& host) {
            host.period();
            host.op->timeoutEvent(g_now, 0);
        },
        [](Host& host) { host.collect(); },
            [](Host& host, benchmark::State& s) -> const char* {
                // Each class posts its records in reports of up to 100.
                const size_t perClass = size_t((s.range(0) + 99) / 100);
                return host.reports == 5 * perClass * size_t(s.iterations())
                           ? nullptr
                           : "a period did not post the reports of its five classes";
            });
}
BENCHMARK(BM_CollectorTicks)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RefreshTick(benchmark::State& state)
{
    measure(state, [](Host& host) { host.period(); }, [](Host& host) { host.op->timeoutEvent(g_now, 0); },
            [](Host&, benchmark::State&) -> const char* { return nullptr; });
}
BENCHMARK(BM_RefreshTick)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
