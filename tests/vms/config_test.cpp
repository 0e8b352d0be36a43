// VM configuration settings: every table setting round-trips through the
// server, and the settings with rules of their own keep them.
#include "vms_support.h"

#include <QXL/QXLInstance.h>

#include <functional>

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineConfig;
using QXP::QXPVirtualMachineConfigSP;
using QXP::QXPVirtualMachineSP;
using ServerTest::kRefused;

// A value that differs from a new VM's default, per setting type.
template <class T>
T changed(const char*) {
    // Numeric and enum settings take 2, a bool takes true and a string takes a text holding the
    // setting's name, so string settings differ from each other as well as from a new VM's
    // defaults.
    return static_cast<T>(2);
}
template <>
bool changed<bool>(const char*) {
    return true;
}
template <>
std::string changed<std::string>(const char* name) {
    return std::string("value of ") + name;
}

// One table row: the getter's name for failure messages, a setter writing changed<T> and a check
// reading it back.
struct Setting {
    const char* name;
    std::function<TVL_RESULT(QXPVirtualMachineConfig&)> set;
    // True when the stored value reads back.
    std::function<bool(const QXPVirtualMachineConfig&)> check;
};

// Every setting with an SDK getter and setter in the table.
std::vector<Setting> tableSettings() {
    std::vector<Setting> settings;
// Each full entry of the .def file becomes one Setting; only the type and the getter and setter
// names are used, and the SDK names and titles are ignored.
#define QXP_VMCFG(T, get, set, sdkGet, sdkSet, getTitle, setTitle)                                      \
    settings.push_back({#get, [](QXPVirtualMachineConfig& c) { return c.set(changed<T>(#get)); },       \
                        [](const QXPVirtualMachineConfig& c) {                                          \
                            T value = T();                                                              \
                            return c.get(&value) == 0 && value == changed<T>(#get);                     \
                        }});
// Stub and read-only entries expand to nothing, so only settings with both directions enter the
// table; store entries count as full ones.
#define QXP_VMCFG_STUB(T, get, set)
#define QXP_VMCFG_READ(T, get, sdkGet, getTitle)
#define QXP_VMCFG_STORE QXP_VMCFG
#include "QXPVirtualMachineConfigSettings.def"
#undef QXP_VMCFG
#undef QXP_VMCFG_STUB
#undef QXP_VMCFG_READ
#undef QXP_VMCFG_STORE
    return settings;
}

class ConfigTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        // m_vm is the VM every test here edits and reads back.
        m_vm = seedVm();
    }
    // A fresh configuration of the VM as the server holds it.
    QXPVirtualMachineConfigSP stored() { return config(m_vm); }

    QXPVirtualMachineSP m_vm;
};

TEST_F(ConfigTest, EveryTableSettingRoundTripsThroughACommit) {
    const std::vector<Setting> settings = tableSettings();
    // An empty table would let the next loops pass without checking anything.
    ASSERT_FALSE(settings.empty());
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
        for (const Setting& s : settings)
            EXPECT_EQ(0, s.set(cfg)) << s.name << ": " << errorText();
    });
    // Read from a configuration fetched after the edit, so a value that lived only in the editing
    // object fails the check.
    QXPVirtualMachineConfigSP cfg = stored();
    for (const Setting& s : settings)
        EXPECT_TRUE(s.check(*cfg)) << s.name;
}

TEST_F(ConfigTest, RecordsAndCredentialsRoundTrip) {
    edit(m_vm, [this](QXPVirtualMachineConfig& cfg) {
        TVL_CPULIMIT_DATA cpu{500, TCL_MHZ};
        ASSERT_EQ(0, cfg.setCPULimitEx(&cpu)) << errorText();
        ASSERT_EQ(0, cfg.setIoLimit(2048));
        // Only the login is read back below; the password is not checked.
        ASSERT_EQ(0, cfg.setStartUserCredentials("operator", "start-secret")) << errorText();
    });
    QXPVirtualMachineConfigSP cfg = stored();
    TVL_CPULIMIT_DATA cpu{};
    ASSERT_EQ(0, cfg->getCPULimitEx(&cpu));
    EXPECT_EQ(500u, cpu.value);
    EXPECT_EQ(TCL_MHZ, cpu.type);
    unsigned io = 0;
    EXPECT_EQ(0, cfg->getIoLimit(&io));
    EXPECT_EQ(2048u, io);
    std::string login;
    EXPECT_EQ(0, cfg->getStartUserLogin(&login));
    EXPECT_EQ("operator", login);
}

