// Guest authentication: its realm, the registry entry for realm type 10000,
// tokens, names and the failures before the guest is asked.
#include "basiclocals_support.h"

#include "QXPAuthMVELocal.h"
#include "QXPBasicFunctionalityLocal.h"

#include <QXL/QXLEnvCache.h>

namespace {

using namespace BasicLocalsTest;
using QXP::QXPAuthMVELocal;

// Tests QXPAuthMVELocal, a local auth module for logins in its guest realm, where the tests put
// the VM id in the login's domain. SetUp parses kVmId, and cacheVm enables the environment cache
// and caches that VM, with or without an OS. The tests cover the single well-known realm and the
// module's registration between initLibrary and finiQXPBasicFunctionalityLocal. They also cover
// the codes and texts returned before any guest is queried, token building, name lookup against
// the simulator from sim(), and the account chosen by OS platform. Failure tests also check that
// no captured log line contains the password.
const char* const kVmId = "5a5a5a5a-0000-4000-8000-00000000abcd";

class AuthTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override {
        ::BasicLocalsTest::BasicLocalsTest::SetUp();
        ASSERT_EQ(0, vmId.fromString(kVmId));
    }
    // Enables the environment cache and caches the VM, with the OS when given.
    void cacheVm(const QXL::QXLOS* os) {
        QXL::setEnvCacheEnabled(true);
        // When no OS is given the config leaves it unset, which the 'no OS' checks rely on to get
        // "Can't get OS info".
        boost::shared_ptr<QXL::QXLEnvConfig> config(new QXL::QXLEnvConfig());
        if (os) {
            ASSERT_EQ(0, config->setOS(*os));
        }
        ASSERT_EQ(0, QXL::envCache()->insert(QXL::QXLEnvSP(new QXL::QXLEnv(vmId, config))));
    }
    // Builds the login 'ann' in the guest realm; the domain holds the VM id, or a non-id to reach
    // the parse failure.
    static QXL::QXLAuthName guestName(const std::string& domain) {
        QXL::QXLAuthName name;
        name.name = std::string("ann");
        name.domain = domain;
        name.realm = QXPAuthMVELocal::guestRealmId;
        return name;
    }

    QXL::QXLEID vmId;
    QXL::QXLAuthMBaseLocalManager manager;
    // auth is built on manager, and the registration test uses the same manager to find the module
    // by realm.
    QXPAuthMVELocal auth{manager};
};

