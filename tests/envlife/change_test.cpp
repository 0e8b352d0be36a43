// Changing environments: marked addresses from the IP pool, set with and
// without the server's lock and in reboot mode, templates, reinstall, device
// replacement and device defaults.
#include "envlife_support.h"

#include "QXPEnvConfigRead.h"
#include "QXPVirtualMachineDevice.h"
#include "QXPVmLock.h"

#include <QXL/IPAutoAllocation.h>

namespace {

using namespace EnvLifeTest;
using QXP::QXPEnvConfig;
using QXP::QXPVMDeviceList;
using QXP::QXPVMDeviceSP;

// A network device carrying only the given addresses, each a pair of address and mask.
boost::shared_ptr<QXP::QXPVMNetworkDevice> adapter(const std::vector<QXL::QXLIPAddress>& addresses)
{
    boost::shared_ptr<QXP::QXPVMNetworkDevice> device(new QXP::QXPVMNetworkDevice());
    device->addresses = addresses;
    return device;
}

// The address text that asks autoIPAllocate to take an address from the pool in its place.
const std::string& mark() { return QXL::IPAutoAllocation::Utility::mark(); }

class ChangeTest : public ::EnvLifeTest::EnvLifeTest {
protected:
    void TearDown() override
    {
        // The IP pool is one shared instance for the process, so it is emptied after each test to
        // keep addresses from carrying over.
        QXL::QXLIPPool::instance().clear();
        ::EnvLifeTest::EnvLifeTest::TearDown();
    }

