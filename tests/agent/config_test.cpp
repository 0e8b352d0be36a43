// The agent host's configuration file.
#include "agent_test_support.h"

#include <QXLAgent/QXLAgentConfig.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

using namespace QXLAgent;

namespace {

std::string configText(const std::string& agentElements) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qxl-message format=\"1\">\n"
           "  <e name=\"agent\">" + agentElements + "</e>\n"
           "  <e name=\"data\"><e name=\"qxp\"><e name=\"configuration\">"
           "<e name=\"wait_job\">300000</e></e></e></e>\n"
           "</qxl-message>\n";
}

}  // namespace

TEST(AgentConfig, ReadsTheHostSettingsAndKeepsTheOperatorTree) {
    agenttest::TempDir dir;
    const std::string path = dir.file("agent.xml");
    ASSERT_EQ(0, QXL::str2file(path, configText(
                                         "<e name=\"plugins\">/opt/plugins</e>"
                                         "<e name=\"state\">state</e>"
                                         "<e name=\"sdk\">sdk/lib</e>"
                                         "<e name=\"socket\">agent.sock</e>"
                                         "<e name=\"log\"><e name=\"file\">/var/log/qxlagent.log</e>"
                                         "<e name=\"level\">4</e></e>"
                                         "<e name=\"node\">7c9e6679-7425-45de-9a1b-2c3d4e5f6071</e>"
                                         "<e name=\"workers\">12</e>"
                                         "<e name=\"events\">events.xml</e>"
                                         "<e name=\"load\"><e name=\"plugin\">lib/libQXPBasicFunctionality.so</e>"
                                         "<e name=\"other\">ignored.so</e>"
                                         "<e name=\"plugin\">/opt/lib/libQXPDeviceManager.so</e></e>")));
    QXLAgentConfig config;
    ASSERT_EQ(0, config.load(path)) << QXL::getErrorMessage();
    EXPECT_EQ("/opt/plugins", config.pluginFolder);
    // Relative paths are taken from the configuration file's folder.
    EXPECT_EQ(dir.file("state"), config.stateDirectory);
    EXPECT_EQ(dir.file("sdk/lib"), config.sdkDirectory);
    EXPECT_EQ(dir.file("agent.sock"), config.socketPath);
    EXPECT_EQ("/var/log/qxlagent.log", config.logFile);
    EXPECT_EQ(4, config.logLevel);
    EXPECT_EQ("7c9e6679-7425-45de-9a1b-2c3d4e5f6071", config.nodeId.toString());
    EXPECT_EQ(12, config.workers);
    EXPECT_EQ(dir.file("events.xml"), config.eventsFile);
    // Plug-ins in their order, relative ones from the file's folder.
    EXPECT_EQ((std::vector<std::string>{dir.file("lib/libQXPBasicFunctionality.so"), "/opt/lib/libQXPDeviceManager.so"}),
              config.plugIns);
    ASSERT_TRUE(config.tree);
    std::unique_ptr<QXL::QXLMessageIterator> it(config.tree->createIterator());
    int waitJob = 0;
    EXPECT_EQ(0, it->readInt("/data/qxp/configuration/wait_job", waitJob));
    EXPECT_EQ(300000, waitJob);
}

TEST(AgentConfig, OnlyTheSocketIsRequired) {
    QXLAgentConfig config;
    ASSERT_EQ(0, config.loadText(configText("<e name=\"socket\">/run/a.sock</e>"), "/etc"))
        << QXL::getErrorMessage();
    EXPECT_EQ("/run/a.sock", config.socketPath);
    EXPECT_EQ("", config.pluginFolder);
    EXPECT_EQ("", config.logFile);
    EXPECT_EQ(3, config.logLevel);
    EXPECT_EQ(8, config.workers);
    EXPECT_FALSE(config.nodeId.isValid());
    EXPECT_EQ("", config.eventsFile);
    EXPECT_TRUE(config.plugIns.empty());
}

TEST(AgentConfig, BadConfigurationsAreRefusedAndChangeNothing) {
    const std::string socket = "<e name=\"socket\">/run/a.sock</e>";
    const std::string cases[] = {
        configText(""),
        configText("<e name=\"socket\"></e>"),
        configText(socket + "<e name=\"log\"><e name=\"level\">0</e></e>"),
        configText(socket + "<e name=\"log\"><e name=\"level\">5</e></e>"),
        configText(socket + "<e name=\"log\"><e name=\"level\">debug</e></e>"),
        configText(socket + "<e name=\"workers\">3</e>"),
        configText(socket + "<e name=\"workers\">100000</e>"),
        configText(socket + "<e name=\"node\">not-an-id</e>"),
        configText(socket + "<e name=\"load\"><e name=\"plugin\">a.so</e><e name=\"plugin\"></e></e>"),
        configText(socket + "<e name=\"load\"><e name=\"plugin\"/></e>"),
        configText(socket + "<e name=\"node\">00000000-0000-0000-0000-000000000000</e>"),
        "<qxl-message format=\"1\"><e name=\"agent\">",
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        QXLAgentConfig config;
        config.socketPath = "kept";
        QXL::clearErrorMessage();
        EXPECT_NE(0, config.loadText(text, "/etc"));
        EXPECT_EQ("kept", config.socketPath);
        EXPECT_STRNE("", QXL::getErrorMessage());
    }
}

TEST(AgentConfig, MissingFileIsAnError) {
    agenttest::TempDir dir;
    QXLAgentConfig config;
    EXPECT_NE(0, config.load(dir.file("absent.xml")));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("absent.xml"));
}
