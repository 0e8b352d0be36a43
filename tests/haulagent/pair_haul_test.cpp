// Transfer stages between two qxlagent processes (agenttest::AgentPair) and to
// the same node: the driver operator of node a runs agent parties against the
// stage operator of node b, or of a itself; the connection step logs into the
// node of an address; transfers are bound to the node that opened them; stuck
// remote stages end at their limits.
#include "../agent/agent_pair.h"

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentKeys.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using agenttest::printedElement;

// Prepares pair with each node granting the other the test's stage operator:
// the driver reaches the peer's stages by node id, without a login.
bool prepareGranted(agenttest::AgentPair& pair)
{
    // A failed prepare returns false at once, leaving pair.why() to tell the caller. The grants
    // are written only after prepare succeeds, and the callers start the nodes only after this
    // returns true.
    if (!pair.prepare())
        return false;
    // Builds the /agent "grants" element that lets the given peer run the test's stage operator.
    // Each node gets the element built for the other node.
    const auto grants = [](const agenttest::AgentPair::Node& peer) {
        return "<e name=\"grants\">" + agenttest::AgentPair::grant(peer, "haul_test_stage") + "</e>";
    };
    // The && stops at the first failed write, so b's configuration is not touched when a's could
    // not be written.
    return pair.setAgentElements(pair.a(), grants(pair.b())) && pair.setAgentElements(pair.b(), grants(pair.a()));
}

// Runs the driver's whole "run" sequence twice from node a, first against b and then against a
// itself. Each expected element is compared literally against what the driver printed.
TEST(HaulPair, StagesCrossToThePeerAndToTheSameNode)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();

    // Peer first, then the same node. SCOPED_TRACE tags every failure with the target's name, so a
    // failure names which pass broke.
    for (const agenttest::AgentPair::Node* target : {&pair.b(), &pair.a()}) {
        SCOPED_TRACE(target->name);
        std::string out;
        ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "run", "node=" + target->node}, &out))
            << out << pair.a().log();
        EXPECT_EQ("0", printedElement(out, "remember")) << out;
        // Both "remember" and "recall" must reach one party for recall to answer 41. The message
        // says so when the stages land on different parties.
        EXPECT_EQ("0:41", printedElement(out, "recall")) << "one party for the transfer's stages\n" << out;
        EXPECT_EQ("recalling 41", printedElement(out, "progress2"))
            << "the second stage's progress reaches its caller\n" << out;
        EXPECT_EQ("", printedElement(out, "progress1")) << out;
        EXPECT_EQ("0:vm-7@3", printedElement(out, "backup_id")) << out;
        // The stage's code (-7) and its text must arrive unchanged, whether they crossed to the
        // peer or stayed on a.
        EXPECT_EQ("-7:The backup storage is full", printedElement(out, "fail")) << "the remote error text\n" << out;
        EXPECT_EQ("0", printedElement(out, "finish")) << out;
    }
    // The check on b's log covers only the first pass; the second pass, addressed to a, does not
    // touch b.
    EXPECT_NE(std::string::npos, pair.b().log().find("haul_test_stage")) << "node b served stages\n" << pair.b().log();
    // "vm-7@3" is the value the run expects for backup_id. It must show in neither node's log.
    EXPECT_EQ(std::string::npos, pair.a().log().find("vm-7@3")) << "stage arguments are not logged";
    EXPECT_EQ(std::string::npos, pair.b().log().find("vm-7@3"));
}

// Twelve transfers addressed to a itself, with only four workers configured. The driver must
// report all twelve done.
TEST(HaulPair, MoreSelfAddressedTransfersThanWorkersAllFinish)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    // Only a is started. Every transfer is addressed to a's own node id, so b never has to run.
    ASSERT_TRUE(pair.start(pair.a())) << pair.why();
    std::string out;
    ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "parallel", "node=" + pair.a().node, "count=12"}, &out))
        << out << pair.a().log();
    EXPECT_EQ("12", printedElement(out, "done")) << out;
}

