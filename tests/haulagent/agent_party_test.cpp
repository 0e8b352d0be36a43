// Agent parties sending their stages to a stage operator: the three call forms
// and the parameter hooks, one party per transfer on the operator's side, the
// remote error text, and the agent factories and the kit's agent getters.
#include "haulagent_support.h"

#include <QXL/QXLFunctional.h>
#include <QXL/QXLHaul.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace QXL;
using namespace HaulAgentTest;

namespace {


// Collects the progress texts a request's handler receives.
class ProgressLog : public QXLRequestSyncHandlerPrototype {
public:
    // Called for each progress notice of a stage this handler was installed for with sync; the
    // mutex guards texts so seen() can read them at any time, including from the concurrent test's
    // threads.
    void handleProgress(const QXLRequestProgressData& data) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        texts.push_back(data.text);
    }
    // Errors are not collected here; the tests read them from the call's return code and from
    // getErrorMessage.
    void handleError(const QXLRequestErrorData&) override {}
    // Returns a copy taken under the lock, so the caller's vector does not change when later
    // notices arrive.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return texts;
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
};

// Each test gets a fresh StageOperator and a StageTransport bound to it, so counters such as made
// and keptParties start at zero and no party survives from another test.
class AgentPartyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        op.reset(new StageOperator);
        transport = std::make_shared<StageTransport>(*op);
        // The transport is installed process-wide, so every agent created in the test sends its
        // stages through it, and it calls op->handleIncoming in this process.
        setAgentTransport(transport);
    }
    void TearDown() override
    {
        // Unset first so no agent created after the test can still reach this operator.
        setAgentTransport(nullptr);
        op->releaseParties();  // the kept parties' access providers hold the operator
    }

    // Makes a StageAgent addressed to NODE_B with no access provider; with a non-empty backupId it
    // attaches restore parameters carrying that id, which the "backup_id" stage sends back; with
    // an empty id no parameters are set.
    boost::intrusive_ptr<StageAgent> agent(const std::string& backupId = std::string())
    {
        // The transport ignores the destination node and always calls op, so the node given here
        // only matters for getEID; the sender the operator sees comes from setSender.
        boost::intrusive_ptr<StageAgent> party(new StageAgent(NODE_B, QXLAccessProviderSP()));
        if (!backupId.empty()) {
            boost::shared_ptr<QXLRestoreSerializerParams> params(new QXLRestoreSerializerParams);
            params->backupId = backupId;
            party->setParams(params);
        }
        return party;
    }

    boost::intrusive_ptr<StageOperator> op;
    std::shared_ptr<StageTransport> transport;
};

// Traces one transfer: "remember" stores 41 in the operator-side party, "recall" answers it under
// 1704, "recall_bare" answers it as the bare element, and "backup_id" echoes "vm-7@3" after the
// parameters pass through StageAgent::serializeParams and StageOperator::deserializeParams.
TEST_F(AgentPartyTest, TheCallFormsCarryInputsAndReadAnswersOfOneKeptParty)
{
    auto party = agent("vm-7@3");
    EXPECT_EQ(0, party->callStageWithComplexParameterIn("remember", 41, 1260));

    int value = 0;
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704));
    EXPECT_EQ(41, value) << "the value the first stage set is read by the next";
    value = 0;
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall_bare", &value, 0));
    EXPECT_EQ(41, value) << "id 0 reads the answer element itself";

    std::string text;
    EXPECT_EQ(0, party->callStageWithSimpleParameterOutBase64("backup_id", &text, 1962));
    EXPECT_EQ("vm-7@3", text) << "the parameters travel through both hooks";

    // made counts createSerializer calls; four stages give one party because the agent sends the
    // same transfer id with each stage and the operator keeps the party under it.
    EXPECT_EQ(1, op->made.load()) << "one party for all the stages of the transfer";
    EXPECT_EQ(1u, op->keptParties());
    // getCurrentParty is set only while a stage is being handled, so after the call returns the
    // test thread sees none.
    EXPECT_FALSE(op->getCurrentParty()) << "no party is left on the serving thread";
}

