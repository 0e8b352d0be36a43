#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

#include "message_fixture.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using namespace QXP;

namespace {

// Writes the configuration as element 1185 of a request, goes through the text
// form, and reads it back as a new configuration.
QXPEnvConfig throughMessage(const QXPEnvConfig& config) {
    MessageGuard out(newMessage());
    QXL::QXLMessageIterator w(out.get());
    EXPECT_EQ(0, w.putObject(config, QXPEnvConfig::Writer(), 1185));
    MessageGuard in(newMessage());
    EXPECT_EQ(0, in->load(out->toString(), 0));
    QXL::QXLMessageIterator r(in.get());
    EXPECT_EQ(0, r.enterChild(1185));
    return QXPEnvConfig(&r);
}

template <class T>
struct Accessor {
    const char* name;
    int (QXPEnvConfig::*get)(T&) const;
    int (QXPEnvConfig::*set)(const T&);
};

#define QXP_ACCESSOR(Name) {#Name, &QXPEnvConfig::get##Name, &QXPEnvConfig::set##Name}

const Accessor<int> kInts[] = {
    QXP_ACCESSOR(AccessForOthers), QXP_ACCESSOR(AppInDockMode),      QXP_ACCESSOR(AutoStart),
    QXP_ACCESSOR(AutoStartDelay),  QXP_ACCESSOR(AutoStop),           QXP_ACCESSOR(BackgroundPriority),
    QXP_ACCESSOR(CPUAccelLevel),   QXP_ACCESSOR(CPUCount),           QXP_ACCESSOR(CPULimit),
    QXP_ACCESSOR(CPULimitMhz),     QXP_ACCESSOR(CPUMode),            QXP_ACCESSOR(CPUUnits),
    QXP_ACCESSOR(DockIconType),    QXP_ACCESSOR(ForegroundPriority), QXP_ACCESSOR(IoLimit),
    QXP_ACCESSOR(IoPriority),      QXP_ACCESSOR(MemorySize),         QXP_ACCESSOR(StartLoginMode),
    QXP_ACCESSOR(VNCMode),         QXP_ACCESSOR(VNCPort),            QXP_ACCESSOR(VideoMemorySize),
    QXP_ACCESSOR(WindowMode),
};
const Accessor<unsigned> kUnsigned[] = {QXP_ACCESSOR(IopsLimit)};
const Accessor<bool> kBools[] = {
    QXP_ACCESSOR(AdditionalScreenResolutionsEnabled),
    QXP_ACCESSOR(BootEfi),
    QXP_ACCESSOR(CloseAppOnShutdown),
    QXP_ACCESSOR(DiskCacheWriteBack),
    QXP_ACCESSOR(ExcludeDock),
    QXP_ACCESSOR(GuestSharingAutoMount),
    QXP_ACCESSOR(GuestSharingEnabled),
    QXP_ACCESSOR(HostSharingEnabled),
    QXP_ACCESSOR(HostSharingGlobal),
    QXP_ACCESSOR(HostSharingLocal),
    QXP_ACCESSOR(MultiDisplay),
    QXP_ACCESSOR(OSScreenResolutionInFullScreenModeEnabled),
    QXP_ACCESSOR(OfflineManagementEnabled),
    QXP_ACCESSOR(RateBound),
    QXP_ACCESSOR(RelocateTaskBar),
    QXP_ACCESSOR(ShowTaskBar),
    QXP_ACCESSOR(Template),
    QXP_ACCESSOR(ToolsAutoUpdateEnabled),
    QXP_ACCESSOR(UseDefaultAnswers),
    QXP_ACCESSOR(UserSharedFoldersEnabled),
};
const Accessor<std::string> kTexts[] = {
    QXP_ACCESSOR(HomePath),      QXP_ACCESSOR(Icon),        QXP_ACCESSOR(OriginSample),
    QXP_ACCESSOR(StartUserLogin), QXP_ACCESSOR(SystemFlags), QXP_ACCESSOR(VNCNetworkInterface),
    QXP_ACCESSOR(VNCPassword),
};
#undef QXP_ACCESSOR

// A distinct value per property, so two properties sharing an element show.
int intValue(size_t i) { return static_cast<int>(i) * 7 - 20; }
bool boolValue(size_t i) { return i % 3 != 0; }
std::string textValue(size_t i) { return "text <" + std::to_string(i) + "> & \"more\""; }

template <class T, size_t N, class V>
void expectNotGiven(const QXPEnvConfig& c, const Accessor<T> (&table)[N], const T& sentinel, V) {
    for (const auto& a : table) {
        T value = sentinel;
        EXPECT_NE(0, (c.*a.get)(value)) << a.name;
        EXPECT_EQ(sentinel, value) << a.name << ": untouched when not given";
    }
}

template <class T, size_t N, class V>
void setAll(QXPEnvConfig& c, const Accessor<T> (&table)[N], V value) {
    size_t i = 0;
    for (const auto& a : table) {
        EXPECT_EQ(0, (c.*a.set)(value(i))) << a.name;
        ++i;
    }
}

template <class T, size_t N, class V>
void expectAll(const QXPEnvConfig& c, const Accessor<T> (&table)[N], V value) {
    size_t i = 0;
    for (const auto& a : table) {
        T read{};
        EXPECT_EQ(0, (c.*a.get)(read)) << a.name;
        EXPECT_EQ(T(value(i)), read) << a.name;
        ++i;
    }
}

TEST(EnvConfig, EveryPropertyFollowsTheGetterSetterConventionAndTravels) {
    QXPEnvConfig config(static_cast<const QXL::QXLMessageIterator*>(nullptr));
    expectNotGiven(config, kInts, 12345, 0);
    expectNotGiven(config, kUnsigned, 12345u, 0);
    expectNotGiven(config, kBools, true, 0);
    expectNotGiven(config, kTexts, std::string("untouched"), 0);

    setAll(config, kInts, intValue);
    setAll(config, kUnsigned, [](size_t) { return 4000000000u; });
    setAll(config, kBools, boolValue);
    setAll(config, kTexts, textValue);

    for (const QXPEnvConfig& c : {config, throughMessage(config), QXPEnvConfig(config)}) {
        expectAll(c, kInts, intValue);
        expectAll(c, kUnsigned, [](size_t) { return 4000000000u; });
        expectAll(c, kBools, boolValue);
        expectAll(c, kTexts, textValue);
    }
    // A setter replaces the value, it does not add a second one.
    EXPECT_EQ(0, config.setCPUCount(8));
    int cpus = 0;
    EXPECT_EQ(0, throughMessage(config).getCPUCount(cpus));
    EXPECT_EQ(8, cpus);
}

TEST(EnvConfig, WriteOnlyAndReadOnlySettings) {
    QXPEnvConfig config;
    EXPECT_EQ(0, config.setLastModifiedDate("2026-12-12 18:00:00"));
    EXPECT_EQ(0, config.setLastModifierName("admin"));
    EXPECT_EQ(0, config.setServerHostName("host1"));
    EXPECT_EQ(0, config.setToolsStatus(2));
    EXPECT_EQ(0, config.setVNCStarted(true));
    int tools = 0;
    EXPECT_EQ(0, throughMessage(config).getIntAttr(QXPEnvConfig::ID_TOOLS_STATUS, tools));
    EXPECT_EQ(2, tools);

    std::string password = "untouched";
    EXPECT_NE(0, config.getStartUserPassword(password));
    EXPECT_EQ("untouched", password);
    EXPECT_NE(0, config.getSidRegenerate());
    EXPECT_EQ(0, config.setBoolAttr(QXPEnvConfig::ID_SID_REGENERATE, false));
    EXPECT_NE(0, config.getSidRegenerate());
    EXPECT_EQ(0, config.setBoolAttr(QXPEnvConfig::ID_SID_REGENERATE, true));
    EXPECT_EQ(0, throughMessage(config).getSidRegenerate());
    EXPECT_EQ(0, config.setStringAttr(QXPEnvConfig::ID_START_USER_PASSWORD, "pw"));
    EXPECT_EQ(0, config.getStartUserPassword(password));
    EXPECT_EQ("pw", password);
}

QXPVMDeviceList sampleDevices() {
    auto hdd = boost::make_shared<QXPVMHardDiskDevice>();
    hdd->sysName.set("/vm/a.hdd");
    hdd->diskSize.set(32768);
    hdd->createImage.set(true);
    auto cd = boost::make_shared<QXPVMOpticalDiskDevice>();
    cd->emulationType = 1;
    cd->sysName.set("/mnt/share/f.iso");
    cd->description.set("smb://bob@srv/share/f.iso");
    cd->shareUser.set("bob");
    auto net = boost::make_shared<QXPVMNetworkDevice>();
    net->macAddress.set("001C42000001");
    net->addresses.set({QXL::QXLIPAddress("10.1.1.1", "255.255.0.0")});
    return {hdd, cd, boost::make_shared<QXPVMSCSIDevice>(), boost::make_shared<QXPVMPCIDevice>(), net};
}

TEST(EnvConfig, DevicesAreAnOptionalListThatTravelsWithTheConfiguration) {
    QXPEnvConfig config;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    devices.set(QXPVMDeviceList(3));
    EXPECT_EQ(0, config.getDevices(devices));
    EXPECT_FALSE(devices.isSpecified());  // not given: 0, unspecified

    devices.set(sampleDevices());
    ASSERT_EQ(0, config.setDevices(devices));
    QXPEnvConfig back = throughMessage(config);
    QXL::QXLOptionalProperty<QXPVMDeviceList> read;
    ASSERT_EQ(0, back.getDevices(read)) << QXL::getErrorMessage();
    ASSERT_TRUE(read.isSpecified());
    ASSERT_EQ(5u, read.get().size());
    EXPECT_TRUE(dynamic_cast<QXPVMHardDiskDevice*>(read.get()[0].get()));
    EXPECT_TRUE(dynamic_cast<QXPVMSCSIDevice*>(read.get()[2].get()));
    EXPECT_TRUE(dynamic_cast<QXPVMPCIDevice*>(read.get()[3].get()));
    auto& net = dynamic_cast<QXPVMNetworkDevice&>(*read.get()[4]);
    EXPECT_EQ("001C42000001", net.macAddress.get());
    EXPECT_EQ("10.1.1.1", net.addresses.get().at(0).address);
    EXPECT_EQ("smb://bob@srv/share/f.iso", read.get()[1]->description.get());
    EXPECT_EQ(1, read.get()[1]->emulationType);

    // Read twice, the records are new objects each time.
    QXL::QXLOptionalProperty<QXPVMDeviceList> again;
    ASSERT_EQ(0, back.getDevices(again));
    EXPECT_NE(read.get()[0].get(), again.get()[0].get());

    devices.set(QXPVMDeviceList());
    ASSERT_EQ(0, config.setDevices(devices));
    ASSERT_EQ(0, throughMessage(config).getDevices(read));
    EXPECT_TRUE(read.isSpecified());
    EXPECT_TRUE(read.get().empty());

    ASSERT_EQ(0, config.setDevices(QXL::QXLOptionalProperty<QXPVMDeviceList>()));
    ASSERT_EQ(0, config.getDevices(read));
    EXPECT_FALSE(read.isSpecified());
}

TEST(EnvConfig, AnUnknownDeviceKindIsRefusedAndNothingIsHalfWritten) {
    // A request whose device list holds a kind no reader knows.
    MessageGuard m(newMessage());
    QXL::QXLMessageIterator it(m.get());
    it.addChild(1185);
    it.addChild(static_cast<int>(QXPEnvConfig::ID_DEVICES));
    it.addChild(static_cast<int>(QXPEnvConfig::ID_DEVICE));
    it.setTypeName(QXPTypesNamespace, "vm_hard_diskType");
    it.leaveChild();
    it.addChild(static_cast<int>(QXPEnvConfig::ID_DEVICE));
    it.setTypeName(QXPTypesNamespace, "vm_tape_driveType");
    it.reset();
    it.enterChild(1185);
    QXPEnvConfig config(&it);
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    devices.set(QXPVMDeviceList(2));
    QXL::clearErrorMessage();
    EXPECT_NE(0, config.getDevices(devices));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("Unknown VM device kind 'http"));
    EXPECT_EQ(2u, devices.get().size());  // untouched

