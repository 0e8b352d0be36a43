// Reading a VM's devices into device records: every kind the agent describes
// (SCSI and PCI devices are left out without disturbing the read), summaries,
// boot order, the network adapters' addresses with and without a guest that
// reports its own, network CD/DVD images without their password, and the
// installation's device lookup.
#include "envread_support.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

#include <QXL/QXLError.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace EnvReadTest {
namespace {

using QXP::QXPEnvConfig;
using QXP::QXPVirtualMachineConfig;
using QXP::QXPVirtualMachineDeviceSP;
using QXP::QXPVirtualMachineSP;
using QXP::QXPVMDeviceList;
using QXP::QXPVMDeviceSP;

typedef std::vector<QXL::QXLIPAddress> Addresses;

class DevicesReadTest : public EnvReadTest {
protected:
    void SetUp() override {
        EnvReadTest::SetUp();
        m_vm = seedVm();
    }
    template <class R>
    static const R& as(const QXPVMDeviceSP& device) {
        const R* record = dynamic_cast<const R*>(device.get());
        EXPECT_NE(nullptr, record);
        return *record;
    }
    QXPVirtualMachineSP m_vm;
};

TEST_F(DevicesReadTest, EveryKindBecomesItsRecordAndOthersAreLeftOut) {
    const TVL_DEVICE_TYPE created[] = {TDE_GENERIC_SCSI_DEVICE, TDE_FLOPPY,        TDE_OPTICAL_DISK,
                                       TDE_HARD_DISK,           TDE_GENERIC_PCI_DEVICE, TDE_GENERIC_NETWORK_ADAPTER,
                                       TDE_SERIAL_PORT,         TDE_PARALLEL_PORT, TDE_SOUND_DEVICE,
                                       TDE_USB_DEVICE};
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        for (TVL_DEVICE_TYPE type : created) {
            QXPVirtualMachineDeviceSP dev = addDevice(cfg, type);
            ASSERT_TRUE(dev);
            ASSERT_EQ(0, dev->setFriendlyName("device " + std::to_string(type)));
        }
    });
    QXPEnvConfig env;
    const QXPVMDeviceList devices = readDevices(m_vm, env);
    const TVL_DEVICE_TYPE expected[] = {3, 5, 6, 8, 10, 11, 12, 15};
    ASSERT_EQ(sizeof expected / sizeof expected[0], devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(expected[i], QXP::getVMDeviceType(devices[i]));
        EXPECT_EQ("device " + std::to_string(expected[i]), devices[i]->friendlyName.get());
        EXPECT_TRUE(devices[i]->index.isSpecified() && devices[i]->index.get() == 0);
        EXPECT_FALSE(devices[i]->bootable);
        EXPECT_TRUE(devices[i]->enabled.isSpecified());
        EXPECT_TRUE(devices[i]->sysName.isSpecified());
    }
}

TEST_F(DevicesReadTest, UnreadableDeviceTypeIsLeftOut) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        addDevice(cfg, TDE_FLOPPY);
        addDevice(cfg, TDE_HARD_DISK);
    });
    ASSERT_EQ(0, sim().FailFunction("TvlVmDev_GetType", TVL_ERR_FAILURE, 1, 1));
    QXPEnvConfig env;
    const QXPVMDeviceList devices = readDevices(m_vm, env);
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(6u, QXP::getVMDeviceType(devices[0]));
}

TEST_F(DevicesReadTest, NoConvertibleDeviceLeavesTheListNotGiven) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) { addDevice(cfg, TDE_GENERIC_PCI_DEVICE); });
    QXPEnvConfig env;
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    ASSERT_EQ(0, env.getDevices(devices));
    EXPECT_FALSE(devices.isSpecified());
}

