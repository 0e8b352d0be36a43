// The backup and restore controls in this process: the plug-in's entries
// (registered once per process, behind the load counter, with their log
// lines), the parties the controls choose (local, or agents on the node named
// by id or found by the connection step; refused addresses make no party),
// process() over scripted parties (stage order, the options each stage fills,
// every failure), the agents' stage requests as the stage operators receive
// them, and the framework's request that runs a control.
#include "QXPBackupControl.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLBase64.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLRequestAgent.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The plug-in's load and unload entries, called directly. Each test that calls initQXLPlugIn also
// calls finiQXLPlugIn before it ends, so the registrations it makes don't remain for later tests
// in the same process.
extern "C" int initQXLPlugIn();
extern "C" int finiQXLPlugIn();

namespace {

using namespace QXL;
using QXP::QXPBackupOptions;
using QXP::QXPRestoreOptions;

// The VM id in braced text. Expected log lines and backup ids are built from vmId().toString(),
// not from this text, because the control prints the parsed form.
const char* const VM = "{5a7d3c1e-2222-4b6f-8e9d-0a1b2c3d4e5f}";

// Parses VM into a fresh id on each call. The result of fromString is not checked, so the constant
// must stay a valid id.
QXLEID vmId()
{
    QXLEID eid;
    eid.fromString(VM);
    return eid;
}

// The process-wide factory the plug-in registers into. Every test reads and changes this same
// instance, so a registration lasts until something unregisters it.
QXLHaulControlFactory* kit() { return QXLFunctionality<QXLHaulControlFactory>::kit(); }

// The agent transport cast to its local kind, which lets a test serve a target with a callback.
// The cast yields null if the transport is of another kind.
std::shared_ptr<QXLLocalAgentTransport> localTransport()
{
    return std::dynamic_pointer_cast<QXLLocalAgentTransport>(getAgentTransport());
}

// Builds a connection with fixed operator credentials, where only the address varies. Tests pass
// node ids, "localhost" or plain host addresses, and the choice of address decides which party the
// control makes.
QXLConnectionInfoSP connectionTo(const std::string& address)
{
    QXLConnectionInfoSP connection(new QXLConnectionInfo);
    connection->address = address;
    connection->credentials.name.set("operator");
    connection->password = "secret-in-no-log";
    return connection;
}

// What the scripted parties do and saw.
struct Script {
    // Stage results by stage name (0 when not listed).
    std::map<std::string, int> codes;
    // Written by getBackupType only when that stage's scripted code is 0.
    int backupType = 1;  // what "get_backup_type" answers
    // Each stage name and each "finish" in call order. Tests compare the whole sequence, so a
    // stage that runs out of order or runs twice fails them.
    std::vector<std::string> calls;
    // The last options and metadata the parties received, kept for the tests to inspect after
    // process() returns.
    QXPBackupOptions backupSent;
    QXPRestoreOptions restoreSent;
    QXLInfo metadataPut;
    // Records the stage and returns its scripted code, 0 when none is listed. A nonzero code also
    // sets the error message "<stage> refused", which the control then appends to its own text.
    // For example, a scripted getPort code of 1 yields "Failed to get port: getPort refused".
    int result(const std::string& stage)
    {
        calls.push_back(stage);
        const int code = codes.count(stage) ? codes[stage] : 0;
        if (code != 0)
            setErrorMessage("%s refused", stage.c_str());
        return code;
    }
};
// One global shared by every scripted party. The control constructs its parties itself, through
// default constructors, so they can't be handed a script. SetUp and each case loop reset it.
Script g_script;

// Joins a role interface with the local prototype base. finish records "finish" and returns 0 even
// though it sets a message. The request test expects two "finish" entries per run, one for each
// party.
template <class Role>
class Scripted : public Role, public QXLHaulSerializerBaseLocalPrototype {
public:
    explicit Scripted(QXLAccessProviderSP access = QXLAccessProviderSP()) : QXLHaulSerializerBaseLocalPrototype(access)
    {
    }
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
    int finish() override
    {
        g_script.calls.push_back("finish");
        setErrorMessage("finished");
        return 0;
    }
};

// The VM node's side of a backup. getMetadata fills backupID "b-1" and the data text before
// returning its scripted code, so they are filled even when that stage is scripted to fail.
class BackupSource : public Scripted<QXP::QXPBackupSerializerPrototype> {
public:
    using Scripted::Scripted;
    int backup(const QXPBackupOptions& options) override
    {
        g_script.backupSent = options;
        return g_script.result("backup");
    }
    int getMetadata(QXLInfo* info, QXLAnyData* data) override
    {
        info->setParameter(QXLInfo("b-1", "backupID", true));
        data->text = "data";
        return g_script.result("get_metadata");
    }
};

// The storage side of a backup. Session and port are written whatever the code. The backup type is
// written only on success, which is what lets the 3304 case keep the request's kind.
class BackupStorage : public Scripted<QXP::QXPBackupDeserializerPrototype> {
public:
    using Scripted::Scripted;
    int getSession(std::string* session) override
    {
        *session = "storage-session";
        return g_script.result("getSession");
    }
    int getPort(int* port) override
    {
        *port = 64002;
        return g_script.result("getPort");
    }
    int getBackupType(int* type) override
    {
        const int code = g_script.result("get_backup_type");
        if (code == 0)
            *type = g_script.backupType;
        return code;
    }
    int putMetadata(const QXLInfo& info, const QXLAnyData&) override
    {
        g_script.metadataPut = info;
        return g_script.result("put_metadata");
    }
    // The last backup stage; a failure here still ends process() with -1.
    int cleanupOldBackups() override { return g_script.result("cleanup_old_backups"); }
};

// The restore's source. The storage serves the backup, so its port, 64003, is told apart from the
// backup storage's 64002.
class RestoreStorage : public Scripted<QXP::QXPRestoreSerializerPrototype> {
public:
    using Scripted::Scripted;
    int getSession(std::string* session) override
    {
        *session = "storage-session";
        return g_script.result("getSession");
    }
    int getPort(int* port) override
    {
        *port = 64003;
        return g_script.result("getPort");
    }
};

// The restore's destination, which only captures the options that the storage's stages filled.
class RestoreTarget : public Scripted<QXP::QXPRestoreDeserializerPrototype> {
public:
    using Scripted::Scripted;
    int restore(const QXPRestoreOptions& options) override
    {
        g_script.restoreSent = options;
        return g_script.result("restore");
    }
};

// The plug-in's controls with scripted parties in place of theirs.
template <class Control, class Source, class Target>
class ScriptedControl : public Control {
public:
    // The default constructor gives the control an empty access provider, as the plug-in's
    // factories are also called with none.
    ScriptedControl() : Control(QXLAccessProviderSP()) {}
    explicit ScriptedControl(QXLAccessProviderSP access) : Control(access) {}
    // These overrides take the place of the plug-in's own factory methods. As the fixture relies
    // on, prepareParties then succeeds with the scripted parties even for addresses that aren't
    // node ids, so every stage lands in g_script.
    QXLHaulSerializerSP createSerializer() override { return QXLHaulSerializerSP(new Source); }
    QXLHaulDeserializerSP createDeserializer() override { return QXLHaulDeserializerSP(new Target); }
};
// The backup pairs the VM's side as serializer with the storage as deserializer.
typedef ScriptedControl<QXP::QXPBackupControl, BackupSource, BackupStorage> ScriptedBackup;
// The restore reverses the roles: the storage is the serializer and the VM's target is the
// deserializer.
typedef ScriptedControl<QXP::QXPRestoreControl, RestoreStorage, RestoreTarget> ScriptedRestore;

// Always sets the description "nightly" and a keepCount of 3. A type below 0 leaves backupType
// unspecified, and the third case of the first test checks that it stays unspecified.
boost::shared_ptr<QXLBackupOptions> backupOptions(int type)
{
    boost::shared_ptr<QXLBackupOptions> o(new QXLBackupOptions);
    o->description = "nightly";
    o->operation.keepCount = 3;
    if (type >= 0)
        o->operation.backupType = type;
    return o;
}

class ControlProcess : public ::testing::Test {
protected:
    // The script is global, so it must be cleared before each test or earlier calls would carry
    // over.
    void SetUp() override { g_script = Script(); }