// "quiet" writes no answer element, so reading under 1704 or 1962 finds nothing; the call returns
// non-zero and the caller's 99 and "kept" stay as they were.
TEST_F(AgentPartyTest, AMissingAnswerElementFailsTheReadAndKeepsTheCallersValue)
{
    auto party = agent();
    int value = 99;
    EXPECT_NE(0, party->callStageWithSimpleParameterOut("quiet", &value, 1704));
    EXPECT_EQ(99, value);
    std::string text = "kept";
    EXPECT_NE(0, party->callStageWithSimpleParameterOutBase64("quiet", &text, 1962));
    EXPECT_EQ("kept", text);
}

// Three failure sources: the party's own code and text (-7 from fail), the operator's addError
// when "remember" gets no 1260 input (400, "param required"), and an unknown stage name (3304).
TEST_F(AgentPartyTest, AStageFailureReturnsTheRemoteCodeAndText)
{
    auto party = agent();
    // Set first so the test shows that the remote text replaces an existing local message.
    setErrorMessage("%s", "earlier text");
    EXPECT_EQ(-7, party->callStage("fail"));
    EXPECT_STREQ("The backup storage is full", getErrorMessage());

    EXPECT_EQ(400, party->callStage("remember")) << "the handler's own error reaches the caller";
    EXPECT_STREQ("param required", getErrorMessage());

    EXPECT_EQ(3304, party->callStage("no_such_stage"));
}

// StageAgent::serializeParams returns -1 for backup parameters, so the call fails before anything
// is sent; the unchanged sent counter proves that no request left the agent.
TEST_F(AgentPartyTest, ParametersOfAnotherKindAreNotSent)
{
    auto party = agent();
    party->setParams(QXLHaulParamsSP(new QXLBackupSerializerParams));
    const int before = transport->sent.load();
    EXPECT_EQ(-1, party->callStage("quiet"));
    EXPECT_NE(std::string(), getErrorMessage());
    EXPECT_EQ(before, transport->sent.load());

    // StageDeserializerAgent overrides no parameter hook, so its base refuses restore parameters
    // too, both through callStage and when serializeParams is called directly.
    StageDeserializerAgent bare(NODE_B, QXLAccessProviderSP());
    bare.setParams(QXLHaulParamsSP(new QXLRestoreSerializerParams));
    EXPECT_EQ(-1, bare.callStage("quiet")) << "the agent base knows no parameter kind";
    QXLMessageIterator* it = nullptr;
    EXPECT_EQ(-1, bare.serializeParams(QXLHaulParamsSP(new QXLRestoreSerializerParams), it));
}

// Traces which handler receives each stage's notice: remember 5; first installed; recall sends
// "recalling 5" to first; second installed; remember 6; recall sends "recalling 6" to second only.
TEST_F(AgentPartyTest, EachStagesProgressReachesThatStagesCaller)
{
    auto party = agent();
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 5, 1260));

    boost::intrusive_ptr<ProgressLog> first(new ProgressLog), second(new ProgressLog);
    int value = 0;
    party->sync(QXLRequestHandlerSP(first), std::string());
    ASSERT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704));
    party->sync(QXLRequestHandlerSP(second), std::string());
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 6, 1260));
    ASSERT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704));

    EXPECT_EQ(std::vector<std::string>{"recalling 5"}, first->seen());
    EXPECT_EQ(std::vector<std::string>{"recalling 6"}, second->seen());

    // The kept party reporting between stages reaches no finished stage's requester.
    StageParty* kept = StageParty::lastRemembering.load();
    // lastRemembering was set by StageParty::remember on the operator side, so this is the party
    // the transfer keeps.
    ASSERT_NE(nullptr, kept);
    // The notice is reported outside any request; second's list staying at one entry shows it
    // reached no handler of a finished stage.
    kept->reportBetweenStages();
    EXPECT_EQ(std::vector<std::string>{"recalling 6"}, second->seen());
}