TEST_F(DevicesReadTest, KindFieldsAreRead) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        QXPVirtualMachineDeviceSP disk = addDevice(cfg, TDE_HARD_DISK);
        ASSERT_EQ(0, disk->setInterfaceType(2));
        ASSERT_EQ(0, disk->setDiskType(1));
        ASSERT_EQ(0, disk->setDiskSize(65536));
        QXPVirtualMachineDeviceSP sound = addDevice(cfg, TDE_SOUND_DEVICE);
        ASSERT_EQ(0, sound->setSoundOutputDevice("default"));
        QXPVirtualMachineDeviceSP usb = addDevice(cfg, TDE_USB_DEVICE);
        ASSERT_EQ(0, usb->setAutoconnectUsbMode(1));
        QXPVirtualMachineDeviceSP serial = addDevice(cfg, TDE_SERIAL_PORT);
        ASSERT_EQ(0, serial->setSerialPortSocketMode(1));
    });
    QXPEnvConfig env;
    const QXPVMDeviceList devices = readDevices(m_vm, env);
    ASSERT_EQ(4u, devices.size());
    const auto& disk = as<QXP::QXPVMHardDiskDevice>(devices[0]);
    EXPECT_EQ(2, disk.interfaceType.get());
    EXPECT_EQ(1, disk.diskType.get());
    EXPECT_EQ(65536, disk.diskSize.get());
    EXPECT_TRUE(disk.stackIndex.isSpecified());
    EXPECT_EQ("default", as<QXP::QXPVMSoundDevice>(devices[1]).outputDevice.get());
    EXPECT_EQ(1, as<QXP::QXPVMUSBDevice>(devices[2]).autoconnectMode.get());
    EXPECT_EQ(1, as<QXP::QXPVMSerialPortDevice>(devices[3]).socketMode.get());
}

// ---------------------------------------------------------------------------
// Summaries.

TEST_F(DevicesReadTest, SummaryTexts) {
    struct Case {
        TVL_DEVICE_TYPE type;
        int emulation;
        int diskSize;
        const char* summary;
    };
    const Case cases[] = {
        {TDE_GENERIC_NETWORK_ADAPTER, 0, 0, "Host-Only Networking"},
        {TDE_GENERIC_NETWORK_ADAPTER, 1, 0, "Shared Networking"},
        {TDE_GENERIC_NETWORK_ADAPTER, 2, 0, "Bridged Ethernet"},
        {TDE_GENERIC_NETWORK_ADAPTER, 3, 0, "Use other"},
        {TDE_GENERIC_NETWORK_ADAPTER, 4, 0, "Direct Assignment"},
        {TDE_GENERIC_NETWORK_ADAPTER, 5, 0, "Routed"},
        {TDE_GENERIC_NETWORK_ADAPTER, 9, 0, ""},  // unknown: logged, summary untouched
        {TDE_SOUND_DEVICE, 0, 0, "AC'97 Audio for Inter(R) Audio Controller"},
        {TDE_SOUND_DEVICE, 1, 0, "Creative Labs Sound Blaster 16"},
        {TDE_SOUND_DEVICE, 7, 0, ""},
        {TDE_HARD_DISK, 0, 65536, "64.0 GB"},
        {TDE_HARD_DISK, 0, 1000, "1.0 GB"},
        {TDE_HARD_DISK, 0, 1536, "1.5 GB"},
        {TDE_OPTICAL_DISK, 1, 0, "friendly"},
        {TDE_FLOPPY, 0, 0, "friendly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.emulation << "/" << c.diskSize);
        edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
            QXP::QXPVirtualMachineDevicesList old;
            ASSERT_EQ(0, cfg.getDevicesList(&old));
            for (const QXPVirtualMachineDeviceSP& d : old)
                ASSERT_EQ(0, d->remove());
            QXPVirtualMachineDeviceSP dev = addDevice(cfg, c.type);
            ASSERT_EQ(0, dev->setEmulationType(c.emulation));
            ASSERT_EQ(0, dev->setFriendlyName("friendly"));
            if (c.type == TDE_HARD_DISK) {
                ASSERT_EQ(0, dev->setDiskSize(c.diskSize));
            }
        });
        ServerTest::LogCapture log;
        QXPEnvConfig env;
        const QXPVMDeviceList devices = readDevices(m_vm, env);
        ASSERT_EQ(1u, devices.size());
        EXPECT_EQ(c.summary, devices[0]->summary);
        if (*c.summary == '\0') {
            const std::string line = c.type == TDE_SOUND_DEVICE ? "Unknown sound device emulation type is detected "
                                                                : "Unknown network adapter emulation type is detected ";
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(line + std::to_string(c.emulation)) != std::string::npos;
            }));
        }
    }
}

