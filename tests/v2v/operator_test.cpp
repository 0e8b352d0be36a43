// The plug-in "QXPMigrator" in the test process (operator host, two simulated
// servers): the stage operators "qxp_migrate_serializer" and
// "qxp_migrate_deserializer" answering the stages with the local parties, and
// "qxprelocator" answering the migration requests: the operations this node
// does not offer (424), a local code the code table does not list, a
// VM-to-VM migration through a control registered in the haul kit (and none).
#include "v2v_support.h"

#include "../envop/envop_support.h"

#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOperatorHost.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLTransferTypes.h>

#include <memory>
#include <vector>

namespace {

using namespace V2VTest;
using envoptest::MessageSP;
using envoptest::newMessage;
using envoptest::Reply;

// ---- a V2V control registered under "talvane" for the test ----

struct ControlLog {
    // One eid per process() call, in the order of the calls.
    std::vector<std::string> eids;
    std::string destination;
    int failAt = -1;  // the haul (0-based) that fails, none when -1
};
// TestControl and PeerDeserializer are built by factories from an access provider only, so what
// they record and answer goes through these globals, which SetUp resets.
ControlLog g_control;
// What the destination's party answers: the peer server's session and port.
std::string g_peerSession;
int g_peerPort = 0;

// The destination node's party, as the peer node's own deserializer would answer.
class PeerDeserializer : public QXP::QXPMigrateDeserializerPrototype, public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    // The deserializer never talks to a server: it answers the peer's session and port from the
    // globals and returns 0.
    explicit PeerDeserializer(QXL::QXLAccessProviderSP access) : QXL::QXLHaulSerializerBaseLocalPrototype(access) {}
    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
    int getSession(std::string* session) override
    {
        *session = g_peerSession;
        return 0;
    }
    int getPort(int* port) override
    {
        *port = g_peerPort;
        return 0;
    }
};

// Runs the three stages as the migrate control does: session and port from
// the destination, then "migrateVm2Vm" on this node's local serializer.
class TestControl : public QXL::QXLHaulControl, public QXL::QXLRequestModificatorLocal<QXL::QXLHaulControl> {
public:
    explicit TestControl(QXL::QXLAccessProviderSP access) : QXL::QXLRequestModificatorLocal<QXL::QXLHaulControl>(access)
    {
    }
    QXL::QXLHaulControl* getThis() override { return this; }

    QXL::QXLHaulSerializerSP createSerializer() override
    {
        // The source party is the library's real local V2V serializer, looked up in the haul kit,
        // so the test runs the code under test.
        return QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit()->getMigrateV2VSerializerLocal(getAccess(),
                                                                                                     "talvane");
    }
    QXL::QXLHaulDeserializerSP createDeserializer() override
    {
        // The destination is PeerDeserializer, which stands in for the peer node's own party.
        return QXL::QXLHaulDeserializerSP(new PeerDeserializer(getAccess()));
    }
    int process() override
    {
        // Each check below makes the stage return -1: parameters that are not V2V, parties of
        // other classes, or no destination connection.
        auto params = boost::dynamic_pointer_cast<QXL::QXLMigrateV2VSerializerParams>(getSerializer()->getParams());
        auto* source = dynamic_cast<QXP::QXPMigrateSerializerPrototype*>(getSerializer().get());
        auto* destination = dynamic_cast<QXP::QXPMigrateDeserializerPrototype*>(getDeserializer().get());
        if (!params || source == nullptr || destination == nullptr || !getDestinationConnection())
            return -1;
        // The eid and the destination are recorded before the scripted failure, so a failing haul
        // still shows up in the log.
        g_control.eids.push_back(params->eid.toString());
        g_control.destination = getDestinationConnection()->address;
        // size() - 1 is the 0-based index of this haul; since the vector is never empty here, the
        // failAt of -1 never matches.
        if (static_cast<int>(g_control.eids.size()) - 1 == g_control.failAt) {
            QXL::setErrorMessage("scripted haul failure");
            return -7;
        }
        // The base options come from the parameters; the host is then replaced by the
        // destination's address, and the session and port come from the destination party.
        QXP::QXPV2VMigrateOptions options;
        if (params->options)
            options.assignBase(*params->options);
        options.host = getDestinationConnection()->address;
        if (destination->getSession(&options.sessionId) != 0 || destination->getPort(&options.port) != 0)
            return -1;
        source->sync(getProgressHandler(), "");
        // Any nonzero answer from migrateVm2Vm becomes -1.
        return source->migrateVm2Vm(options) == 0 ? 0 : -1;
    }
};

