// tvlsim-seed: fills a simulated host's state directory with a few VMs, so that
// an agent started on it has something to list.
//
//   tvlsim-seed [--devices] STATE_ROOT NAME [KEY=VALUE...]...
//   tvlsim-seed --list [--set-aside] STATE_ROOT
//
// Each NAME becomes a registered VM of the local server with a new id; each
// KEY=VALUE after it is a stored setting of that VM (as TvlSim_SetVmSetting
// takes it, e.g. a device's "dev.000001.type=6"). With --devices each VM
// also gets a hard disk (an empty image file "harddisk.hdd" in its bundle,
// emulation type 1), a CD/DVD drive with the image "media.iso" of the state
// root and a network adapter, as a host of ordinary VMs has them.
//
// --list prints the VMs (templates included) the local server of STATE_ROOT
// holds, as this build's simulator reads them, "ID KIND NAME" one a line
// (KIND "vm" or "template"), and exits 0. When its state cannot be opened or
// listed (its vms.list stands there but cannot be read, say a folder at its
// name) it says why on standard error and exits 1. When its list of VMs
// (vms.list) names bundles the simulator cannot read (a folder gone, a
// configuration missing or without a VM id, a second copy of a VM), it names
// each (its name, its bundle, what is wrong) on standard error and exits 3:
// an agent started on that host would drop them from the list. With
// --set-aside those entries move from vms.list to vms.set-aside beside it
// (their folders stay; a line moved back lists the VM again), and it lists
// the others and exits 0.
//
// The program loads the simulated SDK beside it in the build tree (or the
// one QXP_BUILD_DIR names) and speaks to it through its control functions
// (and, to list, the SDK's own list of VMs).
#include <tvl_sdk.h>
#include <tvl_sim_control.h>

#include "../src/state_file.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string newUuid() {
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string text;
    std::getline(in, text);
    return text.empty() ? text : "{" + text + "}";
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// The device settings of a VM whose bundle is `home`: a disk (an image file,
// as a new hard disk is), a CD/DVD drive and a network adapter (the keys of
// the simulator's configuration file).
Settings deviceSettings(const std::string& home, const std::string& iso, const std::string& uuid) {
    const std::string mac = "001C42" + uuid.substr(1, 6);  // "{" first
    return {
        {"dev.000001.index", "0"}, {"dev.000001.stack_index", "0"}, {"dev.000001.enabled", "1"},
        {"dev.000001.connected", "1"}, {"dev.000001.sys_name", home + "/harddisk.hdd"},
        {"dev.000001.disk_size", "65536"}, {"dev.000001.disk_type", "1"}, {"dev.000001.emulated_type", "1"},
        {"dev.000001.type", "6"},
        {"dev.000002.index", "0"}, {"dev.000002.stack_index", "1"}, {"dev.000002.enabled", "1"},
        {"dev.000002.connected", "1"}, {"dev.000002.sys_name", iso}, {"dev.000002.type", "5"},
        {"dev.000003.index", "0"}, {"dev.000003.stack_index", "0"}, {"dev.000003.enabled", "1"},
        {"dev.000003.connected", "1"}, {"dev.000003.mac", mac}, {"dev.000003.emulated_type", "1"},
        {"dev.000003.type", "8"},
    };
}

// Gives the VM its devices; false when a setting or the disk image cannot be made.
bool addDevices(const tvlsim::Control& sim, const std::string& uuid, const std::string& iso) {
    char home[4096];
    uint32_t length = sizeof home;
    if (sim.GetVmHome("local", uuid.c_str(), home, &length) != 0)
        return false;
    if (!std::ofstream(std::string(home) + "/harddisk.hdd"))
        return false;
    for (const auto& [key, value] : deviceSettings(home, iso, uuid))
        if (sim.SetVmSetting("local", uuid.c_str(), key.c_str(), value.c_str()) != 0)
            return false;
    return true;
}

