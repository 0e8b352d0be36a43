// Login tokens on transfer stages: an agent sends the token of its node with
// every stage, and the stage-operator base runs a stage that carries one only
// when the process's token check holds it for the sending peer's key and it is
// the token of the transfer's first stage.
#include "haulagent_support.h"

#include <QXL/QXLLog.h>
#include <QXL/QXLLogCapture.h>

#include <gtest/gtest.h>

using namespace QXL;
using namespace HaulAgentTest;

namespace {

const char* const KEY_A = "key-of-node-a";
const char* const KEY_B = "key-of-node-b";
const char* const TOKEN_A = "7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d";
const char* const SECOND_TOKEN_A = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";

class StageLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        op.reset(new StageOperator);
        transport = std::make_shared<StageTransport>(*op);
        transport->setSender(NODE_A, KEY_A);
        setAgentTransport(transport);
        QXLHaulControlOperatorPrototype::setTokenCheck([](const std::string& token, const std::string& key) {
            return key == KEY_A && (token == TOKEN_A || token == SECOND_TOKEN_A);
        });
    }
    void TearDown() override
    {
        QXLHaulControlOperatorPrototype::setTokenCheck(nullptr);
        setAgentTransport(nullptr);
        op->releaseParties();
    }

    boost::intrusive_ptr<StageAgent> agent(const std::string& token)
    {
        boost::intrusive_ptr<StageAgent> party(new StageAgent(NODE_B, QXLAccessProviderSP()));
        party->setLoginToken(token);
        return party;
    }

    boost::intrusive_ptr<StageOperator> op;
    std::shared_ptr<StageTransport> transport;
};

TEST_F(StageLoginTest, AStageWithATokenHeldForItsSendersKeyRuns)
{
    auto party = agent(TOKEN_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 41, 1260)) << getErrorMessage();
    EXPECT_NE(std::string::npos, transport->lastRequest().find(TOKEN_A)) << "the stage carries the token";
    int value = 0;
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704)) << getErrorMessage();
    EXPECT_EQ(41, value);
    EXPECT_EQ(0, party->finish());
    EXPECT_EQ(0u, op->keptParties());

    // Without a token a peer's stage runs only by a grant of this node.
    auto untokened = agent("");
    transport->setSender(NODE_A, KEY_A, false);
    EXPECT_EQ(401, untokened->callStage("quiet")) << "a peer with neither a login nor a grant";
    EXPECT_STREQ("The login of this transfer is not valid on this node", getErrorMessage());
    EXPECT_EQ(std::string::npos, transport->lastRequest().find("haul_token"));
    EXPECT_EQ(0u, op->keptParties());
    transport->setSender(NODE_A, KEY_A, true);
    EXPECT_EQ(0, untokened->callStage("quiet")) << "a peer the node grants the stage operator: " << getErrorMessage();
    transport->setSender(QXLEID());
    EXPECT_EQ(0, agent("")->callStage("quiet")) << "this agent's own operators: " << getErrorMessage();
}

TEST_F(StageLoginTest, ATokenNotHeldForTheSenderIsRefusedBeforeAnyPartyIsMade)
{
    const int level = debugLevel();
    setDebugLevel(4);
    LogCapture log;
    struct Case {
        const char* what;
        QXLEID sender;
        std::string key, token;
        bool check;
    } const cases[] = {
        {"the token of another peer's key", NODE_B, KEY_B, TOKEN_A, true},
        {"a token the node never gave", NODE_A, KEY_A, std::string(64, 'e'), true},
        {"a token from a local client", QXLEID(), "", TOKEN_A, true},
        {"a peer known by its node only", NODE_A, "", TOKEN_A, true},
        {"no token check installed", NODE_A, KEY_A, TOKEN_A, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        transport->setSender(c.sender, c.key);
        if (!c.check)
            QXLHaulControlOperatorPrototype::setTokenCheck(nullptr);
        auto party = agent(c.token);
        EXPECT_EQ(401, party->callStageWithComplexParameterIn("remember", 41, 1260));
        EXPECT_STREQ("The login of this transfer is not valid on this node", getErrorMessage());
        EXPECT_EQ(0, op->made.load()) << "nothing of the stage ran";
        EXPECT_EQ(0u, op->keptParties());
    }
    setDebugLevel(level);
    EXPECT_FALSE(log.records().empty()) << "refusals are logged";
    for (const LogRecord& record : log.records()) {
        EXPECT_EQ(std::string::npos, record.text.find(TOKEN_A)) << "a token reaches no log: " << record.text;
        EXPECT_EQ(std::string::npos, record.text.find("eeeeeeee")) << record.text;
    }
}

TEST_F(StageLoginTest, ATransferKeepsTheLoginOfItsFirstStage)
{
    auto party = agent(TOKEN_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 41, 1260)) << getErrorMessage();
    int value = 0;
    for (const char* other : {"", SECOND_TOKEN_A}) {
        SCOPED_TRACE(other);
        party->setLoginToken(other);
        EXPECT_EQ(401, party->callStageWithSimpleParameterOut("recall", &value, 1704))
            << "a later stage cannot drop or swap the login";
    }
    party->setLoginToken(TOKEN_A);
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704)) << getErrorMessage();
    EXPECT_EQ(41, value);

    auto plain = agent("");
    ASSERT_EQ(0, plain->callStageWithComplexParameterIn("remember", 5, 1260));
    plain->setLoginToken(TOKEN_A);
    EXPECT_EQ(401, plain->callStage("quiet")) << "a transfer opened without a login gets none later";
}

TEST_F(StageLoginTest, AnAgentMadeOnTheAccessOfALoggedInNodeSendsItsToken)
{
    QXLAccessProviderSP access(new QXLHaulNodeAccess(NODE_B, TOKEN_A, QXLAccessProviderSP()));
    boost::intrusive_ptr<StageAgent> party(new StageAgent(NODE_B, access));
    EXPECT_TRUE(party->hasLoginToken());
    ASSERT_EQ(0, party->callStage("quiet")) << getErrorMessage();
    EXPECT_NE(std::string::npos, transport->lastRequest().find(TOKEN_A));

    boost::intrusive_ptr<StageAgent> elsewhere(new StageAgent(NODE_A, access));
    EXPECT_FALSE(elsewhere->hasLoginToken()) << "the token is good for its own node only";
}

}  // namespace
