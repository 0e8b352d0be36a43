// The basic locals on VMs of the server: process lists of a VM, and guest
// authentication and account names of VMs the server knows.
#include "basiclocals_support.h"

#include "QXPAuthMVELocal.h"
#include "QXPEnvConfigWrite.h"
#include "QXPProcessMonitorLocal.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLInstance.h>

#include "server_support.h"

namespace {

using namespace BasicLocalsTest;
using QXP::QXPAuthMVELocal;

// The braced id text is used both to add the VM to the simulator and to parse vmId.
const char* const kVm = "{5a5a5a5a-0000-4000-8000-00000000abcd}";

class VmLocalsTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override {
        ::BasicLocalsTest::BasicLocalsTest::SetUp();
        ASSERT_EQ(0, vmId.fromString(kVm));
        // The VM is added after the base SetUp has reset the simulator and started the binding.
        ASSERT_EQ(0, sim().AddVm(nullptr, kVm, "guest"));
    }
    // Puts an environment entry for vmId with the given OS into the enabled environment cache,
    // where auth finds the guest's platform. TearDown turns the cache off again.
    void cacheVm(const QXL::QXLOS& os) {
        QXL::setEnvCacheEnabled(true);
        boost::shared_ptr<QXL::QXLEnvConfig> config(new QXL::QXLEnvConfig());
        ASSERT_EQ(0, config->setOS(os));
        ASSERT_EQ(0, QXL::envCache()->insert(QXL::QXLEnvSP(new QXL::QXLEnv(vmId, config))));
    }

    QXL::QXLEID vmId;
    QXL::QXLAuthMBaseLocalManager manager;
    // Constructed with the manager declared just above, which is initialised first because members
    // initialise in declaration order.
    QXPAuthMVELocal auth{manager};
    QXP::QXPProcessMonitorLocal monitor{QXL::QXLAccessProviderSP()};
};

// Each deliverable logs the SDK failures it checks under its own component,
// whichever library of the process holds the first copy of the inline checks.
TEST_F(VmLocalsTest, SdkFailuresAreLoggedUnderTheLibraryThatCheckedThem) {
    ServerTest::LogCapture log;
    std::string friendlyName;
    // The lookup of an unknown drive returns this code and logs through the library's check, while
    // checkTvlResult below logs through the test program's own copy.
    EXPECT_EQ(TVL_RESULT_CODE(0x80000009u),
              QXP::getVMDeviceFriendlyName(&friendlyName, TDE_OPTICAL_DISK, 0, "/dev/no-such-drive"));
    EXPECT_EQ(TVL_ERR_FAILURE, QXP::checkTvlResult(TVL_ERR_FAILURE, "A check of the test program"));
    // componentOf gives the component of the captured line with that text, so the two checks must
    // show different components.
    EXPECT_EQ("QXPBasicFunctionalityLocal", log.componentOf("Can't find specified sys_name"));
    EXPECT_EQ("QXPBasicLocalsTests", log.componentOf("A check of the test program"));
}

TEST_F(VmLocalsTest, ProcessesOfAVm) {
    TvlSimProcStat host{};
    host.command = "hostd";
    host.id = 7;
    host.owner = "root";
    TvlSimStatistics hostStats{};
    hostStats.procCount = 1;
    hostStats.procs = &host;
    // The host and the VM get different statistics, so the list shows which source get read.
    ASSERT_EQ(0, sim().SetStatistics(nullptr, nullptr, &hostStats));
    TvlSimProcStat guest{};
    guest.command = "guestd";
    guest.id = 300;
    guest.owner = "ann";
    guest.realMem = 4096;
    guest.totalTime = 61000;
    guest.state = 3;
    TvlSimStatistics vmStats{};
    vmStats.procCount = 1;
    vmStats.procs = &guest;
    ASSERT_EQ(0, sim().SetStatistics(nullptr, kVm, &vmStats));

    QXL::QXLProcessList list;
    ASSERT_EQ(0, monitor.get(&list, vmId, "", 0, false)) << errorText();
    ASSERT_EQ(list.processes.size(), 1u);
    EXPECT_EQ(list.processes[0].pid, 300);
    EXPECT_EQ(list.processes[0].columns.at("command"), "guestd");
    // realMem 4096 / 1024 gives "4", and totalTime 61000 ms is 61 s, or "00:01:01". State 3 counts
    // in the second counter.
    EXPECT_EQ(list.processes[0].columns.at("rss"), "4");
    EXPECT_EQ(list.processes[0].columns.at("time"), "00:01:01");
    EXPECT_EQ(list.counters[1], 1u);
    EXPECT_EQ(list.counters[6], 1u);

    // The node's own id is the host even when a VM carries it.
    QXL::QXLConfiguration::setLocalEID(vmId);
    // vmId is passed unchanged; only the local id changed.
    ASSERT_EQ(0, monitor.get(&list, vmId, "", 0, false)) << errorText();
    ASSERT_EQ(list.processes.size(), 1u);
    EXPECT_EQ(list.processes[0].columns.at("command"), "hostd");
}

