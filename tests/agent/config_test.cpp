// The agent host's configuration file.
#include "agent_test_support.h"

#include <QXLAgent/QXLAgentConfig.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace QXLAgent;

namespace {

// Wraps the given elements in an "/agent" element of a format 1 qxl-message. It also adds a fixed
// operators' value /data/qxp/configuration/wait_job of 300000, which the first test reads back
// from config.tree.
std::string configText(const std::string& agentElements) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qxl-message format=\"1\">\n"
           "  <e name=\"agent\">" + agentElements + "</e>\n"
           "  <e name=\"data\"><e name=\"qxp\"><e name=\"configuration\">"
           "<e name=\"wait_job\">300000</e></e></e></e>\n"
           "</qxl-message>\n";
}

}  // namespace

TEST(AgentConfig, ReadsTheHostSettingsAndKeepsTheOperatorTree) {
    agenttest::TempDir dir;
    const std::string path = dir.file("agent.xml");
    // The "load" list mixes an "other" element in between two "plugin" elements. The expected
    // plug-in list holds only the two plug-ins, in file order, so other element names under "load"
    // are skipped.
    ASSERT_EQ(0, QXL::str2file(path, configText(
                                         "<e name=\"plugins\">/opt/plugins</e>"
                                         "<e name=\"state\">state</e>"
                                         "<e name=\"sdk\">sdk/lib</e>"
                                         "<e name=\"socket\">agent.sock</e>"
                                         "<e name=\"log\"><e name=\"file\">/var/log/qxlagent.log</e>"
                                         "<e name=\"level\">4</e></e>"
                                         "<e name=\"node\">7c9e6679-7425-45de-9a1b-2c3d4e5f6071</e>"
                                         "<e name=\"workers\">12</e>"
                                         "<e name=\"events\">events.xml</e>"
                                         "<e name=\"events_limit\">1099511627776</e>"
                                         "<e name=\"load\"><e name=\"plugin\">lib/libQXPBasicFunctionality.so</e>"
                                         "<e name=\"other\">ignored.so</e>"
                                         "<e name=\"plugin\">/opt/lib/libQXPDeviceManager.so</e></e>")));
    QXLAgentConfig config;
    ASSERT_EQ(0, config.load(path)) << QXL::getErrorMessage();
    // An absolute path is kept as written.
    EXPECT_EQ("/opt/plugins", config.pluginFolder);
    // Relative paths are taken from the configuration file's folder.
    EXPECT_EQ(dir.file("state"), config.stateDirectory);
    EXPECT_EQ(dir.file("sdk/lib"), config.sdkDirectory);
    EXPECT_EQ(dir.file("agent.sock"), config.socketPath);
    EXPECT_EQ("/var/log/qxlagent.log", config.logFile);
    EXPECT_EQ(4, config.logLevel);
    EXPECT_EQ("7c9e6679-7425-45de-9a1b-2c3d4e5f6071", config.nodeId.toString());
    EXPECT_EQ(12, config.workers);
    EXPECT_EQ(dir.file("events.xml"), config.eventsFile);
    // The file gives 1099511627776, which is 2^40. The refusal test finds that one more than this
    // is refused, so this is the largest accepted value.
    EXPECT_EQ(1LL << 40, config.eventsLimit);
    // Plug-ins in their order, relative ones from the file's folder.
    EXPECT_EQ((std::vector<std::string>{dir.file("lib/libQXPBasicFunctionality.so"), "/opt/lib/libQXPDeviceManager.so"}),
              config.plugIns);
    // tree holds the whole message, including the "/data" part this agent does not interpret, and
    // it is read by path.
    ASSERT_TRUE(config.tree);
    std::unique_ptr<QXL::QXLMessageIterator> it(config.tree->createIterator());
    int waitJob = 0;
    EXPECT_EQ(0, it->readInt("/data/qxp/configuration/wait_job", waitJob));
    EXPECT_EQ(300000, waitJob);
}

// The socket path is absolute here, so the "/etc" folder argument has no effect on it. The
// expected defaults are log level 3, 8 workers and an events limit of 64 << 20 = 67108864.
TEST(AgentConfig, OnlyTheSocketIsRequired) {
    QXLAgentConfig config;
    ASSERT_EQ(0, config.loadText(configText("<e name=\"socket\">/run/a.sock</e>"), "/etc"))
        << QXL::getErrorMessage();
    EXPECT_EQ("/run/a.sock", config.socketPath);
    EXPECT_EQ("", config.pluginFolder);
    EXPECT_EQ("", config.logFile);
    EXPECT_EQ(3, config.logLevel);
    EXPECT_EQ(8, config.workers);
    // No node element was given, so the id stays invalid.
    EXPECT_FALSE(config.nodeId.isValid());
    EXPECT_EQ("", config.eventsFile);
    EXPECT_EQ(64LL << 20, config.eventsLimit);
    EXPECT_TRUE(config.plugIns.empty());
}

