// Requests between agents.
#include <QXLAgent/QXLAgentPeers.h>

#include <QXLAgent/QXLAgentTestDispatcher.h>

#include "QXLAgentHostShared.h"

#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLUtils.h>

namespace QXLAgent {

namespace {

// The host of "tcp://HOST:PORT" ("" for anything else).
std::string hostOfEndpoint(const std::string& endpoint) {
    const std::string scheme = "tcp://";
    const size_t colon = endpoint.rfind(':');
    if (endpoint.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos || colon <= scheme.size())
        return std::string();
    return endpoint.substr(scheme.size(), colon - scheme.size());
}

}  // namespace

// The public keys are taken in the order of the current peer list, and keys that repeat stay
// repeated.
std::vector<std::string> QXLAgentPeerList::keys() const {
    std::vector<std::string> keys;
    for (const QXLAgentPeer& peer : current()->peers)
        keys.push_back(peer.publicKey);
    return keys;
}

QXL::QXLAgentNodeAddresses nodeAddressesOf(const QXLAgentConfig& config) {
    QXL::QXLAgentNodeAddresses addresses;
    addresses.ownHosts = {"localhost", "127.0.0.1", "::1"};
    const std::string listen = hostOfEndpoint(config.peers.listen);
    if (!listen.empty())
        addresses.ownHosts.push_back(listen);
    if (!config.simulatorListen.empty())
        addresses.ownHosts.push_back(config.simulatorListen);
    for (const QXLAgentPeer& peer : config.peers.peers) {
        const std::string host = hostOfEndpoint(peer.endpoint);
        if (!host.empty())
            addresses.peerHosts.emplace_back(peer.node, host);
    }
    return addresses;
}

int QXLAgentPeerTransport::send(const QXL::QXLEID& eid, const std::string& target, const QXL::QXLMessage& request,
                                QXL::QXLMessage& answer, const QXL::QXLProgressSink& progress) {
    // This one snapshot supplies both the peer lookup and this node's key pair for the client
    // below. Holding it keeps the pointer to peer valid while it is used.
    const std::shared_ptr<const QXLAgentPeerConfig> peers = m_peers->current();
    // Invalid EIDs, the local EID and this node's own EID never go to a peer. Neither do EIDs that
    // are not listed; all of these are served by m_local.
    const QXLAgentPeer* peer = eid.isValid() && eid != QXL::QXLEID::EID_LOCAL &&
                                       eid != QXL::QXLConfiguration::getLocalEID()
                                   ? peers->find(eid)
                                   : nullptr;
    if (peer == nullptr)
        return m_local->send(eid, target, request, answer, progress);

    const std::string node = eid.toString();
    QXLAgentRequest sent;
    // The request is decoded again from its text form so that target, node and login can be set on
    // it. A decode failure keeps its own message inside the one set here.
    if (decode(request.toString(), sent) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("The request to the agent %s can't be sent: %s", node.c_str(), why.c_str());
        return -1;
    }
    sent.target = target;
    sent.node = node;
    sent.login = QXL::QXLAgentLoginScope::tokenFor(eid);
    QXLAgentClient client(QXLAgentPeerEndpoint{peer->endpoint, peer->publicKey, peers->publicKey, peers->secretKey, node});
    QXLAgentAnswer received;
    // The limits of the sending stage (none for other requests).
    const QXL::QXLAgentWaitLimits limits = QXL::QXLAgentWaitScope::current();
    // Wait limits are in seconds and the client takes milliseconds, so totalS = 30 gives 30000. A
    // limit of zero or less is passed as -1.
    const int result = client.call(
        sent, received,
        [&progress](const QXLAgentProgress& notice) {
            // When the caller gave no progress sink, notices are simply dropped.
            if (progress)
                progress(notice.data);
        },
        limits.totalS > 0 ? limits.totalS * 1000 : -1, limits.idleS > 0 ? limits.idleS * 1000 : -1);
    std::string text;
    // Both a failed call and an answer that cannot be encoded back to text return -1, with a
    // message that names the node.
    if (result != 0 || encode(received, text) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("The agent %s can't be reached: %s", node.c_str(), why.c_str());
        return -1;
    }
    return answer.load(text, 0);
}

void QXLAgentPeerDispatcher::dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                                      QXLAgentAnswer& answer) {
    QXL::QXLEID node;
    // The node check comes before any key check, so a request meant for another node fails with
    // ANSWER_WRONG_NODE even when it comes from a listed peer.
    if (node.fromString(request.node) != 0 || node != m_node) {
        answer.fail(ANSWER_WRONG_NODE, "This agent is not the node " + QXL::quoted(request.node));
        return;
    }
    const std::shared_ptr<const QXLAgentPeerConfig> peers = m_peers->current();
    const QXLAgentPeer* sender = nullptr;
    // An empty sender key never matches a peer. When two peers share a key, the last one listed is
    // taken as the sender.
    for (const QXLAgentPeer& peer : peers->peers)
        if (!request.senderKey.empty() && peer.publicKey == request.senderKey)
            sender = &peer;
    if (sender == nullptr) {
        answer.fail(ANSWER_UNKNOWN_PEER, "The sending agent is not a listed peer");
        return;
    }
    // The login target is handled before the grant check, so any listed peer can log in or log
    // out.
    if (request.target == LOGIN_TARGET) {
        login(request, answer);
        return;
    }
    // A peer runs nothing but its login unless the request carries a login of
    // this node made with the peer's own key, or this node's configuration
    // grants the peer's node that command of that operator. The login is in
    // use until the request ends.
    QXL::QXLClientIdentity client = QXL::QXLClientIdentity::peer(sender->node, request.senderKey);
    // A login is only tried when the request carries one and a logins store exists. A default Use
    // counts as no login.
    const QXLAgentLogins::Use used =
        !request.login.empty() && m_logins ? m_logins->use(request.login, request.senderKey) : QXLAgentLogins::Use();
    if (!used) {
        if (!peers->granted(sender->node, request.target, request.command)) {
            QXL_LOG(LOG).put(QXL::LOG_WARNING,
                             "Refused '%s' '%s' of the peer %s with the key %s: %s", QXL::shownText(request.target).c_str(),
                             QXL::shownText(request.command).c_str(), sender->node.toString().c_str(),
                             request.senderKey.c_str(),
                             request.login.empty() ? "no login and no grant" : "its login is not valid here "
                                                                               "and it has no grant");
            // A login that ended for a reason its peer cannot know says why.
            const std::string ended = !request.login.empty() && m_logins
                                          ? m_logins->endedWhy(request.login, request.senderKey)
                                          : std::string();
            answer.fail(PEER_REFUSED, !ended.empty() ? "The login this request carries has ended on this node: " + ended
                                                     : "The operator '" + QXL::shownText(request.target) + "' runs a peer's request "
                                                       "only with a login of this node or a grant in this node's "
                                                       "configuration");
            return;
        }
        // Without a valid login, the identity carries the grant for this one target only.
        client = client.withGrant(request.target);
    }
    // The client identity is in force for the inner dispatch and ends with this scope.
    QXL::QXLClientScope scope(client);
    m_inner->dispatch(request, progress, answer);
}

