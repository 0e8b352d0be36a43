// The host as a virtualisation host: its information, and the server's
// settings for VMs read and written through the environment manager.
#include "envinstall_support.h"

#include <QXPFunctionality/QXPVtInfo.h>

#include <filesystem>

namespace {

using namespace EnvInstallTest;
using QXP::QXPVtInfo;
using QXP::QXPVtSettings;

// The result setVtSettings gives when it refuses a folder, whether it is relative or cannot be
// created.
const TVL_RESULT kRefused = TVL_RESULT_CODE(0x80000009u);

class VtTest : public ::EnvInstallTest::EnvInstallTest {
protected:
    // getVtSettings hands back the general settings pointer; the cast to QXPVtSettings is null,
    // with a failure recorded, if the manager gave anything else.
    boost::shared_ptr<QXPVtSettings> readSettings() {
        QXL::QXLVtSettingsSP settings;
        EXPECT_EQ(0, env.getVtSettings(&settings)) << errorText();
        auto vt = boost::dynamic_pointer_cast<QXPVtSettings>(settings);
        EXPECT_TRUE(vt);
        return vt;
    }
    // A path in this test's own scratch folder (not created).
    std::string scratch(const std::string& name) { return m_scratch + "/" + name; }
    // What the server stores, read through a session of its own.
    std::string userVmFolder() {
        // Reads the server's stored user VM folder through the test's own server session, not
        // through the environment manager, so checks see what was really written.
        QXP::QXPHandleSP profile;
        std::string folder;
        EXPECT_EQ(0, m_server->getUserProfile(&profile));
        EXPECT_EQ(0, m_server->getDefaultUserVMFolder(&folder, profile));
        return folder;
    }
    // The same for the backup folder, which is kept in the dispatcher configuration.
    std::string backupFolder() {
        QXP::QXPHandleSP dispatcher;
        std::string folder;
        EXPECT_EQ(0, m_server->getDispatcherConfig(&dispatcher));
        EXPECT_EQ(0, m_server->getDefaultBackupFolder(&folder, dispatcher));
        return folder;
    }
};

TEST_F(VtTest, InformationNamesTheHardwareVirtualisation) {
    // Intel and AMD are named, THV_NONE and the value 7, which is none of the named kinds, both
    // read as "None"; VT-d is given only in the Intel case.
    struct Case {
        TVL_CPU_HVT hvt;
        bool vtd;
        const char* name;
    } cases[] = {{THV_INTEL, true, "Intel VT-x"}, {THV_AMD, false, "AMD-V"}, {THV_NONE, false, "None"}, {7, true, "None"}};
    for (const Case& c : cases) {
        TvlSimHostInfo host = defaultHost();
        host.cpuHvt = c.hvt;
        host.vtdSupported = c.vtd;
        // The product version is passed through from the host unchanged.
        host.productVersion = "6.2.18.4";
        setHost(host);
        QXL::QXLVtInfoSP info;
        ASSERT_EQ(0, env.getVtInfo(&info)) << errorText();
        auto vt = boost::dynamic_pointer_cast<QXPVtInfo>(info);
        ASSERT_TRUE(vt);
        EXPECT_TRUE(vt->hardwareVirtualization == std::string(c.name)) << c.hvt;
        // Without VT-d the flag is not given (rather than false).
        EXPECT_EQ(c.vtd, vt->vtdSupported.isSpecified()) << c.hvt;
        EXPECT_EQ("6.2.18.4", vt->productVersion);
        int version = 0;
        // sdkVersion is the version the server itself reports.
        ASSERT_EQ(0, m_server->getVersion(&version));
        EXPECT_EQ(version, vt->sdkVersion);
    }
    // When reading the CPU's virtualisation kind fails on the server, getVtInfo answers -6.
    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetCpuHvt", TVL_ERR_FAILURE, 1, 1));
    setHost(defaultHost());
    QXL::QXLVtInfoSP info;
    EXPECT_EQ(-6, env.getVtInfo(&info));
}

TEST_F(VtTest, SettingsReadBackWithFoldersEndingInASlash) {
    QXPVtSettings wanted;
    // Both folders are absolute paths that do not exist yet; setVtSettings creates them.
    wanted.defaultUserVMFolder = scratch("vms");  // created: absolute
    wanted.defaultBackupFolder = scratch("backups");
    wanted.vmDirectoryId = std::string("{0a0b0c0d-0000-4000-8000-00000000d1d1}");
    wanted.autoAdjustReservedMemory = true;
    wanted.reservedMemorySize = 1024;
    wanted.minVMMemorySize = 64;
    wanted.maxVMMemorySize = 8192;
    wanted.minReservedMemoryLimit = 256;
    wanted.maxReservedMemoryLimit = 4096;
    wanted.defaultVNCPort = 5910;
    wanted.defaultVNCNetworkInterface = std::string("127.0.0.1");
    ASSERT_EQ(0, env.setVtSettings(wanted)) << errorText();
    EXPECT_TRUE(std::filesystem::is_directory(scratch("vms")));
    EXPECT_TRUE(std::filesystem::is_directory(scratch("backups")));

    auto vt = readSettings();
    ASSERT_TRUE(vt);
    // Only the user VM folder gets a trailing slash on reading back; the backup folder comes back
    // exactly as stored.
    EXPECT_TRUE(vt->defaultUserVMFolder == scratch("vms") + "/");
    EXPECT_TRUE(vt->defaultBackupFolder == scratch("backups"));  // left as read
    ASSERT_TRUE(vt->defaultVMFolder.isSpecified());
    EXPECT_EQ('/', vt->defaultVMFolder.get().back());
    EXPECT_TRUE(vt->vmDirectoryId == wanted.vmDirectoryId.get());
    EXPECT_TRUE(vt->autoAdjustReservedMemory == true);
    EXPECT_TRUE(vt->reservedMemorySize == 1024);
    EXPECT_TRUE(vt->minVMMemorySize == 64);
    EXPECT_TRUE(vt->maxVMMemorySize == 8192);
    EXPECT_TRUE(vt->minReservedMemoryLimit == 256);
    EXPECT_TRUE(vt->maxReservedMemoryLimit == 4096);
    EXPECT_TRUE(vt->defaultVNCPort == 5910);
    EXPECT_TRUE(vt->defaultVNCNetworkInterface == std::string("127.0.0.1"));
    // These fields are always filled on reading, offlineServices is not, and commandPort is the
    // server's command port.
    EXPECT_TRUE(vt->canUseManagementConsole.isSpecified());
    EXPECT_TRUE(vt->canChangeServerSettings.isSpecified());
    EXPECT_TRUE(vt->guestOSMemoryRequirements.isSpecified());
    EXPECT_FALSE(vt->offlineServices.isSpecified());
    int port = 0;
    ASSERT_EQ(0, m_server->getCmdPort(&port));
    EXPECT_TRUE(vt->commandPort == port);

    // A folder already ending in a slash keeps its one slash.
    wanted = QXPVtSettings();
    // A fresh settings object, so only this folder is written; its existing trailing slash is not
    // doubled.
    wanted.defaultUserVMFolder = scratch("vms") + "/";
    ASSERT_EQ(0, env.setVtSettings(wanted)) << errorText();
    EXPECT_TRUE(readSettings()->defaultUserVMFolder == scratch("vms") + "/");
}

TEST_F(VtTest, SettingsThatCannotBeFetchedAnswerTheServersResult) {
    // The server's user profile job is scripted to be denied, and getVtSettings passes that result
    // on unchanged.
    TvlSimJobScript refused{};
    refused.retCode = TVL_ERR_ACCESS_DENIED;
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_GetUserProfile", &refused, 1, 1));
    QXL::QXLVtSettingsSP settings;
    EXPECT_EQ(TVL_ERR_ACCESS_DENIED, env.getVtSettings(&settings));
    auto vt = boost::dynamic_pointer_cast<QXPVtSettings>(settings);
    // The output pointer is set before the fetch fails, so the caller gets an empty settings
    // object rather than null.
    ASSERT_TRUE(vt);  // stored first, nothing filled
    EXPECT_FALSE(vt->defaultVMFolder.isSpecified());
    EXPECT_FALSE(vt->guestOSMemoryRequirements.isSpecified());
}

TEST_F(VtTest, WritingOneSettingChangesOnlyIt) {
    auto before = readSettings();
    ASSERT_TRUE(before);
    QXPVtSettings wanted;
    // Only the VNC port is given, yet both the user profile and the common preferences are
    // committed exactly once each.
    wanted.defaultVNCPort = 6100;
    ASSERT_EQ(0, env.setVtSettings(wanted)) << errorText();
    EXPECT_EQ(1u, calls("TvlSrv_UserProfileCommit"));
    EXPECT_EQ(1u, calls("TvlSrv_CommonPrefsCommit"));

    auto after = readSettings();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->defaultVNCPort == 6100);
    after->defaultVNCPort = before->defaultVNCPort;
    // Every other setting reads back as it was before.
    EXPECT_TRUE(before->defaultUserVMFolder == after->defaultUserVMFolder);
    EXPECT_TRUE(before->defaultBackupFolder == after->defaultBackupFolder);
    EXPECT_TRUE(before->vmDirectoryId == after->vmDirectoryId);
    EXPECT_TRUE(before->reservedMemorySize == after->reservedMemorySize);
    EXPECT_TRUE(before->maxVMMemorySize == after->maxVMMemorySize);
    EXPECT_TRUE(before->defaultVNCNetworkInterface == after->defaultVNCNetworkInterface);
}