TEST(AgentConfig, BadConfigurationsAreRefusedAndChangeNothing) {
    const std::string socket = "<e name=\"socket\">/run/a.sock</e>";
    // Each text must be refused. Missing or empty socket. Log levels 0 and 5, where 3 and 4 are
    // accepted elsewhere. Workers 3 and 100000, where 8, 9 and 12 are accepted. A bad or all-zero
    // node id. A right list holding a word, and peer rights without a node. Empty program, backup
    // root or plug-in values. Share backend "nfs", ports 0 and 65536, timeouts 0 and "20s".
    // per_peer 0 and 65537. events_limit 4095, 2^40 + 1 and "64M", showing no unit suffix is read.
    // Finally a cut-off message and empty text.
    const std::string cases[] = {
        configText(""),
        configText("<e name=\"socket\"></e>"),
        configText(socket + "<e name=\"log\"><e name=\"level\">0</e></e>"),
        configText(socket + "<e name=\"log\"><e name=\"level\">5</e></e>"),
        configText(socket + "<e name=\"log\"><e name=\"level\">debug</e></e>"),
        configText(socket + "<e name=\"workers\">3</e>"),
        configText(socket + "<e name=\"workers\">100000</e>"),
        configText(socket + "<e name=\"node\">not-an-id</e>"),
        configText(socket + "<e name=\"load\"><e name=\"plugin\">a.so</e><e name=\"plugin\"></e></e>"),
        configText(socket + "<e name=\"load\"><e name=\"plugin\"/></e>"),
        configText(socket + "<e name=\"node\">00000000-0000-0000-0000-000000000000</e>"),
        configText(socket + "<e name=\"rights\"><e name=\"local\">72 seventy</e></e>"),
        configText(socket + "<e name=\"rights\"><e name=\"peer\"><e name=\"allow\">72</e></e></e>"),
        configText(socket + "<e name=\"programs\"><e name=\"tmigrate\"/></e>"),
        configText(socket + "<e name=\"backups\"><e name=\"root\"/></e>"),
        configText(socket + "<e name=\"shares\"><e name=\"backend\">nfs</e></e>"),
        configText(socket + "<e name=\"shares\"><e name=\"port\">0</e></e>"),
        configText(socket + "<e name=\"shares\"><e name=\"port\">65536</e></e>"),
        configText(socket + "<e name=\"shares\"><e name=\"timeout\">0</e></e>"),
        configText(socket + "<e name=\"shares\"><e name=\"timeout\">20s</e></e>"),
        configText(socket + "<e name=\"logins\"><e name=\"per_peer\">0</e></e>"),
        configText(socket + "<e name=\"logins\"><e name=\"per_peer\">65537</e></e>"),
        configText(socket + "<e name=\"events_limit\">4095</e>"),
        configText(socket + "<e name=\"events_limit\">1099511627777</e>"),
        configText(socket + "<e name=\"events_limit\">64M</e>"),
        "<qxl-message format=\"1\"><e name=\"agent\">",
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        QXLAgentConfig config;
        // Set before loading: if it is still "kept" after a refusal, no value was assigned partway
        // through the load.
        config.socketPath = "kept";
        // Cleared first, so the non-empty check below proves this particular load set the message.
        QXL::clearErrorMessage();
        EXPECT_NE(0, config.loadText(text, "/etc"));
        EXPECT_EQ("kept", config.socketPath);
        EXPECT_STRNE("", QXL::getErrorMessage());
    }
}

// With no "shares" element the expected values are backend "smb", port 445, timeout 20 and an
// empty state path.
TEST(AgentConfig, ReadsTheShareBackendWithSmbOnPort445ByDefault) {
    QXLAgentConfig plain;
    ASSERT_EQ(0, plain.loadText(configText("<e name=\"socket\">a.sock</e>"), "/etc")) << QXL::getErrorMessage();
    EXPECT_EQ("smb", plain.shares.backend);
    EXPECT_EQ(445, plain.shares.port);
    EXPECT_EQ(20, plain.shares.timeoutS);
    EXPECT_EQ("", plain.shares.state);
    QXLAgentConfig set;
    ASSERT_EQ(0, set.loadText(configText("<e name=\"socket\">a.sock</e><e name=\"shares\"><e name=\"backend\">local</e>"
                                         "<e name=\"port\">4450</e><e name=\"timeout\">5</e>"
                                         "<e name=\"state\">shares</e></e>"),
                              "/etc"))
        << QXL::getErrorMessage();
    EXPECT_EQ("local", set.shares.backend);
    EXPECT_EQ(4450, set.shares.port);
    EXPECT_EQ(5, set.shares.timeoutS);
    // The state path is resolved against the folder passed to loadText, here "/etc".
    EXPECT_EQ("/etc/shares", set.shares.state);  // relative to the file's folder
}

