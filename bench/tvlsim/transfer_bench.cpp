// Throughput of the transfer protocol between two simulated servers on two
// addresses (127.0.0.2 and 127.0.0.3): a VM with a 1 GiB image of random data
// migrates from one to the other and back, and is backed up from one to the
// other, against a plain read/write copy of the same image on the same disk.
// Bytes per second are the image's bytes. The state lives in a fresh folder
// under $TMPDIR (else /tmp), removed at the end.
#include "tvl_sim_control.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kImage = uint64_t(1) << 30;
constexpr const char* kVm = "{0b5e7d2a-1c3f-4a6b-9d8e-7f6a5b4c3d2e}";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "transfer bench: %s\n", what);
  std::exit(1);
}

struct Bench {
  decltype(&::TvlApi_Init) init = nullptr;
  decltype(&::TvlHandle_Free) release = nullptr;
  decltype(&::TvlJob_Wait) wait = nullptr;
  decltype(&::TvlJob_GetRetCode) retCode = nullptr;
  decltype(&::TvlVm_MigrateEx) migrate = nullptr;
  decltype(&::TvlSrv_CreateVmBackup) backup = nullptr;
  tvlsim::Control ctl;
  std::string root;
  TVL_HANDLE east = nullptr, west = nullptr;
  uint16_t eastPort = 0, westPort = 0;
  bool onEast = true;

  static Bench& get() {
    static Bench bench;
    return bench;
  }

  ~Bench() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string sessionId(TVL_HANDLE h) {
    char id[64] = {};
    uint32_t length = sizeof id;
    ctl.GetSessionId(h, id, &length);
    return id;
  }

  TVL_RESULT finish(TVL_HANDLE job) {
    TVL_RESULT r = -1;
    if (!job || wait(job, TVL_WAIT_INFINITE) != 0 || retCode(job, &r) != 0)
      r = -1;
    if (job)
      release(job);
    return r;
  }

  // Moves the VM to the other server; false when the migration failed.
  bool hop() {
    TVL_HANDLE from = onEast ? east : west, to = onEast ? west : east;
    TVL_HANDLE vm = nullptr;
    if (ctl.GetVm(from, kVm, &vm) != 0)
      return false;
    const TVL_RESULT r = finish(migrate(vm, onEast ? "127.0.0.3" : "127.0.0.2", onEast ? westPort : eastPort,
                                        sessionId(to).c_str(), "", TVL_MIGRATION_FLAG_MOVE, 0, 0));
    release(vm);
    if (r == 0)
      onEast = !onEast;
    return r == 0;
  }

  std::string home() {
    char buf[4096] = {};
    uint32_t length = sizeof buf;
    ctl.GetVmHome(onEast ? nullptr : "west", kVm, buf, &length);
    return buf;
  }

 private:
  Bench() {
    const std::string path = tvlsim::defaultLibraryPath();
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib)
      die(::dlerror());
    init = reinterpret_cast<decltype(init)>(::dlsym(lib, "TvlApi_Init"));
    release = reinterpret_cast<decltype(release)>(::dlsym(lib, "TvlHandle_Free"));
    wait = reinterpret_cast<decltype(wait)>(::dlsym(lib, "TvlJob_Wait"));
    retCode = reinterpret_cast<decltype(retCode)>(::dlsym(lib, "TvlJob_GetRetCode"));
    migrate = reinterpret_cast<decltype(migrate)>(::dlsym(lib, "TvlVm_MigrateEx"));
    backup = reinterpret_cast<decltype(backup)>(::dlsym(lib, "TvlSrv_CreateVmBackup"));
    ctl = tvlsim::Control::resolve(path);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvlsim-transfer-XXXXXX";
    if (!::mkdtemp(&dir[0]) || !ctl.complete)
      die("cannot prepare the simulator");
    root = dir;
    ctl.SetStateRoot(root.c_str());
    ctl.Reset();
    init(TVL_API_VER_5);
    if (ctl.CreateServer("west", nullptr) != 0 || ctl.SetServerAddresses(nullptr, "127.0.0.2", "127.0.0.3") != 0 ||
        ctl.SetServerAddresses("west", "127.0.0.3", "127.0.0.2") != 0 || ctl.OpenSession(nullptr, &east) != 0 ||
        ctl.OpenSession("west", &west) != 0 || ctl.GetServerPort(nullptr, &eastPort) != 0 ||
        ctl.GetServerPort("west", &westPort) != 0 || ctl.AddVm(nullptr, kVm, "bench") != 0)
      die("cannot make the two servers");
    // The image: random data, written once.
    const int fd = ::open((home() + "/harddisk.hdd").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint64_t> block((1u << 20) / sizeof(uint64_t));
    std::mt19937_64 random(42);
    for (uint64_t written = 0; fd >= 0 && written < kImage; written += block.size() * sizeof(uint64_t)) {
      for (uint64_t& v : block)
        v = random();
      if (::write(fd, block.data(), block.size() * sizeof(uint64_t)) != static_cast<ssize_t>(block.size() * 8))
        die("cannot write the image");
    }
    if (fd < 0 || ::close(fd) != 0)
      die("cannot write the image");
  }
};

// One migration per iteration, east to west, then west to east.
void BM_MigrateBetweenTwoAddresses(benchmark::State& state) {
  Bench& b = Bench::get();
  for (auto _ : state)
    if (!b.hop())
      state.SkipWithError("the migration failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}
BENCHMARK(BM_MigrateBetweenTwoAddresses)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// One full backup per iteration, from the server that holds the VM to the other.
void BM_BackupBetweenTwoAddresses(benchmark::State& state) {
  Bench& b = Bench::get();
  for (auto _ : state) {
    TVL_HANDLE from = b.onEast ? b.east : b.west, to = b.onEast ? b.west : b.east;
    const TVL_RESULT r = b.finish(b.backup(from, kVm, b.onEast ? "127.0.0.3" : "127.0.0.2",
                                           b.onEast ? b.westPort : b.eastPort, b.sessionId(to).c_str(), "",
                                           TBF_FULL | TBF_NON_INTERACTIVE, 0, 1));
    if (r != 0)
      state.SkipWithError("the backup failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}
BENCHMARK(BM_BackupBetweenTwoAddresses)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same image copied with read/write in 1 MiB blocks.
void BM_PlainCopy(benchmark::State& state) {
  Bench& b = Bench::get();
  const std::string from = b.home() + "/harddisk.hdd", to = b.root + "/plain-copy";
  std::vector<char> buffer(1u << 20);
  for (auto _ : state) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t n = 0;
    while (in >= 0 && out >= 0 && (n = ::read(in, buffer.data(), buffer.size())) > 0)
      if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) {
        n = -1;
        break;
      }
    if (in < 0 || out < 0 || n < 0)
      state.SkipWithError("the copy failed");
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
  std::error_code ec;
  fs::remove(to, ec);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
