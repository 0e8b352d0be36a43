// Access between two and three qxlagent processes (agenttest::AgentPair, in
// network namespaces when the test may make them): what a node's
// configuration grants, its accounts and its listed peers' keys hold from the
// next request after a reload (SIGHUP); a reload that changes a key only a
// restart takes is refused whole; logins are bounded per peer key, and a
// peer at its bound never pushes out another peer's login or one a running
// transfer uses.
#include "../agent/agent_pair.h"

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentKeys.h>

#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <string>

// Named: pair_haul_test.cpp shares this program's unity batches.
namespace accesspair {

using agenttest::AgentPair;
using agenttest::printedElement;

const char* const PASSWORD = "acc3ss-pw-in-no-log";
const std::string NOT_GRANTED = "401:The operator 'haul_test_stage' runs a peer's request only with a login of this "
                                "node or a grant in this node's configuration";
const std::string ENDED = "401:The login this request carries has ended on this node: ";

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// "/agent/accounts" with the account "operator" and PASSWORD.
std::string account()
{
    std::string hash;
    EXPECT_EQ(0, QXLAgent::QXLAgentAccounts::hashPassword(PASSWORD, hash));
    return "<e name=\"accounts\"><e name=\"account\"><e name=\"name\">operator</e>" +
           QXLAgent::configElement("hash", hash) + "</e></e>";
}

std::string grantsOf(const AgentPair::Node& peer)
{
    return "<e name=\"grants\">" + AgentPair::grant(peer, "haul_test_stage") + "</e>";
}

// What the driver of node from gets from node to: its requests as one object.
struct Driver {
    AgentPair& pair;
    AgentPair::Node& from;
    AgentPair::Node& to;