TEST(AgentConfig, ReadsTheSimulatedHostsAddresses) {
    struct Case {
        std::string elements;
        bool accepted;
        std::string listen, peers;
    } cases[] = {
        {"<e name=\"listen\">198.18.0.1</e><e name=\"peers\">198.18.0.2, 127.0.0.0/8,::1</e>", true, "198.18.0.1",
         "198.18.0.2, 127.0.0.0/8,::1"},
        {"<e name=\"listen\">fd00::1</e>", true, "fd00::1", ""},
        {"<e name=\"peers\">10.0.0.0/24</e>", true, "", "10.0.0.0/24"},
        {"<e name=\"listen\">node-a.example</e>", false, "", ""},
        {"<e name=\"listen\">0.0.0.0</e>", false, "", ""},
        {"<e name=\"listen\">::</e>", false, "", ""},
        {"<e name=\"listen\">239.1.1.1</e>", false, "", ""},
        {"<e name=\"listen\"></e>", true, "", ""},  // empty, as every key: not set
        {"<e name=\"peers\">127.0.0.1, peer.example</e>", false, "", ""},
        {"<e name=\"peers\">127.0.0.0/33</e>", false, "", ""},
        {"<e name=\"peers\">::1/129</e>", false, "", ""},
        {"<e name=\"peers\">127.0.0.1/</e>", false, "", ""},
        {"<e name=\"peers\"> , </e>", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        QXLAgentConfig config;
        config.socketPath = "kept";
        QXL::clearErrorMessage();
        const int loaded = config.loadText(
            configText("<e name=\"socket\">/run/a.sock</e><e name=\"simulator\">" + c.elements + "</e>"), "/etc");
        if (!c.accepted) {
            EXPECT_NE(0, loaded);
            EXPECT_EQ("kept", config.socketPath);
            // A refusal must name the offending key by its path under "/agent/simulator/".
            EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("/agent/simulator/"))
                << QXL::getErrorMessage();
            continue;
        }
        ASSERT_EQ(0, loaded) << QXL::getErrorMessage();
        EXPECT_EQ(c.listen, config.simulatorListen);
        EXPECT_EQ(c.peers, config.simulatorPeers);
    }
}

// The message for a missing file must contain the path that was given.
TEST(AgentConfig, MissingFileIsAnError) {
    agenttest::TempDir dir;
    QXLAgentConfig config;
    EXPECT_NE(0, config.load(dir.file("absent.xml")));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("absent.xml"));
}

namespace {

// A fixed node id for the agent. Peer settings are refused without one, as the "no node id" case
// below shows.
const std::string NODE_ELEMENT = "<e name=\"node\">7c9e6679-7425-45de-9a1b-2c3d4e5f6071</e>";
const std::string PEER_NODE = "0b3a6f1e-52c4-4d8e-9f07-6a1b2c3d4e5f";

// "/agent/peers" with this agent's keys, listen and the given peer entries.
std::string peersElement(const agenttest::KeyPair& keys, const std::string& inner) {
    // Puts this agent's public and secret key ahead of the caller's inner elements, which can be
    // "listen", "peer" entries or extra raw elements.
    return "<e name=\"peers\">" + QXLAgent::configElement("public_key", keys.publicKey) +
           QXLAgent::configElement("secret_key", keys.secretKey) + inner + "</e>";
}

// The address is inserted as raw text, so a bare port, a host:port or an empty value can all be
// tried.
std::string peerElement(const std::string& node, const std::string& address, const std::string& key) {
    return "<e name=\"peer\"><e name=\"node\">" + node + "</e><e name=\"address\">" + address + "</e>" +
           QXLAgent::configElement("public_key", key) + "</e>";
}

}  // namespace