// An SDK function of the loaded library by its name, typed as its prototype.
// The prototype is named only as a type: the program does not link the SDK,
// and an unoptimised build would otherwise refer to the function itself.
template <class F>
F* sdkFunction(void* library, const char* name) {
    return reinterpret_cast<F*>(::dlsym(library, name));
}
#define TVLSIM_SDK(library, name) sdkFunction<decltype(::name)>(library, #name)

// Reads one text of an SDK object with its two-step getter; "" when it fails.
std::string sdkText(TVL_RESULT (*getter)(TVL_HANDLE, TVL_STR, TVL_UINT32*), TVL_HANDLE handle) {
    TVL_UINT32 length = 0;
    if (getter(handle, nullptr, &length) != 0 || length == 0)
        return "";
    std::string text(length, '\0');
    if (getter(handle, text.data(), &length) != 0)
        return "";
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The VMs (templates included) the local server lists: "ID KIND NAME" each,
// into out. False, and why on standard error, when the list fails.
bool listedVms(void* library, TVL_HANDLE server, std::vector<std::string>& out) {
    const auto getList = TVLSIM_SDK(library, TvlSrv_GetVmListEx);
    const auto wait = TVLSIM_SDK(library, TvlJob_Wait);
    const auto retCode = TVLSIM_SDK(library, TvlJob_GetRetCode);
    const auto result = TVLSIM_SDK(library, TvlJob_GetResult);
    const auto count = TVLSIM_SDK(library, TvlResult_GetParamsCount);
    const auto param = TVLSIM_SDK(library, TvlResult_GetParamByIndex);
    const auto uuidOf = TVLSIM_SDK(library, TvlVmCfg_GetUuid);
    const auto nameOf = TVLSIM_SDK(library, TvlVmCfg_GetName);
    const auto isTemplate = TVLSIM_SDK(library, TvlVmCfg_IsTemplate);
    const auto release = TVLSIM_SDK(library, TvlHandle_Free);
    if (!getList || !wait || !retCode || !result || !count || !param || !uuidOf || !nameOf || !isTemplate ||
        !release) {
        std::fprintf(stderr, "tvlsim-seed: the SDK lacks the functions of a VM list\n");
        return false;
    }
    const TVL_HANDLE job = getList(server, TVL_VMLIST_FLAG_TEMPLATES);
    TVL_RESULT code = TVL_ERR_FAILURE;
    TVL_HANDLE vms = TVL_INVALID_HANDLE;
    TVL_UINT32 found = 0;
    const bool listed = job != TVL_INVALID_HANDLE && wait(job, 60000) == 0 && retCode(job, &code) == 0 &&
                        code == 0 && result(job, &vms) == 0 && count(vms, &found) == 0;
    for (TVL_UINT32 i = 0; listed && i < found; ++i) {
        TVL_HANDLE vm = TVL_INVALID_HANDLE;
        if (param(vms, i, &vm) != 0)
            continue;
        std::string uuid = sdkText(uuidOf, vm);
        if (uuid.size() > 2 && uuid.front() == '{' && uuid.back() == '}')
            uuid = uuid.substr(1, uuid.size() - 2);
        TVL_BOOL templ = 0;
        if (isTemplate(vm, &templ) == 0)
            out.push_back(uuid + (templ ? " template " : " vm ") + sdkText(nameOf, vm));
        release(vm);
    }
    if (vms != TVL_INVALID_HANDLE)
        release(vms);
    if (job != TVL_INVALID_HANDLE)
        release(job);
    if (!listed)
        std::fprintf(stderr, "tvlsim-seed: the local server does not list its VMs (%d)\n", static_cast<int>(code));
    return listed && out.size() == found;
}

// Why the simulator does not take the bundle `dir` for a VM: "" when it does
// (its id then goes into `seen`). `name` is the VM's name where its
// configuration says one, else the folder's. This follows the simulator's
// own reading of a bundle (VmStore, VmModel::load).
std::string unreadableBundle(const std::string& dir, std::vector<std::string>& seen, std::string& name) {
    namespace fs = std::filesystem;
    name = fs::path(dir).stem().string();
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (!fs::exists(status))
        return "its folder is gone";
    if (!fs::is_directory(status))
        return "it is no folder";
    const std::string config = dir + "/config.tvs";
    if (!fs::exists(fs::status(config, ec)))
        return "its configuration config.tvs is gone";
    std::ifstream in(config);
    if (!in)
        return std::string("its configuration config.tvs cannot be read (") + std::strerror(errno) + ")";
    std::string uuid;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = tvlsim::splitTabs(line);
        if (f.size() == 2 && f[0] == "uuid")
            uuid = f[1];
        else if (f.size() == 2 && f[0] == "name" && !f[1].empty())
            name = f[1];
    }
    if (in.bad())
        return std::string("its configuration config.tvs cannot be read (") + std::strerror(errno) + ")";
    if (uuid.size() < 3 || uuid.front() != '{' || uuid.back() != '}')
        return "its configuration config.tvs holds no VM id";
    if (std::find(seen.begin(), seen.end(), uuid) != seen.end())
        return "it holds the id " + uuid + " of a VM listed before it (a second copy)";
    seen.push_back(uuid);
    return "";
}

