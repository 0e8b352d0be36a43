// Requests between agents: the agent transport that sends an operator's agent
// request to the peer agent of its node, and the dispatcher that serves what
// peers send.
#pragma once

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentServer.h>

#include <QXL/QXLRequestAgent.h>

#include <memory>
#include <mutex>

namespace QXLAgent {

// The listed peers and the grants in force (this agent's own key pair and
// listen address with them). A reload replaces them whole; each request
// reads one snapshot from its start to its end.
class QXLAgentPeerList {
public:
    explicit QXLAgentPeerList(QXLAgentPeerConfig peers)
        : m_current(std::make_shared<const QXLAgentPeerConfig>(std::move(peers))) {}
    std::shared_ptr<const QXLAgentPeerConfig> current() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_current;
    }
    void replace(QXLAgentPeerConfig peers) {
        auto next = std::make_shared<const QXLAgentPeerConfig>(std::move(peers));
        std::lock_guard<std::mutex> guard(m_mutex);
        m_current.swap(next);
    }
    // The public keys of the listed peers.
    std::vector<std::string> keys() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const QXLAgentPeerConfig> m_current;
};

// Requests to this node (the invalid, the local or this agent's own id) go to
// local; those to a configured peer's node go to that peer over tcp:// with
// CURVE (one connection per request; progress streams back); any other node
// goes to local too, which answers that it can't be reached. The peers are
// those the list holds when the request is sent.
class QXLAgentPeerTransport : public QXL::QXLAgentTransport {
public:
    QXLAgentPeerTransport(std::shared_ptr<QXL::QXLAgentTransport> local, std::shared_ptr<const QXLAgentPeerList> peers)
        : m_local(std::move(local)), m_peers(std::move(peers)) {}
    QXLAgentPeerTransport(std::shared_ptr<QXL::QXLAgentTransport> local, const QXLAgentPeerConfig& peers)
        : QXLAgentPeerTransport(std::move(local), std::make_shared<const QXLAgentPeerList>(peers)) {}
    int send(const QXL::QXLEID& eid, const std::string& target, const QXL::QXLMessage& request,
             QXL::QXLMessage& answer, const QXL::QXLProgressSink& progress) override;

private:
    std::shared_ptr<QXL::QXLAgentTransport> m_local;
    std::shared_ptr<const QXLAgentPeerList> m_peers;
};

// Serves the requests of peers through inner, after checking that each names
// this agent's node: one that names another gets ANSWER_WRONG_NODE. The
// request runs with the sending peer's node and the key it authenticated with
// as its client (QXLClientScope), the peer found by that key; a key no listed
// peer has is refused (ANSWER_UNKNOWN_PEER). Beside its login, a peer's
// request runs only when it carries a login token this node gave to that key
// (QXLAgentRequest::login), or when a grant of the configuration names the
// peer's node, the operator and the command (the client then carries the
// grant, QXLClientIdentity::granted); any other is refused with PEER_REFUSED
// before an operator sees it, logged with the peer's key. Peers and grants
// are those the list holds when the request arrives; a login token is in use
// (QXLAgentLogins::use) while its request runs.
class QXLAgentPeerDispatcher : public QXLAgentDispatcher {
public:
    QXLAgentPeerDispatcher(std::shared_ptr<QXLAgentDispatcher> inner, const QXL::QXLEID& node,
                           std::shared_ptr<const QXLAgentPeerList> peers)
        : m_inner(std::move(inner)), m_node(node), m_peers(std::move(peers)) {}
    QXLAgentPeerDispatcher(std::shared_ptr<QXLAgentDispatcher> inner, const QXL::QXLEID& node,
                           const QXLAgentPeerConfig& peers)
        : QXLAgentPeerDispatcher(std::move(inner), node, std::make_shared<const QXLAgentPeerList>(peers)) {}
    void dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                  QXLAgentAnswer& answer) override;

    // The operator and command of a login: arguments "user" and "password";
    // the answer's "token" is bound to the sending peer's key. A wrong name or
    // password: LOGIN_REFUSED; no user name: 400; a peer whose key holds its
    // bound of logins, each in use: LOGINS_FULL. Served by this dispatcher
    // (never by an operator) with the logins given here; without any, every
    // login is refused. LOGOUT_COMMAND ends the login the request carries.
    static const char* const LOGIN_TARGET;
    static const char* const LOGIN_COMMAND;
    static const char* const LOGOUT_COMMAND;
    enum { LOGIN_REFUSED = 401, PEER_REFUSED = 401, LOGINS_FULL = 503 };
    void setLogins(std::shared_ptr<QXLAgentLogins> logins) { m_logins = std::move(logins); }

private:
    void login(const QXLAgentRequest& request, QXLAgentAnswer& answer);

    std::shared_ptr<QXLAgentLogins> m_logins;
    std::shared_ptr<QXLAgentDispatcher> m_inner;
    QXL::QXLEID m_node;
    std::shared_ptr<const QXLAgentPeerList> m_peers;
};

// The addresses the connection step of transfers maps to nodes: this node is
// its loopback names, the host it serves peers on and its simulated host's
// listen address; each listed peer is the host of its address.
QXL::QXLAgentNodeAddresses nodeAddressesOf(const QXLAgentConfig& config);

}  // namespace QXLAgent
