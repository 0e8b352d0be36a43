// Logging into a node: the peer dispatcher checks the account and gives a
// token bound to the sending peer's key; QXLHaulLogin sends the login through
// the agent transport, as the connection step of a transfer does. The
// connection step itself: an address mapped to this node or to one listed
// peer, the login there, and the token handed to the agent parties of that
// node.
#include "../agent/agent_test_support.h"
#include "haulagent_support.h"

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentPeers.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLMigrateV2VControl.h>

#include <gtest/gtest.h>

using namespace QXLAgent;

namespace {

// The tests search every captured log record for this exact text, so a password or token leaking
// into a log line fails them.
const char* const PASSWORD = "Pa55word-in-no-log";

// Serves nothing but logins (any other request is an unknown operator).
class NoOperators : public QXLAgentDispatcher {
public:
    // Every request that reaches this inner dispatcher gets the unknown-operator answer, so any
    // login that succeeds in these tests is handled by the QXLAgentPeerDispatcher that wraps it.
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
    // Round-trips the request through its text form, so the test exercises the same encoding a
    // real peer link uses. Returns -1 if decoding or encoding fails; otherwise it returns whatever
    // loading the encoded answer into the caller's message returns.
    int send(const QXL::QXLEID&, const std::string& target, const QXL::QXLMessage& request, QXL::QXLMessage& answer,
             const QXL::QXLProgressSink&) override
    {
        QXLAgentRequest received;
        if (decode(request.toString(), received) != 0)
            return -1;
        // Target, node and sender key are not carried in the text, so they are stamped here. The
        // dispatcher then sees the request as addressed to m_node and sent by whichever peer holds
        // senderKey.
        received.target = target;
        received.node = m_node;
        received.senderKey = senderKey;
        QXLAgentAnswer out;
        // The answer echoes the request id and starts with an empty result message, which the
        // dispatcher fills in.
        out.id = received.id;
        out.result = QXLAgent::newMessage();
        // Progress reports are dropped, because none of these tests look at them.
        m_dispatcher.dispatch(received, [](const QXL::QXLRequestProgressData&) {}, out);
        std::string text;
        return encode(out, text) == 0 ? answer.load(text, 0) : -1;
    }
    // Set by each test before it sends, since the dispatcher binds tokens to this key and refuses
    // keys that are not listed. It starts empty.
    std::string senderKey;

private:
    QXLAgentPeerDispatcher& m_dispatcher;
    std::string m_node;
};

// A parse failure is reported through EXPECT but does not stop the test; the returned id then
// holds whatever fromString left in it.
QXL::QXLEID nodeId(const char* text)
{
    QXL::QXLEID id;
    EXPECT_EQ(0, id.fromString(text));
    return id;
}

class NodeLogin : public ::testing::Test {
protected:
    // Builds a node "self" with one account, "operator", and two listed peers: caller and a second
    // node. self is not on its own peer list.
    void SetUp() override
    {
        QXLAgentAccounts accounts;
        std::string hash;
        ASSERT_EQ(0, QXLAgentAccounts::hashPassword(PASSWORD, hash));
        ASSERT_EQ(0, accounts.add("operator", hash));
        // The login table is built from the accounts and shared with the dispatcher, so the tests
        // can query tokens directly from the same table that issued them.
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
        // The link holds a reference to *dispatcher, so the dispatcher must be created first.
        // Registering the link as the process-wide agent transport sends each QXLHaulLogin call to
        // it.
        link = std::make_shared<PeerLink>(*dispatcher, self.toString());
        QXL::setAgentTransport(link);
    }
    // Clears the global transport before the fixture's dispatcher and link are destroyed, so no
    // later test can reach them.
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
    // Raises the debug level to 4 so that refusals are actually logged. Otherwise the check that
    // logs hold no password would pass trivially. The saved level is restored at the end.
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
        // Each case sends as the peer holding c.key. Every case except the last uses the listed
        // caller's key.
        link->senderKey = c.key;
        // Starting from "stale" shows that a failed login clears the token to "" rather than
        // leaving it untouched.
        std::string token = "stale";
        // Clearing first means a message left over from an earlier case cannot satisfy the
        // error-text check.
        QXL::clearErrorMessage();
        EXPECT_EQ(c.result, QXL::QXLHaulLogin(self, "192.0.2.7", c.user, c.password, token));
        if (c.result != 0) {
            EXPECT_STREQ(c.text, QXL::getErrorMessage());
            EXPECT_EQ("", token);
            continue;
        }
        // A successful token is 64 characters long. It is held only for the key that logged in:
        // neither the second peer's key nor an empty key can use it.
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

// Hashes each password and adds the account, using EXPECT rather than ASSERT so that a helper
// failure does not end the test inside a function that returns a value.
QXLAgentAccounts accountsOf(const std::vector<std::pair<std::string, std::string>>& namesAndPasswords)
{
    QXLAgentAccounts accounts;
    for (const auto& entry : namesAndPasswords) {
        std::string hash;
        EXPECT_EQ(0, QXLAgentAccounts::hashPassword(entry.second, hash));
        EXPECT_EQ(0, accounts.add(entry.first, hash));
    }
    return accounts;
}

// Each key holds its own bound: at it, the key's least recently used token
// that nothing uses goes; when each is in use the login is refused. Another
// key's tokens are never touched.
TEST_F(NodeLogin, EachPeerKeyHoldsItsOwnBoundOfTokens)
{
    // The second argument caps each key at 2 tokens. Trace: a1 and a2 are issued to key-a and b1
    // to key-b. Checking a1 with holds marks it as used, which leaves a2 as key-a's least recently
    // used token, so logging in a3 evicts a2.
    QXLAgentLogins bounded(accountsOf({{"operator", PASSWORD}}), 2);
    std::string a1, a2, a3, a4, b1, b2;
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-a", a1));
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-a", a2));
    EXPECT_NE(a1, a2);
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-b", b1));
    EXPECT_TRUE(bounded.holds(a1, "key-a")) << "a1 is now used after a2";
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-a", a3));
    EXPECT_FALSE(bounded.holds(a2, "key-a")) << "the least recently used token of key-a went";
    EXPECT_EQ("newer logins of the same agent took its place (this node keeps 2 per agent)",
              bounded.endedWhy(a2, "key-a"));
    // The reason a token ended is reported only to the key that owned it. Asked with key-b,
    // endedWhy returns "".
    EXPECT_EQ("", bounded.endedWhy(a2, "key-b")) << "only to its own key";
    EXPECT_TRUE(bounded.holds(a1, "key-a"));
    EXPECT_TRUE(bounded.holds(b1, "key-b")) << "key-b's token is untouched";

    // Both of key-a's tokens in use (a request, a transfer): its next login is refused.
    QXLAgentLogins::Use request = bounded.use(a1, "key-a");
    QXLAgentLogins::Use transfer = bounded.use(a3, "key-a");
    ASSERT_TRUE(request && transfer);
    EXPECT_FALSE(bounded.use(a3, "key-b")) << "a use of another key's token";
    std::string refused = "unchanged";
    // Both of key-a's tokens are in use, so nothing can be evicted. The login fails with
    // LOGIN_FULL, the output token keeps its prior value, and key-a still holds exactly 2.
    EXPECT_EQ(QXLAgentLogins::LOGIN_FULL, bounded.login("operator", PASSWORD, "key-a", refused));
    EXPECT_EQ("This node holds the most logins it keeps for the sending agent (2), each in use by a running "
              "request or transfer: log out of one, or log in again once one ended",
              std::string(QXL::getErrorMessage()));
    EXPECT_EQ("unchanged", refused);
    EXPECT_EQ(2u, bounded.held("key-a"));
    // key-b's count is separate from key-a's, so b2 fits and key-b reaches its own limit of 2.
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-b", b2)) << "key-b logs in within its own bound";
    EXPECT_TRUE(bounded.holds(a1, "key-a") && bounded.holds(a3, "key-a") && bounded.holds(b1, "key-b"));

    // The request ends (a use now, after a1's): the token in use stays even
    // though it was used less recently.
    request.reset();
    EXPECT_TRUE(bounded.holds(a3, "key-a"));
    ASSERT_EQ(0, bounded.login("operator", PASSWORD, "key-a", a4));
    EXPECT_FALSE(bounded.holds(a1, "key-a")) << "the token no running request uses went";
    EXPECT_TRUE(bounded.holds(a3, "key-a")) << "the token a transfer uses stayed";
    EXPECT_TRUE(bounded.holds(a4, "key-a"));
    EXPECT_EQ(2u, bounded.held("key-b"));
    // An empty key never gets a login, even with correct credentials.
    EXPECT_EQ(QXLAgentLogins::LOGIN_WRONG, bounded.login("operator", PASSWORD, "", a1)) << "no login without a key";
}

// A reconfiguration ends the tokens of accounts removed or given another
// password, and of keys no longer listed; the others stand.
TEST_F(NodeLogin, AReconfigurationEndsTheLoginsItNoLongerAllows)
{
    const auto hashOf = [](const char* password) {
        std::string hash;
        EXPECT_EQ(0, QXLAgentAccounts::hashPassword(password, hash));
        return hash;
    };
    // Four hashes: "after" keeps operator's hash, drops backup, and gives keeper a new hash. One
    // token is made for each case in "made".
    const std::string operatorHash = hashOf(PASSWORD), backupHash = hashOf("b4ckup-pw"),
                      keeperHash = hashOf("k33per-pw"), newKeeperHash = hashOf("n3w-k33per-pw");
    QXLAgentAccounts before, after;
    ASSERT_EQ(0, before.add("operator", operatorHash));
    ASSERT_EQ(0, before.add("backup", backupHash));
    ASSERT_EQ(0, before.add("keeper", keeperHash));
    ASSERT_EQ(0, after.add("operator", operatorHash));
    ASSERT_EQ(0, after.add("keeper", newKeeperHash));
    QXLAgentLogins table(before);
    struct Made {
        const char* what;
        const char* name;
        const char* password;
        const char* key;
        bool stands;
        std::string token;
    } made[] = {
        {"an account kept as it was", "operator", PASSWORD, "key-a", true, ""},
        {"a removed account", "backup", "b4ckup-pw", "key-a", false, ""},
        {"an account with another password now", "keeper", "k33per-pw", "key-a", false, ""},
        {"a kept account, from a key no longer listed", "operator", PASSWORD, "key-b", false, ""},
    };
    for (Made& m : made)
        ASSERT_EQ(0, table.login(m.name, m.password, m.key, m.token)) << m.what;
    // Keeps the removed account's token in use, to show that an active use does not protect a
    // token from reconfiguration.
    QXLAgentLogins::Use running = table.use(made[1].token, "key-a");  // a request of the removed account runs
    ASSERT_TRUE(running);

    // Three tokens end: the removed backup account's, keeper's old-password token, and operator's
    // token under key-b, because key-b is no longer listed. Only operator's token under key-a
    // survives.
    EXPECT_EQ(3u, table.reconfigure(after, {"key-a"}, 8));
    for (const Made& m : made) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(m.stands, table.holds(m.token, m.key));
    }
    EXPECT_EQ("its account left this node's configuration or has another password now",
              table.endedWhy(made[2].token, "key-a"));
    EXPECT_EQ("its agent's key left this node's list of peers", table.endedWhy(made[3].token, "key-b"))
        << "should the key be listed again, its refusal says why";
    EXPECT_EQ("", table.endedWhy(made[0].token, "key-a")) << "a token that stands";
    // Once the last use of an ended token is dropped, the token is no longer counted. key-a holds
    // one token and key-b holds none.
    running.reset();  // the ended use keeps nothing
    EXPECT_EQ(1u, table.held("key-a"));
    EXPECT_EQ(0u, table.held("key-b"));
    std::string token;
    // Afterwards, logins follow the new accounts: backup is refused, keeper's old password is
    // refused, and keeper's new password works.
    EXPECT_EQ(QXLAgentLogins::LOGIN_WRONG, table.login("backup", "b4ckup-pw", "key-a", token));
    EXPECT_EQ(QXLAgentLogins::LOGIN_WRONG, table.login("keeper", "k33per-pw", "key-a", token));
    EXPECT_EQ(0, table.login("keeper", "n3w-k33per-pw", "key-a", token));
}

TEST_F(NodeLogin, ThisNodeNeedsNoLoginAndANodeWithoutAccountsRefusesAll)
{
    std::string token = "stale";
    // A default EID and EID_LOCAL both mean this node. The call succeeds without a user, sends
    // nothing, and clears the token to "".
    for (const QXL::QXLEID& node : {QXL::QXLEID(), QXL::QXLEID::EID_LOCAL}) {
        EXPECT_EQ(0, QXL::QXLHaulLogin(node, "127.0.0.1", "", "", token));
        EXPECT_EQ("", token);
    }

    // With no login table attached, the node refuses every login with 401, even correct
    // credentials from a listed key.
    dispatcher->setLogins(nullptr);
    link->senderKey = callerKeys.publicKey;
    EXPECT_EQ(401, QXL::QXLHaulLogin(self, "192.0.2.7", "operator", PASSWORD, token));
}

// A migration control whose serializer is made on the access its connection
// step answers and whose deserializer is made on the control's own access
// after checkConnectionParams (as the backup controls make theirs).
class ConnectingControl : public QXL::QXLMigrateV2VControl {
public:
    // Built with an empty access provider, so the source access comes only from getServerAccess in
    // createSerializer.
    ConnectingControl() : QXL::QXLMigrateV2VControl(QXL::QXLAccessProviderSP()) {}
    int process() override { return 0; }
    QXL::QXLHaulSerializerSP createSerializer() override
    {
        QXL::QXLConnectionInfoSP source = getSourceConnection();
        // The source node and access are resolved once and then reused on later calls. If
        // resolution fails, an empty serializer is returned.
        if (!m_sourceAccess && getServerAccess(source, m_sourceNode, m_sourceAccess, getProgressHandler()) != 0)
            return QXL::QXLHaulSerializerSP();
        return QXL::QXLHaulSerializerSP(new HaulAgentTest::StageAgent(m_sourceNode, m_sourceAccess));
    }
    QXL::QXLHaulDeserializerSP createDeserializer() override
    {
        // A negative check means the destination address was refused, so no deserializer is made.
        // Otherwise the deserializer uses the control's own access, not a peer access.
        if (checkConnectionParams(getDestinationConnection(), m_destinationNode) < 0)
            return QXL::QXLHaulDeserializerSP();
        return QXL::QXLHaulDeserializerSP(new HaulAgentTest::StageDeserializerAgent(m_destinationNode, getAccess()));
    }
    const QXL::QXLEID& sourceNode() const { return m_sourceNode; }
    const QXL::QXLAccessProviderSP& sourceAccess() const { return m_sourceAccess; }
};

// An empty user leaves credentials.name unset, which is how the "missing user" cases are built.
// The password is always copied.
QXL::QXLConnectionInfoSP connection(const std::string& address, const std::string& user, const std::string& password)
{
    QXL::QXLConnectionInfoSP info(new QXL::QXLConnectionInfo);
    info->address = address;
    if (!user.empty())
        info->credentials.name = user;
    info->password = password;
    return info;
}

class ConnectionStep : public NodeLogin {
protected:
    void SetUp() override
    {
        NodeLogin::SetUp();
        // The address table is process-wide, so the previous one is saved here and restored in
        // TearDown, before the base class drops the transport.
        saved = QXL::getAgentNodeAddresses();
        QXL::QXLAgentNodeAddresses addresses;
        addresses.ownHosts = {"localhost", "127.0.0.1", "198.18.0.1"};
        addresses.peerHosts = {{self, "192.0.2.7"}, {caller, "192.0.2.8"}, {second, "192.0.2.8"}};
        QXL::setAgentNodeAddresses(addresses);
        // Logins from this process reach the dispatcher as the listed caller.
        link->senderKey = callerKeys.publicKey;
    }
    void TearDown() override
    {
        QXL::setAgentNodeAddresses(saved);
        NodeLogin::TearDown();
    }
    QXL::QXLAgentNodeAddresses saved;
    // Uses the same id as the second peer listed in NodeLogin::SetUp.
    QXL::QXLEID second = nodeId("d1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
};

TEST(NodeAddresses, AnAddressNamesThisNodeOneListedPeerOrIsRefused)
{
    const QXL::QXLEID b = nodeId("b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
    const QXL::QXLEID c = nodeId("c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
    QXL::QXLAgentNodeAddresses addresses;
    addresses.ownHosts = {"localhost", "127.0.0.1", "::1", "198.18.0.1"};
    addresses.peerHosts = {{b, "198.18.0.2"}, {b, "198.18.0.2"}, {c, "Host-C.example"},
                           {nodeId("e1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"), "192.0.2.9"},
                           {nodeId("f1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"), "192.0.2.9"},
                           {nodeId("a9c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"), "::1"}};
    struct Case {
        const char* address;
        int result;
        QXL::QXLEID node;
        const char* text;
    } const cases[] = {
        {"198.18.0.1", 1, QXL::QXLConfiguration::getLocalEID(), ""},
        {"LocalHost", 1, QXL::QXLConfiguration::getLocalEID(), ""},
        {"198.18.0.2", 0, b, ""},
        {"host-c.EXAMPLE", 0, c, ""},
        {"192.0.2.9", -1, QXL::QXLEID(), "The address 192.0.2.9 names more than one node"},
        {"[::1]", -1, QXL::QXLEID(), "The address [::1] names more than one node"},
        {"203.0.113.5", -1, QXL::QXLEID(), "The address 203.0.113.5 is neither this node's nor a listed peer's"},
        {"", -1, QXL::QXLEID(), "The connection names no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        QXL::QXLEID node;
        EXPECT_EQ(c.result, addresses.resolve(c.address, node));
        EXPECT_EQ(c.node, node);
        if (c.result < 0) {
            EXPECT_STREQ(c.text, QXL::getErrorMessage());
        }
    }
}

TEST(NodeAddresses, TheAgentsConfigurationNamesItsOwnHostsAndEachPeersHost)
{
    const agenttest::KeyPair own = agenttest::KeyPair::make(), b = agenttest::KeyPair::make(),
                             c = agenttest::KeyPair::make();
    auto peer = [](const char* node, const char* address, const agenttest::KeyPair& keys) {
        return "<e name=\"peer\"><e name=\"node\">" + std::string(node) + "</e><e name=\"address\">" + address +
               "</e>" + configElement("public_key", keys.publicKey) + "</e>";
    };
    const std::string text =
        "<qxl-message format=\"1\"><e name=\"agent\"><e name=\"socket\">/run/a.sock</e>"
        "<e name=\"node\">a1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b</e>"
        "<e name=\"simulator\"><e name=\"listen\">10.9.8.7</e></e>"
        "<e name=\"peers\"><e name=\"listen\">198.18.0.1:7301</e>" +
        configElement("public_key", own.publicKey) + configElement("secret_key", own.secretKey) +
        peer("b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b", "198.18.0.2:7302", b) +
        peer("c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b", "[fd00::3]:7303", c) + "</e></e></qxl-message>";
    QXLAgentConfig config;
    ASSERT_EQ(0, config.loadText(text, "/etc")) << QXL::getErrorMessage();
    const QXL::QXLAgentNodeAddresses addresses = nodeAddressesOf(config);
    const struct {
        const char* address;
        int result;
        const char* node;
    } cases[] = {
        {"198.18.0.1", 1, nullptr}, {"10.9.8.7", 1, nullptr}, {"127.0.0.1", 1, nullptr},
        {"198.18.0.2", 0, "b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"},
        {"fd00::3", 0, "c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"}, {"198.18.0.3", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        QXL::QXLEID node;
        EXPECT_EQ(c.result, addresses.resolve(c.address, node)) << QXL::getErrorMessage();
        if (c.node != nullptr) {
            EXPECT_EQ(nodeId(c.node), node);
        }
    }
}

TEST_F(ConnectionStep, ThePeerAtTheAddressIsLoggedIntoAndItsTokenAndTimeOutReachItsAgents)
{
    const int level = QXL::debugLevel();
    QXL::setDebugLevel(4);
    QXL::LogCapture log;
    ConnectingControl control;
    control.setConnections(connection("192.0.2.7", "operator", PASSWORD), connection("192.0.2.7", "operator", PASSWORD));
    control.timeout(77, true);
    // prepareParties runs the connection step. The source node and its QXLHaulNodeAccess come from
    // ConnectingControl::createSerializer, and the token both carry must be one the login table
    // holds for the caller's key.
    ASSERT_EQ(0, control.prepareParties()) << QXL::getErrorMessage();
    EXPECT_EQ(self, control.sourceNode());
    auto* access = dynamic_cast<QXL::QXLHaulNodeAccess*>(control.sourceAccess().get());
    ASSERT_NE(nullptr, access) << "the access of the node logged into";
    EXPECT_EQ(self, access->node());
    EXPECT_TRUE(logins->holds(access->token(), callerKeys.publicKey)) << "a token of this login";
    EXPECT_TRUE(logins->holds(control.getLoginToken(self), callerKeys.publicKey)) << "the destination's own login";

    // Both the serializer and the deserializer must hold a login token and use a 77 time-out,
    // whether they were made on the node's access or given the token afterwards.
    for (QXL::QXLHaulSerializerBasePrototype* party :
         {static_cast<QXL::QXLHaulSerializerBasePrototype*>(control.getSerializer().get()),
          static_cast<QXL::QXLHaulSerializerBasePrototype*>(control.getDeserializer().get())}) {
        auto* agent = dynamic_cast<QXL::QXLHaulSerializerBaseAgentPrototype*>(party);
        ASSERT_NE(nullptr, agent);
        EXPECT_TRUE(agent->hasLoginToken()) << "made on the node's access, or given the token by prepareParties";
        EXPECT_EQ(77, agent->getContext()->getTimeout()) << "its stages wait at most the control's time-out";
    }
    QXL::setDebugLevel(level);
    // The password and the issued token must not appear in any log record written at debug level
    // 4.
    for (const QXL::LogRecord& record : log.records()) {
        EXPECT_EQ(std::string::npos, record.text.find(PASSWORD)) << record.text;
        EXPECT_EQ(std::string::npos, record.text.find(access->token())) << record.text;
    }
}

TEST_F(ConnectionStep, ThisNodeNeedsNoLoginAndEveryOtherFailureIsNegative)
{
    struct Case {
        const char* what;
        QXL::QXLConnectionInfoSP connection;
        int check;
        const char* text;
    } const cases[] = {
        {"this node, no user", connection("LOCALHOST", "", ""), 1, ""},
        {"this node by its peers' address", connection("198.18.0.1", "", ""), 1, ""},
        {"wrong password", connection("192.0.2.7", "operator", "not-it"), -1, "The user name or the password is wrong"},
        {"no user for a peer", connection("192.0.2.7", "", PASSWORD), -1, "A user name is required for 192.0.2.7"},
        {"no node at the address", connection("203.0.113.5", "operator", PASSWORD), -1,
         "The address 203.0.113.5 is neither this node's nor a listed peer's"},
        {"two peers at the address", connection("192.0.2.8", "operator", PASSWORD), -1,
         "The address 192.0.2.8 names more than one node"},
        {"no connection information", QXL::QXLConnectionInfoSP(), -1, "The transfer names no connection information"},
    };
    // For each case, checkConnectionParams returns 1 for this node, setting the local EID and
    // leaving no login token. On failure it returns -1 and sets the expected message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectingControl control;
        QXL::QXLEID node;
        EXPECT_EQ(c.check, control.checkConnectionParams(c.connection, node));
        if (c.check < 0) {
            EXPECT_STREQ(c.text, QXL::getErrorMessage());
        } else {
            EXPECT_EQ(QXL::QXLConfiguration::getLocalEID(), node);
            EXPECT_EQ("", control.getLoginToken(node));
        }

        ConnectingControl v2v;
        QXL::QXLConnectionInfoSP info = c.connection;
        // getServerAccess must return 0 whenever the check succeeds and -1 otherwise. On failure
        // it leaves the preset node id unchanged and the access empty.
        QXL::QXLEID v2vNode = nodeId("99c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
        QXL::QXLAccessProviderSP access;
        EXPECT_EQ(c.check < 0 ? -1 : 0, v2v.getServerAccess(info, v2vNode, access, QXL::QXLRequestHandlerSP()));
        if (c.check < 0) {
            EXPECT_EQ(nodeId("99c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"), v2vNode) << "unchanged on failure";
            EXPECT_FALSE(access);
        }
    }
}

}  // namespace