// --list: prints the local server's VMs as the simulator reads them; 1 when
// it cannot list them, 3 when its list of VMs names bundles it cannot read
// (0 once setAside moved their entries to vms.set-aside).
int listVms(void* library, const tvlsim::Control& sim, bool setAside) {
    const auto start = TVLSIM_SDK(library, TvlApi_Init);
    const auto stop = TVLSIM_SDK(library, TvlApi_Deinit);
    const auto release = TVLSIM_SDK(library, TvlHandle_Free);
    char dir[4096];
    uint32_t dirLength = sizeof dir;
    TVL_HANDLE server = TVL_INVALID_HANDLE;
    if (!start || !stop || !release || start(TVL_API_VER_5) != 0) {
        std::fprintf(stderr, "tvlsim-seed: the SDK does not start\n");
        return 1;
    }
    std::vector<std::string> vms;
    // The server's list of VMs as the simulator reads it: one that stands
    // there but cannot be read is a host that cannot be read, never one of
    // no VMs (the server then refuses every session too).
    std::string listPath, listed, why;
    bool opened = sim.GetServerStateDir("local", dir, &dirLength) == 0;
    if (opened) {
        listPath = std::string(dir) + "/vms.list";
        opened = tvlsim::readStateFile(listPath, &listed, &why);
    }
    if (opened && sim.OpenSession("local", &server) != 0) {
        opened = false;
        why = "the local server refuses a session (its stored state cannot be read)";
    }
    if (!opened)
        std::fprintf(stderr, "tvlsim-seed: %s\n", why.empty() ? "can't open the local server's state" : why.c_str());
    const bool answered = opened && listedVms(library, server, vms);
    if (server != TVL_INVALID_HANDLE)
        release(server);
    stop();
    if (!answered)
        return 1;
    // Every bundle the server's list names is a VM it holds; one it could
    // not read is left out of what it lists, and named here.
    std::istringstream list(listed);
    std::string kept, aside;
    std::vector<std::string> seen;
    size_t named = 0, unreadable = 0;
    for (std::string line; std::getline(list, line);) {
        const std::vector<std::string> f = tvlsim::splitTabs(line);
        if (f.size() != 1) {  // no VM entry: the simulator passes it by
            kept += line + "\n";
            continue;
        }
        ++named;
        std::string name;
        const std::string& bundle = f[0];
        const std::string why = unreadableBundle(bundle, seen, name);
        if (why.empty()) {
            kept += line + "\n";
            continue;
        }
        ++unreadable;
        aside += line + "\n";
        std::fprintf(stderr, "tvlsim-seed: %s VM '%s' (%s): %s\n", setAside ? "set aside the" : "can't read the",
                     name.c_str(), bundle.c_str(), why.c_str());
    }
    if (named > vms.size() + unreadable) {
        std::fprintf(stderr, "%s names %zu VMs, of which this simulator reads %zu\n", listPath.c_str(), named,
                     vms.size());
        return 1;
    }
    if (unreadable > 0 && !setAside)
        return 3;
    if (unreadable > 0) {
        // The entries go to vms.set-aside before they leave the list: an
        // interruption leaves one in both, never in neither.
        std::ofstream out(std::string(dir) + "/vms.set-aside", std::ios::app);
        if (!(out << aside) || !out.flush() || !tvlsim::writeAtomically(listPath, kept)) {
            std::fprintf(stderr, "tvlsim-seed: can't move the entries to %s/vms.set-aside: %s\n", dir,
                         std::strerror(errno));
            return 1;
        }
    }
    for (const std::string& vm : vms)
        std::printf("%s\n", vm.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool devices = argc > 1 && std::strcmp(argv[1], "--devices") == 0;
    const bool list = argc > 1 && std::strcmp(argv[1], "--list") == 0;
    if (devices || list) {
        --argc;
        ++argv;
    }
    const bool setAside = list && argc > 1 && std::strcmp(argv[1], "--set-aside") == 0;
    if (setAside) {
        --argc;
        ++argv;
    }
    if (list ? argc != 2 : argc < 3) {
        std::fprintf(stderr, "usage: tvlsim-seed [--devices] STATE_ROOT NAME [KEY=VALUE...]...\n"
                             "       tvlsim-seed --list [--set-aside] STATE_ROOT\n");
        return 2;
    }
    const std::string iso = std::string(argv[1]) + "/media.iso";
    std::error_code ignored;
    if (list && !std::filesystem::is_directory(argv[1], ignored)) {
        std::fprintf(stderr, "tvlsim-seed: no state folder %s\n", argv[1]);
        return 1;
    }
    if (devices && (std::filesystem::create_directories(argv[1], ignored), !std::ofstream(iso, std::ios::app))) {
        std::fprintf(stderr, "tvlsim-seed: can't make %s\n", iso.c_str());
        return 1;
    }
    // The simulator takes its state root from the environment when it loads.
    if (::setenv("TVLSIM_STATE_DIR", argv[1], 1) != 0) {
        std::perror("tvlsim-seed: setenv");
        return 1;
    }
    const std::string library = tvlsim::defaultLibraryPath();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        std::fprintf(stderr, "tvlsim-seed: can't load %s: %s\n", library.c_str(), ::dlerror());
        return 1;
    }
    tvlsim::Control sim = tvlsim::Control::resolve(library);
    if (!sim.complete) {
        std::fprintf(stderr, "tvlsim-seed: %s lacks the control functions\n", library.c_str());
        return 1;
    }
    if (list) {
        const int listed = listVms(handle, sim, setAside);
        sim.WaitIdle(5000);
        return listed;
    }
    std::string uuid;
    for (int i = 2; i < argc; ++i) {
        // KEY=VALUE: a stored setting of the VM named before it.
        if (const char* equals = std::strchr(argv[i], '=')) {
            const std::string key(argv[i], static_cast<size_t>(equals - argv[i]));
            if (uuid.empty() || key.empty() || sim.SetVmSetting("local", uuid.c_str(), key.c_str(), equals + 1) < 0) {
                std::fprintf(stderr, "tvlsim-seed: can't set %s\n", argv[i]);
                return 1;
            }
            continue;
        }
        uuid = newUuid();
        if (uuid.empty() || sim.AddVm("local", uuid.c_str(), argv[i]) < 0 ||
            (devices && !addDevices(sim, uuid, iso))) {
            std::fprintf(stderr, "tvlsim-seed: can't add the VM %s\n", argv[i]);
            return 1;
        }
        std::printf("%s %s\n", uuid.c_str(), argv[i]);
    }
    sim.WaitIdle(5000);
    return 0;
}