// Both passwords are distinct strings, so the log checks at the end can search for either one
// without a false match.
const char* const PASSWORD = "c0rrect-h0rse-in-no-log";
const char* const WRONG_PASSWORD = "wr0ng-h0rse-in-no-log";

// /agent elements: 4 workers and the account "operator" with PASSWORD.
std::string withAccount(const std::string& more = std::string())
{
    // A failed hash is recorded as a test failure, but a string is still returned, with whatever
    // hash holds.
    std::string hash;
    EXPECT_EQ(0, QXLAgent::QXLAgentAccounts::hashPassword(PASSWORD, hash));
    return "<e name=\"workers\">4</e><e name=\"accounts\"><e name=\"account\"><e name=\"name\">operator</e>" +
           QXLAgent::configElement("hash", hash) + "</e></e>" + more;
}

// The driver's "connect" step is given an address, a user and a password. It must find the node at
// that address, log in when the node is the peer, and refuse every bad case with its reason.
TEST(HaulPair, TheNodeOfAnAddressIsLoggedIntoAndRefusalsSayWhy)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, withAccount());
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();
    // Every refusal in the table arrives as this prefix followed by the reason.
    const std::string notMade = "-1:The serializer of the transfer can't be made: ";
    const std::string b = pair.b().address;
    // The "prepare" field is the result expected from the connect step. The node and token fields
    // are compared only when prepare is "0:".
    struct Case {
        const char* what;
        std::string source, user, password;
        std::string prepare, node, token;
    } const cases[] = {
        {"the peer at its address", b, "operator", PASSWORD, "0:", pair.b().node, "yes/yes"},
        {"this node needs no login", pair.a().address, "", "", "0:", pair.a().node, "no/no"},
        {"a wrong password", b, "operator", WRONG_PASSWORD, notMade + "The user name or the password is wrong", "", ""},
        {"an unknown user", b, "nobody", PASSWORD, notMade + "The user name or the password is wrong", "", ""},
        {"no user", b, "", PASSWORD, notMade + "A user name is required for " + b, "", ""},
        {"an address of no node", "203.0.113.9", "operator", PASSWORD,
         notMade + "The address 203.0.113.9 is neither this node's nor a listed peer's", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "connect", "source=" + c.source, "user=" + c.user,
                                         "password=" + c.password},
                              &out))
            << out << pair.a().log();
        EXPECT_EQ(c.prepare, printedElement(out, "prepare")) << out;
        // A refused prepare leaves no transfer, so the stage checks below are skipped for that
        // case.
        if (c.prepare != "0:")
            continue;
        EXPECT_EQ(c.node, printedElement(out, "node")) << out;
        // The token values are compared as the driver prints them. This file states only the
        // intent: a login token for the peer alone.
        EXPECT_EQ(c.token, printedElement(out, "token")) << "a login token only for the peer\n" << out;
        EXPECT_EQ("0:", printedElement(out, "remember")) << out << pair.b().log();
        EXPECT_EQ("0:41", printedElement(out, "recall")) << out;
        EXPECT_EQ("0:", printedElement(out, "quiet")) << out;
    }

    std::string out;
    // "forge" sends a transfer to b that carries a login b never issued. It must be refused with
    // 401.
    ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "forge", "node=" + pair.b().node}, &out)) << out;
    EXPECT_EQ("401:The login of this transfer is not valid on this node", printedElement(out, "result")) << out;

    // The wrong-password and unknown-user cases leave this line in b's log.
    EXPECT_NE(std::string::npos, pair.b().log().find("Refused a login of the peer")) << pair.b().log();
    for (const agenttest::AgentPair::Node* n : {&pair.a(), &pair.b()}) {
        EXPECT_EQ(std::string::npos, n->log().find(PASSWORD)) << "no password in the log of " << n->name;
        EXPECT_EQ(std::string::npos, n->log().find(WRONG_PASSWORD)) << n->name;
        // A run of 64 'f' characters must appear in neither log.
        EXPECT_EQ(std::string::npos, n->log().find(std::string(64, 'f'))) << "no token in the log of " << n->name;
    }
}

