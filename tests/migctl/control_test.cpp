// The migrate control in this process: the plug-in's entries (registered once
// per process, behind the load counter, with their log lines), the parties it
// makes (always agents: on the source node it was given, on the node of the
// destination's address), the agents' stage requests as the stage operators
// receive them, and process() over scripted parties and a scripted
// environment manager: the options sent to the source, the start on the
// destination, and every failure path.
#include "QXPMigrateV2VControl.h"

#include <QXPFunctionality/QXPEnvMAgent.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLMigrator.h>
#include <QXL/QXLRequestAgent.h>
#include <QXL/QXLTransferTypes.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" int initQXLPlugIn();
extern "C" int finiQXLPlugIn();

namespace {

using namespace QXL;
using QXP::QXPMigrateControl;
using QXP::QXPV2VMigrateOptions;

// The VM's id as text; every expected log line, start entry and recorded parameter in these tests
// is built from vmId().toString() of this one value.
const char* const VM = "{6f1c2b0a-1111-4c2d-9e3f-0a1b2c3d4e5f}";

QXLEID vmId()
{
    QXLEID eid;
    eid.fromString(VM);
    return eid;
}

// The transport is cast to the local kind because only that kind offers serve(), which sends a
// target's requests to a handler in this process.
std::shared_ptr<QXLLocalAgentTransport> localTransport()
{
    return std::dynamic_pointer_cast<QXLLocalAgentTransport>(getAgentTransport());
}

// What the scripted parties and environment manager do and saw.
struct Script {
    // Each code is what one scripted stage returns: zero lets the stage succeed, and any other
    // value makes it fail with that code.
    int sessionCode = 0, portCode = 0, migrateCode = 0, startCode = 0;
    std::vector<std::string> calls;  // "getSession", "getPort", "migrateVm2Vm", "start <eid>", "finish ..."
    QXLEID sourceNode;               // what the control held when it made its parties
    QXLAccessProviderSP sourceAccess;
    // A copy of the options migrateVm2Vm received, so host, session and port can be checked after
    // process() has returned.
    QXPV2VMigrateOptions sent;
};
// One global because the control makes its parties itself and the qxpenvm handler is a plain
// lambda; each test and each loop case resets it to a fresh Script.
Script g_script;

// Stands in for the source party: it records the stage, keeps the options and fails with
// migrateCode; getThis hands this object to the haul framework as its base.
class ScriptedSerializer : public QXP::QXPMigrateSerializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    explicit ScriptedSerializer(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
    int migrateVm2Vm(const QXPV2VMigrateOptions& options) override
    {
        g_script.calls.push_back("migrateVm2Vm");
        g_script.sent = options;
        // The text is set only on failure; the failure tests look for it in the logged failure
        // line and in the migrator's record.
        if (g_script.migrateCode != 0)
            setErrorMessage("The source server refused the VM");
        return g_script.migrateCode;
    }
    int finish() override
    {
        g_script.calls.push_back("finish serializer");
        // A text that differs from the refusal lets the migrator test show that finishing the
        // parties leaves the migration's error text in the answer.
        setErrorMessage("finished");
        return 0;
    }
};

class ScriptedDeserializer : public QXP::QXPMigrateDeserializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    explicit ScriptedDeserializer(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
    int getSession(std::string* session) override
    {
        g_script.calls.push_back("getSession");
        *session = "dest-session-42";
        // The session is written whatever the code, so process() can tell a failure only from the
        // returned value and must stop on it.
        return g_script.sessionCode;
    }
    int getPort(int* port) override
    {
        g_script.calls.push_back("getPort");
        *port = 64001;
        return g_script.portCode;
    }
    int finish() override
    {
        g_script.calls.push_back("finish deserializer");
        // Same text as the serializer's finish, for the same reason.
        setErrorMessage("finished");
        return 0;
    }
};

// The plug-in's control with the scripted parties in place of its agents.
class ScriptedControl : public QXPMigrateControl {
public:
    // A control the tests make directly has no access provider; its scripted parties get whatever
    // getAccess returns.
    ScriptedControl() : QXPMigrateControl(QXLAccessProviderSP()) {}
    explicit ScriptedControl(QXLAccessProviderSP access) : QXPMigrateControl(access) {}
    QXLHaulSerializerSP createSerializer() override
    {
        // Records the source node and access the control holds when it makes its parties, so the
        // migrator test can check what its driver set before prepareParties.
        g_script.sourceNode = m_sourceNode;
        g_script.sourceAccess = m_sourceAccess;
        return QXLHaulSerializerSP(new ScriptedSerializer(getAccess()));
    }
    QXLHaulDeserializerSP createDeserializer() override
    {
        return QXLHaulDeserializerSP(new ScriptedDeserializer(getAccess()));
    }
};

// Only the address varies between connections; the expected log lines quote it as to='address',
// and it becomes the host sent to the source.
QXLConnectionInfoSP connectionTo(const std::string& address)
{
    QXLConnectionInfoSP connection(new QXLConnectionInfo);
    connection->address = address;
    connection->credentials.name.set("operator");
    connection->password = "secret-in-no-log";
    return connection;
}

class MigrateControlProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what an earlier test recorded before this test's handler starts appending to it.
        g_script = Script();
        // The destination's environment manager: "start" with the VM id in 1866.
        localTransport()->serve("qxpenvm", [](const std::string& command, const QXLMessageIterator& args,
                                              QXLMessageIterator&, std::string& text, const QXLProgressSink&) {
            QXLEID eid;
            // Records "start <eid>" when element 1866 reads as an EID and "start ?" otherwise, so
            // an expected call list shows whether the right VM was started.
            g_script.calls.push_back(command + " " + (args.getObj(eid, 1866) == 0 ? eid.toString() : "?"));
            if (g_script.startCode != 0)
                text = "The VM can't be started";
            return g_script.startCode;
        });
    }
    // Removing the handler keeps other tests' requests to qxpenvm from reaching this lambda.
    void TearDown() override { localTransport()->serve("qxpenvm", nullptr); }

    // A control prepared for VM with these options (none: no options object).
    std::unique_ptr<ScriptedControl> control(boost::shared_ptr<QXLV2VMigrateOptions> options,
                                             const std::string& address = "192.0.2.10")
    {
        std::unique_ptr<ScriptedControl> c(new ScriptedControl);
        boost::shared_ptr<QXLMigrateV2VSerializerParams> params(new QXLMigrateV2VSerializerParams);
        params->eid = vmId();
        params->options = options;
        // No source connection: the scripted parties connect nowhere, so only the destination's
        // address matters.
        c->setConnections(QXLConnectionInfoSP(), connectionTo(address));
        // The same params object serves both parties.
        c->setParams(params, params);
        // EXPECT rather than ASSERT, since gtest's ASSERT can't be used in a function that returns
        // a value; a failure is reported and the control is still returned.
        EXPECT_EQ(0, c->prepareParties()) << getErrorMessage();
        return c;
    }
};