    // Returns an empty list when the configuration has no device list, the index is past its end,
    // the device is not a network adapter or it has no addresses.
    std::vector<QXL::QXLIPAddress> addressesOf(const QXPEnvConfig& config, size_t device)
    {
        QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
        EXPECT_EQ(0, config.getDevices(devices));
        if (!devices.isSpecified() || devices.get().size() <= device)
            return {};
        auto* net = dynamic_cast<QXP::QXPVMNetworkDevice*>(devices.get()[device].get());
        return net && net->addresses.isSpecified() ? net->addresses.get() : std::vector<QXL::QXLIPAddress>();
    }
};

TEST_F(ChangeTest, MarkedAddressesAreFilledFromThePoolFirstMarkLastAllocation)
{
    QXL::QXLIPPool& pool = QXL::QXLIPPool::instance();
    ASSERT_EQ(0, pool.add("10.1.0.1", "255.255.0.0"));
    ASSERT_EQ(0, pool.add("10.1.0.2", "255.255.0.0"));
    ASSERT_EQ(0, pool.add("10.1.0.3", "255.255.0.0"));

    boost::shared_ptr<QXPEnvConfig> config(new QXPEnvConfig());
    // Three pool addresses; the first adapter holds two marks around a fixed address, then a hard
    // disk and a second adapter without marks.
    QXPVMDeviceList devices{adapter({{mark(), ""}, {"192.168.5.5", "255.255.255.0"}, {mark(), ""}}),
                            QXPVMDeviceSP(new QXP::QXPVMHardDiskDevice()), adapter({{"172.16.0.9", "255.240.0.0"}})};
    ASSERT_EQ(0, config->setDevices(devices));

    EXPECT_EQ(0, manager.autoIPAllocate(config, QXL::QXLEID()));
    EXPECT_EQ((std::vector<QXL::QXLIPAddress>{
                  {"10.1.0.2", "255.255.0.0"}, {"192.168.5.5", "255.255.255.0"}, {"10.1.0.1", "255.255.0.0"}}),
              addressesOf(*config, 0));
    EXPECT_EQ((std::vector<QXL::QXLIPAddress>{{"172.16.0.9", "255.240.0.0"}}), addressesOf(*config, 2));
    EXPECT_EQ(1u, pool.freeCount()) << "only the two marks took addresses";
}

TEST_F(ChangeTest, AConfigurationWithoutMarksIsLeftAsItIs)
{
    ASSERT_EQ(0, QXL::QXLIPPool::instance().add("10.1.0.1", "255.255.0.0"));
    boost::shared_ptr<QXPEnvConfig> config(new QXPEnvConfig());
    // Neither of these addresses is taken as the mark, so the configuration compares equal to its
    // copy and the pool keeps its one address.
    ASSERT_EQ(0, config->setDevices(QXPVMDeviceList{adapter({{"auto ", ""}, {"AUTO", ""}})}));
    const QXPEnvConfig before(*config);
    EXPECT_EQ(0, manager.autoIPAllocate(config, QXL::QXLEID()));
    EXPECT_EQ(0, config->compare(before));
    EXPECT_EQ(1u, QXL::QXLIPPool::instance().freeCount());

    boost::shared_ptr<QXPEnvConfig> empty(new QXPEnvConfig());
    // A configuration with no device list gets none added.
    EXPECT_EQ(0, manager.autoIPAllocate(empty, QXL::QXLEID()));
    QXL::QXLOptionalProperty<QXPVMDeviceList> none;
    EXPECT_EQ(0, empty->getDevices(none));
    EXPECT_FALSE(none.isSpecified()) << "no device list is made up";
}

TEST_F(ChangeTest, AnEmptyPoolFailsTheAllocationAndSetAnswers7)
{
    const QXL::QXLEID id = addVm();
    QXPEnvConfig config;
    ASSERT_EQ(0, config.setDevices(QXPVMDeviceList{adapter({{mark(), ""}})}));
    boost::shared_ptr<QXPEnvConfig> shared(new QXPEnvConfig(config));
    // The pool is empty, so allocation fails and the mark is left in place.
    EXPECT_LT(manager.autoIPAllocate(shared, QXL::QXLEID()), 0);
    EXPECT_EQ(mark(), addressesOf(*shared, 0).at(0).address);

    const uint64_t edits = calls("TvlVm_BeginEdit");
    // set answers -7 for the failed allocation before any edit of the VM begins.
    EXPECT_EQ(-7, manager.set(id, config, nullptr, {}, false, nullptr));
    EXPECT_EQ(edits, calls("TvlVm_BeginEdit")) << "nothing written";
}

TEST_F(ChangeTest, SetIsRefusedWhileAnotherClientHoldsTheVmsLock)
{
    const QXL::QXLEID id = addVm();
    QXP::QXPVirtualMachineSP other;
    // findVM on the test's own server session, a second client next to the manager's.
    ASSERT_GE(m_server->findVM(id, other), 0);  // another session of the server
    QXP::QXPVmLock held(other);
    ASSERT_EQ(0, held.lock()) << errorText();

    QXPEnvConfig config;
    ASSERT_EQ(0, config.setMemorySize(2048));
    const uint64_t edits = calls("TvlVm_BeginEdit");
    // While the other client holds the lock, set answers -6 with "locked" in its error text and
    // never begins an edit.
    EXPECT_EQ(-6, manager.set(id, config, nullptr, {}, false, nullptr));
    EXPECT_NE(std::string::npos, errorText().find("locked")) << errorText();
    EXPECT_EQ(edits, calls("TvlVm_BeginEdit"));
}

TEST_F(ChangeTest, UnknownVmsAnswer8)
{
    addVm();
    QXPEnvConfig config;
    EXPECT_EQ(-8, manager.set(eid(kOtherVm), config, nullptr, {}, false, "reboot"));
    EXPECT_EQ(-8, manager.setWithLock(false, eid(kOtherVm), config, nullptr, {}, false, nullptr));
    // kVm is a VM, not a template, so setTemplate does not find it.
    EXPECT_EQ(-8, manager.setTemplate(eid(kVm), config, nullptr)) << "a VM is no template";
    EXPECT_EQ(-8, manager.reinstall(eid(kOtherVm)));
    EXPECT_EQ(-8, manager.updateDevice(eid(kOtherVm), "x", QXPVMDeviceSP(new QXP::QXPVMHardDiskDevice())));
}

// What the VM's configuration holds now.
int memoryOf(const QXP::QXPVirtualMachineSP& machine)
{
    // refreshConfig comes first so the read reflects what the server stores; any failure records a
    // test failure and gives 0.
    QXP::QXPVirtualMachineConfigSP config;
    int memory = 0;
    if (!machine || machine->refreshConfig() < 0 || machine->getConfig(&config) < 0 ||
        config->getMemorySize(&memory) < 0)
        ADD_FAILURE() << "memory size cannot be read";
    return memory;
}

QXPEnvConfig withMemory(int memory)
{
    // A configuration whose only setting is this memory size.
    QXPEnvConfig config;
    EXPECT_EQ(0, config.setMemorySize(memory));
    return config;
}

TEST_F(ChangeTest, SetWithoutTheLockWritesEvenWhileAnotherClientHoldsIt)
{
    const QXL::QXLEID id = addVm();
    {
        QXP::QXPVirtualMachineSP other;
        ASSERT_GE(m_server->findVM(id, other), 0);
        QXP::QXPVmLock held(other);
        ASSERT_EQ(0, held.lock()) << errorText();
        // setWithLock with false writes without locking even though another client holds the lock;
        // the one lock call counted is the other client's.
        EXPECT_EQ(0, manager.setWithLock(false, id, withMemory(1536), nullptr, {}, false, nullptr)) << errorText();
        EXPECT_EQ(1536, memoryOf(vm(id)));
        EXPECT_EQ(1u, calls("TvlVm_Lock")) << "only the other client locked";
    }
    // Once the other client let go, set takes the lock itself and gives it back.
    EXPECT_EQ(0, manager.set(id, withMemory(2048), nullptr, {}, false, nullptr)) << errorText();
    EXPECT_EQ(2048, memoryOf(vm(id)));
    EXPECT_EQ(2u, calls("TvlVm_Lock"));
    EXPECT_EQ(2u, calls("TvlVm_Unlock"));
}

TEST_F(ChangeTest, RebootModeStopsAnActiveVmAndStartsOnlyARunningOneAgain)
{
    // Each case's state, reboot mode and expected stop and start counts; only "reboot" stops, and
    // only a VM that was running is started again.
    struct Case {
        VIRTUAL_MACHINE_STATE from;
        const char* mode;
        uint64_t stops, starts;
        VIRTUAL_MACHINE_STATE after;
    };
    // The stop asks the guest first; a guest without running tools refuses,
    // and a hard stop follows: two stop calls.
    const Case cases[] = {
        {VMS_RUNNING, "reboot", 2, 1, VMS_RUNNING},
        {VMS_PAUSED, "reboot", 2, 0, VMS_STOPPED},
        {VMS_STOPPED, "reboot", 0, 0, VMS_STOPPED},
        {VMS_RUNNING, "soft", 0, 0, VMS_RUNNING},
        {VMS_RUNNING, nullptr, 0, 0, VMS_RUNNING},
    };
    // memory grows by 100 per case (1200, 1300 and so on), so each case's write is a value no
    // earlier case stored.
    const QXL::QXLEID id = addVm();
    int memory = 1100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + (c.mode ? c.mode : "(none)"));
        setState(c.from);
        const uint64_t stops = calls("TvlVm_Stop"), starts = calls("TvlVm_Start");
        memory += 100;
        EXPECT_EQ(0, manager.set(id, withMemory(memory), nullptr, {}, false, c.mode)) << errorText();
        EXPECT_EQ(memory, memoryOf(vm(id)));
        EXPECT_EQ(c.stops, calls("TvlVm_Stop") - stops);
        EXPECT_EQ(c.starts, calls("TvlVm_Start") - starts);
        EXPECT_EQ(c.after, state());
    }
}

