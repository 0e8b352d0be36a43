// Failures of the simulated host whose descriptions name the failure's
// subject (%1, %2) reach the client through qxlagent with those filled in:
// the host hands the failure's parameters over with its error event and the
// product's message builder fills them. No answer shows a placeholder.
#include "envop_agent.h"

#include <gtest/gtest.h>

#include <functional>

using namespace envoptest;

namespace {

class FailureTexts : public ::testing::Test {
protected:
    FailureTexts() : agent({QXPBF_PLUGIN, AGENT_TEST_PLUGIN}) {}
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        vms = agent.seed({"text-vm"});
        ASSERT_EQ(1u, vms.size());
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }
    // Asks the test plug-in's "simvm" with args; true when it answered 0.
    bool simvm(const std::vector<std::pair<std::string, std::string>>& args)
    {
        const EnvCall c = callOperator(*client, "agent_test", "simvm", args);
        return c.sent == 0 && c.answer.code == 0 && !c.answer.error;
    }

    EnvAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(FailureTexts, TheHostsFailuresNameTheirSubjectInTheClientsAnswer)
{
    const std::string id = vms[0].id;
    struct Case {
        const char* what;
        std::function<bool()> before, after;  // the host's condition, and its undoing
        const char* command;
        std::vector<const char*> parts;  // what the answer's text names
    } const cases[] = {
        {"a disabled VM started", [&] { return simvm({{"action", "disabled"}, {"vm", id}, {"value", "1"}}); },
         [&] { return simvm({{"action", "disabled"}, {"vm", id}, {"value", "0"}}); }, "start", {"text-vm"}},
        {"a stopped VM paused", [] { return true; }, [] { return true; }, "pause", {"text-vm", "Stopped"}},
        {"a stopped VM suspended", [] { return true; }, [] { return true; }, "suspend", {"text-vm", "Stopped"}},
        {"a stopped VM reset", [] { return true; }, [] { return true; }, "reset", {"text-vm", "Stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.before());
        const EnvCall call = callEnv(*client, c.command, {{"1866", id}});
        ASSERT_TRUE(c.after());
        ASSERT_EQ(0, call.sent);
        EXPECT_TRUE(call.answer.error || call.answer.code != 0) << "the host refused: " << call.answer.text;
        EXPECT_EQ(std::string::npos, call.answer.text.find('%')) << call.answer.text;
        for (const char* part : c.parts)
            EXPECT_NE(std::string::npos, call.answer.text.find(part)) << part << " in: " << call.answer.text;
    }
}

}  // namespace