TEST(AgentConfig, ReadsPeersAndKeepsTheSecretKeyFromTheOperators) {
    const agenttest::KeyPair mine = agenttest::KeyPair::make();
    const agenttest::KeyPair other = agenttest::KeyPair::make();
    const std::string third = agenttest::KeyPair::make().publicKey;
    const std::string thirdNode = "5d0c2b7a-9e31-4f6b-8a24-1c3e5f7a9b0d";
    QXLAgentConfig config;
    // Three forms are read here: "listen" as a bare port, one peer at a bracketed IPv6 host and
    // port, and another peer at a bare port.
    ASSERT_EQ(0, config.loadText(configText("<e name=\"socket\">a.sock</e>" + NODE_ELEMENT +
                                            peersElement(mine, "<e name=\"listen\">7301</e>" +
                                                                   peerElement(PEER_NODE, "[::1]:7302", other.publicKey) +
                                                                   peerElement(thirdNode, "7303", third))),
                                 "/etc"))
        << QXL::getErrorMessage();
    // A bare port is served and reached on the loopback address.
    EXPECT_EQ("tcp://127.0.0.1:7301", config.peers.listen);
    EXPECT_EQ(mine.publicKey, config.peers.publicKey);
    EXPECT_EQ(mine.secretKey, config.peers.secretKey);
    // Peers are kept in file order, so peers[1] is the thirdNode entry.
    ASSERT_EQ(2u, config.peers.peers.size());
    QXL::QXLEID node;
    ASSERT_EQ(0, node.fromString(PEER_NODE));
    const QXLAgentPeer* peer = config.peers.find(node);
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ("tcp://[::1]:7302", peer->endpoint);
    EXPECT_EQ(other.publicKey, peer->publicKey);
    EXPECT_EQ("tcp://127.0.0.1:7303", config.peers.peers[1].endpoint);
    // This agent's own node is not one of the listed peers, so find returns null.
    EXPECT_EQ(nullptr, config.peers.find(config.nodeId));

    // The operators are given the file without this agent's secret key.
    const std::string tree = config.tree->toString();
    // Neither the secret key's value nor its element name may be in the tree, while "public_key"
    // stays.
    EXPECT_EQ(std::string::npos, tree.find(mine.secretKey)) << tree;
    EXPECT_EQ(std::string::npos, tree.find("secret_key")) << tree;
    EXPECT_NE(std::string::npos, tree.find("public_key")) << tree;

    // Nor any other secret key or password hash a file written by hand holds
    // twice: under a second "peers", a second "agent", or twice in one.
    const std::string secret = QXLAgent::configElement("secret_key", other.secretKey);
    std::string hash;
    ASSERT_EQ(0, QXLAgentAccounts::hashPassword("pw", hash));
    const std::string accounts = "<e name=\"accounts\"><e name=\"account\"><e name=\"name\">x</e>" +
                                 QXLAgent::configElement("hash", hash) + "</e></e>";
    QXLAgentConfig twice;
    // The first "agent" element holds a peers element with a second secret_key, then accounts, a
    // second peers element with two secret_keys, and accounts again. A second "agent" element
    // follows with the other pair's keys and its own accounts.
    ASSERT_EQ(0, twice.loadText("<qxl-message format=\"1\"><e name=\"agent\"><e name=\"socket\">a.sock</e>" +
                                    NODE_ELEMENT + peersElement(mine, secret) + accounts +
                                    "<e name=\"peers\">" + secret + secret + "</e>" + accounts +
                                    "</e><e name=\"agent\">" + peersElement(other, "") + accounts +
                                    "</e></qxl-message>",
                                "/etc"))
        << QXL::getErrorMessage();
    // The secret key read is this agent's, which is the first secret_key in the text.
    EXPECT_EQ(mine.secretKey, twice.peers.secretKey);
    const std::string kept = twice.tree->toString();
    // No copy of "secret_key", "accounts" or "hash" may survive anywhere in the tree given to the
    // operators.
    for (const std::string& hidden : {std::string("secret_key"), std::string("accounts"), std::string("hash")})
        EXPECT_EQ(std::string::npos, kept.find(hidden)) << hidden << " in " << kept;
    EXPECT_NE(std::string::npos, kept.find("public_key")) << kept;
}

// Grants name a listed peer's node, an operator and optionally its commands;
// one that names no listed peer, no operator or an empty command is refused.
TEST(AgentConfig, ReadsGrantsOfListedPeers) {
    const agenttest::KeyPair mine = agenttest::KeyPair::make();
    const agenttest::KeyPair other = agenttest::KeyPair::make();
    const std::string agent = "<e name=\"socket\">a.sock</e>" + NODE_ELEMENT +
                              peersElement(mine, peerElement(PEER_NODE, "7302", other.publicKey));
    // commands is inserted as raw inner elements, so an empty string gives a grant with no command
    // element at all.
    const auto grant = [](const std::string& node, const std::string& op, const std::string& commands) {
        return "<e name=\"grant\"><e name=\"node\">" + node + "</e><e name=\"operator\">" + op + "</e>" +
               commands + "</e>";
    };
    QXLAgentConfig config;
    // Two grants for one peer: qxpenvm limited to get_list and get_info, and qxp_backup_serializer
    // with no command list.
    ASSERT_EQ(0, config.loadText(configText(agent + "<e name=\"grants\">" +
                                            grant(PEER_NODE, "qxpenvm", "<e name=\"command\">get_list</e>"
                                                                        "<e name=\"command\">get_info</e>") +
                                            grant(PEER_NODE, "qxp_backup_serializer", "") + "</e>"),
                                 "/etc"))
        << QXL::getErrorMessage();
    QXL::QXLEID peer, stranger;
    ASSERT_EQ(0, peer.fromString(PEER_NODE));
    ASSERT_EQ(0, stranger.fromString("5d0c2b7a-9e31-4f6b-8a24-1c3e5f7a9b0d"));
    EXPECT_TRUE(config.peers.granted(peer, "qxpenvm", "get_list"));
    EXPECT_TRUE(config.peers.granted(peer, "qxpenvm", "get_info"));
    // The command is not on the qxpenvm grant's list.
    EXPECT_FALSE(config.peers.granted(peer, "qxpenvm", "destroy"));
    EXPECT_TRUE(config.peers.granted(peer, "qxp_backup_serializer", "backup")) << "no command: every command";
    // No grant names this operator for the peer.
    EXPECT_FALSE(config.peers.granted(peer, "qxprelocator", "migrate_v2v"));
    // The node is valid but is not a listed peer, so it holds no grant.
    EXPECT_FALSE(config.peers.granted(stranger, "qxpenvm", "get_list"));

    const struct {
        const char* what;
        std::string grants;
        const char* text;
    } bad[] = {
        {"a node no peer entry lists", grant("5d0c2b7a-9e31-4f6b-8a24-1c3e5f7a9b0d", "qxpenvm", ""),
         "names no listed peer's node"},
        {"no node", grant("", "qxpenvm", ""), "names no listed peer's node"},
        {"no operator", grant(PEER_NODE, "", ""), "names no operator, or an empty command"},
        {"an empty command", grant(PEER_NODE, "qxpenvm", "<e name=\"command\"/>"),
         "names no operator, or an empty command"},
    };
    // Each bad grant must be refused with the message fragment of its row.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        QXLAgentConfig refused;
        EXPECT_NE(0, refused.loadText(configText(agent + "<e name=\"grants\">" + c.grants + "</e>"), "/etc"));
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.text)) << QXL::getErrorMessage();
        // A refused load keeps none of the grants it read.
        EXPECT_TRUE(refused.peers.grants.empty());
    }
}

