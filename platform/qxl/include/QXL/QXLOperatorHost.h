// Runs operator plug-ins in this process: loads them, starts their operators
// through the registered factories, serves requests and stops everything again.
// The agent host program and the tests of operator plug-ins are built on it.
//
// A request is a message whose headers "target" and "command" name the
// operator and the command and whose tree holds the arguments. The answer is a
// message whose tree holds the result and whose headers hold "code", "text"
// and, on every error, "error" = "1" (docs/operator-frame.md).
#pragma once

#include <QXL/QXLLibrary.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLRequestAgent.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {

class QXLOperatorHost {
public:
    QXLOperatorHost();
    // Stops everything (shutdown).
    ~QXLOperatorHost();
    QXLOperatorHost(const QXLOperatorHost&) = delete;
    QXLOperatorHost& operator=(const QXLOperatorHost&) = delete;

    // The configuration every operator is given when it starts (a copy is kept;
    // null: none).
    void setConfiguration(const QXLMessage* config);
    // A new configuration while operators run (the agent's configuration file
    // reloaded): kept for operators started later, and given to every running
    // operator, whose reconfigure() then runs. Requests keep being served.
    void reconfigure(const QXLMessage* config);
    // Receives what operators post (events, reports), on the posting thread.
    void setPostSink(QXLPostSink sink);
    // The operators' event loop; its thread runs once startEventLoop is called
    // (tests may drive it with runDue instead).
    const QXLEventLoopSP& eventLoop() const { return m_loop; }
    void startEventLoop() { m_loop->start(); }

    // Loads the plug-in with RTLD_NOW | RTLD_GLOBAL (its static initialisers
    // register its operator factories), calls its initQXLPlugIn when it exports
    // one, and starts its resident operators. 0 on success; otherwise non-zero
    // with the error text set. A plug-in loaded before is not loaded again.
    int loadPlugIn(const std::string& path);
    // The names of the operators the plug-ins registered.
    std::vector<std::string> operatorNames() const;

    // The running operator of that name, started now when it is not yet
    // running; empty when no factory has that name or its start failed.
    QXLOperatorSP getOperator(const std::string& name);

    // Serves one request (targets and commands from the request's headers, or
    // given); the answer takes the request's message id. Returns the answer's
    // code: 0 on success, non-zero on every error.
    int dispatch(const QXLMessage& request, QXLMessage& answer, const QXLProgressSink& progress = QXLProgressSink());
    int dispatch(const std::string& target, const std::string& command, const QXLMessage& request,
                 QXLMessage& answer, const QXLProgressSink& progress = QXLProgressSink());

    // Stops every operator (disconnect, in reverse order of their start), calls
    // finiQXLPlugIn of each plug-in in reverse order of loading and stops the
    // event loop. Libraries stay mapped. Afterwards the host starts no operator
    // and answers every request with an error.
    void shutdown();

private:
    struct Running {
        std::string name;
        QXLOperatorSP op;
        QXLAccesserSP accesser;
    };
    struct PlugIn {
        std::string path;
        std::unique_ptr<QXLLibrary> library;
    };
    QXLAccesserSP accesserOf(const std::string& name);
    QXLAccesserSP start(const std::string& name);
    void forwardPost(const QXLMessage& message, int flags);

    QXLEventLoopSP m_loop;
    mutable std::mutex m_mutex;  // the tables and the configuration
    QXLMessage* m_configuration = nullptr;
    std::vector<PlugIn> m_plugIns;
    std::vector<Running> m_running;
    bool m_stopped = false;
    std::mutex m_sinkMutex;
    QXLPostSink m_postSink;
};

// The agent transport of a process that hosts operators: an agent request to
// this node (the invalid or the local node id) runs in the host's operator, on
// the requesting thread; other nodes are not reachable through it. The host
// must outlive the transport's use.
class QXLOperatorHostTransport : public QXLAgentTransport {
public:
    explicit QXLOperatorHostTransport(QXLOperatorHost& host) : m_host(host) {}
    int send(const QXLEID& eid, const std::string& target, const QXLMessage& request, QXLMessage& answer,
             const QXLProgressSink& progress) override;

private:
    QXLOperatorHost& m_host;
};

}  // namespace QXL
