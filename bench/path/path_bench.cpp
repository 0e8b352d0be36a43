// The whole request path: the client library, the agent's socket, qxlagent,
// the operator "qxpenvm", the environment manager, the SDK binding and the
// simulated host, with 1 and 8 clients at once. The hosts hold 100, 1,000 and
// 10,000 VMs, each with a disk, a CD/DVD drive and a network adapter (seeded
// by tvlsim-seed; one agent per host size, kept for all benchmarks of it).
//
// Every benchmark reports, besides Google Benchmark's own times:
//   p50_us, p99_us   the latency of one request (all clients together);
//   ops_per_s        requests answered per second (all clients together);
//   answer_kb        the size of the result trees of one iteration as text;
//   sim_us           the mean time per request spent inside the simulated
//                    SDK's functions (as the simulator measures it, job waits
//                    included: TvlSim_GetCallTime through "agent_test simtime");
//   product_us       the mean latency less sim_us: the transport, the agent,
//                    the operator, the manager and the binding;
//   agent_cpu_us     the CPU time of the agent process (product and simulator
//                    threads) per request: less sensitive to a loaded machine
//                    than the latencies.
//   agent_cs         context switches of the agent process per request;
//   client_cpu_us, client_cs  the same of this process (the clients): the
//                    hand-offs the transport costs;
//   raw_us, x_raw    a raw round trip of 64 bytes over a Unix socket between
//                    two threads, measured right after the benchmark, and
//                    p50_us as a multiple of it (bench/unix_round_trip.h).
// With PATH_BENCH_SAMPLES=<file> every request's start (ms from the start of
// the run), latency (us) and client number are appended to the file, one
// line each, to see when the slow requests come.
// StartStop runs "start" and a forced "stop" of one VM per client (a request
// pair per iteration); Events counts the SDK job events of those cycles that
// reach the client as the manager's progress notices (events_per_s, and
// us_per_event: the cycle's latency divided by the notices it carried).
// Create adds VMs to the host, so it runs after every other benchmark.
//
// TVLSIM_JOB_MS is cleared, so simulated power transitions take no time.
// A new agent is measured only once its start-up work is done (settle).
#include "envop_agent.h"
#include "../unix_round_trip.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace envoptest;

namespace {

struct Host {
    std::unique_ptr<EnvAgent> agent;
    std::vector<SeededVm> vms;
    std::string error;
};

// The agent process's CPU time so far (us), through "agent_test simtime"; -1
// when unknown.
double agentCpuUs(QXLAgent::QXLAgentClient& client)
{
    EnvCall c = callOperator(client, "agent_test", "simtime");
    std::string cpu;
    if (c.sent != 0 || c.answer.code != 0)
        return -1;
    std::unique_ptr<QXL::QXLMessageIterator> it(c.answer.result->createIterator());
    return it->getValue(cpu, std::string("cpu_us")) == 0 ? std::stod(cpu) : -1;
}

// Waits until the agent has finished starting: "qxp_conf" connects on its
// first tick, a few seconds after the start, and then reads every VM once
// (hundreds of milliseconds of one thread's CPU with 1,000 VMs). Measured
// meanwhile, that read would land in the first benchmark as a burst of slow
// requests. Settled: the line of the connection is in the log, and the
// agent then used under 10 % of one CPU in two 300 ms windows in a row.
// Gives up after 120 s.
void settle(EnvAgent& agent)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const char* const connected = "Registered QXPConfigPeriodicOperator as TS event handler";
    while (agent.log().find(connected) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QXLAgent::QXLAgentClient client(agent.socket());
    double before = agentCpuUs(client);
    int quiet = 0;  // windows in a row; two, as the read may start just after the line
    while (before >= 0 && quiet < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double now = agentCpuUs(client);
        if (now < 0)
            return;
        quiet = now - before < 30000 ? quiet + 1 : 0;
        before = now;
    }
}

// The agent of a host of n VMs, made on first use and stopped at exit. The
// clients of a multi-threaded benchmark all ask for it at once: the first
// makes it while the others wait, so none sees a host without its VMs.
Host& host(int n)
{
    static std::mutex mutex;
    static std::map<int, Host> hosts;
    std::lock_guard<std::mutex> lock(mutex);
    Host& h = hosts[n];
    if (h.agent || !h.error.empty())
        return h;
    ::unsetenv("TVLSIM_JOB_MS");
    h.agent.reset(new EnvAgent({QXPBF_PLUGIN, AGENT_TEST_PLUGIN}));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("vm-" + std::to_string(i));
    h.vms = h.agent->seed(names, true);
    if (h.vms.size() != static_cast<size_t>(n))
        h.error = "seeding the host failed";
    else if (!h.agent->start(16))
        h.error = "qxlagent did not start: " + h.agent->log();
    else
        settle(*h.agent);
    return h;
}

// The simulator's total time inside its functions so far (ns) and the agent
// process's CPU time (us); -1 when unknown.
struct AgentTimes {
    double simNs = -1, cpuUs = -1;
    double switches = -1;                  // the agent's context switches
    double clientCpuUs = 0, clientSwitches = 0;  // this process's
};

AgentTimes agentTimes(QXLAgent::QXLAgentClient& client)
{
    AgentTimes times;
    EnvCall c = callOperator(client, "agent_test", "simtime");
    if (c.sent != 0 || c.answer.code != 0)
        return times;
    std::unique_ptr<QXL::QXLMessageIterator> it(c.answer.result->createIterator());
    std::string ns, cpu;
    if (it->getValue(ns, std::string("ns")) == 0 && it->getValue(cpu, std::string("cpu_us")) == 0) {
        times.simNs = std::stod(ns);
        times.cpuUs = std::stod(cpu);
    }
    std::string switches;
    if (it->getValue(switches, std::string("switches")) == 0)
        times.switches = std::stod(switches);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    times.clientCpuUs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    times.clientSwitches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    return times;
}

// One request as a benchmark sends it: the command and its arguments.
struct Request {
    std::string command;
    std::vector<std::pair<std::string, std::string>> args;
};

// What one benchmark asks for; `step` makes the requests of one iteration
// (client number, iteration number).
using Step = std::function<std::vector<Request>(int client, long iteration, const Host&)>;

// Latencies and notices of all clients of the running benchmark.
struct Collected {
    std::mutex mutex;
    std::vector<double> latencies;  // microseconds, one per iteration
    long notices = 0;
    std::atomic<int> done{0};
    AgentTimes before;
};
Collected g_collected;

double percentile(std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at];
}

