// The backup manager end to end: qxlagent loads QXPBasicFunctionality and
// QXPBackupManager on a simulated host of its own with one seeded VM; a backup
// is made through the stage operators over the agent's socket, then listed
// and removed through "qxpbackupm".
#include "envop_agent.h"

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLTransferTypes.h>

#include <gtest/gtest.h>

using namespace envoptest;

namespace {

class BackupAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        vms = agent.seed({"Mail"});
        ASSERT_EQ(1u, vms.size());
        ASSERT_EQ(0, vm.fromString(vms[0].id));
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    EnvCall call(const std::string& target, const std::string& command,
                 const std::function<void(QXL::QXLMessageIterator&)>& fill = {})
    {
        MessageSP args = newMessage();
        if (fill) {
            QXL::QXLMessageIterator it(args.get());
            fill(it);
        }
        EnvCall c = callOperator(*client, target, command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    std::vector<std::string> listed()
    {
        EnvCall list = call("qxpbackupm", "list");
        EXPECT_EQ(0, list.answer.code) << list.answer.text;
        EXPECT_FALSE(list.answer.error);
        std::vector<std::string> names;
        QXL::QXLMessageIterator it(list.answer.result.get());
        for (int found = it.enterChild(1006); found == 0; found = it.enterNextSibling(1006)) {
            QXL::QXLBackup record;
            EXPECT_EQ(0, QXL::QXLBackup::Reader()(it, record));
            names.push_back(record.name);
        }
        return names;
    }

    bool makeBackup();

    EnvAgent agent{{QXPBF_PLUGIN, QXPBM_PLUGIN}};
    std::vector<SeededVm> vms;
    QXL::QXLEID vm;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

// A backup of the seeded VM made through the stage operators, as a
// backup control drives them; false when a stage failed.
bool BackupAgent::makeBackup()
{
    // The storage node's party is made for the VM it stores.
    const auto storage = [this](QXL::QXLMessageIterator& it) {
        QXL::QXLBackupDeserializerParams params;
        params.vmId = vm;
        it.addChild(std::string(QXL::QXLHaulControlOperatorPrototype::HAUL_PARAMS));
        it.putObj(params, 0);
        it.leaveChild();
    };
    EnvCall session = call("qxp_backup_deserializer", "getSession", storage);
    EnvCall port = call("qxp_backup_deserializer", "getPort", storage);
    EXPECT_EQ(0, session.answer.code) << session.answer.text;
    EXPECT_EQ(0, port.answer.code) << port.answer.text;
    QXP::QXPBackupOptions options;
    options.targetAddress = "127.0.0.1";
    if (session.answer.code != 0 || port.answer.code != 0 ||
        QXL::QXLMessageIterator(session.answer.result.get()).getValueBase64(options.session, 1962) != 0 ||
        QXL::QXLMessageIterator(port.answer.result.get()).getValue(options.port, 1704) != 0)
        return false;

    EnvCall made = call("qxp_backup_serializer", "backup", [&](QXL::QXLMessageIterator& it) {
        QXL::QXLBackupSerializerParams params;
        params.vmId = vm;
        it.addChild(std::string(QXL::QXLHaulControlOperatorPrototype::HAUL_PARAMS));
        it.putObj(params, 0);
        it.leaveChild();
        it.putObj(options, 1260);
    });
    EXPECT_EQ(0, made.answer.code) << made.answer.text;
    return made.answer.code == 0;
}

TEST_F(BackupAgent, ABackupMadeThroughTheStagesIsListedAndRemoved)
{
    EXPECT_TRUE(listed().empty());
    ASSERT_TRUE(makeBackup());

    const std::vector<std::string> names = listed();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names[0].find(vm.toString() + "@"));

    EnvCall removed = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) {
        it.putObj(vm, 1866);
        it.putValue(names[0].substr(names[0].find('@') + 1), 1979);
    });
    EXPECT_EQ(0, removed.answer.code) << removed.answer.text;
    EXPECT_FALSE(removed.answer.error);
    EXPECT_TRUE(listed().empty());

    EnvCall gone = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) {
        it.putObj(vm, 1866);
        it.putValue(names[0].substr(names[0].find('@') + 1), 1979);
    });
    EXPECT_EQ(1, gone.answer.code);
    EXPECT_TRUE(gone.answer.error);
}