boost::shared_ptr<QXLV2VMigrateOptions> options(int mode, bool modeGiven, bool second)
{
    boost::shared_ptr<QXLV2VMigrateOptions> o(new QXLV2VMigrateOptions);
    // With modeGiven false the mode stays unspecified whatever mode is, as in the "mode not given"
    // case.
    if (modeGiven)
        o->mode.set(mode);
    if (second)
        o->flag2.set(true);
    return o;
}

TEST_F(MigrateControlProcess, TheVmIsStartedOnTheDestinationOnlyInMode1WithoutTheSecondFlag)
{
    // The entry the qxpenvm handler records for a start of VM.
    const std::string start = "start " + vmId().toString();
    struct Case {
        const char* what;
        boost::shared_ptr<QXLV2VMigrateOptions> options;
        int startCode;
        int result;
        bool started;
    } const cases[] = {
        {"mode 1", options(1, true, false), 0, 0, true},
        {"mode 1, the start fails", options(1, true, false), 7, 7, true},
        {"mode 1 with the second flag", options(1, true, true), 0, 0, false},
        {"mode 2", options(2, true, false), 0, 0, false},
        {"mode 4 with the second flag", options(4, true, true), 0, 0, false},
        {"mode not given", options(0, false, false), 0, 0, false},
        {"no options at all", boost::shared_ptr<QXLV2VMigrateOptions>(), 0, 0, false},
    };
    // started holds only for mode 1 without flag2; in "mode 1, the start fails" the start is still
    // tried and its code 7 becomes process()'s result.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case because SetUp runs once for the whole loop.
        g_script = Script();
        g_script.startCode = c.startCode;
        // A capture per case, so each case's log checks see only its own lines.
        LogCapture log;
        std::unique_ptr<ScriptedControl> control = this->control(c.options);
        EXPECT_EQ(c.result, control->process());
        std::vector<std::string> expected = {"getSession", "getPort", "migrateVm2Vm"};
        if (c.started)
            expected.push_back(start);
        EXPECT_EQ(expected, g_script.calls);
        // The source gets the destination's host, session and port with the request's options.
        EXPECT_EQ("192.0.2.10", g_script.sent.host);
        EXPECT_EQ("dest-session-42", g_script.sent.sessionId);
        EXPECT_EQ(64001, g_script.sent.port);
        // The source sees a mode or flag only when the request gave one; with no options object
        // both stay unspecified.
        EXPECT_EQ(c.options ? c.options->mode.isSpecified() : false, g_script.sent.mode.isSpecified());
        EXPECT_EQ(c.options ? c.options->flag2.isSpecified() : false, g_script.sent.flag2.isSpecified());
        EXPECT_TRUE(log.contains("Starting VM migration; EID=" + vmId().toString() + ", to='192.0.2.10' timeout=",
                                 LOG_INFO));
        EXPECT_TRUE(log.contains("Finished migrating VM; EID=" + vmId().toString() + ", to='192.0.2.10'", LOG_INFO));
        if (c.startCode != 0) {
            // After a failed start the VM has already moved, so the message says so and appends
            // the environment manager's text.
            EXPECT_STREQ("The virtual machine has been moved to '192.0.2.10' but could not be started there: "
                         "The VM can't be started",
                         getErrorMessage());
        }
    }
}