// The operator ties a transfer id to the node that first sent it: remember comes from NODE_A, then
// recall and finish from NODE_B, and from a local client, are refused with -1 and leave the stored
// 12 untouched.
TEST_F(AgentPartyTest, ATransferIdOfAnotherNodeIsRefused)
{
    auto party = agent();
    transport->setSender(NODE_A);
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 12, 1260));

    transport->setSender(NODE_B);  // the same transfer id, sent by another node
    int value = 0;
    EXPECT_EQ(-1, party->callStageWithSimpleParameterOut("recall", &value, 1704));
    EXPECT_EQ(0, value);
    EXPECT_EQ(-1, party->finish()) << "nor may another node end it";

    // A default QXLEID fails isValid, so the transport calls with QXLClientIdentity::local()
    // instead of a peer identity.
    transport->setSender(QXLEID());  // nor a local client
    EXPECT_EQ(-1, party->callStageWithSimpleParameterOut("recall", &value, 1704));

    transport->setSender(NODE_A);
    EXPECT_EQ(0, party->callStageWithSimpleParameterOut("recall", &value, 1704));
    EXPECT_EQ(12, value) << "the refused stages left the transfer's party alone";
}

// Three ways a kept party goes: the agent's finish (which also calls StageParty::finish), a stage
// isLastStage accepts ("last"), and more than 60 s without a stage on the operator's injected
// clock.
TEST_F(AgentPartyTest, PartiesAreReleasedByFinishTheLastStageAndIdleTime)
{
    QXLHaulControlOperatorPrototype::Clock::time_point now = QXLHaulControlOperatorPrototype::Clock::now();
    // The lambda captures now by reference, so the test moves the operator's time by assigning to
    // now and never sleeps.
    op->setClock([&now] { return now; });
    // Idle limit 60 s; the per-node bound of 16 is far above what this test uses.
    op->setPartyLimits(std::chrono::seconds(60), 16);

    const int finishedBefore = StageParty::finished.load();
    auto finished = agent();
    ASSERT_EQ(0, finished->callStage("quiet"));
    EXPECT_EQ(1u, op->keptParties());
    EXPECT_EQ(0, finished->finish());
    EXPECT_EQ(0u, op->keptParties());
    EXPECT_EQ(finishedBefore + 1, StageParty::finished.load()) << "finish reaches the party";
    // The transfer has no kept party any more, and finishing it again still returns 0.
    EXPECT_EQ(0, finished->finish()) << "a second finish finds nothing to end";

    auto last = agent();
    ASSERT_EQ(0, last->callStage("quiet"));
    ASSERT_EQ(0, last->callStage("last"));
    EXPECT_EQ(0u, op->keptParties());

    auto idle = agent();
    ASSERT_EQ(0, idle->callStageWithComplexParameterIn("remember", 3, 1260));
    // Exactly 60 s after the last stage the party is still kept, so the limit is only passed once
    // more than 60 s have gone by.
    now += std::chrono::seconds(60);
    int value = 0;
    ASSERT_EQ(0, idle->callStageWithSimpleParameterOut("recall", &value, 1704));
    EXPECT_EQ(3, value) << "kept up to the idle limit";
    now += std::chrono::seconds(61);
    // 61 s after the last stage the old party is gone; a new party is made whose m_value is still
    // -1.
    ASSERT_EQ(0, idle->callStageWithSimpleParameterOut("recall", &value, 1704));
    EXPECT_EQ(-1, value) << "after the idle limit the transfer starts on a new party";
}

// A stage sent by hand with the transfer id given: 0 or the stage's code;
// *value (when given) the answer of "recall".
int rawStage(const std::string& stage, const std::string& transferId, int input = 0, int* value = nullptr)
{
    // Writes a stage the way an agent party does, but with a transfer id chosen by the caller
    // under HAUL_TRANSFER; an empty id sends no transfer element at all.
    QXLRawRequestAgent request(NODE_B, QXLAccessProviderSP());
    std::unique_ptr<QXLMessageIterator> it(request.beginCommand(stage, 0, STAGE_OPERATOR));
    if (!transferId.empty())
        it->putValue(transferId, std::string(QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER));
    // Only "remember" reads an input, under 1260, so other stages get none.
    if (stage == "remember")
        it->putValue(input, 1260);
    it.reset();
    // Without a value pointer no answer is read, so only the stage's code is returned.
    if (value == nullptr)
        return request.endCommandWithAnswer(nullptr);
    return request.endCommandWithAnswer(
        new QXLMsgReaderData<int, QXLReaderIDT<int, QXLReaderInt>>(value, QXLReaderID(QXLReaderInt(), 1704, 1)));
}

