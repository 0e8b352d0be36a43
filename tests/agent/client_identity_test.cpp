// Who sent a request: a peer's requests run with the node of the listed peer
// whose key passed the handshake as their client, and the rights of that
// client decide; local requests run with a local client. A peer's request
// runs only with a login token of its own key or a grant of the operator and
// command; anything else is refused with 401 before the operators.
#include "agent_test_support.h"

#include <QXLAgent/QXLAgentPeers.h>
#include <QXLAgent/QXLAgentServer.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLSecurity.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace QXLAgent;
using agenttest::makeRequest;

namespace {

// Answers with the request's client and whether it holds right 72.
class WhoDispatcher : public QXLAgentDispatcher {
public:
    // Writes three named values into the answer's result message: the current client scope as text
    // under "client", "yes" or "no" for right 72 under "right72", and the scope's granted value
    // under "granted". All three are read while dispatch runs, so they show the scope the peer
    // dispatcher set up around this inner call, not the one in force after it returns.
    void dispatch(const QXLAgentRequest&, const ProgressReporter&, QXLAgentAnswer& answer) override {
        std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
        it->putValue(QXL::QXLClientScope::current().toString(), std::string("client"));
        it->putValue(std::string(QXL::Security::can(72) ? "yes" : "no"), std::string("right72"));
        it->putValue(QXL::QXLClientScope::current().granted(), std::string("granted"));
    }
};

// Starts from an empty string, so an answer with no result message reads as "". The refused rows
// of the table below expect "" for all three names, which is how they show that WhoDispatcher
// never ran.
std::string resultOf(const QXLAgentAnswer& answer, const char* name) {
    std::string value;
    if (answer.result)
        std::unique_ptr<QXL::QXLMessageIterator>(answer.result->createIterator())->getValue(value, std::string(name));
    return value;
}

// A failed parse is recorded as a test failure, but the id is still returned so the test can go on
// and report more.
QXL::QXLEID node(const char* text) {
    QXL::QXLEID id;
    EXPECT_EQ(0, id.fromString(text));
    return id;
}

class ClientIdentity : public ::testing::Test {
protected:
    // Three nodes are set up: this agent, a trusted peer and an other peer, each peer paired with
    // its own fresh key. Operator "test" is granted to trusted for "who" only and to other for
    // "when" only. Operator "probe" is granted to other with an empty command list, which the
    // table below expects to admit any command. The "operator" account logs in twice, once bound
    // to each peer key. Right 72 is given to the trusted node alone, through the process-wide
    // access rights.
    void SetUp() override {
        self = node("a1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        trusted.node = node("b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        trusted.publicKey = trustedKeys.publicKey;
        other.node = node("c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        other.publicKey = otherKeys.publicKey;
        peers.peers = {trusted, other};
        peers.grants = {QXLAgentGrant{trusted.node, "test", {"who"}}, QXLAgentGrant{other.node, "test", {"when"}},
                        QXLAgentGrant{other.node, "probe", {}}};
        QXLAgentAccounts accounts;
        std::string hash;
        EXPECT_EQ(0, QXLAgentAccounts::hashPassword("gate-pw", hash));
        EXPECT_EQ(0, accounts.add("operator", hash));
        logins = std::make_shared<QXLAgentLogins>(accounts);
        EXPECT_EQ(0, logins->login("operator", "gate-pw", otherKeys.publicKey, otherToken));
        EXPECT_EQ(0, logins->login("operator", "gate-pw", trustedKeys.publicKey, trustedToken));
        QXL::QXLRights rights;
        rights.allowPeer(trusted.node, {72});
        QXL::setAccessRights(rights);
    }
    // Puts back a default QXLRights, so the peer right set in SetUp does not carry into later
    // tests in the same process.
    void TearDown() override { QXL::setAccessRights(QXL::QXLRights()); }

    QXL::QXLEID self;
    // Initialised per fixture instance, so each test runs with new key pairs.
    agenttest::KeyPair trustedKeys = agenttest::KeyPair::make();
    agenttest::KeyPair otherKeys = agenttest::KeyPair::make();
    QXLAgentPeer trusted, other;
    QXLAgentPeerConfig peers;
    std::shared_ptr<QXLAgentLogins> logins;
    std::string otherToken, trustedToken;
};

TEST_F(ClientIdentity, APeersRequestRunsWithThePeerOfItsKey) {
    // The peer dispatcher sits in front of WhoDispatcher. setLogins must come before any dispatch
    // so that login tokens can be checked against the shared logins.
    QXLAgentPeerDispatcher dispatcher(std::make_shared<WhoDispatcher>(), self, peers);
    dispatcher.setLogins(logins);
    // Each row holds what the request carries (handshake key, target operator, command, login
    // token) and what is expected (client text, right72, granted, answer code). The trusted peer's
    // "when" row is refused although that node holds right 72, so access rights play no part in
    // admission. The "its own login" row expects an empty granted value: a login admits a request
    // without any grant.
    const struct {
        const char* what;
        std::string key, target, command, login;
        std::string client;
        const char* right;
        const char* granted;
        int code;
    } cases[] = {
        {"trusted peer by its grant", trustedKeys.publicKey, "test", "who", "", "peer " + trusted.node.toString(),
         "yes", "test", 0},
        {"a command its grant does not name", trustedKeys.publicKey, "test", "when", "", "", "", "", 401},
        {"an operator granted with every command", otherKeys.publicKey, "probe", "anything", "",
         "peer " + other.node.toString(), "no", "probe", 0},
        {"no login, no grant", otherKeys.publicKey, "test", "who", "", "", "", "", 401},
        {"its own login", otherKeys.publicKey, "test", "who", otherToken, "peer " + other.node.toString(), "no", "",
         0},
        {"another peer's login", otherKeys.publicKey, "test", "who", trustedToken, "", "", "", 401},
        {"a login this node never gave", otherKeys.publicKey, "test", "who", std::string(64, 'e'), "", "", "", 401},
        {"no key", "", "test", "who", "", "", "", "", ANSWER_UNKNOWN_PEER},
        {"a key no peer has", agenttest::KeyPair::make().publicKey, "test", "who", otherToken, "", "", "",
         ANSWER_UNKNOWN_PEER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no server in this test, senderKey stands for the key that passed the handshake. The
        // request names this agent's own node.
        QXLAgentRequest request = makeRequest(c.target, c.command);
        request.node = self.toString();
        request.senderKey = c.key;
        request.login = c.login;
        QXLAgentAnswer answer;
        // WhoDispatcher writes into answer.result, so a message has to be there before dispatch.
        answer.result = newMessage();
        dispatcher.dispatch(request, ProgressReporter(), answer);
        EXPECT_EQ(c.code, answer.code);
        EXPECT_EQ(c.client, resultOf(answer, "client"));
        EXPECT_EQ(c.right, resultOf(answer, "right72"));
        EXPECT_EQ(c.granted, resultOf(answer, "granted"));
        // Only refused rows carry this text, and it quotes the target operator of the row.
        if (c.code == 401) {
            EXPECT_EQ("The operator '" + c.target + "' runs a peer's request only with a login of this node or a "
                      "grant in this node's configuration",
                      answer.text);
        }
        // This holds for refused rows as well, so the dispatcher puts the local scope back on
        // every path before it returns.
        EXPECT_TRUE(QXL::QXLClientScope::current().isLocal()) << "the client ends with the request";
    }

    // A logout ends the login of that key only; then the request is refused.
    for (const std::string* token : {&trustedToken, &otherToken}) {
        // Both logouts are sent with the other key. The one carrying the trusted peer's token
        // still answers 0, but as checked below it leaves that login in place.
        QXLAgentRequest logout = makeRequest(QXLAgentPeerDispatcher::LOGIN_TARGET,
                                             QXLAgentPeerDispatcher::LOGOUT_COMMAND);
        logout.node = self.toString();
        logout.senderKey = otherKeys.publicKey;
        logout.login = *token;
        QXLAgentAnswer answer;
        answer.result = newMessage();
        dispatcher.dispatch(logout, ProgressReporter(), answer);
        EXPECT_EQ(0, answer.code);
    }
    // holds checks a token together with the key it was issued to.
    EXPECT_FALSE(logins->holds(otherToken, otherKeys.publicKey));
    EXPECT_TRUE(logins->holds(trustedToken, trustedKeys.publicKey)) << "another key's logout ends nothing of it";
}

// A login unused for longer than the idle limit has ended.
TEST_F(ClientIdentity, ALoginEndsWhenUnusedForTheIdleLimit) {
    // A separate accounts object, so this test depends on nothing the fixture logged in.
    QXLAgentAccounts accounts;
    std::string hash, token;
    ASSERT_EQ(0, QXLAgentAccounts::hashPassword("gate-pw", hash));
    ASSERT_EQ(0, accounts.add("operator", hash));
    QXLAgentLogins expiring(accounts, 16, std::chrono::seconds(-1));  // every login is past the limit at once
    ASSERT_EQ(0, expiring.login("operator", "gate-pw", otherKeys.publicKey, token));
    // The login just made is already reported as ended, because the idle limit is below zero.
    EXPECT_FALSE(expiring.holds(token, otherKeys.publicKey));
}

// Over the wire: the key that passed the handshake names the peer, and a
// login token sent with the request opens it.
TEST_F(ClientIdentity, TheHandshakeKeyReachesThePeerDispatcher) {
    // The server's own key pair. Each client needs its public key to make the handshake.
    const agenttest::KeyPair agent = agenttest::KeyPair::make();
    // A result of 0 means no free port was found, hence the assertion on the next line.
    const int port = agenttest::freeLoopbackPort();
    ASSERT_NE(0, port);
    QXLAgentServerOptions options;
    options.tcpEndpoint = "tcp://127.0.0.1:" + std::to_string(port);
    options.secretKey = agent.secretKey;
    // Only these two client keys are accepted in the server's handshake.
    options.peerKeys = {trustedKeys.publicKey, otherKeys.publicKey};
    auto dispatcher = std::make_shared<QXLAgentPeerDispatcher>(std::make_shared<WhoDispatcher>(), self, peers);
    dispatcher->setLogins(logins);
    QXLAgentServer server(dispatcher, options);
    ASSERT_EQ(0, server.start()) << QXL::getErrorMessage();
    // One pass per peer key pair. Each client opens its own connection and handshakes with that
    // pair's keys.
    for (const auto* keys : {&trustedKeys, &otherKeys}) {
        QXLAgentClient client(QXLAgentPeerEndpoint{options.tcpEndpoint, agent.publicKey, keys->publicKey,
                                                   keys->secretKey, ""});
        QXLAgentRequest request = makeRequest("test", "who");
        request.node = self.toString();
        request.senderKey = otherKeys.publicKey;  // not sent: only the handshake counts
        // The trusted peer by its grant; the other by its login, which travels with the request.
        if (keys == &otherKeys)
            request.login = otherToken;
        QXLAgentAnswer answer;
        // A non-zero result means the call itself failed, for example in the handshake, as opposed
        // to a refusal carried in the answer.
        ASSERT_EQ(0, client.call(request, answer, ProgressHandler(), 30000)) << QXL::getErrorMessage();
        const QXLAgentPeer& expected = keys == &trustedKeys ? trusted : other;
        // The expected peer follows from the handshake key alone. senderKey names the other peer
        // in both passes, yet the trusted pass must report the trusted node.
        EXPECT_EQ("peer " + expected.node.toString(), resultOf(answer, "client"));
        // Only the trusted node was given right 72 in SetUp.
        EXPECT_EQ(keys == &trustedKeys ? "yes" : "no", resultOf(answer, "right72"));
    }
    server.stop();
}

}  // namespace