TEST_F(ChangeTest, AStopThatFailsInRebootModeLeavesTheVmUnchanged)
{
    const QXL::QXLEID id = addVm();
    setState(VMS_RUNNING);
    // Every stop fails, so the reboot-mode set answers -6 before writing: memory stays at 1024 and
    // the VM keeps running.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_Stop", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    EXPECT_EQ(-6, manager.set(id, withMemory(4000), nullptr, {}, false, "reboot"));
    EXPECT_EQ(1024, memoryOf(vm(id)));
    EXPECT_EQ(VMS_RUNNING, state());
}

// A write that fails after its changes reached the edit leaves no edit open
// on the shared session: what the agent reads next is what is stored, and the
// next write on the VM stores its own change only.
TEST_F(ChangeTest, AWriteWhoseCommitFailsLeavesNothingOfItsChanges)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    // A job that finishes with failure, used when the commit call itself is accepted but its job
    // fails.
    const TvlSimJobScript failing = SDKCoreTest::jobScript(0, TVL_ERR_FAILURE);
    const Case cases[] = {
        {"the commit is refused", [] { ASSERT_EQ(0, sim().FailFunction("TvlVm_CommitEx", TVL_ERR_FAILURE, 1, 1)); }},
        {"the commit job fails", [&] { ASSERT_EQ(0, sim().ScriptJobs("TvlVm_CommitEx", &failing, 1, 1)); }},
    };
    const QXL::QXLEID id = addVm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        QXPEnvConfig failed = withMemory(3072);
        ASSERT_EQ(0, failed.setName(std::string("renamed")));
        // Both memory and name are changed by a set whose commit fails.
        EXPECT_EQ(-6, manager.set(id, failed, nullptr, {}, false, nullptr));

        // Read as get_info reads it, through the agent's session.
        QXPEnvConfig read;
        // 1024 and "vm" are the values the VM was added with, so neither change from the failed
        // write is seen.
        ASSERT_EQ(0, manager.convertVMConfigToEnv(vm(id), read)) << errorText();
        int memory = 0;
        QXL::QXLOptionalProperty<std::string> name;
        EXPECT_EQ(0, read.getMemorySize(memory));
        EXPECT_EQ(1024, memory);
        EXPECT_EQ(0, read.getName(name));
        EXPECT_EQ("vm", name.isSpecified() ? name.get() : std::string());

        // The next write on the VM commits its own change only.
        QXPEnvConfig next;
        ASSERT_EQ(0, next.setCPUCount(3));
        // Setting only the CPU count leaves memory and name as stored, so the failed write's
        // changes were not carried into this commit.
        EXPECT_EQ(0, manager.set(id, next, nullptr, {}, false, nullptr)) << errorText();
        EXPECT_EQ(1024, memoryOf(vm(id)));
        std::string stored;
        EXPECT_EQ(0, vm(id)->getName(&stored));
        EXPECT_EQ("vm", stored);
    }
}