    // A list with an empty entry is not written at all: the list there stays.
    QXPEnvConfig target;
    QXL::QXLOptionalProperty<QXPVMDeviceList> broken;
    broken.set({boost::make_shared<QXPVMUSBDevice>(), QXPVMDeviceSP()});
    EXPECT_NE(0, target.setDevices(broken));
    EXPECT_EQ(0, target.getDevices(devices));
    EXPECT_FALSE(devices.isSpecified());
    QXL::QXLOptionalProperty<QXPVMDeviceList> good;
    good.set(sampleDevices());
    ASSERT_EQ(0, target.setDevices(good));
    EXPECT_NE(0, target.setDevices(broken));
    ASSERT_EQ(0, target.getDevices(devices));
    EXPECT_EQ(5u, devices.get().size());
}

TEST(EnvConfig, CompareTellsConfigurationsApart) {
    QXPEnvConfig a, b;
    EXPECT_EQ(0, a.compare(b));
    a.setMemorySize(1024);
    EXPECT_NE(0, a.compare(b));
    b.setMemorySize(1024);
    EXPECT_EQ(0, a.compare(b));
    EXPECT_EQ(0, a.compare(throughMessage(a)));
    b.setTemplate(true);
    EXPECT_NE(0, a.compare(b));
    a.setTemplate(true);
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    devices.set(sampleDevices());
    a.setDevices(devices);
    EXPECT_NE(0, a.compare(b));
    b.setDevices(devices);
    EXPECT_EQ(0, a.compare(b));
    static_cast<QXPVMHardDiskDevice&>(*devices.get()[0]).diskSize.set(1);
    b.setDevices(devices);
    EXPECT_NE(0, a.compare(b));
}

