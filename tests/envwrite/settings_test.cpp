// The general settings of a configuration write: what a full and a partial
// write store, the QoS list, the start options, the access check, the
// remote-desktop start, and failures.
#include "envwrite_support.h"

#include <QXL/QXLValueTypes.h>
#include "../support/vm_state.h"

namespace EnvWriteTest {
namespace {

using QXP::QXPEnvConfig;
using QXP::QXPEnvMLocal;
using QXP::QXPVirtualMachineConfig;
using QXP::QXPVirtualMachineConfigSP;

template <class T>
T get(const QXPVirtualMachineConfig& config, TVL_RESULT (QXPVirtualMachineConfig::*getter)(T*) const)
{
    T value = T();
    EXPECT_EQ(0, (config.*getter)(&value)) << QXL::getErrorMessage();
    return value;
}

TVL_CPULIMIT_DATA cpuLimit(const QXPVirtualMachineConfig& config)
{
    TVL_CPULIMIT_DATA limit = {0, 0};
    EXPECT_EQ(0, config.getCPULimitEx(&limit));
    return limit;
}

std::string qos(const QXPVirtualMachineConfig& config, const std::string& key)
{
    std::string value;
    EXPECT_EQ(0, config.getCustomProperty("qoses", key, &value));
    return value;
}

QXL::QXLQoS makeQoS(const char* id, long long hard, const long long* soft = nullptr)
{
    QXL::QXLQoS q(id);
    q.hard = hard;
    if (soft)
        q.soft = *soft;
    return q;
}

typedef EnvWriteTest SettingsTest;

// Every general setting a request gives reaches the stored configuration.
TEST_F(SettingsTest, FullWriteStoresEveryGivenSetting)
{
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("renamed"));
    env.setDescription(QXL::QXLOptionalProperty<std::string>("the description"));
    env.setHostname(QXL::QXLOptionalProperty<std::string>("guest-host"));
    env.setMemorySize(2048);
    env.setVideoMemorySize(64);
    env.setCPUCount(4);
    env.setCPUUnits(250);
    env.setIoPriority(6);
    env.setIoLimit(5000);
    env.setIopsLimit(300);
    env.setCPULimit(40);
    env.setCPUAccelLevel(1);
    env.setAutoStart(1);
    env.setAutoStartDelay(30);
    env.setAutoStop(1);
    env.setWindowMode(1);
    env.setShowTaskBar(false);
    env.setMultiDisplay(true);
    env.setDiskCacheWriteBack(true);
    env.setSystemFlags("flag=1");
    env.setIcon("icon.png");
    env.setVNCMode(1);
    env.setVNCPort(5905);
    env.setVNCPassword("vnc-secret");
    env.setRateBound(true);
    env.setBootEfi(true);
    env.setOriginSample("sample-a");
    env.setOfflineServices(QXL::QXLOptionalProperty<std::set<std::string>>(std::set<std::string>{"ssh", "rdp"}));
    const long long soft = 10;
    env.setQoSes(QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>>(
        std::set<QXL::QXLQoS>{makeQoS("cpu", 90, &soft), makeQoS("disk", 500)}));

    ASSERT_EQ(0, write(env)) << errorText();