TEST_F(AuthTest, OneWellKnownRealm) {
    const QXL::QXLRealmList& realms = QXPAuthMVELocal::getWellKnownRealms();
    // Both calls return the same address, so the list is one shared object rather than one built
    // per call.
    EXPECT_EQ(&realms, &QXPAuthMVELocal::getWellKnownRealms());
    ASSERT_EQ(realms.size(), 1u);
    EXPECT_EQ(realms[0]->id.toString(), "00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(realms[0]->name, "Talvane Server");
    EXPECT_EQ(realms[0]->type, 10000);
    EXPECT_TRUE(realms[0]->flag);
}

TEST_F(AuthTest, RegisteredForRealmType10000WhileTheLibraryIsInitialised) {
    QXL::QXLAuthMBaseLocalFactory& registry = QXL::QXLAuthMBaseLocalFactory::getInstance();
    // Before initLibrary, nothing is registered for the realm type.
    EXPECT_FALSE(registry.factoryByType(QXPAuthMVELocal::realmType));
    initLibrary();
    ASSERT_TRUE(registry.factoryByType(10000));
    // Looking up by the guest realm id and by type 10000 gives the same factory.
    EXPECT_EQ(registry.factoryByRealm(QXPAuthMVELocal::guestRealmId), registry.factoryByType(10000));

    // A login in the guest realm reaches this module through the manager.
    QXL::QXLAuthMBaseLocalSP module = manager.moduleOf(QXPAuthMVELocal::guestRealmId);
    EXPECT_TRUE(boost::dynamic_pointer_cast<QXPAuthMVELocal>(module));
    QXL::QXLToken token;
    QXL::setEnvCacheEnabled(true);
    // 'not a guid' fails as an EID, so the manager's call ends with -1 and "Can't get EID", which
    // shows the module itself was reached.
    EXPECT_EQ(manager.authenticate(&token, guestName("not a guid"), kPassword), -1);
    EXPECT_STREQ(errorText().c_str(), "Can't get EID");

    // After finiQXPBasicFunctionalityLocal, lookups by type and by realm are both empty again.
    ASSERT_EQ(0, finiQXPBasicFunctionalityLocal());
    EXPECT_FALSE(registry.factoryByType(10000));
    EXPECT_FALSE(registry.factoryByRealm(QXPAuthMVELocal::guestRealmId));
}

TEST_F(AuthTest, AuthenticationFailuresBeforeTheGuestIsAsked) {
    struct Case {
        const char* what;
        bool cache;
        bool cached;  // the VM is cached, without OS
        std::string domain;
        int result;
        const char* text;
    };
    // Each case fails one step further in: no cache gives -8, an unparsable domain gives -1, an
    // uncached VM gives 317, and a VM without an OS gives 3803.
    const Case cases[] = {
        {"no environment cache", false, false, kVmId, -8, "The environment cache doesn't exist"},
        {"domain is no id", true, false, "vm-17", -1, "Can't get EID"},
        {"VM not cached", true, false, kVmId, 317, "Cannot find Virtual Machine by EID"},
        {"no OS", true, true, kVmId, 3803, "Can't get OS info"},
    };
    for (const Case& c : cases) {
        // Each pass sets its own cache state and turns the cache off at the end.
        QXL::setEnvCacheEnabled(c.cache);
        if (c.cached) {
            cacheVm(nullptr);
        }
        ServerTest::LogCapture log;
        QXL::QXLToken token;
        EXPECT_EQ(auth.authenticate(&token, guestName(c.domain), kPassword), c.result) << c.what;
        EXPECT_STREQ(errorText().c_str(), c.text) << c.what;
        // On every failure the token stays empty, with neither a user sid nor group sids.
        EXPECT_TRUE(token.sid.empty()) << c.what;
        EXPECT_TRUE(token.sids.empty()) << c.what;
        // The password must not appear in any captured log line.
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        QXL::setEnvCacheEnabled(false);
    }
}

TEST_F(AuthTest, AGuestTheServerCannotFindIsNotAuthenticated) {
    const QXL::QXLOS guestOs("Linux", "Distro", nullptr, nullptr);
    // With the OS cached, the earlier checks pass, but the simulator has no such VM, so the result
    // is 317 and no sid is added.
    cacheVm(&guestOs);
    ServerTest::LogCapture log;
    QXL::QXLToken token;
    EXPECT_EQ(auth.authenticate(&token, guestName(kVmId), kPassword), 317);
    EXPECT_EQ(errorText().find(kPassword), std::string::npos);
    EXPECT_TRUE(token.sids.empty());
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(AuthTest, CreateTokenAddsTheVmAndWellKnownIds) {
    const QXL::QXLSID user = QXL::QXLLocalSID(0, 1, vmId).getSID();
    QXL::QXLToken token;
    ASSERT_EQ(0, auth.createToken(&token, user));
    // A second call on the same token leaves three ids, because token.sids is a std::set and
    // duplicates collapse.
    ASSERT_EQ(0, auth.createToken(&token, user));
    EXPECT_EQ(token.sid, user);
    // Expected: the user, a local sid for the same VM with 2 in place of the user's 1, and
    // well-known sid 9.
    const std::set<QXL::QXLSID> expected = {QXL::QXLLocalSID(0, 2, vmId).getSID(),
                                            QXL::QXLSID::createWellKnownSID(9), user};
    EXPECT_EQ(token.sids, expected);

    // Ids already in the set stay.
    const QXL::QXLSID other = QXL::QXLSID::createWellKnownSID(77);
    token.sids.insert(other);
    ASSERT_EQ(0, auth.createToken(&token, user));
    // The three earlier ids plus the inserted one make four, so createToken adds to the set
    // without clearing it.
    EXPECT_EQ(token.sids.size(), 4u);
}

TEST_F(AuthTest, GetAuthNameFailures) {
    const QXL::QXLSID sid = QXL::QXLLocalSID(0, 1, vmId).getSID();
    const QXL::QXLOS windows("Windows", "Windows 8", nullptr, nullptr);
    QXL::QXLAuthName name;
    QXL::QXLAuthNameType type = QXL::QXL_AUTH_NAME_GROUP;

    // The text is cleared first, so the empty text after the call shows that a missing cache sets
    // no message.
    QXL::clearErrorMessage();
    EXPECT_EQ(auth.getAuthName(&name, &type, sid, nullptr), -1) << "no environment cache";
    EXPECT_STREQ(errorText().c_str(), "");

    QXL::setEnvCacheEnabled(true);
    EXPECT_EQ(auth.getAuthName(&name, &type, sid, nullptr), -8);
    EXPECT_STREQ(errorText().c_str(), "The specified Virtual Machine doesn't exist");

    cacheVm(nullptr);
    EXPECT_EQ(auth.getAuthName(&name, &type, sid, nullptr), -1);
    EXPECT_STREQ(errorText().c_str(), "Can't get OS info");

    cacheVm(&windows);
    // With a Windows OS cached but the VM unknown to the simulator, the result is -8 again and the
    // name stays unspecified.
    EXPECT_EQ(auth.getAuthName(&name, &type, sid, nullptr), -8) << "the server does not know the VM";
    EXPECT_STREQ(errorText().c_str(), "The specified Virtual Machine doesn't exist");
    EXPECT_FALSE(name.name.isSpecified());
    EXPECT_EQ(type, QXL::QXL_AUTH_NAME_GROUP) << "the type is never written";
}

// A VM whose lookup fails may well exist: the read's failure, never "doesn't
// exist"; the same VM read without the failure is named.
TEST_F(AuthTest, GetAuthNameAnswersAFailedLookupAsAFailure) {
    const QXL::QXLSID sid = QXL::QXLLocalSID(0, 1, vmId).getSID();
    const QXL::QXLOS windows("Windows", "Windows 8", nullptr, nullptr);
    cacheVm(&windows);
    // The simulator now knows the VM, under its id in braces.
    ASSERT_EQ(0, sim().AddVm(nullptr, ("{" + std::string(kVmId) + "}").c_str(), "guest"));
    QXL::QXLAuthNameType type = QXL::QXL_AUTH_NAME_GROUP;
    // Each of the three reads is made to fail in turn. The call must return -1 with a message
    // starting "Can't ", and after ClearFailures the same call must name the Windows account.
    for (const char* read : {"TvlSrv_GetVmConfig", "TvlVm_GetConfig", "TvlVmCfg_IsTemplate"}) {
        ASSERT_EQ(0, sim().FailFunction(read, TVL_ERR_FAILURE, 1, 1));
        QXL::QXLAuthName name;
        EXPECT_EQ(auth.getAuthName(&name, &type, sid, nullptr), -1) << read;
        EXPECT_EQ(errorText().find("doesn't exist"), std::string::npos) << errorText();
        EXPECT_EQ(errorText().rfind("Can't ", 0), 0u) << errorText();
        EXPECT_FALSE(name.name.isSpecified());
        sim().ClearFailures();
        ASSERT_EQ(auth.getAuthName(&name, &type, sid, nullptr), 0) << errorText();
        EXPECT_EQ(name.name.get(), "Administrator");
    }
}

TEST_F(AuthTest, TheGuestAccountFollowsTheOsPlatform) {
    struct Case {
        const char* platform;
        const char* name;
        const char* account;
    };
    const Case cases[] = {
        {"Windows", "Windows 8", "Administrator"},
        {"Windows", "Windows", "Administrator"},
        {"Windows", nullptr, "Administrator"},
        {"Linux", "Windows", "root"},  // the name alone does not make a Windows guest
        {"Linux", "Red Hat Enterprise Linux", "root"},
        {nullptr, "Windows 8", "root"},
        {"", "", "root"},
    };
    // Only the platform "Windows" gives Administrator; a Windows-like name, a null platform or
    // empty strings give root.
    for (const Case& c : cases)
        EXPECT_EQ(QXPAuthMVELocal::guestAccountName(QXL::QXLOS(c.platform, c.name, nullptr, nullptr)), c.account)
            << (c.platform ? c.platform : "(none)") << " / " << (c.name ? c.name : "(none)");
}

}  // namespace
