// The authentication-factory registry by realm type and realm id, the module
// defaults and the security ids.
#include <QXL/QXLAuthMBase.h>
#include <QXL/QXLAuthTypes.h>

#include <gtest/gtest.h>

using namespace QXL;

namespace {

// Builds one realm per id, each with GUID (0x51, id), the given type and the name "realm <id>";
// for example, ids {1, 2} give "realm 1" and "realm 2".
QXLRealmList makeRealms(std::initializer_list<uint64_t> ids, int type)
{
    QXLRealmList realms;
    for (uint64_t id : ids) {
        QXLRealmSP realm(new QXLRealm);
        realm->id = QXLGUID(0x51, id);
        realm->type = type;
        realm->name = "realm " + std::to_string(id);
        realms.push_back(realm);
    }
    return realms;
}

// Modules whose well-known realms the tests choose.
template <int N>
struct Module : QXLAuthMBaseLocal {
    explicit Module(QXLAuthMBaseLocalManager& manager) : QXLAuthMBaseLocal(manager) {}
    // Each Module<N> has its own static list, which the fixture refills before every test;
    // registering the factory of Module<N> indexes the realms found here.
    static QXLRealmList& getWellKnownRealms()
    {
        static QXLRealmList realms;
        return realms;
    }
    // Accepts only the password "secret" and returns -2 otherwise, leaving the token untouched. On
    // success the token's sid is a local SID whose number is N, so tests can tell which module
    // served the request, plus well-known SID 9; the name is kept in seen.
    int authenticate(QXLToken* token, const QXLAuthName& name, const std::string& password) override
    {
        if (password != "secret")
            return -2;
        token->sid = QXLLocalSID(N, 1, QXLEID(0, 9)).getSID();
        token->sids.insert(QXLSID::createWellKnownSID(9));
        seen = name.name.get();
        return 0;
    }
    // Last name authenticated by this instantiation; it is static, so it outlives each test.
    static std::string seen;
};
template <int N>
std::string Module<N>::seen;

typedef Module<1> ModuleA;
typedef Module<2> ModuleB;

// Wraps a new factory for module class T in a shared_ptr, so tests can compare it with what the
// registry returns and count the references the registry holds.
template <class T>
boost::shared_ptr<QXLAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<T>> newFactory()
{
    return boost::shared_ptr<QXLAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<T>>(
        new QXLAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<T>);
}

class AuthRegistry : public ::testing::Test {
protected:
    // Refilled every test because one test rewrites ModuleB's list.
    void SetUp() override
    {
        ModuleA::getWellKnownRealms() = makeRealms({1, 2}, typeA);
        ModuleB::getWellKnownRealms() = makeRealms({3}, typeB);
    }
    // The registry is a process-wide singleton, so all three types are removed after each test;
    // removing a type that is not registered does nothing.
    void TearDown() override
    {
        for (int type : {typeA, typeB, typeC})
            registry.unregisterFactory(type);
    }
    const int typeA = 10000, typeB = 10001, typeC = 10002;
    QXLAuthMBaseLocalFactory& registry = QXLAuthMBaseLocalFactory::getInstance();
};

}  // namespace

TEST_F(AuthRegistry, RegistersByTypeAndByRealmId)
{
    auto factory = newFactory<ModuleA>();
    ASSERT_EQ(0, registry.registerFactory<ModuleA>(typeA, factory));
    EXPECT_EQ(factory, registry.factoryByType(typeA));
    EXPECT_EQ(factory, registry.factoryByRealm(QXLGUID(0x51, 1)));
    EXPECT_EQ(factory, registry.factoryByRealm(QXLGUID(0x51, 2)));
    // Only ModuleA's realms 1 and 2 are indexed.
    EXPECT_EQ(2u, registry.realms().size());

    registry.unregisterFactory(typeA);
    EXPECT_FALSE(registry.factoryByType(typeA));
    EXPECT_FALSE(registry.factoryByRealm(QXLGUID(0x51, 1)));
    EXPECT_TRUE(registry.realms().empty());
    // A use_count of 1 means only this local variable still holds the factory.
    EXPECT_EQ(1, factory.use_count()) << "the registry keeps no reference after unregistering";
}

