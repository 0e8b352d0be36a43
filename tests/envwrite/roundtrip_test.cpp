// Round trips between the write and the read of environment configurations:
// what a write stores reads back as written, and writing back what was read
// changes nothing in the VM (devices the read does not describe, the exact
// guest-system code and every setting stay).
#include "envwrite_support.h"

#include "QXPEnvConfigRead.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLInstance.h>
#include <QXL/QXLUtils.h>

#include <boost/make_shared.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include "../support/test_dirs.h"

namespace EnvWriteTest {
namespace {

using namespace QXP;
namespace fs = std::filesystem;

// The plug-in's vocabulary of this process: guest systems whose codes share a
// name (0x901 and 0x913, 0x701 and 0x702), and the record of other systems.
class VocabularyEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const fs::path folder = qxptest::programStateFolder() / "plugins";
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder / "QXPBasicFunctionality");
        std::ofstream voc(folder / "QXPBasicFunctionality" / "QXPBasicFunctionality.voc");
        voc << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<system>\n";
        const struct {
            const char* id;
            const char* platform;
            const char* name;
            const char* version;
        } entries[] = {
            {"0x901", "Windows", "Windows Server", "2003"}, {"0x913", "Windows", "Windows Server", "2008"},
            {"0x701", "Linux", "Red Hat Enterprise Linux", "4"}, {"0x702", "Linux", "Red Hat Enterprise Linux", "5"},
            {"0xffff", "Other", "Other", ""},
        };
        for (const auto& e : entries)
            voc << "<parameter><id>" << e.id << "</id><category>guest_os_type</category><platform>" << e.platform
                << "</platform><name>" << e.name << "</name><version>" << e.version << "</version></parameter>\n";
        voc << "</system>\n";
        voc.close();
        QXL::QXLInstanceFolders::setPlugins(folder.string());
        m_folder = folder.string();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

private:
    std::string m_folder;
};

const ::testing::Environment* const g_vocabulary = ::testing::AddGlobalTestEnvironment(new VocabularyEnvironment);

template <class R>
boost::shared_ptr<R> device(int emulation, const char* sysName, int bootPosition = -1)
{
    auto r = boost::make_shared<R>();
    r->emulationType = emulation;
    r->sysName = std::string(sysName);
    r->enabled = true;
    r->connected = true;
    r->bootable = bootPosition >= 0;
    if (bootPosition >= 0) {
        r->bootInUse = true;
        r->bootPosition = bootPosition;
    }
    return r;
}

QXL::QXLQoS qos(const char* id, long long hard, bool withSoft)
{
    QXL::QXLQoS q(id);
    q.hard = hard;
    if (withSoft)
        q.soft = hard / 2;
    return q;
}

// Every device kind, two of some, a boot order over four of them.
QXPVMDeviceList everyDeviceKind()
{
    auto floppy = device<QXPVMFloppyDiskDevice>(1, "boot.fdd");
    auto cd = device<QXPVMOpticalDiskDevice>(1, "/isos/install.iso", 0);
    cd->interfaceType = 0;
    cd->stackIndex = 1;
    cd->passthrough = false;
    auto system = device<QXPVMHardDiskDevice>(1, "system.hdd", 1);
    system->interfaceType = 2;
    system->stackIndex = 0;
    system->diskSize = 16;
    system->diskType = 1;
    system->diskSplitted = false;
    auto data = device<QXPVMHardDiskDevice>(1, "data.hdd");
    data->interfaceType = 2;
    data->stackIndex = 1;
    data->diskSize = 8;
    data->diskType = 0;
    auto nic = device<QXPVMNetworkDevice>(2, "", 2);
    nic->macAddress = std::string("00:1C:42:AA:00:01");
    nic->adapterType = 1;
    nic->virtualNetworkId = std::string("Bridged");
    nic->preventMacSpoof = true;
    nic->preventIpSpoof = false;
    nic->preventPromisc = true;
    nic->autoApply = true;
    nic->dhcp = false;
    nic->dhcpV6 = true;
    nic->defaultGateway = std::string("10.1.0.1");
    nic->addresses = std::vector<QXL::QXLIPAddress>{QXL::QXLIPAddress("10.1.0.5", "255.255.255.0")};
    nic->dnsServers = std::vector<std::string>{"10.1.0.53"};
    nic->searchDomains = std::set<std::string>{"example.test"};
    auto manualNic = device<QXPVMNetworkDevice>(1, "");
    manualNic->autoApply = false;
    manualNic->macAddress = std::string("00:1C:42:AA:00:02");
    auto serial = device<QXPVMSerialPortDevice>(1, "/tmp/serial.out");
    serial->socketMode = 1;
    auto parallel = device<QXPVMParallelPortDevice>(1, "/tmp/printer.out");
    auto sound = device<QXPVMSoundDevice>(0, "");
    sound->outputDevice = std::string("default");
    sound->mixerDevice = std::string("mixer0");
    auto usb = device<QXPVMUSBDevice>(0, "", 3);
    usb->autoconnectMode = 1;
    return {floppy, cd, system, data, nic, manualNic, serial, parallel, sound, usb};
}