// ---------------------------------------------------------------------------
// Boot order.

TEST_F(DevicesReadTest, BootOrderPositionsCountEveryEntry) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        addDevice(cfg, TDE_HARD_DISK);
        addDevice(cfg, TDE_OPTICAL_DISK);
        addDevice(cfg, TDE_GENERIC_NETWORK_ADAPTER);
        addDevice(cfg, TDE_FLOPPY);
        addBootEntry(cfg, TDE_HARD_DISK, 0, true);
        addBootEntry(cfg, TDE_FLOPPY, 5, true);  // names no device of the VM
        addBootEntry(cfg, TDE_GENERIC_NETWORK_ADAPTER, 0, false);
        addBootEntry(cfg, TDE_FLOPPY, 0, true);
        addBootEntry(cfg, TDE_FLOPPY, 0, false);  // the same device again: the later entry holds
    });
    QXPEnvConfig env;
    const QXPVMDeviceList devices = readDevices(m_vm, env);
    ASSERT_EQ(4u, devices.size());
    struct Expected {
        bool bootable;
        int position;
        bool inUse;
    };
    const Expected expected[] = {{true, 0, true}, {false, -1, false}, {true, 2, false}, {true, 4, false}};
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].bootable, devices[i]->bootable);
        EXPECT_EQ(expected[i].bootable, devices[i]->bootPosition.isSpecified());
        EXPECT_EQ(expected[i].bootable, devices[i]->bootInUse.isSpecified());
        if (expected[i].bootable) {
            EXPECT_EQ(expected[i].position, devices[i]->bootPosition.get());
            EXPECT_EQ(expected[i].inUse, devices[i]->bootInUse.get());
        }
    }
}

TEST_F(DevicesReadTest, FailingBootEntryFailsTheRead) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        addDevice(cfg, TDE_HARD_DISK);
        addBootEntry(cfg, TDE_HARD_DISK, 0, true);
    });
    ASSERT_EQ(0, sim().FailFunction("TvlBootDev_IsInUse", TVL_ERR_FAILURE, 1, 1));
    QXPEnvConfig env;
    EXPECT_EQ(TVL_ERR_FAILURE, read(m_vm, env));
    int limit = 0;
    EXPECT_NE(0, env.getCPULimit(limit)) << "the steps after the devices did not run";
}

// ---------------------------------------------------------------------------
// Network adapters and addresses.

// Two adapters: the first with static addresses and settings applied to the
// guest, the second with auto-apply as the case says.
struct AddressCase {
    const char* name;
    VIRTUAL_MACHINE_STATE state;
    TVL_VM_TOOLS_STATE tools;
    bool autoApply;
    bool dhcp;
    bool dhcpV6;
    std::vector<std::string> expected;  // addresses of the environment, in order
};

