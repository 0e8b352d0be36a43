// The framework's local migrator runs a VM-to-VM migration through the V2V
// control registered under "talvane" in the haul kit: one haul per VM in the
// list's order, this node's access provider, no source connection, the
// destination's connection, the VM and the options as both parties'
// parameters; the first failure ends it with its code; without a control (or
// without a party) it answers -1 with a text.
#include <QXL/QXLError.h>
#include <QXL/QXLHaul.h>
#include <QXL/QXLMigrateV2VParams.h>
#include <QXL/QXLMigrator.h>
#include <QXL/QXLTransferTypes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace QXL;

// Haul records what the control saw for one process() call: the VM id text, whether the access
// provider is the migrator's own, whether the source connection is empty, the destination address,
// whether serializer and deserializer share one params object, whether the options pointer is the
// one passed in, and whether a progress handler is set.
struct Haul {
    std::string eid;
    bool sameAccess = false;
    bool sourceEmpty = false;
    std::string destination;
    bool sameParams = false;
    bool sameOptions = false;
    bool handler = false;
};
// ControlScript is shared between the fixture and RecordingControl, because the factory builds the
// control with no test arguments; SetUp resets it before each test.
struct ControlScript {
    std::vector<Haul> hauls;
    // This is compared with the index of the haul just recorded, so 1 fails the second haul, and
    // the default -1 never matches.
    int failAt = -1;     // the haul that fails (with -7)
    bool noParty = false;
    QXLAccessProviderSP access;
    boost::shared_ptr<QXLV2VMigrateOptions> options;
};
ControlScript g_control;

