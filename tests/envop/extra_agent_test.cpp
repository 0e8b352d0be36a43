// The environment operator's own-namespace commands, the computer operator and
// a configuration reload, through qxlagent and its socket.
#include "envop_agent.h"

#include <QXL/QXLBase64.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace envoptest;

namespace {

class ExtraCommandsAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        vms = agent.seed({"web-01"});
        ASSERT_EQ(1u, vms.size());
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }
    EnvCall env(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        EnvCall c = callEnv(*client, command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    EnvCall computer(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        EnvCall c = callOperator(*client, "qxpcomputerm", command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    // The seconds the "create" request announces in its time-out notice.
    std::string createTimeout()
    {
        const EnvCall created = env("create", {{"1185/1500", "announce"}});
        for (const QXLAgent::QXLAgentProgress& p : created.progress)
            if (p.data.info.name == "timeout")
                return p.data.info.value;
        return "<none>";
    }
    // Waits until the agent's log holds text (the reload runs on the signal thread).
    bool logged(const std::string& text)
    {
        for (int i = 0; i < 500; ++i) {
            if (agent.log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    EnvAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(ExtraCommandsAgent, SnapshotsAndTheHostOverTheBus)
{
    const std::string id = vms[0].id;
    EXPECT_FALSE(env("create_snapshot", {{"1866", id}, {"1026", "s1"}, {"1496", "first"}}).answer.error);
    EnvCall tree = env("get_snapshot_tree", {{"1866", id}});
    ASSERT_FALSE(tree.answer.error) << tree.answer.text;
    std::string text;
    std::unique_ptr<QXL::QXLMessageIterator> it(tree.answer.result->createIterator());
    ASSERT_EQ(0, it->getValueBase64(text, std::string("snapshot_tree")));
    EXPECT_NE(std::string::npos, text.find("s1"));
    // Start and finish reports frame the request.
    EXPECT_EQ("start", tree.notices().front());
    EXPECT_EQ("finish", tree.notices().back());

    EnvCall system = computer("get_system");
    ASSERT_FALSE(system.answer.error) << system.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> sys(system.answer.result->createIterator());
    EXPECT_EQ(0, sys->checkChild(1044));
    EnvCall noDate = computer("set_date");
    EXPECT_EQ(400, noDate.answer.code);
    EXPECT_EQ("invalid date", noDate.answer.text);
    EXPECT_FALSE(computer("reboot", {{"1810!", ""}}).answer.error);
}

TEST_F(ExtraCommandsAgent, ARunningAgentTakesItsReloadedConfigurationOnSighup)
{
    EXPECT_EQ("3600", createTimeout());
    ASSERT_TRUE(agent.reload("<e name=\"qxpenvm\"><e name=\"timeouts\"><e name=\"create\">77</e></e></e>"));
    ASSERT_TRUE(logged("Reloaded the configuration")) << agent.log();
    EXPECT_EQ("77", createTimeout());

    // A file that does not parse is logged; the running configuration stays.
    ASSERT_TRUE(agent.reload("<qxl-message format=\"1\"><e name=\"agent\">", true));
    ASSERT_TRUE(logged("Can't reload the configuration")) << agent.log();
    EXPECT_EQ("77", createTimeout());

    // A removed key brings the operation's own time-out back.
    ASSERT_TRUE(agent.reload(""));
    for (int i = 0; i < 500 && createTimeout() != "3600"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("3600", createTimeout());
}

}  // namespace