// The host sharing signs have no SDK call: they read false and take only
// false (which changes nothing); any other value is refused, not taken as
// done. A setter the SDK has reaches it: the empty handle is refused there.
TEST_F(ConfigTest, StubsReadFalseAndTakeOnlyFalse) {
    // Built straight from the VM instead of through config(); the sharing stubs answer without the
    // SDK, so they still work on it.
    QXP::QXPVirtualMachineConfig empty(m_vm);
    EXPECT_EQ(0, empty.setHostSharingLocal(false));
    EXPECT_EQ(0, empty.setHostSharingGlobal(false));
    EXPECT_LT(empty.setHostSharingLocal(true), 0);
    EXPECT_NE(std::string::npos, errorText().find("the host has no way to change this setting")) << errorText();
    EXPECT_LT(empty.setHostSharingGlobal(true), 0);
    bool value = true;
    EXPECT_EQ(0, empty.getHostSharingLocal(&value));
    EXPECT_FALSE(value);
    // The counter shows that the guest sharing setter does call the SDK once and fails there,
    // unlike the host stubs.
    const uint64_t before = calls("TvlVmCfg_SetGuestSharingEnabled");
    EXPECT_LT(empty.setGuestSharingEnabled(true), 0);
    EXPECT_EQ(before + 1, calls("TvlVmCfg_SetGuestSharingEnabled"));
    std::string name = "kept?";
    // A failed read also clears the output, so "kept?" becomes empty.
    EXPECT_LT(empty.getName(&name), 0);
    EXPECT_EQ("", name);
}

TEST_F(ConfigTest, StrictFlagsCountOnlyOneAsTrue) {
    edit(m_vm, [](QXPVirtualMachineConfig& cfg) {
        // Written through the raw SDK so that a value other than 0 and 1 can be stored: EFI stored
        // as 2 reads false below, while the rate bound stored as 1 reads true.
        ASSERT_EQ(0, QXP::SDK.TvlVmCfg_SetEfiEnabled(cfg.handle(), 2));
        ASSERT_EQ(0, QXP::SDK.TvlVmCfg_SetRateBound(cfg.handle(), 1));
    });
    bool efi = true, bound = false;
    QXPVirtualMachineConfigSP cfg = stored();
    EXPECT_EQ(0, cfg->getBootEfi(&efi));
    EXPECT_FALSE(efi);
    EXPECT_EQ(0, cfg->getRateBound(&bound));
    EXPECT_TRUE(bound);
}

TEST_F(ConfigTest, MissingFunctionsCountAsSuccessOnlyForEfiAndIops) {
    QXPVirtualMachineConfigSP cfg = stored();
    // From here each listed SDK function answers unsupported.
    for (const char* f : {"TvlVmCfg_IsEfiEnabled", "TvlVmCfg_SetEfiEnabled", "TvlVmCfg_GetIopsLimit",
                          "TvlVmCfg_SetIopsLimit", "TvlVmCfg_IsRateBound"})
        ASSERT_EQ(0, sim().FailFunction(f, TVL_ERR_UNSUPPORTED_FUNCTION, 1, TVLSIM_ALWAYS));
    bool efi = true;
    unsigned iops = 7;
    bool bound = true;
    // For EFI and the IOPS limit, unsupported counts as success: reads give false and 0, and
    // writes return 0.
    EXPECT_EQ(0, cfg->getBootEfi(&efi));
    EXPECT_FALSE(efi);
    EXPECT_EQ(0, cfg->setBootEfi(true));
    EXPECT_EQ(0, cfg->getIopsLimit(&iops));
    EXPECT_EQ(0u, iops);
    EXPECT_EQ(0, cfg->setIopsLimit(5));
    // The rate bound gets no such pass and returns the SDK's error.
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION, cfg->getRateBound(&bound));
    EXPECT_TRUE(bound) << "untouched on failure";
}

TEST_F(ConfigTest, HomeDirIsTheHomePathUpToItsLastSeparator) {
    QXPVirtualMachineConfigSP cfg = stored();
    std::string path, dir;
    ASSERT_EQ(0, cfg->getHomePath(&path));
    ASSERT_EQ(0, cfg->getHomeDir(&dir));
    // Taken together: dir ends in '/', starts the path, and no '/' follows it; a path "/a/b/c.xml"
    // would give "/a/b/".
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ('/', dir.back());
    EXPECT_EQ(0u, path.find(dir));
    EXPECT_EQ(std::string::npos, path.find('/', dir.size()));
}

TEST_F(ConfigTest, UuidIsReadAndWrittenBraced) {
    QXL::QXLGUID uuid;
    ASSERT_EQ(0, stored()->getUuid(uuid));
    EXPECT_EQ(eid(kVmA), uuid);

    // Inside an edit that is never committed (a registered VM keeps its id).
    QXP::QXPVmConfigEdit edit(*m_vm);
    ASSERT_EQ(0, edit.begin(nullptr));
    QXPVirtualMachineConfigSP cfg = config(m_vm);
    ASSERT_EQ(0, cfg->setUuid(QXL::QXLGUID(7, 7))) << errorText();
    std::string text;
    // The raw SDK text shows the braced form: QXLGUID(7, 7) puts its first part in the third group
    // and its second in the last.
    ASSERT_EQ(0, QXP::SDK.propertyFromSDK(text, QXP::SDK.TvlVmCfg_GetUuid, cfg->handle(), "uuid"));
    EXPECT_EQ("{00000000-0000-0007-0000-000000000007}", text);
    ASSERT_EQ(0, cfg->getUuid(uuid));
    // Reading back through the wrapper gives the same id again.
    EXPECT_EQ(QXL::QXLGUID(7, 7), uuid);
}

