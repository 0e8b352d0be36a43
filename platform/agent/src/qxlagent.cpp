// qxlagent: the agent host. Reads its configuration, serves requests on the
// configured Unix socket until SIGTERM or SIGINT, then stops cleanly (exit 0).
//
//   qxlagent --config FILE [--test-dispatcher]
//
// Exit codes: 0 after a clean stop, 1 when serving could not start, 2 for a
// bad command line or configuration.
#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <pthread.h>

using namespace QXLAgent;

namespace {

const char* const LOG = "qxlagent";

// Where the operators plug in. Until the host loads plug-ins and creates their
// operators, no operator exists: every request is answered "Unknown operator".
class OperatorDispatcher : public QXLAgentDispatcher {
public:
    void dispatch(const QXLAgentRequest& request, const ProgressReporter&, QXLAgentAnswer& answer) override {
        answerUnknownOperator(request, answer);
    }
};

int usage() {
    std::fprintf(stderr, "usage: qxlagent --config FILE [--test-dispatcher]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    bool testDispatcher = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc)
            configPath = argv[++i];
        else if (arg == "--test-dispatcher")
            testDispatcher = true;
        else
            return usage();
    }
    if (configPath.empty())
        return usage();

    // Every thread started from here on inherits the blocked signals, so only
    // the sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QXLAgentConfig config;
    if (config.load(configPath) != 0) {
        std::fprintf(stderr, "qxlagent: %s\n", QXL::getErrorMessage());
        return 2;
    }
    if (!config.logFile.empty()) {
        // The log sink would fall back to standard error without a word.
        std::FILE* log = std::fopen(config.logFile.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "qxlagent: can't open the log file '%s': %s\n", config.logFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::fclose(log);
    }
    QXL::setDebugLevel(config.logLevel);
    QXL::setLogSink(QXL::makeTextLogSink(config.logFile));
    if (!config.pluginFolder.empty())
        QXL::QXLInstanceFolders::setPlugins(config.pluginFolder);
    if (config.nodeId.isValid())
        QXL::QXLConfiguration::setLocalEID(config.nodeId);

    std::shared_ptr<QXLAgentDispatcher> dispatcher;
    if (testDispatcher)
        dispatcher = std::make_shared<QXLAgentTestDispatcher>();
    else
        dispatcher = std::make_shared<OperatorDispatcher>();

    QXLAgentServerOptions options;
    options.socketPath = config.socketPath;
    options.workers = config.workers;
    QXLAgentServer server(dispatcher, options);
    if (server.start() != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL_LOG(LOG).put(QXL::LOG_ERROR, "%s", why.c_str());
        std::fprintf(stderr, "qxlagent: %s\n", why.c_str());
        return 1;
    }

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopping on signal %d", received);
    server.stop();
    return 0;
}