TEST(AgentConfig, BadPeerSettingsAreRefusedWithoutQuotingAKey) {
    const agenttest::KeyPair mine = agenttest::KeyPair::make();
    const agenttest::KeyPair other = agenttest::KeyPair::make();
    const std::string socket = "<e name=\"socket\">a.sock</e>" + NODE_ELEMENT;
    const std::string good = peerElement(PEER_NODE, "7302", other.publicKey);
    struct Case {
        const char* what;
        std::string agent;
    } cases[] = {
        {"no node id", "<e name=\"socket\">a.sock</e>" + peersElement(mine, good)},
        {"no keys", socket + "<e name=\"peers\">" + good + "</e>"},
        {"no secret key",
         socket + "<e name=\"peers\">" + QXLAgent::configElement("public_key", mine.publicKey) + good + "</e>"},
        {"a key that is not one", socket + "<e name=\"peers\">" + QXLAgent::configElement("public_key", "short") +
                                      QXLAgent::configElement("secret_key", mine.secretKey) + "</e>"},
        {"keys of two pairs", socket + "<e name=\"peers\">" + QXLAgent::configElement("public_key", other.publicKey) +
                                  QXLAgent::configElement("secret_key", mine.secretKey) + "</e>"},
        {"port 0", socket + peersElement(mine, "<e name=\"listen\">0</e>")},
        {"port too large", socket + peersElement(mine, "<e name=\"listen\">127.0.0.1:70000</e>")},
        {"no host", socket + peersElement(mine, "<e name=\"listen\">:7301</e>")},
        {"IPv6 without brackets", socket + peersElement(mine, "<e name=\"listen\">::1:7301</e>")},
        {"a host with a path", socket + peersElement(mine, "<e name=\"listen\">a/b:7301</e>")},
        {"a peer without node", socket + peersElement(mine, peerElement("", "7302", other.publicKey))},
        {"a peer named twice", socket + peersElement(mine, good + good)},
        {"a peer without address", socket + peersElement(mine, peerElement(PEER_NODE, "", other.publicKey))},
        {"a peer without key", socket + peersElement(mine, peerElement(PEER_NODE, "7302", "nokey"))},
        {"one key for two peers",
         socket + peersElement(mine, good + peerElement("5d0c2b7a-9e31-4f6b-8a24-1c3e5f7a9b0d", "7303",
                                                        other.publicKey))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXLAgentConfig config;
        QXL::clearErrorMessage();
        EXPECT_NE(0, config.loadText(configText(c.agent), "/etc"));
        const std::string why = QXL::getErrorMessage();
        EXPECT_NE("", why);
        // The message may name the faulty key, but it must never quote the agent's secret key.
        EXPECT_EQ(std::string::npos, why.find(mine.secretKey)) << why;
        // After a refusal, no key pair is kept.
        EXPECT_FALSE(config.peers.hasKeys());
    }
}

// A peer entry without a public key and one whose key does not read are
// told apart: "has no public key" would send the user looking for an
// element that is there.
TEST(AgentConfig, APeerKeyThatDoesNotReadIsNotReportedAsAbsent) {
    const agenttest::KeyPair mine = agenttest::KeyPair::make();
    const agenttest::KeyPair other = agenttest::KeyPair::make();
    const std::string socket = "<e name=\"socket\">a.sock</e>" + NODE_ELEMENT;
    // Built by hand because peerElement always adds a public_key element.
    const std::string noKey =
        "<e name=\"peer\"><e name=\"node\">" + PEER_NODE + "</e><e name=\"address\">7302</e></e>";
    const struct {
        const char* what;
        std::string peer;
        std::string text;
    } cases[] = {
        {"no key", noKey, "The configuration key '/agent/peers/peer' number 1 has no public key"},
        {"a word", peerElement(PEER_NODE, "7302", "nokey"),
         "The configuration key '/agent/peers/peer' number 1 has a public key that does not read as one (5 "
         "characters; a key has 40, as 'qxlctl --keygen' makes them)"},
        {"a key cut short", peerElement(PEER_NODE, "7302", other.publicKey.substr(0, 39)),
         "The configuration key '/agent/peers/peer' number 1 has a public key that does not read as one (39 "
         "characters; a key has 40, as 'qxlctl --keygen' makes them)"},
    };
    for (const auto& c : cases) {
        QXLAgentConfig config;
        QXL::clearErrorMessage();
        // The whole message is compared, so its wording is part of what this test fixes.
        EXPECT_NE(0, config.loadText(configText(socket + peersElement(mine, c.peer)), "/etc")) << c.what;
        EXPECT_EQ(c.text, QXL::getErrorMessage()) << c.what;
    }
}

// A key names one peer: a second entry with it would have the first peer's
// requests run as the second's. Both entries are named.
TEST(AgentConfig, OneKeyListedForTwoPeersIsRefusedNamingBoth) {
    const agenttest::KeyPair mine = agenttest::KeyPair::make();
    const agenttest::KeyPair other = agenttest::KeyPair::make();
    const agenttest::KeyPair third = agenttest::KeyPair::make();
    const std::string second = "5d0c2b7a-9e31-4f6b-8a24-1c3e5f7a9b0d";
    const std::string head = "<e name=\"socket\">a.sock</e>" + NODE_ELEMENT;
    QXLAgentConfig config;
    // Entries 1 and 3 both list the other pair's public key; entry 2 has a key of its own.
    EXPECT_NE(0, config.loadText(configText(head + peersElement(mine, peerElement(PEER_NODE, "7302", other.publicKey) +
                                                                          peerElement(second, "7303", third.publicKey) +
                                                                          peerElement("6e1d3c8b-0f42-4a7c-9b35-2d4f6a8b0c1e",
                                                                                      "7304", other.publicKey))),
                                 "/etc"));
    // Both clashing entries are named by number and node. Entry 2, which has a distinct key, is
    // not mentioned.
    EXPECT_EQ("The configuration keys '/agent/peers/peer' number 1 (node " + PEER_NODE +
                  ") and number 3 (node 6e1d3c8b-0f42-4a7c-9b35-2d4f6a8b0c1e) list one public key: each peer has a "
                  "key of its own",
              std::string(QXL::getErrorMessage()));
    // A refused load keeps none of the peers it read.
    EXPECT_TRUE(config.peers.peers.empty());
    // Distinct keys are read as before.
    EXPECT_EQ(0, config.loadText(configText(head + peersElement(mine, peerElement(PEER_NODE, "7302", other.publicKey) +
                                                                          peerElement(second, "7303", third.publicKey))),
                                 "/etc"))
        << QXL::getErrorMessage();
    EXPECT_EQ(2u, config.peers.peers.size());
}

// Only a regular file is read, and without waiting: a FIFO in the file's place
// (which nobody writes) is refused at once, for the agent and for a client.
// A client reads only the socket and the events file, so it still finds an
// agent whose file was edited into one the agent refuses.
TEST(AgentConfig, OnlyARegularFileIsReadAndAClientNeedsOnlyTheSocket) {
    agenttest::TempDir dir;
    const std::string fifo = dir.file("fifo.xml");
    // Nobody opens the FIFO for writing, so a plain open for reading would block. The refusal must
    // therefore come from checking the file's type first.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    QXLAgentConfig config;
    std::string socket, events;
    EXPECT_NE(0, config.load(fifo));
    EXPECT_EQ("The configuration '" + fifo + "' is not a regular file", std::string(QXL::getErrorMessage()));
    // The client path reader refuses the FIFO as well.
    EXPECT_NE(0, QXLAgentConfig::readClientPaths(fifo, socket, events));
    // A directory is refused with the same "is not a regular file" message.
    EXPECT_NE(0, config.load(dir.path()));
    EXPECT_EQ("The configuration '" + dir.path() + "' is not a regular file", std::string(QXL::getErrorMessage()));

    // Refused by the agent (a per_peer bound out of range), read by a client.
    const std::string refused = dir.file("agent.xml");
    // per_peer 0 is refused by load, as in the refusal table, but readClientPaths looks only at
    // the socket and events keys.
    ASSERT_EQ(0, QXL::str2file(refused, configText("<e name=\"socket\">a.sock</e><e name=\"events\">ev.log</e>"
                                                   "<e name=\"logins\"><e name=\"per_peer\">0</e></e>")));
    EXPECT_NE(0, config.load(refused));
    EXPECT_EQ(0, QXLAgentConfig::readClientPaths(refused, socket, events)) << QXL::getErrorMessage();
    EXPECT_EQ(dir.file("a.sock"), socket);
    // Both client paths are resolved against the file's folder.
    EXPECT_EQ(dir.file("ev.log"), events);

    // No message at all: the client is told to name the socket itself.
    ASSERT_EQ(0, QXL::str2file(refused, "<qxl-message format=\"1\"><e name=\"agent\">"));
    EXPECT_NE(0, QXLAgentConfig::readClientPaths(refused, socket, events));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("--socket PATH")) << QXL::getErrorMessage();
}