class MigratorPluginTest : public ::V2VTest::V2VTest {
protected:
    void SetUp() override
    {
        ::V2VTest::V2VTest::SetUp();
        // The globals are reset for every test, so eids or a failAt from an earlier test cannot
        // leak into this one.
        g_control = ControlLog();
        g_peerSession = m_peerSession;
        g_peerPort = m_peerPort;
        ASSERT_EQ(0, host.loadPlugIn(QXP_MIGRATOR_PLUGIN)) << errorText();
    }
    void TearDown() override
    {
        // setAccessRights is process-wide, so the refusing rights set in one test are cleared here
        // after the host has shut down.
        host.shutdown();
        QXL::setAccessRights(QXL::QXLRights());
        ::V2VTest::V2VTest::TearDown();
    }

    Reply call(const std::string& target, const std::string& command, const QXL::QXLMessage& request)
    {
        // Every progress report of the call is collected, so notices can be read from the reply
        // afterwards.
        Reply reply;
        reply.returned = host.dispatch(target, command, request, *reply.message,
                                       [&reply](const QXL::QXLRequestProgressData& data) {
                                           reply.progress.push_back(data);
                                       });
        return reply;
    }
    // A stage request carrying the haul parameters of the VM (none for an empty uuid).
    MessageSP stageRequest(const std::string& uuid)
    {
        MessageSP request = newMessage();
        if (!uuid.empty()) {
            QXL::QXLMigrateV2VSerializerParams params;
            params.eid = eid(uuid.c_str());
            QXL::QXLMessageIterator it(request.get());
            // The parameters go under the HAUL_PARAMS child, where the stage operators read them.
            it.addChild(std::string(QXL::QXLHaulControlOperatorPrototype::HAUL_PARAMS));
            EXPECT_EQ(0, it.putObj(params, 0));
        }
        return request;
    }
    static QXL::QXLConnectionInfo peerConnection()
    {
        QXL::QXLConnectionInfo destination;
        destination.name = "peer";
        // The control records this address as the destination, and that is what the test checks
        // against.
        destination.address = "127.0.0.1";
        destination.credentials.name.set("admin");
        destination.password = "secret";
        return destination;
    }

    QXL::QXLOperatorHost host;
};

TEST_F(MigratorPluginTest, TheSerializerOperatorMigratesTheVmOfItsParameters)
{
    const std::string uuid = caseUuid(1);
    addVm(uuid.c_str(), "vm");
    MessageSP request = stageRequest(uuid);
    QXL::QXLMessageIterator it(request.get());
    // The options go into child 1260. Mode 4 with second gives 0x6000, and the peer sees 0x6000 |
    // 2 = 0x6002.
    ASSERT_EQ(0, it.putObj(toPeer(4, true), 1260));
    Reply reply = call("qxp_migrate_serializer", "migrateVm2Vm", *request);
    EXPECT_EQ(0, reply.code()) << reply.text();
    EXPECT_FALSE(reply.error());
    EXPECT_EQ(0x6002, peerReceivedFlags());
    EXPECT_EQ(VMS_STOPPED, peerState(uuid));
}

