// Request round trips per second from local clients through the agent's
// socket to a trivial operator, with 1 and 8 clients at once: a command the
// built-in test operator does not have (the transport alone: the client
// library, the socket, the serving core and the error answer), the built-in
// test operator's "echo", and "echo" of the plug-in operator "agent_test"
// through the operator frame (as qxlagent serves plug-ins). Counters: the
// process's CPU time (server and clients) and context switches per round
// trip, less sensitive to a loaded machine than the times; p50_us and p99_us
// of one call (all clients together); raw_us, a raw round trip of 64 bytes
// over a Unix socket measured right after the benchmark, and x_raw, p50_us as
// a multiple of it (bench/unix_round_trip.h).
#include <QXLAgent/QXLAgentOperatorDispatcher.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>

#include <benchmark/benchmark.h>

#include "../unix_round_trip.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace QXLAgent;

namespace {

// The folder of the socket: made once, before any benchmark thread reads it.
const std::string& folder() {
    static const std::string made = [] {
        char pattern[] = "/tmp/qxlagent-bench-XXXXXX";
        return std::string(::mkdtemp(pattern) != nullptr ? pattern : "");
    }();
    return made;
}

std::string socketPath() { return folder() + "/agent.sock"; }

std::unique_ptr<QXLAgentServer> g_server;

// The operator host with the agent test plug-in, made once (plug-ins stay loaded).
QXL::QXLOperatorHost* operatorHost() {
    static QXL::QXLOperatorHost* host = [] {
        auto* made = new QXL::QXLOperatorHost;
        if (made->loadPlugIn(AGENT_TEST_PLUGIN) != 0)
            return static_cast<QXL::QXLOperatorHost*>(nullptr);
        return made;
    }();
    return host;
}

void startServer(benchmark::State& state, std::shared_ptr<QXLAgentDispatcher> dispatcher) {
    if (folder().empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    QXLAgentServerOptions options;
    options.socketPath = socketPath();
    options.workers = 8;
    g_server.reset(new QXLAgentServer(std::move(dispatcher), options));
    if (g_server->start() != 0)
        state.SkipWithError(QXL::getErrorMessage());
}

void stopServer() { g_server.reset(); }

// This process's CPU time (us) and context switches so far.
std::pair<double, double> processUsage() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return {cpu, static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// The latencies of every client of the running benchmark.
struct Collected {
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<int> done{0};
} g_collected;

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void roundTrips(benchmark::State& state, const std::string& target, const std::string& command, bool plugIn,
                bool answerFails) {
    if (state.thread_index() == 0) {
        QXL::setDebugLevel(QXL::LOG_WARNING);
        g_collected.latencies.clear();
        g_collected.done = 0;
        if (!plugIn)
            startServer(state, std::make_shared<QXLAgentTestDispatcher>());
        else if (operatorHost() == nullptr)
            state.SkipWithError("the agent test plug-in did not load");
        else
            startServer(state, std::make_shared<QXLAgentOperatorDispatcher>(*operatorHost()));
    }
    QXLAgentClient client(socketPath());
    QXLAgentRequest request;
    request.target = target;
    request.command = command;
    std::pair<double, double> before;
    if (state.thread_index() == 0)
        before = processUsage();
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto from = std::chrono::steady_clock::now();
        request.id.clear();
        request.args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
        it->putValue(std::string("web-01"), 1500);
        QXLAgentAnswer answer;
        if (client.call(request, answer, nullptr) != 0 || answer.error != answerFails) {
            state.SkipWithError("the request failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count());
    }
    state.SetItemsProcessed(state.iterations());
    {
        std::lock_guard<std::mutex> lock(g_collected.mutex);
        g_collected.latencies.insert(g_collected.latencies.end(), latencies.begin(), latencies.end());
    }
    ++g_collected.done;
    if (state.thread_index() == 0) {
        while (g_collected.done.load() < state.threads())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::pair<double, double> after = processUsage();
        const double trips = static_cast<double>(state.iterations()) * state.threads();
        if (trips > 0) {
            state.counters["cpu_us"] = (after.first - before.first) / trips;
            state.counters["cs"] = (after.second - before.second) / trips;
        }
        stopServer();
        std::vector<double> all;
        {
            std::lock_guard<std::mutex> lock(g_collected.mutex);
            all.swap(g_collected.latencies);
        }
        std::sort(all.begin(), all.end());
        state.counters["p50_us"] = percentile(all, 0.50);
        state.counters["p99_us"] = percentile(all, 0.99);
        const double raw = benchsupport::rawUnixRoundTripUs();
        if (raw > 0) {
            state.counters["raw_us"] = raw;
            state.counters["x_raw"] = percentile(all, 0.50) / raw;
        }
    }
}

void BM_UnknownCommandRoundTrip(benchmark::State& state) {
    roundTrips(state, QXLAgentTestDispatcher::OPERATOR, "no-such-command", false, true);
}
void BM_EchoRoundTrip(benchmark::State& state) {
    roundTrips(state, QXLAgentTestDispatcher::OPERATOR, "echo", false, false);
}
void BM_PlugInEchoRoundTrip(benchmark::State& state) { roundTrips(state, "agent_test", "echo", true, false); }

}  // namespace

BENCHMARK(BM_UnknownCommandRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EchoRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlugInEchoRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (!folder().empty())
        ::rmdir(folder().c_str());
    return 0;
}
