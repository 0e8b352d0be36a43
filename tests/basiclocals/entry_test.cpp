// The library entry (factories registered under "talvane" and unregistered in
// order, the SDK-guarded factories, the release of the local session) and the
// plug-in entry that calls it.
#include "basiclocals_support.h"

#include "QXPAuthMVELocal.h"
#include "QXPBasicFunctionalityLocal.h"
#include "QXPComputerMLocal.h"
#include "QXPEnvMLocal.h"
#include "QXPProcessMonitorLocal.h"

#include <QXPFunctionality/QXPLibFunctionality.h>

#include <dlfcn.h>

#include <thread>

namespace {

using namespace BasicLocalsTest;

// Multiplexers of the two kits: the framework kit (QXL) and the plug-in kit (QXP) each keep local
// factories by key.
typedef QXL::QXLFunctionalMultiplexer<QXL::QXLEnvMSP> FrameworkEnvM;
typedef QXL::QXLFunctionalMultiplexer<QXL::QXLComputerMSP> FrameworkComputerM;
typedef QXL::QXLFunctionalMultiplexer<QXP::QXPComputerMSP> PluginComputerM;
typedef QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXP::QXPProcessMonitor>> PluginProcessMonitor;
typedef QXL::QXLFunctionalMultiplexer<QXP::QXPEnvMSP> PluginEnvM;

// The accessors return references, so the tests read and change the kits' registrations in place.
FrameworkEnvM& frameworkEnvM() { return *QXL::QXLLibFunctionality::kit()->getEnvMMultiplexer(); }
FrameworkComputerM& frameworkComputerM() { return *QXL::QXLLibFunctionality::kit()->getComputerMMultiplexer(); }
PluginComputerM& pluginComputerM() { return *QXP::QXPLibFunctionality::kit()->getQXPComputerMMultiplexer(); }
PluginProcessMonitor& pluginProcessMonitor()
{
    return *QXP::QXPLibFunctionality::kit()->getQXPProcessMonitorMultiplexer();
}
PluginEnvM& pluginEnvM() { return *QXP::QXPLibFunctionality::kit()->getQXPEnvMMultiplexer(); }

// The factories the library holds registered, in registration order.
struct Registered {
    // Held as shared_ptr<void> so that factories of different types compare by pointer in one
    // vector; an empty pointer means no factory is registered.
    boost::shared_ptr<void> envM, computer, qxpComputer, processMonitor, qxpEnvM, auth;

