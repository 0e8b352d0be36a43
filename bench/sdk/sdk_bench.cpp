// Cost of a full load and bind of every slot against the simulated SDK, the
// rate of result-to-message conversions, and the binding's and simulator's
// share of the jobs a request runs on one VM (the reads of get_info, a
// start+stop with its progress waited for), without transport or operator.
//   QXP_BUILD_DIR=<build> build/bench/sdk_bench
#include "QXPJobProgressReporter.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <QXL/QXLLog.h>

#include <tvl_sim_control.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

// Every allocation of the process through operator new (the binding's, the
// simulator's and the standard library's), counted so that the list can
// report its allocations per VM. The standard operator delete frees them.
static std::atomic<uint64_t> g_allocations{0};

// Out of line, so that the compiler does not pair this malloc with the
// standard operator delete's free and warn.
__attribute__((noinline)) static void* countedAllocation(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

void* operator new(std::size_t size) {
    if (void* p = countedAllocation(size))
        return p;
    throw std::bad_alloc();
}

namespace {

std::string simulatorDir() {
    const char* build = std::getenv("QXP_BUILD_DIR");
    return std::string(build ? build : "build") + "/sdk";
}

// Quiet logs: the binding logs every function the simulator lacks.
struct QuietLog {
    QuietLog() : m_level(QXL::debugLevel()) { QXL::setDebugLevel(0); }
    ~QuietLog() { QXL::setDebugLevel(m_level); }
    int m_level;
};

// One iteration: find the library, load it, bind all slots, start the API, and
// stop it again.
void BM_LoadAndBindAllSlots(benchmark::State& state) {
    QuietLog quiet;
    QXP::SDK.setSearchDirectory(simulatorDir());
    for (auto _ : state) {
        if (QXP::SDK.init() != 0) {
            state.SkipWithError("the simulated SDK did not start");
            QXP::SDK.deinit();
            break;
        }
        QXP::SDK.deinit();
    }
}
BENCHMARK(BM_LoadAndBindAllSlots)->Unit(benchmark::kMicrosecond);

void BM_TvlResultToString(benchmark::State& state) {
    QuietLog quiet;
    QXP::SDK.setSearchDirectory(simulatorDir());
    if (QXP::SDK.init() != 0) {
        state.SkipWithError("the simulated SDK did not start");
        QXP::SDK.deinit();
        return;
    }
    const TVL_RESULT results[] = {TVL_ERR_INVALID_ARG, TVL_ERR_TIMEOUT, TVL_ERR_VM_WRONG_STATE,
                                  TVL_ERR_HDD_IMAGE_NOT_FOUND};
    size_t i = 0;
    for (auto _ : state) {
        std::string text = QXP::tvlResultToString(results[i++ % 4]);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    QXP::SDK.deinit();
}
BENCHMARK(BM_TvlResultToString);

const char* const kBenchVmUuid = "{6b1f4c2e-0d3a-4e55-9a61-3c2b7d8e9f01}";

// One VM on a local session of the simulated SDK, with the binding started on
// it; made once for the program. The state folder is a new one under TMPDIR.
struct VmBench {
    std::unique_ptr<QXP::QXPServer> server;
    QXP::QXPVirtualMachineSP vm;
    QXL::eid_t id;
    std::string error;

    static VmBench& get() {
        static VmBench bench;
        return bench;
    }

private:
    VmBench() {
        QXL::setDebugLevel(0);
        QXP::SDK.setSearchDirectory(simulatorDir());
        if (QXP::SDK.init() != 0) {
            error = "the simulated SDK did not start";
            return;
        }
        const tvlsim::Control ctl = tvlsim::Control::resolve(tvlsim::defaultLibraryPath());
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/sdk-bench-XXXXXX";
        if (!ctl.complete || !::mkdtemp(&dir[0])) {
            error = "cannot prepare the simulator";
            return;
        }
        ctl.SetStateRoot(dir.c_str());
        ctl.Reset();
        ctl.SetPerfStatsPeriod(0);
        QXP::SDK.TvlApi_Init(TVL_API_VER_5);
        const char* uuid = kBenchVmUuid;
        ctl.AddVm(nullptr, uuid, "bench-vm");
        // A disk, a CD/DVD and a network adapter, as the list benchmarks' VMs have.
        const int types[] = {TDE_HARD_DISK, TDE_OPTICAL_DISK, TDE_GENERIC_NETWORK_ADAPTER};
        for (int i = 0; i < 3; ++i) {
            const std::string p = "dev.00000" + std::to_string(i + 1) + ".";
            for (const char* key : {"index", "stack_index"})
                ctl.SetVmSetting(nullptr, uuid, (p + key).c_str(), "0");
            for (const char* key : {"enabled", "connected"})
                ctl.SetVmSetting(nullptr, uuid, (p + key).c_str(), "1");
            ctl.SetVmSetting(nullptr, uuid, (p + "sys_name").c_str(), "/images/bench.img");
            ctl.SetVmSetting(nullptr, uuid, (p + "friendly_name").c_str(), "bench.img");
            ctl.SetVmSetting(nullptr, uuid, (p + "type").c_str(), std::to_string(types[i]).c_str());
        }
        server.reset(new QXP::QXPServer());
        id.fromString(uuid);
        if (server->create() < 0 || server->loginLocal() < 0 || server->findVM(id, vm) < 0 || !vm)
            error = std::string("no VM: ") + QXL::getErrorMessage();
    }
};

struct NullReporter : QXP::QXPJobProgressReporter {
    void reportProgressPercentage(const std::string&, int) override {}
    void reportMessage(const std::string&) override {}
};

// The four jobs get_info runs for one VM: the lookup by id, the refresh, the
// run state and the tools state.
void BM_VmReadJobs(benchmark::State& state) {
    VmBench& b = VmBench::get();
    if (!b.error.empty())
        return state.SkipWithError(b.error.c_str());
    for (auto _ : state) {
        QXP::QXPVirtualMachineSP vm;
        if (b.server->findVM(b.id, vm) < 0 || !vm || vm->refreshConfig() < 0)
            return state.SkipWithError("a read job failed");
        QXP::QXPVirtualMachine::RunState run = vm->getRunState();
        benchmark::DoNotOptimize(run);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_VmReadJobs)->UseRealTime();

// Device field reads as get_info makes them: ten fields of each of the VM's
// three devices (handles taken once), 30 SDK calls per iteration.
void BM_VmDeviceReads(benchmark::State& state) {
    VmBench& b = VmBench::get();
    if (!b.error.empty())
        return state.SkipWithError(b.error.c_str());
    TVL_HANDLE devs[8] = {};
    TVL_UINT32 count = 8;
    if (QXP::SDK.TvlVmCfg_GetDevsList(b.vm->handle(), devs, &count) < 0 || count != 3)
        return state.SkipWithError("the VM's devices are not there");
    for (auto _ : state) {
        for (TVL_UINT32 i = 0; i < count; ++i) {
            TVL_DEVICE_TYPE type;
            TVL_INT32 index, stack;
            TVL_BOOL enabled, connected;
            TVL_VM_DEV_EMULATION_TYPE emulated;
            TVL_MASS_STORAGE_INTERFACE_TYPE iface;
            char text[256];
            TVL_UINT32 length = sizeof text;
            TVL_RESULT r = QXP::SDK.TvlVmDev_GetType(devs[i], &type) | QXP::SDK.TvlVmDev_GetIndex(devs[i], &index) |
                           QXP::SDK.TvlVmDev_IsEnabled(devs[i], &enabled) |
                           QXP::SDK.TvlVmDev_IsConnected(devs[i], &connected) |
                           QXP::SDK.TvlVmDev_GetEmulatedType(devs[i], &emulated) |
                           QXP::SDK.TvlVmDev_GetIfaceType(devs[i], &iface) |
                           QXP::SDK.TvlVmDev_GetStackIndex(devs[i], &stack);
            r |= QXP::SDK.TvlVmDev_GetSysName(devs[i], text, &length);
            length = sizeof text;
            r |= QXP::SDK.TvlVmDev_GetFriendlyName(devs[i], text, &length);
            length = sizeof text;
            r |= QXP::SDK.TvlVmDev_GetDescription(devs[i], text, &length);
            if (r != TVL_ERR_SUCCESS)
                return state.SkipWithError("a device read failed");
            benchmark::DoNotOptimize(type);
        }
    }
    for (TVL_UINT32 i = 0; i < count; ++i)
        QXP::SDK.TvlHandle_Free(devs[i]);
    state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_VmDeviceReads)->UseRealTime();

// A start and a hard stop, each waited for with a progress reporter (so the
// session's job events are registered and delivered).
void BM_VmStartStop(benchmark::State& state) {
    VmBench& b = VmBench::get();
    if (!b.error.empty())
        return state.SkipWithError(b.error.c_str());
    NullReporter reporter;
    for (auto _ : state) {
        if (b.vm->start(&reporter) < 0 || b.vm->stop(false, &reporter) < 0)
            return state.SkipWithError((std::string("start or stop failed: ") + QXL::getErrorMessage()).c_str());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_VmStartStop)->UseRealTime();

// A list of the whole host as get_list reads it: the VM objects of one list
// job, each VM's configuration snapshot and template flag, and the uuid read
// from it, then every object freed (8 SDK calls per VM). Not inlined, so that
// a profiler can collect exactly one list: callgrind --toggle-collect='*listOnce*'.
__attribute__((noinline)) bool listOnce(QXP::QXPServer& server, size_t n) {
    QXP::QXPVirtualMachinesList vms;
    QXP::QXPVirtualMachineConfigsList configs;
    if (server.listVirtualMachines(vms, configs) < 0 || vms.size() != n)
        return false;
    for (const QXP::QXPVirtualMachineConfigSP& config : configs) {
        QXL::QXLGUID uuid;
        if (config->getUuid(uuid) < 0)
            return false;
        benchmark::DoNotOptimize(uuid);
    }
    return true;
}

// The host holds the bench VM and enough others to make state.range(0) VMs.
// Items are listed VMs; allocs_per_vm counts every operator new per listed VM.
void BM_VmList(benchmark::State& state) {
    VmBench& b = VmBench::get();
    if (!b.error.empty())
        return state.SkipWithError(b.error.c_str());
    const size_t n = static_cast<size_t>(state.range(0));
    static size_t added = 1;  // the bench VM
    const tvlsim::Control ctl = tvlsim::Control::resolve(tvlsim::defaultLibraryPath());
    for (; added < n; ++added) {
        char uuid[48];
        std::snprintf(uuid, sizeof uuid, "{00000000-0000-4000-8000-%012zx}", added);
        if (ctl.AddVm(nullptr, uuid, (std::string("list-vm-") + std::to_string(added)).c_str()) != 0)
            return state.SkipWithError("a VM could not be added");
    }
    // Lists before the timing: each new VM's settings are read once, and the
    // simulator's record of lately freed handles is full, as on a host that
    // has served a while.
    for (int i = 0; i < 8; ++i) {
        QXP::QXPVirtualMachinesList warm;
        b.server->listVirtualMachines(warm);
    }
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state) {
        if (!listOnce(*b.server, n))
            return state.SkipWithError("the list failed, missed VMs or could not read a uuid");
    }
    const double listed = static_cast<double>(state.iterations()) * static_cast<double>(n);
    state.counters["allocs_per_vm"] = static_cast<double>(g_allocations.load() - allocationsBefore) / listed;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_VmList)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