TEST_F(MigratorPluginTest, StageFailuresAndMissingOptionsReachTheReply)
{
    const std::string uuid = caseUuid(2);
    addVm(uuid.c_str(), "vm");
    Reply missing = call("qxp_migrate_serializer", "migrateVm2Vm", *stageRequest(uuid));
    // Without options in child 1260 the operator answers 400 before it migrates anything.
    EXPECT_EQ(400, missing.code());
    EXPECT_EQ("param required", missing.text());
    EXPECT_TRUE(localHas(uuid));

    MessageSP unknown = stageRequest(caseUuid(3));
    QXL::QXLMessageIterator it(unknown.get());
    ASSERT_EQ(0, it.putObj(toPeer(), 1260));
    Reply failed = call("qxp_migrate_serializer", "migrateVm2Vm", *unknown);
    // The party's 1320 reaches the reply as it is, flagged as an error, with the lookup text.
    EXPECT_EQ(1320, failed.code());
    EXPECT_TRUE(failed.error());
    EXPECT_NE(std::string::npos, failed.text().find("Can't find specified virtual machine")) << failed.text();
    EXPECT_EQ(-1, peerReceivedFlags());
}

TEST_F(MigratorPluginTest, TheDeserializerOperatorAnswersSessionAndPort)
{
    // The deserializer needs no parameters, so an empty stage request is enough.
    Reply session = call("qxp_migrate_deserializer", "getSession", *stageRequest(""));
    ASSERT_EQ(0, session.code()) << session.text();
    std::string raw, decoded;
    QXL::QXLMessageIterator answer(session.message.get());
    ASSERT_EQ(0, answer.getValue(raw, 1962));
    ASSERT_EQ(0, answer.getValueBase64(decoded, 1962));
    // As with the party itself, the reply carries the session in child 1962 Base64-coded.
    EXPECT_NE(decoded, raw);
    EXPECT_EQ(QXP::QXPEnvMLocal::localServer().getSessionUuid(), decoded);
    EXPECT_TRUE(sim().IsValidSessionId(nullptr, decoded.c_str()));

    Reply port = call("qxp_migrate_deserializer", "getPort", *stageRequest(""));
    ASSERT_EQ(0, port.code()) << port.text();
    int answered = 0;
    ASSERT_EQ(0, QXL::QXLMessageIterator(port.message.get()).getValue(answered, 1704));
    uint16_t simPort = 0;
    ASSERT_EQ(0, sim().GetServerPort(nullptr, &simPort));
    EXPECT_EQ(simPort, answered);

    sim().FailFunction("TvlSrvInfo_GetCmdPort", TVL_ERR_ACCESS_DENIED, 1, TVLSIM_ALWAYS);
    // The clock is moved on so that the port is read again and meets the failure.
    ServerTest::FakeClock::now += 60;
    Reply failed = call("qxp_migrate_deserializer", "getPort", *stageRequest(""));
    EXPECT_EQ(-1, failed.code());
    EXPECT_TRUE(failed.error());
    // checkChild answers 0 when the child exists, so this checks that no 1704 child is there.
    EXPECT_FALSE(QXL::QXLMessageIterator(failed.message.get()).checkChild(1704) == 0) << "no port is answered";
}

TEST_F(MigratorPluginTest, OnlyTheSerializerOperatorReloadsTheWaitTimes)
{
    const int before = QXP::SDK.getWaitTime(QXP::QXPSDK::WAIT_MIGRATE_VM);
    // The current value is set back through the fixture, so the 4321 loaded below does not outlast
    // the test.
    setWaitTime(QXP::QXPSDK::WAIT_MIGRATE_VM, before);  // restored after the test
    MessageSP config = newMessage();
    ASSERT_EQ(0, config->load("<qxl-message format=\"1\"><e name=\"data\"><e name=\"qxp\"><e name=\"configuration\">"
                              "<e name=\"wait_migrate_vm\">4321</e></e></e></e></qxl-message>",
                              0));
    host.setConfiguration(config.get());
    // The deserializer operator leaves the wait time as it was, even though the configuration has
    // been set.
    call("qxp_migrate_deserializer", "getPort", *stageRequest(""));
    EXPECT_EQ(before, QXP::SDK.getWaitTime(QXP::QXPSDK::WAIT_MIGRATE_VM));
    // This request has no parameters, yet the wait time is reloaded, so the reload does not wait
    // for the stage to succeed.
    call("qxp_migrate_serializer", "migrateVm2Vm", *stageRequest(""));
    EXPECT_EQ(4321, QXP::SDK.getWaitTime(QXP::QXPSDK::WAIT_MIGRATE_VM));
}

