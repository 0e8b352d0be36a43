// Who sent a request: a peer's requests run with the node of the listed peer
// whose key passed the handshake as their client, and the rights of that
// client decide; local requests run with a local client.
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
    void dispatch(const QXLAgentRequest&, const ProgressReporter&, QXLAgentAnswer& answer) override {
        std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
        it->putValue(QXL::QXLClientScope::current().toString(), std::string("client"));
        it->putValue(std::string(QXL::Security::can(72) ? "yes" : "no"), std::string("right72"));
    }
};

std::string resultOf(const QXLAgentAnswer& answer, const char* name) {
    std::string value;
    if (answer.result)
        std::unique_ptr<QXL::QXLMessageIterator>(answer.result->createIterator())->getValue(value, std::string(name));
    return value;
}

QXL::QXLEID node(const char* text) {
    QXL::QXLEID id;
    EXPECT_EQ(0, id.fromString(text));
    return id;
}

class ClientIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        self = node("a1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        trusted.node = node("b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        trusted.publicKey = trustedKeys.publicKey;
        other.node = node("c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        other.publicKey = otherKeys.publicKey;
        peers.peers = {trusted, other};
        QXL::QXLRights rights;
        rights.allowPeer(trusted.node, {72});
        QXL::setAccessRights(rights);
    }
    void TearDown() override { QXL::setAccessRights(QXL::QXLRights()); }

    QXL::QXLEID self;
    agenttest::KeyPair trustedKeys = agenttest::KeyPair::make();
    agenttest::KeyPair otherKeys = agenttest::KeyPair::make();
    QXLAgentPeer trusted, other;
    QXLAgentPeerConfig peers;
};

TEST_F(ClientIdentity, APeersRequestRunsWithThePeerOfItsKey) {
    QXLAgentPeerDispatcher dispatcher(std::make_shared<WhoDispatcher>(), self, peers);
    const struct {
        const char* what;
        std::string key;
        std::string client;
        const char* right;
        int code;
    } cases[] = {
        {"trusted peer", trustedKeys.publicKey, "peer " + trusted.node.toString(), "yes", 0},
        {"peer without rights", otherKeys.publicKey, "peer " + other.node.toString(), "no", 0},
        {"no key", "", "", "", ANSWER_UNKNOWN_PEER},
        {"a key no peer has", agenttest::KeyPair::make().publicKey, "", "", ANSWER_UNKNOWN_PEER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QXLAgentRequest request = makeRequest("test", "who");
        request.node = self.toString();
        request.senderKey = c.key;
        QXLAgentAnswer answer;
        answer.result = newMessage();
        dispatcher.dispatch(request, ProgressReporter(), answer);
        EXPECT_EQ(c.code, answer.code);
        EXPECT_EQ(c.client, resultOf(answer, "client"));
        EXPECT_EQ(c.right, resultOf(answer, "right72"));
        EXPECT_TRUE(QXL::QXLClientScope::current().isLocal()) << "the client ends with the request";
    }
}

// Over the wire: the key that passed the handshake names the peer.
TEST_F(ClientIdentity, TheHandshakeKeyReachesThePeerDispatcher) {
    const agenttest::KeyPair agent = agenttest::KeyPair::make();
    const int port = agenttest::freeLoopbackPort();
    ASSERT_NE(0, port);
    QXLAgentServerOptions options;
    options.tcpEndpoint = "tcp://127.0.0.1:" + std::to_string(port);
    options.secretKey = agent.secretKey;
    options.peerKeys = {trustedKeys.publicKey, otherKeys.publicKey};
    QXLAgentServer server(std::make_shared<QXLAgentPeerDispatcher>(std::make_shared<WhoDispatcher>(), self, peers),
                          options);
    ASSERT_EQ(0, server.start()) << QXL::getErrorMessage();
    for (const auto* keys : {&trustedKeys, &otherKeys}) {
        QXLAgentClient client(QXLAgentPeerEndpoint{options.tcpEndpoint, agent.publicKey, keys->publicKey,
                                                   keys->secretKey});
        QXLAgentRequest request = makeRequest("test", "who");
        request.node = self.toString();
        request.senderKey = otherKeys.publicKey;  // not sent: only the handshake counts
        QXLAgentAnswer answer;
        ASSERT_EQ(0, client.call(request, answer, ProgressHandler(), 30000)) << QXL::getErrorMessage();
        const QXLAgentPeer& expected = keys == &trustedKeys ? trusted : other;
        EXPECT_EQ("peer " + expected.node.toString(), resultOf(answer, "client"));
        EXPECT_EQ(keys == &trustedKeys ? "yes" : "no", resultOf(answer, "right72"));
    }
    server.stop();
}

}  // namespace