TEST(AgentConfig, AFileWithASecretKeyMustBeReadableByItsOwnerOnly) {
    agenttest::TempDir dir;
    const std::string path = dir.file("agent.xml");
    ASSERT_EQ(0, QXL::str2file(path, configText("<e name=\"socket\">a.sock</e>" + NODE_ELEMENT +
                                                peersElement(agenttest::KeyPair::make(), ""))));
    // Each of these modes lets group or others read the file. A file holding a secret key must be
    // refused with a hint that contains "chmod 600".
    for (mode_t mode : {0644, 0640, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
        QXLAgentConfig config;
        EXPECT_NE(0, config.load(path));
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("chmod 600")) << QXL::getErrorMessage();
        // A refusal leaves the socket path unset.
        EXPECT_EQ("", config.socketPath);
    }
    // With owner-only read and write the same file loads, and its key pair is kept.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    QXLAgentConfig config;
    EXPECT_EQ(0, config.load(path)) << QXL::getErrorMessage();
    EXPECT_TRUE(config.peers.hasKeys());
}

TEST(AgentConfig, ReadsRightsAndProgramPaths) {
    const std::string peer = "b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b";
    QXLAgentConfig config;
    // The local right list is "72". The peer entry names a node and allows "76, 72", so a list may
    // be separated by a comma and a space. Under "programs" the element name is the key, and
    // unlike under "load" the "other" element is kept.
    ASSERT_EQ(0, config.loadText(configText("<e name=\"socket\">a.sock</e>"
                                            "<e name=\"rights\"><e name=\"local\">72</e>"
                                            "<e name=\"peer\"><e name=\"node\">" + peer + "</e>"
                                            "<e name=\"allow\">76, 72</e></e></e>"
                                            "<e name=\"programs\"><e name=\"tmigrate\">bin/tmigrate</e>"
                                            "<e name=\"other\">/opt/other</e></e>"),
                                 "/etc/agent"))
        << QXL::getErrorMessage();
    QXL::QXLEID node;
    ASSERT_EQ(0, node.fromString(peer));
    EXPECT_TRUE(config.rights.allows(QXL::QXLClientIdentity::local(), 72));
    EXPECT_FALSE(config.rights.allows(QXL::QXLClientIdentity::local(), 76));
    EXPECT_TRUE(config.rights.allows(QXL::QXLClientIdentity::peer(node), 76));
    // The peer holds only the rights listed for it.
    EXPECT_FALSE(config.rights.allows(QXL::QXLClientIdentity::peer(node), 1));
    // A relative program path is resolved against "/etc/agent"; an absolute one is kept as
    // written.
    EXPECT_EQ((std::map<std::string, std::string>{{"tmigrate", "/etc/agent/bin/tmigrate"}, {"other", "/opt/other"}}),
              config.programs);

    QXLAgentConfig defaults;
    ASSERT_EQ(0, defaults.loadText(configText("<e name=\"socket\">a.sock</e>"), "/etc"));
    // Right 414 was never listed in this text.
    EXPECT_TRUE(defaults.rights.allows(QXL::QXLClientIdentity::local(), 414)) << "local clients hold every right";
    EXPECT_FALSE(defaults.rights.allows(QXL::QXLClientIdentity::peer(node), 72)) << "peers hold none";
    EXPECT_TRUE(defaults.programs.empty());
}