    QXPVirtualMachineConfigSP c = stored();
    typedef QXPVirtualMachineConfig C;
    EXPECT_EQ("renamed", get(*c, &C::getName));
    EXPECT_EQ("the description", get(*c, &C::getDescription));
    EXPECT_EQ("guest-host", get(*c, &C::getHostname));
    EXPECT_EQ(2048, get(*c, &C::getMemorySize));
    EXPECT_EQ(64, get(*c, &C::getVideoMemorySize));
    EXPECT_EQ(4, get(*c, &C::getCPUCount));
    EXPECT_EQ(250u, get(*c, &C::getCPUUnits));
    EXPECT_EQ(6u, get(*c, &C::getIoPriority));
    EXPECT_EQ(5000u, get(*c, &C::getIoLimit));
    EXPECT_EQ(300u, get(*c, &C::getIopsLimit));
    EXPECT_EQ(40u, cpuLimit(*c).value);
    EXPECT_EQ(3u, cpuLimit(*c).type);
    EXPECT_EQ(1u, get(*c, &C::getCPUAccelLevel));
    EXPECT_EQ(1u, get(*c, &C::getAutoStart));
    EXPECT_EQ(30, get(*c, &C::getAutoStartDelay));
    EXPECT_EQ(1u, get(*c, &C::getAutoStop));
    EXPECT_EQ(1u, get(*c, &C::getWindowMode));
    EXPECT_FALSE(get(*c, &C::getShowTaskBar));
    EXPECT_TRUE(get(*c, &C::getMultiDisplay));
    EXPECT_TRUE(get(*c, &C::getDiskCacheWriteBack));
    EXPECT_EQ("flag=1", get(*c, &C::getSystemFlags));
    EXPECT_EQ("icon.png", get(*c, &C::getIcon));
    EXPECT_EQ(1u, get(*c, &C::getVNCMode));
    EXPECT_EQ(5905, get(*c, &C::getVNCPort));
    EXPECT_EQ("vnc-secret", get(*c, &C::getVNCPassword));
    EXPECT_TRUE(get(*c, &C::getRateBound));
    EXPECT_TRUE(get(*c, &C::getBootEfi));
    EXPECT_EQ("sample-a", get(*c, &C::getOriginSample));
    QXL::QXLOptionalProperty<std::set<std::string>> services;
    ASSERT_EQ(0, c->getOfflineServices(&services));
    EXPECT_EQ((std::set<std::string>{"rdp", "ssh"}), services.get());
    EXPECT_EQ("cpu", qos(*c, "id0"));
    EXPECT_EQ("10", qos(*c, "soft0"));
    EXPECT_EQ("90", qos(*c, "hard0"));
    EXPECT_EQ("disk", qos(*c, "id1"));
    EXPECT_EQ("", qos(*c, "soft1"));
    EXPECT_EQ("500", qos(*c, "hard1"));
    // The request's progress names the write first.
    ASSERT_FALSE(m_recorder->texts().empty());
    EXPECT_EQ("Setting Virtual Machine configuration", m_recorder->texts().front());
}

// A write that names one setting leaves every other one as it was: CPU units,
// I/O priority, I/O limit and CPU limit are not reset to 0, the QoS list and
// the description stay.
TEST_F(SettingsTest, PartialWriteLeavesUnnamedSettingsUntouched)
{
    edit([](QXPVirtualMachineConfig& c) {
        ASSERT_EQ(0, c.setCPUUnits(250));
        ASSERT_EQ(0, c.setIoPriority(7));
        ASSERT_EQ(0, c.setIoLimit(4000));
        TVL_CPULIMIT_DATA limit = {1200, TCL_MHZ};
        ASSERT_EQ(0, c.setCPULimitEx(&limit));
        ASSERT_EQ(0, c.setDescription("kept"));
        ASSERT_EQ(0, c.setCustomProperty("qoses", "id0", "cpu"));
        ASSERT_EQ(0, c.setCustomProperty("qoses", "hard0", "70"));
    });
    QXPEnvConfig env;
    env.setMemorySize(3072);
    ASSERT_EQ(0, write(env)) << errorText();

    QXPVirtualMachineConfigSP c = stored();
    typedef QXPVirtualMachineConfig C;
    EXPECT_EQ(3072, get(*c, &C::getMemorySize));
    EXPECT_EQ(250u, get(*c, &C::getCPUUnits));
    EXPECT_EQ(7u, get(*c, &C::getIoPriority));
    EXPECT_EQ(4000u, get(*c, &C::getIoLimit));
    EXPECT_EQ(1200u, cpuLimit(*c).value);
    EXPECT_EQ(TCL_MHZ, cpuLimit(*c).type);
    EXPECT_EQ("kept", get(*c, &C::getDescription));
    EXPECT_EQ("cpu", qos(*c, "id0"));
    EXPECT_EQ("70", qos(*c, "hard0"));
    EXPECT_EQ("vm-w", get(*c, &C::getName));
}

// A CPU limit in MHz is written with its own unit.
TEST_F(SettingsTest, CpuLimitInMhzIsWrittenWithItsUnit)
{
    QXPEnvConfig env;
    env.setCPULimitMhz(1800);
    ASSERT_EQ(0, write(env)) << errorText();
    EXPECT_EQ(1800u, cpuLimit(*stored()).value);
    EXPECT_EQ(TCL_MHZ, cpuLimit(*stored()).type);
}

// A VM made through the same settings writer keeps the server's defaults for
// what the request does not give.
TEST_F(SettingsTest, NewVmKeepsServerDefaultsForSettingsNotGiven)
{
    QXP::QXPVirtualMachineSP vm;
    ASSERT_EQ(0, m_server->createVirtualMachine(&vm)) << errorText();
    QXPVirtualMachineConfigSP config;
    ASSERT_EQ(0, vm->getConfig(&config)) << errorText();
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("fresh"));
    env.setMemorySize(512);
    ASSERT_EQ(0, QXP::setConfigToVM(config, env, QXP::SET_CONFIG_NAME | QXP::SET_CONFIG_SETTINGS)) << errorText();
    ASSERT_EQ(0, vm->setConfig(config)) << errorText();
    ASSERT_EQ(0, vm->registerOnServer("")) << errorText();

