// Requests to another agent component, over a pluggable transport.
//
// A request message carries one command in the agent's message layout: the
// headers "target" (the component or operator, such as "service_hub") and
// "command", a new message id, and the arguments as its tree. The answer
// carries the headers "code" (0: success), "text" (the failure text) and
// "error" = "1" on every failure (an answer with it fails even with code 0),
// and the result as its tree; it takes the request's message id. This is the
// layout the agent host and the operator frame answer in. Progress notices
// arrive before the answer and go to the request context's handler.
//
// The process has one transport (setAgentTransport); until the agent host
// installs its own, QXLLocalAgentTransport serves components registered in this
// process, which is also how tests stand in for other components.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLRequestModificator.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {

typedef std::function<void(const QXLRequestProgressData&)> QXLProgressSink;

class QXLAgentTransport {
public:
    virtual ~QXLAgentTransport() = default;
    // Delivers request to the component target of the agent eid (the invalid or
    // local id: this agent) and fills answer. 0 when an answer came back (its
    // code may still be a failure); non-zero with the error text set otherwise.
    virtual int send(const QXLEID& eid, const std::string& target, const QXLMessage& request,
                     QXLMessage& answer, const QXLProgressSink& progress) = 0;
};

// How long the agent requests this thread sends may wait, while the scope
// lives: at most totalS seconds in all and idleS seconds without a progress
// notice or the answer (0: no limit). A transport that waits on another agent
// keeps to them; requests served in this process run on the sending thread
// and have no wait of their own.
struct QXLAgentWaitLimits {
    int totalS = 0;
    int idleS = 0;
};

class QXLAgentWaitScope {
public:
    explicit QXLAgentWaitScope(const QXLAgentWaitLimits& limits);
    ~QXLAgentWaitScope();
    QXLAgentWaitScope(const QXLAgentWaitScope&) = delete;
    QXLAgentWaitScope& operator=(const QXLAgentWaitScope&) = delete;

    // The limits of this thread (none outside any scope).
    static QXLAgentWaitLimits current();

private:
    QXLAgentWaitLimits m_previous;
};

// The login token a node gave, sent with the agent requests this thread
// sends to that node while the scope lives (QXLRequestAgent installs it around
// each send). A transport to a peer passes it as the request's login; requests
// served in this process never see it.
class QXLAgentLoginScope {
public:
    QXLAgentLoginScope(const QXLEID& node, const std::string& token);
    ~QXLAgentLoginScope();
    QXLAgentLoginScope(const QXLAgentLoginScope&) = delete;
    QXLAgentLoginScope& operator=(const QXLAgentLoginScope&) = delete;

    // The token this thread sends to node (empty: none).
    static std::string tokenFor(const QXLEID& node);

private:
    QXLEID m_previousNode;
    std::string m_previousToken;
};

// An access provider that carries the login a node gave (the transfers'
// QXLHaulNodeAccess): an agent request made on it to that node sends the token.
class QXLAgentLoginAccess {
public:
    virtual ~QXLAgentLoginAccess() = default;
    virtual const QXLEID& loginNode() const = 0;
    virtual const std::string& loginToken() const = 0;
};

void setAgentTransport(std::shared_ptr<QXLAgentTransport> transport);
std::shared_ptr<QXLAgentTransport> getAgentTransport();

// The addresses under which this agent knows the nodes it reaches: the host
// names and addresses that mean this node, and each listed peer's node with
// the host it serves peers on. The agent host sets them from its configuration
// (setAgentNodeAddresses); until then this node is its loopback names only and
// no peer is known.
struct QXLAgentNodeAddresses {
    std::vector<std::string> ownHosts;
    std::vector<std::pair<QXLEID, std::string>> peerHosts;

    // The node address names, compared without case and without the brackets
    // of an IPv6 address: 1 for this node (node = this agent's id), 0 for the
    // one peer whose host it is (node = its id), -1 with the error text when
    // it names no node or more than one.
    int resolve(const std::string& address, QXLEID& node) const;
};