TEST_F(MigratorPluginTest, StageOperatorsReadOnlyVmToVmParameters)
{
    // Both operators are called once before the host is asked for them by name.
    call("qxp_migrate_serializer", "migrateVm2Vm", *stageRequest(""));
    call("qxp_migrate_deserializer", "getPort", *stageRequest(""));
    for (const char* name : {"qxp_migrate_serializer", "qxp_migrate_deserializer"}) {
        SCOPED_TRACE(name);
        auto* op = dynamic_cast<QXL::QXLHaulControlOperatorPrototype*>(host.getOperator(name).get());
        ASSERT_NE(nullptr, op);
        MessageSP message = newMessage();
        QXL::QXLMessageIterator it(message.get());
        const QXL::QXLHaulParamsSP other(new QXL::QXLHaulSerializerBaseParams);
        // Parameters of the base haul kind are refused with -1, both when written and when read.
        EXPECT_EQ(-1, op->serializeParams(other, &it));
        EXPECT_EQ(-1, op->deserializeParams(&it, other));
        QXL::QXLHaulParamsSP fresh = op->newParams();
        auto* v2v = dynamic_cast<QXL::QXLMigrateV2VSerializerParams*>(fresh.get());
        ASSERT_NE(nullptr, v2v);
        v2v->eid = eid(caseUuid(4).c_str());
        ASSERT_EQ(0, op->serializeParams(fresh, &it));
        QXL::QXLHaulParamsSP back = op->newParams();
        ASSERT_EQ(0, op->deserializeParams(&it, back));
        // toString() gives the eid without the braces caseUuid has, so the braces are added before
        // comparing.
        EXPECT_EQ(caseUuid(4), "{" + dynamic_cast<QXL::QXLMigrateV2VSerializerParams&>(*back).eid.toString() + "}");
    }
}

// ---- "qxprelocator" ----

TEST_F(MigratorPluginTest, OperationsThisNodeDoesNotOfferAnswer424)
{
    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        const char* operation;
    };
    const std::string id = eid(caseUuid(5).c_str()).toString();
    std::vector<Case> cases = {
        {"migrate_v2p", {{"1866", id}}, "migrateVirtualToPhysical"},
        {"move", {{"1866", id}, {"1185/1500", "name"}}, "move"},
        {"calc_env_config", {}, "calcEnvConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        MessageSP request = envoptest::makeArgs(c.args);
        // Only migrate_v2p gets a destination connection in child 1652, the child the migrate_v2v
        // requests below also use.
        if (std::string(c.command) == "migrate_v2p") {
            ASSERT_EQ(0, QXL::QXLMessageIterator(request.get()).putObj(peerConnection(), 1652));
        }
        Reply reply = call("qxprelocator", c.command, *request);
        EXPECT_EQ(424, reply.code());
        EXPECT_TRUE(reply.error());
        // The text names the migrator operation, not the command: migrate_v2p becomes
        // migrateVirtualToPhysical.
        EXPECT_EQ(std::string("The migrator operation '") + c.operation + "' is not supported on this node",
                  reply.text());
    }
}