TEST_F(ChangeTest, ANewSecurityIdIsNotSupported)
{
    const QXL::QXLEID id = addVm();
    QXPEnvConfig config = withMemory(2000);
    // Asking for a new security id makes set answer -6 with "Not supported", and the memory change
    // in the same configuration is not written.
    ASSERT_EQ(0, config.setBoolAttr(QXPEnvConfig::ID_SID_REGENERATE, true));
    EXPECT_EQ(-6, manager.set(id, config, nullptr, {}, false, nullptr));
    EXPECT_NE(std::string::npos, errorText().find("Not supported")) << errorText();
    EXPECT_EQ(1024, memoryOf(vm(id)));
}

TEST_F(ChangeTest, AVmMarkedAsTemplateIsChangedAsATemplate)
{
    const QXL::QXLEID id = addVm();
    QXPEnvConfig mark;
    ASSERT_EQ(0, mark.setTemplate(true));
    // The template flag turns the VM into a template: the server finds it as a template and no
    // longer as a VM.
    EXPECT_EQ(0, manager.set(id, mark, nullptr, {}, false, nullptr)) << errorText();
    QXP::QXPVirtualMachineSP sample;
    ASSERT_GE(QXP::QXPEnvMLocal::localServer().findTemplate(id, sample), 0) << errorText();
    EXPECT_LT(QXP::QXPEnvMLocal::localServer().findVM(id, sample), 0) << "no longer a VM";

    // setTemplate changes the template's memory, while set no longer finds the id as a VM and
    // answers -8.
    EXPECT_EQ(0, manager.setTemplate(id, withMemory(768), nullptr)) << errorText();
    ASSERT_GE(QXP::QXPEnvMLocal::localServer().findTemplate(id, sample), 0);
    EXPECT_EQ(768, memoryOf(sample));
    EXPECT_EQ(-8, manager.set(id, withMemory(512), nullptr, {}, false, nullptr)) << "set is for VMs";

    // Another client holding the template's lock keeps setTemplate out.
    QXP::QXPVirtualMachineSP other;
    ASSERT_GE(m_server->findTemplate(id, other), 0);
    QXP::QXPVmLock held(other);
    ASSERT_EQ(0, held.lock());
    // With the template's lock held by the other client, setTemplate answers -6 and the memory
    // stays at 768.
    EXPECT_EQ(-6, manager.setTemplate(id, withMemory(640), nullptr));
    EXPECT_EQ(768, memoryOf(sample));
}

class ReinstallTest : public ChangeTest {
protected:
    // Adds a hard disk with the given image name and a size of 16 to the VM through one edit.
    void addDisk(const QXL::QXLEID& id, const char* image)
    {
        edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
            QXP::QXPVirtualMachineDeviceSP disk;
            ASSERT_EQ(0, config.createDevice(TDE_HARD_DISK, &disk)) << errorText();
            ASSERT_EQ(0, disk->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
            ASSERT_EQ(0, disk->setSysName(image));
            ASSERT_EQ(0, disk->setDiskSize(16));
        });
    }
};

TEST_F(ReinstallTest, ARunningVmIsHardStoppedGetsNewDiskImagesAndRunsAgain)
{
    const QXL::QXLEID id = addVm();
    addDisk(id, "first.hdd");
    addDisk(id, "second.hdd");
    setState(VMS_RUNNING);
    // The running VM is stopped with one stop call, one new image is created for each of its two
    // disks, and it is started again.
    EXPECT_EQ(0, manager.reinstall(id)) << errorText();
    EXPECT_EQ(1u, calls("TvlVm_Stop"));
    EXPECT_EQ(2u, calls("TvlVmDev_CreateImage"));
    EXPECT_EQ(VMS_RUNNING, state());
    EXPECT_EQ(1u, progress->count("Stopping Virtual Machine 'vm'"));
}