void run(benchmark::State& state, const Step& step, bool countNotices = false)
{
    const int n = static_cast<int>(state.range(0));
    Host& h = host(n);
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    QXLAgent::QXLAgentClient client(h.agent->socket());
    // One untimed round first: it fails early and warms the agent's caches.
    double answerBytes = 0;
    for (const Request& r : step(state.thread_index(), -1, h)) {
        EnvCall c = callEnv(client, r.command, r.args);
        if (c.sent != 0 || c.answer.code != 0) {
            const std::string why = c.sent != 0 ? r.command + ": no answer (" + std::to_string(c.sent) + ")"
                                                : r.command + " answered " + std::to_string(c.answer.code) + ": " +
                                                      c.answer.text;
            state.SkipWithError(why.c_str());
            return;
        }
        answerBytes += static_cast<double>(c.answer.result->toString().size());
    }
    if (state.thread_index() == 0) {
        g_collected.latencies.clear();
        g_collected.notices = 0;
        g_collected.done = 0;
        g_collected.before = agentTimes(client);
    }
    std::vector<double> latencies;
    std::vector<double> startsMs;  // only with PATH_BENCH_SAMPLES
    const char* samplesFile = std::getenv("PATH_BENCH_SAMPLES");
    long notices = 0;
    long iteration = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto from = std::chrono::steady_clock::now();
        for (const Request& r : step(state.thread_index(), iteration, h)) {
            EnvCall c = callEnv(client, r.command, r.args);
            if (c.sent != 0 || c.answer.code != 0) {
                state.SkipWithError((r.command + " failed: " + c.answer.text).c_str());
                break;
            }
            for (const QXLAgent::QXLAgentProgress& p : c.progress)
                if (p.data.info.name.empty())
                    ++notices;  // the manager's notices, not "start"/"finish"
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count());
        if (samplesFile)
            startsMs.push_back(std::chrono::duration<double, std::milli>(from - started).count());
        ++iteration;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    {
        std::lock_guard<std::mutex> lock(g_collected.mutex);
        g_collected.latencies.insert(g_collected.latencies.end(), latencies.begin(), latencies.end());
        g_collected.notices += notices;
        if (samplesFile && *samplesFile)
            if (FILE* out = std::fopen(samplesFile, "a")) {
                for (size_t i = 0; i < startsMs.size(); ++i)
                    std::fprintf(out, "%.3f %.1f %d\n", startsMs[i], latencies[i], state.thread_index());
                std::fclose(out);
            }
    }
    ++g_collected.done;
    if (state.thread_index() != 0)
        return;
    while (g_collected.done.load() < state.threads())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const AgentTimes after = agentTimes(client);
    std::vector<double> all;
    long allNotices = 0;
    {
        std::lock_guard<std::mutex> lock(g_collected.mutex);
        all.swap(g_collected.latencies);
        allNotices = g_collected.notices;
    }
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double l : all)
        sum += l;
    const double ops = static_cast<double>(all.size());
    const double mean = ops > 0 ? sum / ops : 0;
    state.counters["answer_kb"] = answerBytes / 1024.0;
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["ops_per_s"] = seconds > 0 ? ops / seconds : 0;
    if (g_collected.before.simNs >= 0 && after.simNs >= 0 && ops > 0) {
        const double sim = (after.simNs - g_collected.before.simNs) / 1000.0 / ops;
        state.counters["sim_us"] = sim;
        state.counters["product_us"] = mean - sim;
        state.counters["agent_cpu_us"] = (after.cpuUs - g_collected.before.cpuUs) / ops;
        if (after.switches >= 0 && g_collected.before.switches >= 0)
            state.counters["agent_cs"] = (after.switches - g_collected.before.switches) / ops;
        state.counters["client_cpu_us"] = (after.clientCpuUs - g_collected.before.clientCpuUs) / ops;
        state.counters["client_cs"] = (after.clientSwitches - g_collected.before.clientSwitches) / ops;
    }
    const double raw = benchsupport::rawUnixRoundTripUs();
    if (raw > 0) {
        state.counters["raw_us"] = raw;
        state.counters["x_raw"] = percentile(all, 0.50) / raw;
    }
    if (countNotices && allNotices > 0) {
        state.counters["events_per_s"] = seconds > 0 ? static_cast<double>(allNotices) / seconds : 0;
        state.counters["us_per_event"] = sum / static_cast<double>(allNotices);
    }
}