void setAgentNodeAddresses(const QXLAgentNodeAddresses& addresses);
QXLAgentNodeAddresses getAgentNodeAddresses();

// Serves requests to components of this process. Each request and answer
// travels as text, as it would over a wire.
class QXLLocalAgentTransport : public QXLAgentTransport {
public:
    // Runs one command: reads args, writes result, answers the code and, on
    // failure, the text; may report progress.
    typedef std::function<int(const std::string& command, const QXLMessageIterator& args,
                              QXLMessageIterator& result, std::string& text, const QXLProgressSink& progress)>
        Component;

    // Registers (or with an empty function removes) the component of name.
    void serve(const std::string& target, Component component);

    int send(const QXLEID& eid, const std::string& target, const QXLMessage& request, QXLMessage& answer,
             const QXLProgressSink& progress) override;

private:
    std::mutex m_mutex;
    std::map<std::string, Component> m_components;
};

// The framework's agent request: builds commands and sends them.
class QXLRequestAgent : public virtual QXLRequest {
public:
    QXLRequestAgent(const QXLEID& eid, QXLAccessProviderSP access);
    ~QXLRequestAgent() override;

    void setTarget(const std::string& name) { m_target = name; }
    const std::string& getTarget() const { return m_target; }
    const QXLEID& getEID() const { return m_eid; }
    QXLAccessProviderSP access() const { return m_access; }

    // The login token of the node sent with every command (empty: none; set
    // at construction from an access provider that is a QXLAgentLoginAccess
    // of that node). Never logged.
    void setLoginToken(const std::string& token) { m_login = token; }
    const std::string& getLoginToken() const { return m_login; }

    // Commands ended inside a transaction are sent by endTransaction, in order.
    int beginTransaction();
    // Sends the commands of the transaction with handler (when given) receiving
    // their progress; the first failing command's result ends it.
    int endTransaction(QXLRequestHandlerSP handler);

    // A new command; the iterator it answers stands at the top of the command's
    // argument tree and belongs to the caller. The command id is the caller's
    // own; it does not travel.
    QXLMessageIterator* beginCommand(const std::string& command, int id, const std::string& target);
    QXLMessageIterator* beginCommandInternal(int id, const std::string& target);
    QXLMessageIterator* addCommand(QXLMessageIterator* it, const std::string& command, int id,
                                   const std::string& target);
    // Sends the command begun last (or queues it inside a transaction) and reads
    // the answer's result with reader, which the request owns from now on.
    // 0 when the answer arrived with code 0 and was read; otherwise the answer's
    // code or -1, with the error text set.
    int endCommandWithAnswer(QXLMsgReader* reader);

private:
    struct Command {
        std::shared_ptr<QXLMessage> message;
        std::string target;
        std::unique_ptr<QXLMsgReader> reader;
    };
    int send(Command& command);

    QXLEID m_eid;
    QXLAccessProviderSP m_access;
    std::string m_login;
    std::string m_target;
    bool m_inTransaction = false;
    std::shared_ptr<QXLMessage> m_building;
    std::string m_buildingTarget;
    std::vector<Command> m_queued;
};

// The agent-side request frame: the options go to the request context, the
// transactions to the agent request R.
template <class X, class R = QXLRequestAgent>
class QXLRequestModificatorAgent : public QXLRequestModificatorImpl<X>, public R {
public:
    QXLRequestModificatorAgent(const QXLEID& eid, QXLAccessProviderSP access) : R(eid, access) {}
    int beginTransaction() override { return R::beginTransaction(); }
    int endTransaction(QXLRequestHandlerSP handler) override { return R::endTransaction(handler); }
};

// A bare agent request for sending commands by hand.
class QXLRawRequestAgent : public QXLRequestModificatorAgent<QXLRawRequestAgent> {
public:
    QXLRawRequestAgent(const QXLEID& eid, QXLAccessProviderSP access)
        : QXLRequestModificatorAgent<QXLRawRequestAgent>(eid, access)
    {
    }
    QXLRawRequestAgent* getThis() override { return this; }
};

}  // namespace QXL