// incarnationOf takes the run prefix before the '.' only when it has the exact shape of the first
// row; every malformed row gives an empty string. isLaterIncarnation is true only when a's first
// part is greater; equal first parts or an empty side give false both ways.
TEST(HaulIncarnation, TransferIdsNameTheirProcessRunAndLaterRunsCompareLater)
{
    const std::string own = QXLHaulSerializerBaseAgentPrototype::incarnation();
    // An agent's own transfer id names this process's run.
    EXPECT_EQ(own, QXLHaulSerializerBaseAgentPrototype::incarnationOf(
                       StageAgent(NODE_B, QXLAccessProviderSP()).getTransferId()));
    const struct {
        const char* transferId;
        const char* incarnation;
    } ids[] = {
        {"00062a3b4c5d6e7f-0a1b2c3d.{00000000-0000-4000-8000-000000000001}", "00062a3b4c5d6e7f-0a1b2c3d"},
        {"{00000000-0000-4000-8000-000000000001}", ""},             // a sender that names no run
        {"00062A3B4C5D6E7F-0A1B2C3D.x", ""},                       // upper-case digits
        {"00062a3b4c5d6e7-0a1b2c3d.x", ""},                        // a digit short
        {"00062a3b4c5d6e7f_0a1b2c3d.x", ""},                       // no dash
        {"00062a3b4c5d6e7f-0a1b2c3d", ""},                         // no transfer after it
    };
    // Each expectation streams its transfer id, so a failing row names itself.
    for (const auto& c : ids)
        EXPECT_EQ(c.incarnation, QXLHaulSerializerBaseAgentPrototype::incarnationOf(c.transferId)) << c.transferId;

    const struct {
        const char *a, *b;
        bool later;
    } order[] = {
        {"0000000000000002-00000000", "0000000000000001-ffffffff", true},
        {"0000000000000001-ffffffff", "0000000000000002-00000000", false},
        {"0000000000000001-00000001", "0000000000000001-00000002", false},  // one start time: neither
        {"0000000000000001-00000002", "0000000000000001-00000001", false},
        {"0000000000000002-00000000", "", false},
        {"", "0000000000000001-00000000", false},
    };
    // Each row is checked as given, so the table checks both orders of each pair.
    for (const auto& c : order)
        EXPECT_EQ(c.later, QXLHaulSerializerBaseAgentPrototype::isLaterIncarnation(c.a, c.b)) << c.a << " " << c.b;
}