TEST_F(MigrateControlProcess, AFailedStageEndsTheMigrationBeforeTheNextParty)
{
    struct Case {
        const char* what;
        // A pointer to the Script member to set, so one loop fails each stage in turn.
        int Script::*code;
        std::vector<std::string> calls;
        bool failureLogged;
    } const cases[] = {
        {"getSession", &Script::sessionCode, {"getSession"}, false},
        {"getPort", &Script::portCode, {"getSession", "getPort"}, false},
        {"migrateVm2Vm", &Script::migrateCode, {"getSession", "getPort", "migrateVm2Vm"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_script = Script();
        // The failing stage returns 1320, yet process() answers -1: a stage's code is not passed
        // through, unlike the start's code in the previous test.
        g_script.*c.code = 1320;
        LogCapture log;
        std::unique_ptr<ScriptedControl> control = this->control(options(1, true, false));
        EXPECT_EQ(-1, control->process());
        EXPECT_EQ(c.calls, g_script.calls) << "the source is never asked before the destination answered; no start";
        // The failure line is sought with the serializer's text, which only the migrateVm2Vm case
        // sets; the destination cases expect no line with it.
        EXPECT_EQ(c.failureLogged,
                  log.contains("Failed to migrate VM; EID=" + vmId().toString() +
                                   ", to='192.0.2.10': The source server refused the VM",
                               LOG_ERROR));
        EXPECT_FALSE(log.contains("Finished migrating VM"));
    }
}

TEST_F(MigrateControlProcess, AControlWithoutDestinationPartiesOrParametersFailsCleanly)
{
    // No destination connection: nothing to log or reach.
    ScriptedControl noDestination;
    noDestination.setConnections(QXLConnectionInfoSP(), QXLConnectionInfoSP());
    // Without a destination, process() fails before it needs parties or parameters.
    EXPECT_EQ(-1, noDestination.process());
    EXPECT_STREQ("Destination is not specified", getErrorMessage());

    // Parties never made (process without prepareParties).
    ScriptedControl noParties;
    noParties.setConnections(QXLConnectionInfoSP(), connectionTo("192.0.2.10"));
    // Without prepareParties there are no parties, and the message names the destination's
    // address.
    EXPECT_EQ(-1, noParties.process());
    EXPECT_STREQ("Can't connect to 192.0.2.10", getErrorMessage());

    // Parameters of another kind than a VM-to-VM migration's.
    ScriptedControl otherParams;
    otherParams.setConnections(QXLConnectionInfoSP(), connectionTo("192.0.2.10"));
    // Restore parameters in place of VM-to-VM ones; prepareParties still succeeds, so the failure
    // comes from process() alone.
    otherParams.setParams(QXLHaulParamsSP(new QXLRestoreSerializerParams), QXLHaulParamsSP());
    ASSERT_EQ(0, otherParams.prepareParties());
    EXPECT_EQ(-1, otherParams.process());
    EXPECT_STREQ("Invalid transfer parameters", getErrorMessage());
    // No stage was sent and no start was asked for.
    EXPECT_TRUE(g_script.calls.empty());
}

// The framework's migrator drives the control on the node that holds the VM:
// the source is this node (no connection step), and both parties are
// finished after the migration, whose error text stays the answer's.
TEST_F(MigrateControlProcess, TheMigratorNamesThisNodeAsSourceAndFinishesBothParties)
{
    typedef QXLHaulControlFactory::ControlMultiplexer Controls;
    Controls* controls = QXLFunctionality<QXLHaulControlFactory>::kit()->getMigrateV2VControlMultiplexer();
    // Registered under the name the plug-in uses, so the migrator's lookup gets the scripted
    // control; it is unregistered at the end because the plug-in tests expect nothing registered
    // under it.
    ASSERT_EQ(0, controls->registerLocalFactory(
                     Controls::LocalFactorySP(new QXLFunctionalFactoryLocalImpl<QXLHaulControlSP, ScriptedControl>),
                     "talvane"));
    QXLAccessProviderSP access(new QXLAccessProviderPrototype);
    QXLConnectionInfo destination = *connectionTo("192.0.2.10");
    boost::shared_ptr<QXLV2VMigrateOptions> mode2 = options(2, true, false);
    QXLEIDList ids;
    ids.insert(vmId());
    const std::vector<std::string> ok = {"getSession", "getPort", "migrateVm2Vm", "finish serializer",
                                         "finish deserializer"};
    {
        boost::shared_ptr<QXLMigratorLocal> migrator(new QXLMigratorLocal(access));
        EXPECT_EQ(0, migrator->migrateVirtualToVirtual(ids, destination, mode2));
        // The migrator names this node as the source, which the scripted createSerializer
        // recorded.
        EXPECT_EQ(QXLConfiguration::getLocalEID(), g_script.sourceNode);
        EXPECT_EQ(access, g_script.sourceAccess);
        EXPECT_EQ(ok, g_script.calls);
    }
    // The second run starts from a clean record with only the source's stage failing.
    g_script = Script();
    g_script.migrateCode = 1320;
    {
        boost::shared_ptr<QXLMigratorLocal> migrator(new QXLMigratorLocal(access));
        EXPECT_EQ(-1, migrator->migrateVirtualToVirtual(ids, destination, mode2));
        // Both parties are still finished after the source refuses.
        EXPECT_EQ(ok, g_script.calls) << "a failed migration finishes its parties too";
        // The record keeps the refusal text although both finish calls set "finished" afterwards.
        EXPECT_EQ("The source server refused the VM", migrator->getRecord().text);
    }
    controls->unregisterLocalFactory("talvane");
}

// ---- the plug-in's factories and its agents ----

class MigrateControlPlugIn : public ::testing::Test {
protected:
    static QXLHaulControlFactory* kit() { return QXLFunctionality<QXLHaulControlFactory>::kit(); }
    static bool registered()
    {
        // True only when the control and both agents can be made under "talvane"; a null EID and
        // access are enough to show whether a factory is registered.
        return kit()->getMigrateV2VControlMultiplexer()->createLocal("talvane", QXLAccessProviderSP()) &&
               kit()->getMigrateV2VSerializerAgent(QXLEID(), QXLAccessProviderSP(), "talvane") &&
               kit()->getMigrateV2VDeserializerAgent(QXLEID(), QXLAccessProviderSP(), "talvane");
    }
};

TEST_F(MigrateControlPlugIn, OnlyTheFirstLoadRegistersAndOnlyTheLastUnloadUnregisters)
{
    LogCapture log;
    const int threshold = debugLevel();
    // The init and fini lines are logged at debug level, so the threshold is raised to capture
    // them and restored afterwards.
    setDebugLevel(LOG_DEBUG);
    // Precondition: nothing is registered before the first load.
    ASSERT_FALSE(registered());
    EXPECT_EQ(0, initQXLPlugIn());
    EXPECT_TRUE(registered());
    // The second load only raises the counter; the entries stay registered once.
    EXPECT_EQ(0, initQXLPlugIn());
    EXPECT_EQ(0, finiQXLPlugIn());
    EXPECT_TRUE(registered()) << "the first of two unloads unregisters nothing";
    EXPECT_EQ(0, finiQXLPlugIn());
    EXPECT_FALSE(registered());
    setDebugLevel(threshold);

    int inits = 0, finis = 0;
    for (const LogRecord& r : log.records()) {
        // Counts lines by text, level and component; exactly one of each shows that the second
        // load and the first unload log nothing.
        inits += r.text.find("[initQXLPlugIn] Initializing Talvane Server Migrate controls.") != std::string::npos &&
                 r.level == LOG_DEBUG && r.component == "QXPMigrateControl";
        finis += r.text.find("[finiQXLPlugIn] Finalizing Talvane Server Migrate controls.") != std::string::npos &&
                 r.level == LOG_DEBUG && r.component == "QXPMigrateControl";
    }
    EXPECT_EQ(1, inits);
    EXPECT_EQ(1, finis);
}

// The parties of the registered control: agents on the source node the
// driver named, and on the node of the destination's address (this node's
// loopback name here); an address of no node makes no party and says why.
TEST_F(MigrateControlPlugIn, TheControlMakesAgentsOnTheNodesOfItsSourceAndDestination)
{
    ASSERT_EQ(0, initQXLPlugIn());
    const QXLEID here = QXLConfiguration::getLocalEID();
    QXLHaulControlSP made = kit()->getMigrateV2VControlMultiplexer()->createLocal("talvane", QXLAccessProviderSP());
    auto* control = dynamic_cast<QXPMigrateControl*>(made.get());
    ASSERT_NE(nullptr, control);
    // setAccess names the source node directly, so no source connection is needed; "localhost" as
    // the destination resolves to this node.
    control->setAccess(here, QXLAccessProviderSP(new QXLAccessProviderPrototype));
    control->setConnections(QXLConnectionInfoSP(), connectionTo("localhost"));
    ASSERT_EQ(0, control->prepareParties()) << getErrorMessage();
    auto* serializer = dynamic_cast<QXP::QXPMigrateSerializerAgent*>(control->getSerializer().get());
    auto* deserializer = dynamic_cast<QXP::QXPMigrateDeserializerAgent*>(control->getDeserializer().get());
    ASSERT_NE(nullptr, serializer);
    ASSERT_NE(nullptr, deserializer);
    EXPECT_EQ(here, serializer->getEID());
    EXPECT_EQ(here, deserializer->getEID());
    // The targets the agents send to; the stage test serves handlers under these same names.
    EXPECT_EQ("qxp_migrate_serializer", serializer->getTarget());
    EXPECT_EQ("qxp_migrate_deserializer", deserializer->getTarget());

    struct Case {
        const char* what;
        QXLConnectionInfoSP destination;
        std::string text;
    } const cases[] = {
        {"no destination", QXLConnectionInfoSP(),
         "The deserializer of the transfer can't be made: Destination is not specified"},
        {"an address of no node", connectionTo("192.0.2.77"),
         "The deserializer of the transfer can't be made: Can't connect to 192.0.2.77: The address 192.0.2.77 is "
         "neither this node's nor a listed peer's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh control per case with the same source node, so only the destination differs and
        // the deserializer is what fails.
        QXLHaulControlSP other = kit()->getMigrateV2VControlMultiplexer()->createLocal("talvane", QXLAccessProviderSP());
        auto* v2v = dynamic_cast<QXPMigrateControl*>(other.get());
        ASSERT_NE(nullptr, v2v);
        v2v->setAccess(here, QXLAccessProviderSP(new QXLAccessProviderPrototype));
        v2v->setConnections(QXLConnectionInfoSP(), c.destination);
        EXPECT_EQ(-1, v2v->prepareParties());
        EXPECT_EQ(c.text, getErrorMessage());
    }

    // Without the source node from its driver the control needs a source connection.
    QXLHaulControlSP unnamed = kit()->getMigrateV2VControlMultiplexer()->createLocal("talvane", QXLAccessProviderSP());
    unnamed->setConnections(QXLConnectionInfoSP(), connectionTo("localhost"));
    EXPECT_EQ(-1, unnamed->prepareParties());
    EXPECT_EQ("The serializer of the transfer can't be made: Source is not specified", std::string(getErrorMessage()));
    // Balances the load above so the counter ends where it began.
    EXPECT_EQ(0, finiQXLPlugIn());
}

// The agents' stages as the stage operators receive them: the stage name, the
// haul parameters under "haul_params", the options in 1260; the answers read
// from 1962 (Base64) and 1704.
TEST_F(MigrateControlPlugIn, TheAgentsSendEachStageWithTheParametersToTheirOperator)
{
    struct Seen {
        std::string command, host, session, params;
        int port = 0;
    };
    std::vector<Seen> seen;
    // One handler serves both targets: it reads the options from 1260 and the haul parameters from
    // the "haul_params" child, then answers each stage.
    auto record = [&seen](const std::string& command, const QXLMessageIterator& args, QXLMessageIterator& result,
                          std::string& text, const QXLProgressSink&) {
        Seen s;
        s.command = command;
        QXPV2VMigrateOptions options;
        // Host, session and port stay empty when element 1260 can't be read.
        if (args.getObj(options, 1260) == 0) {
            s.host = options.host;
            s.session = options.sessionId;
            s.port = options.port;
        }
        QXLMigrateV2VSerializerParams params;
        // The parameters are read inside the child, and the child is left again afterwards so that
        // args is back at the top level.
        if (args.enterChild(std::string("haul_params")) == 0) {
            if (args.getObj(params, 0) == 0)
                s.params = params.eid.toString() + (params.options && params.options->mode.isSpecified()
                                                        ? " mode " + std::to_string(params.options->mode.get())
                                                        : "");
            args.leaveChild();
        }
        seen.push_back(s);
        if (command == "getSession")
            result.putValue(base64Encode("the-session"), 1962);
        else if (command == "getPort")
            result.putValue(4711, 1704);
        else if (command == "migrateVm2Vm") {
            text = "Failed to migrate the VM";
            // The failure's code and text come back to the caller as the agent's code and error
            // message.
            return 1320;
        }
        return 0;
    };
    localTransport()->serve("qxp_migrate_serializer", record);
    localTransport()->serve("qxp_migrate_deserializer", record);

    boost::shared_ptr<QXLMigrateV2VSerializerParams> params(new QXLMigrateV2VSerializerParams);
    params->eid = vmId();
    params->options = options(2, true, false);
    // The agents have an empty EID and no access provider; the local transport still routes their
    // requests to the handlers served above.
    boost::intrusive_ptr<QXP::QXPMigrateDeserializerAgent> deserializer(
        new QXP::QXPMigrateDeserializerAgent(QXLEID(), QXLAccessProviderSP()));
    boost::intrusive_ptr<QXP::QXPMigrateSerializerAgent> serializer(
        new QXP::QXPMigrateSerializerAgent(QXLEID(), QXLAccessProviderSP()));
    deserializer->setParams(params);
    // Both agents share the params, so every recorded stage should show the VM id with "mode 2".
    serializer->setParams(params);
    std::string session;
    int port = 0;
    EXPECT_EQ(0, deserializer->getSession(&session));
    EXPECT_EQ("the-session", session);
    EXPECT_EQ(0, deserializer->getPort(&port));
    EXPECT_EQ(4711, port);
    QXPV2VMigrateOptions sent;
    sent.host = "198.18.0.2";
    sent.sessionId = "the-session";
    sent.port = 4711;
    EXPECT_EQ(1320, serializer->migrateVm2Vm(sent));
    EXPECT_STREQ("Failed to migrate the VM", getErrorMessage());

    // The handlers capture seen by reference, so they are removed before any assertion can end the
    // test early.
    localTransport()->serve("qxp_migrate_serializer", nullptr);
    localTransport()->serve("qxp_migrate_deserializer", nullptr);
    ASSERT_EQ(3u, seen.size());
    const std::string withParams = vmId().toString() + " mode 2";
    EXPECT_EQ("getSession", seen[0].command);
    EXPECT_EQ("getPort", seen[1].command);
    EXPECT_EQ("migrateVm2Vm", seen[2].command);
    for (const Seen& s : seen)
        EXPECT_EQ(withParams, s.params) << s.command;
    EXPECT_EQ("198.18.0.2", seen[2].host);
    EXPECT_EQ("the-session", seen[2].session);
    EXPECT_EQ(4711, seen[2].port);

    // Parameters of another kind never leave: the stage fails before it is sent.
    serializer->setParams(QXLHaulParamsSP(new QXLRestoreSerializerParams));
    // Restore parameters make the stage fail with -1 before sending, so seen stays at three.
    EXPECT_EQ(-1, serializer->migrateVm2Vm(sent));
    EXPECT_EQ(3u, seen.size());
}

// The environment manager of a node: "start" with the VM id to "qxpenvm";
// the node's failure code and text come back.
TEST(EnvMAgent, StartSendsTheVmIdToTheNodesEnvironmentManager)
{
    std::vector<std::string> seen;
    int code = 0;
    // code is captured by reference, so changing it between the two starts changes the node's
    // answer.
    localTransport()->serve("qxpenvm", [&](const std::string& command, const QXLMessageIterator& args,
                                           QXLMessageIterator&, std::string& text, const QXLProgressSink&) {
        QXLEID eid;
        seen.push_back(command + " " + (args.getObj(eid, 1866) == 0 ? eid.toString() : "?"));
        text = code != 0 ? "The VM is already running" : "";
        return code;
    });
    QXP::QXPEnvMAgent manager{QXLEID(), QXLAccessProviderSP()};
    EXPECT_EQ(0, manager.start(vmId()));
    code = 412;
    // The node's code comes back unchanged and its text becomes the error message.
    EXPECT_EQ(412, manager.start(vmId()));
    EXPECT_STREQ("The VM is already running", getErrorMessage());
    // Removed while seen and code, which the handler captures by reference, are still alive.
    localTransport()->serve("qxpenvm", nullptr);
    EXPECT_EQ((std::vector<std::string>{"start " + vmId().toString(), "start " + vmId().toString()}), seen);
}

}  // namespace
