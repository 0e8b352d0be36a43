// Reading a VM into an environment configuration: its settings as the server
// keeps them, the agent's custom properties ("qoses", "root", "sample"), the
// guest system named by the vocabulary, the status of every run state, the
// secret that is not read, and what a failing step leaves behind.
#include "QXPEnvMLocal.h"
#include "envread_support.h"

#include <QXL/QXLComputerMLocal.h>
#include <QXL/QXLError.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>
#include "../support/vm_state.h"

namespace EnvReadTest {
namespace {

using QXP::QXPEnvConfig;
using QXP::QXPVirtualMachineConfig;
using QXP::QXPVirtualMachineSP;

// Every test of this program reads guest systems from the filled vocabulary.
class FilledVocabulary : public ::testing::Environment {
public:
    void SetUp() override { installFilledVocabulary(); }
};
::testing::Environment* const vocabulary = ::testing::AddGlobalTestEnvironment(new FilledVocabulary);

class ConfigReadTest : public EnvReadTest {
protected:
    void SetUp() override {
        EnvReadTest::SetUp();
        m_vm = seedVm();
    }
    QXPVirtualMachineSP m_vm;
};

template <class T>
T got(int (QXPEnvConfig::*getter)(T&) const, const QXPEnvConfig& env) {
    T value{};
    EXPECT_EQ(0, (env.*getter)(value));
    return value;
}

// A stored setting and what the environment shows of it.
struct SettingCase {
    const char* key;
    const char* value;
    std::function<void(const QXPEnvConfig&)> check;
};

TEST_F(ConfigReadTest, SettingsArriveUnconverted) {
    const std::vector<SettingCase> cases = {
        {"name", "web-01",
         [](const QXPEnvConfig& e) {
             QXL::QXLOptionalProperty<std::string> v;
             ASSERT_EQ(0, e.getName(v));
             EXPECT_TRUE(v.isSpecified() && v.get() == "web-01");
         }},
        {"description", "",
         [](const QXPEnvConfig& e) {
             QXL::QXLOptionalProperty<std::string> v;
             ASSERT_EQ(0, e.getDescription(v)) << "an empty text is still handed over as given";
             EXPECT_TRUE(v.isSpecified() && v.get().empty());
         }},
        {"hostname", "web.example",
         [](const QXPEnvConfig& e) {
             QXL::QXLOptionalProperty<std::string> v;
             ASSERT_EQ(0, e.getHostname(v));
             EXPECT_EQ("web.example", v.get());
         }},
        {"ram", "3072", [](const QXPEnvConfig& e) { EXPECT_EQ(3072, got(&QXPEnvConfig::getMemorySize, e)); }},
        {"video_ram", "64", [](const QXPEnvConfig& e) { EXPECT_EQ(64, got(&QXPEnvConfig::getVideoMemorySize, e)); }},
        {"cpu_count", "4", [](const QXPEnvConfig& e) { EXPECT_EQ(4, got(&QXPEnvConfig::getCPUCount, e)); }},
        {"cpu_mode", "1", [](const QXPEnvConfig& e) { EXPECT_EQ(1, got(&QXPEnvConfig::getCPUMode, e)); }},
        {"cpu_units", "1500", [](const QXPEnvConfig& e) { EXPECT_EQ(1500, got(&QXPEnvConfig::getCPUUnits, e)); }},
        {"io_priority", "7", [](const QXPEnvConfig& e) { EXPECT_EQ(7, got(&QXPEnvConfig::getIoPriority, e)); }},
        {"iops_limit", "300", [](const QXPEnvConfig& e) { EXPECT_EQ(300u, got(&QXPEnvConfig::getIopsLimit, e)); }},
        {"auto_start", "2", [](const QXPEnvConfig& e) { EXPECT_EQ(2, got(&QXPEnvConfig::getAutoStart, e)); }},
        {"auto_start_delay", "30",
         [](const QXPEnvConfig& e) { EXPECT_EQ(30, got(&QXPEnvConfig::getAutoStartDelay, e)); }},
        {"auto_stop", "1", [](const QXPEnvConfig& e) { EXPECT_EQ(1, got(&QXPEnvConfig::getAutoStop, e)); }},
        {"start_login_mode", "1",
         [](const QXPEnvConfig& e) { EXPECT_EQ(1, got(&QXPEnvConfig::getStartLoginMode, e)); }},
        {"start_user_login", "bob",
         [](const QXPEnvConfig& e) { EXPECT_EQ("bob", got(&QXPEnvConfig::getStartUserLogin, e)); }},
        {"vnc_mode", "2", [](const QXPEnvConfig& e) { EXPECT_EQ(2, got(&QXPEnvConfig::getVNCMode, e)); }},
        {"vnc_port", "5905", [](const QXPEnvConfig& e) { EXPECT_EQ(5905, got(&QXPEnvConfig::getVNCPort, e)); }},
        {"vnc_host", "127.0.0.1",
         [](const QXPEnvConfig& e) { EXPECT_EQ("127.0.0.1", got(&QXPEnvConfig::getVNCNetworkInterface, e)); }},
        {"template", "1", [](const QXPEnvConfig& e) { EXPECT_TRUE(got(&QXPEnvConfig::getTemplate, e)); }},
        {"efi", "1", [](const QXPEnvConfig& e) { EXPECT_TRUE(got(&QXPEnvConfig::getBootEfi, e)); }},
        {"show_task_bar", "0", [](const QXPEnvConfig& e) { EXPECT_FALSE(got(&QXPEnvConfig::getShowTaskBar, e)); }},
        {"system_flags", "a=1;b=2",
         [](const QXPEnvConfig& e) { EXPECT_EQ("a=1;b=2", got(&QXPEnvConfig::getSystemFlags, e)); }},
        {"access_for_others", "2",
         [](const QXPEnvConfig& e) { EXPECT_EQ(2, got(&QXPEnvConfig::getAccessForOthers, e)); }},
        {"offline_services", "ssh\thttp",
         [](const QXPEnvConfig& e) {
             QXL::QXLOptionalProperty<std::set<std::string>> v;
             ASSERT_EQ(0, e.getOfflineServices(v));
             EXPECT_TRUE(v.isSpecified() && v.get() == std::set<std::string>({"http", "ssh"}));
         }},
        {"network_rates", "1\t1000\t2\t500",
         [](const QXPEnvConfig& e) {
             QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>> v;
             ASSERT_EQ(0, e.getRatesList(v));
             ASSERT_EQ(2u, v.get().size());
             EXPECT_TRUE(v.get()[1] == QXL::QXLInterfaceRate(2, 500));
         }},
    };
    for (const SettingCase& c : cases)
        setting(c.key, c.value);
    QXPEnvConfig env;
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    std::string type;
    ASSERT_EQ(0, env.getType(type));
    EXPECT_EQ("talvane", type);
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.key);
        c.check(env);
    }
    std::string home;
    ASSERT_EQ(0, env.getHomePath(home));
    EXPECT_NE(std::string::npos, home.find("config.tvs")) << home;
}

