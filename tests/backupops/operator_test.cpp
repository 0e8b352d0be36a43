// The backup manager plug-in in the test process: the operator host loads it
// on the simulated host, whose local server is both the VM's node and the
// storage node (it backs its VM up to its own command port). A backup is
// driven through the four stage operators as the agent-side parties send it
// (each transfer with its id and parameters), then listed and removed through
// "qxpbackupm"; the stages' arguments, answers and refusals; a failing tree
// call; helpers and stages at once with the SDK staying loaded.
#include "QXPBackupHelper.h"
#include "QXPBackupManagerLocal.h"
#include "QXPBackupTree.h"
#include "backup_vm_support.h"
#include "server_support.h"

#include "../envop/envop_support.h"

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLOperatorHost.h>
#include <QXL/QXLTransferTypes.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using envoptest::MessageSP;
using envoptest::newMessage;
using envoptest::Reply;
using ServerTest::sim;

// The seeded VM's id. SetUp parses it into vm and adds it to the simulated server under the title
// "Mail", which the first test reads back from a listed record. Every stage party and remove
// request below names this VM unless a test passes another one.
const char kVm[] = "3f0c9a1e-5b7d-4e2f-8a6c-1d2e3f4a5b6c";

// Writes the request's own elements.
typedef std::function<void(QXL::QXLMessageIterator&)> Fill;