struct Configuration {
    const char* name;
    QXPEnvConfig (*make)();
};

QXPEnvConfig minimalConfiguration()
{
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("minimal"));
    env.setMemorySize(512);
    env.setCPUCount(1);
    auto disk = device<QXPVMHardDiskDevice>(1, "only.hdd", 0);
    disk->diskSize = 4;
    env.setDevices(QXL::QXLOptionalProperty<QXPVMDeviceList>(QXPVMDeviceList{disk}));
    return env;
}

QXPEnvConfig desktopConfiguration()
{
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("desktop"));
    env.setDescription(QXL::QXLOptionalProperty<std::string>("a desktop with every device"));
    env.setHostname(QXL::QXLOptionalProperty<std::string>("desk-01"));
    env.setMemorySize(4096);
    env.setVideoMemorySize(128);
    env.setCPUCount(4);
    env.setCPUUnits(1500);
    env.setIoPriority(6);
    env.setIoLimit(10000);
    env.setIopsLimit(800);
    env.setCPULimit(75);
    env.setCPUAccelLevel(2);
    env.setAutoStart(1);
    env.setAutoStartDelay(15);
    env.setStartLoginMode(1);
    env.setStartUserLogin("operator");
    env.setStringAttr(QXPEnvConfig::ID_START_USER_PASSWORD, "op-pass");
    env.setAutoStop(1);
    env.setWindowMode(2);
    env.setOfflineManagementEnabled(true);
    env.setToolsAutoUpdateEnabled(false);
    env.setUseDefaultAnswers(true);
    env.setUserSharedFoldersEnabled(true);
    env.setHostSharingEnabled(true);
    env.setDiskCacheWriteBack(true);
    env.setSystemFlags("vt-x=on");
    env.setIcon("desktop.png");
    env.setShowTaskBar(true);
    env.setRelocateTaskBar(true);
    env.setExcludeDock(false);
    env.setMultiDisplay(true);
    env.setAdditionalScreenResolutionsEnabled(true);
    env.setOSScreenResolutionInFullScreenModeEnabled(false);
    env.setAppInDockMode(1);
    env.setDockIconType(2);
    env.setVNCMode(2);
    env.setVNCPort(5911);
    env.setVNCNetworkInterface("127.0.0.1");
    env.setVNCPassword("vnc-pass");
    env.setRateBound(true);
    env.setBootEfi(true);
    env.setOriginSample("golden-desktop");
    QXL::QXLGUID sample;
    sample.fromString("{44444444-0000-0000-0000-000000000001}");
    env.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(sample));
    env.setOfflineServices(QXL::QXLOptionalProperty<std::set<std::string>>(std::set<std::string>{"rdp", "ssh"}));
    env.setQoSes(QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>>(
        std::set<QXL::QXLQoS>{qos("cpu", 900, true), qos("net", 100000, false)}));
    env.setAccessForOthers(TAO_VM_VIEW_AND_RUN);
    env.setOS(QXL::QXLOS("Linux", "Red Hat Enterprise Linux", nullptr, nullptr));
    env.setDevices(QXL::QXLOptionalProperty<QXPVMDeviceList>(everyDeviceKind()));
    return env;
}