// The configuration events compare a VM's configuration with the one read
// before: a change of any one property alone must tell them apart, also after
// the old one went through its text form.
template <class T, size_t N, class V, class Other>
void expectEachAloneDiffers(const QXPEnvConfig& base, const Accessor<T> (&table)[N], V value, Other other) {
    size_t i = 0;
    for (const auto& a : table) {
        QXPEnvConfig changed(base);
        EXPECT_EQ(0, changed.compare(base)) << a.name << ": a copy is equal";
        EXPECT_EQ(0, (changed.*a.set)(other(value(i)))) << a.name;
        EXPECT_NE(0, changed.compare(base)) << a.name;
        EXPECT_NE(0, base.compare(changed)) << a.name;
        EXPECT_NE(0, throughMessage(base).compare(changed)) << a.name;
        ++i;
    }
}

TEST(EnvConfig, CompareSeesEveryPropertyChangedAlone) {
    QXPEnvConfig base;
    setAll(base, kInts, intValue);
    setAll(base, kUnsigned, [](size_t) { return 4000000000u; });
    setAll(base, kBools, boolValue);
    setAll(base, kTexts, textValue);
    expectEachAloneDiffers(base, kInts, intValue, [](int v) { return v + 1; });
    expectEachAloneDiffers(base, kUnsigned, [](size_t) { return 4000000000u; }, [](unsigned v) { return v - 1; });
    expectEachAloneDiffers(base, kBools, boolValue, [](bool v) { return !v; });
    expectEachAloneDiffers(base, kTexts, textValue, [](const std::string& v) { return v + "x"; });
}