TEST_F(MigratorPluginTest, ALocalCodeTheTableDoesNotListReachesTheClientWithItsCode)
{
    MessageSP rights = newMessage();
    ASSERT_EQ(0, rights->load("<?xml version=\"1.0\"?><qxl-message format=\"1\"><e name=\"agent\"><e name=\"rights\">"
                              "<e name=\"local\">71 73</e></e></e></qxl-message>",
                              0));
    std::unique_ptr<QXL::QXLMessageIterator> it(rights->createIterator());
    QXL::QXLRights refused;
    ASSERT_EQ(0, QXL::QXLRights::fromConfiguration(*it, refused)) << errorText();
    // The rights loaded above refuse the call, and the relocator answers with its own code 414 and
    // the text "Access denied".
    QXL::setAccessRights(refused);
    MessageSP request = newMessage();
    QXL::QXLConnectionInfo source = peerConnection();
    source.address = "192.0.2.7";
    // The source connection goes into child 1649, which migrate_p2v reads.
    ASSERT_EQ(0, QXL::QXLMessageIterator(request.get()).putObj(source, 1649));
    Reply reply = call("qxprelocator", "migrate_p2v", *request);
    EXPECT_EQ(414, reply.code());
    EXPECT_TRUE(reply.error());
    EXPECT_EQ("Access denied", reply.text());
}

TEST_F(MigratorPluginTest, AVmToVmMigrationWithoutARegisteredControlAnswersAnError)
{
    const std::string uuid = caseUuid(6);
    addVm(uuid.c_str(), "vm");
    MessageSP request = envoptest::makeArgs({{"1899", eid(uuid.c_str()).toString()}});
    ASSERT_EQ(0, QXL::QXLMessageIterator(request.get()).putObj(peerConnection(), 1652));
    Reply reply = call("qxprelocator", "migrate_v2v", *request);
    // With no control registered under the key, the answer is code 1 with its own text, and the VM
    // stays on the source.
    EXPECT_EQ(1, reply.code());
    EXPECT_TRUE(reply.error());
    EXPECT_EQ("No VM-to-VM migration control is registered on this node", reply.text());
    EXPECT_TRUE(localHas(uuid));
    auto* op = dynamic_cast<QXL::QXLOperatorFunctionalPrototype*>(host.getOperator("qxprelocator").get());
    ASSERT_NE(nullptr, op);
    // Even though the migration failed, the operator still listed the requested eid, and listed it
    // once.
    EXPECT_EQ(1u, op->listedEnvIds().count(eid(uuid.c_str())));
}

TEST_F(MigratorPluginTest, AVmToVmMigrationRunsThroughTheRegisteredControlToThePeer)
{
    typedef QXL::QXLHaulControlFactory::ControlMultiplexer Controls;
    Controls* controls = QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit()->getMigrateV2VControlMultiplexer();
    // The TestControl factory is registered only around the call and unregistered straight after
    // it, before the checks, so later tests find no control.
    ASSERT_EQ(0, controls->registerLocalFactory(
                     Controls::LocalFactorySP(new QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulControlSP, TestControl>),
                     "talvane"));
    const std::vector<std::string> uuids = {caseUuid(7), caseUuid(8)};
    MessageSP request = newMessage();
    for (const std::string& uuid : uuids) {
        // The VM name is the uuid without its first character.
        addVm(uuid.c_str(), uuid.c_str() + 1);
        // Every VM is a separate 1899 argument, and the control gets one haul per argument in this
        // order.
        envoptest::addArgument(*request, "1899", eid(uuid.c_str()).toString());
    }
    QXL::QXLMessageIterator it(request.get());
    ASSERT_EQ(0, it.putObj(peerConnection(), 1652));
    // The plug-in's own options class, read in full as a derived type.
    QXP::QXPV2VMigrateOptions options;
    // Mode 2 gives 0x1000, and the peer sees 0x1000 | 2 = 0x1002, as checked below.
    options.mode.set(2);
    // Written with QXLWriterDerived, so the reader gets the derived QXPV2VMigrateOptions and not
    // only the base part.
    ASSERT_EQ(0, it.putObject(boost::shared_ptr<QXL::QXLV2VMigrateOptions>(new QXP::QXPV2VMigrateOptions(options)),
                              QXL::QXLWriterID(QXL::QXLWriterDerived<QXL::QXLV2VMigrateOptions>(), 1260), 0));
    Reply reply = call("qxprelocator", "migrate_v2v", *request);
    controls->unregisterLocalFactory("talvane");
    EXPECT_EQ(0, reply.code()) << reply.text();
    std::vector<std::string> expected;
    for (const std::string& uuid : uuids)
        expected.push_back(eid(uuid.c_str()).toString());
    EXPECT_EQ(expected, g_control.eids) << "one haul per VM, in the list's order";
    EXPECT_EQ("127.0.0.1", g_control.destination);
    for (const std::string& uuid : uuids) {
        EXPECT_FALSE(localHas(uuid)) << uuid;
        EXPECT_EQ(VMS_STOPPED, peerState(uuid)) << uuid;
    }
    EXPECT_EQ(0x1002, peerReceivedFlags()) << "the mode of the request's options reached the source server";
    const std::vector<std::string> notices = reply.notices();
    // The progress notices begin with "timeout" and "start" and end with "finish".
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ("timeout", notices[0]);
    EXPECT_EQ("start", notices[1]);
    EXPECT_EQ("finish", notices.back());
}

