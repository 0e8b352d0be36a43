// A request that copies a VM and fails after the copy leaves nothing: qxlagent
// (as scripts/agent-prepare makes its run folder) creates a VM from a seeded
// template while the simulated host fails one call after the copy was made
// (TVLSIM_FAIL, counted from the agent's start: functions the agent calls for
// the first time in that request). The answer is the failure (3802, with the
// step's text); the host's files hold no copy, the agent lists none, and after
// a restart of the agent there is still none and the name can be used again.
// The same for a template made from a VM.
#include "robust_agent.h"

#include "tvl_sdk.h"

#include <gtest/gtest.h>

#include <map>

using namespace envoptest;
using namespace robusttest;

namespace {

std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

// The registered VMs (templates when asked) of this name.
size_t copiesNamed(const PreparedAgent& agent, const std::string& name, bool templates = false)
{
    size_t copies = 0;
    for (const auto& [bundle, settings] : registered(agent)) {
        const auto named = settings.find("name");
        const auto flag = settings.find("template");
        const bool isTemplate = flag != settings.end() && flag->second == "1";
        if (named != settings.end() && named->second == name && isTemplate == templates)
            ++copies;
    }
    return copies;
}

// Starts the agent with the simulated host failing the function at its
// first-th call (counted from the start).
bool startFailing(PreparedAgent& agent, const char* function, TVL_RESULT code, int first)
{
    char rule[128];
    std::snprintf(rule, sizeof rule, "%s:%#x:%d:1", function, static_cast<unsigned>(code), first);
    ::setenv("TVLSIM_FAIL", rule, 1);
    const bool started = agent.start();
    ::unsetenv("TVLSIM_FAIL");
    return started;
}

TEST(Rollback, CreateFromATemplateThatFailsAfterTheCopyLeavesNothingAlsoAfterARestart)
{
    PreparedAgent agent;
    ASSERT_EQ("", agent.prepare());
    const std::vector<SeededVm> seeded = agent.seed({"golden", "template=1"});
    ASSERT_EQ(1u, seeded.size());
    const std::string sample = bare(seeded[0].id);
    const std::string name = "from-golden";
    // What the prepared host holds besides: the agent lists its VMs.
    const size_t hostVms = registered(agent).size();
    ASSERT_LE(1u, hostVms);
    auto create = [&](QXLAgent::QXLAgentClient& client) {
        return callEnv(client, "create", {{"1185/1500", name}, {"1185/1504", sample}});
    };

    // Steps after the copy: lock the copy, begin its edit, commit it.
    const struct {
        const char* function;
        TVL_RESULT code;
    } failures[] = {{"TvlVm_Lock", TVL_ERR_FAILURE},
                    {"TvlVm_BeginEdit", TVL_ERR_FAILURE},
                    {"TvlVm_CommitEx", TVL_ERR_CONFIG_CHANGED}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.function);
        ASSERT_TRUE(startFailing(agent, f.function, f.code, 1)) << agent.log();
        QXLAgent::QXLAgentClient client(agent.socket());
        const EnvCall made = create(client);
        ASSERT_EQ(0, made.sent);
        EXPECT_EQ(3802, made.answer.code) << made.answer.text;
        EXPECT_FALSE(made.answer.text.empty());
        EXPECT_EQ(0u, copiesNamed(agent, name)) << "the copy of a failed creation is registered";
        const EnvCall list = callEnv(client, "get_list");
        ASSERT_EQ(0, list.answer.code) << list.answer.text;
        EXPECT_EQ(hostVms - 1, childTexts(*list.answer.result, 1866).size()) << "the agent lists another VM";
        EXPECT_EQ(0, agent.stop());
    }

    // A restart finds nothing to undo and nothing left; the name is free.
    ASSERT_TRUE(agent.start()) << agent.log();
    QXLAgent::QXLAgentClient client(agent.socket());
    const EnvCall list = callEnv(client, "get_list");
    ASSERT_EQ(0, list.answer.code) << list.answer.text;
    EXPECT_EQ(hostVms - 1, childTexts(*list.answer.result, 1866).size()) << "the agent lists another VM";
    EXPECT_EQ(0u, copiesNamed(agent, name));
    const EnvCall made = create(client);
    EXPECT_EQ(0, made.answer.code) << made.answer.text;
    EXPECT_EQ(1u, copiesNamed(agent, name));
    // The template is still the one template of the host.
    const auto vms = registered(agent);
    size_t templates = 0;
    for (const auto& [bundle, settings] : vms)
        templates += settings.count("template") == 1 && settings.at("template") == "1" ? 1 : 0;
    EXPECT_EQ(1u, templates);
    EXPECT_EQ(hostVms + 1, vms.size());
    EXPECT_EQ(0, agent.stop());
}

// A template made from a running VM, which is stopped for the copy and
// started again after it: when that start fails, the answer is the failure
// and no template is left, also after a restart of the agent; the VM stays a
// VM, and a retry makes the template.
TEST(Rollback, TemplateFromAVmThatFailsAfterTheCopyLeavesNothingAlsoAfterARestart)
{
    PreparedAgent agent;
    ASSERT_EQ("", agent.prepare());
    const std::vector<SeededVm> seeded = agent.seed({"source"});
    ASSERT_EQ(1u, seeded.size());
    const std::string id = seeded[0].id, copy = "Template of source";
    const size_t hostVms = registered(agent).size();
    auto toTemplate = [&](QXLAgent::QXLAgentClient& client) {
        return callOperator(client, "qxpsample_manager", "clone_to_sample", {{"1866", id}, {"1152", ""}});
    };

    // The host's first start is the VM's before the request, its second the
    // one after the copy.
    ASSERT_TRUE(startFailing(agent, "TvlVm_Start", TVL_ERR_FAILURE, 2)) << agent.log();
    {
        QXLAgent::QXLAgentClient client(agent.socket());
        const EnvCall started = callEnv(client, "start", {{"1866", id}});
        ASSERT_EQ(0, started.answer.code) << started.answer.text;
        const EnvCall made = toTemplate(client);
        ASSERT_EQ(0, made.sent);
        EXPECT_NE(0, made.answer.code) << "a start that failed after the copy was answered as done";
        EXPECT_FALSE(made.answer.text.empty());
        EXPECT_EQ(0u, copiesNamed(agent, copy, true)) << "the template of a failed request is registered";
        EXPECT_EQ(hostVms, registered(agent).size());
    }
    EXPECT_EQ(0, agent.stop());

    ASSERT_TRUE(agent.start()) << agent.log();
    QXLAgent::QXLAgentClient client(agent.socket());
    EXPECT_EQ(0u, copiesNamed(agent, copy, true));
    EXPECT_EQ(1u, copiesNamed(agent, "source")) << "the source VM is gone or a template";
    EXPECT_EQ(hostVms, registered(agent).size());
    const EnvCall made = toTemplate(client);
    EXPECT_EQ(0, made.answer.code) << made.answer.text;
    EXPECT_EQ(1u, copiesNamed(agent, copy, true));
    EXPECT_EQ(1u, copiesNamed(agent, "source"));
    EXPECT_EQ(hostVms + 1, registered(agent).size());
    EXPECT_EQ(0, agent.stop());
}

}  // namespace
