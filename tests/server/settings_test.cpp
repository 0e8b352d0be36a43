// Server settings: dispatcher configuration and user profile edits, host
// information, and the memory suggestions for new VMs.
#include "server_support.h"

#include <atomic>
#include <thread>

namespace {

using namespace ServerTest;
using QXP::QXPHandleSP;

using SettingsTest = ServerModelTest;

// The edit is begun, its handle changed through the setters, then committed. Reading the
// configuration back with getDispatcherConfig shows which values were stored: 6010 survives the
// refused 70000 set later.
TEST_F(SettingsTest, DispatcherConfigurationEditRoundTrip) {
    QXP::QXPDispatcherConfigEdit edit;
    ASSERT_EQ(0, m_server->beginDispatcherConfigEdit(&edit)) << errorText();
    ASSERT_TRUE(edit.isOpen());
    // Every setter below writes to this handle, which the edit holds. The values are only checked
    // after the commit, against a newly fetched configuration.
    const QXPHandleSP config = edit.config();
    ASSERT_EQ(0, m_server->setDefaultVNCPort(6010, config));
    ASSERT_EQ(0, m_server->setDefaultVNCNetworkInterface("10.1.2.3", config));
    ASSERT_EQ(0, m_server->setDefaultBackupFolder("/srv/backups", config));
    ASSERT_EQ(0, m_server->setMaxVMMemorySize(32768, config));
    ASSERT_EQ(0, m_server->setMinVMMemorySize(64, config));
    ASSERT_EQ(0, m_server->setMaxReservedMemoryLimit(9000, config));
    ASSERT_EQ(0, m_server->setMinReservedMemoryLimit(300, config));
    ASSERT_EQ(0, m_server->setReservedVMMemorySize(7000, config));
    ASSERT_EQ(0, m_server->setAutoAdjustReservedVMMemorySize(false, config));
    // 70000 is outside the 0–65535 range of a TCP port, so the setter returns kRefused. The
    // earlier 6010 stays in the handle, as the read back below shows.
    EXPECT_EQ(m_server->setDefaultVNCPort(70000, config), kRefused);
    // rfind(prefix, 0) == 0 holds only when the error text starts with the prefix, so the words
    // after it may vary.
    EXPECT_EQ(errorText().rfind("Can't set default VNC port. ", 0), 0u) << errorText();
    ASSERT_EQ(0, m_server->commitDispatcherConfigEdit(edit)) << errorText();
    // A successful commit closes the edit, so the commit at the end of this test finds it ended.
    EXPECT_FALSE(edit.isOpen());

    QXPHandleSP stored;
    ASSERT_EQ(0, m_server->getDispatcherConfig(&stored));
    // value, flag and text are reused for each getter of their type; each call overwrites them.
    int value = 0;
    bool flag = true;
    std::string text;
    EXPECT_EQ(0, m_server->getDefaultVNCPort(&value, stored));
    EXPECT_EQ(value, 6010);
    EXPECT_EQ(0, m_server->getMaxVMMemorySize(&value, stored));
    EXPECT_EQ(value, 32768);
    EXPECT_EQ(0, m_server->getMinVMMemorySize(&value, stored));
    EXPECT_EQ(value, 64);
    EXPECT_EQ(0, m_server->getMaxReservedMemoryLimit(&value, stored));
    EXPECT_EQ(value, 9000);
    EXPECT_EQ(0, m_server->getMinReservedMemoryLimit(&value, stored));
    EXPECT_EQ(value, 300);
    EXPECT_EQ(0, m_server->getReservedVMMemorySize(&value, stored));
    EXPECT_EQ(value, 7000);
    EXPECT_EQ(0, m_server->getAutoAdjustReservedVMMemorySize(&flag, stored));
    EXPECT_FALSE(flag);
    EXPECT_EQ(0, m_server->getDefaultVNCNetworkInterface(&text, stored));
    EXPECT_EQ(text, "10.1.2.3");
    EXPECT_EQ(0, m_server->getDefaultBackupFolder(&text, stored));
    EXPECT_EQ(text, "/srv/backups");
    // The VM folder was not set in this edit, so only a non-empty value is required.
    EXPECT_EQ(0, m_server->getDefaultVMFolder(&text, stored));
    EXPECT_FALSE(text.empty());

    // Another commit needs another begun edit: the ended one calls nothing.
    EXPECT_EQ(m_server->commitDispatcherConfigEdit(edit), kRefused);
    EXPECT_EQ(errorText().rfind("Can't commit changes to dispatcher configuration", 0), 0u) << errorText();
    // A single call reached the SDK's commit: the refused second commit stopped before calling it.
    EXPECT_EQ(calls("TvlSrv_CommonPrefsCommit"), 1u);
}

// A begin whose SDK call fails still hands back the configuration it fetched, leaves the edit
// closed, and lets the next edit begin at once.
TEST_F(SettingsTest, AFailingBeginKeepsTheFetchedConfigurationAndLeavesTheEditClosed) {
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_CommonPrefsBeginEdit", TVL_ERR_FAILURE, 1, 1));
    QXP::QXPDispatcherConfigEdit edit;
    // Any negative result counts as the failure here; the exact code is not checked.
    EXPECT_LT(m_server->beginDispatcherConfigEdit(&edit), 0);
    EXPECT_FALSE(edit.isOpen());
    const QXPHandleSP& config = edit.config();
    // The handle is valid and of dispatcher configuration type even though the begin failed.
    ASSERT_TRUE(config && config->isValid());
    EXPECT_EQ(config->type(), THT_DISP_CONFIG);
    // The gate was not kept: the next edit begins at once.
    QXP::QXPDispatcherConfigEdit next;
    EXPECT_EQ(0, m_server->beginDispatcherConfigEdit(&next)) << errorText();
}

// Two threads edit the dispatcher configuration through one session: each
// edit waits for the other to end, so each commit stores exactly its own
// change, and a dropped edit stores nothing.
TEST_F(SettingsTest, DispatcherEditsOfOneSessionAreSerialisedAndADroppedEditStoresNothing) {
    {
        // This edit changes the port and then leaves scope without a commit. The writers' edits
        // must still begin, and the port they store wins.
        QXP::QXPDispatcherConfigEdit dropped;
        ASSERT_EQ(0, m_server->beginDispatcherConfigEdit(&dropped));
        ASSERT_EQ(0, m_server->setDefaultVNCPort(6999, dropped.config()));
    }
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    // Each thread changes one field per round: the port thread writes 6000 + i, the other writes
    // 4096 + i. A failed begin is counted and that round is skipped.
    auto writer = [&](bool port) {
        for (int i = 0; i < kRounds; ++i) {
            QXP::QXPDispatcherConfigEdit edit;
            if (m_server->beginDispatcherConfigEdit(&edit) != 0) {
                ++failures;
                continue;
            }
            const TVL_RESULT set = port ? m_server->setDefaultVNCPort(6000 + i, edit.config())
                                        : m_server->setMaxVMMemorySize(4096 + i, edit.config());
            // The commit is attempted only when the set succeeded; either failure counts once.
            if (set != 0 || m_server->commitDispatcherConfigEdit(edit) != 0)
                ++failures;
        }
    };
    // Both threads share m_server, so their begins contend for the same session's edit.
    std::thread a(writer, true), b(writer, false);
    a.join();
    b.join();
    // failures is atomic because both threads add to it.
    EXPECT_EQ(0, failures.load()) << errorText();
    QXPHandleSP stored;
    ASSERT_EQ(0, m_server->getDispatcherConfig(&stored));
    int port = 0, memory = 0;
    EXPECT_EQ(0, m_server->getDefaultVNCPort(&port, stored));
    EXPECT_EQ(0, m_server->getMaxVMMemorySize(&memory, stored));
    // The last round has i = 19, so the port must be 6019 and the memory 4115. This needs each
    // commit to keep the value the other thread committed before it.
    EXPECT_EQ(6000 + kRounds - 1, port);
    EXPECT_EQ(4096 + kRounds - 1, memory);
}

TEST_F(SettingsTest, CommitsWaitWithTheirOwnConfiguredTime) {
    // The destructor sets all three wait times back to 0 when the test leaves scope, even after a
    // failed ASSERT. QXP::SDK is shared, so later tests would otherwise inherit a 20 limit.
    struct Restore {
        ~Restore() {
            for (auto op : {QXP::QXPSDK::WAIT_JOB, QXP::QXPSDK::WAIT_COMMIT_DISPATCHER_CONFIG,
                            QXP::QXPSDK::WAIT_COMMIT_USER_PROFILE})
                QXP::SDK.setWaitTime(op, 0);
        }
    } restore;
    // Commits that take long: a short configured wait gives up first.
    TvlSimJobScript slow = SDKCoreTest::jobScript(1000, 0);
    // TVLSIM_ALWAYS makes every commit job of both kinds follow the slow script, not just the
    // first.
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_CommonPrefsCommit", &slow, 1, TVLSIM_ALWAYS));
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_UserProfileCommit", &slow, 1, TVLSIM_ALWAYS));
    QXPHandleSP profile;
    // The profile is fetched once and committed twice below without a begin.
    ASSERT_EQ(0, m_server->getUserProfile(&profile));
    // Each commit ends its edit: every try begins one.
    auto commitAnEdit = [&] {
        QXP::QXPDispatcherConfigEdit edit;
        const TVL_RESULT begun = m_server->beginDispatcherConfigEdit(&edit);
        // Yields begin's error when begin fails, otherwise the commit's result, so a timeout can
        // only come from the commit.
        return begun != 0 ? begun : m_server->commitDispatcherConfigEdit(edit);
    };

    // Each commit kind has its own wait time: 20 here makes the dispatcher commit give up before
    // the slow job ends.
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_COMMIT_DISPATCHER_CONFIG, 20);
    EXPECT_EQ(commitAnEdit(), TVL_ERR_TIMEOUT);
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_COMMIT_USER_PROFILE, 20);
    EXPECT_EQ(m_server->commitUserProfileEdit(profile), TVL_ERR_TIMEOUT);

    // Without their own times both take the general one.
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_COMMIT_DISPATCHER_CONFIG, 0);
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_COMMIT_USER_PROFILE, 0);
    // With both specific times at 0, the general WAIT_JOB time of 20 limits both commits.
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_JOB, 20);
    EXPECT_EQ(commitAnEdit(), TVL_ERR_TIMEOUT);
    EXPECT_EQ(m_server->commitUserProfileEdit(profile), TVL_ERR_TIMEOUT);
    // A wait time of 0 sets no limit, so the commit waits for the slow job and returns 0.
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_JOB, 0);
    EXPECT_EQ(commitAnEdit(), 0) << "no limit: the job finishes";
}

