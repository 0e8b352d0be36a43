// The haul kit: one per process, its multiplexers in their fixed positions,
// built in position order and destroyed in reverse.
#include <QXL/QXLError.h>
#include <QXL/QXLHaul.h>
#include <QXL/QXLMigrator.h>
#include <QXL/QXLTransferTypes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QXL;

namespace {

typedef QXLHaulControlFactory Kit;

// positionOf turns a byte offset into a slot number, which only works if all three multiplexer
// types have the same size; if one type grew, offsets would stop dividing evenly and positions
// would be miscounted, so the build stops here instead.
static_assert(sizeof(Kit::ControlMultiplexer) == sizeof(Kit::SerializerMultiplexer) &&
                  sizeof(Kit::SerializerMultiplexer) == sizeof(Kit::DeserializerMultiplexer),
              "every multiplexer takes one slot");
const size_t SLOT = sizeof(Kit::SerializerMultiplexer);

// Position (1-based) of a multiplexer in its kit.
size_t positionOf(Kit& kit, const void* multiplexer)
{
    // Byte distance from the start of the kit to the multiplexer; the getters are expected to
    // return addresses inside the kit object itself, so this is a layout offset and not a heap
    // address.
    const size_t offset = static_cast<size_t>(static_cast<const char*>(multiplexer) -
                                              reinterpret_cast<const char*>(&kit));
    // A remainder would mean the pointer lands inside a slot rather than at its start, which would
    // make the position below meaningless.
    EXPECT_EQ(0u, offset % SLOT);
    // The +1 makes positions 1-based: offset 0 is position 1, and offset 15 * SLOT is position 16.
    return offset / SLOT + 1;
}

TEST(HaulKit, GettersReachTheirFixedPositions)
{
    // kit() hands out the process-wide kit, so a second call must give back the same pointer.
    Kit* kit = QXLFunctionality<Kit>::kit();
    ASSERT_NE(nullptr, kit);
    EXPECT_EQ(kit, QXLFunctionality<Kit>::kit()) << "one kit per process";
    // The backup control multiplexer sits at offset zero, that is, at the very address of the kit.
    EXPECT_EQ(static_cast<void*>(kit), static_cast<void*>(kit->getBackupControlMultiplexer()));
    // The kit is exactly 24 slots with no other members or padding, so positions run from 1 to 24;
    // only the positions of the getters listed below are checked.
    EXPECT_EQ(24 * SLOT, sizeof(Kit));

    const struct {
        const char* getter;
        const void* multiplexer;
        size_t position;
    } cases[] = {
        {"backup control", kit->getBackupControlMultiplexer(), 1},
        {"backup serializer", kit->getBackupSerializerMultiplexer(), 2},
        {"backup deserializer", kit->getBackupDeserializerMultiplexer(), 3},
        {"restore control", kit->getRestoreControlMultiplexer(), 4},
        {"restore serializer", kit->getRestoreSerializerMultiplexer(), 5},
        {"restore deserializer", kit->getRestoreDeserializerMultiplexer(), 6},
        {"V2V control", kit->getMigrateV2VControlMultiplexer(), 16},
        {"V2V serializer", kit->getMigrateV2VSerializerMultiplexer(), 17},
        {"V2V deserializer", kit->getMigrateV2VDeserializerMultiplexer(), 18},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.position, positionOf(*kit, c.multiplexer)) << c.getter;
}

// A party that records when its factory goes.
class Party : public QXLHaulSerializerPrototype, public QXLHaulDeserializerPrototype,
              public QXLHaulSerializerBaseLocalPrototype {
public:
    // One class implements both the serializer and deserializer interfaces, so it can serve both
    // RecordingFactory instantiations; the access provider is handed to the local base.
    explicit Party(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

template <class I>
class RecordingFactory : public QXLFunctionalFactoryLocal<I> {
public:
    // m_gone is a reference, so the caller's vector must outlive the factory; in the test it is
    // declared outside the kit's block.
    RecordingFactory(std::vector<std::string>& gone, const std::string& name) : m_gone(gone), m_name(name) {}
    ~RecordingFactory() override { m_gone.push_back(m_name); }
    // Each call builds a fresh Party, so two lookups under the same key give two distinct objects.
    I createNew(QXLAccessProviderSP access) override { return I(new Party(access)); }

private:
    std::vector<std::string>& m_gone;
    std::string m_name;
};

// Control multiplexers take factories of controls; this one makes only empty pointers, and just
// its destruction is recorded.
class NoControls : public QXLFunctionalFactoryLocal<QXLHaulControlSP> {
public:
    NoControls(std::vector<std::string>& gone, const std::string& name) : m_gone(gone), m_name(name) {}
    ~NoControls() override { m_gone.push_back(m_name); }
    QXLHaulControlSP createNew(QXLAccessProviderSP) override { return QXLHaulControlSP(); }

private:
    std::vector<std::string>& m_gone;
    std::string m_name;
};

TEST(HaulKit, DestroysItsMultiplexersInReversePositionOrder)
{
    // Declared before the inner block so it outlives the kit, whose factories write into it as
    // they are destroyed.
    std::vector<std::string> gone;
    {
        // A kit of its own rather than the process-wide one, so that its destructor runs at the
        // end of this block.
        Kit kit;
        auto control = [&](Kit::ControlMultiplexer* m, const char* name) {
            m->registerLocalFactory(Kit::ControlMultiplexer::LocalFactorySP(new NoControls(gone, name)), "talvane");
        };
        auto serializer = [&](Kit::SerializerMultiplexer* m, const char* name) {
            m->registerLocalFactory(
                Kit::SerializerMultiplexer::LocalFactorySP(new RecordingFactory<QXLHaulSerializerSP>(gone, name)),
                "talvane");
        };
        auto deserializer = [&](Kit::DeserializerMultiplexer* m, const char* name) {
            m->registerLocalFactory(Kit::DeserializerMultiplexer::LocalFactorySP(
                                        new RecordingFactory<QXLHaulDeserializerSP>(gone, name)),
                                    "talvane");
        };
        // Each factory is named after its multiplexer's position, so the recorded list can be
        // compared directly with position order.
        control(kit.getBackupControlMultiplexer(), "1");
        serializer(kit.getBackupSerializerMultiplexer(), "2");
        deserializer(kit.getBackupDeserializerMultiplexer(), "3");
        control(kit.getRestoreControlMultiplexer(), "4");
        serializer(kit.getRestoreSerializerMultiplexer(), "5");
        deserializer(kit.getRestoreDeserializerMultiplexer(), "6");
        control(kit.getMigrateV2VControlMultiplexer(), "16");
        serializer(kit.getMigrateV2VSerializerMultiplexer(), "17");
        deserializer(kit.getMigrateV2VDeserializerMultiplexer(), "18");
        // Nothing is recorded while the kit lives, because its multiplexers still hold the
        // factories.
        EXPECT_TRUE(gone.empty());
    }
    // Names come back from position 18 down to position 1, the reverse of the order in which the
    // kit lays out its multiplexers.
    EXPECT_EQ((std::vector<std::string>{"18", "17", "16", "6", "5", "4", "3", "2", "1"}), gone);
}

TEST(HaulKit, LocalGettersMakeANewPartyFromTheFactoryOfTheKey)
{
    std::vector<std::string> gone;
    // A fresh kit, so that registrations here leave the process-wide kit untouched.
    Kit kit;
    kit.getMigrateV2VSerializerMultiplexer()->registerLocalFactory(
        Kit::SerializerMultiplexer::LocalFactorySP(new RecordingFactory<QXLHaulSerializerSP>(gone, "s")), "talvane");
    kit.getRestoreDeserializerMultiplexer()->registerLocalFactory(
        Kit::DeserializerMultiplexer::LocalFactorySP(new RecordingFactory<QXLHaulDeserializerSP>(gone, "d")),
        "talvane");

    // A null access provider is passed through to Party; the factory does not check it.
    QXLHaulSerializerSP first = kit.getMigrateV2VSerializerLocal(nullptr, "talvane");
    QXLHaulSerializerSP second = kit.getMigrateV2VSerializerLocal(nullptr, "talvane");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get()) << "a new party each time";
    // A reference count of 1 means the returned pointer is the only owner, so the kit keeps no
    // reference to the parties it makes.
    EXPECT_EQ(1, static_cast<QXLHaulSerializerBasePrototype*>(first.get())->refCount());
    EXPECT_TRUE(kit.getRestoreDeserializerLocal(nullptr, "talvane"));

    // Factories are looked up per multiplexer and per key; an unknown key, or a multiplexer with
    // nothing registered, gives an empty pointer.
    EXPECT_FALSE(kit.getMigrateV2VSerializerLocal(nullptr, "other")) << "no factory under the key";
    EXPECT_FALSE(kit.getBackupSerializerLocal(nullptr, "talvane")) << "nothing registered for backups";
    EXPECT_FALSE(kit.getMigrateV2VDeserializerLocal(nullptr, "talvane"));
}

}  // namespace

namespace {

// A control whose parties record what init gave them.
class RecordingParty : public QXLHaulSerializerPrototype, public QXLHaulDeserializerPrototype,
                       public QXLHaulSerializerBaseLocalPrototype {
public:
    // The null access is stored as is; m_initResult lets a case decide whether init succeeds.
    RecordingParty(int initResult) : QXLHaulSerializerBaseLocalPrototype(nullptr), m_initResult(initResult) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
    int init(QXLConnectionInfoSP connection, QXLHaulParamsSP params) override
    {
        // The base init stores the connection and the parameters, which the test then reads back
        // through getConnection and getParams.
        QXLHaulSerializerBaseLocalPrototype::init(connection, params);
        return m_initResult;
    }

private:
    int m_initResult;
};

// prepareParties, inherited from the control, calls createSerializer and createDeserializer; the
// two public fields below let a case make the serializer step fail.
class TestControl : public QXLHaulControl, public QXLRequestModificatorLocal<QXLHaulControl> {
public:
    TestControl() : QXLRequestModificatorLocal<QXLHaulControl>(nullptr) {}
    QXLHaulControl* getThis() override { return this; }
    int process() override { return 0; }
    QXLHaulSerializerSP createSerializer() override
    {
        // When makeSerializer is false, an empty pointer is returned and prepareParties must fail.
        return makeSerializer ? QXLHaulSerializerSP(new RecordingParty(serializerInit)) : QXLHaulSerializerSP();
    }
    QXLHaulDeserializerSP createDeserializer() override
    {
        return QXLHaulDeserializerSP(new RecordingParty(0));
    }
    bool makeSerializer = true;
    int serializerInit = 0;
};

TEST(HaulControl, PreparesBothPartiesWithTheirConnectionsAndParameters)
{
    QXLConnectionInfoSP source(new QXLConnectionInfo);
    QXLHaulParamsSP serializerParams(new QXLHaulSerializerBaseParams);
    QXLHaulParamsSP deserializerParams(new QXLHaulSerializerBaseParams);

    TestControl control;
    // The destination connection is left empty on purpose, to show that an empty connection is
    // handed to the deserializer unchanged.
    control.setConnections(source, QXLConnectionInfoSP());
    control.setParams(serializerParams, deserializerParams);
    // prepareParties returns 0 on success; on failure, the error text is printed alongside the
    // assertion.
    ASSERT_EQ(0, control.prepareParties()) << getErrorMessage();
    ASSERT_TRUE(control.getSerializer() && control.getDeserializer());
    EXPECT_EQ(source, control.getSerializer()->getConnection());
    EXPECT_EQ(serializerParams, control.getSerializer()->getParams());
    EXPECT_FALSE(control.getDeserializer()->getConnection()) << "the destination is this node";
    EXPECT_EQ(deserializerParams, control.getDeserializer()->getParams());

    const struct {
        const char* name;
        bool makeSerializer;
        int serializerInit;
    } failures[] = {
        {"no serializer", false, 0},
        {"the serializer refuses its parameters", true, -1},
    };
    // Two ways to fail: no serializer at all, or a serializer whose init returns -1.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        TestControl failing;
        failing.makeSerializer = f.makeSerializer;
        failing.serializerInit = f.serializerInit;
        // Either failure yields -1 with a non-empty error text, and neither party remains on the
        // control afterward, even if one was already made.
        EXPECT_EQ(-1, failing.prepareParties());
        EXPECT_STRNE("", getErrorMessage());
        EXPECT_FALSE(failing.getSerializer());
        EXPECT_FALSE(failing.getDeserializer());
    }
}

}  // namespace