TEST_F(MigratorPluginTest, ACloneAnswersItsCopyOrItsCodeFromTheTable)
{
    auto cloneRequest = [](const std::string& uuid) {
        // The eid of the VM to clone goes in child 1866, and the options go in child 1260 as their
        // derived type.
        MessageSP request = envoptest::makeArgs({{"1866", eid(uuid.c_str()).toString()}, {"1259", "1"}});
        QXL::QXLMessageIterator it(request.get());
        QXP::QXPMigratorCloneOptions options;
        options.name = "copy";
        EXPECT_EQ(0, it.putObject(
                         boost::shared_ptr<QXL::QXLMigratorCloneOptions>(new QXP::QXPMigratorCloneOptions(options)),
                         QXL::QXLWriterID(QXL::QXLWriterDerived<QXL::QXLMigratorCloneOptions>(), 1260), 0));
        return request;
    };
    Reply unknown = call("qxprelocator", "clone", *cloneRequest(caseUuid(9)));
    // Cloning an unknown VM answers 428 with the lookup text, a code other than the 1320 of the
    // migration stage.
    EXPECT_EQ(428, unknown.code());
    EXPECT_TRUE(unknown.error());
    EXPECT_NE(std::string::npos, unknown.text().find("Can't find specified virtual machine")) << unknown.text();

    const std::string uuid = caseUuid(10);
    addVm(uuid.c_str(), "original");
    Reply copied = call("qxprelocator", "clone", *cloneRequest(uuid));
    ASSERT_EQ(0, copied.code()) << copied.text();
    EXPECT_FALSE(copied.error());
    // The reply is the migrator's answer: exactly one 1899 child, holding the copy's eid.
    const std::vector<std::string> answered = envoptest::childTexts(*copied.message, 1899);
    ASSERT_EQ(1u, answered.size()) << "the migrator's answer is the reply";
    QXL::QXLEID copy;
    ASSERT_EQ(0, copy.fromString(answered[0]));
    // The copy exists on the local server under its eid with braces added.
    EXPECT_TRUE(localHas("{" + copy.toString() + "}"));
    auto* op = dynamic_cast<QXL::QXLOperatorFunctionalPrototype*>(host.getOperator("qxprelocator").get());
    ASSERT_NE(nullptr, op);
    // The source of each request is listed before the call, the copy after it.
    EXPECT_EQ((QXL::QXLEIDList{eid(caseUuid(9).c_str()), eid(uuid.c_str()), copy}), op->listedEnvIds());
}

}  // namespace