// Each test gets a fresh server model, an empty backup storage folder and an operator host with
// the backup manager plug-in loaded. call dispatches in process to an operator by target and
// command. stage adds the transfer id and party parameters, and backup drives a whole backup
// through the stages.
class BackupOperatorsTest : public ServerTest::ServerModelTest {
protected:
    // The order matters: the VM is seeded and storage is configured before the plug-in is loaded.
    // TearDown undoes these steps in reverse.
    void SetUp() override
    {
        ServerModelTest::SetUp();
        // ASSERT inside SetUp stops the set-up at the first failure, so a bad id never reaches the
        // seeding call.
        ASSERT_EQ(0, vm.fromString(kVm));
        ASSERT_EQ(0, BackupTest::addBackupVm(kVm, "Mail", 2000));

        folder = ServerTest::testFolder("backupops");
        // The error_code overload keeps remove_all from throwing when the folder is absent on a
        // first run. Clearing it removes backups left by an earlier run, so "list" starts empty.
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder / "roots");
        // The roots folder is created first, then handed to configure in a list beside the storage
        // path.
        QXL::QXLBackupStorageMLocal::configure((folder / "storage").string(), {(folder / "roots").string()});
        // On failure, the last error message is printed with the assertion.
        ASSERT_EQ(0, host.loadPlugIn(QXP_BM_PLUGIN)) << QXL::getErrorMessage();
    }
    void TearDown() override
    {
        // The host is shut down before storage is unconfigured and before the base model goes
        // away, so no operator outlives what it uses.
        host.shutdown();
        // Resetting to an empty path and empty roots keeps the next test from inheriting this
        // folder.
        QXL::QXLBackupStorageMLocal::configure("", {});
        ServerModelTest::TearDown();
    }

    // Builds a fresh request, lets fill write its elements, then dispatches to target/command.
    // Progress reports from the dispatch are collected into reply.progress. The dispatch's own
    // return goes to reply.returned, kept apart from the code and text in the reply message.
    Reply call(const std::string& target, const std::string& command, const Fill& fill = Fill())
    {
        MessageSP request = newMessage();
        if (fill) {
            QXL::QXLMessageIterator it(request.get());
            fill(it);
        }
        Reply reply;
        // The callback captures reply by reference. Every report is appended in arrival order
        // while dispatch runs.
        reply.returned = host.dispatch(target, command, *request, *reply.message,
                                       [&reply](const QXL::QXLRequestProgressData& data) {
                                           reply.progress.push_back(data);
                                       });
        return reply;
    }

    // A stage of transfer `transfer` ("" none) with the party's parameters
    // (null none) and the stage's own elements.
    template <class Params>
    Reply stage(const std::string& target, const std::string& name, const std::string& transfer,
                const boost::shared_ptr<Params>& params, const Fill& fill = Fill())
    {
        // The elements go in a fixed order: the transfer id, then the party parameters in a
        // HAUL_PARAMS child, then the stage's own elements. Stages sent with the same transfer id
        // reach the same party, and backup() relies on this.
        return call(target, name, [&](QXL::QXLMessageIterator& it) {
            // An empty transfer writes no transfer element. The refusal cases use this to send a
            // stage with no party behind it.
            if (!transfer.empty())
                it.putValue(transfer, std::string(QXL::QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER));
            // A null pointer leaves the HAUL_PARAMS child out. In backup(), only the first stage
            // of each transfer carries parameters.
            if (params) {
                it.addChild(std::string(QXL::QXLHaulControlOperatorPrototype::HAUL_PARAMS));
                EXPECT_EQ(0, it.putObj(*params, 0));
                it.leaveChild();
            }
            if (fill)
                fill(it);
        });
    }
    Reply stage(const std::string& target, const std::string& name, const std::string& transfer = "",
                const Fill& fill = Fill())
    {
        // The null serializer-params pointer only selects the template, so nothing of that type is
        // written.
        return stage(target, name, transfer, boost::shared_ptr<QXL::QXLBackupSerializerParams>(), fill);
    }

    // The storage node's parameters of a backup of `of` (the test's VM when empty).
    boost::shared_ptr<QXL::QXLBackupDeserializerParams> storageParams(int kind, const QXL::QXLEID& of = QXL::QXLEID())
    {
        // An invalid (default) EID falls back to the test's VM. kind becomes the backup type: the
        // tests use 0 for a full backup and 1 for a partial one.
        boost::shared_ptr<QXL::QXLBackupDeserializerParams> p(new QXL::QXLBackupDeserializerParams);
        p->vmId = of.isValid() ? of : vm;
        p->options.reset(new QXL::QXLBackupOptions);
        p->options->operation.backupType = kind;
        p->options->operation.maxChainLength = 5;  // an incremental backup stays one
        return p;
    }
    boost::shared_ptr<QXL::QXLBackupSerializerParams> vmParams()
    {
        // The source party's parameters name only the VM to back up.
        boost::shared_ptr<QXL::QXLBackupSerializerParams> p(new QXL::QXLBackupSerializerParams);
        p->vmId = vm;
        return p;
    }

    // One backup in the control's order of stages, each party kept for its
    // transfer: the name "<vm>@<id>" put_metadata stored, "" when a stage failed.
    std::string backup(const std::string& id, int kind)
    {
        // Each id gets its own pair of transfers, so successive backups never share parties. For
        // example, backup("2", 1) uses "storage-2" and "source-2".
        const std::string storage = "storage-" + id, source = "source-" + id;
        // Only getSession sends the storage parameters. getPort and get_backup_type reach the same
        // party through the "storage-" transfer.
        Reply session = stage("qxp_backup_deserializer", "getSession", storage, storageParams(kind));
        Reply port = stage("qxp_backup_deserializer", "getPort", storage);
        Reply type = stage("qxp_backup_deserializer", "get_backup_type", storage);
        EXPECT_EQ(0, session.code()) << session.text();
        EXPECT_EQ(0, port.code()) << port.text();
        EXPECT_EQ(0, type.code()) << type.text();
        QXP::QXPBackupOptions options;
        QXL::QXLMessageIterator s(session.message.get()), p(port.message.get()), t(type.message.get());
        int backupType = 0;
        // Reads the session (base64, 1962), the port (1704) and the type (1007) from the three
        // answers. If any one is missing, no backup is attempted and "" is returned.
        if (s.getValueBase64(options.session, 1962) != 0 || p.getValue(options.port, 1704) != 0 ||
            t.getValue(backupType, 1007) != 0)
            return std::string();
        // The type the storage party answered is forwarded to the serializer, so both sides agree
        // on full or partial.
        options.operation.backupType = backupType;
        // The target is loopback because the local server is also the storage node.
        options.targetAddress = "127.0.0.1";
        Reply made = stage("qxp_backup_serializer", "backup", source, vmParams(),
                           [&](QXL::QXLMessageIterator& it) { it.putObj(options, 1260); });
        EXPECT_EQ(0, made.code()) << made.text();
        // get_metadata on the source transfer yields the 1134 and 1307 items. These are passed
        // unchanged to put_metadata on the storage transfer.
        Reply meta = stage("qxp_backup_serializer", "get_metadata", source);
        EXPECT_EQ(0, meta.code()) << meta.text();
        QXL::QXLInfo info;
        QXL::QXLAnyData data;
        QXL::QXLMessageIterator m(meta.message.get());
        if (m.getObj(info, 1134) != 0 || m.getObj(data, 1307) != 0)
            return std::string();
        Reply put = stage("qxp_backup_deserializer", "put_metadata", storage, [&](QXL::QXLMessageIterator& it) {
            it.putObj(info, 1134);
            it.putObj(data, 1307);
        });
        // cleanup_old_backups runs after put_metadata on the same storage party. Its result is
        // only checked by EXPECT and does not affect the returned name.
        Reply cleanup = stage("qxp_backup_deserializer", "cleanup_old_backups", storage);
        EXPECT_EQ(0, put.code()) << put.text();
        EXPECT_EQ(0, cleanup.code()) << cleanup.text();
        // The name is the test's VM string, "@", then the backupID parameter, giving "<kVm>@<id>".
        // It is "" when put_metadata failed or the info carried no backupID.
        const QXL::QXLInfo* backupId = info.getParameter("backupID");
        return put.code() == 0 && backupId != nullptr ? vm.toString() + "@" + backupId->value : std::string();
    }

    // The names "list" answers, in order.
    std::vector<std::string> listed(const Reply& reply)
    {
        // enterChild returns nonzero when no 1006 element exists, so a reply without records,
        // including an error reply, yields an empty vector. Each record is decoded whole and only
        // its name is kept.
        std::vector<std::string> names;
        QXL::QXLMessageIterator it(reply.message.get());
        for (int found = it.enterChild(1006); found == 0; found = it.enterNextSibling(1006)) {
            QXL::QXLBackup record;
            EXPECT_EQ(0, QXL::QXLBackup::Reader()(it, record));
            names.push_back(record.name);
        }
        return names;
    }

    // Parsed from kVm in SetUp; backup() uses it to build names and stageParams uses it for the
    // party parameters.
    QXL::QXLEID vm;
    fs::path folder;
    // Owns the loaded plug-in until TearDown shuts it down.
    QXL::QXLOperatorHost host;
};

