// Host devices: the lists of every kind, their failures, PCI network
// devices, adapter addresses and the adapter dump.
#include "server_support.h"

#include "QXPServerDevice.h"

#include <sstream>

namespace {

using namespace ServerTest;
using QXP::QXPHandleSP;
using QXP::QXPServerDeviceList;
using QXP::QXPServerNetworkDevice;

class DevicesTest : public ServerModelTest {
protected:
    // Every devices test starts with no host devices, so each list holds only what the test adds.
    void SetUp() override {
        ServerModelTest::SetUp();
        ASSERT_EQ(0, sim().ClearHostDevices(nullptr));
    }
    // The device's name is what getFriendlyName reports and its id is what getSysName reports, as
    // the hard-disk test checks.
    void add(uint32_t kind, const char* name, const char* id) {
        TvlSimHostDevice d{};
        d.kind = kind;
        d.name = name;
        d.id = id;
        ASSERT_EQ(0, sim().AddHostDevice(nullptr, &d));
    }
    // Collects friendly names in list order. A failed getter is recorded but its name is still
    // pushed, so positions stay aligned with the devices.
    static std::vector<std::string> names(const QXPServerDeviceList& devices) {
        std::vector<std::string> out;
        for (const auto& d : devices) {
            std::string name;
            EXPECT_EQ(0, d->getFriendlyName(name));
            out.push_back(name);
        }
        return out;
    }
};

// Two devices named "<kind>-a" and "<kind>-b" go into each of eight kinds, plus one network
// adapter that may appear only in the adapter list.
TEST_F(DevicesTest, EachListHoldsTheDevicesOfItsKindInOrder) {
    const struct {
        uint32_t kind;
        TVL_RESULT (QXP::QXPServer::*list)(QXPServerDeviceList*) const;
    } kinds[] = {
        {TVLSIM_DEV_FLOPPY_DISK, &QXP::QXPServer::getFloppyDisks},
        {TVLSIM_DEV_OPTICAL_DISK, &QXP::QXPServer::getOpticalDisks},
        {TVLSIM_DEV_SERIAL_PORT, &QXP::QXPServer::getSerialPorts},
        {TVLSIM_DEV_PARALLEL_PORT, &QXP::QXPServer::getParallelPorts},
        {TVLSIM_DEV_PRINTER, &QXP::QXPServer::getPrinters},
        {TVLSIM_DEV_SOUND_OUTPUT, &QXP::QXPServer::getSoundOutputDevices},
        {TVLSIM_DEV_SOUND_MIXER, &QXP::QXPServer::getSoundMixerDevices},
        {TVLSIM_DEV_HARD_DISK, &QXP::QXPServer::getHardDisks},
    };
    for (const auto& k : kinds) {
        const std::string base = std::to_string(k.kind);
        add(k.kind, (base + "-a").c_str(), "a");
        add(k.kind, (base + "-b").c_str(), "b");
    }
    add(TVLSIM_DEV_NET_ADAPTER, "nic", "eth3");
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        // The list starts with three null entries. A list call that did not clear first would
        // leave them ahead of the two names.
        QXPServerDeviceList devices(3);  // cleared first
        // Calls the session's getter through the member-function pointer of this row.
        ASSERT_EQ(0, (m_server.get()->*k.list)(&devices));
        const std::string base = std::to_string(k.kind);
        EXPECT_EQ(names(devices), (std::vector<std::string>{base + "-a", base + "-b"}));
        for (const auto& d : devices)
            EXPECT_EQ(dynamic_cast<QXPServerNetworkDevice*>(d.get()), nullptr);
    }
    QXPServerDeviceList adapters;
    ASSERT_EQ(0, m_server->getHostNetAdapters(adapters));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_NE(dynamic_cast<QXPServerNetworkDevice*>(adapters[0].get()), nullptr);
    EXPECT_EQ(calls("TvlSrv_GetSrvConfig"), 1u) << "all lists read the cached configuration";
}

