// The framework's local computer and environment managers, and the environment
// cache.
#include <QXL/QXLComputerMLocal.h>
#include <QXL/QXLEnvCache.h>
#include <QXL/QXLEnvMLocal.h>
#include <QXL/QXLError.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// An access provider with nothing overridden, used only to check that the factory hands it to the
// object it makes.
struct Access : QXLAccessProviderPrototype {};

// Builds an environment record with a fresh configuration named name; the result of setName is
// checked within the calling test.
QXLEnvSP makeEnv(const QXLEID& eid, const std::string& name)
{
    boost::shared_ptr<QXLEnvConfig> config(new QXLEnvConfig());
    EXPECT_EQ(0, config->setName(name));
    return QXLEnvSP(new QXLEnv(eid, config));
}

// Reads the name from an environment's configuration; the tests call it only on records whose name
// was set.
std::string nameOf(const QXLEnvSP& env)
{
    QXLOptionalProperty<std::string> name;
    env->getConfig()->getName(name);
    return name.get();
}

// An environment manager that answers "not supported" to every operation the
// framework leaves to its implementations.
struct BareEnvM : QXLEnvMLocal {
    BareEnvM() : QXLEnvMLocal(nullptr) {}
    // Each override answers -3, so tests can exercise the framework's own parts, such as
    // native-config conversion, on their own; the framework's getLog, which is not overridden
    // here, answers the same -3.
    int create(QXLEnvSP*, const QXLEnvConfig&, const std::set<std::string>&, bool, const QXLEID&) override { return -3; }
    int repair(const QXLEID&) override { return -3; }
    int stop_repair(const QXLEID&) override { return -3; }
    int start(const QXLEID&) override { return -3; }
    int stop(const QXLEID&, bool) override { return -3; }
    int restart(const QXLEID&) override { return -3; }
    int destroy(const QXLEID&) override { return -3; }
    int suspend(const QXLEID&) override { return -3; }
    int pause(const QXLEID&) override { return -3; }
    int resume(const QXLEID&) override { return -3; }
    int getInfo(const QXLEnvIDList&, QXLEnvList*, unsigned int) override { return -3; }
    int getList(QXLEnvIDList*, const QXLEnvMListOptions&) override { return -3; }
    int set(const QXLEID&, const QXLEnvConfig&, QXLEnvConfig*, const std::set<std::string>&, bool, const char*) override
    {
        return -3;
    }
    int set(const QXLEID&, const QXLGUID&, const char*, const std::set<std::string>&,
            const std::set<std::string>&) override
    {
        return -3;
    }
    int putPrivate(const QXLEID&, const std::string&, const std::string&) override { return -3; }
    int getPrivate(const QXLEID&, const std::string&, std::string*) override { return -3; }
    int getVtSettings(QXLVtSettingsSP*) override { return -3; }
    int setVtSettings(const QXLVtSettings&) override { return -3; }
    int getVtInfo(QXLVtInfoSP*) override { return -3; }
};

}  // namespace

TEST(QXLComputerMLocal, DescribesTheHost)
{
    QXLComputerMLocal computer(nullptr);
    // timeout returns the manager itself, so calls can be chained.
    EXPECT_EQ(static_cast<QXLComputerM*>(&computer), computer.timeout(10, true));

    QXLSystemInfo info;
    // getSystem reads the actual host, so the checks below are only lower bounds and presence
    // tests.
    ASSERT_EQ(0, computer.getSystem(&info)) << getErrorMessage();
    EXPECT_FALSE(info.architecture.empty());
    EXPECT_GE(info.cpuCount, 1u);
    EXPECT_GT(info.memory.total, 0);
    EXPECT_TRUE(info.os.platform.isSpecified());
    EXPECT_TRUE(info.os.version.isSpecified());

    QXLNetwork network;
    ASSERT_EQ(0, computer.getNetwork(&network)) << getErrorMessage();
    bool loopback = false;
    // Searches every address of every interface for the IPv4 loopback address.
    for (const QXLNetInterface& interface : network.interfaces)
        for (const std::string& address : interface.addresses)
            loopback = loopback || address == "127.0.0.1";
    EXPECT_TRUE(loopback);

    std::vector<QXLDisk> disks;
    ASSERT_EQ(0, computer.getDisk(&disks));
    EXPECT_EQ(1u, disks.size());

    std::vector<QXLTimeZone> zones;
    ASSERT_EQ(0, computer.getZonesInfo(&zones));
    ASSERT_FALSE(zones.empty());
    EXPECT_EQ("UTC", zones[0].name);
}