TEST_F(VmLocalsTest, AVmWhoseStatisticsFailAnswers1901) {
    // The VM's statistics call fails while its lookup succeeds, so get answers 1901 and leaves the
    // preset row.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_GetStatistics", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    QXL::QXLProcessList list;
    list.processes.resize(1);
    EXPECT_EQ(monitor.get(&list, vmId, "", 0, false), 1901);
    EXPECT_EQ(list.processes.size(), 1u);
}

TEST_F(VmLocalsTest, TheAccountNameOfAGuestFollowsItsPlatform) {
    const QXL::QXLSID sid = QXL::QXLLocalSID(0, 1, vmId).getSID();
    struct Case {
        const char* platform;
        const char* name;
        const char* account;
    };
    // The account follows the cached platform, not the OS name: a "Linux" platform named "Windows"
    // still gives "root".
    const Case cases[] = {{"Windows", "Windows 8", "Administrator"}, {"Linux", "Windows", "root"}};
    for (const Case& c : cases) {
        // Each case inserts a new entry, and the second case expects "root", so the newer entry is
        // the one read.
        cacheVm(QXL::QXLOS(c.platform, c.name, nullptr, nullptr));
        QXL::QXLAuthName name;
        QXL::QXLAuthNameType type = QXL::QXL_AUTH_NAME_USER;
        ASSERT_EQ(0, auth.getAuthName(&name, &type, sid, nullptr)) << errorText();
        EXPECT_EQ(name.name, std::string(c.account)) << c.name;
        // Whatever the platform, the domain is the VM id text and the realm is the guest realm id.
        EXPECT_EQ(name.domain, vmId.toString());
        EXPECT_EQ(name.realm, QXPAuthMVELocal::guestRealmId);
    }
}

TEST_F(VmLocalsTest, GuestAccountsOfARunningVmAuthenticate) {
    QXP::QXPVirtualMachineSP vm;
    // Authentication here runs against a started VM with tools installed and a guest user added in
    // the simulator.
    ASSERT_EQ(0, m_server->findVM(vmId, vm)) << errorText();
    ASSERT_EQ(0, vm->start(nullptr)) << errorText();
    ASSERT_EQ(0, vm->installTools()) << errorText();
    ASSERT_EQ(0, sim().AddGuestUser(nullptr, kVm, "ann", kPassword));
    cacheVm(QXL::QXLOS("Linux", "Distro", nullptr, nullptr));
    ServerTest::LogCapture log;

    QXL::QXLAuthName name;
    name.name = std::string("ann");
    name.domain = vmId.toString();
    QXL::QXLToken token;
    ASSERT_EQ(0, auth.authenticate(&token, name, kPassword)) << errorText();
    const QXL::QXLSID user = QXL::QXLLocalSID(0, 1, vmId).getSID();
    EXPECT_EQ(token.sid, user);
    // token.sids must hold exactly three sids: the VM-local sid with 2, the well-known sid 9 and
    // the user sid itself.
    const std::set<QXL::QXLSID> expected = {QXL::QXLLocalSID(0, 2, vmId).getSID(),
                                            QXL::QXLSID::createWellKnownSID(9), user};
    EXPECT_EQ(token.sids, expected);

    QXL::QXLToken refused;
    // A wrong password gives -2, an error text that starts with the fixed prefix (rfind at 0 tests
    // the start), and empty sid fields.
    EXPECT_EQ(auth.authenticate(&refused, name, "wrong-Pa55"), -2);
    EXPECT_EQ(errorText().rfind("Invalid credentials: Can't perform attemption to auth user", 0), 0u) << errorText();
    EXPECT_EQ(errorText().find("wrong-Pa55"), std::string::npos);
    EXPECT_TRUE(refused.sid.empty());
    EXPECT_TRUE(refused.sids.empty());
    // Every captured line, from before and during both attempts, must contain neither password.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong-Pa55"), std::string::npos) << line;
    }
}

}  // namespace