// A hard disk's system name comes from the hard-disk getter, not from the generic device id
// getter.
TEST_F(DevicesTest, HardDisksAreNamedByTheirOwnGetters) {
    add(TVLSIM_DEV_HARD_DISK, "Disk One", "/dev/sdz");
    QXPServerDeviceList disks;
    ASSERT_EQ(0, m_server->getHardDisks(&disks));
    ASSERT_EQ(disks.size(), 1u);
    std::string sysName;
    EXPECT_EQ(0, disks[0]->getSysName(sysName));
    EXPECT_EQ(sysName, "/dev/sdz");
    EXPECT_GT(calls("TvlSrvCfgHdd_GetDevId"), 0u);
    EXPECT_EQ(calls("TvlSrvCfgDev_GetId"), 0u);
}

TEST_F(DevicesTest, AnEmptyKindIsAnEmptyListAndAFailureEmptiesTheList) {
    for (const char* name : {"cd-1", "cd-2", "cd-3"})
        add(TVLSIM_DEV_OPTICAL_DISK, name, name);
    // Two stale entries go in; a kind with no devices returns success and an empty list.
    QXPServerDeviceList ports(2);
    EXPECT_EQ(0, m_server->getParallelPorts(&ports));
    EXPECT_TRUE(ports.empty());

    // With three drives present, a failing per-device read fails the whole call. No partial list
    // of the drives already read comes back.
    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetOpticalDisk", TVL_ERR_FAILURE, 3, 1));
    QXPServerDeviceList drives;
    EXPECT_EQ(m_server->getOpticalDisks(&drives), TVL_ERR_FAILURE);
    EXPECT_TRUE(drives.empty());
    EXPECT_EQ(errorText().rfind("Can't get device information. ", 0), 0u) << errorText();

    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetOpticalDisksCount", TVL_ERR_FAILURE, 1, 1));
    // One stale entry: a failed count read also leaves the list empty.
    drives.resize(1);
    EXPECT_EQ(m_server->getOpticalDisks(&drives), TVL_ERR_FAILURE);
    EXPECT_TRUE(drives.empty());
    EXPECT_EQ(errorText().rfind("Can't get devices count. ", 0), 0u) << errorText();
}

// Four PCI devices of three classes are added; only the two network-class ones must appear, in the
// order they were added.
TEST_F(DevicesTest, NetworkAppendsThePciDevicesOfClassZero) {
    const struct {
        const char* name;
        TVL_GENERIC_PCI_DEVICE_CLASS pciClass;
    } pci[] = {{"nic-a", TGPDC_NETWORK}, {"gpu", TGPDC_DISPLAY}, {"nic-b", TGPDC_NETWORK}, {"hba", TGPDC_STORAGE}};
    for (const auto& p : pci) {
        TvlSimHostDevice d{};
        d.kind = TVLSIM_DEV_PCI;
        d.name = p.name;
        d.pciClass = p.pciClass;
        ASSERT_EQ(0, sim().AddHostDevice(nullptr, &d));
    }
    add(TVLSIM_DEV_SERIAL_PORT, "com1", "ttyS0");
    QXPServerDeviceList devices;
    ASSERT_EQ(0, m_server->getSerialPorts(&devices));
    // getNetwork appends to the list without clearing it, so com1 from getSerialPorts stays first,
    // followed by nic-a and nic-b.
    ASSERT_EQ(0, m_server->getNetwork(&devices));
    EXPECT_EQ(names(devices), (std::vector<std::string>{"com1", "nic-a", "nic-b"}));
}

