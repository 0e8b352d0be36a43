// The "qxpnetworkm" operator in qxlagent, loaded beside the basic plug-in on a
// simulated host of its own, reached over the agent's socket as qxlctl does.
#include "agent_test_support.h"
#include "../envop/envop_support.h"

#include <QXPFunctionality/QXPNetworkM.h>

#include <QXL/QXLReader.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriter.h>

#include <gtest/gtest.h>

#include <tvl_sdk.h>

#include <sys/stat.h>

namespace {

using envoptest::MessageSP;
using envoptest::newMessage;

class NetworkOperatorAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        const std::string config =
            "<qxl-message format=\"1\"><e name=\"agent\">"
            "<e name=\"socket\">agent.sock</e>"
            "<e name=\"state\">state</e>"
            "<e name=\"sdk\">" TVLSIM_SDK_DIR "</e>"
            "<e name=\"plugins\">plugins</e>"
            "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">3</e></e>"
            "<e name=\"load\"><e name=\"plugin\">" AGENT_TEST_PLUGIN "</e><e name=\"plugin\">" QXPBF_PLUGIN
            "</e><e name=\"plugin\">" QXPNM_PLUGIN "</e></e>"
            "</e></qxl-message>";
        ASSERT_EQ(0, QXL::str2file(m_dir.file("agent.xml"), config));
        m_pid = agenttest::spawn({QXLAGENT_BINARY, "--config", m_dir.file("agent.xml")}, m_dir.file("agent.out"));
        ASSERT_NE(0, m_pid);
        struct stat st;
        bool up = false;
        for (int i = 0; i < 3000 && !up; ++i) {
            up = ::lstat(m_dir.file("agent.sock").c_str(), &st) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << log();
        m_client.reset(new QXLAgent::QXLAgentClient(m_dir.file("agent.sock")));
    }
    void TearDown() override {
        m_client.reset();
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            EXPECT_EQ(0, agenttest::waitExit(m_pid)) << log();
        }
    }
    std::string log() const {
        std::string text;
        QXL::file2str(m_dir.file("agent.log"), text);
        return text;
    }

    QXLAgent::QXLAgentAnswer call(const std::string& command, MessageSP args = newMessage(),
                                  const std::string& target = "qxpnetworkm") {
        QXLAgent::QXLAgentRequest request;
        request.target = target;
        request.command = command;
        request.args = args;
        QXLAgent::QXLAgentAnswer answer;
        EXPECT_EQ(0, m_client->call(request, answer, nullptr, 60000)) << command << ": no answer";
        return answer;
    }
    static MessageSP withDevice(const boost::shared_ptr<QXL::QXLNetDevice>& device) {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        EXPECT_EQ(0, it->putObject(device, QXL::QXLWriterDerived<QXL::QXLNetDevice>(), 2053));
        return args;
    }
    static QXL::QXLNetDeviceList devicesOf(const QXLAgent::QXLAgentAnswer& answer) {
        QXL::QXLNetDeviceList devices;
        std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
        it->getObject(devices, QXL::QXLReaderDerivedList<int, QXL::QXLNetDevice>(2053, 0, false), 0);
        return devices;
    }

    agenttest::TempDir m_dir;
    pid_t m_pid = 0;
    std::unique_ptr<QXLAgent::QXLAgentClient> m_client;
};

