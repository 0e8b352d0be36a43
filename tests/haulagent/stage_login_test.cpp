// Login tokens on transfer stages: an agent sends the token of its node with
// every stage, and the stage-operator base runs a stage that carries one only
// when the process's token check holds it for the sending peer's key and it is
// the token of the transfer's first stage.
#include "haulagent_support.h"

#include <QXL/QXLLog.h>
#include <QXL/QXLLogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace QXL;
using namespace HaulAgentTest;

namespace {

// Keys of the senders the transport can report. The token check below accepts KEY_A only.
const char* const KEY_A = "key-of-node-a";
const char* const KEY_B = "key-of-node-b";
// The two tokens held live for KEY_A. Their text matters only as distinct values to look for in
// requests and in log records.
const char* const TOKEN_A = "7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d1c0ffee7d";
const char* const SECOND_TOKEN_A = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";

// Agents for NODE_B send their stages through StageTransport into one StageOperator, as NODE_A
// with KEY_A by default. The installed token check grants a use only for KEY_A and a token still
// in live, and wraps each grant in a CountedUse, so uses tracks how many are held.
class StageLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        op.reset(new StageOperator);
        transport = std::make_shared<StageTransport>(*op);
        transport->setSender(NODE_A, KEY_A);
        setAgentTransport(transport);
        // Takes the mutex because tests erase tokens from live while granted uses may be asking
        // ended().
        QXLHaulControlOperatorPrototype::setTokenCheck([this](const std::string& token, const std::string& key) {
            std::lock_guard<std::mutex> guard(mutex);
            if (key != KEY_A || live.count(token) == 0)
                return QXLHaulControlOperatorPrototype::TokenUse();
            return QXLHaulControlOperatorPrototype::TokenUse(new CountedUse(*this, token));
        });
    }
    void TearDown() override
    {
        // The check captures this fixture and CountedUse refers back to it. So the check is
        // removed first, and the kept parties, with any uses they hold, are released before the
        // fixture goes away.
        QXLHaulControlOperatorPrototype::setTokenCheck(nullptr);
        setAgentTransport(nullptr);
        op->releaseParties();
    }

    // A new party aimed at NODE_B with no access provider. An empty token makes it send stages
    // that carry no login.
    boost::intrusive_ptr<StageAgent> agent(const std::string& token)
    {
        boost::intrusive_ptr<StageAgent> party(new StageAgent(NODE_B, QXLAccessProviderSP()));
        party->setLoginToken(token);
        return party;
    }

    boost::intrusive_ptr<StageOperator> op;
    std::shared_ptr<StageTransport> transport;
    std::mutex mutex;
    // Erasing a token from here ends every use of it, as seen through CountedUse::ended.
    std::set<std::string> live = {TOKEN_A, SECOND_TOKEN_A};  // the logins held for KEY_A
    std::atomic<int> uses{0};                               // uses of them not yet ended

    // A use the token check hands out, counted in uses while it lives.
    class CountedUse : public QXLLoginUse {
    public:
        // Counts itself into uses for as long as it lives, so a test can see whether a transfer
        // still holds its login.
        CountedUse(StageLoginTest& test, std::string token) : m_test(test), m_token(std::move(token)) { ++m_test.uses; }
        ~CountedUse() override { --m_test.uses; }
        // Nothing is pushed to the holder when a token leaves live. The use only reports ended
        // when the operator asks, as reconfigure does.
        bool ended() const override
        {
            std::lock_guard<std::mutex> guard(m_test.mutex);
            return m_test.live.count(m_token) == 0;
        }

    private:
        StageLoginTest& m_test;
        const std::string m_token;
    };
};