class AdapterTest : public DevicesTest {
protected:
    // One adapter with the given addresses; the test's handle to it.
    boost::shared_ptr<QXPServerNetworkDevice> adapter(std::vector<const char*> addresses) {
        TvlSimHostDevice d{};
        d.kind = TVLSIM_DEV_NET_ADAPTER;
        d.name = "Uplink";
        d.id = "eth9";
        d.sysIndex = 9;
        d.vlanTag = 12;
        d.adapterType = THNA_WIFI;
        d.mac = "00:1C:42:AB:CD:EF";
        d.dhcp = 1;
        // Points into the by-value vector, which stays alive until this function returns, past the
        // AddHostDevice call.
        d.addresses = addresses.data();
        d.addressCount = static_cast<uint32_t>(addresses.size());
        EXPECT_EQ(0, sim().AddHostDevice(nullptr, &d));
        QXPServerDeviceList list;
        EXPECT_EQ(0, m_server->getHostNetAdapters(list));
        EXPECT_EQ(list.size(), 1u);
        // at(0) throws on an empty list instead of reading past its end.
        return boost::dynamic_pointer_cast<QXPServerNetworkDevice>(list.at(0));
    }
};

TEST_F(AdapterTest, AddressesSplitAtTheFirstSlash) {
    auto nic = adapter({"10.0.0.5/255.255.255.0", "fe80::1/64", "/24", "10.1.1.1"});
    ASSERT_TRUE(nic);
    // The stale entry must be replaced, not kept, by a successful read.
    std::vector<QXL::QXLIPAddress> addresses{QXL::QXLIPAddress("old", "old")};
    ASSERT_EQ(0, nic->getNetAddresses(addresses));
    EXPECT_EQ(addresses, (std::vector<QXL::QXLIPAddress>{QXL::QXLIPAddress("10.0.0.5", "255.255.255.0"),
                                                         QXL::QXLIPAddress("fe80::1", "64")}));

    // Reading a string item fails. The vector keeps the two addresses of the previous read rather
    // than a partial list.
    ASSERT_EQ(0, sim().FailFunction("TvlStrList_GetItem", TVL_ERR_FAILURE, 2, 1));
    EXPECT_EQ(nic->getNetAddresses(addresses), TVL_ERR_FAILURE);
    EXPECT_EQ(addresses.size(), 2u) << "untouched on failure";
    EXPECT_EQ(errorText().rfind("Can't get string item. ", 0), 0u) << errorText();
}

TEST_F(AdapterTest, DumpLeavesOutWhatCannotBeRead) {
    auto nic = adapter({"192.168.1.2/255.255.255.0"});
    ASSERT_TRUE(nic);
    std::ostringstream full;
    nic->dump(full);
    // Each readable field gets one tabbed line. Each address is listed without its mask.
    EXPECT_EQ(full.str(),
              "Network Adapter info\n\tsystem index: 9\n\tVLAN tag: 12\n\ttype: 1\n\tsysname: eth9\n"
              "\tfriendly name: Uplink\n\tMAC address: 00:1C:42:AB:CD:EF\n\tDHCP: 1\n\tIP addresses: \n"
              "\t\t192.168.1.2\n");

    // With the VLAN tag read failing, only that line is missing; every other line is unchanged.
    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfgNet_GetVlanTag", TVL_ERR_FAILURE, 1, 1));
    std::ostringstream partial;
    nic->dump(partial);
    std::string expected = full.str();
    expected.erase(expected.find("\tVLAN tag: 12\n"), std::string("\tVLAN tag: 12\n").size());
    EXPECT_EQ(partial.str(), expected);
}

// A device built on a strings-list handle refuses both getters with an error code, leaves the
// output unchanged, and logs the handle's type number.
TEST_F(DevicesTest, AHandleOfAnotherTypeIsRefusedNotFatal) {
    QXPHandleSP list = QXP::QXPHandle::create(nullptr, false);
    ASSERT_EQ(0, QXP::SDK.TvlApi_CreateStringsList(list->handlePtr()));
    QXP::QXPServerDevice device(list);
    std::string name = "unchanged";
    LogCapture log;
    EXPECT_EQ(device.getFriendlyName(name), TVL_RESULT_CODE(0x80000004u));
    EXPECT_EQ(device.getSysName(name), TVL_RESULT_CODE(0x80000004u));
    EXPECT_EQ(name, "unchanged");
    const std::string expected = "Unknown device type " + std::to_string(static_cast<int>(THT_STRINGS_LIST));
    EXPECT_EQ(log.lines().at(0), expected);
}

}  // namespace