TEST(QXLComputerMLocal, SetDateShiftsTheReportedDateAndRebootIsOnlyRecorded)
{
    QXLComputerMLocal computer(nullptr);
    QXLDate now;
    ASSERT_EQ(0, computer.getDate(&now));
    QXLDate later;
    // Sets the date one day ahead: 86400 seconds after the time just read.
    later.time = now.time + 86400;
    later.timeZone = "Europe/Berlin";
    ASSERT_EQ(0, computer.setDate(later));
    QXLDate read;
    ASSERT_EQ(0, computer.getDate(&read));
    // The read date must fall between the set time and one hour after it: the shift holds and the
    // clock keeps running, with an hour of slack for a slow run.
    EXPECT_GE(read.time, later.time);
    EXPECT_LT(read.time, later.time + 3600);
    EXPECT_EQ("Europe/Berlin", read.timeZone);
    QXLDate back;
    back.time = now.time;
    // Sets the date back to the time first read.
    EXPECT_EQ(0, computer.setDate(back));
    QXLDate negative;
    negative.time = -5;
    // A negative time is refused with -33.
    EXPECT_EQ(-33, computer.setDate(negative));

    // The reboot counter is static and shared, so the test compares against its earlier value
    // rather than zero; reboot only adds one to it.
    int before = QXLComputerMLocal::rebootRequests();
    EXPECT_EQ(0, computer.reboot(true));
    EXPECT_EQ(before + 1, QXLComputerMLocal::rebootRequests());
}

TEST(QXLComputerMLocal, FactoryOfTheFrameworkKitMakesIt)
{
    QXLFunctionalMultiplexer<QXLComputerMSP>* multiplexer = QXLLibFunctionality::kit()->getComputerMMultiplexer();
    // The factory is registered under "frame-test", and createLocal with that name passes the
    // access provider to the new object. Removing the factory at the end leaves the kit's shared
    // multiplexer as it was.
    ASSERT_EQ(0, multiplexer->registerLocalFactory(
                     QXLFunctionalMultiplexer<QXLComputerMSP>::LocalFactorySP(
                         new QXLFunctionalFactoryLocalImpl<QXLComputerMSP, QXLComputerMLocal>),
                     "frame-test"));
    QXLAccessProviderSP access(new Access);
    QXLComputerMSP computer = multiplexer->createLocal("frame-test", access);
    ASSERT_TRUE(computer);
    // The cast to a reference throws if the object made is not a QXLRequestLocal.
    EXPECT_EQ(access, dynamic_cast<QXLRequestLocal&>(*computer).access());
    multiplexer->unregisterLocalFactory("frame-test");
}

TEST(QXLEnvMLocal, NativeFormRoundTripsAndLogsAreNotKept)
{
    BareEnvM envm;
    // sync returns the manager itself.
    EXPECT_EQ(static_cast<QXLEnvM*>(&envm), envm.sync(nullptr, "get_native_config"));
    QXLVEnvConfig config;
    ASSERT_EQ(0, config.setName(std::string("web-1")));
    ASSERT_EQ(0, config.setType("talvane"));
    QXLNativeConfig native;
    // getNativeConfig turns the configuration into text, and getVirtualConfig parses that text
    // back into name and type.
    ASSERT_EQ(0, envm.getNativeConfig(&native, &config)) << getErrorMessage();
    EXPECT_FALSE(native.text.empty());
    QXLVEnvConfig back;
    ASSERT_EQ(0, envm.getVirtualConfig(&back, native)) << getErrorMessage();
    QXLOptionalProperty<std::string> name;
    std::string type;
    EXPECT_EQ(0, back.getName(name));
    EXPECT_EQ("web-1", name.get());
    EXPECT_EQ(0, back.getType(type));
    EXPECT_EQ("talvane", type);

    // A null configuration fails with -1.
    EXPECT_EQ(-1, envm.getNativeConfig(&native, nullptr));
    QXLNativeConfig garbage;
    garbage.text = "<not a message";
    // Text that does not parse as a message gives a nonzero code.
    EXPECT_NE(0, envm.getVirtualConfig(&back, garbage));
    std::string log;
    EXPECT_EQ(-3, envm.getLog(&log, 0, 0, 0, QXLLogOptions()));
}