TEST(EnvConfig, CopiesAreIndependentAndKeepTheFrameworkFields) {
    QXPEnvConfig a;
    a.setName(QXL::QXLOptionalProperty<std::string>("vm1"));
    a.setCPUCount(2);
    QXPEnvConfig copy(a);
    copy.setCPUCount(4);
    int cpus = 0;
    a.getCPUCount(cpus);
    EXPECT_EQ(2, cpus);

    QXPEnvConfig fromBase(static_cast<const QXL::QXLEnvConfig&>(a));
    QXL::QXLOptionalProperty<std::string> name;
    EXPECT_EQ(0, fromBase.getName(name));
    EXPECT_EQ("vm1", name.get());
    EXPECT_EQ(0, fromBase.getCPUCount(cpus));
    EXPECT_EQ(2, cpus);
}

TEST(EnvConfig, OfflineServicesAndRatesAreOptionalContainers) {
    QXPEnvConfig config;
    QXL::QXLOptionalProperty<std::set<std::string>> services;
    QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>> rates;
    EXPECT_EQ(0, config.getOfflineServices(services));
    EXPECT_FALSE(services.isSpecified());
    EXPECT_EQ(0, config.getRatesList(rates));
    EXPECT_FALSE(rates.isSpecified());

    services.set({"ssh", "http"});
    rates.set({QXL::QXLInterfaceRate(1, 1000000), QXL::QXLInterfaceRate(2, 5)});
    ASSERT_EQ(0, config.setOfflineServices(services));
    ASSERT_EQ(0, config.setRatesList(rates));
    QXPEnvConfig back = throughMessage(config);
    QXL::QXLOptionalProperty<std::set<std::string>> s2;
    QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>> r2;
    ASSERT_EQ(0, back.getOfflineServices(s2));
    ASSERT_EQ(0, back.getRatesList(r2));
    EXPECT_EQ(services.get(), s2.get());
    EXPECT_EQ(rates.get(), r2.get());

    services.set({});
    ASSERT_EQ(0, config.setOfflineServices(services));
    ASSERT_EQ(0, throughMessage(config).getOfflineServices(s2));
    EXPECT_TRUE(s2.isSpecified());
    EXPECT_TRUE(s2.get().empty());
}

