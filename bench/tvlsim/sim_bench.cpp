// Throughput of the simulated SDK: event deliveries to a registered callback,
// and the round trip of starting a job and waiting for it.
#include "tvl_sim_control.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Entry points of the simulator library and its control interface, resolved once per process by
// get(). Construction exits the process when the library cannot be loaded, the control interface
// is incomplete or no state folder can be made, so the benchmarks use the members unchecked.
struct Sim {
  decltype(&::TvlApi_Init) init = nullptr;
  decltype(&::TvlHandle_Free) free = nullptr;
  decltype(&::TvlJob_Wait) wait = nullptr;
  decltype(&::TvlSrv_RegEventHandler) reg = nullptr;
  decltype(&::TvlSrv_UnregEventHandler) unreg = nullptr;
  tvlsim::Control ctl;

  static Sim& get() {
    static Sim sim;
    return sim;
  }

 private:
  Sim() {
    const std::string path = tvlsim::defaultLibraryPath();
    // RTLD_NOW resolves every symbol at load, so a library with unresolved references fails here
    // rather than at a first call.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
      std::exit(1);
    }
    init = reinterpret_cast<decltype(init)>(::dlsym(lib, "TvlApi_Init"));
    free = reinterpret_cast<decltype(free)>(::dlsym(lib, "TvlHandle_Free"));
    wait = reinterpret_cast<decltype(wait)>(::dlsym(lib, "TvlJob_Wait"));
    reg = reinterpret_cast<decltype(reg)>(::dlsym(lib, "TvlSrv_RegEventHandler"));
    unreg = reinterpret_cast<decltype(unreg)>(::dlsym(lib, "TvlSrv_UnregEventHandler"));
    ctl = tvlsim::Control::resolve(path);
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char dir[] = "/tmp/tvlsim-bench-XXXXXX";
    if (!::mkdtemp(dir) || !ctl.complete) {
      std::fprintf(stderr, "cannot prepare the simulator\n");
      std::exit(1);
    }
    ctl.SetStateRoot(dir);
  }
};

std::atomic<uint64_t> delivered{0};

// Frees each event handle it is handed, then counts the delivery.
TVL_RESULT countAndFree(TVL_HANDLE event, void*) {
  Sim::get().free(event);
  delivered.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Events emitted from `threads` threads, 1000 per iteration, all delivered.
void BM_EventDeliveries(benchmark::State& state) {
  Sim& sim = Sim::get();
  sim.ctl.Reset();
  sim.init(TVL_API_VER_5);
  TVL_HANDLE session = nullptr;
  sim.ctl.OpenSession(nullptr, &session);
  sim.reg(session, &countAndFree, nullptr);
  TvlSimEvent spec{};
  spec.type = TET_VM_PERFSTATS;
  // The parameter lives until the function returns, past the last emit that reads it through
  // spec.params.
  const TvlSimEventParam param = {"cpu", TPFD_UINT32, nullptr, 42, nullptr, nullptr, 0};
  spec.params = &param;
  spec.paramCount = 1;
  const uint32_t threads = static_cast<uint32_t>(state.range(0));
  // Integer division: 4 threads emit 250 each, 3 would emit 333 each (999 in all), hence items are
  // threads * perThread.
  const uint32_t perThread = 1000 / threads;
  for (auto _ : state) {
    sim.ctl.EmitEvent(&spec, threads, perThread);
    // Waits for the simulator to go idle before the next iteration, so the time includes the
    // deliveries.
    sim.ctl.WaitIdle(60000);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * threads * perThread);
  // Unregisters the same function and context pair it registered, then frees the session.
  sim.unreg(session, &countAndFree, nullptr);
  sim.free(session);
}
BENCHMARK(BM_EventDeliveries)->Arg(1)->Arg(4)->UseRealTime();

// Start a job that finishes at once, wait for it, free it.
void BM_JobStartWait(benchmark::State& state) {
  Sim& sim = Sim::get();
  sim.ctl.Reset();
  sim.init(TVL_API_VER_5);
  TvlSimJobScript script{};
  for (auto _ : state) {
    TVL_HANDLE job = nullptr;
    sim.ctl.StartJob(nullptr, &script, &job);
    sim.wait(job, TVL_WAIT_INFINITE);
    sim.free(job);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_JobStartWait)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
