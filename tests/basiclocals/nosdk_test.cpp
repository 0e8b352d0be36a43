// The basic local library in a process whose SDK cannot be loaded: the
// SDK-guarded factories yield nothing, the plain ones still work, and nothing
// touches the SDK at fini.
#include "sdk_test_support.h"

#include "QXPAuthMVELocal.h"
#include "QXPBasicFunctionalityLocal.h"
#include "QXPComputerMLocal.h"
#include "QXPEnvMLocal.h"
#include "QXPProcessMonitorLocal.h"
#include "QXPSDK.h"

#include <QXPFunctionality/QXPLibFunctionality.h>

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include "../support/test_dirs.h"

namespace {

class NoSdkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A search directory without any SDK library.
        const std::filesystem::path dir = qxptest::programStateFolder() / "no-sdk";
        const std::string made = qxptest::makeFreshFolder(dir);
        ASSERT_EQ("", made);
        QXP::SDK.setSearchDirectory(dir.string());
    }
    void SetUp() override { ASSERT_EQ(0, initQXPBasicFunctionalityLocal()); }
    void TearDown() override { finiQXPBasicFunctionalityLocal(); }

    QXL::QXLFunctionalMultiplexer<QXL::QXLComputerMSP>& frameworkComputerM() {
        return *QXL::QXLLibFunctionality::kit()->getComputerMMultiplexer();
    }
};

TEST_F(NoSdkTest, GuardedFactoriesYieldNothingPlainOnesStillWork) {
    const QXL::QXLAccessProviderSP access;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(frameworkComputerM().createLocal("talvane", access)) << "call " << i;
        EXPECT_FALSE(QXL::QXLLibFunctionality::kit()->getEnvMMultiplexer()->createLocal("talvane", access))
            << "call " << i;
    }
    EXPECT_FALSE(QXP::SDK.isLoaded());

    // The plug-in kit's environment manager is there, and finds no VM.
    QXP::QXPEnvMSP envM = QXP::QXPLibFunctionality::kit()->getQXPEnvMMultiplexer()->createLocal("talvane", access);
    ASSERT_TRUE(envM);
    std::string content;
    EXPECT_EQ(envM->getPrivate(QXL::QXLEID(1, 2), "note", &content), -8);

    QXP::QXPComputerMSP computer =
        QXP::QXPLibFunctionality::kit()->getQXPComputerMMultiplexer()->createLocal("talvane", access);
    ASSERT_TRUE(computer);
    auto monitor = QXP::QXPLibFunctionality::kit()->getQXPProcessMonitorMultiplexer()->createLocal("talvane", access);
    ASSERT_TRUE(monitor);

    // Without a server they fail cleanly.
    QXL::QXLSystemInfo info;
    EXPECT_EQ(computer->getSystem(&info), -4);
    EXPECT_STREQ(QXL::getErrorMessage(), "Not logged into Talvane Server (may be Talvane Server is not started)");
    QXL::QXLProcessList list;
    EXPECT_EQ(monitor->get(&list, QXL::QXLEID::EID_LOCAL, "", 0, false), 1901);
    EXPECT_FALSE(QXP::QXPEnvMLocal::localServer().loggedIn());
}

TEST_F(NoSdkTest, GuestAuthenticationWithoutSdk) {
    QXL::setEnvCacheEnabled(true);
    QXL::QXLAuthMBaseLocalManager manager;
    QXP::QXPAuthMVELocal auth(manager);
    QXL::QXLAuthName name;
    name.name = std::string("ann");
    name.domain = std::string("5a5a5a5a-0000-4000-8000-00000000abcd");
    QXL::QXLToken token;
    QXL::clearErrorMessage();
    EXPECT_EQ(auth.authenticate(&token, name, "pw"), -7);
    EXPECT_TRUE(token.sids.empty());
    QXL::QXLAuthNameType type = QXL::QXL_AUTH_NAME_USER;
    EXPECT_EQ(auth.getAuthName(&name, &type, QXL::QXLLocalSID(0, 1, QXL::QXLEID(1, 2)).getSID(), nullptr), -1);
    QXL::setEnvCacheEnabled(false);
}

// Attempts in a fresh process (the framework factories of the other tests
// keep the count of their own failed start): afterwards a start finds the
// SDK once it is there, which a count kept by a failed attempt would prevent.
int authenticateThenStart() {
    QXL::setEnvCacheEnabled(true);
    QXL::QXLAuthMBaseLocalManager manager;
    QXP::QXPAuthMVELocal auth(manager);
    QXL::QXLAuthName name;
    name.name = std::string("ann");
    name.domain = std::string("5a5a5a5a-0000-4000-8000-00000000abcd");
    for (int attempt = 0; attempt < 3; ++attempt) {
        QXL::QXLToken token;
        if (auth.authenticate(&token, name, "pw") != -7)
            return 2;
    }
    QXP::SDK.setSearchDirectory(QXPTest::simulatorDir());
    const bool started = QXP::SDK.init() == 0 && QXP::SDK.isLoaded();
    QXP::SDK.deinit();
    return started ? 0 : 1;
}

TEST_F(NoSdkTest, FailedGuestAuthenticationGivesBackItsSdkCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(authenticateThenStart()), ::testing::ExitedWithCode(0), "")
        << "exit 1: a failed attempt kept its SDK count; exit 2: the attempt did not fail as without SDK";
}

// Right after start-up, in a fresh process where nothing else started the SDK
// (the simulator is there): the plug-in kit's process monitor and computer
// manager start it themselves, so their first requests find the server.
int firstRequestsAfterStartUp() {
    QXP::SDK.setSearchDirectory(QXPTest::simulatorDir());
    const QXL::QXLAccessProviderSP access;
    auto monitor = QXP::QXPLibFunctionality::kit()->getQXPProcessMonitorMultiplexer()->createLocal("talvane", access);
    QXP::QXPComputerMSP computer =
        QXP::QXPLibFunctionality::kit()->getQXPComputerMMultiplexer()->createLocal("talvane", access);
    if (!monitor || !computer)
        return 3;
    QXL::QXLProcessList list;
    if (monitor->get(&list, QXL::QXLEID::EID_LOCAL, "", 0, false) != 0)
        return 1;
    QXL::QXLSystemInfo info;
    if (computer->getSystem(&info) != 0)
        return 2;
    finiQXPBasicFunctionalityLocal();
    return 0;
}

TEST_F(NoSdkTest, ThePlugInKitsFirstProcessListAfterStartUpFindsTheServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(firstRequestsAfterStartUp()), ::testing::ExitedWithCode(0), "")
        << "exit 1: the process list failed; exit 2: the host information failed; exit 3: no functional";
}

TEST_F(NoSdkTest, FiniGivesBackNoSdkCountWhileTheSdkIsNotLoaded) {
    // The guard holds the failed start's count from here on.
    EXPECT_FALSE(frameworkComputerM().createLocal("talvane", QXL::QXLAccessProviderSP()));
    EXPECT_EQ(finiQXPBasicFunctionalityLocal(), 0);

    // Were that count given back, this start would load the simulator.
    QXP::SDK.setSearchDirectory(QXPTest::simulatorDir());
    EXPECT_NE(QXP::SDK.init(), 0);
    EXPECT_FALSE(QXP::SDK.isLoaded());
    QXP::SDK.deinit();
}

}  // namespace
