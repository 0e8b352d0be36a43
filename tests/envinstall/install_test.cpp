// Unattended installation: the Windows answer floppy with the saved device
// list and its clean-up after the VM stopped, and the Linux installation image
// built from the distribution on the VM's CD/DVD drive.
#include "envinstall_support.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLUtils.h>

#include <filesystem>
#include "../support/vm_state.h"

namespace {

using namespace EnvInstallTest;
namespace fs = std::filesystem;

// The emulation types as these tests pass them to addDevice. seedDevices chooses the CD's system
// name by which one is given.
const int kRealDrive = 0;
const int kImageFile = 1;

class InstallTest : public ::EnvInstallTest::EnvInstallTest {
protected:
    void SetUp() override {
        ::EnvInstallTest::EnvInstallTest::SetUp();
        // The distribution only has to exist as a file and be named in the built image, so plain
        // text is enough.
        distribution = m_scratch + "/distro.iso";
        ASSERT_EQ(0, QXL::str2file(distribution, "a distribution image"));
    }
    // A VM with a hard disk and a CD/DVD drive holding the distribution,
    // booting from the CD first; with a floppy drive when asked.
    void seedDevices(bool floppy, int cdEmulation = kImageFile) {
        // The disk image is written in the home folder before the edit, so the new device names a
        // file that exists.
        ASSERT_EQ(0, QXL::str2file(homeFile("harddisk.hdd"), std::string(4096, '\0')));
        edit([&](QXP::QXPVirtualMachineConfig& cfg) {
            addDevice(cfg, TDE_HARD_DISK, "harddisk.hdd", kImageFile);
            addDevice(cfg, TDE_OPTICAL_DISK, cdEmulation == kImageFile ? distribution : "/dev/sr0", cdEmulation);
            if (floppy)
                addDevice(cfg, TDE_FLOPPY, "boot.fdd", kImageFile);
            // The CD entry is added before the hard disk entry, so the VM boots from the CD first;
            // the test asserts two entries.
            addBootEntry(cfg, TDE_OPTICAL_DISK, 0, true);
            addBootEntry(cfg, TDE_HARD_DISK, 0, true);
        });
    }
    // Changes the VM's CD/DVD drive.
    void editCdDrive(const std::function<void(QXP::QXPVirtualMachineDevice&)>& change) {
        edit([&](QXP::QXPVirtualMachineConfig& cfg) {
            QXP::QXPVirtualMachineDevicesList devices;
            ASSERT_EQ(0, cfg.getDevicesList(&devices));
            for (const QXP::QXPVirtualMachineDeviceSP& device : devices) {
                // The change is applied to every optical device; seedDevices makes exactly one.
                if (device->type() == TDE_OPTICAL_DISK)
                    change(*device);
            }
        });
    }
    void removeDevices() {
        edit([](QXP::QXPVirtualMachineConfig& cfg) {
            QXP::QXPVirtualMachineDevicesList devices;
            ASSERT_EQ(0, cfg.getDevicesList(&devices));
            // Every device is removed, so a loop can seed the devices again from nothing.
            for (const QXP::QXPVirtualMachineDeviceSP& device : devices)
                ASSERT_EQ(0, device->remove());
        });
    }
    std::string privateFile(const char* name) { return readFile(homeFile(name)); }
    bool hasPrivateFile(const char* name) { return fs::exists(homeFile(name)); }
    void stopVm() {
        ASSERT_EQ(0, vm->stop(false, nullptr)) << errorText();
        ASSERT_EQ(VMS_STOPPED, qxptest::stateOf(*vm));
    }
    std::vector<std::string> isoFilesAtHome() {
        std::vector<std::string> found;
        // homeFile appends the name to the home folder, so the parent of "x" is the home folder.
        // Only .iso files count, and the distribution lies in the scratch folder, outside it.
        for (const auto& entry : fs::directory_iterator(fs::path(homeFile("x")).parent_path()))
            if (entry.path().extension() == ".iso")
                found.push_back(entry.path().string());
        return found;
    }

