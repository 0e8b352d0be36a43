// VM devices of the server model against the simulated SDK: settings with
// rules of their own (MAC, addresses), the image jobs and their decisions,
// the device and boot lists, default devices and validation.
#include "QXPVirtualMachineDevice.h"
#include "vms_support.h"

#include <filesystem>

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineBootDevicesList;
using QXP::QXPVirtualMachineConfig;
using QXP::QXPVirtualMachineConfigSP;
using QXP::QXPVirtualMachineDevice;
using QXP::QXPVirtualMachineDeviceSP;
using QXP::QXPVirtualMachineDevicesList;
using QXP::QXPVirtualMachineSP;
namespace fs = std::filesystem;

using ServerTest::kRefused;

// Fixture giving each test a seeded VM. A test that changes settings calls beginEdit, adds devices
// through m_cfg and ends with commit, in that order, because m_cfg is only set by beginEdit and
// commit needs the open edit.
class DeviceTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
    }
    // A device of that type in the open edit of the VM.
    QXPVirtualMachineDeviceSP addDevice(TVL_DEVICE_TYPE type) {
        QXPVirtualMachineDeviceSP d;
        // Needs an open beginEdit, since the device is created through m_cfg; on failure d comes
        // back empty and the test goes on with it.
        EXPECT_EQ(0, m_cfg->createDevice(type, &d)) << errorText();
        return d;
    }
    void beginEdit() {
        // emplace destroys any edit still held before building the new one, so only one edit is
        // open at a time.
        m_edit.emplace(*m_vm);
        ASSERT_EQ(0, m_edit->begin(nullptr)) << errorText();
        // The configuration is fetched only after begin() succeeds, so devices created through it
        // fall within this edit.
        m_cfg = config(m_vm);
        ASSERT_TRUE(m_cfg);
    }
    void commit() {
        // setConfig hands the edited configuration to the VM before the edit commits; the edit is
        // then reset so the next beginEdit starts from nothing.
        ASSERT_EQ(0, m_vm->setConfig(m_cfg)) << errorText();
        ASSERT_EQ(0, m_edit->commit(nullptr)) << errorText();
        m_edit.reset();
    }
    std::string stored(const char* key) {
        // Zero-filled so the returned text ends at the first NUL the simulator leaves; len passes
        // the buffer's capacity in.
        char buf[512] = {};
        uint32_t len = sizeof buf;
        EXPECT_EQ(0, sim().GetVmSetting(nullptr, kVmA, key, buf, &len)) << key;
        return buf;
    }
    uint64_t calls(const char* function) { return sim().GetCallCount(function); }

    void TearDown() override {
        // The edit is ended before the base TearDown runs, so one a failed assertion left open
        // does not outlive the fixture's setup.
        m_edit.reset();
        VmModelTest::TearDown();
    }

    QXPVirtualMachineSP m_vm;
    std::optional<QXP::QXPVmConfigEdit> m_edit;
    // Empty until beginEdit; commit leaves it pointing at the committed configuration.
    QXPVirtualMachineConfigSP m_cfg;
};

TEST(DeviceTextTest, MacPairsAndImageSizeAreReadSafely) {
    using QXP::detail::macWithColons;
    // Hex digits are joined in pairs with colons; an odd digit at the end stays on its own, so
    // "001" gives "00:1", and empty gives empty.
    EXPECT_EQ("00:1C:42:AA:BB:CC", macWithColons("001C42AABBCC"));
    EXPECT_EQ("", macWithColons(""));
    EXPECT_EQ("00:1", macWithColons("001"));

    using QXP::detail::parseCurrentSize;
    // The size is the text between the CurrentSize markers, read up to the first non-digit:
    // "12abc" gives 12. Missing markers, an empty value and a value beyond int all give 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"<Info><CurrentSize>2048</CurrentSize></Info>", 2048},
        {"<CurrentSize>12abc</CurrentSize>", 12},
        {"<CurrentSize></CurrentSize>", 0},
        {"no markers at all", 0},
        {"</CurrentSize>", 0},
        {"<CurrentSize>99999999999999999999999999</CurrentSize>", 0},  // beyond int: no size
    };
    for (const auto& [text, size] : cases)
        EXPECT_EQ(size, parseCurrentSize(text)) << text;
}