TEST_F(StageLoginTest, AStageWithATokenHeldForItsSendersKeyRuns)
{
    auto party = agent(TOKEN_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 41, 1260)) << getErrorMessage();
    // The request text that went to the transport must include the token.
    EXPECT_NE(std::string::npos, transport->lastRequest().find(TOKEN_A)) << "the stage carries the token";
    int value = 0;
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704)) << getErrorMessage();
    EXPECT_EQ(41, value);
    EXPECT_EQ(0, party->finish());
    // Once finish() has run, the operator keeps no party for the transfer.
    EXPECT_EQ(0u, op->keptParties());

    // Without a token a peer's stage runs only by a grant of this node.
    auto untokened = agent("");
    // The third argument of setSender is what the expectations below tie to a grant: with false, a
    // stage without a token is refused 401; with true, the same stage runs.
    transport->setSender(NODE_A, KEY_A, false);
    EXPECT_EQ(401, untokened->callStage("quiet")) << "a peer with neither a login nor a grant";
    EXPECT_STREQ("The login of this transfer is not valid on this node", getErrorMessage());
    EXPECT_EQ(std::string::npos, transport->lastRequest().find("haul_token"));
    EXPECT_EQ(0u, op->keptParties());
    transport->setSender(NODE_A, KEY_A, true);
    EXPECT_EQ(0, untokened->callStage("quiet")) << "a peer the node grants the stage operator: " << getErrorMessage();
    // An empty QXLEID is a local sender, whose stages run without any token.
    transport->setSender(QXLEID());
    EXPECT_EQ(0, agent("")->callStage("quiet")) << "this agent's own operators: " << getErrorMessage();
}

// Every case must fail with 401 and the same text before the operator makes a party. The cases are
// a wrong key, an unknown token, a local sender, a sender without a key, and no token check at
// all.
TEST_F(StageLoginTest, ATokenNotHeldForTheSenderIsRefusedBeforeAnyPartyIsMade)
{
    // Level 4 lets more detailed records into the capture, so the leak check at the end covers
    // them too. The old level is restored after the loop.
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
        // made stays 0, so the refusal happened before any stage code ran.
        EXPECT_EQ(0, op->made.load()) << "nothing of the stage ran";
        EXPECT_EQ(0u, op->keptParties());
    }
    setDebugLevel(level);
    EXPECT_FALSE(log.records().empty()) << "refusals are logged";
    for (const LogRecord& record : log.records()) {
        // No record may hold a token. "eeeeeeee" catches the 64-character token made of 'e'.
        EXPECT_EQ(std::string::npos, record.text.find(TOKEN_A)) << "a token reaches no log: " << record.text;
        EXPECT_EQ(std::string::npos, record.text.find("eeeeeeee")) << record.text;
    }
}

TEST_F(StageLoginTest, ATransferKeepsTheLoginOfItsFirstStage)
{
    auto party = agent(TOKEN_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 41, 1260)) << getErrorMessage();
    int value = 0;
    // Once a transfer has begun with TOKEN_A, a later stage that carries no token or another live
    // token is refused.
    for (const char* other : {"", SECOND_TOKEN_A}) {
        SCOPED_TRACE(other);
        party->setLoginToken(other);
        EXPECT_EQ(401, party->callStageWithSimpleParameterOut("recall", &value, 1704))
            << "a later stage cannot drop or swap the login";
    }
    // With the first token back, the same transfer goes on and still holds 41.
    party->setLoginToken(TOKEN_A);
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704)) << getErrorMessage();
    EXPECT_EQ(41, value);

    // A transfer opened without a login cannot take one later, even a live token.
    auto plain = agent("");
    ASSERT_EQ(0, plain->callStageWithComplexParameterIn("remember", 5, 1260));
    plain->setLoginToken(TOKEN_A);
    EXPECT_EQ(401, plain->callStage("quiet")) << "a transfer opened without a login gets none later";
}