    static Registered now() {
        return {frameworkEnvM().localFactory("talvane"),
                frameworkComputerM().localFactory("talvane"),
                pluginComputerM().localFactory("talvane"),
                pluginProcessMonitor().localFactory("talvane"),
                pluginEnvM().localFactory("talvane"),
                QXL::QXLAuthMBaseLocalFactory::getInstance().factoryByType(10000)};
    }
    std::vector<boost::shared_ptr<void>> factories() const {
        return {envM, computer, qxpComputer, processMonitor, qxpEnvM, auth};
    }
    bool all() const {
        for (const boost::shared_ptr<void>& f : factories())
            if (!f)
                return false;
        return true;
    }
    bool none() const {
        for (const boost::shared_ptr<void>& f : factories())
            if (f)
                return false;
        return true;
    }
    // Equality compares pointer identity element by element, so a newly registered factory of the
    // same type counts as a change.
    bool operator==(const Registered& o) const { return factories() == o.factories(); }
};

// A factory of someone else, to see what the entries leave alone.
class ForeignFactory : public QXL::QXLFunctionalFactoryLocal<QXL::QXLComputerMSP> {
public:
    // Yields an empty functional; the tests only compare the factory's pointer.
    QXL::QXLComputerMSP createNew(QXL::QXLAccessProviderSP) override { return QXL::QXLComputerMSP(); }
};

class EntryTest : public ::BasicLocalsTest::BasicLocalsTest {};

TEST_F(EntryTest, InitRegistersOnceFiniUnregistersAndASecondInitRegistersAgain) {
    // The fixture's SetUp does not init the library, so each test starts with no registration.
    ASSERT_TRUE(Registered::now().none());
    initLibrary();
    const Registered first = Registered::now();
    ASSERT_TRUE(first.all());

    // A plain init call here, with no new SDK count taken, unlike initLibrary.
    EXPECT_EQ(initQXPBasicFunctionalityLocal(), 0);
    EXPECT_TRUE(Registered::now() == first) << "a second init changes nothing";

    EXPECT_EQ(finiQXPBasicFunctionalityLocal(), 0);
    EXPECT_TRUE(Registered::now().none());
    EXPECT_EQ(finiQXPBasicFunctionalityLocal(), 0) << "a second fini does nothing";

    initLibrary();
    const Registered second = Registered::now();
    EXPECT_TRUE(second.all());
    // Each factory from the second init must be a different object from the first init's, so fini
    // drops its factories rather than keeping them for reuse.
    const std::vector<boost::shared_ptr<void>> before = first.factories(), after = second.factories();
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_NE(after[i], before[i]) << "factory " << i << " is a new one";
}

TEST_F(EntryTest, FiniWithoutInitLeavesEveryRegistrationAlone) {
    // Registers a foreign factory under the library's key before any init, then checks that a fini
    // with no init neither unregisters it nor ends the local session.
    boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<QXL::QXLComputerMSP>> foreign(new ForeignFactory());
    ASSERT_EQ(0, frameworkComputerM().registerLocalFactory(foreign, "talvane"));
    QXP::QXPServer& session = QXP::QXPEnvMLocal::localServer();
    ASSERT_TRUE(session.loggedIn());

    EXPECT_EQ(finiQXPBasicFunctionalityLocal(), 0);
    EXPECT_EQ(frameworkComputerM().localFactory("talvane"), foreign);
    EXPECT_TRUE(session.loggedIn());
    // Unregistered by hand, because the fini in TearDown leaves a foreign factory in place and the
    // next test would find the key taken.
    frameworkComputerM().unregisterLocalFactory("talvane");
}

TEST_F(EntryTest, ATakenKeyKeepsTheEarlierFactory) {
    boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<QXL::QXLComputerMSP>> foreign(new ForeignFactory());
    ASSERT_EQ(0, frameworkComputerM().registerLocalFactory(foreign, "talvane"));
    // Init keeps the foreign factory under the taken framework key, yet still registers its own
    // factory in the plug-in kit, where the key is free.
    initLibrary();
    EXPECT_EQ(frameworkComputerM().localFactory("talvane"), foreign);
    EXPECT_TRUE(pluginComputerM().localFactory("talvane"));
}

TEST_F(EntryTest, FactoriesYieldWorkingFunctionalsWhileTheSdkIsLoaded) {
    initLibrary();
    const QXL::QXLAccessProviderSP access;
    QXL::QXLComputerMSP computer = frameworkComputerM().createLocal("talvane", access);
    ASSERT_TRUE(computer);
    // The framework kit's computer manager is a QXPComputerMLocal behind the framework interface,
    // and it reads the seeded host.
    EXPECT_TRUE(boost::dynamic_pointer_cast<QXP::QXPComputerMLocal>(computer));
    QXL::QXLSystemInfo info;
    EXPECT_EQ(computer->getSystem(&info), 0) << errorText();
    EXPECT_EQ(info.cpuModel, "Model Q");

    QXP::QXPComputerMSP qxpComputer = pluginComputerM().createLocal("talvane", access);
    ASSERT_TRUE(qxpComputer);
    EXPECT_FALSE(qxpComputer == boost::dynamic_pointer_cast<QXP::QXPComputerM>(computer)) << "one per call";

    auto monitor = pluginProcessMonitor().createLocal("talvane", access);
    ASSERT_TRUE(monitor);
    QXL::QXLProcessList list;
    EXPECT_EQ(monitor->get(&list, QXL::QXLEID::EID_LOCAL, "", 0, false), 0) << errorText();

    // The environment manager, through either kit, on the local server.
    const char* const vm = "{5a5a5a5a-0000-4000-8000-00000000e0e0}";
    // The VM must exist on the server for putPrivate and getPrivate to find it.
    ASSERT_EQ(0, sim().AddVm(nullptr, vm, "kept"));
    QXL::QXLEID vmId;
    ASSERT_EQ(0, vmId.fromString(vm));
    QXL::QXLEnvMSP envM = frameworkEnvM().createLocal("talvane", access);
    ASSERT_TRUE(envM);
    EXPECT_TRUE(boost::dynamic_pointer_cast<QXP::QXPEnvMLocal>(envM));
    QXP::QXPEnvMSP qxpEnvM = pluginEnvM().createLocal("talvane", access);
    ASSERT_TRUE(qxpEnvM);
    EXPECT_TRUE(boost::dynamic_pointer_cast<QXP::QXPEnvMLocal>(qxpEnvM));
    EXPECT_FALSE(qxpEnvM == boost::dynamic_pointer_cast<QXP::QXPEnvM>(envM)) << "one per call";
    // Data written through the framework kit's manager is read back through the plug-in kit's
    // manager, so both reach the same server storage.
    EXPECT_EQ(envM->putPrivate(vmId, "note", "kept"), 0) << errorText();
    std::string content;
    EXPECT_EQ(qxpEnvM->getPrivate(vmId, "note", &content), 0) << errorText();
    EXPECT_EQ(content, "kept");
}

TEST_F(EntryTest, TheGuardedFactoryIsSafeOnManyThreadsAtOnce) {
    initLibrary();
    auto factory = frameworkComputerM().localFactory("talvane");
    ASSERT_TRUE(factory);
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    // Eight threads each making 20 must all succeed: 8 × 20 = 160 functionals, none missing.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 20; ++j)
                if (factory->createNew(QXL::QXLAccessProviderSP()))
                    ++made;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 160);
}