TEST_F(AuthRegistry, SecondFactoryForATakenTypeIsRefusedAndAddsNoRealm)
{
    auto first = newFactory<ModuleA>();
    auto second = newFactory<ModuleB>();
    ASSERT_EQ(0, registry.registerFactory<ModuleA>(typeA, first));
    // typeA already has a factory, so this fails with -1, and realm 3 of ModuleB is never indexed.
    EXPECT_EQ(-1, registry.registerFactory<ModuleB>(typeA, second));
    EXPECT_EQ(first, registry.factoryByType(typeA));
    EXPECT_FALSE(registry.factoryByRealm(QXLGUID(0x51, 3)));
    EXPECT_EQ(2u, registry.realms().size());
    EXPECT_EQ(1, second.use_count());
}

TEST_F(AuthRegistry, RealmIdTakenUnderAnotherTypeUndoesTheNewRegistration)
{
    // Registration walks realm 3 and then realm 2. Realm 3 is inserted, realm 2 clashes with
    // ModuleA, and the registry must take realm 3 and typeB back out.
    ModuleB::getWellKnownRealms() = makeRealms({3, 2}, typeB);  // realm 2 belongs to ModuleA
    auto first = newFactory<ModuleA>();
    auto second = newFactory<ModuleB>();
    ASSERT_EQ(0, registry.registerFactory<ModuleA>(typeA, first));
    EXPECT_EQ(-1, registry.registerFactory<ModuleB>(typeB, second));

    EXPECT_FALSE(registry.factoryByType(typeB));
    EXPECT_FALSE(registry.factoryByRealm(QXLGUID(0x51, 3))) << "realm inserted before the clash is taken out";
    EXPECT_EQ(first, registry.factoryByRealm(QXLGUID(0x51, 2))) << "the earlier owner keeps its realm";
    EXPECT_EQ(2u, registry.realms().size());
    EXPECT_EQ(1, second.use_count());
}

TEST_F(AuthRegistry, OneFactoryUnderTwoTypesKeepsItsRealmsUntilTheLastGoes)
{
    auto factory = newFactory<ModuleA>();
    ASSERT_EQ(0, registry.registerFactory<ModuleA>(typeA, factory));
    // The same factory is registered under a second type; its realms stay indexed until both types
    // are gone.
    ASSERT_EQ(0, registry.registerFactory<ModuleA>(typeC, factory));
    registry.unregisterFactory(typeA);
    EXPECT_EQ(factory, registry.factoryByRealm(QXLGUID(0x51, 1)));
    registry.unregisterFactory(typeC);
    EXPECT_FALSE(registry.factoryByRealm(QXLGUID(0x51, 1)));
    registry.unregisterFactory(typeC);  // absent: nothing happens
}

TEST_F(AuthRegistry, ManagerMakesTheModuleOfARealm)
{
    // The template argument is left out here and deduced from the factory.
    ASSERT_EQ(0, registry.registerFactory(typeA, newFactory<ModuleA>())) << "the module class is deduced";
    QXLAuthMBaseLocalManager manager;
    // The manager finds the factory that owns realm 2 and makes a module tied to itself and that
    // realm.
    QXLAuthMBaseLocalSP module = manager.moduleOf(QXLGUID(0x51, 2));
    ASSERT_TRUE(module);
    EXPECT_EQ(&manager, &module->manager());
    ASSERT_TRUE(module->realm());
    EXPECT_EQ("realm 2", module->realm()->name);
    QXLAuthName name;
    name.name.set("root");
    name.realm = QXLGUID(0x51, 2);
    QXLToken token;
    // A wrong password gives the module's -2 and leaves the token's sid empty.
    EXPECT_EQ(-2, manager.authenticate(&token, name, "wrong"));
    EXPECT_TRUE(token.sid.empty());
    ASSERT_EQ(0, manager.authenticate(&token, name, "secret"));
    EXPECT_EQ(1u, QXLLocalSID(token.sid).getNumber()) << "served by ModuleA";
    EXPECT_EQ("root", ModuleA::seen);
    name.realm = QXLGUID(0x51, 3);
    // -1 is the manager's own answer when no factory serves the realm, distinct from the module's
    // -2.
    EXPECT_EQ(-1, manager.authenticate(&token, name, "secret")) << "no module serves realm 3";

    EXPECT_FALSE(manager.moduleOf(QXLGUID(0x51, 3)));
    QXLRealmList realms;
    // getRealm lists every registered realm: here only ModuleA's two.
    EXPECT_EQ(0, manager.getRealm(&realms));
    EXPECT_EQ(2u, realms.size());
}

