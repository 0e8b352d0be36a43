// A VM start through qxlagent on a host whose long jobs take their time
// (TVLSIM_JOB_MS): the requester sees the start's own percentages climb to
// 100, over the client library and in qxlctl's output; qxlctl then names the
// elements of the VM's record and its state.
#include "envop_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace envoptest;

namespace {

const char kStarting[] = "Starting Virtual Machine";

class SlowJobsAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        ASSERT_EQ(0, ::setenv("TVLSIM_JOB_MS", "1000", 1));
        vms = agent.seed({"web-01"});
        const bool started = agent.start();
        ::unsetenv("TVLSIM_JOB_MS");
        ASSERT_EQ(1u, vms.size());
        ASSERT_TRUE(started) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    EnvAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(SlowJobsAgent, AStartShowsItsProgressClimbingTo100)
{
    const EnvCall start = callEnv(*client, "start", {{"1866", vms[0].id}});
    ASSERT_EQ(0, start.sent);
    ASSERT_FALSE(start.answer.error) << start.answer.text;
    std::vector<int> percentages;
    for (const QXLAgent::QXLAgentProgress& p : start.progress)
        if (p.data.info.value == kStarting)
            percentages.push_back(p.data.percentage);
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), percentages);

    // The same through qxlctl, one plain line per notice.
    ASSERT_FALSE(callEnv(*client, "stop", {{"1866", vms[0].id}}).answer.error);
    const std::string out = agent.file("qxlctl.out");
    const pid_t ctl = agenttest::spawn(
        {QXLCTL_BINARY, "--socket", agent.socket(), "--timeout", "120", "qxpenvm", "start", "1866=" + vms[0].id}, out);
    ASSERT_NE(0, ctl);
    EXPECT_EQ(0, agenttest::waitExit(ctl));
    std::string text;
    ASSERT_EQ(0, QXL::file2str(out, text));
    size_t at = 0;
    for (int percent = 10; percent <= 100; percent += 10) {
        const std::string line = "progress " + std::to_string(percent) + "% " + kStarting + "\n";
        const size_t found = text.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << " after offset " << at << " in\n" << text;
        at = found + line.size();
    }

    // qxlctl names the answer's elements and the VM's state.
    const std::string info = agent.file("info.out");
    const pid_t asked = agenttest::spawn(
        {QXLCTL_BINARY, "--socket", agent.socket(), "qxpenvm", "get_info", "1866=" + vms[0].id, "1185="}, info);
    ASSERT_NE(0, asked);
    EXPECT_EQ(0, agenttest::waitExit(asked));
    ASSERT_EQ(0, QXL::file2str(info, text));
    for (const char* part : {"type-name=\"venvType\">  <!-- env -->", ">web-01</e>  <!-- name -->",
                             ">1024</e>  <!-- memory_size -->", ">6</e>  <!-- status: running -->",
                             ">0</e>  <!-- transition: none -->"})
        EXPECT_NE(std::string::npos, text.find(part)) << part << " in\n" << text;
}

}  // namespace