TEST_F(SettingsTest, UserProfileEditRoundTripWithoutLoginGuard) {
    QXPHandleSP profile;
    // The profile is edited through a handle rather than an edit object: begin fills it, the
    // setters change it and the commit takes it back.
    ASSERT_EQ(0, m_server->beginUserProfileEdit(&profile)) << errorText();
    ASSERT_EQ(0, m_server->setDefaultUserVMFolder("/home/vms", profile));
    ASSERT_EQ(0, m_server->setVMDirUuid("{0a1b}", profile));
    ASSERT_EQ(0, m_server->commitUserProfileEdit(profile)) << errorText();

    QXPHandleSP stored;
    ASSERT_EQ(0, m_server->getUserProfile(&stored));
    std::string text;
    bool flag = false;
    EXPECT_EQ(0, m_server->getDefaultUserVMFolder(&text, stored));
    EXPECT_EQ(text, "/home/vms");
    EXPECT_EQ(0, m_server->getVMDirUuid(&text, stored));
    EXPECT_EQ(text, "{0a1b}");
    // Both permission flags are expected true for the local login of the fixture.
    EXPECT_EQ(0, m_server->canChangeServerSettings(&flag, stored));
    EXPECT_TRUE(flag);
    EXPECT_EQ(0, m_server->canUseManagementConsole(&flag, stored));
    EXPECT_TRUE(flag);

    // The edit and commit reach the SDK even when the session is logged out.
    m_server->logoff();
    // The counter is read before the begin so the next check sees exactly one more profile fetch.
    const uint64_t fetches = calls("TvlSrv_GetUserProfile");
    // The begin calls the SDK's profile fetch even after logoff, and its error is the SDK's
    // TVL_ERR_NOT_CONNECTED_TO_SERVER.
    EXPECT_EQ(m_server->beginUserProfileEdit(&profile), TVL_ERR_NOT_CONNECTED_TO_SERVER);
    EXPECT_EQ(calls("TvlSrv_GetUserProfile"), fetches + 1);
    // A plain get, unlike the begin, is refused by the session itself.
    EXPECT_EQ(m_server->getUserProfile(&profile), kRefused);
}