// A stage of a later run of a sending node releases the parties its earlier
// runs hold there; another node's parties, and parties whose ids name no run,
// stay. A keep-alive marks a kept party used and makes none.
TEST_F(AgentPartyTest, ALaterRunOfANodeReleasesItsEarlierRunsPartiesAndKeepAlivesKeepOnesInUse)
{
    // The same injected clock as above: idle limit 60 s, moved by hand.
    QXLHaulControlOperatorPrototype::Clock::time_point now = QXLHaulControlOperatorPrototype::Clock::now();
    op->setClock([&now] { return now; });
    op->setPartyLimits(std::chrono::seconds(60), 16);
    // Nodes no other test sends from: the runs seen of a node are the process's.
    const QXLEID NODE_C(0x3333, 0xc), NODE_D(0x4444, 0xd);
    // Both prefixes have the well-formed run shape and differ only in the first part, so later
    // counts as later; "unnamed-run" has no run prefix and is never released by this rule.
    const std::string earlier = "0000000000000001-00000000.", later = "0000000000000002-00000000.";

    transport->setSender(NODE_C);
    ASSERT_EQ(0, rawStage("remember", earlier + "a1", 11));
    ASSERT_EQ(0, rawStage("remember", "unnamed-run", 12));
    transport->setSender(NODE_D);
    ASSERT_EQ(0, rawStage("remember", earlier + "b1", 13));
    // Kept: C's a1, C's unnamed-run, D's b1.
    ASSERT_EQ(3u, op->keptParties());

    transport->setSender(NODE_C);
    // C's later run releases a1 and a2 gets a new party, so the count stays 3 (one less, one
    // more).
    ASSERT_EQ(0, rawStage("remember", later + "a2", 14));
    EXPECT_EQ(3u, op->keptParties()) << "C's earlier run's party went, the others stay";
    int value = 0;
    transport->setSender(NODE_D);
    ASSERT_EQ(0, rawStage("recall", earlier + "b1", 0, &value));
    EXPECT_EQ(13, value) << "another node's party is its own";
    transport->setSender(NODE_C);
    ASSERT_EQ(0, rawStage("recall", "unnamed-run", 0, &value));
    EXPECT_EQ(12, value);
    ASSERT_EQ(0, rawStage("recall", later + "a2", 0, &value));
    EXPECT_EQ(14, value);

    // Keep-alives over twice the idle limit keep the party and its value.
    for (int i = 0; i < 3; ++i) {
        // Three 50 s steps make 150 s in all, over twice the limit, but each keep-alive comes less
        // than 60 s after the one before.
        now += std::chrono::seconds(50);
        EXPECT_EQ(0, rawStage(QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE, later + "a2"));
    }
    ASSERT_EQ(0, rawStage("recall", later + "a2", 0, &value));
    EXPECT_EQ(14, value) << "kept alive";
    // 61 s with no keep-alive passes the limit; the recall then gets a new party that answers -1.
    now += std::chrono::seconds(61);
    ASSERT_EQ(0, rawStage("recall", later + "a2", 0, &value));
    EXPECT_EQ(-1, value) << "without keep-alives the idle limit holds";

    const int made = op->made.load();
    // A keep-alive for an unknown transfer gives -1, one without a transfer id gives 400, and one
    // from another node gives -1; the made count shows none of them creates a party.
    EXPECT_EQ(-1, rawStage(QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE, later + "unknown"));
    EXPECT_EQ(400, rawStage(QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE, ""));
    transport->setSender(NODE_D);
    EXPECT_EQ(-1, rawStage(QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE, later + "a2"))
        << "another node can't keep C's transfer alive";
    EXPECT_EQ(made, op->made.load()) << "keep-alives make no party";

    // C restarted with its clock set back: the run it has now keeps its party.
    transport->setSender(NODE_C);
    // setBack's first part is smaller than later's, so isLaterIncarnation(setBack, later) is
    // false; the party made for a3 is still kept and answers 21.
    const std::string setBack = "0000000000000001-11111111.";
    ASSERT_EQ(0, rawStage("remember", setBack + "a3", 21));
    ASSERT_EQ(0, rawStage("recall", setBack + "a3", 0, &value));
    EXPECT_EQ(21, value) << "the latest run counts, not the latest start time";
}

// An agent party's transfer is kept alive from its first stage to its finish.
TEST_F(AgentPartyTest, AnOpenTransferSendsKeepAlivesUntilItFinishes)
{
    // This setter is static, so the interval applies to the whole process; it is set back to 60
    // before the test ends.
    QXLHaulSerializerBaseAgentPrototype::setKeepAliveInterval(1);
    auto party = agent();
    ASSERT_EQ(0, party->callStageWithComplexParameterIn("remember", 5, 1260));
    bool seen = false;
    // Polls the transport's last request for up to 200 × 50 ms until it names the keep-alive
    // stage, since the keep-alive is sent from outside the test thread.
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = transport->lastRequest().find(QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE) !=
               std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << transport->lastRequest();
    // The keep-alive names this agent's transfer id.
    EXPECT_NE(std::string::npos, transport->lastRequest().find(party->getTransferId()));
    EXPECT_EQ(0, party->finish());
    QXLHaulSerializerBaseAgentPrototype::setKeepAliveInterval(60);
    // After finish nothing is kept for the transfer.
    EXPECT_EQ(0u, op->keptParties());
}

// The bound of 2 counts parties per sending node: NODE_A's third transfer is refused with -1, its
// first goes on, the same agent is admitted when it sends as NODE_B, and finishing one of A's
// transfers frees a place for a new one.
TEST_F(AgentPartyTest, ASendingNodeHoldsABoundedNumberOfParties)
{
    op->setPartyLimits(std::chrono::seconds(600), 2);
    transport->setSender(NODE_A);
    auto one = agent(), two = agent(), three = agent();
    EXPECT_EQ(0, one->callStage("quiet"));
    EXPECT_EQ(0, two->callStage("quiet"));
    EXPECT_EQ(-1, three->callStage("quiet"));
    EXPECT_EQ(0, one->callStage("quiet")) << "a held transfer goes on";

    transport->setSender(NODE_B);
    EXPECT_EQ(0, three->callStage("quiet")) << "the bound is per node";

    transport->setSender(NODE_A);
    EXPECT_EQ(0, one->finish());
    auto four = agent();
    EXPECT_EQ(0, four->callStage("quiet")) << "a finished transfer frees its place";
}