    std::string run(const std::vector<std::string>& args, const char* value = "result")
    {
        std::string out;
        EXPECT_EQ(0, pair.ctl(from, args, &out)) << out;
        return printedElement(out, value);
    }
    // A transfer left open on to with token ("" none): "code:text|transfer id".
    std::pair<std::string, std::string> open(const std::string& token = "")
    {
        std::string out;
        EXPECT_EQ(0, pair.ctl(from, {"haul_test_driver", "open", "node=" + to.node, "token=" + token}, &out)) << out;
        return {printedElement(out, "result"), printedElement(out, "transfer")};
    }
    // A stage of transfer with token: "code:text", and the value it answered.
    std::pair<std::string, std::string> stage(const std::string& transfer, const std::string& name,
                                              const std::string& token)
    {
        std::string out;
        EXPECT_EQ(0, pair.ctl(from, {"haul_test_driver", "stage", "node=" + to.node, "transfer=" + transfer,
                                     "name=" + name, "token=" + token},
                              &out))
            << out;
        return {printedElement(out, "result"), printedElement(out, "value")};
    }
    // A login to node to: "code:text", and the token.
    std::pair<std::string, std::string> login(const std::string& password = PASSWORD)
    {
        std::string out;
        EXPECT_EQ(0, pair.ctl(from, {"haul_test_driver", "login", "node=" + to.node, "user=operator",
                                     "password=" + password},
                              &out))
            << out;
        return {printedElement(out, "result"), printedElement(out, "token")};
    }
};

// Parties node n's stage operator keeps now.
std::string kept(AgentPair& pair, AgentPair::Node& n)
{
    std::string out;
    EXPECT_EQ(0, pair.ctl(n, {"haul_test_driver", "kept"}, &out)) << out;
    return printedElement(out, "kept");
}

// Rewrites node n's configuration with oldText replaced by newText (mode 0600 kept).
bool edit(AgentPair::Node& n, const std::string& oldText, const std::string& newText)
{
    std::string config;
    if (QXL::file2str(n.config, config) != 0)
        return false;
    const size_t at = config.find(oldText);
    if (at == std::string::npos)
        return false;
    config.replace(at, oldText.size(), newText);
    return QXL::str2file(n.config, config) == 0 && ::chmod(n.config.c_str(), 0600) == 0;
}

// Node b grants a its stage operator, then takes the grant away, gives it
// back, takes a's account and a's key, each at a reload: every change holds
// from the next request on, and a reload that also changes a key only a
// restart takes changes nothing.
TEST(AccessPair, GrantsAccountsAndPeerKeysHoldFromTheNextRequestAfterAReload)
{
    AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(pair.prepare()) << pair.why();
    AgentPair::Node &a = pair.a(), &b = pair.b();
    ASSERT_TRUE(pair.setAgentElements(b, grantsOf(a))) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();
    std::cout << "harness network: " << pair.modeName() << std::endl;
    Driver driver{pair, a, b};

    // Granted: served.
    EXPECT_EQ("0:", driver.open().first);

    // The grant removed: refused from the next request on.
    ASSERT_TRUE(pair.setAgentElements(b, ""));
    std::string line = pair.reload(b);
    EXPECT_NE(std::string::npos, line.find("Reloaded the configuration")) << line;
    EXPECT_NE(std::string::npos, line.find("(peers: 1, grants: 0, accounts: 0, logins ended: 0)")) << line;
    EXPECT_EQ(NOT_GRANTED, driver.open().first);

    // Granted again: served.
    ASSERT_TRUE(pair.setAgentElements(b, grantsOf(a)));
    EXPECT_NE(std::string::npos, pair.reload(b).find("Reloaded the configuration"));
    EXPECT_EQ("0:", driver.open().first);

    // The grant removed together with a key only a restart takes: the reload
    // is refused whole and says which key; the grant still holds.
    const size_t reloaded = count(b.log(), "Reloaded the configuration");
    ASSERT_TRUE(pair.setAgentElements(b, "<e name=\"workers\">5</e>"));
    line = pair.reload(b);
    EXPECT_NE(std::string::npos,
              line.find("Can't reload the configuration, the running one is kept: the key '/agent/workers' changed, "
                        "which takes effect only when the agent restarts"))
        << line;
    EXPECT_EQ(reloaded, count(b.log(), "Reloaded the configuration"));
    EXPECT_EQ("0:", driver.open().first) << "nothing of the refused reload holds";

    // An account, and no grant: a login opens a transfer; the account
    // removed, its login is refused and its running transfer ends, saying why.
    ASSERT_TRUE(pair.setAgentElements(b, account()));
    EXPECT_NE(std::string::npos, pair.reload(b).find("(peers: 1, grants: 0, accounts: 1, "));
    EXPECT_EQ(NOT_GRANTED, driver.open().first);
    const auto login = driver.login();
    ASSERT_EQ("0:", login.first);
    ASSERT_EQ(64u, login.second.size());
    const int keptBefore = std::stoi(kept(pair, b));  // the transfers the grant opened
    const auto transfer = driver.open(login.second);
    ASSERT_EQ("0:", transfer.first);
    EXPECT_EQ("0:", driver.stage(transfer.second, "recall", login.second).first);
    EXPECT_EQ(std::to_string(keptBefore + 1), kept(pair, b));

    ASSERT_TRUE(pair.setAgentElements(b, ""));
    line = pair.reload(b);
    EXPECT_NE(std::string::npos, line.find("(peers: 1, grants: 0, accounts: 0, logins ended: 1)")) << line;
    EXPECT_EQ(std::to_string(keptBefore), kept(pair, b)) << "its party was released at the reload";
    EXPECT_NE(std::string::npos, b.log().find("Released the party of a transfer of " + a.node + ": its login ended"));
    EXPECT_EQ("401:The user name or the password is wrong", driver.login().first);
    const std::string why = ENDED + "its account left this node's configuration or has another password now";
    const auto ended = driver.stage(transfer.second, "recall", login.second);
    EXPECT_EQ(why, ended.first) << "the transfer's next stage";
    EXPECT_EQ("-1", ended.second);
    EXPECT_EQ(why, driver.open(login.second).first) << "any request with the ended login";

    // a's key replaced by another in b's list: b refuses a's handshake; a's
    // key back: a is served again. Both without a restart. A login a made
    // before its key left is refused, saying why it ended.
    ASSERT_TRUE(pair.setAgentElements(b, grantsOf(a) + account()));
    EXPECT_NE(std::string::npos, pair.reload(b).find("Reloaded the configuration"));
    EXPECT_EQ("0:", driver.open().first);
    const auto before = driver.login();
    ASSERT_EQ("0:", before.first);
    const std::string otherKey = QXLAgent::configElement("public_key", agenttest::KeyPair::make().publicKey);
    ASSERT_TRUE(edit(b, a.publicKey, otherKey));
    EXPECT_NE(std::string::npos, pair.reload(b).find("Reloaded the configuration"));
    const std::string unreached = driver.open().first;
    EXPECT_EQ(0u, unreached.find("-1:The agent " + b.node + " can't be reached")) << unreached;
    EXPECT_NE(std::string::npos, unreached.find("did not accept this agent's key")) << unreached;
    EXPECT_NE(std::string::npos, b.log().find("is not listed")) << b.log();
    ASSERT_TRUE(edit(b, otherKey, a.publicKey));
    EXPECT_NE(std::string::npos, pair.reload(b).find("Reloaded the configuration"));
    EXPECT_EQ("0:", driver.open().first);

    // a's key listed a second time, for another node: the reload is refused
    // whole, naming both entries, and a is still served as a.
    const std::string otherNode = "5d0c2b7a-9e31-4f6b-8a24-1c3e5f7a9b0d";
    const std::string twice = a.publicKey + "</e><e name=\"peer\"><e name=\"node\">" + otherNode +
                              "</e><e name=\"address\">127.0.0.9:7399</e>" + a.publicKey + "</e>";
    ASSERT_TRUE(edit(b, a.publicKey + "</e>", twice));
    line = pair.reload(b);
    EXPECT_NE(std::string::npos,
              line.find("Can't reload the configuration, the running one is kept: The configuration keys "
                        "'/agent/peers/peer' number 1 (node " + a.node + ") and number 2 (node " + otherNode +
                        ") list one public key"))
        << line;
    EXPECT_EQ("0:", driver.open().first) << "nothing of the refused reload holds";
    // qxlctl --config still finds b's socket in the file b refused.
    EXPECT_NE("", kept(pair, b));
    ASSERT_TRUE(edit(b, twice, a.publicKey + "</e>"));

    // Without the grant, a's logins alone let it in: the one made before its
    // key left says why it ended. (One hash of the account from here on: a
    // new hash is a new password, which ends the account's logins.)
    const std::string operatorAccount = account();
    ASSERT_TRUE(pair.setAgentElements(b, operatorAccount + "<e name=\"logins\"><e name=\"per_peer\">3</e></e>"));
    EXPECT_NE(std::string::npos, pair.reload(b).find("Reloaded the configuration"));
    EXPECT_EQ(ENDED + "its agent's key left this node's list of peers", driver.open(before.second).first);

    // The bound of logins lowered by a reload (3 to 2): a's next login brings
    // a's three logins down to the bound with itself, the least recently
    // used going first.
    std::vector<std::string> held;
    for (int i = 0; i < 3; ++i) {
        const auto made = driver.login();
        ASSERT_EQ("0:", made.first);
        held.push_back(made.second);
    }
    ASSERT_TRUE(pair.setAgentElements(b, operatorAccount + "<e name=\"logins\"><e name=\"per_peer\">2</e></e>"));
    line = pair.reload(b);
    EXPECT_NE(std::string::npos, line.find("logins ended: 0)")) << line;
    const auto newest = driver.login();
    ASSERT_EQ("0:", newest.first);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(ENDED + "newer logins of the same agent took its place (this node keeps 2 per agent)",
                  driver.open(held[i]).first)
            << i;
    EXPECT_EQ("0:", driver.open(held[2]).first);
    EXPECT_EQ("0:", driver.open(newest.second).first);

    for (const AgentPair::Node* n : {&a, &b}) {
        EXPECT_EQ(std::string::npos, n->log().find(PASSWORD)) << "no password in the log of " << n->name;
        EXPECT_EQ(std::string::npos, n->log().find(login.second)) << "no token in the log of " << n->name;
    }
    EXPECT_EQ(0, pair.stop(a));
    EXPECT_EQ(0, pair.stop(b));
}

// Node c keeps at most two logins per peer key. Peer a logs in past its
// bound: its least recently used login that nothing uses goes each time,
// never b's, nor the one a's open transfer uses; with both of a's logins in
// use its next login is refused until one transfer ends.
TEST(AccessPair, APeerPastItsBoundOfLoginsPushesOutOnlyItsOwnUnusedOnes)
{
    AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    pair.addThirdNode();
    ASSERT_TRUE(pair.prepare()) << pair.why();
    AgentPair::Node &a = pair.a(), &b = pair.b(), &c = pair.c();
    ASSERT_TRUE(pair.setAgentElements(c, account() + "<e name=\"logins\"><e name=\"per_peer\">2</e></e>"));
    ASSERT_TRUE(pair.start()) << pair.why();
    Driver fromA{pair, a, c}, fromB{pair, b, c};

    const auto tokenB = fromB.login();
    ASSERT_EQ("0:", tokenB.first);
    const auto usedA = fromA.login();
    ASSERT_EQ("0:", usedA.first);
    const auto transfer = fromA.open(usedA.second);
    ASSERT_EQ("0:", transfer.first);

    std::vector<std::string> unusedA;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("a's login " + std::to_string(i + 2));
        const auto made = fromA.login();
        ASSERT_EQ("0:", made.first);
        unusedA.push_back(made.second);
    }
    // The first two of them went, each at the next login; the last stands.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ENDED + "newer logins of the same agent took its place (this node keeps 2 per agent)",
                  fromA.open(unusedA[i]).first)
            << i;
    const auto second = fromA.open(unusedA[2]);
    EXPECT_EQ("0:", second.first) << "a's newest login stands";
    const auto ofB = fromB.open(tokenB.second);
    EXPECT_EQ("0:", ofB.first) << "b's login is untouched";
    const auto recalled = fromA.stage(transfer.second, "recall", usedA.second);
    EXPECT_EQ("0:", recalled.first) << "the login a's transfer uses stayed";
    EXPECT_EQ("41", recalled.second);

    // Both of a's logins are used by open transfers now.
    const auto full = fromA.login();
    EXPECT_EQ("503:This node holds the most logins it keeps for the sending agent (2), each in use by a running "
              "request or transfer: log out of one, or log in again once one ended",
              full.first);
    EXPECT_EQ("", full.second);
    EXPECT_NE(std::string::npos, c.log().find("Refused a login of the peer with the key")) << c.log();
    EXPECT_EQ("0:", fromB.login().first) << "b logs in within its own bound";
    EXPECT_EQ("0:", fromA.stage(transfer.second, "haul_finish", usedA.second).first);
    EXPECT_EQ("0:", fromA.login().first) << "a transfer ended: its login may go";
    EXPECT_EQ("0:", fromA.stage(second.second, "recall", unusedA[2]).first);
    EXPECT_EQ("0:", fromB.stage(ofB.second, "recall", tokenB.second).first);
}

}  // namespace accesspair