TEST(EnvConfig, WriterNamesItsTypeAndTheRecordReadsBackAsThePluginsOwn) {
    MessageGuard m(newMessage());
    QXL::QXLMessageIterator it(m.get());
    QXPEnvConfig config;
    config.setHomePath("/vm/one");
    ASSERT_EQ(0, it.putObject(config, QXPEnvConfig::Writer(), 1185));
    ASSERT_EQ(0, it.enterChild(1185));
    EXPECT_NE(std::string::npos, it.getTypeName().find("venv_configType"));
    it.reset();

    EXPECT_EQ("talvane", QXPEnv::type);
    QXL::QXLEID eid;
    eid.generate();
    QXL::QXLEnvSP env(new QXPEnv(eid, QXPEnvConfigSP(new QXPEnvConfig(config))));
    ASSERT_EQ(0, it.putObject(env, QXL::QXLWriterDerived<QXL::QXLEnv>(), 1624));
    MessageGuard in(newMessage());
    ASSERT_EQ(0, in->load(m->toString(), 0));
    QXL::QXLMessageIterator r(in.get());
    ASSERT_EQ(0, r.enterChild(1624));
    QXL::QXLEnvSP read;
    ASSERT_EQ(0, QXL::QXLReaderDerived<QXL::QXLEnv>(false)(r, read));
    ASSERT_TRUE(dynamic_cast<QXPEnv*>(read.get()));
    EXPECT_EQ(eid.toString(), read->getEID().toString());
    auto vmConfig = boost::dynamic_pointer_cast<QXPEnvConfig>(read->getConfig());
    ASSERT_TRUE(vmConfig);
    std::string home;
    EXPECT_EQ(0, vmConfig->getHomePath(home));
    EXPECT_EQ("/vm/one", home);
}

}  // namespace