TEST_F(DevicesReadTest, AddressesFromConfigurationOrGuest) {
    const std::vector<AddressCase> cases = {
        {"stopped: configured", VMS_STOPPED, TTS_INSTALLED, true, true, false, {"10.0.0.5", "fe80::5"}},
        {"running, no tools: configured", VMS_RUNNING, TTS_NOT_INSTALLED, false, false, false, {"10.0.0.5", "fe80::5"}},
        {"auto-apply off: the guest's", VMS_RUNNING, TTS_INSTALLED, false, false, false, {"192.168.1.9", "fe80::9"}},
        {"DHCP on, DHCPv6 off", VMS_RUNNING, TTS_INSTALLED, true, true, false, {"192.168.1.9", "fe80::5"}},
        {"DHCPv6 on only", VMS_RUNNING, TTS_INSTALLED, true, false, true, {"10.0.0.5", "fe80::9"}},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
            QXP::QXPVirtualMachineDevicesList old;
            ASSERT_EQ(0, cfg.getDevicesList(&old));
            for (const QXPVirtualMachineDeviceSP& d : old)
                ASSERT_EQ(0, d->remove());
            QXPVirtualMachineDeviceSP net = addDevice(cfg, TDE_GENERIC_NETWORK_ADAPTER);
            ASSERT_EQ(0, net->setNetAutoApply(c.autoApply));
            ASSERT_EQ(0, net->setConfiguredWithDhcp(c.dhcp));
            ASSERT_EQ(0, net->setConfiguredWithDhcpV6(c.dhcpV6));
            ASSERT_EQ(0, net->setNetAddresses(Addresses{{"10.0.0.5", "255.255.255.0"}, {"fe80::5", "64"}}));
        });
        // The guest's own view of the adapter (a DHCP lease, say).
        QXP::QXPVirtualMachineDevicesList now;
        ASSERT_EQ(0, config(m_vm)->getDevicesList(&now));
        ASSERT_EQ(1u, now.size());
        std::string key;
        for (int id = 1; id < 100 && key.empty(); ++id) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "dev.%06d.type", id);
            char value[16];
            uint32_t length = sizeof value;
            if (sim().GetVmSetting(nullptr, kVmA, prefix, value, &length) == 0 && std::string(value) == "8")
                key = std::string(prefix, std::strlen(prefix) - 4) + "guest_addresses";
        }
        ASSERT_FALSE(key.empty());
        setting(key, "192.168.1.9/255.255.255.0\tfe80::9/64");
        setRunState(kVmA, c.state, c.tools);

        QXPEnvConfig env;
        ASSERT_EQ(0, read(m_vm, env)) << errorText();
        QXL::QXLOptionalProperty<QXL::QXLIPAddressList> addresses;
        ASSERT_EQ(0, env.getAddresses(addresses));
        std::vector<std::string> texts;
        for (const QXL::QXLIPAddress& a : addresses.get())
            texts.push_back(a.address);
        EXPECT_EQ(c.expected, texts);
    }
}

TEST_F(DevicesReadTest, AdapterSettingsNameServersAndSearchDomains) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        QXPVirtualMachineDeviceSP applied = addDevice(cfg, TDE_GENERIC_NETWORK_ADAPTER);
        ASSERT_EQ(0, applied->setNetAutoApply(true));
        ASSERT_EQ(0, applied->setDnsServers(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
        ASSERT_EQ(0, applied->setSearchDomains(std::set<std::string>{"lab.example"}));
        ASSERT_EQ(0, applied->setDefaultGateway("10.0.0.254"));
        ASSERT_EQ(0, applied->setDefaultGatewayIPv6(""));
        ASSERT_EQ(0, applied->setMacAddress("001C42AABBCC"));
        QXPVirtualMachineDeviceSP other = addDevice(cfg, TDE_GENERIC_NETWORK_ADAPTER);
        ASSERT_EQ(0, other->setNetAutoApply(false));
        ASSERT_EQ(0, other->setDnsServers(std::vector<std::string>{"8.8.8.8"}));
        ASSERT_EQ(0, other->setDefaultGateway("10.9.9.9"));
    });
    QXPEnvConfig env;
    const QXPVMDeviceList devices = readDevices(m_vm, env);
    ASSERT_EQ(2u, devices.size());
    const auto& applied = as<QXP::QXPVMNetworkDevice>(devices[0]);
    EXPECT_TRUE(applied.autoApply.isSpecified() && applied.autoApply.get());
    EXPECT_EQ("10.0.0.254", applied.defaultGateway.get());
    EXPECT_FALSE(applied.defaultGatewayIPv6.isSpecified()) << "an empty gateway is not given";
    EXPECT_EQ("00:1C:42:AA:BB:CC", applied.macAddress.get());
    EXPECT_TRUE(applied.dhcp.isSpecified());
    const auto& other = as<QXP::QXPVMNetworkDevice>(devices[1]);
    EXPECT_TRUE(other.autoApply.isSpecified() && !other.autoApply.get());
    EXPECT_FALSE(other.dnsServers.isSpecified()) << "settings not applied to the guest are not read";
    EXPECT_FALSE(other.defaultGateway.isSpecified());
    EXPECT_EQ(1, other.index.get());

    QXL::QXLOptionalProperty<std::vector<std::string>> nameservers;
    ASSERT_EQ(0, env.getNameservers(nameservers));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), nameservers.get());
    QXL::QXLOptionalProperty<std::set<std::string>> domains;
    ASSERT_EQ(0, env.getSearchDomains(domains));
    EXPECT_EQ(std::set<std::string>{"lab.example"}, domains.get());
}