TEST_F(BackupOperatorsTest, BackupsMadeThroughTheStagesAreListedAndRemoved)
{
    Reply empty = call("qxpbackupm", "list");
    EXPECT_EQ(0, empty.code()) << empty.text();
    EXPECT_FALSE(empty.error());
    EXPECT_TRUE(listed(empty).empty()) << "no backups: no element 1006 and no error";

    // Kind 0 makes the full backup. The partial backup made next is expected to record this one as
    // its "base".
    const std::string full = backup("1", 0);
    ASSERT_FALSE(full.empty());
    const std::string partial = backup("2", 1);
    ASSERT_FALSE(partial.empty());

    Reply list = call("qxpbackupm", "list");
    ASSERT_EQ(0, list.code()) << list.text();
    // The list must show the partial backup first and the full one second, matching the names
    // backup() built exactly.
    EXPECT_EQ((std::vector<std::string>{partial, full}), listed(list))
        << "the names put_metadata stored, byte for byte, the partial one before its full one";
    QXL::QXLMessageIterator it(list.message.get());
    ASSERT_EQ(0, it.enterChild(1006));
    QXL::QXLBackup first;
    ASSERT_EQ(0, QXL::QXLBackup::Reader()(it, first));
    EXPECT_EQ(vm, first.vmId);
    // Type 1 matches the kind the partial backup was made with.
    EXPECT_EQ(1, first.type);
    ASSERT_NE(nullptr, first.parameters.getParameter("base"));
    EXPECT_EQ(full, first.parameters.getParameter("base")->value);
    EXPECT_EQ("Mail", first.parameters.getParameter("title")->value);

    // Only the part after '@' is sent under 1979; the VM travels separately under 1866.
    const std::string partialId = partial.substr(partial.find('@') + 1);
    Reply removed = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& in) {
        in.putObj(vm, 1866);
        in.putValue(partialId, 1979);
    });
    EXPECT_EQ(0, removed.code()) << removed.text();
    EXPECT_FALSE(removed.error());
    EXPECT_EQ(std::vector<std::string>{full}, listed(call("qxpbackupm", "list")));

    // The same removal sent again passes the argument checks and is refused with code 1, not the
    // 400 used for bad arguments.
    Reply again = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& in) {
        in.putObj(vm, 1866);
        in.putValue(partialId, 1979);
    });
    EXPECT_EQ(1, again.code()) << "a backup the server no longer keeps";
    EXPECT_TRUE(again.error());
    EXPECT_FALSE(again.text().empty());
}

