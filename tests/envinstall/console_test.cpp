// How a client reaches a VM's console: from the VM's own VNC settings on
// servers up to 6.0.0.0, through the host's service hub on newer ones.
#include "envinstall_support.h"

#include <QXL/QXLOperatorHost.h>
#include <QXL/QXLRequestAgent.h>

#include <memory>
#include "../support/vm_state.h"

namespace {

using namespace EnvInstallTest;

class ConsoleTest : public ::EnvInstallTest::EnvInstallTest {
protected:
    void SetUp() override {
        ::EnvInstallTest::EnvInstallTest::SetUp();
        previousTransport = QXL::getAgentTransport();
        startVm();
        setVmSetting("vnc_mode", "2");
        setVmSetting("vnc_port", "5907");
        setVmSetting("vnc_password", "c0ns0le-pw");
        setVmSetting("vnc_host", "127.0.0.1");
    }
    void TearDown() override {
        QXL::setAgentTransport(previousTransport);
        hub.reset();
        ::EnvInstallTest::EnvInstallTest::TearDown();
    }
    void setProductVersion(const char* version) {
        TvlSimHostInfo host = defaultHost();
        host.productVersion = version;
        setHost(host);
    }
    // The agent's operators, with the host's service hub, answer this node's
    // agent requests.
    void loadServiceHub() {
        hub.reset(new QXL::QXLOperatorHost);
        ASSERT_EQ(0, hub->loadPlugIn(SERVICE_HUB_PLUGIN)) << errorText();
        QXL::setAgentTransport(std::make_shared<QXL::QXLOperatorHostTransport>(*hub));
    }
    bool vncStarted() { return qxptest::vncStarted(*vm); }

    std::shared_ptr<QXL::QXLAgentTransport> previousTransport;
    std::unique_ptr<QXL::QXLOperatorHost> hub;
};

void expectScreen(const QXL::QXLVncConsoleInfo& info) {
    EXPECT_EQ(1024, info.screenWidth);
    EXPECT_EQ(768, info.screenHeight);
    EXPECT_TRUE(info.screenDepth == 32);
}

TEST_F(ConsoleTest, AServerUpTo6000AnswersTheVMsVncSettings) {
    setProductVersion("6.0.0.0");
    QXL::QXLVncConsoleInfo info;
    ASSERT_EQ(0, env.getConsoleInfo(vmId, &info)) << errorText();
    expectScreen(info);
    EXPECT_EQ("127.0.0.1", info.connection.host);
    EXPECT_TRUE(info.connection.port == 5907);
    EXPECT_TRUE(info.connection.password == std::string("c0ns0le-pw"));
    EXPECT_TRUE(info.connectionClass == std::string("TCP"));
    EXPECT_FALSE(vncStarted());  // nothing was started on the server

    // Without a listen address the connection names no host and no class.
    setVmSetting("vnc_host", "");
    info = QXL::QXLVncConsoleInfo();
    ASSERT_EQ(0, env.getConsoleInfo(vmId, &info)) << errorText();
    EXPECT_EQ("", info.connection.host);
    EXPECT_FALSE(info.connectionClass.isSpecified());
    EXPECT_TRUE(info.connection.port == 5907);
}

TEST_F(ConsoleTest, ANewerServerStartsTheConsoleThroughTheServiceHub) {
    setProductVersion("6.0.0.1");
    loadServiceHub();
    QXL::QXLVncConsoleInfo info;
    ASSERT_EQ(0, env.getConsoleInfo(vmId, &info)) << errorText();
    expectScreen(info);  // kept while the hub's answer is read
    EXPECT_EQ("127.0.0.1", info.connection.host);
    EXPECT_TRUE(info.connection.port == 5907);
    EXPECT_TRUE(info.connection.password == std::string("c0ns0le-pw"));
    EXPECT_TRUE(info.connectionClass == std::string("TCP"));
    EXPECT_TRUE(vncStarted());
    const uint64_t vncStarts = calls("TvlVm_StartVncServer");
    EXPECT_EQ(1u, vncStarts);

    // A second request finds the console running.
    ASSERT_EQ(0, env.getConsoleInfo(vmId, &info)) << errorText();
    EXPECT_EQ(vncStarts, calls("TvlVm_StartVncServer"));
}

TEST_F(ConsoleTest, ConsoleFailures) {
    // No service hub answers on this node.
    setProductVersion("6.1.0.0");
    QXL::QXLVncConsoleInfo info;
    EXPECT_EQ(-6, env.getConsoleInfo(vmId, &info));

    // The hub cannot start a console that is disabled.
    loadServiceHub();
    setVmSetting("vnc_mode", "0");
    EXPECT_EQ(-6, env.getConsoleInfo(vmId, &info));
    EXPECT_FALSE(vncStarted());

    // A VM without a screen.
    ASSERT_EQ(0, vm->stop(false, nullptr)) << errorText();
    EXPECT_EQ(-6, env.getConsoleInfo(vmId, &info));

    QXL::QXLEID unknown;
    ASSERT_EQ(0, unknown.fromString("{6b6b6b6b-0000-4000-8000-00000000ffff}"));
    EXPECT_EQ(-8, env.getConsoleInfo(unknown, &info));
}

// The hub on its own: what it answers to requests it cannot serve.
TEST_F(ConsoleTest, TheServiceHubRefusesRequestsItCannotServe) {
    loadServiceHub();
    struct Case {
        const char* vm;
        int code;
    } cases[] = {{nullptr, 400}, {"not-an-id", 400}, {"{6b6b6b6b-0000-4000-8000-00000000ffff}", 404}};
    for (const Case& c : cases) {
        QXL::QXLRawRequestAgent request(QXL::QXLEID::EID_INVALID, nullptr);
        std::unique_ptr<QXL::QXLMessageIterator> args(request.beginCommand("start_vm_console", 0, "service_hub"));
        if (c.vm != nullptr)
            args->putValue(c.vm, 1866);
        QXL::QXLVncConsoleInfo info;
        EXPECT_EQ(c.code, request.endCommandWithAnswer(
                              QXL::newQXLReaderData(info, QXL::QXLVncConsoleInfo::Reader(), 2313, 1)))
            << (c.vm ? c.vm : "(none)");
    }
}

}  // namespace