QXPEnvConfig serverConfiguration()
{
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("server"));
    env.setMemorySize(8192);
    env.setCPUCount(8);
    env.setCPULimitMhz(2400);
    env.setCPUUnits(500);
    env.setIoPriority(2);
    env.setVNCMode(0);
    env.setVNCPort(5999);
    env.setTemplate(false);
    env.setRateBound(false);
    env.setBootEfi(false);
    env.setRatesList(QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>>(
        std::vector<QXL::QXLInterfaceRate>{QXL::QXLInterfaceRate(1, 1000), QXL::QXLInterfaceRate(2, 5000)}));
    env.setQoSes(QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>>(std::set<QXL::QXLQoS>{qos("disk", 50, true)}));
    env.setAccessForOthers(TAO_VM_NOT_SHARED);
    env.setOS(QXL::QXLOS("Windows", "Windows Server", nullptr, nullptr));
    auto nic = device<QXPVMNetworkDevice>(0, "eth0", 0);
    nic->autoApply = false;
    auto disk = device<QXPVMHardDiskDevice>(1, "$HOMEPATHserver.hdd", 1);
    disk->diskSize = 8;
    auto off = device<QXPVMOpticalDiskDevice>(1, "/isos/drivers.iso");
    off->enabled = false;
    off->connected = false;
    env.setDevices(QXL::QXLOptionalProperty<QXPVMDeviceList>(QXPVMDeviceList{nic, disk, off}));
    return env;
}

const Configuration kConfigurations[] = {
    {"minimal", minimalConfiguration},
    {"desktop", desktopConfiguration},
    {"server", serverConfiguration},
};

// The given field of `want` must read back equal from `got`.
template <class G, class T>
void same(const char* what, int (G::*getter)(T&) const, const QXPEnvConfig& want, const QXPEnvConfig& got)
{
    T wanted = T(), read = T();
    if ((static_cast<const G&>(want).*getter)(wanted) != 0)
        return;
    EXPECT_EQ(0, (static_cast<const G&>(got).*getter)(read)) << what << " was not read back";
    EXPECT_TRUE(wanted == read) << what;
}
template <class G, class T>
void same(const char* what, int (G::*getter)(QXL::QXLOptionalProperty<T>&) const, const QXPEnvConfig& want,
          const QXPEnvConfig& got)
{
    QXL::QXLOptionalProperty<T> wanted, read;
    if ((static_cast<const G&>(want).*getter)(wanted) != 0 || !wanted.isSpecified())
        return;
    EXPECT_EQ(0, (static_cast<const G&>(got).*getter)(read)) << what << " was not read back";
    EXPECT_TRUE(read.isSpecified()) << what << " was not read back";
    EXPECT_TRUE(wanted.get() == read.get()) << what;
}
#define SAME(getter) same(#getter, &getter, want, got)