TEST(AgentConfig, ReadsTheBackupStorageFolders) {
    QXLAgentConfig config;
    ASSERT_EQ(0, config.loadText(configText("<e name=\"socket\">a.sock</e>"
                                            "<e name=\"backups\"><e name=\"storage\">meta</e>"
                                            "<e name=\"root\">tenants</e><e name=\"root\">/srv/backups</e></e>"),
                                 "/etc/agent"))
        << QXL::getErrorMessage();
    // A relative storage path is resolved against the folder passed to loadText.
    EXPECT_EQ("/etc/agent/meta", config.backupStorage);
    // Backup roots are kept in file order, relative ones resolved and absolute ones kept.
    EXPECT_EQ((std::vector<std::string>{"/etc/agent/tenants", "/srv/backups"}), config.backupRoots);
    QXLAgentConfig defaults;
    ASSERT_EQ(0, defaults.loadText(configText("<e name=\"socket\">a.sock</e>"), "/etc"));
    EXPECT_EQ("", defaults.backupStorage);
    EXPECT_TRUE(defaults.backupRoots.empty());
}

// A reload takes the operators' part, the log level and access (accounts,
// the bound of logins, grants, rights, the listed peers); any other "/agent"
// key, one this agent does not know included, takes effect only at a restart.
TEST(AgentConfig, AReloadNamesTheKeysThatNeedARestart) {
    const agenttest::KeyPair mine = agenttest::KeyPair::make();
    const agenttest::KeyPair other = agenttest::KeyPair::make();
    std::string hash;
    ASSERT_EQ(0, QXLAgentAccounts::hashPassword("a-password", hash));
    const std::string account = "<e name=\"accounts\"><e name=\"account\"><e name=\"name\">operator</e>" +
                                QXLAgent::configElement("hash", hash) + "</e></e>";
    const std::string peer = peerElement(PEER_NODE, "7302", other.publicKey);
    const std::string grant = "<e name=\"grants\"><e name=\"grant\"><e name=\"node\">" + PEER_NODE +
                              "</e><e name=\"operator\">qxpenvm</e></e></e>";
    // head goes between the socket and the node element. The log level is fixed at 3 and workers
    // at 8, so that single values can be changed in the cases below.
    const auto agent = [&](const std::string& head, const std::string& peers, const std::string& tail) {
        return "<e name=\"socket\">a.sock</e>" + head + NODE_ELEMENT +
               "<e name=\"log\"><e name=\"level\">3</e></e><e name=\"workers\">8</e>" + peers + tail;
    };
    const std::string base = agent("", peersElement(mine, "<e name=\"listen\">7301</e>" + peer), grant);
    // Replaces only the first occurrence. If the pattern is missing, the test fails and the text
    // comes back unchanged.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(std::string::npos, at) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    QXLAgentConfig running;
    ASSERT_EQ(0, running.loadText(configText(base), "/etc")) << QXL::getErrorMessage();
    // A copy compared with its original names no key.
    const QXLAgentConfig same = running;
    EXPECT_TRUE(same.restartKeysChangedFrom(running).empty());

    const agenttest::KeyPair newMine = agenttest::KeyPair::make();
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> restart;
    } cases[] = {
        {"the operators' part", "<qxl-message format=\"1\"><e name=\"agent\">" + base +
                                    "</e><e name=\"data\"><e name=\"qxp\"/></e></qxl-message>", {}},
        {"a grant removed", configText(agent("", peersElement(mine, "<e name=\"listen\">7301</e>" + peer), "")), {}},
        {"an account, rights and a bound of logins added",
         configText(base + account + "<e name=\"rights\"><e name=\"local\">72</e></e>"
                    "<e name=\"logins\"><e name=\"per_peer\">4</e></e>"), {}},
        {"the peer's key changed",
         configText(agent("", peersElement(mine, "<e name=\"listen\">7301</e>" +
                                                     peerElement(PEER_NODE, "7302", mine.publicKey)), grant)), {}},
        {"the peer removed, with its grant",
         configText(agent("", peersElement(mine, "<e name=\"listen\">7301</e>"), "")), {}},
        {"the socket", configText(replaced(base, "a.sock", "b.sock")), {"/agent/socket"}},
        {"the log level", configText(replaced(base, "\"level\">3", "\"level\">4")), {}},
        {"the log file and the workers",
         configText(replaced(replaced(base, "<e name=\"level\">", "<e name=\"file\">a.log</e><e name=\"level\">"),
                             "\"workers\">8", "\"workers\">9")),
         {"/agent/log/file", "/agent/workers"}},
        {"where peers are served", configText(agent("", peersElement(mine, "<e name=\"listen\">7309</e>" + peer),
                                                    grant)), {"/agent/peers/listen"}},
        {"this agent's key pair",
         configText(agent("", peersElement(newMine, "<e name=\"listen\">7301</e>" + peer), grant)),
         {"/agent/peers/public_key", "/agent/peers/secret_key"}},
        {"a key this agent does not know, and the events file",
         configText(agent("<e name=\"events\">e.xml</e><e name=\"future\">1</e>",
                          peersElement(mine, "<e name=\"listen\">7301</e>" + peer), grant)),
         {"/agent/events", "/agent/future"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QXLAgentConfig fresh;
        ASSERT_EQ(0, fresh.loadText(c.text, "/etc")) << QXL::getErrorMessage();
        // Compared in order, so the order in each case's list is the order the method returns.
        EXPECT_EQ(c.restart, fresh.restartKeysChangedFrom(running));
        // Compared the other way round, the same set of keys must come back, though possibly in
        // another order; both lists are sorted before they are compared.
        std::vector<std::string> back = running.restartKeysChangedFrom(fresh), expected = c.restart;
        std::sort(back.begin(), back.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, back) << "the same keys back";
    }
}