TEST_F(DevicesReadTest, NoAddressesLeaveTheEnvironmentFieldsAlone) {
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) { addDevice(cfg, TDE_GENERIC_NETWORK_ADAPTER); });
    QXPEnvConfig env;
    ASSERT_EQ(0, env.setNameservers(QXL::QXLOptionalProperty<std::vector<std::string>>({"1.1.1.1"})));
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    QXL::QXLOptionalProperty<QXL::QXLIPAddressList> addresses;
    EXPECT_NE(0, env.getAddresses(addresses));
    QXL::QXLOptionalProperty<std::vector<std::string>> nameservers;
    ASSERT_EQ(0, env.getNameservers(nameservers));
    EXPECT_EQ(std::vector<std::string>{"1.1.1.1"}, nameservers.get());
}

// ---------------------------------------------------------------------------
// Images.

TEST_F(DevicesReadTest, NetworkCdImageKeepsItsPasswordOutOfTheRecord) {
    struct Case {
        const char* description;
        TVL_RESULT result;
        const char* sysName;
        const char* user;
        const char* read;  // the record's description
    };
    const Case cases[] = {
        {"smb://alice@files/isos/linux.iso", 0, "\\\\files\\isos\\linux.iso", "alice",
         "smb://alice@files/isos/linux.iso"},
        {"smb://bob:pa55@files/isos/win.iso", 0, "\\\\files\\isos\\win.iso", "bob", "smb://bob@files/isos/win.iso"},
        {"smb://files", kRefused, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
            QXP::QXPVirtualMachineDevicesList old;
            ASSERT_EQ(0, cfg.getDevicesList(&old));
            for (const QXPVirtualMachineDeviceSP& d : old)
                ASSERT_EQ(0, d->remove());
            QXPVirtualMachineDeviceSP cd = addDevice(cfg, TDE_OPTICAL_DISK);
            ASSERT_EQ(0, cd->setDescription(c.description));
            ASSERT_EQ(0, cd->setSysName("/local/ignored.iso"));
        });
        QXPEnvConfig env;
        ASSERT_EQ(c.result, read(m_vm, env));
        if (c.result != 0) {
            EXPECT_EQ(0u, errorText().rfind("Can't parse smb image path. ", 0)) << errorText();
            continue;
        }
        QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
        ASSERT_EQ(0, env.getDevices(devices));
        ASSERT_EQ(1u, devices.get().size());
        const QXPVMDeviceSP& cd = devices.get()[0];
        EXPECT_EQ(c.sysName, cd->sysName.get());
        EXPECT_EQ(c.user, cd->shareUser.get());
        EXPECT_FALSE(cd->sharePassword.isSpecified()) << "the share's password is not read back";
        EXPECT_EQ(c.read, cd->description.get());
        // The drives a start connects keep the address as the VM stores it.
        QXL::QXLOptionalProperty<QXPVMDeviceList> drives;
        ASSERT_EQ(0, QXP::fillEnvOpticalDrives(config(m_vm), drives));
        ASSERT_EQ(1u, drives.get().size());
        EXPECT_EQ(c.description, drives.get()[0]->description.get());
    }
    // A read stores nothing: an older description's password goes to the
    // credentials store only once its share has taken it.
    std::string password;
    EXPECT_FALSE(QXP::QXPCredentialsStore(m_credentials).get("\\\\files\\isos", "bob", password));
}