// Seeds the simulated host with fixed figures, then fetches the server configuration once into
// config for every test.
class HostInfoTest : public ServerModelTest {
protected:
    void SetUp() override {
        ServerModelTest::SetUp();
        // Value-initialised, so every field not set below is zero.
        TvlSimHostInfo info{};
        info.cpuCount = 12;
        info.cpuSpeedMhz = 2900;
        info.cpuModel = "Model X";
        info.cpuMode = TCM_CPU_MODE_64;
        info.cpuHvt = THV_INTEL;
        info.vtdSupported = 1;
        info.ramMb = 16384;
        info.osType = THOT_LINUX;
        info.osMajor = 6;
        info.osMinor = 1;
        info.osSubMinor = 9;
        info.osName = "Linux 6.1.9";
        info.usbSupported = 1;
        info.soundDefaultEnabled = 0;
        ASSERT_EQ(0, sim().SetHostInfo(nullptr, &info));
        // Fetched after SetHostInfo so the handle carries the figures above.
        ASSERT_EQ(0, m_server->getServerConfig(&config));
    }
    QXPHandleSP config;
};

TEST_F(HostInfoTest, HardwareGetters) {
    int n = 0;
    std::string text;
    bool flag = false;
    TVL_CPU_MODE mode = 0;
    TVL_CPU_HVT hvt = 0;
    TVL_HOST_OS_TYPE os = 0;
    EXPECT_EQ(0, m_server->getCPUCount(&n, config));
    EXPECT_EQ(n, 12);
    EXPECT_EQ(0, m_server->getCPUSpeed(&n, config));
    EXPECT_EQ(n, 2900);
    EXPECT_EQ(0, m_server->getMemorySize(&n, config));
    EXPECT_EQ(n, 16384);
    EXPECT_EQ(0, m_server->getCPUModel(&text, config));
    EXPECT_EQ(text, "Model X");
    EXPECT_EQ(0, m_server->getOSName(&text, config));
    EXPECT_EQ(text, "Linux 6.1.9");
    EXPECT_EQ(0, m_server->getCPUMode(&mode, config));
    EXPECT_EQ(mode, TCM_CPU_MODE_64);
    EXPECT_EQ(0, m_server->getCPUHvt(&hvt, config));
    EXPECT_EQ(hvt, THV_INTEL);
    EXPECT_EQ(0, m_server->getOSType(&os, config));
    EXPECT_EQ(os, THOT_LINUX);
    EXPECT_EQ(0, m_server->isVTdSupported(&flag, config));
    EXPECT_TRUE(flag);
    // These two getters take no handle. The count check after them shows they read the
    // configuration fetched in SetUp rather than calling TvlSrv_GetSrvConfig again.
    EXPECT_EQ(0, m_server->isUSBSupported(&flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(0, m_server->isDefaultSoundEnabled(&flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(calls("TvlSrv_GetSrvConfig"), 1u) << "the flags come from the cache";
    EXPECT_EQ(0, m_server->getDefaultVideoMemorySize(&n, 0x905, false, config));
    EXPECT_EQ(n, 64);

    int major = -1, minor = -1, subminor = -1;
    EXPECT_EQ(0, m_server->getOSVersion(&major, &minor, &subminor, config));
    EXPECT_EQ(std::make_tuple(major, minor, subminor), std::make_tuple(6, 1, 9));
    major = minor = subminor = -1;
    // Failing the minor read shows getOSVersion reads major, minor and subminor in that order.
    // Major is written as 6, while minor and subminor keep their -1.
    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetHostOsMinor", TVL_ERR_FAILURE, 1, 1));
    EXPECT_EQ(m_server->getOSVersion(&major, &minor, &subminor, config), TVL_ERR_FAILURE);
    EXPECT_EQ(std::make_tuple(major, minor, subminor), std::make_tuple(6, -1, -1)) << "stops at the first failure";
    EXPECT_EQ(errorText().rfind("Can't get server OS minor version. ", 0), 0u) << errorText();
}

TEST_F(HostInfoTest, RecommendedMinimumMemoryByGuestVersion) {
    QXPHandleSP prefs;
    ASSERT_EQ(0, m_server->getDispatcherConfig(&prefs));
    const struct {
        unsigned int os;
        int minimum;
    } cases[] = {
        {0x801, 16}, {0x8FF, 16}, {0xC01, 16},  {0xCFF, 16},  {0xB01, 32},   {0xBFF, 32},  {0x802, 64},
        {0x806, 64}, {0x900, 128}, {0x901, 64}, {0x90A, 64},  {0x90B, 128},  {0x9FF, 64},  {0xB04, 64},
        {0xB06, 128}, {0xFF02, 64}, {0xFFFF, 64}, {0x807, 128}, {0x80A, 256}, {0xA03, 256}, {0xD02, 256},
        {0xDFF, 256}, {0xE02, 256}, {0x809, 512}, {0x702, 1024}, {0x12345, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        int minimum = -1, maximum = -1;
        // The minimum depends on the guest code; the maximum of every case is 4096, taken from
        // prefs.
        EXPECT_EQ(0, m_server->getRecommendedVMMemorySizeRange(c.os, &minimum, &maximum, prefs));
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, 4096) << "the dispatcher's recommended maximum";
    }
    // When the maximum can't be read the call returns the failure without writing minimum.
    ASSERT_EQ(0, sim().FailFunction("TvlDispCfg_GetRecommendMaxVmMem", TVL_ERR_FAILURE, 1, 1));
    int minimum = -1, maximum = -1;
    EXPECT_EQ(m_server->getRecommendedVMMemorySizeRange(0x801, &minimum, &maximum, prefs), TVL_ERR_FAILURE);
    EXPECT_EQ(minimum, -1) << "left unset";
}

TEST_F(HostInfoTest, OptimalMemoryByGuestVersionAndHostMemory) {
    const struct {
        unsigned int os;
        int size;
    } cases[] = {
        {0x801, 64},  {0x802, 128}, {0x805, 128}, {0x803, 256}, {0x806, 256}, {0x807, 512}, {0x808, 384},
        {0x809, 512}, {0x80A, 512}, {0x80B, 256}, {0x701, 1024}, {0xB03, 256}, {0xB04, 256}, {0xB05, 256},
        {0xB06, 128}, {0xB01, 128}, {0xC01, 32},  {0x901, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        int size = -1;
        // An empty handle is passed as the third argument; config describes the 16384 MB host of
        // the fixture.
        EXPECT_EQ(0, m_server->getOptimalVMMemorySize(c.os, &size, QXPHandleSP(), config));
        EXPECT_EQ(size, c.size);
    }

    // 0x807 depends on the host: 1023 MB and less, or a host memory that cannot be read, give 256.
    const struct {
        uint32_t ramMb;
        bool readable;
        int size;
    } hosts[] = {{1023, true, 256}, {1024, true, 512}, {4096, false, 256}};
    // Each host case seeds a new RAM size and fetches it through a fresh session, so hostConfig
    // holds that host's figures.
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.ramMb);
        TvlSimHostInfo info{};
        info.ramMb = h.ramMb;
        ASSERT_EQ(0, sim().SetHostInfo(nullptr, &info));
        QXP::QXPServer fresh;
        ASSERT_EQ(0, fresh.create());
        ASSERT_EQ(0, fresh.loginLocal());
        QXPHandleSP hostConfig;
        ASSERT_EQ(0, fresh.getServerConfig(&hostConfig));
        if (!h.readable) {
            // The failure is set after the configuration fetch, so it hits the RAM read inside
            // getOptimalVMMemorySize.
            ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetHostRamSize", TVL_ERR_FAILURE, 1, 1));
        }
        int size = -1;
        // m_server computes from another session's handle, so the host figures come from the
        // handle. At 1023 MB the result is 256, at 1024 it is 512.
        EXPECT_EQ(0, m_server->getOptimalVMMemorySize(0x807, &size, QXPHandleSP(), hostConfig));
        EXPECT_EQ(size, h.size);
    }
}

// All three offline service calls return the same fixed code. getOfflineServices leaves the list
// as it was: one element.
TEST_F(HostInfoTest, OfflineServicesArePlaceholders) {
    std::vector<QXPHandleSP> services(1);
    EXPECT_EQ(m_server->updateOfflineService(config), TVL_RESULT_CODE(0x80000008u));
    EXPECT_EQ(m_server->deleteOfflineService(config), TVL_RESULT_CODE(0x80000008u));
    EXPECT_EQ(m_server->getOfflineServices(services), TVL_RESULT_CODE(0x80000008u));
    EXPECT_EQ(services.size(), 1u);
}

}  // namespace