// Reading a configuration refuses a field that is there but does not read as
// its type, names its element, and leaves the configuration as it was; a
// value that reads is taken.
TEST(EnvConfig, TheReaderRefusesAValueThatDoesNotReadAndNamesItsElement) {
    typedef QXPEnvConfig E;
    struct Case {
        int id;
        const char* text;
        bool reads;
    };
    const Case cases[] = {
        {E::ID_MEMORY_SIZE, "abc", false},
        {E::ID_MEMORY_SIZE, "1e9", false},
        {E::ID_MEMORY_SIZE, "0x10", false},
        {E::ID_MEMORY_SIZE, "2147483648", false},
        {E::ID_MEMORY_SIZE, "-2147483649", false},
        {E::ID_MEMORY_SIZE, "", false},
        {E::ID_MEMORY_SIZE, "2147483647", true},
        {E::ID_MEMORY_SIZE, "-1", true},
        {E::ID_MEMORY_SIZE, " 512 ", true},
        // Stored unsigned by the host: negative does not fit.
        {E::ID_CPU_UNITS, "-1", false},
        {E::ID_IO_PRIORITY, "-1", false},
        {E::ID_IO_LIMIT, "-5", false},
        {E::ID_CPU_LIMIT, "-1", false},
        {E::ID_CPU_LIMIT_MHZ, "-1", false},
        {E::ID_CPU_UNITS, "1000", true},
        {E::ID_IOPS_LIMIT, "-1", false},
        {E::ID_IOPS_LIMIT, "4294967296", false},
        {E::ID_IOPS_LIMIT, "4294967295", true},
        {E::ID_BOOT_EFI, "yes", false},
        {E::ID_BOOT_EFI, "true", true},
        {E::ID_SID_REGENERATE, "2", false},
        {QXL::QXLVEnvConfig::ID_DISABLED, "maybe", false},
        {QXL::QXLVEnvConfig::ID_DISABLED, "0", true},
        {E::ID_HOME_PATH, "abc", true},
    };
    for (const Case& c : cases) {
        MessageGuard m(newMessage());
        QXL::QXLMessageIterator it(m.get());
        ASSERT_EQ(0, it.addChild(1185));
        ASSERT_EQ(0, it.putValue(std::string("web-01"), QXL::QXLEnvConfig::ID_NAME));
        ASSERT_EQ(0, it.putValue(std::string(c.text), c.id));

        QXPEnvConfig config;
        ASSERT_EQ(0, config.setMemorySize(64));
        const QXPEnvConfig before(config);
        QXL::clearErrorMessage();
        const int read = it.getObj(config, 0);
        if (c.reads) {
            EXPECT_EQ(0, read) << c.id << " '" << c.text << "': " << QXL::getErrorMessage();
            EXPECT_TRUE(config.hasAttr(c.id));
            continue;
        }
        EXPECT_NE(0, read) << c.id << " '" << c.text << "'";
        const std::string why = QXL::getErrorMessage();
        EXPECT_NE(std::string::npos, why.find("element " + std::to_string(c.id) + " ")) << why;
        EXPECT_NE(std::string::npos, why.find(std::string("\"") + c.text + "\"")) << why;
        EXPECT_TRUE(config.isEqual(before)) << c.id << " '" << c.text << "': the configuration changed";
    }
}

TEST(EnvConfig, TheReaderRefusesRecordsAndListsThatDoNotRead) {
    typedef QXPEnvConfig E;
    struct Case {
        int list;
        int item;
        int field;  // 0: the item's own value
        const char* text;
    };
    const Case cases[] = {
        {QXL::QXLVEnvConfig::ID_QOS, QXL::QXLVEnvConfig::ID_QOS, 3, "lots"},
        {E::ID_DEVICES, E::ID_DEVICE, 0, "not a device"},
        {E::ID_RATE, E::ID_RATE, 1, "x"},
        {QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID, 0, 0, "not-a-guid"},
    };
    for (const Case& c : cases) {
        MessageGuard m(newMessage());
        QXL::QXLMessageIterator it(m.get());
        ASSERT_EQ(0, it.addChild(1185));
        if (c.item != 0 && c.item != c.list) {
            it.addChild(c.list);
            it.addChild(c.item);
        } else {
            it.addChild(c.list);
        }
        if (c.field != 0)
            it.putValue(std::string(c.text), c.field);
        else
            it.putValue(std::string(c.text), 0);
        it.reset();
        QXPEnvConfig config;
        QXL::clearErrorMessage();
        EXPECT_NE(0, it.getObj(config, 1185)) << c.list;
        const std::string why = QXL::getErrorMessage();
        EXPECT_NE(std::string::npos, why.find("element " + std::to_string(c.list) + " ")) << why;
        EXPECT_FALSE(config.hasAttr(c.list));
    }
}
