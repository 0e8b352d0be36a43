// tvlsim-seed: fills a simulated host's state directory with a few VMs, so that
// an agent started on it has something to list.
//
//   tvlsim-seed STATE_ROOT NAME [KEY=VALUE...]...
//
// Each NAME becomes a registered VM of the local server with a new id; each
// KEY=VALUE after it is a stored setting of that VM (as TvlSim_SetVmSetting
// takes it, e.g. a device's "dev.000001.type=6"). The
// program loads the simulated SDK beside it in the build tree (or the one
// QXP_BUILD_DIR names) and speaks to it only through its control functions.
#include <tvl_sim_control.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string newUuid() {
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string text;
    std::getline(in, text);
    return text.empty() ? text : "{" + text + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tvlsim-seed STATE_ROOT NAME [KEY=VALUE...]...\n");
        return 2;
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
        if (uuid.empty() || sim.AddVm("local", uuid.c_str(), argv[i]) < 0) {
            std::fprintf(stderr, "tvlsim-seed: can't add the VM %s\n", argv[i]);
            return 1;
        }
        std::printf("%s %s\n", uuid.c_str(), argv[i]);
    }
    sim.WaitIdle(5000);
    return 0;
}
