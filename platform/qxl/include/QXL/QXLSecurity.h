// Rights of the client of the current request.
//
// A request has a client: a local client of the agent's socket, or a peer
// agent (known by its node id, which its authenticated key names). Whoever
// serves a request installs its client on the serving thread for the time the
// request runs (QXLClientScope); code outside any request runs for the agent
// itself, a local client.
//
// The rights come from the agent's configuration ("/agent/rights"): local
// clients hold every right unless a list restricts them; a peer holds only the
// rights listed for its node. docs/agent-host.md has the key's format.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLRefCounter.h>

#include <map>
#include <set>
#include <string>

namespace QXL {

class QXLMessageIterator;

// Who sent a request.
class QXLClientIdentity {
public:
    // A local client (the default).
    QXLClientIdentity() = default;
    static QXLClientIdentity local() { return QXLClientIdentity(); }
    // A peer agent: its node and the public key it authenticated with (empty
    // when the key is not known, as for a client set by hand).
    static QXLClientIdentity peer(const QXLEID& node, const std::string& key = std::string())
    {
        QXLClientIdentity client;
        client.m_peer = true;
        client.m_node = node;
        client.m_key = key;
        return client;
    }

    bool isLocal() const { return !m_peer; }
    // The sending peer's node (the empty id for a local client).
    const QXLEID& node() const { return m_node; }
    // The sending peer's public key (empty for a local client). Logins given to
    // a peer are bound to it.
    const std::string& key() const { return m_key; }
    // "local" or "peer <node id>", for logs.
    std::string toString() const;

    // How the agent host let a peer's request in: by a grant of this node's
    // configuration for the request's operator (granted() names it), rather
    // than by a login. Operators an in-process request of it reaches keep it.
    QXLClientIdentity withGrant(const std::string& target) const
    {
        QXLClientIdentity client = *this;
        client.m_granted = target;
        return client;
    }
    const std::string& granted() const { return m_granted; }

private:
    bool m_peer = false;
    QXLEID m_node;
    std::string m_key;
    std::string m_granted;
};

// The client of the requests served on this thread while the scope lives; the
// client before it is back afterwards.
class QXLClientScope {
public:
    explicit QXLClientScope(const QXLClientIdentity& client);
    ~QXLClientScope();
    QXLClientScope(const QXLClientScope&) = delete;
    QXLClientScope& operator=(const QXLClientScope&) = delete;

    // The client of the request this thread serves (a local client outside any).
    static QXLClientIdentity current();

private:
    QXLClientIdentity m_previous;
    bool m_hadPrevious;
};

// Which client holds which right.
class QXLRights {
public:
    // Every right for local clients, none for peers.
    QXLRights() = default;

    bool allows(const QXLClientIdentity& client, int right) const;

    // Restricts local clients to the rights listed.
    void restrictLocal(const std::set<int>& rights)
    {
        m_localRestricted = true;
        m_local = rights;
    }
    void allowPeer(const QXLEID& node, const std::set<int>& rights) { m_peers[node] = rights; }

    // Reads "/agent/rights" of a configuration (top the message's top
    // element): "local" (a list of right numbers; absent: every right) and
    // "peer" elements (repeated: "node", the peer's node id, and "allow", its
    // list). A list is decimal numbers separated by blanks or commas; an empty
    // list holds no right. No "/agent/rights": the defaults. 0, or -1 with an
    // error text naming the key, and rights untouched.
    static int fromConfiguration(const QXLMessageIterator& top, QXLRights& rights);

private:
    bool m_localRestricted = false;
    std::set<int> m_local;
    std::map<QXLEID, std::set<int>> m_peers;
};

// The rights every check of the process reads (the agent host sets them from
// its configuration before it serves; until then the defaults).
void setAccessRights(const QXLRights& rights);
QXLRights getAccessRights();

// The framework's access checker of one client.
class QXLAccessChecker : public QXLRefCounter {
public:
    explicit QXLAccessChecker(const QXLClientIdentity& client) : m_client(client) {}

    // Whether the client holds right on node: 0 granted, non-zero refused
    // (with the error text). Only this agent's node (its id, the local or the
    // invalid id) is checked here; rights on any other node are refused.
    virtual int accessCheck(const QXLEID& node, int right);
    // The check of right for this node.
    int accessCheck(int right);

    const QXLClientIdentity& client() const { return m_client; }

    // The checker of the client of the current request.
    static boost::intrusive_ptr<QXLAccessChecker> getClientContext();

private:
    QXLClientIdentity m_client;
};

typedef boost::intrusive_ptr<QXLAccessChecker> QXLAccessCheckerSP;

namespace Security {
// The checker of the current request's client.
QXLAccessCheckerSP context();
// True exactly when context()->accessCheck(right) answers 0.
bool can(int right);
bool cannot(int right);
}  // namespace Security

}  // namespace QXL