TEST_F(ConfigReadTest, VncPasswordIsNotRead) {
    setting("vnc_mode", "2");
    setting("vnc_password", "s3cret");
    const uint64_t before = calls("TvlVmCfg_GetVNCPassword");
    QXPEnvConfig env;
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    std::string password;
    EXPECT_NE(0, env.getVNCPassword(password)) << "the secret is not part of what every read returns";
    EXPECT_EQ(before, calls("TvlVmCfg_GetVNCPassword"));
    EXPECT_EQ(2, got(&QXPEnvConfig::getVNCMode, env));
}

TEST_F(ConfigReadTest, CpuLimitByItsUnit) {
    struct Case {
        const char* type;
        bool percent;
    };
    for (const Case& c : {Case{"3", true}, Case{"1", false}}) {
        SCOPED_TRACE(c.type);
        setting("cpu_limit", "70");
        setting("cpu_limit_type", c.type);
        QXPEnvConfig env;
        ASSERT_EQ(0, read(m_vm, env)) << errorText();
        int percent = -1, mhz = -1;
        EXPECT_EQ(c.percent ? 0 : -1, env.getCPULimit(percent) == 0 ? 0 : -1);
        EXPECT_EQ(c.percent ? -1 : 0, env.getCPULimitMhz(mhz) == 0 ? 0 : -1);
        EXPECT_EQ(70, c.percent ? percent : mhz);
    }
}

