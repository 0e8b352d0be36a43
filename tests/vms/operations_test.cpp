// VM operations beyond power and edits: snapshots, access rights, guest
// tools and accounts, VNC, display captures, information and refresh.
#include "vms_support.h"

#include <filesystem>
#include <fstream>
#include "../support/vm_state.h"

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineAccessSP;
using QXP::QXPVirtualMachineSP;

// Each test gets one seeded VM in m_vm; snapshotTree reads the VM's snapshot tree with a non-fatal
// check, so on a failed read the test goes on with whatever text was read.
class OperationsTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
    }
    std::string snapshotTree() {
        std::string tree;
        EXPECT_EQ(0, m_vm->getSnapshotTree(&tree)) << errorText();
        return tree;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    QXPVirtualMachineSP m_vm;
};

TEST_F(OperationsTest, SnapshotsAreCreatedRenamedSwitchedToAndDeleted) {
    // With no snapshot taken yet, the tree holds no saved-state entry.
    EXPECT_FALSE(contains(snapshotTree(), "SavedStateItem"));
    ASSERT_EQ(0, m_vm->createSnapshot("first", "before the change")) << errorText();
    const std::string tree = snapshotTree();
    ASSERT_TRUE(contains(tree, "name=\"first\"")) << tree;
    // The id as the tree gives it: guid="{...}".
    const size_t at = tree.find("guid=\"") + 6;
    // The id is cut from just after guid=" up to the next quote, e.g. for guid="{X}" the text
    // parsed is {X}.
    QXL::QXLGUID id;
    ASSERT_EQ(0, id.fromString(tree.substr(at, tree.find('"', at) - at))) << tree;

    ASSERT_EQ(0, m_vm->changeSnapshotData(id, "renamed", "after")) << errorText();
    EXPECT_TRUE(contains(snapshotTree(), "name=\"renamed\""));
    EXPECT_TRUE(contains(snapshotTree(), "description=\"after\""));
    EXPECT_EQ(0, m_vm->switchToSnapshot(id)) << errorText();
    EXPECT_EQ(0, m_vm->deleteSnapshot(id, false)) << errorText();
    // After deletion the id names nothing, so the switch below must fail with the switch text.
    EXPECT_FALSE(contains(snapshotTree(), "renamed"));
    EXPECT_LT(m_vm->switchToSnapshot(id), 0);
    EXPECT_EQ(0u, errorText().find("Can't switch to snapshot")) << errorText();
}

TEST_F(OperationsTest, AccessRightsAreReadChangedAndApplied) {
    QXPVirtualMachineAccessSP access;
    ASSERT_EQ(0, config(m_vm)->getAccessRights(&access)) << errorText();
    ASSERT_TRUE(access);
    std::string owner;
    EXPECT_EQ(0, access->getOwnerName(&owner)) << errorText();
    EXPECT_FALSE(owner.empty());
    bool isOwner = false, allowed = false;
    // The session that seeded the VM is its owner, and the owner is allowed to delete it.
    EXPECT_EQ(0, access->isCurrentSessionOwner(&isOwner));
    EXPECT_TRUE(isOwner);
    EXPECT_EQ(0, access->isAllowed(TAC_VM_DELETE, &allowed));
    EXPECT_TRUE(allowed);

    // The change stays in the access object until setAccessRights applies it; the reread through a
    // fresh configuration shows that it reached the VM.
    ASSERT_EQ(0, access->setAccessForOthers(TAO_VM_VIEW_ONLY));
    ASSERT_EQ(0, m_vm->setAccessRights(access)) << errorText();
    QXPVirtualMachineAccessSP reread;
    ASSERT_EQ(0, config(m_vm)->getAccessRights(&reread));
    // Starts at a different level, so a match shows the read wrote it.
    TVL_VM_ACCESS_FOR_OTHERS level = TAO_VM_FULL_ACCESS;
    EXPECT_EQ(0, reread->getAccessForOthers(&level));
    EXPECT_EQ(TAO_VM_VIEW_ONLY, level);
}

TEST_F(OperationsTest, GuestToolsAndAccountsNeedARunningVm) {
    EXPECT_EQ(TVL_VM_TOOLS_STATE(TTS_NOT_INSTALLED), qxptest::toolsOf(*m_vm));
    // Tools need a running VM: the stopped one refuses them before the start below.
    EXPECT_LT(m_vm->installTools(), 0) << "a stopped VM takes no tools";
    ASSERT_EQ(0, m_vm->start(nullptr)) << errorText();
    ASSERT_EQ(0, m_vm->installTools()) << errorText();
    EXPECT_EQ(TTS_INSTALLED, qxptest::toolsOf(*m_vm));

    // The simulator gets a guest account for this VM, so checkAuth has a real password to accept
    // and a wrong one to refuse.
    ASSERT_EQ(0, sim().AddGuestUser(nullptr, kVmA, "guest", "secret"));
    EXPECT_EQ(0, m_vm->checkAuth("guest", "secret", 0)) << errorText();
    EXPECT_LT(m_vm->checkAuth("guest", "wrong", 0), 0);
    EXPECT_EQ(0u, errorText().find("Can't perform attemption to auth user")) << errorText();
    EXPECT_FALSE(contains(errorText(), "wrong")) << "the password stays out of the text";
}

