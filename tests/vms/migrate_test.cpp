// Migration of a VM to another server: by command port and session id, and
// back by the server's session handle.
#include "vms_support.h"

#include <boost/make_shared.hpp>

namespace VmTest {
namespace {

using QXP::QXPServer;
using QXP::QXPServerSP;
using QXP::QXPVirtualMachineSP;
using SDKCoreTest::RecordingReporter;
using ServerTest::kRefused;

class MigrateTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
        ASSERT_EQ(0, sim().CreateServer("peer", nullptr));
        TVL_HANDLE session = nullptr;
        ASSERT_EQ(0, sim().OpenSession("peer", &session));
        m_peer = boost::make_shared<QXPServer>(QXP::QXPHandle::create(session, false));
        char id[64] = {};
        TVL_UINT32 length = sizeof id;
        ASSERT_EQ(0, sim().GetSessionId(session, id, &length));
        m_peerSessionId = id;
        ASSERT_EQ(0, sim().GetServerPort("peer", &m_peerPort));
    }
    void TearDown() override {
        m_peer.reset();
        VmModelTest::TearDown();
    }

    QXPVirtualMachineSP m_vm;
    QXPServerSP m_peer;
    std::string m_peerSessionId;
    uint16_t m_peerPort = 0;
};

TEST_F(MigrateTest, TheVmMovesToThePeerAndBackWithProgress) {
    RecordingReporter reporter;
    // No move flag given: the migration to a host always moves the VM.
    ASSERT_EQ(0, m_vm->migrate("127.0.0.1", m_peerPort, m_peerSessionId, "", 0, false, &reporter)) << errorText();
    EXPECT_FALSE(reporter.percentages().empty() && reporter.messages().empty());
    QXPVirtualMachineSP there, here;
    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmA), here));
    ASSERT_EQ(0, m_peer->findVM(eid(kVmA), there)) << errorText();

    // Back by the local session, with the force flag.
    QXPServerSP local = boost::make_shared<QXPServer>(m_server->handleObject());
    ASSERT_EQ(0, there->migrate(local, "", 2, true)) << errorText();
    ASSERT_EQ(0, m_server->findVM(eid(kVmA), here)) << errorText();
    std::string name;
    EXPECT_EQ(0, here->getName(&name));
    EXPECT_EQ("vm-a", name);
}

TEST_F(MigrateTest, ARefusedMigrationLeavesTheVmWhereItWas) {
    EXPECT_LT(m_vm->migrate("127.0.0.1", m_peerPort, "{00000000-0000-0000-0000-000000000000}", "", 0, false, nullptr),
              0);
    EXPECT_EQ(0u, errorText().find("Can't migrate Virtual Machine")) << errorText();
    QXPVirtualMachineSP here;
    EXPECT_EQ(0, m_server->findVM(eid(kVmA), here));
}

}  // namespace
}  // namespace VmTest