TEST_F(ConfigReadTest, ToolsAndVncStateComeFromTheVm) {
    setRunState(kVmA, VMS_RUNNING, TTS_INSTALLED);
    QXPEnvConfig env;
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    int tools = -1;
    ASSERT_EQ(0, env.getIntAttr(QXPEnvConfig::ID_TOOLS_STATUS, tools));
    EXPECT_EQ(static_cast<int>(TTS_INSTALLED), tools);
    bool vnc = true;
    ASSERT_EQ(0, env.getBoolAttr(QXPEnvConfig::ID_VNC_STARTED, vnc));
    EXPECT_FALSE(vnc);
}

// ---------------------------------------------------------------------------
// The agent's custom properties.

struct QoSCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> properties;  // key, value of category "qoses"
    TVL_RESULT result;
    // Given records (id, soft or -1 for not given, hard); nullopt-like: not given at all.
    bool given;
    std::vector<std::tuple<std::string, long long, long long>> records;
};

TEST_F(ConfigReadTest, QoSListFromCustomProperties) {
    const std::vector<QoSCase> cases = {
        {"none", {}, 0, false, {}},
        {"two of 0, 1, 3",
         {{"id0", "disk"}, {"soft0", "10"}, {"hard0", "20"}, {"id1", "net"}, {"hard1", "5"},
          {"id3", "lost"}, {"hard3", "9"}},
         0, true, {{"disk", 10, 20}, {"net", -1, 5}}},
        {"same id twice", {{"id0", "cpu"}, {"hard0", "1"}, {"id1", "cpu"}, {"hard1", "2"}}, 0, true, {{"cpu", -1, 1}}},
        {"no hard limit", {{"id0", "cpu"}, {"soft0", "1"}}, kRefused, false, {}},
    };
    for (const QoSCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit(m_vm, [&](QXPVirtualMachineConfig& cfg) {
            ASSERT_EQ(0, cfg.deleteCustomCategory("qoses"));
            for (const auto& p : c.properties)
                ASSERT_EQ(0, cfg.setCustomProperty("qoses", p.first, p.second));
        });
        QXPEnvConfig env;
        const TVL_RESULT result = read(m_vm, env);
        ASSERT_EQ(c.result, result) << errorText();
        if (result != 0) {
            EXPECT_EQ(0u, errorText().rfind("QoS hard limit must be specified. ", 0)) << errorText();
            QXPEnvConfig again;
            EXPECT_EQ(-6, QXP::QXPEnvMLocal().convertVMConfigToEnv(m_vm, again));
            continue;
        }
        QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> qoses;
        env.getQoSes(qoses);
        ASSERT_EQ(c.given, qoses.isSpecified());
        ASSERT_EQ(c.records.size(), qoses.get().size());
        auto it = qoses.get().begin();
        for (const auto& [id, soft, hard] : c.records) {
            EXPECT_EQ(id, it->id);
            EXPECT_EQ(soft >= 0, it->soft.isSpecified());
            if (soft >= 0) {
                EXPECT_EQ(soft, it->soft.get());
            }
            EXPECT_EQ(hard, it->hard);
            ++it;
        }
    }
}