namespace {

// The framework kit's migrator multiplexer makes the local migrator, whose
// operations a node has not replaced end as not supported.
TEST(FrameworkMigrator, TheLocalMigratorAnswersNotSupportedThroughItsCommand)
{
    typedef QXLFunctionalMultiplexer<boost::shared_ptr<QXLMigrator>> Multiplexer;
    // The migrator multiplexer belongs to the framework's process-wide kit, not to the haul kit.
    Multiplexer* multiplexer = QXLFunctionality<QXLLibFunctionality>::kit()->getMigratorMultiplexer();
    ASSERT_NE(nullptr, multiplexer);
    ASSERT_EQ(0, multiplexer->registerLocalFactory(
                     Multiplexer::LocalFactorySP(
                         new QXLFunctionalFactoryLocalImpl<boost::shared_ptr<QXLMigrator>, QXLMigratorLocal>),
                     "haul-test"));
    // The migrator is made before the factory is unregistered; the shared pointer keeps it alive
    // after that.
    boost::shared_ptr<QXLMigrator> migrator = multiplexer->createLocal("haul-test", nullptr);
    // Unregistered at once so that the test key does not stay in the process-wide kit for later
    // tests.
    multiplexer->unregisterLocalFactory("haul-test");
    ASSERT_TRUE(migrator);
    EXPECT_EQ(migrator.get(), migrator->getThis());
    QXLEIDList copies;
    // The clone operation has not been replaced, so it returns -424 and the error text names the
    // operation.
    EXPECT_EQ(-424, migrator->clone(QXLEID(), 1, &copies, boost::shared_ptr<QXLMigratorCloneOptions>()));
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("clone"));
    QXLConnectionInfo destination;
    EXPECT_EQ(-424, migrator->move(QXLEID(), boost::shared_ptr<QXLEnvConfig>()));
    // The local migrator keeps a record of its last command; after move, that record holds -424.
    auto* local = dynamic_cast<QXLMigratorLocal*>(migrator.get());
    ASSERT_NE(nullptr, local);
    EXPECT_EQ(-424, local->getRecord().code);
    // No VM to migrate: no haul, success.
    EXPECT_EQ(0, migrator->migrateVirtualToVirtual(copies, destination, boost::shared_ptr<QXLV2VMigrateOptions>()));
}

}  // namespace