TEST_F(VtTest, FoldersAreCreatedOnlyForAbsolutePaths) {
    // A relative VM folder is passed on as it is, nothing is created.
    const std::string relative = "qxp-envinstall-relative-vms";
    QXPVtSettings wanted;
    // A relative user VM folder is stored as given, and no folder is created for it relative to
    // the working folder.
    wanted.defaultUserVMFolder = relative;
    ASSERT_EQ(0, env.setVtSettings(wanted)) << errorText();
    EXPECT_FALSE(std::filesystem::exists(relative));
    EXPECT_EQ(relative, userVmFolder());

    // A relative backup folder would be made under the agent's working
    // folder: refused before anything changes, the user profile included.
    wanted = QXPVtSettings();
    // An absolute user folder paired with a relative backup folder: the whole write is refused
    // before anything is created or stored, so the earlier relative user folder is still what the
    // server holds.
    wanted.defaultUserVMFolder = scratch("other-vms");
    wanted.defaultBackupFolder = std::string("backups/here");
    const std::string backupsBefore = backupFolder();
    EXPECT_EQ(kRefused, env.setVtSettings(wanted));
    EXPECT_NE(std::string::npos, errorText().find("must be an absolute path")) << errorText();
    EXPECT_FALSE(std::filesystem::exists("backups"));
    EXPECT_FALSE(std::filesystem::exists(scratch("other-vms")));
    EXPECT_EQ(relative, userVmFolder());
    EXPECT_EQ(backupsBefore, backupFolder());

    // A folder that cannot be created (its parent is a file).
    const std::string file = scratch("plain-file");
    // A plain file as parent makes creating a subfolder fail; the user and backup folder cases
    // both answer with the same error text prefix.
    ASSERT_EQ(0, QXL::str2file(file, "x"));
    struct Case {
        bool user;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        wanted = QXPVtSettings();
        (c.user ? wanted.defaultUserVMFolder : wanted.defaultBackupFolder) = file + "/sub";
        EXPECT_EQ(kRefused, env.setVtSettings(wanted)) << c.user;
        EXPECT_EQ(0u, errorText().find("Can't create directory for default folder of Virtual Machines. "))
            << errorText();
    }
    // None of the refused writes changed either stored folder.
    EXPECT_EQ(relative, userVmFolder());
    EXPECT_EQ(backupsBefore, backupFolder());
}

TEST_F(VtTest, AFailingServerStepAnswersMinus6) {
    // Both a directory id and a VNC port are set, so the user profile and the common preferences
    // edits both run; a failure at any of these steps answers -6.
    struct Case {
        const char* function;
    } cases[] = {{"TvlSrv_UserProfileBeginEdit"}, {"TvlUsrCfg_SetVmDirUuid"}, {"TvlSrv_CommonPrefsBeginEdit"},
                 {"TvlDispCfg_SetVNCBasePort"}, {"TvlSrv_CommonPrefsCommit"}};
    for (const Case& c : cases) {
        QXPVtSettings wanted;
        wanted.vmDirectoryId = std::string("{0a0b0c0d-0000-4000-8000-00000000d1d2}");
        wanted.defaultVNCPort = 6200;
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, 1));
        EXPECT_EQ(-6, env.setVtSettings(wanted)) << c.function;
        // Clears the failure so the next case fails only at its own function.
        sim().ClearFailures();
    }
}

}  // namespace
