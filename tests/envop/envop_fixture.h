// A gtest fixture of the end-to-end tests: one agent with the plug-ins, on a
// simulated host seeded with VMs, and a client of it.
#pragma once

#include "envop_agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace envoptest {

// One agent with the plug-ins, on a host seeded with VMs of the names (with
// devices when asked), and a client of it; call() sends requests to the
// operator named (by default "qxpenvm").
class SeededAgentTest : public ::testing::Test {
protected:
    SeededAgentTest(std::vector<std::string> plugins, std::vector<std::string> names, bool devices = false,
                    std::string target = "qxpenvm")
        : agent(std::move(plugins)), m_names(std::move(names)), m_devices(devices), m_target(std::move(target))
    {
    }
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        vms = agent.seed(m_names, m_devices);
        ASSERT_EQ(m_names.size(), vms.size());
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    EnvCall call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        EnvCall c = callOperator(*client, m_target, command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }

    EnvAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;

private:
    std::vector<std::string> m_names;
    bool m_devices;
    std::string m_target;
};

}  // namespace envoptest
