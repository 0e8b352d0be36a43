// qxlagent: the agent host. Reads its configuration, loads the configured
// operator plug-ins, starts their operators, serves requests on the configured
// Unix socket until SIGTERM or SIGINT, then stops cleanly (exit 0).
//
//   qxlagent --config FILE [--test-dispatcher]
//
// Exit codes: 0 after a clean stop, 1 when a plug-in or serving could not
// start, 2 for a bad command line or configuration.
//
// Start-up, in order: the instance settings (plug-in folder, local node id),
// a check that no other agent serves the socket, the SDK search directory and
// the simulated host's state root, the events file, the agent transport to
// this node's operators and to the configured peers, each listed plug-in
// (RTLD_NOW | RTLD_GLOBAL, initQXLPlugIn, resident operators), every other
// registered operator, the event-loop thread, the socket, the peers' tcp://
// endpoint. While it serves, the main thread waits for signals and gives freed
// memory back to the system every 30 s (QXLAgentAllocator.cpp). The stop runs
// backwards: sockets (running requests finish), operators (disconnect),
// plug-ins (finiQXLPlugIn), event loop; the SDK counts the plug-ins still hold
// are given back by their guards as the process exits.
#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentEvents.h>
#include <QXLAgent/QXLAgentHostServices.h>
#include <QXLAgent/QXLAgentOperatorDispatcher.h>
#include <QXLAgent/QXLAgentPeers.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentShares.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include "QXLAgentAllocator.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLEnvCache.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLError.h>
#include <QXL/QXLExec.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOperatorHost.h>

#include <QXPSDK.h>
#include <tvl_sim_control.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <pthread.h>

using namespace QXLAgent;

