// The device half of a configuration write: numbering and pairing records
// with the VM's devices, removal and creation, names, network settings, the
// boot order, and the device summary.
#include "envwrite_support.h"

#include "QXPEnvConfigRead.h"

#include <algorithm>
#include <map>

namespace EnvWriteTest {
namespace {

using namespace QXP;

// ---------------------------------------------------------------------------
// Helpers without a VM

TEST(EnvWriteHelpers, ExpandHomePathReplacesTheFirstOfEachSpelling)
{
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"$HOMEPATH/disk.hdd", "/vms/a/disk.hdd"},
        {"${HOMEPATH}/disk.hdd", "/vms/a/disk.hdd"},
        {"$HOMEPATH/${HOMEPATH}", "/vms/a//vms/a"},
        {"$HOMEPATH/$HOMEPATH", "/vms/a/$HOMEPATH"},
        {"/plain/path.iso", "/plain/path.iso"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, expandHomePath(c.path, "/vms/a")) << c.path;
}

TEST(EnvWriteHelpers, HomeImageFileNameTakesOnePlainFileName)
{
    struct Case {
        const char* path;
        bool ok;
        const char* file;
    } cases[] = {
        {"\\\\server\\share\\dir\\image.iso", true, "image.iso"},
        {"/somewhere/else/image.iso", true, "image.iso"},
        {"image.iso", true, "image.iso"},
        {"/vms/a/..", false, ""},
        {"/vms/a/.", false, ""},
        {"..", false, ""},
        {"", false, ""},
        {"/", false, ""},
    };
    for (const Case& c : cases) {
        std::string file;
        EXPECT_EQ(c.ok, homeImageFileName(c.path, &file)) << c.path;
        EXPECT_EQ(c.file, file) << c.path;
    }
}

TEST(EnvWriteHelpers, DiskConversionFlags)
{
    EXPECT_EQ(4096, diskConversionFlag(0));
    EXPECT_EQ(8192, diskConversionFlag(1));
    EXPECT_EQ(-1, diskConversionFlag(2));
    EXPECT_EQ(-1, diskConversionFlag(-1));
}

// Requested records are numbered per device type in list order, whatever
// indexes they carried.
TEST(EnvWriteHelpers, IndexEnvDevicesRenumbersPerType)
{
    QXPVMDeviceList list;
    auto cd1 = boost::make_shared<QXPVMOpticalDiskDevice>();
    auto hdd = boost::make_shared<QXPVMHardDiskDevice>();
    auto cd2 = boost::make_shared<QXPVMOpticalDiskDevice>();
    cd1->index = 4;
    cd2->index = 7;
    list = {cd1, hdd, cd2};
    EnvDeviceIndex index;
    indexEnvDevices(list, index);
    EXPECT_EQ(0, cd1->index.get());
    EXPECT_EQ(1, cd2->index.get());
    EXPECT_EQ(0, hdd->index.get());
    EXPECT_TRUE(hdd->index.isSpecified());
    ASSERT_EQ(2u, index.ofType(TDE_OPTICAL_DISK).size());
    EXPECT_EQ(cd1, index.ofType(TDE_OPTICAL_DISK).front());
    EXPECT_EQ(1u, index.ofType(TDE_HARD_DISK).size());
}

TEST(EnvWriteHelpers, BootPositionOrder)
{
    auto a = boost::make_shared<QXPVMSoundDevice>();
    auto b = boost::make_shared<QXPVMSoundDevice>();
    a->bootPosition = 5;
    b->bootPosition = 2;
    EXPECT_TRUE(bootPositionLess(b, a));
    EXPECT_FALSE(bootPositionLess(a, b));
}

// ---------------------------------------------------------------------------
// Writes into a VM

struct Seen {
    TVL_DEVICE_TYPE type;
    int index;
    std::string sysName;
    std::string friendlyName;
};

class DevicesTest : public EnvWriteTest {
protected:
    // Adds a device to the VM through a committed edit.
    void addDevice(TVL_DEVICE_TYPE type, const std::string& sysName, int emulation = 1)
    {
        edit([&](QXPVirtualMachineConfig& c) {
            QXPVirtualMachineDeviceSP d;
            ASSERT_EQ(0, c.createDevice(type, &d)) << errorText();
            ASSERT_EQ(0, d->setEmulationType(emulation));
            ASSERT_EQ(0, d->setSysName(sysName));
        });
    }