TEST_F(OperationsTest, VncServerStartsAndStopsWithTheVm) {
    // In manual VNC mode, starting the VM does not start the VNC server; only startVncServer does.
    edit(m_vm, [](QXP::QXPVirtualMachineConfig& cfg) {
        ASSERT_EQ(0, cfg.setVNCMode(TRD_MANUAL));
        ASSERT_EQ(0, cfg.setVNCPort(5905));
    });
    ASSERT_EQ(0, m_vm->start(nullptr));
    EXPECT_FALSE(qxptest::vncStarted(*m_vm));
    ASSERT_EQ(0, m_vm->startVncServer()) << errorText();
    EXPECT_TRUE(qxptest::vncStarted(*m_vm));
    ASSERT_EQ(0, m_vm->stopVncServer()) << errorText();
    EXPECT_FALSE(qxptest::vncStarted(*m_vm));
}

TEST_F(OperationsTest, ScreenCapturesGoToPrivateFiles) {
    ASSERT_EQ(0, m_vm->start(nullptr));
    // The display is connected first, because the size read and the captures below go through it.
    ASSERT_EQ(0, m_vm->connectDeviceDisplay()) << errorText();
    TVL_IO_SCREEN_SIZE size{};
    ASSERT_EQ(0, m_vm->getScreenSize(&size)) << errorText();
    EXPECT_GT(size.nWidth, 0u);

    ASSERT_EQ(0, m_vm->captureFullScreenToFile("screenshot.png", TIF_PNG, -1)) << errorText();
    ASSERT_EQ(0, m_vm->captureScaledFullScreenToFile("thumbnail.png", TIF_PNG, -1, 64, 48)) << errorText();
    for (const char* name : {"screenshot.png", "thumbnail.png"}) {
        std::string picture;
        ASSERT_EQ(0, m_vm->getPrivateFileBinary(name, picture, false)) << name;
        // Each capture, read back as binary through the private-file path, begins with the PNG
        // signature.
        EXPECT_EQ(0u, picture.find("\x89PNG")) << name;
    }
    EXPECT_EQ(0, m_vm->disconnectDeviceDisplay()) << errorText();
}

TEST_F(OperationsTest, InformationTextsComeFromTheServer) {
    std::string text;
    ASSERT_EQ(0, m_vm->toString(&text));
    EXPECT_TRUE(contains(text, "vm-a")) << text;
    ASSERT_EQ(0, m_vm->getProblemReport(&text)) << errorText();
    EXPECT_TRUE(contains(text, "vm-a")) << text;

    std::string home, name;
    ASSERT_EQ(0, config(m_vm)->getHomeDir(&home));
    // A file by the plain candidate name in the home folder makes that name taken, so the
    // generated name must differ while keeping the base name.
    std::ofstream(home + "harddisk.hdd") << "x";
    ASSERT_EQ(0, m_vm->generateDeviceName(&name, "harddisk", ".hdd", "")) << errorText();
    EXPECT_NE("harddisk.hdd", name);
    EXPECT_TRUE(contains(name, "harddisk")) << name;

    // Subscribed first, so the statistics read has data to give.
    EXPECT_EQ(0, m_vm->subscribeToPerfStats()) << errorText();
    boost::shared_ptr<QXP::QXPStatistics> statistics;
    EXPECT_EQ(0, m_vm->getStatistics(&statistics)) << errorText();
    EXPECT_TRUE(statistics);
}

TEST_F(OperationsTest, RefreshFallsBackToThePlainCallWhenTheExtendedOneGivesNoJob) {
    EXPECT_EQ(0, m_vm->refreshConfig()) << errorText();
    // The plain refresh call is not made while the extended form works.
    EXPECT_EQ(0u, calls("TvlVm_RefreshConfig"));
    // The next call of the extended form gives no job.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_RefreshConfigEx", TVL_ERR_UNSUPPORTED_FUNCTION, 1, 1));
    EXPECT_EQ(0, m_vm->refreshConfigOnlyOnUnix()) << errorText();
    // One failed extended call leads to exactly one plain call.
    EXPECT_EQ(1u, calls("TvlVm_RefreshConfig"));
}

}  // namespace
}  // namespace VmTest