TEST_F(ReinstallTest, VmsWithoutDisksOrDevicesAreOnlyStoppedAndStartedAgain)
{
    struct Case {
        VIRTUAL_MACHINE_STATE from;
        bool withCd;
        uint64_t stops, drops, starts;
    };
    // Without hard disks no image is made; a running VM is stopped and started, a suspended one
    // has its suspended state dropped and stays stopped, a stopped one is left alone.
    const Case cases[] = {
        {VMS_RUNNING, false, 1, 0, 1},   // no device list at all
        {VMS_RUNNING, true, 1, 0, 1},    // devices, but no hard disk
        {VMS_SUSPENDED, false, 0, 1, 0}, // the suspended state is dropped; not started
        {VMS_STOPPED, false, 0, 0, 0},
    };
    const QXL::QXLEID id = addVm();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + (c.withCd ? " with a CD/DVD drive" : ""));
        if (c.withCd) {
            edit(id, [](QXP::QXPVirtualMachineConfig& config) {
                QXP::QXPVirtualMachineDeviceSP cd;
                ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd));
            });
        }
        setState(c.from);
        const uint64_t stops = calls("TvlVm_Stop"), drops = calls("TvlVm_DropSuspendedState"),
                       starts = calls("TvlVm_Start");
        EXPECT_EQ(0, manager.reinstall(id)) << errorText();
        EXPECT_EQ(c.stops, calls("TvlVm_Stop") - stops);
        EXPECT_EQ(c.drops, calls("TvlVm_DropSuspendedState") - drops);
        EXPECT_EQ(c.starts, calls("TvlVm_Start") - starts);
        EXPECT_EQ(c.starts ? VMS_RUNNING : VMS_STOPPED, state());
        EXPECT_EQ(0u, calls("TvlVmDev_CreateImage"));
    }
}

TEST_F(ChangeTest, UpdateDeviceReplacesTheDeviceOfTheSystemName)
{
    const QXL::QXLEID id = addVm();
    edit(id, [](QXP::QXPVirtualMachineConfig& config) {
        QXP::QXPVirtualMachineDeviceSP cd;
        ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd));
        ASSERT_EQ(0, cd->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
        ASSERT_EQ(0, cd->setSysName("/isos/a.iso"));
    });
    QXPEnvConfig current;
    // The current configuration as the manager would read it, so the replacement copies every
    // field of the existing drive and changes only its names.
    ASSERT_EQ(0, QXP::fillEnvConfig(vm(id), current)) << errorText();
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    ASSERT_EQ(0, current.getDevices(devices));
    ASSERT_TRUE(devices.isSpecified());
    ASSERT_EQ(1u, devices.get().size());
    boost::shared_ptr<QXP::QXPVMOpticalDiskDevice> replacement(
        new QXP::QXPVMOpticalDiskDevice(dynamic_cast<QXP::QXPVMOpticalDiskDevice&>(*devices.get()[0])));
    replacement->sysName = std::string("/isos/b.iso");
    replacement->friendlyName = std::string("/isos/b.iso");

    // updateDevice finds the drive by its system name and puts the replacement in its place,
    // leaving one drive.
    EXPECT_EQ(0, manager.updateDevice(id, "/isos/a.iso", replacement)) << errorText();
    QXP::QXPVirtualMachineDevicesList drives = devicesOf(id, TDE_OPTICAL_DISK);
    ASSERT_EQ(1u, drives.size());
    std::string name;
    ASSERT_EQ(0, drives[0]->getSysName(&name));
    EXPECT_EQ("/isos/b.iso", name);

    // The old name no longer matches any device, so the second call answers -7 with this error
    // text.
    EXPECT_EQ(-7, manager.updateDevice(id, "/isos/a.iso", replacement));
    EXPECT_EQ(0u, errorText().rfind("Can't find device with specified sys name. ", 0)) << errorText();
}

TEST_F(ChangeTest, ADeviceRecordGetsTheServersDefaultsAndKeepsItsOwnKindsFields)
{
    boost::shared_ptr<QXP::QXPVMHardDiskDevice> disk(new QXP::QXPVMHardDiskDevice());
    disk->diskSize = 4096;
    disk->emulationType = -1;
    // The common fields, here an emulation type deliberately set to -1, are filled from the
    // server's default device, while the disk's own size of 4096 is kept.
    EXPECT_EQ(0, manager.createVMDevice(disk)) << errorText();
    EXPECT_NE(-1, disk->emulationType) << "the common fields come from the server's device";
    EXPECT_TRUE(disk->enabled.isSpecified());
    ASSERT_TRUE(disk->diskSize.isSpecified());
    EXPECT_EQ(4096, disk->diskSize.get());
}

}  // namespace