    std::vector<Seen> seen() const
    {
        std::vector<Seen> out;
        for (const QXPVirtualMachineDeviceSP& d : devices()) {
            Seen s{d->type(), -1, "", ""};
            d->getIndex(&s.index);
            d->getSysName(&s.sysName);
            d->getFriendlyName(&s.friendlyName);
            out.push_back(s);
        }
        return out;
    }

    std::vector<Seen> seen(TVL_DEVICE_TYPE type) const
    {
        std::vector<Seen> all = seen(), out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const Seen& s) { return s.type == type; });
        return out;
    }
};

// CD/DVD records pair with the VM's drives by their position among the
// records of their kind; hard disks by their image name, whatever their
// position, and both take the indexes of their new positions.
TEST_F(DevicesTest, RecordsPairByPositionAndDisksByName)
{
    addDevice(TDE_OPTICAL_DISK, "/isos/one.iso");
    addDevice(TDE_OPTICAL_DISK, "/isos/two.iso");
    addDevice(TDE_HARD_DISK, "first.hdd");
    addDevice(TDE_HARD_DISK, "second.hdd");
    const size_t before = sim().GetCallCount("TvlVmCfg_CreateVmDev");

    auto cd1 = record<QXPVMOpticalDiskDevice>(1, "/isos/new-one.iso");
    auto cd2 = record<QXPVMOpticalDiskDevice>(1, "/isos/new-two.iso");
    cd1->index = 4;
    cd2->index = 7;
    auto second = record<QXPVMHardDiskDevice>(1, "second.hdd");
    auto first = record<QXPVMHardDiskDevice>(1, "first.hdd");
    ASSERT_EQ(0, write(withDevices({cd1, second, first, cd2}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    EXPECT_EQ(before, sim().GetCallCount("TvlVmCfg_CreateVmDev"));
    std::map<std::string, int> indexes;
    for (const Seen& s : seen())
        indexes[s.sysName] = s.index;
    EXPECT_EQ(0, indexes["/isos/new-one.iso"]);
    EXPECT_EQ(1, indexes["/isos/new-two.iso"]);
    EXPECT_EQ(0, indexes["second.hdd"]);
    EXPECT_EQ(1, indexes["first.hdd"]);
    EXPECT_EQ(4u, seen().size());
}

// A kind the request no longer lists is removed, extra records become new
// devices; devices the agent does not describe (PCI, SCSI) are kept.
TEST_F(DevicesTest, UnlistedDevicesGoExtraRecordsComeUnmodelledDevicesStay)
{
    addDevice(TDE_OPTICAL_DISK, "/isos/one.iso");
    addDevice(TDE_SOUND_DEVICE, "", 0);
    addDevice(TDE_GENERIC_PCI_DEVICE, "pci-0", 0);
    addDevice(TDE_GENERIC_SCSI_DEVICE, "scsi-0", 0);

    auto cd = record<QXPVMOpticalDiskDevice>(1, "/isos/one.iso");
    auto usb1 = record<QXPVMUSBDevice>(0);
    auto usb2 = record<QXPVMUSBDevice>(0);
    ASSERT_EQ(0, write(withDevices({cd, usb1, usb2}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    EXPECT_EQ(1u, seen(TDE_OPTICAL_DISK).size());
    EXPECT_EQ(0u, seen(TDE_SOUND_DEVICE).size());
    ASSERT_EQ(2u, seen(TDE_USB_DEVICE).size());
    EXPECT_EQ(0, seen(TDE_USB_DEVICE)[0].index);
    EXPECT_EQ(1, seen(TDE_USB_DEVICE)[1].index);
    ASSERT_EQ(1u, seen(TDE_GENERIC_PCI_DEVICE).size());
    EXPECT_EQ("pci-0", seen(TDE_GENERIC_PCI_DEVICE)[0].sysName);
    ASSERT_EQ(1u, seen(TDE_GENERIC_SCSI_DEVICE).size());
    EXPECT_EQ("scsi-0", seen(TDE_GENERIC_SCSI_DEVICE)[0].sysName);

    // Writing back what the VM has keeps the unmodelled devices too.
    ASSERT_EQ(0, write(withDevices({cd, usb1}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    EXPECT_EQ(1u, seen(TDE_GENERIC_PCI_DEVICE).size());
    EXPECT_EQ(1u, seen(TDE_GENERIC_SCSI_DEVICE).size());
    EXPECT_EQ(1u, seen(TDE_USB_DEVICE).size());
}

// A configuration without a device list touches no device; an empty list
// removes every described device.
TEST_F(DevicesTest, AbsentListTouchesNothingEmptyListRemovesDescribedDevices)
{
    addDevice(TDE_OPTICAL_DISK, "/isos/one.iso");
    addDevice(TDE_GENERIC_PCI_DEVICE, "pci-0", 0);
    QXPEnvConfig none;
    none.setMemorySize(2048);
    ASSERT_EQ(0, write(none, QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    EXPECT_EQ(2u, seen().size());
    EXPECT_EQ("1024", setting("ram"));

    ASSERT_EQ(0, write(withDevices({}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(TDE_GENERIC_PCI_DEVICE, seen()[0].type);
}

// Names: the placeholder becomes the home folder; a disk or floppy without a
// name gets a new image name; other devices without one get an empty name;
// an image's display name is its name.
TEST_F(DevicesTest, SystemAndDisplayNames)
{
    auto placed = record<QXPVMOpticalDiskDevice>(1, "$HOMEPATH/tools.iso");
    auto unnamedCd = record<QXPVMOpticalDiskDevice>(1);
    auto unnamedDisk = record<QXPVMHardDiskDevice>(1);
    auto unnamedFloppy = record<QXPVMFloppyDiskDevice>(1);
    auto named = record<QXPVMSerialPortDevice>(1, "/tmp/serial.out");
    named->friendlyName = std::string("Console output");
    ASSERT_EQ(0, write(withDevices({placed, unnamedCd, unnamedDisk, unnamedFloppy, named}),
                       QXPEnvMLocal::FILTER_DEVICES))
        << errorText();

    const std::string dir = home();
    ASSERT_EQ(2u, seen(TDE_OPTICAL_DISK).size());
    EXPECT_EQ(dir + "/tools.iso", seen(TDE_OPTICAL_DISK)[0].sysName);
    EXPECT_EQ(dir + "/tools.iso", seen(TDE_OPTICAL_DISK)[0].friendlyName);
    EXPECT_EQ("", seen(TDE_OPTICAL_DISK)[1].sysName);
    ASSERT_EQ(1u, seen(TDE_HARD_DISK).size());
    EXPECT_NE(std::string::npos, seen(TDE_HARD_DISK)[0].sysName.find("harddisk")) << seen(TDE_HARD_DISK)[0].sysName;
    EXPECT_NE(std::string::npos, seen(TDE_HARD_DISK)[0].sysName.find(".hdd"));
    ASSERT_EQ(1u, seen(TDE_FLOPPY).size());
    EXPECT_NE(std::string::npos, seen(TDE_FLOPPY)[0].sysName.find("floppy"));
    EXPECT_NE(std::string::npos, seen(TDE_FLOPPY)[0].sysName.find(".fdd"));
    ASSERT_EQ(1u, seen(TDE_SERIAL_PORT).size());
    EXPECT_EQ("Console output", seen(TDE_SERIAL_PORT)[0].friendlyName);
}

// A host device record takes the host device's display name; one the host
// does not have fails the write.
TEST_F(DevicesTest, HostDevicesTakeTheHostsDisplayName)
{
    QXPServerDeviceList drives;
    ASSERT_EQ(0, QXPEnvMLocal::localServer().getOpticalDisks(&drives)) << errorText();
    ASSERT_FALSE(drives.empty());
    std::string sysName, friendly;
    ASSERT_EQ(0, drives[0]->getSysName(sysName));
    ASSERT_EQ(0, drives[0]->getFriendlyName(friendly));

    ASSERT_EQ(0, write(withDevices({record<QXPVMOpticalDiskDevice>(0, sysName.c_str())}),
                       QXPEnvMLocal::FILTER_DEVICES))
        << errorText();
    ASSERT_EQ(1u, seen(TDE_OPTICAL_DISK).size());
    EXPECT_EQ(friendly, seen(TDE_OPTICAL_DISK)[0].friendlyName);

    EXPECT_EQ(-6, write(withDevices({record<QXPVMOpticalDiskDevice>(0, "/dev/no-such-drive")}),
                        QXPEnvMLocal::FILTER_DEVICES));
    EXPECT_NE(std::string::npos, errorText().find("Can't find specified sys_name: ")) << errorText();
    EXPECT_NE(std::string::npos, errorText().find("/dev/no-such-drive")) << errorText();
}

// An image kept in the VM's home folder (emulation 10) is the home folder and
// the image's file name; a name that is no plain file name is refused.
TEST_F(DevicesTest, HomeFolderImagesTakeOnlyAFileName)
{
    ASSERT_EQ(0, write(withDevices({record<QXPVMOpticalDiskDevice>(10, "\\\\server\\share\\dir\\setup.iso")}),
                       QXPEnvMLocal::FILTER_DEVICES))
        << errorText();
    ASSERT_EQ(1u, seen(TDE_OPTICAL_DISK).size());
    EXPECT_EQ(home() + "setup.iso", seen(TDE_OPTICAL_DISK)[0].sysName);
    TVL_VM_DEV_EMULATION_TYPE emulation = 0;
    ASSERT_EQ(0, devices()[0]->getEmulationType(&emulation));
    EXPECT_EQ(1u, emulation);

    for (const char* bad : {"$HOMEPATH/..", "..", "/"}) {
        EXPECT_EQ(-6, write(withDevices({record<QXPVMOpticalDiskDevice>(10, bad)}), QXPEnvMLocal::FILTER_DEVICES))
            << bad;
        EXPECT_NE(std::string::npos, errorText().find("Invalid image file name")) << errorText();
    }
}

// The network step: the default adapter's index, and the guest settings only
// with automatic configuration.
TEST_F(DevicesTest, NetworkAdapterSettings)
{
    auto applied = record<QXPVMNetworkDevice>(1);
    applied->boundAdapterName = std::string("Default Adapter");
    applied->macAddress = std::string("00:1C:42:00:00:01");
    applied->dnsServers = std::vector<std::string>{"10.0.0.53"};
    applied->defaultGateway = std::string("10.0.0.1");
    applied->dhcp = false;
    auto manual = record<QXPVMNetworkDevice>(1);
    manual->autoApply = false;
    manual->dnsServers = std::vector<std::string>{"10.9.9.9"};
    manual->defaultGateway = std::string("10.9.9.1");
    ASSERT_EQ(0, write(withDevices({applied, manual}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    QXPVirtualMachineDevicesList list = devices();
    ASSERT_EQ(2u, list.size());
    int boundIndex = 0;
    ASSERT_EQ(0, list[0]->getBoundNetworkAdapterIndex(&boundIndex));
    EXPECT_EQ(-1, boundIndex);
    std::string mac, gateway;
    ASSERT_EQ(0, list[0]->getMacAddress(&mac));
    EXPECT_EQ("00:1C:42:00:00:01", mac);
    ASSERT_EQ(0, list[0]->getDefaultGateway(&gateway));
    EXPECT_EQ("10.0.0.1", gateway);
    QXL::QXLOptionalProperty<std::vector<std::string>> dns;
    ASSERT_EQ(0, list[0]->getDnsServers(&dns));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.53"}), dns.get());

    bool autoApply = true;
    ASSERT_EQ(0, list[1]->getNetAutoApply(&autoApply));
    EXPECT_FALSE(autoApply);
    QXL::QXLOptionalProperty<std::vector<std::string>> noDns;
    list[1]->getDnsServers(&noDns);
    EXPECT_FALSE(noDns.isSpecified() && !noDns.get().empty());
    std::string noGateway;
    list[1]->getDefaultGateway(&noGateway);
    EXPECT_EQ("", noGateway);
}

// The boot order: complete entries in the order of their positions and in
// use, then the other bootable devices, not in use; non-bootable ones are not
// listed.
TEST_F(DevicesTest, BootOrderIsRebuilt)
{
    auto cd = record<QXPVMOpticalDiskDevice>(1, "/isos/a.iso");
    cd->bootable = true;
    cd->bootInUse = true;
    cd->bootPosition = 5;
    auto disk = record<QXPVMHardDiskDevice>(1, "disk.hdd");
    disk->bootable = true;
    disk->bootInUse = false;  // written in use all the same: it has a position
    disk->bootPosition = 2;
    auto net = record<QXPVMNetworkDevice>(1);
    net->bootable = true;
    net->bootPosition = 1;  // no in-use flag: goes after the complete entries
    auto sound = record<QXPVMSoundDevice>(0);
    ASSERT_EQ(0, write(withDevices({cd, disk, net, sound}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    QXPVirtualMachineBootDevicesList entries;
    ASSERT_EQ(0, stored()->getBootDevicesList(&entries)) << errorText();
    ASSERT_EQ(3u, entries.size());
    struct Expected {
        TVL_DEVICE_TYPE type;
        bool inUse;
        int sequence;
    } expected[] = {{TDE_HARD_DISK, true, 0}, {TDE_OPTICAL_DISK, true, 1}, {TDE_GENERIC_NETWORK_ADAPTER, false, 2}};
    std::map<int, Expected> bySequence;
    for (const QXPVirtualMachineBootDeviceSP& entry : entries) {
        TVL_DEVICE_TYPE type = 0;
        bool inUse = false;
        int sequence = -1, index = -1;
        ASSERT_EQ(0, entry->getType(&type));
        ASSERT_EQ(0, entry->isInUse(&inUse));
        ASSERT_EQ(0, entry->getSequenceIndex(&sequence));
        ASSERT_EQ(0, entry->getIndex(&index));
        EXPECT_EQ(0, index);
        bySequence[sequence] = Expected{type, inUse, sequence};
    }
    for (const Expected& e : expected) {
        ASSERT_EQ(1u, bySequence.count(e.sequence));
        EXPECT_EQ(e.type, bySequence[e.sequence].type) << e.sequence;
        EXPECT_EQ(e.inUse, bySequence[e.sequence].inUse) << e.sequence;
    }
}

// An existing disk's format and size stay unless the request makes a new
// image; a new disk gets them.
TEST_F(DevicesTest, DiskFormatAndSizeOnlyForNewDisksOrNewImages)
{
    addDevice(TDE_HARD_DISK, "kept.hdd");
    edit([](QXPVirtualMachineConfig& c) {
        QXPVirtualMachineDevicesList list;
        ASSERT_EQ(0, c.getDevicesList(&list));
        ASSERT_EQ(0, list[0]->setDiskSize(1000));
    });
    auto kept = record<QXPVMHardDiskDevice>(1, "kept.hdd");
    kept->diskSplitted = true;
    auto added = record<QXPVMHardDiskDevice>(1, "added.hdd");
    added->diskSize = 3000;
    added->diskSplitted = true;
    // Only the split flag: no resize or conversion is asked for.
    ASSERT_EQ(0, write(withDevices({kept, added}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    QXPVirtualMachineDevicesList list = devices();
    ASSERT_EQ(2u, list.size());
    std::map<std::string, std::pair<int, bool>> disks;
    for (const QXPVirtualMachineDeviceSP& d : list) {
        std::string name;
        int size = 0;
        bool split = false;
        d->getSysName(&name);
        d->getDiskSize(&size);
        d->isDiskSplitted(&split);
        disks[name] = std::make_pair(size, split);
    }
    EXPECT_EQ(1000, disks["kept.hdd"].first);
    EXPECT_FALSE(disks["kept.hdd"].second);
    EXPECT_EQ(3000, disks["added.hdd"].first);
    EXPECT_TRUE(disks["added.hdd"].second);
}

TEST_F(DevicesTest, DeviceSummaryNamesEachRecord)
{
    QXPEnvMLocal envm;
    QXPVMDeviceList none;
    EXPECT_EQ(0, envm.getDeviceSummary(&none));

    auto image = record<QXPVMOpticalDiskDevice>(1, "/isos/a.iso");
    auto disk = record<QXPVMHardDiskDevice>(1, "disk.hdd");
    disk->diskSize = 65536;
    QXPVMDeviceList list{image, disk};
    ASSERT_EQ(0, envm.getDeviceSummary(&list)) << errorText();
    EXPECT_EQ("/isos/a.iso", image->friendlyName.get());
    EXPECT_EQ("disk.hdd", disk->friendlyName.get());

    QXPVMDeviceList missing{record<QXPVMFloppyDiskDevice>(0, "/dev/fd9")};
    EXPECT_EQ(-6, envm.getDeviceSummary(&missing));
}

}  // namespace
}  // namespace EnvWriteTest