// "remove" takes a backup by the name "list" gives it, <vm id>@<backup id>
// (as a restore does): the VM comes with the name, and a 1866 given beside
// it must be that VM. Only the named backup goes.
TEST_F(BackupAgent, ABackupIsRemovedByTheNameTheListGivesIt)
{
    ASSERT_TRUE(makeBackup());
    ASSERT_TRUE(makeBackup());
    const std::vector<std::string> names = listed();
    ASSERT_EQ(2u, names.size());
    const struct {
        const char* what;
        std::string name;
        std::string otherVm;  // 1866 beside it, when not empty
        int code;
        std::string text;
    } refused[] = {
        {"another VM beside it", names[0], "00000000-0000-0000-0000-00000000beef", 400,
         "eid '00000000-0000-0000-0000-00000000beef' is not the VM of backup id '" + names[0].substr(0, 64) + "...'"},
        {"no VM id before the '@'", "nota@" + names[0].substr(names[0].find('@') + 1), "", 400,
         "Incorrect backupID: nota@" + names[0].substr(names[0].find('@') + 1)},
    };
    for (const auto& r : refused) {
        EnvCall removed = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) {
            if (!r.otherVm.empty())
                it.putValue(r.otherVm, 1866);
            it.putValue(r.name, 1979);
        });
        EXPECT_EQ(r.code, removed.answer.code) << r.what << ": " << removed.answer.text;
        EXPECT_EQ(r.text, removed.answer.text) << r.what;
        EXPECT_EQ(names, listed()) << r.what << ": a backup went";
    }
    // By its name alone, and by its name with its own VM.
    EnvCall first = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) { it.putValue(names[0], 1979); });
    EXPECT_EQ(0, first.answer.code) << first.answer.text;
    EXPECT_EQ(std::vector<std::string>{names[1]}, listed());
    EnvCall second = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) {
        it.putObj(vm, 1866);
        it.putValue(names[1], 1979);
    });
    EXPECT_EQ(0, second.answer.code) << second.answer.text;
    EXPECT_TRUE(listed().empty());
}

TEST_F(BackupAgent, MissingArgumentsAndUnknownStagesAreAnswered)
{
    EnvCall noEid = call("qxpbackupm", "remove", [](QXL::QXLMessageIterator& it) {
        it.putValue(std::string("b1"), 1979);
    });
    EXPECT_EQ(400, noEid.answer.code);
    EXPECT_EQ("eid is absent", noEid.answer.text);
    EnvCall noId = call("qxpbackupm", "remove", [this](QXL::QXLMessageIterator& it) { it.putObj(vm, 1866); });
    EXPECT_EQ(400, noId.answer.code);
    EXPECT_EQ("backup id is absent", noId.answer.text);

    // Each argument is taken once.
    EnvCall twice = call("qxpbackupm", "remove", [this](QXL::QXLMessageIterator& it) {
        it.putObj(vm, 1866);
        it.putValue(std::string("b1"), 1979);
        it.addChild(1979);
        it.putValue(std::string("b2"), 0);
    });
    EXPECT_EQ(400, twice.answer.code);
    EXPECT_EQ("backup id is given twice", twice.answer.text);

    for (const char* target :
         {"qxp_backup_serializer", "qxp_backup_deserializer", "qxp_restore_serializer", "qxp_restore_deserializer"}) {
        EnvCall unknown = call(target, "get_everything");
        EXPECT_EQ(3304, unknown.answer.code) << target;
        EXPECT_TRUE(unknown.answer.error) << target;
    }
    EnvCall restore = call("qxp_restore_deserializer", "restore");
    EXPECT_EQ(400, restore.answer.code);
    EXPECT_EQ("param required", restore.answer.text);
}

// A backup id of 100 KB is quoted by its first 64 bytes, in the answer and in
// the agent's log.
TEST_F(BackupAgent, AHugeBackupIdIsQuotedByItsPrefix)
{
    const std::string id(100 * 1024, 'k');
    EnvCall removed = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) {
        it.putObj(vm, 1866);
        it.putValue(id, 1979);
    });
    EXPECT_TRUE(removed.answer.error);
    EXPECT_LT(removed.answer.text.size(), 200u) << removed.answer.text.substr(0, 200);
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("backup uuid=" + std::string(64, 'k') + "..., address=local")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find(std::string(65, 'k'))) << "a log line quotes more than 64 bytes";
    // The same id with a '/' is refused before the server sees it, quoted the same way.
    EnvCall unsafe = call("qxpbackupm", "remove", [&](QXL::QXLMessageIterator& it) {
        it.putObj(vm, 1866);
        it.putValue(id + "/", 1979);
    });
    EXPECT_EQ("Invalid backup id: " + std::string(64, 'k') + "...", unsafe.answer.text);
    EXPECT_EQ(std::string::npos, agent.log().find(std::string(65, 'k'))) << "a log line quotes more than 64 bytes";
}

}  // namespace