TEST_F(EntryTest, FiniReleasesTheLocalSessionWithoutLoggingIn) {
    initLibrary();
    QXP::QXPServer& session = QXP::QXPEnvMLocal::localServer();
    ASSERT_TRUE(session.loggedIn());
    // Fini must log out without logging in first, so the login count stays at the value taken
    // here.
    const uint64_t logins = calls("TvlSrv_LoginLocalEx");
    EXPECT_EQ(finiQXPBasicFunctionalityLocal(), 0);
    EXPECT_FALSE(session.loggedIn());
    EXPECT_EQ(calls("TvlSrv_LoginLocalEx"), logins);
    EXPECT_TRUE(QXP::SDK.isLoaded()) << "the count of the fini is the one initLibrary took";

    // The next user of the session logs in again.
    EXPECT_EQ(&QXP::QXPEnvMLocal::localServer(), &session);
    EXPECT_TRUE(session.loggedIn());
}

TEST_F(EntryTest, FiniDoesNotWaitForAServerThatIsGone) {
    initLibrary();
    QXP::QXPServer& session = QXP::QXPEnvMLocal::localServer();
    // With the server offline, fini must still return 0, make no login attempt and leave the
    // session logged out.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
    const uint64_t logins = calls("TvlSrv_LoginLocalEx");
    EXPECT_EQ(finiQXPBasicFunctionalityLocal(), 0);
    EXPECT_EQ(calls("TvlSrv_LoginLocalEx"), logins) << "no login attempt at shutdown";
    EXPECT_FALSE(session.loggedIn());
    // Brought back online so that the teardown and later tests find the server.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
}

TEST_F(EntryTest, ThePlugInEntryCallsTheLibraryEntry) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at the first
    // call.
    void* plugin = dlopen(QXP_PLUGIN_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    typedef int (*Entry)();
    Entry init = reinterpret_cast<Entry>(dlsym(plugin, "initQXLPlugIn"));
    Entry fini = reinterpret_cast<Entry>(dlsym(plugin, "finiQXLPlugIn"));
    ASSERT_TRUE(init && fini);

    ASSERT_EQ(0, QXP::SDK.init());  // the count the plug-in's fini gives back
    EXPECT_EQ(init(), 0);
    EXPECT_TRUE(Registered::now().all());
    // The plug-in's fini unregisters everything its init registered, through the library entry.
    EXPECT_EQ(fini(), 0);
    EXPECT_TRUE(Registered::now().none());
    EXPECT_TRUE(QXP::SDK.isLoaded());
    // Plug-ins are never unloaded; the handle stays open.
}

}  // namespace