    // The source's address is the VM's id and the destination is the storage. A null storage makes
    // both connections null, which is the all-local case: the plug-in test shows that only one of
    // the two is refused. EXPECT is used instead of ASSERT because this function returns a value.
    std::unique_ptr<ScriptedBackup> backup(boost::shared_ptr<QXLBackupOptions> options,
                                           QXLConnectionInfoSP storage = connectionTo("storage.example"))
    {
        std::unique_ptr<ScriptedBackup> c(new ScriptedBackup);
        boost::shared_ptr<QXLBackupSerializerParams> params(new QXLBackupSerializerParams);
        params->vmId = vmId();
        params->options = options;
        c->setConnections(storage ? connectionTo(vmId().toString()) : QXLConnectionInfoSP(), storage);
        // The same params object serves both parties here.
        c->setParams(params, params);
        EXPECT_EQ(0, c->prepareParties()) << getErrorMessage();
        return c;
    }
    // Swaps the roles of backup(): the storage is the source and the VM's node is the destination.
    // The id follows the "<vm id>@<name>" form that backup names carry, and the deserializer gets
    // empty params of its own kind.
    std::unique_ptr<ScriptedRestore> restore(QXLConnectionInfoSP storage = connectionTo("storage.example"))
    {
        std::unique_ptr<ScriptedRestore> c(new ScriptedRestore);
        boost::shared_ptr<QXLRestoreSerializerParams> params(new QXLRestoreSerializerParams);
        params->backupId = vmId().toString() + "@b-1";
        c->setConnections(storage, storage ? connectionTo(vmId().toString()) : QXLConnectionInfoSP());
        c->setParams(params, QXLHaulParamsSP(new QXLRestoreDeserializerParams));
        EXPECT_EQ(0, c->prepareParties()) << getErrorMessage();
        return c;
    }
};

// The order in which a backup's process() must call the stages. The failure test takes the prefix
// of this list up to and including the failed stage.
const std::vector<std::string> kBackupStages = {"getSession", "getPort",      "get_backup_type",
                                                "backup",     "get_metadata", "put_metadata",
                                                "cleanup_old_backups"};

// The storage node decides the backup kind; when it answers 3304 the kind
// stays as the request gave it, given or not.
TEST_F(ControlProcess, ABackupRunsEveryStageWithTheOptionsTheStagesFilled)
{
    // requested is the kind the request gives; typeCode is what get_backup_type returns; given and
    // sentType describe the backupType that reaches backup(). Traced: with request 1 and storage
    // code 0, the storage's 0 is sent; with code 3304, the request's 1 is kept; with code 3304 and
    // no kind in the request, nothing is sent.
    struct Case {
        const char* what;
        int requested;  // -1: not given
        int typeCode;
        bool given;
        int sentType;
    } const cases[] = {
        {"the storage decides", 1, 0, true, 0},
        {"3304 keeps the request's kind", 1, 3304, true, 1},
        {"3304 without a kind in the request", -1, 3304, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_script = Script();
        // The storage answers 0 while the request asks for 1, so the value that is sent shows
        // which of the two won.
        g_script.backupType = 0;
        g_script.codes["get_backup_type"] = c.typeCode;
        // The capture starts before the control is built, so the start and finish lines of
        // process() are recorded.
        LogCapture log;
        std::unique_ptr<ScriptedBackup> control = backup(backupOptions(c.requested));
        EXPECT_EQ(0, control->process()) << getErrorMessage();
        EXPECT_EQ(kBackupStages, g_script.calls);
        const QXPBackupOptions& sent = g_script.backupSent;
        // The target address is the storage connection's address, passed on to the VM's side
        // together with the storage's session and port.
        EXPECT_EQ("storage.example", sent.targetAddress);
        EXPECT_EQ("storage-session", sent.session);
        EXPECT_EQ(64002, sent.port);
        EXPECT_EQ("nightly", sent.description);
        EXPECT_EQ(3, sent.operation.keepCount.get());
        EXPECT_EQ(c.given, sent.operation.backupType.isSpecified());
        if (c.given) {
            EXPECT_EQ(c.sentType, sent.operation.backupType.get());
        }
        // put_metadata receives a storage-type parameter added by the control, with the control's
        // key as value and a true flag, next to the backupID that get_metadata produced.
        const QXLInfo* storageType = g_script.metadataPut.getParameter(QXLBackupStorageMLocal::storageTypeParameter);
        ASSERT_NE(nullptr, storageType);
        EXPECT_EQ("talvane", storageType->value);
        EXPECT_TRUE(storageType->flag);
        ASSERT_NE(nullptr, g_script.metadataPut.getParameter("backupID"));
        const std::string eid = vmId().toString();
        EXPECT_TRUE(log.contains("start backuping EID=" + eid + ", to='storage.example', timeout=", LOG_INFO));
        EXPECT_TRUE(log.contains("finished backuping EID=" + eid + ", to='storage.example'", LOG_INFO));
    }
}

// The "backup" stage is the only one whose line starts in lower case and names the VM and the
// destination; the other stages use a fixed "Failed to ..." text. It also uses code 1320 instead
// of 1.
TEST_F(ControlProcess, AFailedBackupStageEndsTheRunWithItsTextAndReason)
{
    const std::string eid = vmId().toString();
    struct Case {
        std::string stage;
        int code;
        std::string line;
    } const cases[] = {
        {"getSession", 1, "Failed to get session"},
        {"getPort", 1, "Failed to get port"},
        {"get_backup_type", 1, "Failed to get backup type"},
        {"backup", 1320, "failed to backup EID=" + eid + ", to='storage.example'"},
        {"get_metadata", 1, "Failed to getMetadata"},
        {"put_metadata", 1, "Failed to putMetadata"},
        {"cleanup_old_backups", 1, "Failed to cleanupOldBackups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        g_script = Script();
        g_script.codes[c.stage] = c.code;
        LogCapture log;
        std::unique_ptr<ScriptedBackup> control = backup(backupOptions(1));
        // process() returns -1 whatever code the stage gave, 1320 included.
        EXPECT_EQ(-1, control->process());
        // Example: a failed "getPort" expects {"getSession", "getPort"}, the stages through the
        // failed one and none after it.
        std::vector<std::string> expected(kBackupStages.begin(),
                                          std::find(kBackupStages.begin(), kBackupStages.end(), c.stage) + 1);
        EXPECT_EQ(expected, g_script.calls) << "no stage after the failed one";
        EXPECT_TRUE(log.contains(c.line, LOG_ERROR));
        // The error message is the control's line, then ": ", then the party's own message.
        EXPECT_EQ(c.line + ": " + c.stage + " refused", getErrorMessage());
    }
}

// Both parties local: the storage is this node, named "localhost".
TEST_F(ControlProcess, AnAllLocalRunNamesTheStorageLocalhost)
{
    // A null storage gives two null connections, so both parties are local and the control names
    // the storage "localhost".
    std::unique_ptr<ScriptedBackup> control = backup(backupOptions(0), QXLConnectionInfoSP());
    EXPECT_EQ(0, control->process()) << getErrorMessage();
    EXPECT_EQ("localhost", g_script.backupSent.targetAddress);

    // Reset because the restore's calls would otherwise be added to the backup's.
    g_script = Script();
    std::unique_ptr<ScriptedRestore> local = restore(QXLConnectionInfoSP());
    EXPECT_EQ(0, local->process()) << getErrorMessage();
    EXPECT_EQ("localhost", g_script.restoreSent.targetAddress);
}

// A restore runs only three stages. The description, keepCount and backupType stay at the defaults
// of a new options object, since nothing of the request's options is sent.
TEST_F(ControlProcess, ARestoreSendsOnlyTheStoragesAddressSessionAndPort)
{
    LogCapture log;
    std::unique_ptr<ScriptedRestore> control = restore();
    EXPECT_EQ(0, control->process()) << getErrorMessage();
    EXPECT_EQ((std::vector<std::string>{"getSession", "getPort", "restore"}), g_script.calls);
    const QXPRestoreOptions& sent = g_script.restoreSent;
    EXPECT_EQ("storage.example", sent.targetAddress);
    EXPECT_EQ("storage-session", sent.session);
    EXPECT_EQ(64003, sent.port);
    const QXPRestoreOptions defaults;
    EXPECT_EQ(defaults.description, sent.description);
    EXPECT_EQ(defaults.operation.keepCount.isSpecified(), sent.operation.keepCount.isSpecified());
    EXPECT_EQ(defaults.operation.backupType.isSpecified(), sent.operation.backupType.isSpecified());
    const std::string id = vmId().toString() + "@b-1";
    EXPECT_TRUE(log.contains("[process] start restoring backupID=" + id + ", from='storage.example', timeout=",
                             LOG_INFO));
    EXPECT_TRUE(log.contains("[process] finished restoring backupID=" + id + ", from='storage.example'", LOG_INFO));

    // The text of the "restore" stage names the backup id and the storage it comes from.
    const std::string failed = "[process] failed to restore backupID=" + id + ", from='storage.example'";
    // Each loop makes a new control with a fresh script and a fresh capture, so only that stage's
    // failure is seen.
    for (const std::string stage : {"getSession", "getPort", "restore"}) {
        SCOPED_TRACE(stage);
        g_script = Script();
        g_script.codes[stage] = 1;
        LogCapture failures;
        std::unique_ptr<ScriptedRestore> c = restore();
        EXPECT_EQ(-1, c->process());
        // The last call is the failed stage, so no later stage ran.
        EXPECT_EQ(stage, g_script.calls.back());
        const std::string line = stage == "getSession" ? "[process] Failed to get session"
                                 : stage == "getPort"  ? "[process] Failed to get port"
                                                       : failed;
        EXPECT_TRUE(failures.contains(line, LOG_ERROR));
        EXPECT_EQ(line + ": " + stage + " refused", getErrorMessage());
    }
}

// No parties, parameters of another kind, no options: -1 with a text, no stage.
TEST_F(ControlProcess, AControlWithoutItsPartiesParametersOrOptionsFailsBeforeAnyStage)
{
    // Without prepareParties, process() finds no parties and fails with a text naming the
    // control's kind.
    ScriptedBackup noParties;
    EXPECT_EQ(-1, noParties.process());
    EXPECT_STREQ("The backup has no serializer and deserializer of its kind", getErrorMessage());
    ScriptedRestore noRestoreParties;
    EXPECT_EQ(-1, noRestoreParties.process());
    EXPECT_STREQ("The restore has no serializer and deserializer of its kind", getErrorMessage());

    // prepareParties accepts params of the other control's kind; only process() refuses them.
    ScriptedBackup otherParams;
    otherParams.setParams(QXLHaulParamsSP(new QXLRestoreSerializerParams), QXLHaulParamsSP());
    ASSERT_EQ(0, otherParams.prepareParties());
    EXPECT_EQ(-1, otherParams.process());
    EXPECT_STREQ("Invalid transfer parameters", getErrorMessage());

    ScriptedRestore otherRestoreParams;
    otherRestoreParams.setParams(QXLHaulParamsSP(new QXLBackupSerializerParams), QXLHaulParamsSP());
    ASSERT_EQ(0, otherRestoreParams.prepareParties());
    EXPECT_EQ(-1, otherRestoreParams.process());
    EXPECT_STREQ("Invalid transfer parameters", getErrorMessage());

    // Null options fail process() before any stage. The calls list is empty because backup() ran
    // prepareParties, which calls no stage.
    std::unique_ptr<ScriptedBackup> noOptions = backup(boost::shared_ptr<QXLBackupOptions>());
    EXPECT_EQ(-1, noOptions->process());
    EXPECT_STREQ("The backup has no options", getErrorMessage());
    EXPECT_TRUE(g_script.calls.empty());
}

// ---- the plug-in's factories and the parties its controls choose ----

class BackupControlPlugIn : public ::testing::Test {
protected:
    // True only if all seven lookups give an object: the backup control under the key, the restore
    // control under both of its keys, and an agent of each of the four roles under the key, asked
    // for with an empty id and no access.
    static bool registered()
    {
        const QXLAccessProviderSP none;
        return kit()->getBackupControlMultiplexer()->createLocal("talvane", none) &&
               kit()->getRestoreControlMultiplexer()->createLocal("talvane", none) &&
               kit()->getRestoreControlMultiplexer()->createLocal("talvaneLinux", none) &&
               kit()->getBackupSerializerAgent(QXLEID(), none, "talvane") &&
               kit()->getBackupDeserializerAgent(QXLEID(), none, "talvane") &&
               kit()->getRestoreSerializerAgent(QXLEID(), none, "talvane") &&
               kit()->getRestoreDeserializerAgent(QXLEID(), none, "talvane");
    }
    // Requires every lookup to fail, which is stricter than !registered(); that would already hold
    // if just one of them were missing.
    static bool noneRegistered()
    {
        const QXLAccessProviderSP none;
        return !kit()->getBackupControlMultiplexer()->createLocal("talvane", none) &&
               !kit()->getRestoreControlMultiplexer()->createLocal("talvane", none) &&
               !kit()->getRestoreControlMultiplexer()->createLocal("talvaneLinux", none) &&
               !kit()->getBackupSerializerAgent(QXLEID(), none, "talvane") &&
               !kit()->getBackupDeserializerAgent(QXLEID(), none, "talvane") &&
               !kit()->getRestoreSerializerAgent(QXLEID(), none, "talvane") &&
               !kit()->getRestoreDeserializerAgent(QXLEID(), none, "talvane");
    }
};

// The plug-in keeps a load count: two inits register once, the first fini removes nothing, and the
// second removes everything.
TEST_F(BackupControlPlugIn, OnlyTheFirstLoadRegistersAndOnlyTheLastUnloadUnregisters)
{
    LogCapture log;
    // The threshold is raised so the debug lines are logged, then put back so later tests log as
    // before.
    const int threshold = debugLevel();
    setDebugLevel(LOG_DEBUG);
    ASSERT_TRUE(noneRegistered());
    EXPECT_EQ(0, initQXLPlugIn());
    EXPECT_TRUE(registered());
    EXPECT_EQ(0, initQXLPlugIn());
    EXPECT_EQ(0, finiQXLPlugIn());
    EXPECT_TRUE(registered()) << "the first of two unloads unregisters nothing";
    EXPECT_EQ(0, finiQXLPlugIn());
    EXPECT_TRUE(noneRegistered());
    setDebugLevel(threshold);

    // Each line must appear exactly once, even though both entries were called twice. The lines
    // come only with the first load and the last unload.
    int inits = 0, finis = 0;
    for (const LogRecord& r : log.records()) {
        inits += r.text == "[initQXLPlugIn] Initializing Talvane Server Backup controls." && r.level == LOG_DEBUG &&
                 r.component == "QXPBackupControl";
        finis += r.text == "[finiQXLPlugIn] Finalizing Talvane Server Backup controls." && r.level == LOG_DEBUG &&
                 r.component == "QXPBackupControl";
    }
    EXPECT_EQ(1, inits);
    EXPECT_EQ(1, finis);

    // The restore control answers both keys with the same class; a second
    // agent factory under the key is refused and the first stays.
    ASSERT_EQ(0, initQXLPlugIn());
    // Both restore keys yield the same restore control class.
    EXPECT_NE(nullptr, dynamic_cast<QXP::QXPRestoreControl*>(
                           kit()->getRestoreControlMultiplexer()->createLocal("talvaneLinux", nullptr).get()));
    EXPECT_NE(nullptr, dynamic_cast<QXP::QXPBackupControl*>(
                           kit()->getBackupControlMultiplexer()->createLocal("talvane", nullptr).get()));
    // A second agent factory under a key that is already taken returns -1. The lookup below shows
    // that the first factory still answers.
    EXPECT_EQ(-1, kit()->getBackupSerializerMultiplexer()->registerAgentFactory(
                      boost::shared_ptr<QXLFunctionalFactoryAgent<QXLHaulSerializerSP>>(
                          new QXLFunctionalFactoryAgentImpl<QXLHaulSerializerSP, QXP::QXPRestoreSerializerAgent>()),
                      "talvane"));
    EXPECT_NE(nullptr, dynamic_cast<QXP::QXPBackupSerializerAgent*>(
                           kit()->getBackupSerializerAgent(QXLEID(), nullptr, "talvane").get()));
    // Balances the init above so that no registration stays behind.
    EXPECT_EQ(0, finiQXLPlugIn());
}

// The node of a party as the control chose it: "local", the node id of an
// agent, or "" when none was made.
template <class SP>
std::string nodeOf(const SP& party)
{
    // Returns "" for no party, "<node id> <target>" for an agent, and "local" otherwise. For
    // example, an agent for the VM node gives "0e1d...5a6b qxp_backup_serializer".
    if (!party)
        return "";
    if (auto* agent = dynamic_cast<QXLHaulSerializerBaseAgentPrototype*>(party.get()))
        return agent->getEID().toString() + " " + agent->getTarget();
    return "local";
}

// Local parties of the kit for the all-local case (the backup library's in a node).
class LocalParties {
public:
    // Registers the scripted classes as local factories under the key for all four roles, so the
    // all-local case makes scripted parties. The destructor unregisters them when the test's scope
    // ends.
    LocalParties()
    {
        kit()->getBackupSerializerMultiplexer()->registerLocalFactory(
            Local<QXLHaulSerializerSP, BackupSource>(), "talvane");
        kit()->getBackupDeserializerMultiplexer()->registerLocalFactory(
            Local<QXLHaulDeserializerSP, BackupStorage>(), "talvane");
        kit()->getRestoreSerializerMultiplexer()->registerLocalFactory(
            Local<QXLHaulSerializerSP, RestoreStorage>(), "talvane");
        kit()->getRestoreDeserializerMultiplexer()->registerLocalFactory(
            Local<QXLHaulDeserializerSP, RestoreTarget>(), "talvane");
    }
    ~LocalParties()
    {
        kit()->getBackupSerializerMultiplexer()->unregisterLocalFactory("talvane");
        kit()->getBackupDeserializerMultiplexer()->unregisterLocalFactory("talvane");
        kit()->getRestoreSerializerMultiplexer()->unregisterLocalFactory("talvane");
        kit()->getRestoreDeserializerMultiplexer()->unregisterLocalFactory("talvane");
    }

private:
    // Wraps a local factory implementation of T in the factory pointer type that the multiplexer
    // takes.
    template <class SP, class T>
    static boost::shared_ptr<QXLFunctionalFactoryLocal<SP>> Local()
    {
        return boost::shared_ptr<QXLFunctionalFactoryLocal<SP>>(new QXLFunctionalFactoryLocalImpl<SP, T>());
    }
};

TEST_F(BackupControlPlugIn, TheControlsChooseLocalPartiesOrAgentsOnTheNamedNodes)
{
    ASSERT_EQ(0, initQXLPlugIn());
    LocalParties locals;
    // This node's id. The expected party for "localhost" is an agent on this node, not a local
    // party.
    const std::string here = QXLConfiguration::getLocalEID().toString();
    const std::string vmNode = "{0e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b}";
    // The id as toString prints it, without braces, which is the form nodeOf reports.
    const std::string vmNodeText = "0e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b";
    // Shared text for a request that names only one of the two nodes; the control's kind is put in
    // front of it.
    const std::string oneOnly = "names only one of its two nodes: give both connection informations or neither";
    struct Case {
        const char* what;
        QXLConnectionInfoSP vmSide, storage;
        std::string vmParty, storageParty;  // backup's; the restore's are the same nodes
        std::string backupText, restoreText;
    } const cases[] = {
        {"both absent: local", nullptr, nullptr, "local", "local", "", ""},
        {"VM node by id, storage this node", connectionTo(vmNode), connectionTo("localhost"), vmNodeText, here, "",
         ""},
        {"an address that is no node id", connectionTo("web-01.example"), connectionTo("localhost"), "", "",
         "Invalid node id in address: web-01.example", "Invalid node id in address: web-01.example"},
        {"the empty node id", connectionTo("{00000000-0000-0000-0000-000000000000}"), connectionTo("localhost"), "",
         "", "Invalid node id in address: {00000000-0000-0000-0000-000000000000}",
         "Invalid node id in address: {00000000-0000-0000-0000-000000000000}"},
        {"only the VM node", connectionTo(vmNode), nullptr, "", "", "The backup " + oneOnly,
         "The restore " + oneOnly},
        {"only the storage", nullptr, connectionTo("localhost"), "", "", "The backup " + oneOnly,
         "The restore " + oneOnly},
        {"a storage address of no node", connectionTo(vmNode), connectionTo("192.0.2.77"), "", "",
         "The address 192.0.2.77 is neither this node's nor a listed peer's",
         "The address 192.0.2.77 is neither this node's nor a listed peer's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Backup: source the VM's node, destination the storage.
        QXLHaulControlSP backup = kit()->getBackupControlMultiplexer()->createLocal("talvane", nullptr);
        backup->setConnections(c.vmSide, c.storage);
        const int prepared = backup->prepareParties();
        if (c.backupText.empty()) {
            ASSERT_EQ(0, prepared) << getErrorMessage();
            // Agents carry a role target after their node; local parties carry none.
            const std::string vmTarget = c.vmParty == "local" ? "" : " qxp_backup_serializer";
            const std::string storageTarget = c.storageParty == "local" ? "" : " qxp_backup_deserializer";
            EXPECT_EQ(c.vmParty + vmTarget, nodeOf(backup->getSerializer()));
            EXPECT_EQ(c.storageParty + storageTarget, nodeOf(backup->getDeserializer()));
        } else {
            EXPECT_EQ(-1, prepared);
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(c.backupText)) << getErrorMessage();
            // A refused preparation leaves the control without a serializer.
            EXPECT_FALSE(backup->getSerializer());
        }
        // Restore: source the storage, destination the VM's node.
        QXLHaulControlSP restore = kit()->getRestoreControlMultiplexer()->createLocal("talvane", nullptr);
        // The restore takes the same connections in reverse order.
        restore->setConnections(c.storage, c.vmSide);
        const int restored = restore->prepareParties();
        if (c.restoreText.empty()) {
            ASSERT_EQ(0, restored) << getErrorMessage();
            const std::string storageTarget = c.storageParty == "local" ? "" : " qxp_restore_serializer";
            const std::string vmTarget = c.vmParty == "local" ? "" : " qxp_restore_deserializer";
            EXPECT_EQ(c.storageParty + storageTarget, nodeOf(restore->getSerializer()));
            EXPECT_EQ(c.vmParty + vmTarget, nodeOf(restore->getDeserializer()));
        } else {
            EXPECT_EQ(-1, restored);
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(c.restoreText)) << getErrorMessage();
        }
    }
    EXPECT_EQ(0, finiQXLPlugIn());
}

// The agents' stages as the stage operators receive them: names, haul
// parameters, the inputs by element id, the answers read back.
TEST_F(BackupControlPlugIn, TheAgentsSendEachStageToTheOperatorOfTheirRole)
{
    // What one served call delivered: its target and command, the params id, the options' address,
    // session and port, and the metadata's backupID and data.
    struct Seen {
        std::string target, command, params, address, session;
        int port = 0;
        std::string info, data;
    };
    std::vector<Seen> seen;
    // When set, the getPort answer leaves out its element.
    bool omitPort = false;
    const auto serve = [&](const std::string& target) {
        // The target is captured by value because serve's argument is a temporary built from the
        // loop's C string and is destroyed once serve returns.
        localTransport()->serve(target, [&, target](const std::string& command, const QXLMessageIterator& args,
                                                    QXLMessageIterator& result, std::string& text,
                                                    const QXLProgressSink&) {
            Seen s;
            s.target = target;
            s.command = command;
            // Only the two serializer roles are read for haul params. Each reads its own params
            // kind, and the child is left again before the options are read.
            if (args.enterChild(std::string("haul_params")) == 0) {
                QXLBackupSerializerParams backup;
                QXLRestoreSerializerParams restore;
                if (target == "qxp_backup_serializer" && args.getObj(backup, 0) == 0)
                    s.params = backup.vmId.toString();
                if (target == "qxp_restore_serializer" && args.getObj(restore, 0) == 0)
                    s.params = restore.backupId;
                args.leaveChild();
            }
            QXPBackupOptions options;
            if (args.getObj(options, 1260) == 0) {
                s.address = options.targetAddress;
                s.session = options.session;
                s.port = options.port;
            }
            QXLInfo info;
            QXLAnyData data;
            // "?" marks metadata that arrived without a backupID.
            if (args.getObj(info, 1134) == 0)
                s.info = info.getParameter("backupID") ? info.getParameter("backupID")->value : "?";
            if (args.getObj(data, 1307) == 0)
                s.data = data.text;
            seen.push_back(s);
            // The session is sent base64-encoded; the agent's getSession gives back the decoded
            // "the-session".
            if (command == "getSession")
                result.putValue(base64Encode("the-session"), 1962);
            else if (command == "getPort" && !omitPort)
                result.putValue(4711, 1704);
            else if (command == "get_backup_type")
                result.putValue(1, 1007);
            else if (command == "get_metadata") {
                QXLInfo answer;
                answer.setParameter(QXLInfo("b-9", "backupID", true));
                QXLAnyData any;
                any.text = "meta";
                result.putObj(answer, 1134);
                result.putObj(any, 1307);
            } else if (command == "restore") {
                // A nonzero return with text makes the agent's stage return that code, and the
                // text becomes the error message (checked after target->restore).
                text = "The backup can't be read";
                return 1320;
            }
            return 0;
        });
    };
    for (const char* target :
         {"qxp_backup_serializer", "qxp_backup_deserializer", "qxp_restore_serializer", "qxp_restore_deserializer"})
        serve(target);

    boost::shared_ptr<QXLBackupSerializerParams> backupParams(new QXLBackupSerializerParams);
    backupParams->vmId = vmId();
    boost::shared_ptr<QXLRestoreSerializerParams> restoreParams(new QXLRestoreSerializerParams);
    restoreParams->backupId = "the-backup";
    // Agents built with an empty node id and no access reach the served targets through the local
    // transport.
    boost::intrusive_ptr<QXP::QXPBackupSerializerAgent> source(new QXP::QXPBackupSerializerAgent(QXLEID(), nullptr));
    boost::intrusive_ptr<QXP::QXPBackupDeserializerAgent> storage(
        new QXP::QXPBackupDeserializerAgent(QXLEID(), nullptr));
    boost::intrusive_ptr<QXP::QXPRestoreSerializerAgent> restoreStorage(
        new QXP::QXPRestoreSerializerAgent(QXLEID(), nullptr));
    boost::intrusive_ptr<QXP::QXPRestoreDeserializerAgent> target(
        new QXP::QXPRestoreDeserializerAgent(QXLEID(), nullptr));
    // The serializers carry the params that are sent with their stages; the deserializers get
    // empty params of their own kind.
    source->setParams(backupParams);
    storage->setParams(QXLHaulParamsSP(new QXLBackupDeserializerParams));
    restoreStorage->setParams(restoreParams);
    target->setParams(QXLHaulParamsSP(new QXLRestoreDeserializerParams));

    // The stages are called in the order a control would call them, so that the recorded sequence
    // can be checked in one comparison.
    std::string session;
    int port = 0, type = 0;
    EXPECT_EQ(0, storage->getSession(&session));
    EXPECT_EQ("the-session", session);
    EXPECT_EQ(0, storage->getPort(&port));
    EXPECT_EQ(4711, port);
    EXPECT_EQ(0, storage->getBackupType(&type));
    EXPECT_EQ(1, type);
    QXPBackupOptions sent;
    sent.targetAddress = "198.18.0.2";
    sent.session = "the-session";
    sent.port = 4711;
    EXPECT_EQ(0, source->backup(sent));
    QXLInfo info;
    QXLAnyData data;
    EXPECT_EQ(0, source->getMetadata(&info, &data));
    ASSERT_NE(nullptr, info.getParameter("backupID"));
    EXPECT_EQ("b-9", info.getParameter("backupID")->value);
    EXPECT_EQ("meta", data.text);
    EXPECT_EQ(0, storage->putMetadata(info, data));
    EXPECT_EQ(0, storage->cleanupOldBackups());
    EXPECT_EQ(0, restoreStorage->getSession(&session));
    EXPECT_EQ(0, restoreStorage->getPort(&port));
    QXPRestoreOptions restoreSent;
    restoreSent.targetAddress = "198.18.0.2";
    EXPECT_EQ(1320, target->restore(restoreSent));
    EXPECT_STREQ("The backup can't be read", getErrorMessage());

    // An answer without its element fails the stage and leaves the variable.
    omitPort = true;
    int unchanged = 17;
    EXPECT_NE(0, storage->getPort(&unchanged));
    EXPECT_EQ(17, unchanged);

    // Parameters of another kind never leave: the stage fails before it is sent.
    const size_t sentSoFar = seen.size();
    source->setParams(QXLHaulParamsSP(new QXLRestoreSerializerParams));
    EXPECT_EQ(-1, source->backup(sent));
    restoreStorage->setParams(QXLHaulParamsSP(new QXLBackupSerializerParams));
    EXPECT_EQ(-1, restoreStorage->getPort(&port));
    EXPECT_EQ(sentSoFar, seen.size());

    // Serving nullptr removes the callbacks, which capture local variables that are about to go
    // out of scope.
    for (const char* t :
         {"qxp_backup_serializer", "qxp_backup_deserializer", "qxp_restore_serializer", "qxp_restore_deserializer"})
        localTransport()->serve(t, nullptr);

    std::vector<std::string> commands;
    for (const Seen& s : seen)
        commands.push_back(s.target + " " + s.command);
    // Eleven calls. The last is the getPort whose answer lacked its element: that request was
    // still sent.
    EXPECT_EQ((std::vector<std::string>{
                  "qxp_backup_deserializer getSession", "qxp_backup_deserializer getPort",
                  "qxp_backup_deserializer get_backup_type", "qxp_backup_serializer backup",
                  "qxp_backup_serializer get_metadata", "qxp_backup_deserializer put_metadata",
                  "qxp_backup_deserializer cleanup_old_backups", "qxp_restore_serializer getSession",
                  "qxp_restore_serializer getPort", "qxp_restore_deserializer restore",
                  "qxp_backup_deserializer getPort"}),
              commands);
    // seen[3] is backup, seen[5] put_metadata, seen[7] the restore storage's getSession, which
    // already carries its params, and seen[9] restore.
    EXPECT_EQ(vmId().toString(), seen[3].params);
    EXPECT_EQ("198.18.0.2", seen[3].address);
    EXPECT_EQ("the-session", seen[3].session);
    EXPECT_EQ(4711, seen[3].port);
    EXPECT_EQ("b-9", seen[5].info);
    EXPECT_EQ("meta", seen[5].data);
    EXPECT_EQ("the-backup", seen[7].params);
    EXPECT_EQ("198.18.0.2", seen[9].address);
}

// QXLBackupMetadataReader fills each output only from an element that is present. A message
// holding only the info leaves data's earlier text in place.
TEST(BackupMetadataReader, ReadsBothItemsAndLeavesAnAbsentOneAsItWas)
{
    // A raw message from the factory, released by destroy() at the end rather than by a smart
    // pointer.
    QXLMessage* message = QXLMessage::getFactory()->createNew();
    message->init(0);
    {
        QXLMessageIterator it(message);
        QXLInfo info;
        info.setParameter(QXLInfo("b-3", "backupID", true));
        ASSERT_EQ(0, it.putObj(info, 1134));
    }
    QXLInfo info;
    QXLAnyData data;
    data.text = "kept";
    QXLBackupMetadataReader reader(&info, &data);
    EXPECT_EQ(0, reader.read(QXLMessageIterator(message)));
    ASSERT_NE(nullptr, info.getParameter("backupID"));
    EXPECT_EQ("b-3", info.getParameter("backupID")->value);
    EXPECT_EQ("kept", data.text);
    message->destroy();
}

// ---- the framework's request that runs a control ----

class RequestProgress : public QXLRequestSyncHandlerPrototype {
public:
    void handleError(const QXLRequestErrorData&) override {}
};

// Scripted controls are registered under the backup key and the restore's second key. The request
// with null connections runs them all-local, and each run ends with one "finish" for each of its
// two parties.
TEST_F(ControlProcess, TheRequestRunsTheKeysControlAndFinishesBothParties)
{
    typedef QXLHaulControlFactory::ControlMultiplexer Controls;
    Controls* backups = kit()->getBackupControlMultiplexer();
    Controls* restores = kit()->getRestoreControlMultiplexer();
    ASSERT_EQ(0, backups->registerLocalFactory(
                     Controls::LocalFactorySP(new QXLFunctionalFactoryLocalImpl<QXLHaulControlSP, ScriptedBackup>),
                     "talvane"));
    ASSERT_EQ(0, restores->registerLocalFactory(
                     Controls::LocalFactorySP(new QXLFunctionalFactoryLocalImpl<QXLHaulControlSP, ScriptedRestore>),
                     "talvaneLinux"));
    QXLAccessProviderSP access(new QXLAccessProviderPrototype);
    {
        QXLBackupRequestLocal request(access);
        request.sync(QXLRequestHandlerSP(new RequestProgress), std::string());
        EXPECT_EQ(0, request.backup("talvane", vmId(), QXLConnectionInfoSP(), QXLConnectionInfoSP(),
                                    backupOptions(1)));
        std::vector<std::string> expected = kBackupStages;
        expected.push_back("finish");
        expected.push_back("finish");
        EXPECT_EQ(expected, g_script.calls);
        // The options handed to the request arrive unchanged in backup().
        EXPECT_EQ("nightly", g_script.backupSent.description) << "the request's options reach the VM's node";
    }
    g_script = Script();
    // A failed restore stage makes the request return -1. The record's text is the control's
    // failure line with "localhost" as source, followed by the party's message.
    g_script.codes["restore"] = 1320;
    {
        QXLBackupRequestLocal request(access);
        EXPECT_EQ(-1, request.restore("talvaneLinux", "x@y", QXLEID(), QXLConnectionInfoSP(), QXLConnectionInfoSP(),
                                      boost::shared_ptr<QXLRestoreOptions>()));
        EXPECT_EQ((std::vector<std::string>{"getSession", "getPort", "restore", "finish", "finish"}), g_script.calls)
            << "a failed run finishes its parties too";
        EXPECT_EQ("[process] failed to restore backupID=x@y, from='localhost': restore refused",
                  request.getRecord().text);
    }
    {
        QXLBackupRequestLocal request(access);
        // An unknown key fails with a text naming the key, and no control runs.
        EXPECT_EQ(-1, request.restore("nobody", "x@y", QXLEID(), QXLConnectionInfoSP(), QXLConnectionInfoSP(),
                                      boost::shared_ptr<QXLRestoreOptions>()));
        EXPECT_EQ("No restore control is registered under 'nobody' on this node", request.getRecord().text);
    }
    // Unregistered so that later tests and the plug-in's own registration find both keys free.
    backups->unregisterLocalFactory("talvane");
    restores->unregisterLocalFactory("talvaneLinux");
}

}  // namespace
