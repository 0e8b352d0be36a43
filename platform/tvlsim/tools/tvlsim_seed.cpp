// tvlsim-seed: fills a simulated host's state directory with a few VMs, so that
// an agent started on it has something to list.
//
//   tvlsim-seed [--devices] STATE_ROOT NAME [KEY=VALUE...]...
//
// Each NAME becomes a registered VM of the local server with a new id; each
// KEY=VALUE after it is a stored setting of that VM (as TvlSim_SetVmSetting
// takes it, e.g. a device's "dev.000001.type=6"). With --devices each VM
// also gets a hard disk (an empty image in its bundle), a CD/DVD drive with
// the image "media.iso" of the state root and a network adapter, as a host of
// ordinary VMs has them. The
// program loads the simulated SDK beside it in the build tree (or the one
// QXP_BUILD_DIR names) and speaks to it only through its control functions.
#include <tvl_sim_control.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The device settings of a VM whose bundle is `home`: a disk, a CD/DVD drive
// and a network adapter (the keys of the simulator's configuration file).
Settings deviceSettings(const std::string& home, const std::string& iso, const std::string& uuid) {
    const std::string mac = "001C42" + uuid.substr(1, 6);  // "{" first
    return {
        {"dev.000001.index", "0"}, {"dev.000001.stack_index", "0"}, {"dev.000001.enabled", "1"},
        {"dev.000001.connected", "1"}, {"dev.000001.sys_name", home + "/harddisk.hdd"},
        {"dev.000001.disk_size", "65536"}, {"dev.000001.disk_type", "1"}, {"dev.000001.type", "6"},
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

}  // namespace

int main(int argc, char** argv) {
    const bool devices = argc > 1 && std::strcmp(argv[1], "--devices") == 0;
    if (devices) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: tvlsim-seed [--devices] STATE_ROOT NAME [KEY=VALUE...]...\n");
        return 2;
    }
    const std::string iso = std::string(argv[1]) + "/media.iso";
    std::error_code ignored;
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