TEST(DeviceMaskTest, MaskIsComputedIn64BitsAndRefusesWhatItCannotName) {
    using QXP::detail::diskMask;
    struct Case {
        TVL_MASS_STORAGE_INTERFACE_TYPE iface;
        int stack;
        TVL_UINT32 mask;
    };
    // Each case gives the bit for a place: iface 0 stack 3 is 8, iface 1 stack 2 is 64, iface 0
    // stack 31 is the top bit. A bit past 31 (iface 1 stack 31, stack 40), a negative stack and
    // iface 7 give 0.
    const std::vector<Case> cases = {{0, 0, 1},      {0, 3, 8},          {1, 2, 64},     {2, 1, 0x200000},
                                     {2, 12, 0},     {1, 31, 0},         {0, 31, 0x80000000u},
                                     {0, 40, 0},     {0, -1, 0},         {7, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.mask, diskMask(c.iface, c.stack)) << c.iface << "/" << c.stack;
}

TEST_F(DeviceTest, MacAddressTravelsBareAndReadsWithColons) {
    beginEdit();
    QXPVirtualMachineDeviceSP net = addDevice(TDE_GENERIC_NETWORK_ADAPTER);
    // Set with colons and read back with colons; only the stored setting drops them.
    ASSERT_EQ(0, net->setMacAddress("00:1C:42:0A:0B:0C")) << errorText();
    std::string mac;
    ASSERT_EQ(0, net->getMacAddress(&mac)) << errorText();
    EXPECT_EQ("00:1C:42:0A:0B:0C", mac);
    commit();
    // The only device of this edit is stored under dev.000001, as twelve hex digits with no
    // separators.
    EXPECT_EQ("001C420A0B0C", stored("dev.000001.mac"));
}

TEST_F(DeviceTest, AddressesGetTheirFamilysMaskAndUnspecifiedListsSendNothing) {
    beginEdit();
    QXPVirtualMachineDeviceSP net = addDevice(TDE_GENERIC_NETWORK_ADAPTER);
    // The count is taken before the unspecified setters; an unchanged count afterwards shows they
    // made no SDK call.
    const uint64_t before = calls("TvlVmDevNet_SetNetAddresses");
    EXPECT_EQ(0, net->setNetAddresses(QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>()));
    EXPECT_EQ(0, net->setDnsServers(QXL::QXLOptionalProperty<std::vector<std::string>>()));
    EXPECT_EQ(before, calls("TvlVmDevNet_SetNetAddresses"));

    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>> read;
    EXPECT_EQ(0, net->getNetAddresses(&read));
    EXPECT_FALSE(read.isSpecified()) << "an empty list stays unspecified";

    const std::vector<QXL::QXLIPAddress> sent = {
        {"10.0.0.5", ""}, {"fe80::1", ""}, {"192.168.1.2", "255.255.0.0"}};
    ASSERT_EQ(0, net->setNetAddresses(sent)) << errorText();
    ASSERT_EQ(0, net->getNetAddresses(&read)) << errorText();
    ASSERT_TRUE(read.isSpecified());
    const std::vector<QXL::QXLIPAddress> expected = {
        {"10.0.0.5", "255.255.255.0"}, {"fe80::1", "64"}, {"192.168.1.2", "255.255.0.0"}};
    EXPECT_TRUE(read.get() == expected);

    // Compared as sets, so the order the domains were given in does not matter.
    ASSERT_EQ(0, net->setSearchDomains(std::set<std::string>{"b.example", "a.example"}));
    QXL::QXLOptionalProperty<std::set<std::string>> domains;
    ASSERT_EQ(0, net->getSearchDomains(&domains));
    EXPECT_EQ((std::set<std::string>{"a.example", "b.example"}), domains.get());
}

TEST_F(DeviceTest, DevicesAndBootEntriesAreListedInOrder) {
    QXPVirtualMachineDevicesList devices;
    ASSERT_EQ(0, config(m_vm)->getDevicesList(&devices)) << errorText();
    // A freshly seeded VM starts with no devices.
    EXPECT_TRUE(devices.empty());

    beginEdit();
    // Created in this order, and the list below must keep it.
    for (TVL_DEVICE_TYPE type : {TDE_HARD_DISK, TDE_OPTICAL_DISK, TDE_SOUND_DEVICE})
        addDevice(type);
    QXP::QXPVirtualMachineBootDeviceSP boot;
    ASSERT_EQ(0, m_cfg->createBootDevice(&boot)) << errorText();
    ASSERT_EQ(0, boot->setType(TDE_OPTICAL_DISK));
    commit();

    QXPVirtualMachineConfigSP cfg = config(m_vm);
    ASSERT_EQ(0, cfg->getDevicesList(&devices)) << errorText();
    ASSERT_EQ(3u, devices.size());
    EXPECT_EQ(TDE_HARD_DISK, devices[0]->type());
    EXPECT_EQ(TDE_OPTICAL_DISK, devices[1]->type());
    EXPECT_EQ(TDE_SOUND_DEVICE, devices[2]->type());

    QXPVirtualMachineBootDevicesList entries;
    ASSERT_EQ(0, cfg->getBootDevicesList(&entries)) << errorText();
    ASSERT_EQ(1u, entries.size());
    // Starts at 0 so a failed getType cannot leave an old value to compare.
    TVL_DEVICE_TYPE type = 0;
    EXPECT_EQ(0, entries[0]->getType(&type));
    EXPECT_EQ(TDE_OPTICAL_DISK, type);

    // A failing count leaves the caller's list as it was.
    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetDevsCount", TVL_ERR_FAILURE, 1, 1));
    EXPECT_EQ(TVL_ERR_FAILURE, cfg->getDevicesList(&devices));
    // devices still holds the three entries of the last successful call.
    EXPECT_EQ(3u, devices.size());

    // A device whose handle went bad answers "no kind".
    EXPECT_EQ(0, devices[2]->remove());
    // remove() succeeds on the listed sound device, and afterwards its type() gives 23 rather than
    // TDE_SOUND_DEVICE.
    EXPECT_EQ(23u, devices[2]->type());
}

TEST_F(DeviceTest, DefaultHardDisksTakeFreeNamesAndGetTheirImage) {
    beginEdit();
    // Each default disk takes the next free name: harddisk.hdd first, then harddisk1.hdd.
    ASSERT_EQ(0, m_cfg->createDefaultHardDisk()) << errorText();
    ASSERT_EQ(0, m_cfg->createDefaultHardDisk()) << errorText();
    // With two disks already present, this adds only the network adapter, giving three devices.
    ASSERT_EQ(0, m_cfg->createDefaultDevices()) << errorText();
    commit();

    std::string home;
    ASSERT_EQ(0, config(m_vm)->getHomeDir(&home));
    QXPVirtualMachineDevicesList devices;
    ASSERT_EQ(0, config(m_vm)->getDevicesList(&devices));
    ASSERT_EQ(3u, devices.size());
    const char* names[] = {"harddisk.hdd", "harddisk1.hdd"};
    for (int i = 0; i < 2; ++i) {
        std::string name;
        int size = 0;
        EXPECT_EQ(0, devices[i]->getSysName(&name));
        // The system name is the VM's home directory with the file name appended.
        EXPECT_EQ(home + names[i], name);
        EXPECT_EQ(0, devices[i]->getDiskSize(&size));
        // Size is in units of 2^20 bytes: the file must be 32768 << 20 = 34,359,738,368 bytes.
        EXPECT_EQ(32768, size);
        // The error_code overload does not throw on a missing file; it returns
        // static_cast<uintmax_t>(-1), so the size check fails instead.
        std::error_code ec;
        EXPECT_EQ(32768ull << 20, fs::file_size(name, ec)) << name;
    }
    EXPECT_EQ(TDE_GENERIC_NETWORK_ADAPTER, devices[2]->type());
}

TEST_F(DeviceTest, DiskSizeFallsBackToTheImageAndResizeKeepsTheFileSystemBitOnlyWhenSupported) {
    beginEdit();
    QXPVirtualMachineDeviceSP disk = addDevice(TDE_HARD_DISK);
    ASSERT_EQ(0, disk->setSysName("disk.hdd"));
    // 16 is the size the image file is created with.
    ASSERT_EQ(0, disk->setDiskSize(16));
    ASSERT_EQ(0, disk->createImageFile(m_vm.get(), nullptr, false)) << errorText();
    // A zero size forces getDiskSizeEx to take the value from the image information.
    ASSERT_EQ(0, disk->setDiskSize(0));
    int size = -1;
    ASSERT_EQ(0, disk->getDiskSizeEx(size)) << errorText();
    EXPECT_EQ(16, size) << "from the image information";
    // The real size is restored so the committed setting is not 0.
    ASSERT_EQ(0, disk->setDiskSize(16));
    commit();

    QXPVirtualMachineDevicesList devices;
    ASSERT_EQ(0, config(m_vm)->getDevicesList(&devices));
    ASSERT_EQ(1u, devices.size());
    QXPVirtualMachineDeviceSP stored = devices[0];

    // Stopped VM: the server supports growing the file system; the bit stays.
    ASSERT_EQ(0, stored->resizeImageFile(m_vm.get(), 32, 0x800, nullptr)) << errorText();
    // Running VM: the information says no; without the bit the resize works.
    ASSERT_EQ(0, m_vm->start(nullptr)) << errorText();
    ASSERT_EQ(0, stored->resizeImageFile(m_vm.get(), 48, 0x800, nullptr)) << errorText();
    QXPVirtualMachineDevice::DiskImageInfo info;
    ASSERT_EQ(0, stored->getImageInfo(info));
    EXPECT_EQ(48, info.currentSize);

    // A failing information job resizes nothing.
    const uint64_t before = calls("TvlVmDev_ResizeImage");
    ASSERT_EQ(0, sim().FailFunction("TvlVmDev_ResizeImage", TVL_ERR_FAILURE, 1, 1));
    // Any negative result counts as the failure.
    EXPECT_GT(0, stored->resizeImageFile(m_vm.get(), 64, 0x800, nullptr));
    // Exactly one attempt is made; the failure is not retried.
    EXPECT_EQ(before + 1, calls("TvlVmDev_ResizeImage"));
    ASSERT_EQ(0, stored->getImageInfo(info));
    // The image keeps its earlier 48.
    EXPECT_EQ(48, info.currentSize);
}

TEST_F(DeviceTest, ConversionSendsTheDisksMaskAndRefusesAnUnnamablePlace) {
    beginEdit();
    QXPVirtualMachineDeviceSP disk = addDevice(TDE_HARD_DISK);
    // Interface 1, stack 2 is mask 64 in diskMask's table.
    ASSERT_EQ(0, disk->setInterfaceType(1));
    ASSERT_EQ(0, disk->setStackIndex(2));
    commit();
    QXPVirtualMachineDevicesList devices;
    ASSERT_EQ(0, config(m_vm)->getDevicesList(&devices));
    ASSERT_EQ(0, devices[0]->convertDisk(*m_vm, 0, nullptr)) << errorText();
    EXPECT_EQ("1", stored("dev.000001.disk_type")) << "the disk at SCSI 2 (mask 64) changed";

    beginEdit();
    QXPVirtualMachineDevicesList editing;
    ASSERT_EQ(0, m_cfg->getDevicesList(&editing));
    // Stack 40 has no bit in a 32-bit mask, so diskMask gives 0 and the conversion is refused
    // before any SDK call.
    ASSERT_EQ(0, editing[0]->setStackIndex(40));
    commit();
    ASSERT_EQ(0, config(m_vm)->getDevicesList(&devices));
    const uint64_t before = calls("TvlVm_ConvertDisks");
    EXPECT_EQ(kRefused, devices[0]->convertDisk(*m_vm, 0, nullptr));
    EXPECT_EQ(before, calls("TvlVm_ConvertDisks")) << "no SDK call for a mask that names no disk";
}

TEST_F(DeviceTest, ValidationJoinsTheServersProblems) {
    beginEdit();
    // With no image file the disk fails validation.
    addDevice(TDE_HARD_DISK);  // no image file
    // The message joins a fixed prefix with the server's problem text.
    EXPECT_EQ(0x80027000u, static_cast<uint32_t>(m_cfg->validate(0)));
    EXPECT_EQ("Invalid virtual machine configuration: Hard disk 0 has no image file.", errorText());

    TvlSimJobScript script{};
    // The scripted job returns the same code with no problem text, so the message falls back to
    // "Unknown error".
    script.retCode = TVL_RESULT_CODE(0x80027000u);
    ASSERT_EQ(0, sim().ScriptJobs("TvlVm_ValidateConfig", &script, 1, 1));
    EXPECT_EQ(0x80027000u, static_cast<uint32_t>(m_cfg->validate(0)));
    EXPECT_EQ("Invalid virtual machine configuration: Unknown error", errorText());
}

}  // namespace
}  // namespace VmTest