TEST_F(AgentPartyTest, ConcurrentTransfersKeepTheirOwnParties)
{
    // Each of 12 threads stores 1000+i, recalls it five times and finishes; results[i] keeps -100
    // if the thread never ran, gets the value on success, or -200-result on failure (for example,
    // -1 becomes -199), so a failure cannot look like a valid value.
    const int transfers = 12;
    std::vector<int> results(transfers, -100);
    std::vector<std::thread> threads;
    for (int i = 0; i < transfers; ++i) {
        threads.emplace_back([this, i, &results] {
            auto party = agent();
            int value = 0;
            int result = party->callStageWithComplexParameterIn("remember", 1000 + i, 1260);
            for (int round = 0; round < 5 && result == 0; ++round)
                result = party->callStageWithSimpleParameterOut("recall", &value, 1704);
            if (result == 0)
                result = party->finish();
            results[i] = result == 0 ? value : -200 - result;
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < transfers; ++i)
        EXPECT_EQ(1000 + i, results[i]) << "transfer " << i;
    // Every thread finished its transfer, so the operator keeps no party.
    EXPECT_EQ(0u, op->keptParties());
}

// ---- factories and the kit's agent getters ----

TEST(AgentFactory, CreateNewSetsATargetOnlyForANonEmptyName)
{
    // Without a name, or with an empty one, createNew keeps the agent's default target
    // STAGE_OPERATOR; a non-empty name replaces the target. The node argument becomes the agent's
    // EID, and each new agent gets its own transfer id.
    QXLFunctionalFactoryAgentImpl<QXLHaulSerializerSP, StageAgent> factory;
    QXLHaulSerializerSP plain = factory.createNew(NODE_A, QXLAccessProviderSP());
    QXLHaulSerializerSP unnamed = factory.createNew(NODE_A, QXLAccessProviderSP(), std::string());
    QXLHaulSerializerSP named = factory.createNew(NODE_B, QXLAccessProviderSP(), "other_stage_operator");
    ASSERT_TRUE(plain && unnamed && named);
    EXPECT_EQ(STAGE_OPERATOR, dynamic_cast<StageAgent*>(plain.get())->getTarget());
    EXPECT_EQ(STAGE_OPERATOR, dynamic_cast<StageAgent*>(unnamed.get())->getTarget());
    EXPECT_EQ("other_stage_operator", dynamic_cast<StageAgent*>(named.get())->getTarget());
    EXPECT_EQ(NODE_B, dynamic_cast<StageAgent*>(named.get())->getEID());
    EXPECT_NE(dynamic_cast<StageAgent*>(plain.get())->getTransferId(),
              dynamic_cast<StageAgent*>(unnamed.get())->getTransferId())
        << "each agent is a transfer of its own";
}

// A second factory under a key that is taken is refused with -1; use_count 1 shows that only the
// local pointer holds it. Unregistering returns the number of entries erased (1, then 0), and
// local factories are registered and unregistered apart from agent factories.
TEST(AgentFactory, RegistrationKeepsTheFirstAndUnregisteringCountsWhatWasErased)
{
    typedef QXLFunctionalFactoryAgentImpl<QXLHaulSerializerSP, StageAgent> Factory;
    QXLFunctionalMultiplexer<QXLHaulSerializerSP> multiplexer;
    boost::shared_ptr<Factory> first(new Factory), second(new Factory);
    EXPECT_EQ(0, multiplexer.registerAgentFactory(first, "talvane"));
    EXPECT_EQ(-1, multiplexer.registerAgentFactory(second, "talvane"));
    EXPECT_EQ(first.get(), multiplexer.agentFactory("talvane").get());
    EXPECT_EQ(1, second.use_count()) << "the refused factory is not stored";

    EXPECT_EQ(1u, multiplexer.unregisterAgentFactory("talvane"));
    EXPECT_EQ(0u, multiplexer.unregisterAgentFactory("talvane"));
    EXPECT_EQ(1, first.use_count());

    typedef QXLFunctionalFactoryLocalImpl<QXLHaulSerializerSP, StageParty> LocalFactory;
    EXPECT_EQ(0, multiplexer.registerLocalFactory(boost::shared_ptr<LocalFactory>(new LocalFactory), "talvane"));
    EXPECT_EQ(1u, multiplexer.unregisterLocalFactory("talvane"));
    EXPECT_EQ(0u, multiplexer.unregisterLocalFactory("talvane"));
}

TEST(HaulKit, AgentGettersMakeAnAgentForTheNodeFromTheFactoryOfTheKey)
{
    // The kit is process-wide, so each case unregisters what it registered before the next case or
    // test runs.
    QXLHaulControlFactory* kit = QXLFunctionality<QXLHaulControlFactory>::kit();
    typedef QXLFunctionalFactoryAgentImpl<QXLHaulSerializerSP, StageAgent> SerializerFactory;
    typedef QXLFunctionalFactoryAgentImpl<QXLHaulDeserializerSP, StageDeserializerAgent> DeserializerFactory;
    const std::string key = "haul-agent-test";

    // Member-function pointers let one loop check the backup, restore and vm-to-vm getters the
    // same way.
    struct Case {
        const char* name;
        QXLHaulControlFactory::SerializerMultiplexer* serializers;
        QXLHaulSerializerSP (QXLHaulControlFactory::*serializer)(const QXLEID&, QXLAccessProviderSP,
                                                                 const std::string&) const;
        QXLHaulControlFactory::DeserializerMultiplexer* deserializers;
        QXLHaulDeserializerSP (QXLHaulControlFactory::*deserializer)(const QXLEID&, QXLAccessProviderSP,
                                                                     const std::string&) const;
    };
    const Case cases[] = {
        {"backup", kit->getBackupSerializerMultiplexer(), &QXLHaulControlFactory::getBackupSerializerAgent,
         kit->getBackupDeserializerMultiplexer(), &QXLHaulControlFactory::getBackupDeserializerAgent},
        {"restore", kit->getRestoreSerializerMultiplexer(), &QXLHaulControlFactory::getRestoreSerializerAgent,
         kit->getRestoreDeserializerMultiplexer(), &QXLHaulControlFactory::getRestoreDeserializerAgent},
        {"vm-to-vm", kit->getMigrateV2VSerializerMultiplexer(), &QXLHaulControlFactory::getMigrateV2VSerializerAgent,
         kit->getMigrateV2VDeserializerMultiplexer(), &QXLHaulControlFactory::getMigrateV2VDeserializerAgent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no factory under the key, the getter returns an empty pointer.
        EXPECT_FALSE((kit->*c.serializer)(NODE_A, QXLAccessProviderSP(), key)) << "nothing registered yet";
        EXPECT_FALSE((kit->*c.deserializer)(NODE_A, QXLAccessProviderSP(), key));
        ASSERT_EQ(0, c.serializers->registerAgentFactory(boost::shared_ptr<SerializerFactory>(new SerializerFactory), key));
        ASSERT_EQ(0, c.deserializers->registerAgentFactory(
                         boost::shared_ptr<DeserializerFactory>(new DeserializerFactory), key));
        // The getters build the agent from the registered factory for the given node, so its EID
        // is that node.
        QXLHaulSerializerSP serializer = (kit->*c.serializer)(NODE_A, QXLAccessProviderSP(), key);
        QXLHaulDeserializerSP deserializer = (kit->*c.deserializer)(NODE_B, QXLAccessProviderSP(), key);
        ASSERT_TRUE(dynamic_cast<StageAgent*>(serializer.get()));
        ASSERT_TRUE(dynamic_cast<StageDeserializerAgent*>(deserializer.get()));
        EXPECT_EQ(NODE_A, dynamic_cast<StageAgent*>(serializer.get())->getEID());
        EXPECT_EQ(NODE_B, dynamic_cast<StageDeserializerAgent*>(deserializer.get())->getEID());
        // A key with no registered factory still gives an empty pointer.
        EXPECT_FALSE((kit->*c.serializer)(NODE_A, QXLAccessProviderSP(), "talvane-other"));
        EXPECT_EQ(1u, c.serializers->unregisterAgentFactory(key));
        EXPECT_EQ(1u, c.deserializers->unregisterAgentFactory(key));
    }
}

}  // namespace