TEST(QXLEnvConfigType, TypeLongerThanFifteenCharactersIsRefusedWithAnError)
{
    // The type reaches the configuration from request data: it must fail
    // cleanly, never stop the process.
    QXLEnvConfig config;
    // Fifteen characters is the longest accepted type; sixteen fails with an error message and
    // leaves the stored type unchanged.
    ASSERT_EQ(0, config.setType(std::string(15, 't')));
    // Cleared first, so a nonempty message can only come from the failing call.
    clearErrorMessage();
    EXPECT_NE(0, config.setType(std::string(16, 't')));
    EXPECT_STRNE("", getErrorMessage());
    std::string type;
    ASSERT_EQ(0, config.getType(type));
    EXPECT_EQ(std::string(15, 't'), type);
}

class EnvCache : public ::testing::Test {
protected:
    // The cache exists only while enabled; each test enables it and turns it off afterwards, after
    // which envCache returns null.
    void SetUp() override { setEnvCacheEnabled(true); }
    void TearDown() override { setEnvCacheEnabled(false); }
};

TEST_F(EnvCache, CopiesAreIndependentOfTheCache)
{
    QXLEnvCache* cache = envCache();
    ASSERT_NE(nullptr, cache);
    QXLEID vm(7, 7);
    QXLEnvSP env = makeEnv(vm, "first");
    ASSERT_EQ(0, cache->insert(env));
    // Changing the inserted record afterwards must not reach the cache, which keeps its own state.
    env->getConfig()->setName(std::string("changed by the inserter"));

    QXLEnvSP copy = cache->getEnvCopy(vm);
    ASSERT_TRUE(copy);
    EXPECT_EQ(vm, copy->getEID());
    EXPECT_EQ("first", nameOf(copy));
    copy->getConfig()->setName(std::string("changed by a reader"));
    // A reader's change to its copy does not reach the cache either.
    EXPECT_EQ("first", nameOf(cache->getEnvCopy(vm)));

    // Inserting again under an existing id replaces the cached record.
    ASSERT_EQ(0, cache->insert(makeEnv(vm, "second")));
    EXPECT_EQ("second", nameOf(cache->getEnvCopy(vm)));
    EXPECT_FALSE(cache->getEnvCopy(QXLEID(7, 8)));
    // A null record and a record with a default-constructed id are both refused with -1.
    EXPECT_EQ(-1, cache->insert(QXLEnvSP()));
    EXPECT_EQ(-1, cache->insert(makeEnv(QXLEID(), "no id")));
    EXPECT_EQ(0, cache->remove(vm));
    // Removing an id that is no longer cached gives -1.
    EXPECT_EQ(-1, cache->remove(vm));

    setEnvCacheEnabled(false);
    EXPECT_EQ(nullptr, envCache());
}