void expectSettingsReadBack(const QXPEnvConfig& want, const QXPEnvConfig& got)
{
    typedef QXPEnvConfig E;
    typedef QXL::QXLEnvConfig L;
    typedef QXL::QXLVEnvConfig V;
    SAME(L::getName);
    SAME(L::getDescription);
    SAME(L::getHostname);
    SAME(E::getMemorySize);
    SAME(E::getVideoMemorySize);
    SAME(E::getCPUCount);
    SAME(E::getCPUUnits);
    SAME(E::getIoPriority);
    SAME(E::getIoLimit);
    SAME(E::getIopsLimit);
    SAME(E::getCPULimit);
    SAME(E::getCPULimitMhz);
    SAME(E::getCPUAccelLevel);
    SAME(E::getAutoStart);
    SAME(E::getAutoStartDelay);
    SAME(E::getStartLoginMode);
    SAME(E::getStartUserLogin);
    SAME(E::getAutoStop);
    SAME(E::getWindowMode);
    SAME(E::getOfflineManagementEnabled);
    SAME(E::getToolsAutoUpdateEnabled);
    SAME(E::getUseDefaultAnswers);
    SAME(E::getUserSharedFoldersEnabled);
    SAME(E::getHostSharingEnabled);
    SAME(E::getDiskCacheWriteBack);
    SAME(E::getSystemFlags);
    SAME(E::getIcon);
    SAME(E::getShowTaskBar);
    SAME(E::getRelocateTaskBar);
    SAME(E::getExcludeDock);
    SAME(E::getMultiDisplay);
    SAME(E::getTemplate);
    SAME(E::getAdditionalScreenResolutionsEnabled);
    SAME(E::getOSScreenResolutionInFullScreenModeEnabled);
    SAME(E::getAppInDockMode);
    SAME(E::getDockIconType);
    SAME(E::getVNCMode);
    SAME(E::getVNCPort);
    SAME(E::getVNCNetworkInterface);
    SAME(E::getRateBound);
    SAME(E::getBootEfi);
    SAME(E::getOriginSample);
    SAME(E::getAccessForOthers);
    SAME(E::getOfflineServices);
    SAME(E::getRatesList);
    SAME(L::getBaseSampleId);
    SAME(V::getDisabled);

    QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> wantedQoS, readQoS;
    if (want.getQoSes(wantedQoS) == 0 && wantedQoS.isSpecified()) {
        ASSERT_EQ(0, got.getQoSes(readQoS));
        ASSERT_EQ(wantedQoS.get().size(), readQoS.get().size());
        auto r = readQoS.get().begin();
        for (const QXL::QXLQoS& q : wantedQoS.get()) {
            EXPECT_EQ(q.id, r->id);
            EXPECT_EQ(q.hard, r->hard);
            EXPECT_TRUE(q.soft == r->soft) << q.id;
            ++r;
        }
    }
    QXL::QXLOS wantedOS, readOS;
    if (want.getOS(wantedOS) == 0) {
        ASSERT_EQ(0, got.getOS(readOS));
        EXPECT_TRUE(wantedOS.platform == readOS.platform);
        EXPECT_TRUE(wantedOS.name == readOS.name);
    }
}

// The fields of one device that the write takes and the read gives back.
void expectDeviceReadBack(const QXPVMDevice& want, const QXPVMDevice& got, const std::string& home,
                          const std::string& where)
{
    EXPECT_EQ(want.emulationType, got.emulationType) << where;
    const std::string sysName = want.sysName.isSpecified() ? expandHomePath(want.sysName.get(), home) : "";
    EXPECT_EQ(sysName, got.sysName.isSpecified() ? got.sysName.get() : "") << where;
    EXPECT_TRUE(want.enabled == got.enabled) << where;
    EXPECT_TRUE(want.connected == got.connected) << where;
    EXPECT_EQ(want.index.get(), got.index.get()) << where;
    EXPECT_EQ(want.bootable, got.bootable) << where;
    if (want.bootable && want.bootPosition.isSpecified()) {
        EXPECT_TRUE(want.bootPosition == got.bootPosition) << where;
        EXPECT_TRUE(got.bootInUse.isSpecified() && got.bootInUse.get()) << where;
    }
}

template <class R>
void expectKind(const QXPVMDevice& want, const QXPVMDevice& got, const std::string& where,
                void (*fields)(const R&, const R&, const std::string&))
{
    const R* w = dynamic_cast<const R*>(&want);
    const R* g = dynamic_cast<const R*>(&got);
    if (w && g)
        fields(*w, *g, where);
}

#define SAME_FIELD(field) EXPECT_TRUE(!w.field.isSpecified() || w.field == g.field) << where << " " #field