namespace {

const char* const LOG = "qxlagent";

int usage() {
    std::fprintf(stderr, "usage: qxlagent --config FILE [--test-dispatcher]\n");
    return 2;
}

int refuse(int code, const std::string& why) {
    QXL_LOG(LOG).put(QXL::LOG_ERROR, "%s", why.c_str());
    std::fprintf(stderr, "qxlagent: %s\n", why.c_str());
    return code;
}

// Loads the configured plug-ins and starts every registered operator; 0, or
// -1 with the error text when a plug-in cannot load or start.
int startOperators(QXL::QXLOperatorHost& host, const QXLAgentConfig& config) {
    for (const std::string& plugIn : config.plugIns) {
        if (host.loadPlugIn(plugIn) != 0) {
            const std::string why = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't start the plug-in '%s': %s", plugIn.c_str(), why.c_str());
            return -1;
        }
    }
    // Operators that serve on demand start now too, so that their start-up
    // (SDK start, configuration) happens before the first request; one that
    // cannot start is logged by the host and answered as missing.
    for (const std::string& name : host.operatorNames())
        host.getOperator(name);
    return 0;
}

void stopOperators(QXL::QXLOperatorHost& host) {
    host.shutdown();
    QXL::setAgentTransport(nullptr);
    QXL::QXLHaulControlOperatorPrototype::setTokenCheck(nullptr);
}

// What a reload replaces beside the operators' configuration and the rights:
// the peers and grants, the logins, the keys the peers' endpoint accepts, the
// events file's bound.
struct Access {
    std::shared_ptr<QXLAgentPeerList> peers;
    std::shared_ptr<QXLAgentLogins> logins;
    QXLAgentServer* peerServer = nullptr;
    QXLAgentEventsFile* events = nullptr;  // its bound
};

// The keys of a refused reload for its warning: at most eight, each cut to
// 64 characters (element names come from the file).
std::string quoteKeys(const std::vector<std::string>& keys) {
    const size_t shown = std::min<size_t>(keys.size(), 8);
    std::string text;
    for (size_t i = 0; i < shown; ++i)
        text += (i == 0 ? "'" : ", '") + keys[i].substr(0, 64) + (keys[i].size() > 64 ? "...'" : "'");
    if (keys.size() > shown)
        text += " and " + std::to_string(keys.size() - shown) + " more";
    return text;
}

// SIGHUP: the configuration file is read again and applied whole, or refused
// whole with the running configuration kept. Refused: a file that cannot be
// read or parsed, and one that changes a key that takes effect only at a
// restart (the warning names them). Applied, from the next request on: the
// operators' part (every running operator reconfigures), the log level (from
// the line after "Reloaded"), the events file's bound (from the next
// record), the rights, the accounts (logins of a removed account, or one whose password changed,
// end), the bound of logins, the grants, and the listed peers with their
// addresses and keys (a peer no longer listed, or listed with another key,
// is refused at its next handshake and request; its logins end).
void reloadConfiguration(QXL::QXLOperatorHost& host, QXLAgentConfig& running, const std::string& path,
                         const Access& access)
{
    QXLAgentConfig fresh;
    if (fresh.load(path) != 0) {
        QXL_LOG(LOG).put(QXL::LOG_WARNING, "Can't reload the configuration, the running one is kept: %s",
                         QXL::getErrorMessage());
        return;
    }
    const std::vector<std::string> restart = fresh.restartKeysChangedFrom(running);
    if (!restart.empty()) {
        QXL_LOG(LOG).put(QXL::LOG_WARNING, "Can't reload the configuration, the running one is kept: %s %s changed, "
                         "which takes effect only when the agent restarts",
                         restart.size() == 1 ? "the key" : "the keys", quoteKeys(restart).c_str());
        return;
    }
    // Nothing below fails: every part is applied.
    std::vector<std::string> keys;
    for (const QXLAgentPeer& peer : fresh.peers.peers)
        keys.push_back(peer.publicKey);
    const size_t ended = access.logins->reconfigure(fresh.accounts, keys, fresh.loginsPerPeer);
    access.peers->replace(fresh.peers);
    if (access.peerServer != nullptr)
        access.peerServer->setPeerKeys(keys);
    QXL::setAgentNodeAddresses(nodeAddressesOf(fresh));
    QXL::setAccessRights(fresh.rights);
    host.reconfigure(fresh.tree.get());
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Reloaded the configuration from %s (peers: %zu, grants: %zu, accounts: %zu, "
                     "logins ended: %zu)", path.c_str(), fresh.peers.peers.size(), fresh.peers.grants.size(),
                     fresh.accounts.size(), ended);
    QXL::setDebugLevel(fresh.logLevel);
    if (access.events != nullptr)
        access.events->setLimit(fresh.eventsLimit);
    running = std::move(fresh);
}

// The conversion program registers the VM it made on this node's simulated
// host. It gets, in its environment alone, the host's command port, the id of
// a session opened for it and a one-time token; the session ends when the
// program does.
bool conversionEnvironment(QXL::GenExec::ChildEnvironment& out) {
    if (QXP::SDK.init() != 0)
        return false;
    // From here on the hold gives the count back, whatever happens.
    struct Hold {
        TVL_HANDLE session = nullptr;
        ~Hold() {
            if (session != nullptr)
                QXP::SDK.TvlHandle_Free(session);
            QXP::SDK.deinit();
        }
    };
    auto hold = std::make_shared<Hold>();
    const tvlsim::Control sim = tvlsim::Control::resolve(QXP::SDK.searchDirectory() + "/libtvl_sdk.so.5");
    uint16_t port = 0;
    char id[128] = {}, token[256] = {};
    uint32_t idLength = sizeof id, tokenLength = sizeof token;
    if (!sim.complete)
        return true;  // a host of its own: the program registers its VM there without us
    if (sim.OpenSession(nullptr, &hold->session) != 0 ||
        sim.GetSessionId(hold->session, id, &idLength) != 0 || sim.GetServerPort(nullptr, &port) != 0 ||
        sim.IssueConvertToken(nullptr, token, &tokenLength) != 0) {
        QXL::setErrorMessage("The host cannot take a converted virtual machine");
        return false;
    }
    out.entries = {"TMIGRATE_SERVER_PORT=" + std::to_string(port), std::string("TMIGRATE_SESSION=") + id,
                   std::string("TMIGRATE_TOKEN=") + token};
    std::fill(std::begin(id), std::end(id), '\0');
    std::fill(std::begin(token), std::end(token), '\0');
    out.hold = hold;
    return true;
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
    sigaddset(&stopSignals, SIGHUP);  // reload the operators' configuration
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QXLAgentConfig config;
    if (config.load(configPath) != 0) {
        std::fprintf(stderr, "qxlagent: %s\n", QXL::getErrorMessage());
        return 2;
    }
    // The agent holds descriptors for its local clients (two each), its peers'
    // connections and its operators' files: its soft limit goes up to the hard
    // one (nothing in the agent uses select(), which takes no descriptor past
    // 1,023), and the programs it runs begin with the limit it was started with.
    // The bounds of its servers are taken from the limit then.
    QXL::GenExec::raiseOwnDescriptorLimit();
    // A log file that is refused ends the start (a sink of standard error
    // would take its place without a word).
    std::shared_ptr<QXL::LogSink> logSink = QXL::openTextLogSink(config.logFile);
    if (!logSink) {
        std::fprintf(stderr, "qxlagent: %s\n", QXL::getErrorMessage());
        return 2;
    }
    QXL::setDebugLevel(config.logLevel);
    QXL::setLogSink(logSink);
    if (!config.pluginFolder.empty())
        QXL::QXLInstanceFolders::setPlugins(config.pluginFolder);
    if (config.nodeId.isValid())
        QXL::QXLConfiguration::setLocalEID(config.nodeId);
    QXL::setAccessRights(config.rights);
    for (const auto& program : config.programs)
        QXL::GenExec::setProgramPath(program.first, program.second);
    QXL::QXLHaulSerializerBaseAgentPrototype::setNoProgressLimit(config.stageNoProgress);
    QXL::QXLHaulSerializerBaseAgentPrototype::setKeepAliveInterval(config.transferKeepAlive);
    QXL::QXLHaulControlOperatorPrototype::setDefaultIdleLimit(std::chrono::seconds(config.transferIdle));
    // Transfers map connection addresses to this node and the listed peers,
    // and stage operators accept the login tokens this node gave to peers.
    QXL::setAgentNodeAddresses(nodeAddressesOf(config));
    Access access;
    access.peers = std::make_shared<QXLAgentPeerList>(config.peers);
    access.logins = std::make_shared<QXLAgentLogins>(config.accounts, config.loginsPerPeer);
    QXL::QXLHaulControlOperatorPrototype::setTokenCheck(
        [logins = access.logins](const std::string& token, const std::string& key) { return logins->use(token, key); });
    QXL::QXLBackupStorageMLocal::configure(
        !config.backupStorage.empty() || config.stateDirectory.empty() ? config.backupStorage
                                                                       : config.stateDirectory + "/backup-storage",
        config.backupRoots);
    // All before any plug-in loads: the first SDK start reads them.
    if (!config.sdkDirectory.empty())
        QXP::SDK.setSearchDirectory(config.sdkDirectory);
    if (!config.stateDirectory.empty())
        ::setenv("TVLSIM_STATE_DIR", config.stateDirectory.c_str(), 1);
    if (!config.simulatorListen.empty())
        ::setenv("TVLSIM_LISTEN_ADDRESS", config.simulatorListen.c_str(), 1);
    if (!config.simulatorPeers.empty())
        ::setenv("TVLSIM_PEER_ADDRESSES", config.simulatorPeers.c_str(), 1);
    QXL::GenExec::setChildEnvironment("tmigrate", conversionEnvironment);
    // Share addresses the plug-ins reach go through the configured backend.
    installShareBackend(config.shares);

    // A second agent on a served socket stops here, before its plug-ins start.
    if (QXLAgentServer::checkSocket(config.socketPath) != 0)
        return refuse(1, QXL::getErrorMessage());

    auto events = std::make_shared<QXLAgentEventsFile>();
    if (!config.eventsFile.empty() && events->open(config.eventsFile, config.eventsLimit) != 0)
        return refuse(2, QXL::getErrorMessage());
    access.events = events.get();
    // Requests to peers share one ZeroMQ context, made now while descriptors
    // are free: ZeroMQ aborts when a context it starts finds none.
    if (config.peers.hasKeys() && startPeerCalls() != 0)
        return refuse(1, QXL::getErrorMessage());

    QXL::QXLOperatorHost host;
    std::shared_ptr<QXLAgentDispatcher> dispatcher;
    if (testDispatcher) {
        dispatcher = std::make_shared<QXLAgentTestDispatcher>();
    } else {
        host.setConfiguration(config.tree.get());
        // Agent requests an operator sends to this node run in its operators;
        // those to a configured peer's node go to that agent.
        // What operators post, and the host's own records, go to the events file.
        const auto post = [events, hasFile = !config.eventsFile.empty()](const QXL::QXLMessage& message) {
            if (hasFile && events->append(message) < 0)
                QXL_LOG(LOG).put(QXL::LOG_WARNING, "A posted message was lost: %s", QXL::getErrorMessage());
        };
        QXL::setAgentTransport(std::make_shared<QXLAgentPeerTransport>(
            std::make_shared<QXLAgentHostTransport>(std::make_shared<QXL::QXLOperatorHostTransport>(host), post),
            access.peers));
        if (!config.eventsFile.empty())
            host.setPostSink([post](const QXL::QXLMessage& message, int) { post(message); });
        // The resident configuration operator fills the environment cache when
        // it starts, so the cache is on before any plug-in loads.
        QXL::setEnvCacheEnabled(true);
        if (startOperators(host, config) != 0) {
            const std::string why = QXL::getErrorMessage();
            stopOperators(host);
            return refuse(1, why);
        }
        host.startEventLoop();
        dispatcher = std::make_shared<QXLAgentOperatorDispatcher>(host);
    }

    QXLAgentServerOptions options;
    options.socketPath = config.socketPath;
    options.workers = config.workers;
    QXLAgentServer server(dispatcher, options);
    // Other agents' requests, when this agent serves peers.
    QXLAgentServerOptions peerOptions;
    peerOptions.tcpEndpoint = config.peers.listen;
    peerOptions.secretKey = config.peers.secretKey;
    peerOptions.workers = config.workers;
    peerOptions.peerKeys = access.peers->keys();
    auto peerDispatcher = std::make_shared<QXLAgentPeerDispatcher>(dispatcher, config.nodeId, access.peers);
    peerDispatcher->setLogins(access.logins);
    QXLAgentServer peerServer(peerDispatcher, peerOptions);
    if (!peerOptions.tcpEndpoint.empty())
        access.peerServer = &peerServer;
    // Peers are served before the socket appears, so that whoever waits for
    // the socket finds the peers' endpoint bound as well.
    if ((!peerOptions.tcpEndpoint.empty() && peerServer.start() != 0) || server.start() != 0) {
        const std::string why = QXL::getErrorMessage();
        peerServer.stop();
        server.stop();
        stopOperators(host);
        return refuse(1, why);
    }

    // Between signals the main thread gives the memory that other threads
    // freed back to the system every half minute: what a burst freed (the
    // start-up read of every VM, a large answer) would otherwise stay in the
    // process's RSS, with 1,000 VMs about a third of it.
    const timespec releasePeriod{30, 0};
    int received = 0;
    for (;;) {
        const int got = sigtimedwait(&stopSignals, nullptr, &releasePeriod);
        if (got < 0) {
            if (errno == EAGAIN)
                releaseFreedMemory();
            continue;
        }
        received = got;
        if (received != SIGHUP)
            break;
        if (!testDispatcher)
            reloadConfiguration(host, config, configPath, access);
    }
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopping on signal %d", received);
    peerServer.stop();
    server.stop();
    stopOperators(host);
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopped");
    return 0;
}
