// Writes of a typical environment configuration (2 disks, 1 CD/DVD drive,
// 2 network adapters, general settings) into a VM of the simulated host.
//   QXP_BUILD_DIR=<build> build/bench/envwrite_bench
#include "QXPEnvMLocal.h"
#include "QXPSDK.h"
#include "QXPServer.h"

#include <QXL/QXLLog.h>

#include <tvl_sim_control.h>

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The one VM of the simulated host: the same text is given to the simulator's AddVm and parsed
// into the id the server looks it up by, so the two always name the same VM.
const char* const kVm = "{33333333-0000-0000-0000-00000000000b}";

// The build tree's root, from QXP_BUILD_DIR when set, else "build" taken relative to the working
// directory; the SDK is searched for in its "sdk" folder.
std::string buildDir()
{
    const char* build = std::getenv("QXP_BUILD_DIR");
    return build ? build : "build";
}

// A device with its emulation type and system name set and marked bootable; typicalConfig sets the
// rest of each device.
template <class R>
boost::shared_ptr<R> device(int emulation, const char* sysName)
{
    auto r = boost::make_shared<R>();
    r->emulationType = emulation;
    r->bootable = true;
    r->sysName = std::string(sysName);
    return r;
}

// Only the CD/DVD drive (boot position 0) and the system disk (position 1) are given boot use; the
// data disk and both adapters are not.
QXP::QXPEnvConfig typicalConfig()
{
    QXP::QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("bench-vm"));
    env.setDescription(QXL::QXLOptionalProperty<std::string>("a typical machine"));
    env.setMemorySize(4096);
    env.setCPUCount(2);
    env.setCPUUnits(1000);
    env.setVNCMode(1);
    env.setVNCPort(5901);
    auto disk0 = device<QXP::QXPVMHardDiskDevice>(1, "system.hdd");
    disk0->bootInUse = true;
    disk0->bootPosition = 1;
    auto disk1 = device<QXP::QXPVMHardDiskDevice>(1, "data.hdd");
    auto cd = device<QXP::QXPVMOpticalDiskDevice>(1, "/isos/install.iso");
    cd->bootInUse = true;
    cd->bootPosition = 0;
    auto nic0 = device<QXP::QXPVMNetworkDevice>(1, "");
    nic0->macAddress = std::string("00:1C:42:00:00:10");
    auto nic1 = device<QXP::QXPVMNetworkDevice>(2, "");
    nic1->autoApply = false;
    env.setDevices(QXL::QXLOptionalProperty<QXP::QXPVMDeviceList>(QXP::QXPVMDeviceList{disk0, disk1, cd, nic0, nic1}));
    return env;
}

void BM_WriteTypicalConfiguration(benchmark::State& state)
{
    // Kept so the caller's level can be put back once the writes are done.
    const int level = QXL::debugLevel();
    QXL::setDebugLevel(0);
    QXP::SDK.setSearchDirectory(buildDir() + "/sdk");
    if (QXP::SDK.init() != 0) {
        state.SkipWithError("the simulated SDK did not start");
        return;
    }
    const tvlsim::Control sim = tvlsim::Control::resolve(tvlsim::defaultLibraryPath());
    const std::string root = (std::filesystem::temp_directory_path() / "qxp-envwrite-bench").string();
    std::error_code ec;
    // A state root left by an earlier run is removed, so the simulator starts with no VMs; a
    // failed removal is ignored.
    std::filesystem::remove_all(root, ec);
    QXP::QXPVirtualMachineSP vm;
    {
        // The state root has to be set before Reset and AddVm, which work in it.
        if (!sim.complete || sim.SetStateRoot(root.c_str()) != 0) {
            state.SkipWithError("the simulator's controls are missing");
            QXP::SDK.deinit();
            return;
        }
        sim.Reset();
        QXP::SDK.TvlApi_Init(TVL_API_VER_5);
        sim.AddVm(nullptr, kVm, "bench-vm");
    }
    QXP::QXPServer server;
    QXL::QXLEID id;
    // Each step needs the one before it: a session, a parsed id, then the VM found through that
    // session.
    if (server.create() != 0 || server.loginLocal() != 0 || id.fromString(kVm) != 0 || server.findVM(id, vm) < 0) {
        state.SkipWithError("the VM could not be found");
        QXP::SDK.deinit();
        return;
    }
    const QXP::QXPEnvConfig env = typicalConfig();
    QXP::QXPEnvMLocal envm;
    // The first write creates the devices; the measured ones pair them.
    if (envm.setConfigAndCommit(vm, env, QXP::QXPEnvMLocal::FILTER_ALL) != 0) {
        state.SkipWithError("the first write failed");
        QXP::SDK.deinit();
        return;
    }
    for (auto _ : state) {
        if (envm.setConfigAndCommit(vm, env, QXP::QXPEnvMLocal::FILTER_ALL) != 0) {
            state.SkipWithError("a write failed");
            break;
        }
    }
    // One item per write, so the report shows writes per second.
    state.SetItemsProcessed(state.iterations());
    // Released in reverse order of acquisition: the VM, the session and the local server all go
    // before the SDK is shut down.
    vm.reset();
    server.release();
    QXP::QXPEnvMLocal::releaseLocalServer();
    QXP::SDK.deinit();
    QXL::setDebugLevel(level);
}
// Wall time: the writes wait for the simulator's jobs on its own threads.
BENCHMARK(BM_WriteTypicalConfiguration)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