TEST_F(ConfigTest, OfflineServicesAreSpecifiedOnlyWhenThereAreSome) {
    QXL::QXLOptionalProperty<std::set<std::string>> services;
    ASSERT_EQ(0, stored()->getOfflineServices(&services)) << errorText();
    // With no services stored the property is unspecified, not an empty set.
    EXPECT_FALSE(services.isSpecified());
    edit(m_vm, [](QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setOfflineServices({"ssh", "rdp"})); });
    ASSERT_EQ(0, stored()->getOfflineServices(&services)) << errorText();
    ASSERT_TRUE(services.isSpecified());
    // The set is ordered, so "ssh", "rdp" come back as "rdp", "ssh".
    EXPECT_EQ((std::set<std::string>{"rdp", "ssh"}), services.get());
}

TEST_F(ConfigTest, NetworkRatesKeepTheirLow32Bits) {
    const QXL::QXLInterfaceRateList rates = {QXL::QXLInterfaceRate(1, 100),
                                             QXL::QXLInterfaceRate(2, (1ll << 32) + 5)};
    edit(m_vm, [&](QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setRatesList(rates)) << errorText(); });
    // Filled with a stale entry beforehand, so the check also shows that the read replaces the
    // list instead of appending to it.
    QXL::QXLInterfaceRateList read = {QXL::QXLInterfaceRate(9, 9)};
    ASSERT_EQ(0, stored()->getRatesList(&read)) << errorText();
    EXPECT_EQ((QXL::QXLInterfaceRateList{QXL::QXLInterfaceRate(1, 100), QXL::QXLInterfaceRate(2, 5)}), read);

    ASSERT_EQ(0, sim().FailFunction("TvlNetworkRate_GetClassId", TVL_ERR_FAILURE, 2, 1));
    EXPECT_EQ(TVL_ERR_FAILURE, stored()->getRatesList(&read));
    EXPECT_EQ(2u, read.size()) << "the old list stays";
}

TEST_F(ConfigTest, VncAnyAddressInAutoModeReadsAsTheAgentsAddress) {
    struct Restore {
        // Clears the agent address on every way out of the test, including an ASSERT that returns
        // early.
        ~Restore() { QXL::setConfigAgentAccessAddress(""); }
    } restore;
    QXL::setConfigAgentAccessAddress("127.0.0.7");
    struct Case {
        TVL_VM_REMOTE_DISPLAY_MODE mode;
        const char* stored;
        const char* read;
    };
    for (const Case& c : {Case{TRD_AUTO, "0.0.0.0", "127.0.0.7"}, Case{TRD_AUTO, "127.0.0.1", "127.0.0.1"},
                          Case{TRD_MANUAL, "0.0.0.0", "0.0.0.0"}}) {
        SCOPED_TRACE(c.stored);
        edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
            ASSERT_EQ(0, cfg.setVNCMode(c.mode));
            ASSERT_EQ(0, cfg.setVNCNetworkInterface(c.stored));
        });
        std::string address;
        EXPECT_EQ(0, stored()->getVNCNetworkInterface(&address)) << errorText();
        EXPECT_EQ(c.read, address);
    }
    // With no agent address set, the auto-mode any-address has nothing to turn into, so the read
    // is refused.
    QXL::setConfigAgentAccessAddress("");
    edit(m_vm, [](QXPVirtualMachineConfig& cfg) {
        ASSERT_EQ(0, cfg.setVNCMode(TRD_AUTO));
        ASSERT_EQ(0, cfg.setVNCNetworkInterface("0.0.0.0"));
    });
    std::string address;
    EXPECT_EQ(kRefused, stored()->getVNCNetworkInterface(&address));
    EXPECT_NE(std::string::npos, errorText().find("Can't determine IP address")) << errorText();
}

// A failing I/O limit read or write answers with the SDK's text, as every
// other setting does (a request failing there must not answer an empty text).
TEST_F(ConfigTest, IoLimitFailuresCarryTheSdksText) {
    QXPVirtualMachineConfigSP cfg = stored();
    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetIoLimit", TVL_ERR_FAILURE, 1, 1));
    // A stale message is set first, so the prefix check below cannot pass on leftover text.
    QXL::setErrorMessage("before");
    unsigned limit = 9;
    EXPECT_EQ(TVL_ERR_FAILURE, cfg->getIoLimit(&limit));
    EXPECT_EQ(0u, limit) << "the record's value word is always stored";
    // rfind with start 0 finds the text only at position 0, so this checks that the message begins
    // with it.
    EXPECT_EQ(0u, errorText().rfind("Can't get Virtual Machine I/O limit", 0)) << errorText();

    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_SetIoLimit", TVL_ERR_FAILURE, 1, 1));
    QXL::setErrorMessage("before");
    EXPECT_EQ(TVL_ERR_FAILURE, cfg->setIoLimit(5));
    EXPECT_EQ(0u, errorText().rfind("Can't set Virtual Machine I/O limit", 0)) << errorText();
}

}  // namespace
}  // namespace VmTest
