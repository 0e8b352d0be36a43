// "get_list" and "get_info" round trips of the environment operator through
// the agent's socket, with qxlagent and QXPBasicFunctionality on a simulated
// host of 100, 1,000 and 10,000 VMs (seeded by tvlsim-seed, one agent per
// host size, kept for all benchmarks of that size).
//
// Counters: requests_per_s (round trips per second) and s_per_vm (the time of
// one round trip divided by the VMs it covers: the per-VM cost of listing or
// describing the whole host). GetInfoOne asks for one VM of the host: its cost
// should not grow with the host.
#include "envop_agent.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace envoptest;

namespace {

struct Host {
    std::unique_ptr<EnvAgent> agent;
    std::vector<SeededVm> vms;
    std::string error;
};

// The agent of a host of n VMs, made on first use and stopped at exit.
Host& host(int n)
{
    static std::map<int, Host> hosts;
    Host& h = hosts[n];
    if (h.agent || !h.error.empty())
        return h;
    h.agent.reset(new EnvAgent());
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("vm-" + std::to_string(i));
    h.vms = h.agent->seed(names);
    if (h.vms.size() != static_cast<size_t>(n))
        h.error = "seeding the host failed";
    else if (!h.agent->start())
        h.error = "qxlagent did not start: " + h.agent->log();
    return h;
}

void roundTrips(benchmark::State& state, const std::string& command, bool oneVm)
{
    const int n = static_cast<int>(state.range(0));
    Host& h = host(n);
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    QXLAgent::QXLAgentClient client(h.agent->socket());
    std::vector<std::pair<std::string, std::string>> args;
    if (oneVm)
        args.push_back({"1866", h.vms[h.vms.size() / 2].id});
    EnvCall first = callEnv(client, command, args);
    if (first.sent != 0 || first.answer.code != 0) {
        const std::string why = command + " answered " + std::to_string(first.answer.code) + ": " + first.answer.text;
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        EnvCall c = callEnv(client, command, args);
        if (c.sent != 0 || c.answer.code != 0) {
            state.SkipWithError("a round trip failed");
            break;
        }
        benchmark::DoNotOptimize(c.answer.result);
    }
    const double covered = oneVm ? 1.0 : static_cast<double>(n);
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
    state.counters["s_per_vm"] = benchmark::Counter(static_cast<double>(state.iterations()) * covered,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GetList(benchmark::State& state) { roundTrips(state, "get_list", false); }
void BM_GetInfoAll(benchmark::State& state) { roundTrips(state, "get_info", false); }
void BM_GetInfoOne(benchmark::State& state) { roundTrips(state, "get_info", true); }

BENCHMARK(BM_GetList)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetInfoAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetInfoOne)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
