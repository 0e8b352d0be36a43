// Request round trips per second from local clients through the agent's
// socket to a trivial operator (the built-in test operator's "echo"), with 1
// and 8 clients at once.
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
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

void startServer(benchmark::State& state) {
    if (folder().empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    QXL::setDebugLevel(QXL::LOG_WARNING);
    QXLAgentServerOptions options;
    options.socketPath = socketPath();
    options.workers = 8;
    g_server.reset(new QXLAgentServer(std::make_shared<QXLAgentTestDispatcher>(), options));
    if (g_server->start() != 0)
        state.SkipWithError(QXL::getErrorMessage());
}

void stopServer() { g_server.reset(); }

void BM_EchoRoundTrip(benchmark::State& state) {
    if (state.thread_index() == 0)
        startServer(state);
    QXLAgentClient client(socketPath());
    QXLAgentRequest request;
    request.target = QXLAgentTestDispatcher::OPERATOR;
    request.command = "echo";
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
    if (state.thread_index() == 0)
        stopServer();
}

}  // namespace

BENCHMARK(BM_EchoRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (!folder().empty())
        ::rmdir(folder().c_str());
    return 0;
}