// The VM a client works on: one per client, from the middle of the host.
const SeededVm& vmOf(const Host& h, int client) { return h.vms[(h.vms.size() / 2 + static_cast<size_t>(client)) % h.vms.size()]; }

void BM_GetInfo(benchmark::State& state)
{
    run(state, [](int client, long, const Host& h) {
        return std::vector<Request>{{"get_info", {{"1866", vmOf(h, client).id}}}};
    });
}

void BM_Describe(benchmark::State& state)
{
    run(state, [](int client, long, const Host& h) {
        return std::vector<Request>{{"get_info", {{"1866", vmOf(h, client).id}, {"1185", ""}}}};
    });
}

void BM_ListIds(benchmark::State& state)
{
    run(state, [](int, long, const Host&) { return std::vector<Request>{{"get_list", {}}}; });
}

void BM_ListInfo(benchmark::State& state)
{
    run(state, [](int, long, const Host&) { return std::vector<Request>{{"get_info", {}}}; });
}

void BM_Set(benchmark::State& state)
{
    run(state, [](int client, long iteration, const Host& h) {
        const std::string name = "set-" + std::to_string(client) + "-" + std::to_string(iteration & 1);
        return std::vector<Request>{{"set", {{"1866", vmOf(h, client).id}, {"1185/1500", name}}}};
    });
}

Step startStop()
{
    return [](int client, long, const Host& h) {
        const std::string& id = vmOf(h, client).id;
        return std::vector<Request>{{"start", {{"1866", id}}}, {"stop", {{"1866", id}, {"1152!", ""}}}};
    };
}

void BM_StartStop(benchmark::State& state) { run(state, startStop()); }
void BM_Events(benchmark::State& state) { run(state, startStop(), true); }

void BM_Create(benchmark::State& state)
{
    run(state, [](int client, long iteration, const Host&) {
        static std::atomic<long> made{0};
        const std::string name = "new-" + std::to_string(client) + "-" + std::to_string(iteration) + "-" +
                                 std::to_string(made++);
        return std::vector<Request>{{"create", {{"1185/1500", name}}}};
    });
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8); }

// Sizes outer, so each host is made once and its benchmarks run together.
void perSize(benchmark::internal::Benchmark* b, int n) { b->Arg(n)->Threads(1)->Threads(8); }

}  // namespace

#define PATH_BENCH(fn, n) BENCHMARK(fn)->Apply([](benchmark::internal::Benchmark* b) { perSize(b, n); })->UseRealTime()->Unit(benchmark::kMicrosecond)
#define PATH_SIZE(n)                   \
    PATH_BENCH(BM_GetInfo, n);         \
    PATH_BENCH(BM_Describe, n);        \
    PATH_BENCH(BM_ListIds, n);         \
    PATH_BENCH(BM_Set, n);             \
    PATH_BENCH(BM_StartStop, n);       \
    PATH_BENCH(BM_Events, n)

// Every record of 10,000 VMs (about 8 KB each) is more than one answer may
// hold (64 MiB of text); the agent would go on building it after the client
// gave up and slow the benchmarks after it. So ListInfo stops at 1,000.
PATH_BENCH(BM_ListInfo, 100);
PATH_SIZE(100);
PATH_BENCH(BM_ListInfo, 1000);
PATH_SIZE(1000);
PATH_SIZE(10000);
BENCHMARK(BM_Create)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