// A kept transfer uses its login from its first stage to its end; once the
// login ended, its next stage says so and its party is released.
TEST_F(StageLoginTest, AKeptTransferUsesItsLoginUntilItEndsAndAnEndedLoginEndsIt)
{
    auto party = agent(TOKEN_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 41, 1260)) << getErrorMessage();
    // Exactly one CountedUse is alive while the kept transfer waits between stages.
    EXPECT_EQ(1, uses.load()) << "the kept transfer holds its login between stages";
    ASSERT_EQ(0, party->finish());
    EXPECT_EQ(0, uses.load()) << "released with the transfer";

    auto ending = agent(TOKEN_A);
    ASSERT_EQ(0, ending->callStageWithComplexParameterIn("remember", 41, 1260)) << getErrorMessage();
    auto other = agent(SECOND_TOKEN_A);
    ASSERT_EQ(0, other->callStageWithComplexParameterIn("remember", 7, 1260)) << getErrorMessage();
    ASSERT_EQ(2u, op->keptParties());
    {
        std::lock_guard<std::mutex> guard(mutex);
        // After this, ended() turns true for TOKEN_A, but no kept party is told yet.
        live.erase(TOKEN_A);  // its account left the configuration
    }
    EXPECT_EQ(2u, op->keptParties()) << "nothing asked yet";
    // Here the operator asks each kept use whether it ended. The TOKEN_A party is released and its
    // CountedUse destroyed, which takes uses from 2 to 1.
    op->reconfigure();  // as a reload of the configuration does
    EXPECT_EQ(1u, op->keptParties()) << "its party was released, the other transfer's kept";
    EXPECT_EQ(1, uses.load()) << "the ended transfer holds no use";
    const std::string ended = "The login of this transfer has ended on this node: it was logged out, went unused "
                              "too long, or its account or its agent's key left this node's configuration";
    int value = 0;
    // Both calls must give the ended text. Even after its party is gone, the transfer keeps saying
    // why, rather than the plain refusal.
    for (const char* stage : {"recall", "recall again"}) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(401, ending->callStageWithSimpleParameterOut("recall", &value, 1704));
        EXPECT_EQ(ended, getErrorMessage());
        EXPECT_EQ(1u, op->keptParties());
    }
    // A new transfer with that token gets the plain refusal, because the token is no longer in
    // live.
    EXPECT_EQ(401, agent(TOKEN_A)->callStage("quiet")) << "no transfer of that login: the plain refusal";
    EXPECT_STREQ("The login of this transfer is not valid on this node", getErrorMessage());
    EXPECT_EQ(0, other->callStageWithSimpleParameterOut("recall", &value, 1704)) << getErrorMessage();
    EXPECT_EQ(7, value);
    EXPECT_EQ(0, other->finish());
    EXPECT_EQ(0, uses.load());
}

// A QXLHaulNodeAccess tied to NODE_B and TOKEN_A gives the token to agents made for NODE_B. An
// agent for NODE_A made on the same access gets none.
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

// A keep-alive refused because the transfer's login ended is the control's
// last one: it is logged once and no more are sent; the transfer's next stage
// fails with the login's text, once.
TEST_F(StageLoginTest, AKeepAliveRefusedForAnEndedLoginIsTheLastOne)
{
    LogCapture log;
    // The short interval makes keep-alives go out during the test. It is set back to 60 at the
    // end.
    QXLHaulSerializerBaseAgentPrototype::setKeepAliveInterval(1);
    auto party = agent(TOKEN_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 7, 1260)) << getErrorMessage();
    {
        std::lock_guard<std::mutex> guard(mutex);
        live.erase(TOKEN_A);
    }
    const std::string stopped = "Stopped the keep-alives of a transfer to " + NODE_B.toString();
    // Polls up to 100 times at 50 ms, about 5 s, for the warning that the keep-alives were
    // stopped.
    for (int i = 0; i < 100 && !log.contains(stopped); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(log.contains(stopped, LOG_WARNING));
    // The count taken after the warning must not grow over the wait that follows, long enough for
    // more keep-alives at the shortened interval.
    const int sentThen = transport->sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sentThen, transport->sent.load()) << "a keep-alive went out after the refused one";

    int value = 0;
    EXPECT_EQ(401, party->callStageWithSimpleParameterOut("recall", &value, 1704));
    const std::string why = getErrorMessage();
    // Position 0 means the message starts with the login's text; the keep-alive reason must not be
    // repeated in it.
    EXPECT_EQ(0u, why.find("The login of this transfer has ended on this node")) << why;
    EXPECT_EQ(std::string::npos, why.find("keep-alive")) << "the same reason is not told twice: " << why;
    QXLHaulSerializerBaseAgentPrototype::setKeepAliveInterval(60);
}

}  // namespace