TEST(QXLAuthMBaseLocal, UnsupportedOperationsAnswerNotImplemented)
{
    QXLAuthMBaseLocalManager manager;
    QXLAuthMBaseLocal module(manager);
    // The base module answers every operation with this one nonzero code; the checks below confirm
    // that no out-parameter was touched.
    const int ni = QXLAuthMBaseLocal::notImplemented();
    ASSERT_NE(0, ni);
    QXLToken token;
    QXLSID sid;
    QXLSecurityPrincipals principals;
    QXLAuthAttributes attributes;
    QXLRealm realm;
    QXLGUID id;
    QXLAuthName name;
    QXLAuthNames names{name};
    QXLAuthNameType type = QXL_AUTH_NAME_GROUP;
    QXLSecurityPrincipal principal;
    EXPECT_EQ(ni, module.addUser(principal, "pw"));
    EXPECT_EQ(ni, module.addGroup(principal));
    EXPECT_EQ(ni, module.getUser(&principals, &attributes, name));
    EXPECT_EQ(ni, module.getUser(&principals, "", "", id, &attributes));
    EXPECT_EQ(ni, module.getGroup(&principals, &attributes, name));
    EXPECT_EQ(ni, module.getGroup(&principals, "", "", id, &attributes));
    EXPECT_EQ(ni, module.editUser(name, principal, "pw"));
    EXPECT_EQ(ni, module.editGroup(name, principal));
    EXPECT_EQ(ni, module.addToGroup(name, names));
    EXPECT_EQ(ni, module.delFromGroup(name, names));
    EXPECT_EQ(ni, module.delUser(names));
    EXPECT_EQ(ni, module.delGroup(names));
    EXPECT_EQ(ni, module.authenticate(&token, name, "pw"));
    EXPECT_EQ(ni, module.getAuthName(&name, &type, sid, &id));
    EXPECT_EQ(ni, module.getSID(&sid, name));
    EXPECT_EQ(ni, module.createToken(&token, sid));
    // type was set to group beforehand, so it keeps that value after the call.
    EXPECT_EQ(QXL_AUTH_NAME_GROUP, type);
    EXPECT_FALSE(name.name.isSpecified());
    EXPECT_TRUE(principals.empty());
    EXPECT_EQ(ni, module.addRealm(realm, "m"));
    EXPECT_TRUE(token.sids.empty());
    EXPECT_TRUE(sid.empty());
}

TEST(QXLLocalSID, RoundTripsThroughItsSecurityId)
{
    QXLEID eid(0x1234, 0x5678);
    QXLLocalSID user(0, 1, eid);
    // Rebuilding a local SID from its security id recovers the EID and the principal type; a
    // different principal type gives a different security id.
    QXLLocalSID read(user.getSID());
    EXPECT_TRUE(read.isLocal());
    EXPECT_EQ(eid, read.getEID());
    EXPECT_EQ(1u, read.getPrincipalType());
    EXPECT_NE(user.getSID(), QXLLocalSID(0, 2, eid).getSID());

    // A well-known SID is not local and carries no valid EID; neither does an empty SID.
    QXLLocalSID wellKnown(QXLSID::createWellKnownSID(9));
    EXPECT_FALSE(wellKnown.isLocal());
    EXPECT_FALSE(wellKnown.getEID().isValid());
    EXPECT_FALSE(QXLLocalSID(QXLSID()).isLocal());
}