const char* const QXLAgentPeerDispatcher::LOGIN_TARGET = "agent_login";
const char* const QXLAgentPeerDispatcher::LOGIN_COMMAND = "login";
const char* const QXLAgentPeerDispatcher::LOGOUT_COMMAND = "logout";

void QXLAgentPeerDispatcher::login(const QXLAgentRequest& request, QXLAgentAnswer& answer) {
    // A logout always returns without filling in the answer.
    if (request.command == LOGOUT_COMMAND) {
        // Ends the request's login, if this peer holds it; nothing to end is no failure.
        if (m_logins && !request.login.empty())
            m_logins->logout(request.login, request.senderKey);
        return;
    }
    if (request.command != LOGIN_COMMAND) {
        answerUnknownCommand(request, answer);
        return;
    }
    std::string user, password, token;
    std::unique_ptr<QXL::QXLMessageIterator> args(request.args->createIterator());
    args->getValue(user, std::string("user"));
    args->getValue(password, std::string("password"));
    // When no user name is given, the request is refused with 400 before the logins store is
    // asked.
    if (user.empty()) {
        answer.fail(400, "A user name is required");
        return;
    }
    // Without a logins store, every login counts as LOGIN_WRONG and is refused.
    const int made = m_logins ? m_logins->login(user, password, request.senderKey, token) : QXLAgentLogins::LOGIN_WRONG;
    // The password is overwritten with NULs straight after the attempt, before any of the returns
    // below.
    password.assign(password.size(), '\0');
    // A full store passes its own error message on to the peer. Other failures get one generic
    // text that does not say whether the user or the password was wrong.
    if (made == QXLAgentLogins::LOGIN_FULL) {
        const std::string why = QXL::getErrorMessage();
        QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a login of the peer with the key %s: %s",
                         request.senderKey.c_str(), why.c_str());
        answer.fail(LOGINS_FULL, why);
        return;
    }
    if (made != 0) {
        QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a login of the peer with the key %s",
                         request.senderKey.c_str());
        answer.fail(LOGIN_REFUSED, "The user name or the password is wrong");
        return;
    }
    // On success, the login token is the only value in the result, under "token".
    std::unique_ptr<QXL::QXLMessageIterator> out(answer.result->createIterator());
    out->putValue(token, std::string("token"));
}

}  // namespace QXLAgent