    QXPVirtualMachineConfigSP c = stored(vm);
    typedef QXPVirtualMachineConfig C;
    EXPECT_EQ("fresh", get(*c, &C::getName));
    EXPECT_EQ(512, get(*c, &C::getMemorySize));
    EXPECT_EQ(1000u, get(*c, &C::getCPUUnits));
    EXPECT_EQ(4u, get(*c, &C::getIoPriority));
    EXPECT_EQ(0u, get(*c, &C::getIoLimit));
    EXPECT_EQ(0u, cpuLimit(*c).value);
}

// The settings writer's flags: bit 1 the name alone, bit 4 the rest.
TEST_F(SettingsTest, FlagsSelectTheNameAndTheOtherSettings)
{
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("other-name"));
    env.setMemorySize(1536);
    struct Case {
        int filter;
        const char* name;
        int memory;
    } cases[] = {
        {QXPEnvMLocal::FILTER_NAME, "other-name", 1024},
        {QXPEnvMLocal::FILTER_SETTINGS, "vm-w", 1536},
        {QXPEnvMLocal::FILTER_DEVICES, "vm-w", 1024},
    };
    for (const Case& c : cases) {
        edit([](QXPVirtualMachineConfig& cfg) {
            ASSERT_EQ(0, cfg.setName("vm-w"));
            ASSERT_EQ(0, cfg.setMemorySize(1024));
        });
        ASSERT_EQ(0, write(env, c.filter)) << errorText();
        EXPECT_EQ(c.name, get(*stored(), &QXPVirtualMachineConfig::getName)) << c.filter;
        EXPECT_EQ(c.memory, get(*stored(), &QXPVirtualMachineConfig::getMemorySize)) << c.filter;
    }
}

// A given QoS list replaces the stored one (an empty one clears it); an
// absent list leaves it.
TEST_F(SettingsTest, QoSListIsReplacedOnlyWhenGiven)
{
    edit([](QXPVirtualMachineConfig& c) {
        ASSERT_EQ(0, c.setCustomProperty("qoses", "id0", "a"));
        ASSERT_EQ(0, c.setCustomProperty("qoses", "hard0", "1"));
        ASSERT_EQ(0, c.setCustomProperty("qoses", "id1", "b"));
        ASSERT_EQ(0, c.setCustomProperty("qoses", "hard1", "2"));
    });
    QXPEnvConfig absent;
    absent.setCPUCount(2);
    ASSERT_EQ(0, write(absent)) << errorText();
    EXPECT_EQ("b", qos(*stored(), "id1"));

    QXPEnvConfig one;
    one.setQoSes(QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>>(std::set<QXL::QXLQoS>{makeQoS("z", 9)}));
    ASSERT_EQ(0, write(one)) << errorText();
    EXPECT_EQ("z", qos(*stored(), "id0"));
    EXPECT_EQ("9", qos(*stored(), "hard0"));
    EXPECT_EQ("", qos(*stored(), "id1"));

    QXPEnvConfig empty;
    empty.setQoSes(QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>>(std::set<QXL::QXLQoS>()));
    ASSERT_EQ(0, write(empty)) << errorText();
    EXPECT_EQ("", qos(*stored(), "id0"));
}