TEST_F(ConfigReadTest, TemplateIdOriginAndDisabledFlag) {
    // An empty template id leaves what the caller's configuration held.
    QXPEnvConfig env;
    ASSERT_EQ(0, env.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(QXL::QXLGUID(7, 7))));
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    QXL::QXLOptionalProperty<QXL::QXLGUID> sample;
    ASSERT_EQ(0, env.getBaseSampleId(sample));
    EXPECT_TRUE(sample.get() == QXL::QXLGUID(7, 7));
    QXL::QXLOptionalProperty<bool> disabled;
    ASSERT_EQ(0, env.getDisabled(disabled));
    EXPECT_TRUE(disabled.isSpecified() && !disabled.get());

    edit(m_vm, [](QXPVirtualMachineConfig& cfg) {
        ASSERT_EQ(0, cfg.setSampleID(QXL::QXLGUID(3, 4)));
        ASSERT_EQ(0, cfg.setOriginSample("base-template"));
        ASSERT_EQ(0, cfg.setDisabled(true));
    });
    ASSERT_EQ(0, read(m_vm, env)) << errorText();
    ASSERT_EQ(0, env.getBaseSampleId(sample));
    EXPECT_TRUE(sample.get() == QXL::QXLGUID(3, 4));
    EXPECT_EQ("base-template", got(&QXPEnvConfig::getOriginSample, env));
    ASSERT_EQ(0, env.getDisabled(disabled));
    EXPECT_TRUE(disabled.isSpecified() && disabled.get());
}

// ---------------------------------------------------------------------------
// Guest system and host architecture.

TEST_F(ConfigReadTest, GuestSystemNamedByTheVocabulary) {
    struct Case {
        const char* code;
        const char* platform;
        const char* name;
    };
    const Case cases[] = {
        {"2305", "Linux", "Red Hat Enterprise Linux"},
        {"2059", "Windows", "Windows 7"},
        {"65535", "Other", "Other"},
        {"4242", "Other", "Other"},  // not in the vocabulary: the record of 0xffff
    };
    QXL::QXLSystemInfo host;
    ASSERT_EQ(0, QXL::QXLComputerMLocal(QXL::QXLAccessProviderSP()).getSystem(&host));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        setting("os_version", c.code);
        QXPEnvConfig env;
        ASSERT_EQ(0, read(m_vm, env)) << errorText();
        QXL::QXLOS os;
        ASSERT_EQ(0, env.getOS(os));
        EXPECT_EQ(c.platform, os.platform.get());
        EXPECT_EQ(c.name, os.name.get());
        EXPECT_FALSE(os.version.isSpecified());
        QXL::QXLOptionalProperty<std::string> architecture;
        ASSERT_EQ(0, env.getArchitecture(architecture));
        EXPECT_EQ(host.architecture, architecture.get());
    }
    unsigned code = 0;
    setting("os_version", "2306");
    EXPECT_FALSE(QXP::readGuestOSCode(m_vm, code));
    EXPECT_EQ(2306u, code);
}

TEST_F(ConfigReadTest, GuestOSCodeOfARecord) {
    // "Red Hat Enterprise Linux" is listed twice (2305, 2323): the smaller code wins.
    EXPECT_EQ(2305u, QXP::findGuestOSCode(QXL::QXLOS("Linux", "Red Hat Enterprise Linux", "7.9", nullptr)));
    EXPECT_EQ(2059u, QXP::findGuestOSCode(QXL::QXLOS("Windows", "Windows 7", nullptr, nullptr)));
    EXPECT_EQ(0xffffu, QXP::findGuestOSCode(QXL::QXLOS("Windows", "Red Hat Enterprise Linux", nullptr, nullptr)));
    EXPECT_EQ(0xffffu, QXP::findGuestOSCode(QXL::QXLOS(nullptr, "Windows 7", nullptr, nullptr)))
        << "a platform not given matches only a record without one";
    EXPECT_EQ(0xffffu, QXP::findGuestOSCode(QXL::QXLOS()));
    EXPECT_EQ("Windows 7", QXP::guestOSRecord(2059).name.get());
    EXPECT_EQ("Other", QXP::guestOSRecord(4242).name.get()) << "a code the table lacks reads as 0xffff's record";
}