TEST(HaulPair, AnUnlistedPeerGetsNeitherALoginNorAStage)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, withAccount());
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    // Node b lists another key for node a.
    std::string config;
    // Before b starts, a's entry in b's list of peers gets a freshly made key, so b no longer
    // recognises a.
    ASSERT_EQ(0, QXL::file2str(pair.b().config, config));
    const size_t at = config.find(pair.a().publicKey);
    ASSERT_NE(std::string::npos, at);
    config.replace(at, pair.a().publicKey.size(),
                   QXLAgent::configElement("public_key", agenttest::KeyPair::make().publicKey));
    // The file is rewritten, then set to mode 0600 again.
    ASSERT_EQ(0, QXL::str2file(pair.b().config, config));
    ASSERT_EQ(0, ::chmod(pair.b().config.c_str(), 0600));
    // Starting only now makes b read the changed list from the outset.
    ASSERT_TRUE(pair.start()) << pair.why();

    std::string out;
    ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "connect", "source=" + pair.b().address, "user=operator",
                                     "password=" + std::string(PASSWORD)},
                          &out))
        << out;
    // find(...) == 0 means the result starts with this prefix. Whatever the refusal adds after it
    // is not checked.
    EXPECT_EQ(0u, printedElement(out, "prepare").find("-1:The serializer of the transfer can't be made: The agent " +
                                                pair.b().node + " can't be reached"))
        << out;
    // Opening by node id, with no login, meets the same refusal: the handshake fails before any
    // grant is looked at.
    ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "open", "node=" + pair.b().node}, &out)) << out;
    EXPECT_EQ(0u, printedElement(out, "result").find("-1:The agent " + pair.b().node + " can't be reached")) << out;
    ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "kept"}, &out)) << out;
    // b keeps no party, so neither attempt got as far as a stage.
    EXPECT_EQ("0", printedElement(out, "kept")) << "no stage of a reached b\n" << out;
    EXPECT_NE(std::string::npos, pair.b().log().find("is not listed")) << pair.b().log();
    // The log must show the refusal and must never show b accepting a.
    EXPECT_EQ(std::string::npos, pair.b().log().find("Accepted the peer")) << pair.b().log();
}

// The driver's "stage" of transfer on node, sent by from: its result and value.
std::pair<std::string, std::string> stageOf(agenttest::AgentPair& pair, agenttest::AgentPair::Node& from,
                                            const std::string& node, const std::string& transfer,
                                            const std::string& name)
{
    // The request carries no token, so it relies on the grant that prepareGranted gave the sender.
    std::string out;
    EXPECT_EQ(0, pair.ctl(from, {"haul_test_driver", "stage", "node=" + node, "transfer=" + transfer, "name=" + name},
                          &out))
        << out;
    return {printedElement(out, "result"), printedElement(out, "value")};
}

// A transfer opened on node b by opener: its id.
std::string openOnB(agenttest::AgentPair& pair, agenttest::AgentPair::Node& opener)
{
    std::string out;
    EXPECT_EQ(0, pair.ctl(opener, {"haul_test_driver", "open", "node=" + pair.b().node}, &out)) << out;
    // A failed open is recorded here. The caller still gets whatever "transfer" printed, which can
    // be empty.
    EXPECT_EQ("0:", printedElement(out, "result")) << out;
    return printedElement(out, "transfer");
}

// A transfer id opened on b by one node is sent by the other. b must refuse it and leave the
// opener's party as it was.
TEST(HaulPair, ATransferIdSentFromAnotherNodeIsRefused)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();
    struct Case {
        const char* what;
        agenttest::AgentPair::Node* opener;
        agenttest::AgentPair::Node* replayer;
    } const cases[] = {
        {"opened by node a, replayed by b itself", &pair.a(), &pair.b()},
        {"opened by b itself, replayed by node a", &pair.b(), &pair.a()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string transfer = openOnB(pair, *c.opener);
        ASSERT_FALSE(transfer.empty());
        // The replayer's stage is refused before it reaches the party.
        EXPECT_EQ("-1:The transfer belongs to another node",
                  stageOf(pair, *c.replayer, pair.b().node, transfer, "recall").first);
        // The opener's own recall still reads 41, so the refused replay changed nothing in the
        // party.
        const auto own = stageOf(pair, *c.opener, pair.b().node, transfer, "recall");
        EXPECT_EQ("0:", own.first);
        EXPECT_EQ("41", own.second) << "the opener's party is untouched";
    }
}

