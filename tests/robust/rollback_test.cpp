// A request that copies a VM and fails after the copy leaves nothing: qxlagent
// (as scripts/agent-prepare makes its run folder) creates a VM from a seeded
// template while the simulated host fails one call after the copy was made
// (TVLSIM_FAIL, counted from the agent's start: functions the agent calls for
// the first time in that request). The answer is the failure (3802, with the
// step's text); the host's files hold no copy, the agent lists none, and after
// a restart of the agent there is still none and the name can be used again.
#include "robust_agent.h"

#include "tvl_sdk.h"

#include <gtest/gtest.h>

#include <map>

using namespace envoptest;
using namespace robusttest;

namespace {

std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

// The registered bundles' stored settings, by bundle.
std::map<std::string, std::map<std::string, std::string>> registered(const PreparedAgent& agent)
{
    std::map<std::string, std::map<std::string, std::string>> vms;
    std::ifstream list(agent.file("state/local/vms.list"));
    for (std::string bundle; std::getline(list, bundle);) {
        if (bundle.empty())
            continue;
        std::ifstream config(bundle + "/config.tvs");
        auto& settings = vms[bundle];
        for (std::string line; std::getline(config, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos)
                settings[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return vms;
}

// The registered VMs (not templates) of this name.
size_t copiesNamed(const PreparedAgent& agent, const std::string& name)
{
    size_t copies = 0;
    for (const auto& [bundle, settings] : registered(agent)) {
        const auto named = settings.find("name");
        const auto flag = settings.find("template");
        if (named != settings.end() && named->second == name && (flag == settings.end() || flag->second != "1"))
            ++copies;
    }
    return copies;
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
        char rule[128];
        std::snprintf(rule, sizeof rule, "%s:%#x:1:1", f.function, static_cast<unsigned>(f.code));
        ::setenv("TVLSIM_FAIL", rule, 1);
        const bool started = agent.start();
        ::unsetenv("TVLSIM_FAIL");
        ASSERT_TRUE(started) << agent.log();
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

}  // namespace
