// Logging into a node: the peer dispatcher checks the account and gives a
// token bound to the sending peer's key; QXLHaulLogin sends the login through
// the agent transport, as the connection step of a transfer does.
#include "../agent/agent_test_support.h"

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentPeers.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLLogCapture.h>

#include <gtest/gtest.h>

using namespace QXLAgent;

namespace {

const char* const PASSWORD = "Pa55word-in-no-log";

// Serves nothing but logins (any other request is an unknown operator).
class NoOperators : public QXLAgentDispatcher {
public:
    void dispatch(const QXLAgentRequest& request, const ProgressReporter&, QXLAgentAnswer& answer) override
    {
        answerUnknownOperator(request, answer);
    }
};

// Delivers agent requests to a peer dispatcher as text, as sent by the peer of
// senderKey.
class PeerLink : public QXL::QXLAgentTransport {
public:
    PeerLink(QXLAgentPeerDispatcher& dispatcher, std::string node) : m_dispatcher(dispatcher), m_node(std::move(node)) {}
    int send(const QXL::QXLEID&, const std::string& target, const QXL::QXLMessage& request, QXL::QXLMessage& answer,
             const QXL::QXLProgressSink&) override
    {
        QXLAgentRequest received;
        if (decode(request.toString(), received) != 0)
            return -1;
        received.target = target;
        received.node = m_node;
        received.senderKey = senderKey;
        QXLAgentAnswer out;
        out.id = received.id;
        out.result = newMessage();
        m_dispatcher.dispatch(received, [](const QXL::QXLRequestProgressData&) {}, out);
        std::string text;
        return encode(out, text) == 0 ? answer.load(text, 0) : -1;
    }
    std::string senderKey;

private:
    QXLAgentPeerDispatcher& m_dispatcher;
    std::string m_node;
};

QXL::QXLEID nodeId(const char* text)
{
    QXL::QXLEID id;
    EXPECT_EQ(0, id.fromString(text));
    return id;
}

class NodeLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        QXLAgentAccounts accounts;
        std::string hash;
        ASSERT_EQ(0, QXLAgentAccounts::hashPassword(PASSWORD, hash));
        ASSERT_EQ(0, accounts.add("operator", hash));
        logins = std::make_shared<QXLAgentLogins>(accounts);
        QXLAgentPeer listed;
        listed.node = caller;
        listed.publicKey = callerKeys.publicKey;
        QXLAgentPeer second;
        second.node = nodeId("d1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        second.publicKey = secondKeys.publicKey;
        peers.peers = {listed, second};
        dispatcher.reset(new QXLAgentPeerDispatcher(std::make_shared<NoOperators>(), self, peers));
        dispatcher->setLogins(logins);
        link = std::make_shared<PeerLink>(*dispatcher, self.toString());
        QXL::setAgentTransport(link);
    }
    void TearDown() override { QXL::setAgentTransport(nullptr); }

    QXL::QXLEID self = nodeId("a1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
    QXL::QXLEID caller = nodeId("b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
    agenttest::KeyPair callerKeys = agenttest::KeyPair::make();
    agenttest::KeyPair secondKeys = agenttest::KeyPair::make();
    QXLAgentPeerConfig peers;
    std::shared_ptr<QXLAgentLogins> logins;
    std::unique_ptr<QXLAgentPeerDispatcher> dispatcher;
    std::shared_ptr<PeerLink> link;
};

TEST_F(NodeLogin, ALoginGivesATokenBoundToTheCallersKey)
{
    const int level = QXL::debugLevel();
    QXL::setDebugLevel(4);
    QXL::LogCapture log;
    struct Case {
        const char* what;
        std::string key, user, password;
        int result;
        const char* text;
    } const cases[] = {
        {"right password", callerKeys.publicKey, "operator", PASSWORD, 0, ""},
        {"wrong password", callerKeys.publicKey, "operator", "Pa55word-in-no-lo", 401,
         "The user name or the password is wrong"},
        {"unknown user", callerKeys.publicKey, "admin", PASSWORD, 401, "The user name or the password is wrong"},
        {"missing user", callerKeys.publicKey, "", PASSWORD, -1, "A user name is required for 192.0.2.7"},
        {"unlisted peer", agenttest::KeyPair::make().publicKey, "operator", PASSWORD, ANSWER_UNKNOWN_PEER,
         "The sending agent is not a listed peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link->senderKey = c.key;
        std::string token = "stale";
        QXL::clearErrorMessage();
        EXPECT_EQ(c.result, QXL::QXLHaulLogin(self, "192.0.2.7", c.user, c.password, token));
        if (c.result != 0) {
            EXPECT_STREQ(c.text, QXL::getErrorMessage());
            EXPECT_EQ("", token);
            continue;
        }
        ASSERT_EQ(64u, token.size());
        EXPECT_TRUE(logins->holds(token, callerKeys.publicKey));
        EXPECT_FALSE(logins->holds(token, secondKeys.publicKey)) << "another peer cannot use the token";
        EXPECT_FALSE(logins->holds(token, ""));
    }
    EXPECT_FALSE(log.records().empty()) << "refusals are logged";
    for (const QXL::LogRecord& record : log.records())
        EXPECT_EQ(std::string::npos, record.text.find(PASSWORD)) << record.text;
    QXL::setDebugLevel(level);
}

TEST_F(NodeLogin, EachLoginHasItsOwnTokenAndTheOldestGoesAtTheLimit)
{
    QXLAgentAccounts accounts;
    std::string hash;
    ASSERT_EQ(0, QXLAgentAccounts::hashPassword(PASSWORD, hash));
    ASSERT_EQ(0, accounts.add("operator", hash));
    QXLAgentLogins bounded(accounts, 2);
    std::string first, second, third;
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-1", first));
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-1", second));
    EXPECT_NE(first, second);
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-2", third));
    EXPECT_FALSE(bounded.holds(first, "key-1")) << "the oldest token went";
    EXPECT_TRUE(bounded.holds(second, "key-1"));
    EXPECT_TRUE(bounded.holds(third, "key-2"));
    EXPECT_EQ(-1, bounded.login("operator", PASSWORD, "", first)) << "no login without a peer key";
}

TEST_F(NodeLogin, ThisNodeNeedsNoLoginAndANodeWithoutAccountsRefusesAll)
{
    std::string token = "stale";
    for (const QXL::QXLEID& node : {QXL::QXLEID(), QXL::QXLEID::EID_LOCAL}) {
        EXPECT_EQ(0, QXL::QXLHaulLogin(node, "127.0.0.1", "", "", token));
        EXPECT_EQ("", token);
    }

    dispatcher->setLogins(nullptr);
    link->senderKey = callerKeys.publicKey;
    EXPECT_EQ(401, QXL::QXLHaulLogin(self, "192.0.2.7", "operator", PASSWORD, token));
}

}  // namespace