TEST(HaulPair, AnIdlePartyIsReleased)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();
    // Two transfers on b, each with its own party. "kept" counts 2.
    const std::string idle = openOnB(pair, pair.a());
    const std::string busy = openOnB(pair, pair.a());
    std::string out;
    ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "kept"}, &out)) << out;
    EXPECT_EQ("2", printedElement(out, "kept")) << out;

    // Node b's clock moves on by 500 s; the second transfer is used; 200 s later the first has been idle 700 s.
    ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "advance", "seconds=500"}, &out)) << out;
    EXPECT_EQ("41", stageOf(pair, pair.a(), pair.b().node, busy, "recall").second);
    ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "advance", "seconds=200"}, &out)) << out;
    const auto used = stageOf(pair, pair.a(), pair.b().node, busy, "recall");
    EXPECT_EQ("0:", used.first);
    EXPECT_EQ("41", used.second) << "a party used within the idle limit stays";
    ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "kept"}, &out)) << out;
    // By the time "kept" is asked, only the busy party remains. The idle limit therefore lies
    // above 200 s and at most 700 s.
    EXPECT_EQ("1", printedElement(out, "kept")) << "the idle party was released\n" << out;
    const auto released = stageOf(pair, pair.a(), pair.b().node, idle, "recall");
    EXPECT_EQ("0:", released.first);
    // The stage still succeeds ("0:"), but it meets a fresh party that holds no remembered value,
    // so it reads -1.
    EXPECT_EQ("-1", released.second) << "a stage of the released transfer meets a new party";
}

TEST(HaulPair, AStuckRemoteStageEndsAtItsTimeLimitOrItsNoProgressLimit)
{
    // A no_progress value of 2 appears in the messages as 2000 ms.
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true,
                              "<e name=\"workers\">4</e><e name=\"transfers\"><e name=\"no_progress\">2</e></e>");
    ASSERT_TRUE(prepareGranted(pair)) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();
    const struct {
        const char* what;
        const char* stage;
        const char* timeout;
        // "ended" is the reason that must follow the unreachable prefix. The timeout field is
        // given in seconds, so "4" appears as 4000 ms.
        std::string ended;
    } cases[] = {
        {"silent, no time-out: the no-progress limit", "stall", "0",
         "Neither progress nor an answer from the agent for 2000 ms"},
        {"progress all along: the time-out", "trickle", "4", "No answer from the agent within 4000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "stuck", "node=" + pair.b().node,
                                         std::string("name=") + c.stage, std::string("timeout=") + c.timeout},
                              &out))
            << out;
        const std::string result = printedElement(out, "result");
        // The caller's result must start with the unreachable prefix and also contain the limit
        // that ended the wait.
        EXPECT_EQ(0u, result.find("-1:The agent " + pair.b().node + " can't be reached")) << result;
        EXPECT_NE(std::string::npos, result.find(c.ended)) << result;
        // A stalled count of 1 shows that the caller gave up while b's stage was still running.
        ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "stalled"}, &out)) << out;
        EXPECT_EQ("1", printedElement(out, "stalled"))
            << "the caller stopped waiting while the stage still ran\n" << out;
        ASSERT_EQ(0, pair.ctl(pair.b(), {"haul_test_driver", "release"}, &out)) << out;
        // The first check reads the reply to "release". After that, b is polled every 100 ms for
        // up to 10 s, until its stalled count drops to 0.
        for (int i = 0; i < 100 && printedElement(out, "stalled") != "0"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // This poll's return code is ignored; the EXPECT after the loop decides the outcome.
            pair.ctl(pair.b(), {"haul_test_driver", "stalled"}, &out);
        }
        EXPECT_EQ("0", printedElement(out, "stalled")) << out;
    }
}

}  // namespace