// Restores the full backup. The restore source party is given the full "<vm>@<id>" name, and its
// session and port go into the options the restore target receives.
TEST_F(BackupOperatorsTest, ARestoreRunsThroughTheRestoreStages)
{
    const std::string full = backup("1", 0);
    ASSERT_FALSE(full.empty());
    boost::shared_ptr<QXL::QXLRestoreSerializerParams> source(new QXL::QXLRestoreSerializerParams);
    source->backupId = full;
    Reply session = stage("qxp_restore_serializer", "getSession", "r-source", source);
    Reply port = stage("qxp_restore_serializer", "getPort", "r-source");
    ASSERT_EQ(0, session.code()) << session.text();
    ASSERT_EQ(0, port.code()) << port.text();
    QXP::QXPRestoreOptions options;
    options.targetAddress = "127.0.0.1";
    ASSERT_EQ(0, QXL::QXLMessageIterator(session.message.get()).getValueBase64(options.session, 1962));
    ASSERT_EQ(0, QXL::QXLMessageIterator(port.message.get()).getValue(options.port, 1704));

    // The counter is read after backup() and the source stages, so only the restore cases below
    // are counted.
    const uint64_t restores = sim().GetCallCount("TvlSrv_RestoreVmBackup");
    const struct {
        const char* name;
        std::string backupId;
        int code;
    } cases[] = {
        {"the backup made", full, 0},
        {"a backup id without \"@\"", vm.toString(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<QXL::QXLRestoreDeserializerParams> target(new QXL::QXLRestoreDeserializerParams);
        target->backupId = c.backupId;
        target->envId = vm;
        // Each case has its own transfer, "r-" plus its name, so the two cases get separate
        // parties.
        Reply restored = stage("qxp_restore_deserializer", "restore", std::string("r-") + c.name, target,
                               [&](QXL::QXLMessageIterator& it) { it.putObj(options, 1260); });
        EXPECT_EQ(c.code, restored.code()) << restored.text();
        EXPECT_EQ(c.code != 0, restored.error());
    }
    EXPECT_EQ(restores + 1, sim().GetCallCount("TvlSrv_RestoreVmBackup")) << "only the valid id reached the server";
}

// The checks run in this order: eid presence, eid GUID form, backup id presence, then the backup
// id's characters. "backup id only" therefore reports the missing eid. Every case is refused
// before the server's removal call.
TEST_F(BackupOperatorsTest, RemoveNamesItsMissingArgumentsAndRefusesPaths)
{
    const struct {
        const char* name;
        Fill fill;
        int code;
        std::string text;
    } cases[] = {
        {"nothing", Fill(), 400, "eid is absent"},
        {"backup id only", [](QXL::QXLMessageIterator& in) { in.putValue(std::string("b1"), 1979); }, 400,
         "eid is absent"},
        {"eid no GUID",
         [](QXL::QXLMessageIterator& in) {
             in.putValue(std::string("not-an-id"), 1866);
             in.putValue(std::string("b1"), 1979);
         },
         400, "eid is invalid: 'not-an-id'"},
        {"eid only", [this](QXL::QXLMessageIterator& in) { in.putObj(vm, 1866); }, 400, "backup id is absent"},
        {"a path as backup id",
         [this](QXL::QXLMessageIterator& in) {
             in.putObj(vm, 1866);
             in.putValue(std::string("../../x"), 1979);
         },
         1, "Invalid backup id: ../../x"},
    };
    const uint64_t removals = sim().GetCallCount("TvlSrv_RemoveVmBackup");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = call("qxpbackupm", "remove", c.fill);
        EXPECT_EQ(c.code, reply.code());
        EXPECT_TRUE(reply.error());
        EXPECT_EQ(c.text, reply.text());
    }
    EXPECT_EQ(removals, sim().GetCallCount("TvlSrv_RemoveVmBackup")) << "no request reached the server";
}

// After one good backup, the server's tree call is set to fail. The next "list" must answer code 1
// with its text logged at error level, not an empty list. A later "list" succeeds again.
TEST_F(BackupOperatorsTest, AFailingTreeCallIsAnErrorAndEverySessionIsLoggedOff)
{
    ASSERT_FALSE(backup("1", 0).empty());
    // Login and logoff counts are read after backup(), so only the two "list" requests are
    // counted: one login and one logoff each, including the failed one.
    const uint64_t logins = sim().GetCallCount("TvlSrv_LoginLocalEx");
    const uint64_t logoffs = sim().GetCallCount("TvlSrv_Logoff");
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetBackupTree", TVL_ERR_FAILURE, 1, 1));
    // The capture is made before the failing call so the error line is recorded.
    QXL::LogCapture log;
    Reply failed = call("qxpbackupm", "list");
    EXPECT_EQ(1, failed.code()) << "not an empty list";
    EXPECT_TRUE(failed.error());
    EXPECT_FALSE(failed.text().empty());
    EXPECT_TRUE(log.contains(failed.text(), QXL::LOG_ERROR));
    EXPECT_TRUE(listed(failed).empty());

    Reply list = call("qxpbackupm", "list");
    EXPECT_EQ(0, list.code()) << list.text();
    EXPECT_EQ(1u, listed(list).size());
    EXPECT_EQ(2u, sim().GetCallCount("TvlSrv_LoginLocalEx") - logins);
    EXPECT_EQ(2u, sim().GetCallCount("TvlSrv_Logoff") - logoffs) << "each request's own session is logged off";
}

// The first loop checks getSession and getPort on both operators that answer them. A non-empty
// session and a positive port are required. The cases then show each refusal, and no backup or
// restore is started.
TEST_F(BackupOperatorsTest, StagesReadTheirArgumentsAndAnswerTheirElements)
{
    // getSession and getPort answer the same elements from both operators.
    for (const char* target : {"qxp_backup_deserializer", "qxp_restore_serializer"}) {
        SCOPED_TRACE(target);
        const std::string transfer = std::string("t-") + target;
        const bool storage = std::string(target) == "qxp_backup_deserializer";
        // Only the storage side gets party parameters here, because its party needs the VM it
        // stores for.
        Reply session = storage ? stage(target, "getSession", transfer, storageParams(0))
                                : stage(target, "getSession", transfer);
        Reply port = stage(target, "getPort", transfer);
        // haul_finish ends the transfer after its two stages and must answer 0.
        EXPECT_EQ(0, stage(target, "haul_finish", transfer).code());
        ASSERT_EQ(0, session.code()) << session.text();
        ASSERT_EQ(0, port.code()) << port.text();
        std::string id;
        int number = 0;
        EXPECT_EQ(0, QXL::QXLMessageIterator(session.message.get()).getValueBase64(id, 1962));
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(0, QXL::QXLMessageIterator(port.message.get()).getValue(number, 1704));
        EXPECT_GT(number, 0);
    }

    const uint64_t backups = sim().GetCallCount("TvlSrv_CreateVmBackup");
    const uint64_t restores = sim().GetCallCount("TvlSrv_RestoreVmBackup");
    const struct {
        const char* target;
        const char* stage;
        Fill fill;
        int code;
        std::string text;
    } cases[] = {
        {"qxp_backup_serializer", "backup", Fill(), 400, "param required"},
        {"qxp_backup_serializer", "backup",
         [](QXL::QXLMessageIterator& in) { in.putValue(std::string("garbage"), 1260); }, 400, "param required"},
        {"qxp_restore_deserializer", "restore", Fill(), 400, "param required"},
        // Absent metadata items reach the party, which refuses what names no backup.
        {"qxp_backup_deserializer", "put_metadata", Fill(), -1, "Invalid backup id in metadata: "},
        {"qxp_backup_serializer", "get_metadata", Fill(), -1, "No backup was made by this transfer"},
        {"qxp_backup_serializer", "backup_everything", Fill(), 3304, ""},
        {"qxp_restore_serializer", "restore", Fill(), 3304, ""},
        {"qxpbackupm", "backup", Fill(), 400, "unknown command 'backup'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.stage);
        // The storage node's party needs the VM it stores for.
        const bool storage = std::string(c.target) == "qxp_backup_deserializer";
        // Storage cases run on transfer "case" and have that transfer finished afterwards. The
        // others are sent with no transfer.
        Reply reply = storage ? stage(c.target, c.stage, "case", storageParams(0), c.fill)
                              : stage(c.target, c.stage, "", c.fill);
        // The result of this finishing call is not checked.
        if (storage)
            stage(c.target, "haul_finish", "case");
        EXPECT_EQ(c.code, reply.code()) << reply.text();
        EXPECT_TRUE(reply.error());
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, reply.text());
        }
    }
    EXPECT_EQ(backups, sim().GetCallCount("TvlSrv_CreateVmBackup")) << "no backup started";
    EXPECT_EQ(restores, sim().GetCallCount("TvlSrv_RestoreVmBackup")) << "no restore started";
}

