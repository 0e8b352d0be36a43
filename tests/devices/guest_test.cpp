// The VM lock and guest sessions of the server model: every lock this object
// took is released exactly once and no other; every guest session that opened
// is closed on every path.
#include "QXPVmLock.h"
#include "vms_support.h"

#include <algorithm>

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineSP;
using QXP::QXPVmGuestSession;
using QXP::QXPVmLock;
using ServerTest::kRefused;

// Fixture with a seeded, stopped VM; runWithTools is called only by tests that need a guest.
class GuestTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
    }
    uint64_t calls(const char* function) { return sim().GetCallCount(function); }
    // A running VM with guest tools and one guest account.
    void runWithTools() {
        // The VM must run and have tools before a guest account can be added and a guest session
        // opened.
        ASSERT_EQ(0, m_vm->start(nullptr)) << errorText();
        ASSERT_EQ(0, m_vm->installTools()) << errorText();
        ASSERT_EQ(0, sim().AddGuestUser(nullptr, kVmA, "alice", "old"));
    }
    QXPVirtualMachineSP m_vm;
};

TEST_F(GuestTest, LockReleasesOnlyWhatItTook) {
    const uint64_t unlocks = calls("TvlVm_Unlock");
    { QXPVmLock never(m_vm); }
    EXPECT_EQ(unlocks, calls("TvlVm_Unlock")) << "a lock that never locked sends no unlock";

    // Only the next TvlVm_Lock call fails.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_Lock", TVL_ERR_FAILURE, 1, 1));
    {
        QXPVmLock failed(m_vm);
        // The first lock() reaches the SDK and fails with a negative code.
        EXPECT_GT(0, failed.lock());
        // A second lock() after the failure is refused without another SDK call, because the lock
        // no longer holds a VM.
        EXPECT_EQ(kRefused, failed.lock()) << "a failed lock dropped its VM";
    }
    EXPECT_EQ(unlocks, calls("TvlVm_Unlock")) << "a failed lock sends no unlock";

    ServerTest::LogCapture log;
    const uint64_t locks = calls("TvlVm_Lock");
    {
        QXPVmLock held(m_vm);
        ASSERT_EQ(0, held.lock()) << errorText();
        // Already held: no second TvlVm_Lock is sent, and the destructor then sends one unlock.
        EXPECT_EQ(0, held.lock()) << "a second lock does nothing";
    }
    EXPECT_EQ(locks + 1, calls("TvlVm_Lock"));
    EXPECT_EQ(unlocks + 1, calls("TvlVm_Unlock"));
    const auto lines = log.lines();
    // The unlock is logged with the VM's identifier.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Unlocking VM:vm-a") != std::string::npos; }));

    // Released: the next lock succeeds.
    QXPVmLock again(m_vm);
    EXPECT_EQ(0, again.lock()) << errorText();
}

// The unlock at the end of an operation that failed leaves the operation's
// failure text: its caller answers that, not the unlock's.
TEST_F(GuestTest, AFailedUnlockKeepsTheFailureTextOfTheOperationItEnds) {
    ServerTest::LogCapture log;
    {
        QXPVmLock held(m_vm);
        ASSERT_EQ(0, held.lock()) << errorText();
        // The failure is set up while the lock is held, so it hits the unlock the destructor
        // sends.
        ASSERT_EQ(0, sim().FailFunction("TvlVm_Unlock", TVL_ERR_FAILURE, 1, 1));
        // The operation's failure text is set last, before the destructor runs.
        QXL::setErrorMessage("%s", "Can not upload files: the share went away");
    }
    // The unlock failed, yet the text is still the operation's.
    EXPECT_EQ("Can not upload files: the share went away", errorText());
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Can't unlock Virtual Environment") != std::string::npos;
    })) << "the failed unlock is logged";
}