    std::string distribution;
    // Answers with a non-empty user name, shared by several tests.
    const QXP::Unattended::Windows windows{"ann", "Example Ltd", "KEY-1234"};
};

TEST_F(InstallTest, WindowsInstallationAndItsCleanupRestoreTheDevices) {
    seedDevices(false);
    // 2056 is 0x808, one below 0x809, so the answers name distro=2. The next test uses 2057, which
    // is 0x809, and gets distro=1.
    setVmSetting("os_version", "2056");  // below 0x809: distribution version 2
    const auto bootBefore = bootOrder();
    ASSERT_EQ(2u, bootBefore.size());

    // install starts the VM with an added floppy naming unattended.fdd. It marks cleanup as
    // pending with "1" and saves the device list from before the floppy was added, while the boot
    // order itself stays unchanged.
    ASSERT_EQ(0, env.install(vmId, windows)) << errorText();
    EXPECT_EQ(VMS_RUNNING, qxptest::stateOf(*vm));
    const std::vector<std::string> floppies = sysNames(TDE_FLOPPY);
    ASSERT_EQ(1u, floppies.size());
    EXPECT_NE(std::string::npos, floppies[0].find("unattended.fdd")) << floppies[0];
    const std::string answers = readFile(homeFile("unattended.fdd"));
    EXPECT_NE(std::string::npos, answers.find("distro=2")) << answers.substr(0, 80);
    EXPECT_NE(std::string::npos, answers.find("product_key=KEY-1234"));
    EXPECT_EQ("1", privateFile("NeedInstallCleanup"));
    const std::string saved = privateFile("OldBootOrder");
    EXPECT_NE(std::string::npos, saved.find("harddisk.hdd"));
    EXPECT_EQ(std::string::npos, saved.find("unattended.fdd"));  // the devices as they were
    EXPECT_EQ(bootBefore, bootOrder());

    stopVm();
    // Cleanup after the stop writes back the saved list: the floppy is gone, the CD names the
    // distribution again, and both private files are removed.
    ASSERT_EQ(0, env.cleanupOnStop(vm)) << errorText();
    EXPECT_FALSE(hasPrivateFile("NeedInstallCleanup"));
    EXPECT_FALSE(hasPrivateFile("OldBootOrder"));
    EXPECT_TRUE(sysNames(TDE_FLOPPY).empty());
    EXPECT_EQ(std::vector<std::string>{distribution}, sysNames(TDE_OPTICAL_DISK));
    EXPECT_EQ(1u, sysNames(TDE_HARD_DISK).size());
    EXPECT_EQ(bootBefore, bootOrder());

    // Done once: a second call finds nothing to do.
    const uint64_t commits = calls("TvlVm_CommitEx");
    EXPECT_EQ(0, env.cleanupOnStop(vm));
    EXPECT_EQ(commits, calls("TvlVm_CommitEx"));
}

TEST_F(InstallTest, WindowsInstallationReusesTheFloppyDriveAndPicksTheDistributionVersion) {
    // An existing floppy drive is reused: there is still one floppy, now naming unattended.fdd.
    // The saved list names boot.fdd, so cleanup gives it back.
    seedDevices(true);
    setVmSetting("os_version", "2057");  // 0x809: distribution version 1
    ASSERT_EQ(0, env.installOS(vmId, "bob", "Org", "KEY-9")) << errorText();
    const std::vector<std::string> floppies = sysNames(TDE_FLOPPY);
    ASSERT_EQ(1u, floppies.size());
    EXPECT_NE(std::string::npos, floppies[0].find("unattended.fdd")) << floppies[0];
    EXPECT_NE(std::string::npos, readFile(homeFile("unattended.fdd")).find("distro=1"));
    EXPECT_NE(std::string::npos, privateFile("OldBootOrder").find("boot.fdd"));

    stopVm();
    ASSERT_EQ(0, env.cleanupOnStop(vm)) << errorText();
    ASSERT_EQ(1u, sysNames(TDE_FLOPPY).size());
    EXPECT_NE(std::string::npos, sysNames(TDE_FLOPPY)[0].find("boot.fdd"));
}

TEST_F(InstallTest, WindowsInstallationWithoutAnswersOnlyStartsTheVM) {
    seedDevices(false);
    // An empty user name means no answers: no floppy and no private files are made, but the VM is
    // still started.
    ASSERT_EQ(0, env.install(vmId, QXP::Unattended::Windows{"", "Org", "KEY"})) << errorText();
    EXPECT_EQ(VMS_RUNNING, qxptest::stateOf(*vm));
    EXPECT_TRUE(sysNames(TDE_FLOPPY).empty());
    EXPECT_FALSE(hasPrivateFile("NeedInstallCleanup"));
    EXPECT_FALSE(hasPrivateFile("OldBootOrder"));
}

TEST_F(InstallTest, InstallationsNeedDevicesAndACdDrive) {
    // With no devices at all, Windows reports the empty device list, while Linux reports the
    // missing CD. Once a hard disk is added, both report the missing CD, and the VM stays stopped.
    EXPECT_EQ(-6, env.install(vmId, windows));
    EXPECT_EQ("Can't express OS install: device list is empty", errorText());
    EXPECT_EQ(-6, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann", "pw"}));
    EXPECT_EQ("Can't install OS: CD virtual device is absent", errorText());

    edit([&](QXP::QXPVirtualMachineConfig& cfg) { addDevice(cfg, TDE_HARD_DISK, "harddisk.hdd", kImageFile); });
    EXPECT_EQ(-6, env.install(vmId, windows));
    EXPECT_EQ("Can't install OS: CD virtual device is absent", errorText());
    EXPECT_EQ(-6, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann", "pw"}));
    EXPECT_EQ("Can't install OS: CD virtual device is absent", errorText());
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*vm));

    QXL::QXLEID unknown;
    ASSERT_EQ(0, unknown.fromString("{6b6b6b6b-0000-4000-8000-00000000ffff}"));
    // An unknown id answers -8 for both kinds of installation.
    EXPECT_EQ(-8, env.install(unknown, windows));
    EXPECT_EQ(-8, env.install(unknown, QXP::Unattended::Linux{}));
}

TEST_F(InstallTest, TheSavedDeviceListHoldsNoSharePassword) {
    // The distribution on a share that takes a password, named in an older
    // description form with the password in the address.
    const std::string secret = "pw-S3cret";
    // The share takes user "ann" and the secret. The CD's description carries the password inside
    // the address, and neither saved private file may contain it.
    auto backend = std::make_shared<QXP::QXPLocalShareBackend>();
    backend->addShare("files", "dist", m_scratch, "ann", secret);
    const auto previousBackend = QXP::QXPShareConnection::setBackend(backend);
    seedDevices(false);
    editCdDrive([&](QXP::QXPVirtualMachineDevice& cd) {
        ASSERT_EQ(0, cd.setDescription("smb://ann:" + secret + "@files/dist/distro.iso"));
    });
    EXPECT_EQ(0, env.install(vmId, windows)) << errorText();
    const std::string saved = privateFile("OldBootOrder");
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(std::string::npos, saved.find(secret));
    EXPECT_EQ(std::string::npos, privateFile("NeedInstallCleanup").find(secret));
    stopVm();
    EXPECT_EQ(0, env.cleanupOnStop(vm)) << errorText();
    // The connection named after the VM and the share backend are undone here, inside the test.
    QXP::QXPStaticConnections::remove("guest");
    QXP::QXPShareConnection::setBackend(previousBackend);
}

TEST_F(InstallTest, CleanupOnlyWhenAnInstallationIsPending) {
    seedDevices(false);
    // Without the pending mark nothing is committed. The value "2" is not taken as pending either:
    // cleanup does nothing and leaves the file as it is.
    const uint64_t commits = calls("TvlVm_CommitEx");
    EXPECT_EQ(0, env.cleanupOnStop(vm));
    ASSERT_EQ(0, env.putPrivate(vmId, "NeedInstallCleanup", "2"));
    EXPECT_EQ(0, env.cleanupOnStop(vm));
    EXPECT_EQ(commits, calls("TvlVm_CommitEx"));
    EXPECT_EQ("2", privateFile("NeedInstallCleanup"));

    // Pending without a saved list: the VM's own configuration is written back.
    ASSERT_EQ(0, env.putPrivate(vmId, "NeedInstallCleanup", "1"));
    const auto bootBefore = bootOrder();
    EXPECT_EQ(0, env.cleanupOnStop(vm)) << errorText();
    EXPECT_EQ(commits + 1, calls("TvlVm_CommitEx"));
    EXPECT_FALSE(hasPrivateFile("NeedInstallCleanup"));
    EXPECT_EQ(bootBefore, bootOrder());
    EXPECT_EQ(std::vector<std::string>{distribution}, sysNames(TDE_OPTICAL_DISK));
}

TEST_F(InstallTest, LinuxInstallationBootsTheBuiltImage) {
    struct Case {
        unsigned guest;
        unsigned built;  // the guest code the image is built for
    } cases[] = {{0x905, 0x905}, {0x915, 0x901}, {0x800, 0x901}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        // Each case starts again from one hard disk and a CD holding the distribution.
        removeDevices();
        seedDevices(false);
        setVmSetting("os_version", std::to_string(c.guest));
        ASSERT_EQ(0, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann Example", "guest-pw"})) << errorText();
        EXPECT_EQ(VMS_RUNNING, qxptest::stateOf(*vm));
        const std::vector<std::string> images = isoFilesAtHome();
        ASSERT_EQ(1u, images.size());
        // The built image takes the distribution's place as the CD's system name, and the drive is
        // connected.
        EXPECT_EQ(images, sysNames(TDE_OPTICAL_DISK));
        const std::string answers = readFile(images[0]);
        EXPECT_NE(std::string::npos, answers.find("guest=" + std::to_string(c.built))) << answers.substr(0, 80);
        EXPECT_NE(std::string::npos, answers.find("distro=" + distribution));
        EXPECT_EQ(1u, sysNames(TDE_HARD_DISK).size());

        QXP::QXPVirtualMachineConfigSP cfg;
        QXP::QXPVirtualMachineDevicesList devices;
        ASSERT_EQ(0, vm->getConfig(&cfg));
        ASSERT_EQ(0, cfg->getDevicesList(&devices));
        for (const QXP::QXPVirtualMachineDeviceSP& device : devices) {
            bool connected = false;
            if (device->type() == TDE_OPTICAL_DISK) {
                ASSERT_EQ(0, device->isConnected(&connected));
                EXPECT_TRUE(connected);
            }
        }
        stopVm();
        // The image is removed, so the next case's isoFilesAtHome finds exactly one.
        fs::remove(images[0]);
    }
}

TEST_F(InstallTest, LinuxInstallationFromAShareDropsTheShareAfterBuilding) {
    auto backend = std::make_shared<QXP::QXPLocalShareBackend>();
    backend->addShare("files", "dist", m_scratch, "", "");
    const auto previousBackend = QXP::QXPShareConnection::setBackend(backend);
    seedDevices(false);
    editCdDrive([](QXP::QXPVirtualMachineDevice& cd) {
        // The CD names the file by a UNC path on the share. The image must be built from the file
        // itself, and afterwards the "guest" connection and every mount must be gone.
        ASSERT_EQ(0, cd.setSysName("\\\\files\\dist\\distro.iso"));
    });
    setVmSetting("os_version", std::to_string(0x905));
    ASSERT_EQ(0, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann", "pw"})) << errorText();
    const std::vector<std::string> images = isoFilesAtHome();
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(images, sysNames(TDE_OPTICAL_DISK));
    // Built from the share's file, which is no longer connected.
    EXPECT_EQ(std::string::npos, readFile(images[0]).find("distro=\\\\files"));
    EXPECT_FALSE(QXP::QXPStaticConnections::isExist("guest"));
    EXPECT_EQ(0, backend->mountCount());
    QXP::QXPShareConnection::setBackend(previousBackend);
}

TEST_F(InstallTest, LinuxInstallationFailuresLeaveNoImage) {
    // The distribution is on a host drive: no image is built.
    seedDevices(false, kRealDrive);
    EXPECT_EQ(-6, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann", "pw"}));
    EXPECT_EQ(0u, calls("TvlSrv_CreateUnattendedCd"));
    EXPECT_TRUE(isoFilesAtHome().empty());

    // The VM does not start: the image that was built is removed again, and
    // the CD/DVD drive's record is written back as it was read.
    removeDevices();
    seedDevices(false);
    // The friendly name is set so that cdRecord also compares a field the failed installation
    // could change.
    editCdDrive([](QXP::QXPVirtualMachineDevice& cd) { ASSERT_EQ(0, cd.setFriendlyName("Distribution")); });
    // Records the optical device's system name, friendly name, emulation type and enabled state as
    // text.
    const auto cdRecord = [this] {
        QXP::QXPVirtualMachineConfigSP cfg;
        QXP::QXPVirtualMachineDevicesList devices;
        EXPECT_EQ(0, vm->getConfig(&cfg));
        EXPECT_EQ(0, cfg->getDevicesList(&devices));
        std::vector<std::string> record;
        for (const QXP::QXPVirtualMachineDeviceSP& device : devices) {
            if (device->type() != TDE_OPTICAL_DISK)
                continue;
            std::string sysName, friendlyName;
            TVL_VM_DEV_EMULATION_TYPE emulation = 0;
            bool enabled = false;
            EXPECT_EQ(0, device->getSysName(&sysName));
            EXPECT_EQ(0, device->getFriendlyName(&friendlyName));
            EXPECT_EQ(0, device->getEmulationType(&emulation));
            EXPECT_EQ(0, device->isEnabled(&enabled));
            record = {sysName, friendlyName, std::to_string(emulation), enabled ? "enabled" : "disabled"};
        }
        return record;
    };
    const std::vector<std::string> asRead = cdRecord();
    ASSERT_EQ(distribution, asRead.at(0));
    // With the VM's start failing, the image is built once and then removed again. The VM stays
    // stopped, and the CD record equals the one read before.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_Start", TVL_ERR_FAILURE, 1, 1));
    EXPECT_NE(0, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann", "pw"}));
    EXPECT_EQ(1u, calls("TvlSrv_CreateUnattendedCd"));
    EXPECT_TRUE(isoFilesAtHome().empty());
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*vm));
    EXPECT_EQ(asRead, cdRecord());

    // So the next attempt builds its image from the distribution again.
    ASSERT_EQ(0, env.install(vmId, QXP::Unattended::Linux{"ann", "Ann", "pw"})) << errorText();
    EXPECT_EQ(2u, calls("TvlSrv_CreateUnattendedCd"));
    EXPECT_EQ(1u, isoFilesAtHome().size());
    stopVm();
}

}  // namespace