void expectDevicesReadBack(const QXPEnvConfig& want, const QXPEnvConfig& got, const std::string& home)
{
    QXL::QXLOptionalProperty<QXPVMDeviceList> wanted, read;
    ASSERT_EQ(0, want.getDevices(wanted));
    ASSERT_EQ(0, got.getDevices(read));
    ASSERT_TRUE(read.isSpecified());
    ASSERT_EQ(wanted.get().size(), read.get().size());
    // Records of one type read back in the order written, numbered 0, 1, ...
    std::map<TVL_DEVICE_TYPE, std::vector<QXPVMDeviceSP>> byType;
    for (const QXPVMDeviceSP& r : read.get())
        byType[getVMDeviceType(r)].push_back(r);
    std::map<TVL_DEVICE_TYPE, size_t> next;
    for (const QXPVMDeviceSP& w : wanted.get()) {
        const TVL_DEVICE_TYPE type = getVMDeviceType(w);
        const size_t ordinal = next[type]++;
        const std::string where = "device type " + std::to_string(type) + " #" + std::to_string(ordinal);
        ASSERT_LT(ordinal, byType[type].size()) << where;
        const QXPVMDeviceSP& g = byType[type][ordinal];
        w->index = static_cast<int>(ordinal);
        expectDeviceReadBack(*w, *g, home, where);
        expectKind<QXPVMOpticalDiskDevice>(*w, *g, where, [](const auto& w, const auto& g, const std::string& where) {
            SAME_FIELD(interfaceType);
            SAME_FIELD(stackIndex);
            SAME_FIELD(passthrough);
        });
        expectKind<QXPVMHardDiskDevice>(*w, *g, where, [](const auto& w, const auto& g, const std::string& where) {
            SAME_FIELD(interfaceType);
            SAME_FIELD(stackIndex);
            SAME_FIELD(diskSize);
            SAME_FIELD(diskType);
            SAME_FIELD(diskSplitted);
        });
        expectKind<QXPVMNetworkDevice>(*w, *g, where, [](const auto& w, const auto& g, const std::string& where) {
            SAME_FIELD(macAddress);
            SAME_FIELD(adapterType);
            SAME_FIELD(virtualNetworkId);
            SAME_FIELD(preventMacSpoof);
            SAME_FIELD(preventIpSpoof);
            SAME_FIELD(preventPromisc);
            EXPECT_EQ(w.getAutoApply(), g.getAutoApply()) << where;
            if (w.getAutoApply()) {
                SAME_FIELD(dhcp);
                SAME_FIELD(dhcpV6);
                SAME_FIELD(defaultGateway);
                SAME_FIELD(dnsServers);
                SAME_FIELD(searchDomains);
                SAME_FIELD(addresses);
            }
        });
        expectKind<QXPVMSerialPortDevice>(*w, *g, where, [](const auto& w, const auto& g, const std::string& where) {
            SAME_FIELD(socketMode);
        });
        expectKind<QXPVMSoundDevice>(*w, *g, where, [](const auto& w, const auto& g, const std::string& where) {
            SAME_FIELD(outputDevice);
            SAME_FIELD(mixerDevice);
        });
        expectKind<QXPVMUSBDevice>(*w, *g, where, [](const auto& w, const auto& g, const std::string& where) {
            SAME_FIELD(autoconnectMode);
        });
    }
}

