// Reading N VMs (each with a hard disk, a CD/DVD drive, a network adapter and
// two boot entries) into environment configurations, beside the simulator's
// raw cost of the SDK calls behind such a read.
//   QXP_BUILD_DIR=<build> build/bench/envread_bench
//
// Per row: vms_per_second of the read (the measured time), raw_vms_per_second
// of the raw calls for the same VMs, and read_over_raw, the read's time per VM
// divided by the raw calls' time per VM (1 would be no cost of our own).
//
// The raw calls per VM: its configuration, every getter of the
// configuration's settings table once, the device list with every device
// getter of the device table on each device, the boot list with every
// boot-entry getter on each entry, and the VM's state, tools state and VNC
// state (jobs), all straight through the SDK's functions without conversion.
#include "QXPEnvConfigRead.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLLog.h>

#include <tvl_sim_control.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One SDK getter found by name, called on a configuration, device or boot entry.
struct RawGetter {
    enum Kind { VALUE, TEXT } kind;
    void* fn;
};

class RawSdk {
public:
    bool load(void* lib) {
        m_lib = lib;
#define TVL_VMCFG_FLAG(GET, SET, KEY) add(m_config, "TvlVmCfg_" #GET, RawGetter::VALUE);
#define TVL_VMCFG_VALUE(T, GET, SET, KEY) add(m_config, "TvlVmCfg_" #GET, RawGetter::VALUE);
#define TVL_VMCFG_TEXT(GET, SET, KEY) add(m_config, "TvlVmCfg_" #GET, RawGetter::TEXT);
#define TVL_VMCFG_FLAG_GETTER(GET, KEY) add(m_config, "TvlVmCfg_" #GET, RawGetter::VALUE);
#define TVL_VMCFG_VALUE_GETTER(T, GET, KEY) add(m_config, "TvlVmCfg_" #GET, RawGetter::VALUE);
#define TVL_VMCFG_TEXT_GETTER(GET, KEY) add(m_config, "TvlVmCfg_" #GET, RawGetter::TEXT);
#include <tvl_vmcfg_props.h>
#undef TVL_VMCFG_FLAG
#undef TVL_VMCFG_VALUE
#undef TVL_VMCFG_TEXT
#undef TVL_VMCFG_FLAG_GETTER
#undef TVL_VMCFG_VALUE_GETTER
#undef TVL_VMCFG_TEXT_GETTER
#define TVL_VMDEV_VALUE(T, GET, SET, KEY) addDevice(#GET, RawGetter::VALUE);
#define TVL_VMDEV_TEXT(GET, SET, KEY) addDevice(#GET, RawGetter::TEXT);
#define TVL_VMDEV_VALUE_GETTER(T, GET, KEY) addDevice(#GET, RawGetter::VALUE);
#include <tvl_vmdev_props.h>
#undef TVL_VMDEV_VALUE
#undef TVL_VMDEV_TEXT
#undef TVL_VMDEV_VALUE_GETTER
        return m_ok;
    }

    // The raw calls for one VM; false when a list could not be read.
    bool read(QXP::QXPVirtualMachine& vm) const {
        TVL_HANDLE config = nullptr;
        if (QXP::SDK.TvlVm_GetConfig(vm.handle(), &config) < 0)
            return false;
        callAll(m_config, config);
        TVL_UINT32 count = 0;
        bool ok = QXP::SDK.TvlVmCfg_GetDevsCount(config, &count) >= 0;
        std::vector<TVL_HANDLE> devices(count);
        ok = ok && (count == 0 || QXP::SDK.TvlVmCfg_GetDevsList(config, devices.data(), &count) >= 0);
        for (TVL_UINT32 i = 0; ok && i < count; ++i) {
            TVL_DEVICE_TYPE type = 0;
            QXP::SDK.TvlVmDev_GetType(devices[i], &type);
            callAll(m_device, devices[i]);
            QXP::SDK.TvlHandle_Free(devices[i]);
        }
        TVL_UINT32 entries = 0;
        ok = ok && QXP::SDK.TvlVmCfg_GetBootDevCount(config, &entries) >= 0;
        for (TVL_UINT32 i = 0; ok && i < entries; ++i) {
            TVL_HANDLE entry = nullptr;
            if (QXP::SDK.TvlVmCfg_GetBootDev(config, i, &entry) < 0)
                return false;
            callAll(m_boot, entry);
            QXP::SDK.TvlHandle_Free(entry);
        }
        QXP::SDK.TvlHandle_Free(config);
        // The state, the tools and the VNC server as three reads of their own.
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
        TVL_VM_TOOLS_STATE tools = TVL_VM_TOOLS_STATE();
        bool vnc = false;
        benchmark::DoNotOptimize(vm.readState(&state));
        benchmark::DoNotOptimize(vm.readToolsStatus(&tools));
        benchmark::DoNotOptimize(vm.readState(&state, &vnc));
        return ok;
    }

private:
    void add(std::vector<RawGetter>& to, const std::string& name, RawGetter::Kind kind) {
        void* fn = ::dlsym(m_lib, name.c_str());
        if (!fn) {
            std::fprintf(stderr, "envread_bench: the SDK lacks %s\n", name.c_str());
            m_ok = false;
        }
        to.push_back(RawGetter{kind, fn});
    }
    void addDevice(const std::string& name, RawGetter::Kind kind) {
        if (name.rfind("TvlBootDev_", 0) == 0)
            add(m_boot, name, kind);
        else if (name.find("_Get") != std::string::npos || name.find("_Is") != std::string::npos)
            add(m_device, name, kind);
    }
    static void callAll(const std::vector<RawGetter>& getters, TVL_HANDLE handle) {
        for (const RawGetter& g : getters) {
            if (g.kind == RawGetter::VALUE) {
                uint64_t value = 0;  // room for any value type of the tables
                reinterpret_cast<TVL_RESULT (*)(TVL_HANDLE, void*)>(g.fn)(handle, &value);
                benchmark::DoNotOptimize(value);
            } else {
                typedef TVL_RESULT (*Text)(TVL_HANDLE, TVL_STR, TVL_UINT32*);
                TVL_UINT32 length = 0;
                reinterpret_cast<Text>(g.fn)(handle, nullptr, &length);
                std::string text(length, '\0');
                if (length > 0)
                    reinterpret_cast<Text>(g.fn)(handle, &text[0], &length);
                benchmark::DoNotOptimize(text);
            }
        }
    }

