// The host description of the local computer manager, from the server's
// configuration, and its failures.
#include "basiclocals_support.h"

#include "QXPComputerMLocal.h"

#include <atomic>
#include <thread>

namespace {

using namespace BasicLocalsTest;
using QXP::QXPComputerMLocal;

class ComputerTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    // Builds a new manager with an empty access provider on each call, so no state stays in a
    // manager between calls.
    int getSystem(QXL::QXLSystemInfo* info) { return QXPComputerMLocal(QXL::QXLAccessProviderSP()).getSystem(info); }
};

TEST_F(ComputerTest, DescribesTheHostFromTheServerConfiguration) {
    QXL::QXLSystemInfo info;
    ASSERT_EQ(0, getSystem(&info)) << errorText();
    // The architecture text comes from the seeded cpuMode 64 ("x86_64"). Speed, count and model
    // pass through unchanged, and the OS version joins major, minor and subminor: 5, 10 and 2 give
    // "5.10.2".
    EXPECT_EQ(info.architecture, "x86_64");
    EXPECT_EQ(info.cpuSpeed, 2400u);
    EXPECT_EQ(info.cpuCount, 8u);
    EXPECT_EQ(info.cpuModel, "Model Q");
    EXPECT_EQ(info.memory.total, 4096);
    EXPECT_EQ(info.os.platform, std::string("Linux"));
    EXPECT_EQ(info.os.name, std::string("Distro 5"));
    EXPECT_EQ(info.os.version, std::string("5.10.2"));
    EXPECT_FALSE(info.os.extra.isSpecified());
}

TEST_F(ComputerTest, CpuModeAndOsTypeTexts) {
    struct Case {
        TVL_CPU_MODE mode;
        TVL_HOST_OS_TYPE os;
        const char* architecture;
        const char* platform;
    };
    const Case cases[] = {
        {TCM_CPU_MODE_32, THOT_MACOS, "i386", "Mac"},
        {TCM_CPU_MODE_64, THOT_LINUX, "x86_64", "Linux"},
        {2, THOT_WINDOWS, "unknown", "Windows"},
        {7, 3, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        TvlSimHostInfo host = defaultHost();
        host.cpuMode = c.mode;
        host.osType = c.os;
        host.osMajor = 10;
        host.osMinor = 4;
        host.osSubMinor = 0;
        // setHost also advances the fake clock, so each case reads the host just seeded rather
        // than the configuration of the case before.
        setHost(host);
        QXL::QXLSystemInfo info;
        ASSERT_EQ(0, getSystem(&info)) << errorText();
        EXPECT_EQ(info.architecture, c.architecture) << "mode " << c.mode;
        EXPECT_EQ(info.os.platform, std::string(c.platform)) << "type " << c.os;
        EXPECT_EQ(info.os.version, std::string("10.4.0"));
    }
}

TEST_F(ComputerTest, FailuresNameTheFigureThatWasNotRead) {
    struct Case {
        const char* function;
        int result;
    };
    // Results group by figure: failures up to the CPU model give -4, the RAM size gives -3, and
    // the OS figures give -7. The table pins the code of each step.
    const Case cases[] = {
        {"TvlSrv_GetSrvConfig", -4},        {"TvlSrvCfg_GetCpuMode", -4},
        {"TvlSrvCfg_GetCpuSpeed", -4},      {"TvlSrvCfg_GetCpuCount", -4},
        {"TvlSrvCfg_GetCpuModel", -4},      {"TvlSrvCfg_GetHostRamSize", -3},
        {"TvlSrvCfg_GetHostOsStrPresentation", -7}, {"TvlSrvCfg_GetHostOsType", -7},
        {"TvlSrvCfg_GetHostOsMinor", -7},
    };
    for (const Case& c : cases) {
        ServerTest::FakeClock::now += 60;  // fetch the configuration anew
        // Fails every call of the function with TVL_ERR_FAILURE until ClearFailures at the end of
        // the loop.
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
        QXL::clearErrorMessage();
        QXL::QXLSystemInfo info;
        EXPECT_EQ(getSystem(&info), c.result) << c.function;
        // clearErrorMessage before the call ensures that a non-empty text comes from this failing
        // call.
        EXPECT_STRNE(errorText().c_str(), "") << c.function << ": the server's text stays";
        sim().ClearFailures();
    }
}

TEST_F(ComputerTest, AMemoryFailureLeavesTheCpuFiguresAndNoOsTexts) {
    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetHostRamSize", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    QXL::QXLSystemInfo info;
    EXPECT_EQ(getSystem(&info), -3);
    // The CPU figures are read before the RAM size, so they stay filled; the OS texts come after
    // it and stay unspecified.
    EXPECT_EQ(info.architecture, "x86_64");
    EXPECT_EQ(info.cpuCount, 8u);
    EXPECT_EQ(info.cpuModel, "Model Q");
    EXPECT_FALSE(info.os.name.isSpecified());
    EXPECT_FALSE(info.os.platform.isSpecified());
    EXPECT_FALSE(info.os.version.isSpecified());
}

TEST_F(ComputerTest, AnUnreachableServerFailsWithTheLoginText) {
    // With the server offline the login fails: the result is -4 with the not-logged-in text, and
    // the log gets the connect line.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
    ServerTest::LogCapture log;
    QXL::QXLSystemInfo info;
    EXPECT_EQ(getSystem(&info), -4);
    EXPECT_STREQ(errorText().c_str(), ServerTest::kNotLoggedIn);
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Couldn't connect to Talvane Server"), lines.end());
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    // Once the server is back online, the next call logs in again without any reset by the test.
    EXPECT_EQ(getSystem(&info), 0) << "the next call logs in again: " << errorText();
}

TEST_F(ComputerTest, ThreadsThatFindTheSessionLostLogInOnceBetweenThem) {
    QXL::QXLSystemInfo info;
    ASSERT_EQ(getSystem(&info), 0) << errorText();
    // Toggling the server off and on loses the session with no failing call in between, so the
    // first getSystem afterwards finds the session lost.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));  // the session dies
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    const uint64_t logins = calls("TvlSrv_LoginLocalEx");

    std::atomic<int> described{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            QXL::QXLSystemInfo mine;
            if (getSystem(&mine) == 0 && mine.cpuModel == "Model Q")
                ++described;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(described.load(), 8);
    // The eight concurrent calls must share a single new login, so the login count rises by
    // exactly one.
    EXPECT_EQ(calls("TvlSrv_LoginLocalEx"), logins + 1);
}

}  // namespace