// Handlers are called directly on a fresh operator from the registry, bypassing dispatch, so no
// party exists. Each must answer code "1" with a text naming its role, and neither server call may
// run.
TEST_F(BackupOperatorsTest, AStageWithoutAPartyOfItsRoleAnswersCodeOne)
{
    // Outside a stage request the base holds no party: every handler answers
    // for itself without calling a stage.
    const uint64_t backups = sim().GetCallCount("TvlSrv_CreateVmBackup");
    const uint64_t restores = sim().GetCallCount("TvlSrv_RestoreVmBackup");
    const struct {
        const char* target;
        std::string command;
        std::string text;
        Fill fill;
    } cases[] = {
        {"qxp_backup_serializer", "get_metadata", "No backup serializer party for this stage", Fill()},
        {"qxp_backup_serializer", "backup", "No backup serializer party for this stage",
         [](QXL::QXLMessageIterator& in) { in.putObj(QXP::QXPBackupOptions(), 1260); }},
        {"qxp_backup_deserializer", "getPort", "No backup deserializer party for this stage", Fill()},
        {"qxp_backup_deserializer", "put_metadata", "No backup deserializer party for this stage", Fill()},
        {"qxp_restore_serializer", "getSession", "No restore serializer party for this stage", Fill()},
        {"qxp_restore_deserializer", "restore", "No restore deserializer party for this stage",
         [](QXL::QXLMessageIterator& in) { in.putObj(QXP::QXPRestoreOptions(), 1260); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The registry is looked up by the same target name that dispatch uses.
        QXL::QXLOpFactorySP factory = QXL::QXLOperatorRegistry::instance().find(c.target);
        ASSERT_TRUE(factory);
        QXL::QXLOperatorSP made = factory->newOperator();
        auto* op = dynamic_cast<QXL::QXLOperatorFunctionalPrototype*>(made.get());
        ASSERT_NE(nullptr, op);
        MessageSP request = newMessage(), reply = newMessage();
        if (c.fill) {
            QXL::QXLMessageIterator in(request.get());
            c.fill(in);
        }
        QXL::QXLMessageIterator req(request.get()), out(reply.get());
        auto found = op->methods().find(c.command);
        ASSERT_NE(op->methods().end(), found);
        ASSERT_TRUE(found->second.handler);
        (op->*(found->second.handler))(&req, &out);
        std::string code, text;
        // The headers are read as strings, hence "1" rather than 1.
        reply->getHeader(QXL::QXL_REPLY_CODE, code);
        reply->getHeader(QXL::QXL_REPLY_TEXT, text);
        EXPECT_EQ("1", code);
        EXPECT_EQ(c.text, text);
    }
    EXPECT_EQ(backups, sim().GetCallCount("TvlSrv_CreateVmBackup")) << "no stage ran";
    EXPECT_EQ(restores, sim().GetCallCount("TvlSrv_RestoreVmBackup")) << "no stage ran";
}

// Four threads each run five rounds. Every round lists through the operator and through
// QXPBackupHelper, expecting the one backup each time, then runs a getPort stage. Even threads use
// a storage party for a new VM and finish its transfer; odd threads use the restore source.
TEST_F(BackupOperatorsTest, HelpersAndStagesRunAtOnceWithTheSdkStayingLoaded)
{
    ASSERT_FALSE(backup("1", 0).empty());
    // Atomic because all four threads increment it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while threads run. Everything
        // else is captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                Reply list = call("qxpbackupm", "list");
                if (list.code() != 0 || listed(list).size() != 1)
                    ++failures;
                QXP::QXPBackupHelper helper;
                std::vector<QXL::QXLBackup> records;
                if (helper.list(records) != 0 || records.size() != 1)
                    ++failures;
                // The transfer name is unique per thread and round, for example "t2-3", so no two
                // stages share a party.
                const std::string transfer = "t" + std::to_string(t) + "-" + std::to_string(i);
                QXL::QXLEID other;
                other.generate();
                Reply port = t % 2 == 0 ? stage("qxp_backup_deserializer", "getPort", transfer, storageParams(0, other))
                                        : stage("qxp_restore_serializer", "getPort", transfer);
                if (t % 2 == 0 && stage("qxp_backup_deserializer", "haul_finish", transfer).code() != 0)
                    ++failures;
                if (port.code() != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    // Checked after every thread and its helpers are gone. A fresh helper must still list
    // afterwards.
    EXPECT_TRUE(QXP::QXPBackupSdk::instance().isLoaded()) << "no helper gave the library's count back";
    QXP::QXPBackupHelper helper;
    std::vector<QXL::QXLBackup> records;
    EXPECT_EQ(0, helper.list(records)) << QXL::getErrorMessage();
}

}  // namespace