    void* m_lib = nullptr;
    bool m_ok = true;
    std::vector<RawGetter> m_config, m_device, m_boot;
};

// A simulated host with N seeded VMs and a session on it, made once per size.
struct Host {
    std::unique_ptr<QXP::QXPServer> server;
    QXP::QXPVirtualMachinesList vms;
    RawSdk raw;
    std::string error;

    explicit Host(int n) {
        const std::string root =
            (std::filesystem::temp_directory_path() / ("qxp-envread-bench-" + std::to_string(n))).string();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        // The simulated SDK of the build tree (the one QXP_BUILD_DIR names, else
        // the one beside this program).
        const std::string library = tvlsim::defaultLibraryPath();
        QXP::SDK.setSearchDirectory(library.substr(0, library.rfind('/')));
        if (QXP::SDK.init() != 0) {
            error = "the simulated SDK did not start";
            return;
        }
        void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        tvlsim::Control sim = tvlsim::Control::resolve(library);
        if (!lib || !sim.complete || !raw.load(lib)) {
            error = "the simulator's functions are missing";
            return;
        }
        sim.SetStateRoot(root.c_str());
        sim.Reset();
        QXP::SDK.TvlApi_Init(TVL_API_VER_5);
        for (int i = 0; i < n; ++i) {
            char uuid[64];
            std::snprintf(uuid, sizeof uuid, "{22222222-0000-0000-0000-%012d}", i);
            sim.AddVm(nullptr, uuid, ("bench-" + std::to_string(i)).c_str());
            const char* settings[][2] = {
                {"dev.000001.type", "6"},       {"dev.000001.index", "0"}, {"dev.000001.disk_size", "65536"},
                {"dev.000002.type", "5"},       {"dev.000002.index", "0"}, {"dev.000003.type", "8"},
                {"dev.000003.index", "0"},      {"dev.000003.auto_apply", "1"},
                {"dev.000003.net_addresses", "10.0.0.1/255.0.0.0"},
                {"boot.000001.type", "6"},      {"boot.000001.index", "0"}, {"boot.000001.in_use", "1"},
                {"boot.000002.type", "5"},      {"boot.000002.index", "0"}, {"os_version", "2305"},
            };
            for (const auto& s : settings)
                sim.SetVmSetting(nullptr, uuid, s[0], s[1]);
        }
        server.reset(new QXP::QXPServer());
        if (server->create() < 0 || server->loginLocal() < 0 || server->listVirtualMachines(vms) < 0 ||
            vms.size() != static_cast<size_t>(n))
            error = std::string("the seeded VMs could not be listed: ") + QXL::getErrorMessage();
    }
};

void BM_ReadVms(benchmark::State& state) {
    // Quiet logs: the binding logs every function the simulator lacks, and
    // the read every hard disk without an image.
    QXL::setDebugLevel(0);
    const int n = static_cast<int>(state.range(0));
    Host host(n);
    if (!host.error.empty()) {
        state.SkipWithError(host.error.c_str());
        QXP::SDK.deinit();
        return;
    }
    typedef std::chrono::steady_clock Clock;
    double readSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (const QXP::QXPVirtualMachineSP& vm : host.vms) {
            QXP::QXPEnvConfig config;
            if (QXP::fillEnvConfig(vm, config) != 0) {
                state.SkipWithError((std::string("a read failed: ") + QXL::getErrorMessage()).c_str());
                break;
            }
        }
        const Clock::time_point middle = Clock::now();
        for (const QXP::QXPVirtualMachineSP& vm : host.vms)
            if (!host.raw.read(*vm)) {
                state.SkipWithError("a raw read failed");
                break;
            }
        const Clock::time_point end = Clock::now();
        const double read = std::chrono::duration<double>(middle - start).count();
        readSeconds += read;
        rawSeconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(read);
    }
    const double vms = static_cast<double>(n) * static_cast<double>(state.iterations());
    if (readSeconds > 0 && rawSeconds > 0) {
        state.counters["vms_per_second"] = vms / readSeconds;
        state.counters["raw_vms_per_second"] = vms / rawSeconds;
        state.counters["read_over_raw"] = readSeconds / rawSeconds;
    }
    host.server.reset();
    host.vms.clear();
    QXP::SDK.deinit();
}
BENCHMARK(BM_ReadVms)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