TEST_F(GuestTest, GuestSessionClosesOnEveryPath) {
    const uint64_t logouts = calls("TvlVmGuest_Logout");
    {
        QXPVmGuestSession session;
        // Login fails on a stopped VM, so the destructor has no session to close.
        EXPECT_GT(0, session.login(QXP::QXPHandle::create(m_vm->handle(), true))) << "a stopped VM has no guest";
    }
    EXPECT_EQ(logouts, calls("TvlVmGuest_Logout")) << "no session, no logout";

    runWithTools();
    {
        QXPVmGuestSession session;
        ASSERT_EQ(0, session.login(QXP::QXPHandle::create(m_vm->handle(), true))) << errorText();
        // A successful login leaves a handle; the destructor logs out once.
        EXPECT_TRUE(session.handle());
    }
    EXPECT_EQ(logouts + 1, calls("TvlVmGuest_Logout"));

    ASSERT_EQ(0, m_vm->setUserPassword("alice", "new")) << errorText();
    EXPECT_EQ(0, m_vm->checkAuth("alice", "new", 0)) << errorText();
    // setUserPassword and checkAuth together add one logout.
    EXPECT_EQ(logouts + 2, calls("TvlVmGuest_Logout"));

    // The password job's failure is returned, and the session still closes.
    EXPECT_GT(0, m_vm->setUserPassword("nobody", "x"));
    EXPECT_EQ(logouts + 3, calls("TvlVmGuest_Logout"));
}

TEST_F(GuestTest, GuestAdaptersAreAppendedAndTheirAddressesCollected) {
    edit(m_vm, [](QXP::QXPVirtualMachineConfig& cfg) {
        QXP::QXPVirtualMachineDeviceSP bare, addressed;
        ASSERT_EQ(0, cfg.createDevice(TDE_GENERIC_NETWORK_ADAPTER, &bare));
        ASSERT_EQ(0, cfg.createDevice(TDE_GENERIC_NETWORK_ADAPTER, &addressed));
        ASSERT_EQ(0, addressed->setNetAddresses(std::vector<QXL::QXLIPAddress>{{"10.0.0.7", "255.0.0.0"},
                                                                               {"fe80::7", ""}}));
    });
    // The list starts with one entry of the caller's; a failing call leaves it, and a successful
    // one appends after it.
    QXP::QXPServerNetworkDeviceList devices(1);  // an entry of the caller's stays
    EXPECT_GT(0, m_vm->getNetDevices(devices)) << "a stopped VM has no guest";
    EXPECT_EQ(1u, devices.size());

    runWithTools();
    const uint64_t logouts = calls("TvlVmGuest_Logout");
    ASSERT_EQ(0, m_vm->getNetDevices(devices)) << errorText();
    // 1 entry of the caller's plus the 2 adapters of the config gives 3; one guest session is
    // opened and closed for it.
    EXPECT_EQ(3u, devices.size());
    EXPECT_EQ(logouts + 1, calls("TvlVmGuest_Logout"));

    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>> addresses;
    ASSERT_EQ(0, m_vm->getNetAddresses(addresses)) << errorText();
    ASSERT_TRUE(addresses.isSpecified());
    // Only the addressed adapter gives addresses; the IPv6 one without a mask gets 64.
    const std::vector<QXL::QXLIPAddress> expected = {{"10.0.0.7", "255.0.0.0"}, {"fe80::7", "64"}};
    EXPECT_TRUE(addresses.get() == expected);
}

TEST_F(GuestTest, GuestWithoutAddressesLeavesThePropertyUnspecified) {
    edit(m_vm, [](QXP::QXPVirtualMachineConfig& cfg) {
        QXP::QXPVirtualMachineDeviceSP net;
        ASSERT_EQ(0, cfg.createDevice(TDE_GENERIC_NETWORK_ADAPTER, &net));
    });
    runWithTools();
    // Starts specified with a stale address, to show the call clears both the value and the
    // specified state.
    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>> addresses(
        std::vector<QXL::QXLIPAddress>{{"1.2.3.4", "255.0.0.0"}});
    ASSERT_EQ(0, m_vm->getNetAddresses(addresses)) << errorText();
    EXPECT_FALSE(addresses.isSpecified());
    EXPECT_TRUE(addresses.get().empty());
}

}  // namespace
}  // namespace VmTest