TEST_F(NetworkOperatorAgent, AdaptersAndTheNetworkServiceOverTheBus) {
    // A missing device is the operator's own code with "invalid packet".
    QXLAgent::QXLAgentAnswer missing = call("del");
    EXPECT_TRUE(missing.error);
    EXPECT_EQ(4301, missing.code);
    EXPECT_EQ("Can not remove device: invalid packet", missing.text);

    boost::shared_ptr<QXP::QXPVirtualNetNIC> nic(new QXP::QXPVirtualNetNIC());
    nic->friendlyName = "Lab";
    nic->state = QXL::QXLNetDevice::STATE_ENABLED;
    QXLAgent::QXLAgentAnswer added = call("add", withDevice(nic));
    ASSERT_FALSE(added.error) << added.text;

    QXLAgent::QXLAgentAnswer listed = call("list");
    ASSERT_FALSE(listed.error) << listed.text;
    const QXL::QXLNetDeviceList devices = devicesOf(listed);
    ASSERT_GE(devices.size(), 3u);  // vnic0, the new adapter, the host's network controller
    const QXP::QXPVirtualNetNIC* lab = dynamic_cast<const QXP::QXPVirtualNetNIC*>(devices[1].get());
    ASSERT_TRUE(lab);
    EXPECT_EQ("Lab", lab->friendlyName);
    EXPECT_TRUE(lab->uuid.isValid());
    EXPECT_TRUE(dynamic_cast<const QXP::QXPRealNetNIC*>(devices.back().get()));

    boost::shared_ptr<QXL::QXLNetDevice> real(new QXP::QXPRealNetNIC());
    real->systemName = "eth9";
    QXLAgent::QXLAgentAnswer refused = call("set", withDevice(real));
    EXPECT_EQ(4302, refused.code);
    EXPECT_EQ("Can not set device: Can not modify network device of such type.", refused.text);

    boost::shared_ptr<QXL::QXLNetDevice> remove(new QXP::QXPVirtualNetNIC(*lab));
    EXPECT_FALSE(call("del", withDevice(remove)).error);
    EXPECT_EQ(devices.size() - 1, devicesOf(call("list")).size());

    for (const char* command : {"stop_network_service", "start_network_service", "restart_network_service"})
        EXPECT_FALSE(call(command).error) << command;
    QXLAgent::QXLAgentAnswer info = call("get_network_service_info");
    ASSERT_FALSE(info.error) << info.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(info.result->createIterator());
    QXP::QXPNetworkServiceInfo read;
    EXPECT_EQ(0, it->getObject(read, QXP::QXPNetworkServiceInfo::Reader(), 1134));
    EXPECT_EQ(static_cast<int>(TSSE_STARTED), read.status);
}

// The commit of an adapter ran but its outcome cannot be read: the answer is
// the add's failure saying that the adapter may have been added, and it was.
TEST_F(NetworkOperatorAgent, AnAddWhoseCommitOutcomeIsUnreadSaysTheAdapterMayHaveBeenAdded) {
    const size_t before = devicesOf(call("list")).size();
    // The add reads three job outcomes: the configuration's fetch, the edit's
    // begin and its commit.
    MessageSP fail = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(fail->createIterator());
        ASSERT_EQ(0, it->putValue(std::string("TvlJob_GetRetCode"), std::string("function")));
        ASSERT_EQ(0, it->putValue(std::string("3"), std::string("first")));
        ASSERT_EQ(0, it->putValue(std::string("1"), std::string("count")));
    }
    ASSERT_FALSE(call("simfail", fail, "agent_test").error);
    boost::shared_ptr<QXP::QXPVirtualNetNIC> nic(new QXP::QXPVirtualNetNIC());
    nic->friendlyName = "Unread";
    nic->state = QXL::QXLNetDevice::STATE_ENABLED;
    const QXLAgent::QXLAgentAnswer added = call("add", withDevice(nic));
    EXPECT_TRUE(added.error);
    EXPECT_EQ(4300, added.code);
    EXPECT_NE(std::string::npos, added.text.find("Can't commit changes to dispatcher configuration")) << added.text;
    EXPECT_NE(std::string::npos, added.text.find("may have been added")) << added.text;
    ASSERT_FALSE(call("simfail", newMessage(), "agent_test").error);

    const QXL::QXLNetDeviceList devices = devicesOf(call("list"));
    ASSERT_EQ(before + 1, devices.size());
    size_t named = 0;
    for (const auto& device : devices)
        if (const QXP::QXPVirtualNetNIC* v = dynamic_cast<const QXP::QXPVirtualNetNIC*>(device.get()))
            named += v->friendlyName == "Unread" ? 1 : 0;
    EXPECT_EQ(1u, named);
}

}  // namespace