// The VM's stored settings, without what every commit changes.
std::map<std::string, std::string> storedSettings(const std::string& home)
{
    std::map<std::string, std::string> out;
    std::ifstream file(home + "config.tvs");
    std::string line;
    while (std::getline(file, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string key = line.substr(0, tab);
        if (key != "last_modified" && key != "last_modifier")
            out[key] = line.substr(tab + 1);
    }
    return out;
}

class RoundTripTest : public EnvWriteTest {
protected:
    QXPEnvConfig read()
    {
        QXPEnvConfig env;
        EXPECT_EQ(0, fillEnvConfig(m_vm, env)) << errorText();
        return env;
    }
};

// Write then read: every field both directions carry reads back as written.
TEST_F(RoundTripTest, WrittenConfigurationsReadBack)
{
    for (const Configuration& c : kConfigurations) {
        SCOPED_TRACE(c.name);
        const QXPEnvConfig want = c.make();
        ASSERT_EQ(0, write(want)) << errorText();
        const QXPEnvConfig got = read();
        expectSettingsReadBack(want, got);
        expectDevicesReadBack(want, got, home());
    }
}

// Read then write: writing back what was read changes nothing in the VM.
// Every stored setting keeps its value (a setting the VM held only as the
// server's default may now be stored with that value) and the VM reads the
// same as before.
TEST_F(RoundTripTest, ReadConfigurationsWriteBackUnchanged)
{
    for (const Configuration& c : kConfigurations) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, write(c.make())) << errorText();
        const std::map<std::string, std::string> before = storedSettings(home());
        const QXPEnvConfig first = read();
        ASSERT_EQ(0, write(first)) << errorText();
        const std::map<std::string, std::string> after = storedSettings(home());
        for (const auto& entry : before) {
            if (entry.first == "custom_property")
                continue;  // one text holding several values; compared through the read
            const auto it = after.find(entry.first);
            EXPECT_TRUE(it != after.end() && it->second == entry.second) << entry.first << "=" << entry.second;
        }
        for (const auto& entry : after) {
            // New keys hold what the server read for them before: 0, empty, or
            // its default CPU limit unit (percent, 3).
            if (!before.count(entry.first) && entry.first != "custom_property") {
                EXPECT_TRUE(entry.second == "0" || entry.second.empty() ||
                            (entry.first == "cpu_limit_type" && entry.second == "3"))
                    << entry.first << "=" << entry.second;
            }
        }
        // The commit stamps the VM's last-modified date (whole seconds), which
        // moves on whenever the write-back crosses a second.
        QXPEnvConfig again = read(), wanted = first;
        again.removeAttr(QXPEnvConfig::ID_LAST_MODIFIED_DATE);
        wanted.removeAttr(QXPEnvConfig::ID_LAST_MODIFIED_DATE);
        EXPECT_EQ(0, again.compare(wanted));
    }
}

// The guest system's exact code survives a read and write back, also where
// codes share a name or the vocabulary lacks the code; a different system is
// written with the lowest code of its name.
TEST_F(RoundTripTest, GuestSystemCodeIsKeptWhenItReadsTheSame)
{
    struct Case {
        unsigned code;
    } cases[] = {{0x913}, {0x702}, {0x555}};
    for (const Case& c : cases) {
        edit([&](QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setGuestOS(c.code)); });
        const uint64_t writes = sim().GetCallCount("TvlVmCfg_SetOsVersion");
        ASSERT_EQ(0, write(read())) << errorText();
        unsigned code = 0;
        ASSERT_EQ(0, stored()->getGuestOS(&code));
        EXPECT_EQ(c.code, code) << std::hex << c.code;
        EXPECT_EQ(writes, sim().GetCallCount("TvlVmCfg_SetOsVersion"));
    }
    QXPEnvConfig other;
    other.setOS(QXL::QXLOS("Windows", "Windows Server", "2008", nullptr));
    ASSERT_EQ(0, write(other)) << errorText();
    unsigned code = 0;
    ASSERT_EQ(0, stored()->getGuestOS(&code));
    EXPECT_EQ(0x901u, code);
}

// A VM device the read does not describe survives a write of what was read.
TEST_F(RoundTripTest, UndescribedDevicesSurviveReadAndWriteBack)
{
    edit([](QXPVirtualMachineConfig& cfg) {
        for (TVL_DEVICE_TYPE type : {TDE_GENERIC_PCI_DEVICE, TDE_GENERIC_SCSI_DEVICE, TDE_OPTICAL_DISK}) {
            QXPVirtualMachineDeviceSP d;
            ASSERT_EQ(0, cfg.createDevice(type, &d));
        }
    });
    ASSERT_EQ(3u, devices().size());
    ASSERT_EQ(0, write(read())) << errorText();
    std::vector<TVL_DEVICE_TYPE> types;
    for (const QXPVirtualMachineDeviceSP& d : devices())
        types.push_back(d->type());
    std::sort(types.begin(), types.end());
    EXPECT_EQ((std::vector<TVL_DEVICE_TYPE>{TDE_OPTICAL_DISK, TDE_GENERIC_PCI_DEVICE, TDE_GENERIC_SCSI_DEVICE}),
              types);
}