// ---------------------------------------------------------------------------
// Status.

TEST_F(ConfigReadTest, EveryRunStateMapsToItsStatus) {
    struct Case {
        VIRTUAL_MACHINE_STATE state;
        int status;
        int transition;
    };
    const Case cases[] = {
        {0x30000001u, 3, 0},  {0x30000002u, 3, 4},   {0x30000003u, 3, 16}, {0x30000004u, 6, 0},
        {0x30000005u, 10, 0}, {0x30000006u, 6, 18},  {0x30000007u, 6, 5},  {0x30000008u, 3, 15},
        {0x30000009u, 5, 0},  {0x3000000au, 3, 15},  {0x3000000bu, 6, 20}, {0x3000000cu, 6, 18},
        {0x3000000du, 10, 19}, {0x3000000eu, 3, 10}, {0x3000000fu, 3, 15}, {0x30000010u, 5, 19},
        {0x30000011u, 0, 1},  {0x30000000u, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.state);
        setRunState(kVmA, c.state, TTS_NOT_INSTALLED);
        EXPECT_EQ(QXL::QXLEnvStatus(c.status, c.transition), QXP::makeEnvStatus(qxptest::stateOf(*m_vm)));
    }
    // A state that cannot be read is 0: status 0, transition 1.
    int status = -1, transition = -1;
    QXP::getStateAndTransition(0, status, transition);
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, transition);
}

// ---------------------------------------------------------------------------
// Failures.

TEST_F(ConfigReadTest, FailingStepEndsTheReadAndKeepsWhatWasWritten) {
    setting("name", "web-02");
    setting("ram", "4096");
    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetCpuCount", TVL_ERR_FAILURE, 1, 1));
    QXPEnvConfig env;
    EXPECT_EQ(TVL_ERR_FAILURE, read(m_vm, env));
    EXPECT_NE(std::string::npos, errorText().find("Can't get virtual machine CPUs count")) << errorText();
    EXPECT_EQ(4096, got(&QXPEnvConfig::getMemorySize, env)) << "an earlier field stays written";
    int count = 0;
    EXPECT_NE(0, env.getCPUCount(count));
    bool efi = false;
    EXPECT_NE(0, env.getBootEfi(efi)) << "no later step ran";

    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetOsVersion", TVL_ERR_FAILURE, 1, 1));
    QXPEnvConfig other;
    EXPECT_EQ(-6, QXP::QXPEnvMLocal().convertVMConfigToEnv(m_vm, other));
    unsigned code = 1;
    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetOsVersion", TVL_ERR_FAILURE, 1, 1));
    EXPECT_TRUE(QXP::readGuestOSCode(m_vm, code));
    EXPECT_EQ(1u, code);
}

TEST_F(ConfigReadTest, CheckQXLResultTurnsFrameworkFailuresIntoSdkResults) {
    QXL::clearErrorMessage();
    EXPECT_EQ(0, QXP::checkQXLResult(0, "Can't do it", kRefused));
    EXPECT_EQ("", errorText());
    EXPECT_EQ(kRefused, QXP::checkQXLResult(-1, "Can't do it", kRefused));
    EXPECT_EQ(0u, errorText().rfind("Can't do it. ", 0)) << errorText();
}

TEST_F(ConfigReadTest, ConcurrentReadsOfSeveralVms) {
    addVm(kVmB, "vm-b");
    QXPVirtualMachineSP b = findVm(kVmB);
    setting("os_version", "2059");
    std::vector<std::thread> threads;
    std::atomic<int> failures(0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                QXPEnvConfig env;
                QXL::QXLOS os;
                if (QXP::fillEnvConfig(t % 2 ? b : m_vm, env) != 0 || env.getOS(os) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace EnvReadTest