// The start user's login and password go to the host together: both given
// are written; the password alone goes with the VM's login; a login alone
// that is the VM's own changes nothing (its password stays), another is
// written with an empty password.
TEST_F(SettingsTest, StartUserCredentialsAreWrittenTogether)
{
    QXPEnvConfig both;
    both.setStartUserLogin("alice");
    both.setStringAttr(QXPEnvConfig::ID_START_USER_PASSWORD, "pw");
    ASSERT_EQ(0, write(both)) << errorText();
    EXPECT_EQ("alice", get(*stored(), &QXPVirtualMachineConfig::getStartUserLogin));
    const uint64_t written = sim().GetCallCount("TvlVmCfg_SetStartUserCreds");

    QXPEnvConfig ownLogin;
    ownLogin.setStartUserLogin("alice");
    ASSERT_EQ(0, write(ownLogin)) << errorText();
    EXPECT_EQ(written, sim().GetCallCount("TvlVmCfg_SetStartUserCreds")) << "the VM's own login is not written";

    QXPEnvConfig passwordOnly;
    passwordOnly.setStringAttr(QXPEnvConfig::ID_START_USER_PASSWORD, "pw2");
    ASSERT_EQ(0, write(passwordOnly)) << errorText();
    EXPECT_EQ(written + 1, sim().GetCallCount("TvlVmCfg_SetStartUserCreds"));
    EXPECT_EQ("alice", get(*stored(), &QXPVirtualMachineConfig::getStartUserLogin));

    QXPEnvConfig otherLogin;
    otherLogin.setStartUserLogin("bob");
    ASSERT_EQ(0, write(otherLogin)) << errorText();
    EXPECT_EQ("bob", get(*stored(), &QXPVirtualMachineConfig::getStartUserLogin));
}

// Access for others: a change by a session that does not own the VM is
// refused before anything is committed; the same value passes for anyone; the
// owner's change is made after the commit.
TEST_F(SettingsTest, AccessForOthersChangesOnlyForTheOwner)
{
    QXPEnvConfig env;
    env.setMemorySize(2000);
    env.setAccessForOthers(TAO_VM_FULL_ACCESS);

    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, "owner", "somebody-else"));
    EXPECT_EQ(-6, write(env));
    EXPECT_NE(std::string::npos, errorText().find("Can't set access rights: only owner can change it")) << errorText();
    EXPECT_EQ("1024", setting("ram"));

    env.setAccessForOthers(TAO_VM_NOT_SHARED);
    EXPECT_EQ(0, write(env)) << errorText();
    EXPECT_EQ("2000", setting("ram"));

    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, "owner", ""));
    env.setAccessForOthers(TAO_VM_FULL_ACCESS);
    ASSERT_EQ(0, write(env)) << errorText();
    EXPECT_EQ(std::to_string(TAO_VM_FULL_ACCESS), setting("access_for_others"));
}

// A name-only write still applies the access change after the commit.
TEST_F(SettingsTest, NameOnlyWriteStillAppliesAccess)
{
    QXPEnvConfig env;
    env.setName(QXL::QXLOptionalProperty<std::string>("named"));
    env.setAccessForOthers(TAO_VM_VIEW_ONLY);
    ASSERT_EQ(0, write(env, QXPEnvMLocal::FILTER_NAME)) << errorText();
    EXPECT_EQ("named", get(*stored(), &QXPVirtualMachineConfig::getName));
    EXPECT_EQ(std::to_string(TAO_VM_VIEW_ONLY), setting("access_for_others"));
}

// The VNC server of a running VM with a remote-desktop mode is started after
// the commit; a stopped VM or a disabled mode starts nothing.
TEST_F(SettingsTest, RemoteDesktopStartsOnARunningVm)
{
    QXPEnvConfig env;
    env.setVNCMode(1);
    ASSERT_EQ(0, write(env)) << errorText();
    EXPECT_FALSE(qxptest::vncStarted(*m_vm));

    ASSERT_EQ(0, m_vm->start(nullptr)) << errorText();
    QXPEnvConfig disabled;
    disabled.setVNCMode(0);
    ASSERT_EQ(0, write(disabled)) << errorText();
    EXPECT_FALSE(qxptest::vncStarted(*m_vm));

    ASSERT_EQ(0, write(env)) << errorText();
    EXPECT_TRUE(qxptest::vncStarted(*m_vm));
}

// A failing step answers -6 with its text, and nothing is committed.
TEST_F(SettingsTest, FailingStepAnswersMinusSixAndCommitsNothing)
{
    QXPEnvConfig env;
    env.setMemorySize(4096);
    env.setCPUCount(8);
    struct Case {
        const char* function;
        const char* text;
    } cases[] = {
        {"TvlVmCfg_SetCpuCount", "Can't set virtual machine CPUs count"},
        {"TvlVm_BeginEdit", ""},
        {"TvlVm_CommitEx", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, 1));
        EXPECT_EQ(-6, write(env)) << c.function;
        EXPECT_NE(std::string::npos, errorText().find(c.text)) << errorText();
        sim().ClearFailures();
        // The server's copy (this session still sees its open edit).
        EXPECT_EQ("1024", setting("ram")) << c.function;
    }
    ASSERT_EQ(0, write(env)) << errorText();
    EXPECT_EQ("4096", setting("ram"));
}

}  // namespace
}  // namespace EnvWriteTest