// NullParty and NullReceiver are minimal serializer and deserializer parties built on the
// control's access provider; they do no work of their own.
class NullParty : public QXLHaulSerializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    explicit NullParty(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
};
class NullReceiver : public QXLHaulDeserializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    explicit NullReceiver(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

class RecordingControl : public QXLHaulControl, public QXLRequestModificatorLocal<QXLHaulControl> {
public:
    explicit RecordingControl(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLHaulControl>(access) {}
    QXLHaulControl* getThis() override { return this; }
    QXLHaulSerializerSP createSerializer() override
    {
        // With noParty set, the serializer is an empty pointer, and the migration must then end
        // with -1 before any process() call.
        return g_control.noParty ? QXLHaulSerializerSP() : QXLHaulSerializerSP(new NullParty(getAccess()));
    }
    QXLHaulDeserializerSP createDeserializer() override { return QXLHaulDeserializerSP(new NullReceiver(getAccess())); }
    int process() override
    {
        Haul haul;
        auto params = boost::dynamic_pointer_cast<QXLMigrateV2VSerializerParams>(getSerializer()->getParams());
        haul.eid = params ? params->eid.toString() : "<none>";
        haul.sameAccess = getAccess() == g_control.access;
        haul.sourceEmpty = !getSourceConnection();
        haul.destination = getDestinationConnection() ? getDestinationConnection()->address : "<none>";
        // This compares pointers, so it holds only when both parties carry the very same params
        // object.
        haul.sameParams = getSerializer()->getParams() == getDeserializer()->getParams();
        haul.sameOptions = params && params->options == g_control.options;
        haul.handler = bool(getContext()->getProgressHandler());
        g_control.hauls.push_back(haul);
        // The haul is recorded first and then checked: with failAt 1, index 1 returns -7, which
        // leaves 2 recorded hauls.
        if (static_cast<int>(g_control.hauls.size()) - 1 == g_control.failAt) {
            // This text is what the migrator's record reports for the failure.
            setErrorMessage("the destination refused");
            return -7;
        }
        return 0;
    }
};

// RecordingHandler is an empty request handler, synced into the migrator so that the hauls'
// context has a progress handler to report to.
class RecordingHandler : public QXLRequestHandlerPrototype {};

class V2VControlTest : public ::testing::Test {
protected:
    typedef QXLHaulControlFactory::ControlMultiplexer Controls;
    void SetUp() override
    {
        // g_control is global, so it is rebuilt each test; fresh access and options objects make
        // the pointer comparisons in process() meaningful.
        g_control = ControlScript();
        g_control.access.reset(new QXLAccessProviderPrototype());
        g_control.options.reset(new QXLV2VMigrateOptions);
        migrator.reset(new QXLMigratorLocal(g_control.access));
        migrator->sync(QXLRequestHandlerSP(new RecordingHandler), "test");
        destination.address = "192.0.2.80";
        // The ids are out of numeric order (3, 1, 2), so a sorted run would fail the order check.
        ids = {QXLEID(0x10, 3), QXLEID(0x10, 1), QXLEID(0x10, 2)};
    }
    // The multiplexer comes from the kit, which outlives a test, so the control is unregistered to
    // keep the next test starting without one.
    void TearDown() override { controls()->unregisterLocalFactory("talvane"); }
    static Controls* controls() { return QXLFunctionality<QXLHaulControlFactory>::kit()->getMigrateV2VControlMultiplexer(); }
    static void registerControl()
    {
        // Registers a factory that builds a RecordingControl under the name "talvane".
        ASSERT_EQ(0, controls()->registerLocalFactory(
                         Controls::LocalFactorySP(new QXLFunctionalFactoryLocalImpl<QXLHaulControlSP, RecordingControl>),
                         "talvane"));
    }

    boost::shared_ptr<QXLMigratorLocal> migrator;
    QXLConnectionInfo destination;
    QXLEIDList ids;
};

TEST_F(V2VControlTest, WithoutARegisteredControlTheMigrationAnswersMinusOne)
{
    EXPECT_EQ(-1, migrator->migrateVirtualToVirtual(ids, destination, g_control.options));
    EXPECT_EQ(-1, migrator->getRecord().code);
    EXPECT_EQ("No VM-to-VM migration control is registered on this node", migrator->getRecord().text);
}

TEST_F(V2VControlTest, OneHaulPerVmInTheListsOrder)
{
    registerControl();
    ASSERT_EQ(0, migrator->migrateVirtualToVirtual(ids, destination, g_control.options)) << migrator->getRecord().text;
    ASSERT_EQ(3u, g_control.hauls.size());
    std::vector<std::string> order;
    for (const QXLEID& id : ids)
        order.push_back(id.toString());
    // Each haul is matched by index against the id list's own order.
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        const Haul& h = g_control.hauls[i];
        EXPECT_EQ(order[i], h.eid);
        EXPECT_TRUE(h.sameAccess) << "the source is this node";
        EXPECT_TRUE(h.sourceEmpty);
        EXPECT_EQ("192.0.2.80", h.destination);
        EXPECT_TRUE(h.sameParams);
        EXPECT_TRUE(h.sameOptions);
        EXPECT_TRUE(h.handler) << "the control reports to this request's handler";
    }
    EXPECT_EQ(0, migrator->getRecord().code);
}

TEST_F(V2VControlTest, TheFirstFailureEndsTheMigrationWithItsCode)
{
    registerControl();
    g_control.failAt = 1;
    EXPECT_EQ(-7, migrator->migrateVirtualToVirtual(ids, destination, g_control.options));
    EXPECT_EQ(2u, g_control.hauls.size()) << "no haul after the failing one";
    EXPECT_EQ(-7, migrator->getRecord().code);
    EXPECT_EQ("the destination refused", migrator->getRecord().text);
}

TEST_F(V2VControlTest, APartyThatCannotBeMadeEndsTheMigrationBeforeItsHaul)
{
    registerControl();
    g_control.noParty = true;
    EXPECT_EQ(-1, migrator->migrateVirtualToVirtual(ids, destination, g_control.options));
    // No haul ran, yet the record still carries a non-empty text.
    EXPECT_TRUE(g_control.hauls.empty());
    EXPECT_FALSE(migrator->getRecord().text.empty());
}

}  // namespace