// A copy holds the record's id, parent, status, and of its configuration
// the name, the host name and the guest system, as they were, in the
// record's order; nothing else of it.
TEST_F(EnvCache, ACopyHoldsTheSummaryOfTheRecordAndNothingElse)
{
    const QXLOS os("linux", "debian", "12", "x86_64");
    struct Case {
        const char* name;
        bool config;
        std::function<void(QXLEnvConfig&)> fill;     // the record's configuration
        std::function<void(QXLEnvConfig&)> summary;  // what a copy holds of it
    };
    // The first case mixes the summary fields with an integer attribute and an address list, which
    // the copy must drop, and a name over sixteen bytes, which it must keep whole. The expected
    // configuration sets name, host name and system in that order, and the comparison is of the
    // whole message text.
    const std::vector<Case> cases = {
        {"every summary field beside others", true,
         [&](QXLEnvConfig& c) {
             c.setIntAttr(4116, 2048);
             c.setHostname(QXLOptionalProperty<std::string>(std::string("host.example")));
             c.setOS(os);
             c.setName(QXLOptionalProperty<std::string>(std::string("a name longer than sixteen bytes")));
             c.setAddresses(QXLIPAddressList{QXLIPAddress("10.0.0.2", "")});
         },
         [&](QXLEnvConfig& c) {
             c.setName(QXLOptionalProperty<std::string>(std::string("a name longer than sixteen bytes")));
             c.setHostname(QXLOptionalProperty<std::string>(std::string("host.example")));
             c.setOS(os);
         }},
        {"the host name alone", true,
         [](QXLEnvConfig& c) { c.setHostname(QXLOptionalProperty<std::string>(std::string("h"))); },
         [](QXLEnvConfig& c) { c.setHostname(QXLOptionalProperty<std::string>(std::string("h"))); }},
        {"an empty name", true, [](QXLEnvConfig& c) { c.setName(QXLOptionalProperty<std::string>(std::string())); },
         [](QXLEnvConfig& c) { c.setName(QXLOptionalProperty<std::string>(std::string())); }},
        {"no summary field", true, [](QXLEnvConfig& c) { c.setIntAttr(4116, 1024); }, [](QXLEnvConfig&) {}},
        {"no configuration", false, [](QXLEnvConfig&) {}, [](QXLEnvConfig&) {}},
    };
    // Renders a configuration as its message text. A missing configuration or an empty message
    // both give "(no fields)", so an empty summary matches a record that has no summary fields.
    const auto text = [](const boost::shared_ptr<QXLEnvConfig>& config) {
        return config && config->getMsg() ? config->getMsg()->toString() : std::string("(no fields)");
    };
    QXLEnvCache* cache = envCache();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QXLEID vm(9, 1), parent(9, 2);
        boost::shared_ptr<QXLEnvConfig> config;
        // In the last case the record has no configuration at all, yet the copy must still carry
        // one with no fields.
        if (c.config) {
            config.reset(new QXLEnvConfig());
            c.fill(*config);
        }
        QXLEnvSP env(new QXLEnv(vm, config));
        env->setParentEID(parent);
        env->setStatus(QXLEnvStatus(6, 5));
        ASSERT_EQ(0, cache->insert(env));
        QXLEnvSP copy = cache->getEnvCopy(vm);
        ASSERT_TRUE(copy);
        EXPECT_EQ(vm, copy->getEID());
        EXPECT_EQ(parent, copy->getParentEID());
        EXPECT_EQ(QXLEnvStatus(6, 5), copy->getStatus());
        ASSERT_TRUE(copy->getConfig());
        boost::shared_ptr<QXLEnvConfig> expected(new QXLEnvConfig());
        c.summary(*expected);
        EXPECT_EQ(text(expected), text(copy->getConfig()));
        // setStatus changes the cached status in place, and the next copy shows it.
        EXPECT_EQ(0, cache->setStatus(vm, QXLEnvStatus(3, 0)));
        EXPECT_EQ(QXLEnvStatus(3, 0), cache->getEnvCopy(vm)->getStatus());
    }
}

TEST_F(EnvCache, ReadersAndWritersOnManyThreads)
{
    QXLEnvCache* cache = envCache();
    std::vector<std::thread> threads;
    // Odd threads insert and even threads read, cycling over five ids; a reader may find nothing
    // yet, but any copy it gets must carry the name that belongs to its id.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([cache, t] {
            for (int i = 0; i < 50; ++i) {
                QXLEID eid(1, static_cast<uint64_t>(i % 5) + 1);
                if (t % 2) {
                    cache->insert(makeEnv(eid, "vm" + std::to_string(i % 5)));
                } else if (QXLEnvSP env = cache->getEnvCopy(eid)) {
                    EXPECT_EQ("vm" + std::to_string(i % 5), nameOf(env));
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Inserts use only ids (1,1) to (1,5), and repeated inserts replace, so exactly five remain.
    EXPECT_EQ(5u, cache->ids().size());
}