// What the read of a VM refuses, the write refuses first with the read's
// text, and nothing is written: a share address that does not parse (which
// would also have kept its password in clear) and a QoS entry without an id
// (which the read would take for the end of the list).
TEST_F(RoundTripTest, WhatTheReadWouldRefuseIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        std::function<QXPEnvConfig()> make;
        const char* text;
    };
    const auto withCdDescription = [](const char* description) {
        return [description] {
            auto cd = device<QXPVMOpticalDiskDevice>(1, "/isos/install.iso", 0);
            cd->description = std::string(description);
            QXPEnvConfig env = withDevices(QXPVMDeviceList{cd});
            env.setMemorySize(3000);
            return env;
        };
    };
    const auto withQoSes = [](std::set<QXL::QXLQoS> list) {
        return [list] {
            QXPEnvConfig env;
            env.setMemorySize(3000);
            env.setQoSes(QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>>(list));
            return env;
        };
    };
    const Case cases[] = {
        {"server only", withCdDescription("smb://files"), "Can't parse smb image path"},
        {"scheme only", withCdDescription("smb://"), "Can't parse smb image path"},
        {"user and password only", withCdDescription("smb://user:pw@"), "Can't parse smb image path"},
        {"password, no share", withCdDescription("SMB://user:pw@files"), "Can't parse smb image path"},
        {"QoS without id", withQoSes({qos("", 5, false)}), "QoS id must be specified"},
        {"QoS without id among others", withQoSes({qos("cpu", 900, true), qos("", 5, true)}),
         "QoS id must be specified"},
    };
    const QXPEnvConfig stored = read();
    const std::map<std::string, std::string> before = storedSettings(home());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t edits = calls("TvlVm_BeginEdit"), made = calls("TvlSrv_CreateVm");
        EXPECT_EQ(-7, write(c.make()));
        EXPECT_NE(std::string::npos, errorText().find(c.text)) << errorText();
        EXPECT_EQ(edits, calls("TvlVm_BeginEdit")) << "refused before the edit";

        QXP::QXPEnvMLocal manager;
        QXL::QXLEnvSP created;
        EXPECT_EQ(-7, manager.create(&created, c.make(), {}, false, QXL::QXLEID()));
        EXPECT_FALSE(created);
        EXPECT_EQ(made, calls("TvlSrv_CreateVm")) << "no VM is made";

        EXPECT_EQ(before, storedSettings(home()));
        EXPECT_EQ(0, read().compare(stored));
    }
    std::string config;
    ASSERT_EQ(0, QXL::file2str(home() + "config.tvs", config));
    EXPECT_EQ(std::string::npos, config.find("pw")) << "no password of a refused address is stored";

    // A share address that parses is written without its password and reads
    // back as its share path.
    ASSERT_EQ(0, write(withCdDescription("smb://user:pw@files/isos/disk.iso")())) << errorText();
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    ASSERT_EQ(0, read().getDevices(devices));
    ASSERT_TRUE(devices.isSpecified());
    ASSERT_EQ(1u, devices.get().size());
    EXPECT_EQ(QXP::QXPShareConnection::convertFromSamba("smb://user@files/isos/disk.iso").path,
              devices.get()[0]->sysName.get());
    ASSERT_EQ(0, QXL::file2str(home() + "config.tvs", config));
    EXPECT_EQ(std::string::npos, config.find(":pw@"));
}

}  // namespace
}  // namespace EnvWriteTest
