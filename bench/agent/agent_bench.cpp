// Request round trips per second from local clients through the agent's
// socket to a trivial operator, with 1 and 8 clients at once: the built-in
// test operator's "echo", and "echo" of the plug-in operator "agent_test"
// through the operator frame (as qxlagent serves plug-ins). Counters: the
// process's CPU time (server and clients, with their ZeroMQ threads) and
// context switches per round trip, less sensitive to a loaded machine than
// the times.
#include <QXLAgent/QXLAgentOperatorDispatcher.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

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

void echoRoundTrips(benchmark::State& state, const std::string& target, bool plugIn) {
    if (state.thread_index() == 0) {
        QXL::setDebugLevel(QXL::LOG_WARNING);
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
    request.command = "echo";
    std::pair<double, double> before;
    if (state.thread_index() == 0)
        before = processUsage();
    for (auto _ : state) {
        request.id.clear();
        request.args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
        it->putValue(std::string("web-01"), 1500);
        QXLAgentAnswer answer;
        if (client.call(request, answer, nullptr) != 0 || answer.error) {
            state.SkipWithError("the request failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every client has ended its loop here.
        const std::pair<double, double> after = processUsage();
        const double trips = static_cast<double>(state.iterations()) * state.threads();
        if (trips > 0) {
            state.counters["cpu_us"] = (after.first - before.first) / trips;
            state.counters["cs"] = (after.second - before.second) / trips;
        }
        stopServer();
    }
}

void BM_EchoRoundTrip(benchmark::State& state) { echoRoundTrips(state, QXLAgentTestDispatcher::OPERATOR, false); }
void BM_PlugInEchoRoundTrip(benchmark::State& state) { echoRoundTrips(state, "agent_test", true); }

}  // namespace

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