TEST_F(DevicesReadTest, HardDiskImageAvailability) {
    const std::string image = (std::filesystem::path(pluginFolder()) / "images" / "disk.hdd").string();
    std::filesystem::create_directories(std::filesystem::path(image).parent_path());
    std::ofstream(image) << "image";
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        ASSERT_EQ(0, addDevice(cfg, TDE_HARD_DISK)->setSysName(image));
        ASSERT_EQ(0, addDevice(cfg, TDE_HARD_DISK)->setSysName(image + ".missing"));
    });
    QXPEnvConfig env;
    const QXPVMDeviceList devices = readDevices(m_vm, env);
    ASSERT_EQ(2u, devices.size());
    EXPECT_TRUE(as<QXP::QXPVMHardDiskDevice>(devices[0]).imageAvailable.get());
    const auto& missing = as<QXP::QXPVMHardDiskDevice>(devices[1]);
    EXPECT_TRUE(missing.imageAvailable.isSpecified() && !missing.imageAvailable.get())
        << "a disk whose image does not open is still described";
    EXPECT_EQ(image + ".missing", missing.sysName.get());
}

TEST_F(DevicesReadTest, RequiredDeviceReadsFailTheRead) {
    for (const char* function : {"TvlVmDev_GetEmulatedType", "TvlVmDev_GetSysName", "TvlVmDev_GetIndex"}) {
        SCOPED_TRACE(function);
        edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
            QXP::QXPVirtualMachineDevicesList old;
            ASSERT_EQ(0, cfg.getDevicesList(&old));
            if (old.empty())
                addDevice(cfg, TDE_SERIAL_PORT);
        });
        ASSERT_EQ(0, sim().FailFunction(function, TVL_ERR_FAILURE, 1, 1));
        QXPEnvConfig env;
        EXPECT_EQ(TVL_ERR_FAILURE, read(m_vm, env));
        QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
        ASSERT_EQ(0, env.getDevices(devices));
        EXPECT_FALSE(devices.isSpecified());
    }
}

// ---------------------------------------------------------------------------
// The installation's device lookup.

TEST_F(DevicesReadTest, InstallLookupReadsTheVmOnce) {
    QXP::InstallContext empty(m_vm);
    QXL::clearErrorMessage();
    EXPECT_FALSE(QXP::findEnvDeviceOfType(empty, TDE_OPTICAL_DISK));
    EXPECT_EQ("Can't express OS install: device list is empty", errorText());
    const uint64_t lists = calls("TvlVmCfg_GetDevsList");
    EXPECT_FALSE(QXP::findEnvDeviceOfType(empty, TDE_OPTICAL_DISK));
    EXPECT_EQ(lists, calls("TvlVmCfg_GetDevsList")) << "the second lookup reuses the context";

    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        addDevice(cfg, TDE_HARD_DISK);
        addDevice(cfg, TDE_OPTICAL_DISK);
        addDevice(cfg, TDE_OPTICAL_DISK);
    });
    QXP::InstallContext context(m_vm);
    const QXPVMDeviceSP cd = QXP::findEnvDeviceOfType(context, TDE_OPTICAL_DISK);
    ASSERT_TRUE(cd);
    EXPECT_EQ(0, cd->index.get()) << "the first of its type";
    EXPECT_TRUE(context.configuration);
    EXPECT_EQ(3u, context.devices.get().size());
    EXPECT_FALSE(QXP::findEnvDeviceOfType(context, TDE_FLOPPY));
}

}  // namespace
}  // namespace EnvReadTest
