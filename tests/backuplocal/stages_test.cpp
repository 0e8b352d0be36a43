// The local stages of backup and restore against the simulated SDK. The local
// server is both the VM's node and the storage node: it backs its VM up to
// its own command port, so every stage runs as in a real transfer.
#include "QXPBackupHistory.h"
#include "QXPBackupManagerLocal.h"
#include "QXPBackupTree.h"
#include "QXPEnvMLocal.h"
#include "backup_vm_support.h"
#include "server_support.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace ServerTest;

// The VM registered in SetUp and used for every transfer and every log check in these tests.
const char kStagesVm[] = "3f0c9a1e-5b7d-4e2f-8a6c-1d2e3f4a5b6c";

// Records what the stages report to their requester.
class Progress : public QXL::QXLRequestSyncHandlerPrototype {
public:
    // Texts are stored under the mutex, because concurrent transfers report to this one sink.
    void handleProgress(const QXL::QXLRequestProgressData& data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.push_back(data.text);
    }
    // Errors are ignored here; the tests check return codes and getRecord instead.
    void handleError(const QXL::QXLRequestErrorData&) override {}
    // True only for an exact match with some recorded text.
    bool saw(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_texts.begin(), m_texts.end(), text) != m_texts.end();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// Copies each captured record's text so a test can scan every line for a session or password.
std::vector<std::string> lines(const QXL::LogCapture& log)
{
    std::vector<std::string> out;
    for (const QXL::LogRecord& record : log.records())
        out.push_back(record.text);
    return out;
}

// The factory returns base-typed parties. These pointer types hold the local prototypes that the
// tests cast them to.
typedef boost::intrusive_ptr<QXP::QXPBackupDeserializerLocalPrototype> DeserializerSP;
typedef boost::intrusive_ptr<QXP::QXPBackupSerializerLocalPrototype> SerializerSP;

// SetUp registers a VM named Mail with the simulated server, makes a fresh folder with storage and
// roots/tenant, configures the storage, and initializes the plugin. TearDown undoes these steps in
// reverse order.
class StagesTest : public ServerModelTest {
protected:
    void SetUp() override
    {
        ServerModelTest::SetUp();
        ASSERT_EQ(0, vm.fromString(kStagesVm));
        ASSERT_EQ(0, BackupTest::addBackupVm(kStagesVm, "Mail", 3000));

        folder = testFolder("backuplocal");
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder / "roots" / "tenant");
        QXL::QXLBackupStorageMLocal::configure((folder / "storage").string(), {(folder / "roots").string()});
        ASSERT_EQ(0, initQXPBackupManagerLocal());
    }
    void TearDown() override
    {
        finiQXPBackupManagerLocal();
        QXL::QXLBackupStorageMLocal::configure("", {});
        ServerModelTest::TearDown();
    }

    // A negative argument leaves its member unset, so "unspecified" can be told apart from 0. For
    // example, options(1, -1, false, 5) asks for an incremental backup with no keep count and a
    // chain length of 5.
    static boost::shared_ptr<QXL::QXLBackupOptions> options(int kind, int keep = -1, bool replace = false,
                                                            int maxLength = -1)
    {
        boost::shared_ptr<QXL::QXLBackupOptions> o(new QXL::QXLBackupOptions);
        if (kind >= 0)
            o->operation.backupType = kind;
        if (keep >= 0)
            o->operation.keepCount = keep;
        if (maxLength >= 0)
            o->operation.maxChainLength = maxLength;
        o->replace = replace;
        return o;
    }

    DeserializerSP deserializer()
    {
        QXL::QXLHaulDeserializerSP party =
            QXL::QXLHaulControlFactory::kit()->getBackupDeserializerLocal(QXL::QXLAccessProviderSP(), "talvane");
        // The dynamic_cast yields null if the registered party is not the local prototype; callers
        // check for that.
        return DeserializerSP(dynamic_cast<QXP::QXPBackupDeserializerLocalPrototype*>(party.get()));
    }
    SerializerSP serializer()
    {
        QXL::QXLHaulSerializerSP party =
            QXL::QXLHaulControlFactory::kit()->getBackupSerializerLocal(QXL::QXLAccessProviderSP(), "talvane");
        // init runs only if the cast succeeded. It gets the VM id and an empty connection pointer.
        SerializerSP s(dynamic_cast<QXP::QXPBackupSerializerLocalPrototype*>(party.get()));
        boost::shared_ptr<QXL::QXLBackupSerializerParams> p(new QXL::QXLBackupSerializerParams);
        p->vmId = vm;
        if (s)
            s->init(QXL::QXLConnectionInfoSP(), p);
        return s;
    }
    // Returns init's result. Init is where refusals, the renew check, the VM slot and the obsolete
    // list show up in these tests.
    int initDeserializer(const DeserializerSP& d, boost::shared_ptr<QXL::QXLBackupOptions> o)
    {
        boost::shared_ptr<QXL::QXLBackupDeserializerParams> p(new QXL::QXLBackupDeserializerParams);
        p->vmId = vm;
        p->options = o;
        return d->init(QXL::QXLConnectionInfoSP(), p);
    }

    // The stages of one backup in the control's order; the new backup's name
    // ("<vm>@<id>"), empty when a stage failed.
    std::string transfer(boost::shared_ptr<QXL::QXLBackupOptions> o, const DeserializerSP& given = DeserializerSP())
    {
        DeserializerSP d = given ? given : deserializer();
        if (!d || (!given && initDeserializer(d, o) != 0))
            return std::string();
        d->sync(progress, std::string());
        std::string session;
        int port = 0, kind = -1;
        if (d->getSession(&session) != 0 || d->getPort(&port) != 0 || d->getBackupType(&kind) != 0)
            return std::string();
        QXP::QXPBackupOptions backupOptions;
        // Null options leave the base part default. Otherwise the base part is assigned into the
        // derived options, and the target, session, port and type from the deserializer then
        // overwrite theirs.
        if (o)
            static_cast<QXL::QXLBackupOptions&>(backupOptions) = *o;
        backupOptions.targetAddress = "127.0.0.1";
        backupOptions.session = session;
        backupOptions.port = port;
        // The serializer runs the kind the deserializer answered, which may differ from the
        // requested kind.
        backupOptions.operation.backupType = kind;
        SerializerSP s = serializer();
        QXL::QXLInfo info;
        QXL::QXLAnyData data;
        if (!s || s->backup(backupOptions) != 0 || s->getMetadata(&info, &data) != 0 ||
            d->putMetadata(info, data) != 0 || d->cleanupOldBackups() != 0)
            return std::string();
        // putMetadata has accepted the info by now, so its backupID parameter is present; the name
        // is "<vm>@<id>".
        return vm.toString() + "@" + info.getParameter("backupID")->value;
    }

    std::vector<QXP::QXPServerBackup> serverBackups()
    {
        std::vector<QXP::QXPServerBackup> backups;
        // A failed read only marks the test failed; whatever was read is still returned.
        EXPECT_EQ(0, QXP::readLocalServerBackups(backups)) << QXL::getErrorMessage();
        return backups;
    }
    // The names of the server's backups of the VM, and the base of each.
    std::map<std::string, std::string> chains()
    {
        std::map<std::string, std::string> out;
        for (const QXP::QXPServerBackup& b : serverBackups())
            out[b.name()] = b.baseId.empty() ? std::string() : vm.toString() + "@" + b.baseId;
        return out;
    }

    QXL::QXLEID vm;
    fs::path folder;
    // The one sink passed to every sync, so progress checks cover every transfer in a test.
    boost::intrusive_ptr<Progress> progress{new Progress};
};

// After fini the restore serializer is no longer registered. init must succeed twice in a row,
// after which all four getters return the local prototypes. The deinitializing and initializing
// messages must both be logged.
TEST_F(StagesTest, EntriesRegisterTheFourPartiesAndLog)
{
    QXL::LogCapture log;
    ASSERT_EQ(0, finiQXPBackupManagerLocal());
    auto* kit = QXL::QXLHaulControlFactory::kit();
    EXPECT_FALSE(kit->getRestoreSerializerLocal(QXL::QXLAccessProviderSP(), "talvane"));
    ASSERT_EQ(0, initQXPBackupManagerLocal());
    ASSERT_EQ(0, initQXPBackupManagerLocal());
    EXPECT_TRUE(dynamic_cast<QXP::QXPBackupSerializerLocalPrototype*>(
        kit->getBackupSerializerLocal(QXL::QXLAccessProviderSP(), "talvane").get()));
    EXPECT_TRUE(deserializer());
    EXPECT_TRUE(dynamic_cast<QXP::QXPRestoreSerializerLocalPrototype*>(
        kit->getRestoreSerializerLocal(QXL::QXLAccessProviderSP(), "talvane").get()));
    EXPECT_TRUE(dynamic_cast<QXP::QXPRestoreDeserializerLocalPrototype*>(
        kit->getRestoreDeserializerLocal(QXL::QXLAccessProviderSP(), "talvane").get()));
    EXPECT_TRUE(log.contains("Deinitializing TS backup plugin"));
    EXPECT_TRUE(log.contains("Initializing TS backup plugin"));
}

TEST_F(StagesTest, EachStageAnswersItsElement)
{
    DeserializerSP d = deserializer();
    ASSERT_TRUE(d);
    ASSERT_EQ(0, initDeserializer(d, options(1, -1, false, 5))) << QXL::getErrorMessage();
    // sync comes first, as in transfer, before any getter is asked.
    d->sync(progress, std::string());

    std::string session;
    ASSERT_EQ(0, d->getSession(&session)) << QXL::getErrorMessage();
    EXPECT_EQ(QXP::QXPEnvMLocal::localServer().getSessionUuid(), session);
    std::string answered;
    ASSERT_NE(nullptr, d->getAnswer());
    // Each getter's result must equal the matching element in getAnswer: the session Base64-coded
    // under 1962, the port under 1704, and the type under 1007.
    EXPECT_EQ(0, QXL::QXLMessageIterator(d->getAnswer()).getValueBase64(answered, 1962));
    EXPECT_EQ(session, answered);

    int port = 0, read = 0;
    ASSERT_EQ(0, d->getPort(&port));
    uint16_t simPort = 0;
    // The port answered is the simulated server's own command port.
    ASSERT_EQ(0, sim().GetServerPort(nullptr, &simPort));
    EXPECT_EQ(simPort, port);
    EXPECT_EQ(0, QXL::QXLMessageIterator(d->getAnswer()).getValue(read, 1704));
    EXPECT_EQ(port, read);

    // An incremental request without any backup becomes full.
    int kind = -1;
    // With no backup of the VM yet, the requested kind 1 is answered as 0, and progress reports
    // the adjustment.
    ASSERT_EQ(0, d->getBackupType(&kind));
    EXPECT_EQ(0, kind);
    EXPECT_EQ(0, QXL::QXLMessageIterator(d->getAnswer()).getValue(read, 1007));
    EXPECT_EQ(0, read);
    EXPECT_TRUE(progress->saw("Adjusting backup type (full)"));

    SerializerSP s = serializer();
    QXP::QXPBackupOptions o;
    o.targetAddress = "127.0.0.1";
    o.session = session;
    o.port = port;
    // The capture starts here, so only the backup's own lines are scanned. The session is logged
    // masked as asterisks.
    QXL::LogCapture log;
    ASSERT_EQ(0, s->backup(o)) << QXL::getErrorMessage();
    for (const std::string& line : lines(log))
        EXPECT_EQ(std::string::npos, line.find(session)) << line;
    EXPECT_TRUE(log.contains(std::string("Backup VM EID=") + kStagesVm + ", session uuid=********, port=" +
                             std::to_string(port) + ", type=0"));
    EXPECT_TRUE(log.contains(std::string("Finished VM back up with result=0, EID=") + kStagesVm));

    QXL::QXLInfo info;
    QXL::QXLAnyData data;
    // Text set in data before getMetadata comes back unchanged in the serializer's answer under
    // 1307.
    data.text = "carried";
    ASSERT_EQ(0, s->getMetadata(&info, &data));
    const QXL::QXLInfo* id = info.getParameter("backupID");
    ASSERT_NE(nullptr, id);
    QXL::QXLInfo answeredInfo;
    QXL::QXLAnyData answeredData;
    QXL::QXLMessageIterator it(s->getAnswer());
    ASSERT_EQ(0, it.getObj(answeredInfo, 1134));
    ASSERT_EQ(0, it.getObj(answeredData, 1307));
    EXPECT_EQ(id->value, answeredInfo.getParameter("backupID")->value);
    EXPECT_EQ("carried", answeredData.text);

    ASSERT_EQ(0, d->putMetadata(info, data)) << QXL::getErrorMessage();
    const std::string name = vm.toString() + "@" + id->value;
    QXL::QXLBackupStorageMLocal storage{QXL::QXLAccessProviderSP()};
    QXL::QXLBackup record;
    // The record is found under exactly "<vm>@<id>".
    EXPECT_EQ(0, storage.getObjectInfo(name, record, nullptr)) << "stored as <vm>@<id>, nothing added";
    EXPECT_EQ(0, d->cleanupOldBackups());
    // With one backup and no keep count, the obsolete list is empty and no removal is reported.
    EXPECT_FALSE(progress->saw("Removing obsolete backups")) << "nothing to remove";

    // Backup kind 1 with a short chain now stays incremental.
    ASSERT_EQ(0, d->getBackupType(&kind));
    EXPECT_EQ(1, kind);
}

// After a logoff, getSession returns the local server's current session, never the stale input. A
// failed command-port lookup sets port to -1, sets the record code to -1 and leaves no answer; a
// null out-pointer is refused. An offline server makes getSession fail with the exact
// not-logged-in text.
TEST_F(StagesTest, StagesRefuseWhatTheSenderCouldNotUse)
{
    DeserializerSP d = deserializer();
    ASSERT_EQ(0, initDeserializer(d, options(-1)));
    QXP::QXPEnvMLocal::localServer().logoff();
    // The process-wide session logs in again on its next use; a stale one is never answered.
    std::string session = "stale";
    EXPECT_EQ(0, d->getSession(&session));
    EXPECT_EQ(QXP::QXPEnvMLocal::localServer().getSessionUuid(), session);

    // Makes the simulated command-port call fail.
    sim().FailFunction("TvlSrvInfo_GetCmdPort", TVL_ERR_FAILURE, 1, 1);
    int port = 77;
    EXPECT_EQ(-1, d->getPort(&port));
    EXPECT_EQ(-1, port) << "no port a sender could try";
    EXPECT_EQ(-1, d->getRecord().code);
    EXPECT_EQ(nullptr, d->getAnswer());
    EXPECT_EQ(-1, d->getPort(nullptr));

    sim().SetServerOnline(nullptr, 0);
    EXPECT_EQ(-1, d->getSession(&session));
    EXPECT_EQ("Not logged into Talvane Server (may be Talvane Server is not started)", d->getRecord().text);
    // Brought back online so TearDown and later tests see a running server.
    sim().SetServerOnline(nullptr, 1);
}

TEST_F(StagesTest, RecordsMatchTheServersBackupList)
{
    const std::string full = transfer(options(0));
    ASSERT_FALSE(full.empty()) << QXL::getErrorMessage();
    const std::string incremental = transfer(options(1, -1, false, 5));
    ASSERT_FALSE(incremental.empty()) << QXL::getErrorMessage();

    // The stored history must hold exactly two records. Each one matches its server backup in
    // type, time and size, both positive, and the incremental is based on the full backup.
    const QXP::QXPBackupHistory history = QXP::readBackupHistory(vm, nullptr, QXL::QXLAccessProviderSP());
    ASSERT_TRUE(history.hasList());
    ASSERT_EQ(2u, history.records().size());
    for (const QXP::QXPServerBackup& b : serverBackups()) {
        SCOPED_TRACE(b.name());
        const auto record = std::find_if(history.records().begin(), history.records().end(),
                                         [&](const QXL::QXLBackup& r) { return r.name == b.name(); });
        ASSERT_NE(history.records().end(), record);
        EXPECT_EQ(b.type, record->type);
        EXPECT_EQ(b.time, record->time);
        EXPECT_EQ(b.size, record->size);
        EXPECT_GT(record->time, 0);
        EXPECT_GT(record->size, 0);
    }
    EXPECT_EQ((std::map<std::string, std::string>{{full, ""}, {incremental, full}}), chains());
}

TEST_F(StagesTest, ObsoleteListSurvivesFromInitToCleanup)
{
    const std::string first = transfer(options(0));
    const std::string second = transfer(options(0));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    // Keep one chain: init decides both older fulls go, cleanup removes them
    // after the new backup.
    DeserializerSP d = deserializer();
    // With keep count 1 and a new full backup coming, init puts both existing full backups in the
    // obsolete list, yet nothing is removed before the backup.
    ASSERT_EQ(0, initDeserializer(d, options(0, 1)));
    std::vector<std::string> collected = d->obsoleteBackups();
    std::sort(collected.begin(), collected.end());
    std::vector<std::string> expected = {first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, collected);
    EXPECT_EQ(2u, chains().size()) << "nothing is removed before the backup";
    // Passing d reuses its init and obsolete list, so its cleanup removes the two old backups
    // after the third is stored.
    const std::string third = transfer(options(0, 1), d);
    ASSERT_FALSE(third.empty()) << QXL::getErrorMessage();
    EXPECT_TRUE(progress->saw("Removing obsolete backups"));
    EXPECT_EQ((std::map<std::string, std::string>{{third, ""}}), chains());
    std::vector<std::string> stored;
    QXL::QXLBackupStorageMLocal storage{QXL::QXLAccessProviderSP()};
    ASSERT_EQ(0, storage.getList(vm.toString(), stored, true, nullptr));
    // The removed backups' records also leave the storage list, so only the third is listed.
    EXPECT_EQ(std::vector<std::string>{third}, stored) << "the removed backups' metadata went too";
}

TEST_F(StagesTest, RenewRemovesExactlyThatBackupOfTheVm)
{
    const std::string first = transfer(options(0));
    const std::string second = transfer(options(0));
    boost::shared_ptr<QXL::QXLBackupOptions> renew = options(0, 5);
    // Same id part as first, but a different VM uuid.
    renew->renewId = "00000000-0000-4000-8000-000000000001@" + first.substr(first.find('@') + 1);
    DeserializerSP d = deserializer();
    // Renewing another VM's backup makes init return -6 with the exact message.
    EXPECT_EQ(-6, initDeserializer(d, renew));
    EXPECT_STREQ("Attempt to renew backup of a different Virtual Machine", QXL::getErrorMessage());

    renew->renewId = first;
    // Renewing first removes exactly that backup. second stays, since keep 5 makes nothing else
    // obsolete.
    const std::string third = transfer(renew);
    ASSERT_FALSE(third.empty()) << QXL::getErrorMessage();
    EXPECT_EQ((std::map<std::string, std::string>{{second, ""}, {third, ""}}), chains());
}

TEST_F(StagesTest, TheNewBackupAndItsBaseAreNeverRemoved)
{
    const std::string full = transfer(options(0));
    ASSERT_FALSE(full.empty());
    // Replace flag with an incremental coming: the newest full is its base.
    const std::string incremental = transfer(options(1, 0, true, 5));
    ASSERT_FALSE(incremental.empty()) << QXL::getErrorMessage();
    EXPECT_EQ((std::map<std::string, std::string>{{full, ""}, {incremental, full}}), chains());
}

// Whatever the obsolete list holds (here a renewal of the full backup the new
// incremental one is made on), cleanup leaves the new backup's base.
TEST_F(StagesTest, CleanupKeepsTheBaseOfTheNewBackup)
{
    // The renewal puts the full backup in the obsolete list, but the new incremental is built on
    // it. Cleanup keeps it and logs a warning naming it.
    const std::string full = transfer(options(0));
    ASSERT_FALSE(full.empty());
    boost::shared_ptr<QXL::QXLBackupOptions> renew = options(1, -1, false, 5);
    renew->renewId = full;
    QXL::LogCapture log;
    const std::string incremental = transfer(renew);
    ASSERT_FALSE(incremental.empty()) << QXL::getErrorMessage();
    EXPECT_EQ((std::map<std::string, std::string>{{full, ""}, {incremental, full}}), chains());
    EXPECT_TRUE(log.contains("Keeping backup " + full + ": the new backup depends on it", QXL::LOG_WARNING));
}

TEST_F(StagesTest, HostileBackupIdsInMetadataAreRefused)
{
    DeserializerSP d = deserializer();
    ASSERT_EQ(0, initDeserializer(d, options(0)));
    // The backupID here is a placeholder that expands to "../../x", so the expanded value is what
    // gets checked.
    QXL::QXLInfo viaPlaceholder("", "metadata", true);
    QXL::QXLInfo id("%p%", "backupID", true);
    id.addParameter(QXL::QXLInfo("../../x", "p", true));
    viaPlaceholder.addParameter(id);
    std::vector<QXL::QXLInfo> cases = {viaPlaceholder, QXL::QXLInfo("no id", "metadata", true)};
    // Each bad id is empty, holds a slash, is "..", or carries an embedded NUL.
    for (const std::string& bad : {std::string(""), std::string("a/b"), std::string(".."), std::string("x\0y", 3)}) {
        QXL::QXLInfo info("", "metadata", true);
        info.addParameter(QXL::QXLInfo(bad, "backupID", true));
        cases.push_back(info);
    }
    for (const QXL::QXLInfo& info : cases) {
        EXPECT_EQ(-1, d->putMetadata(info, QXL::QXLAnyData()));
        // find returning 0 means the message starts with the fixed prefix.
        EXPECT_EQ(0u, std::string(QXL::getErrorMessage()).find("Invalid backup id in metadata: "))
            << QXL::getErrorMessage();
    }
    // No refused id created even the storage folder.
    EXPECT_FALSE(fs::exists(folder / "storage")) << "nothing was stored";
}

TEST_F(StagesTest, CustomLocationOutsideTheRootsIsRefused)
{
    boost::shared_ptr<QXL::QXLBackupOptions> o = options(0, 1);
    QXL::QXLDSLocation location;
    location.path = (folder / "elsewhere").string();
    location.password = "pa55word";
    o->customStorage = location;
    QXL::LogCapture log;
    DeserializerSP d = deserializer();
    // A location outside the roots is refused at init with the exact message, and its password
    // never reaches the log.
    EXPECT_EQ(-1, initDeserializer(d, o));
    EXPECT_STREQ("The custom backup location is not under a backup storage root of this node",
                 QXL::getErrorMessage());
    for (const std::string& line : lines(log))
        EXPECT_EQ(std::string::npos, line.find("pa55word")) << line;

    // Under a root: init reads the history there (empty), not the default
    // location's, where the VM has a backup.
    ASSERT_FALSE(transfer(options(0)).empty());
    location.path = (folder / "roots" / "tenant").string();
    o->customStorage = location;
    DeserializerSP inside = deserializer();
    // Under a root, init reads that folder's empty history, so nothing is obsolete. The default
    // folder already holds one backup, and keep 1 with a new full makes it obsolete.
    EXPECT_EQ(0, initDeserializer(inside, o)) << QXL::getErrorMessage();
    EXPECT_TRUE(inside->obsoleteBackups().empty());
    // Destroying the party releases the VM slot, so the next init does not wait for it.
    inside.reset();  // its transfer ends
    o->customStorage.reset();
    DeserializerSP byDefault = deserializer();
    EXPECT_EQ(0, initDeserializer(byDefault, o));
    EXPECT_EQ(1u, byDefault->obsoleteBackups().size());
}

TEST_F(StagesTest, EmptyOptionsReadAsDefaults)
{
    // Null options give a working transfer.
    ASSERT_FALSE(transfer(boost::shared_ptr<QXL::QXLBackupOptions>()).empty()) << QXL::getErrorMessage();
    DeserializerSP d = deserializer();
    const uint64_t treeCalls = calls("TvlSrv_GetBackupTree");
    ASSERT_EQ(0, initDeserializer(d, boost::shared_ptr<QXL::QXLBackupOptions>()));
    // With no keep count and no replace, init never calls the backup tree, so the call count is
    // unchanged. The type is 0 and nothing is obsolete.
    EXPECT_EQ(treeCalls, calls("TvlSrv_GetBackupTree")) << "no keep count, no replace: no history is read";
    int kind = -1;
    ASSERT_EQ(0, d->getBackupType(&kind));
    EXPECT_EQ(0, kind);
    EXPECT_TRUE(d->obsoleteBackups().empty());
}

TEST_F(StagesTest, WrongParametersAreRefused)
{
    DeserializerSP d = deserializer();
    // Serializer parameters given to a deserializer are refused with the exact message.
    EXPECT_EQ(-1, d->init(QXL::QXLConnectionInfoSP(), QXL::QXLHaulParamsSP(new QXL::QXLBackupSerializerParams)));
    EXPECT_STREQ("Invalid transfer parameters", QXL::getErrorMessage());
    SerializerSP s(dynamic_cast<QXP::QXPBackupSerializerLocalPrototype*>(
        QXL::QXLHaulControlFactory::kit()->getBackupSerializerLocal(QXL::QXLAccessProviderSP(), "talvane").get()));
    // A serializer with no init refuses default options, and getMetadata then fails because no
    // backup was made.
    EXPECT_EQ(-1, s->backup(QXP::QXPBackupOptions()));
    QXL::QXLInfo info;
    QXL::QXLAnyData data;
    EXPECT_EQ(-1, s->getMetadata(&info, &data)) << "no backup was made";
}

// A second transfer of a VM waits for the first; with no wait it is refused.
TEST_F(StagesTest, OneTransferOfAVmAtATime)
{
    DeserializerSP first = deserializer();
    ASSERT_EQ(0, initDeserializer(first, options(0)));
    // setWait returns the previous wait, which is restored at the end. A wait of 0 makes a second
    // init of the same VM fail at once with the exact message.
    const int previous = QXP::QXPBackupVmSlot::setWait(0);
    DeserializerSP second = deserializer();
    EXPECT_EQ(-1, initDeserializer(second, options(0)));
    EXPECT_EQ(std::string("Another backup of the virtual machine ") + kStagesVm + " is running on this node",
              QXL::getErrorMessage());
    // finish releases the first party's slot, so the second init now succeeds.
    first->finish();
    EXPECT_EQ(0, initDeserializer(second, options(0)));
    // Destroying the second party frees its slot, so the first can initialize again.
    second.reset();  // a destroyed party gives its slot back
    EXPECT_EQ(0, initDeserializer(first, options(0)));
    QXP::QXPBackupVmSlot::setWait(previous);
}

// Transfer A replaces the newest full backup while transfer B of the same VM
// adds an incremental one: B's init waits until A has ended, so B's
// incremental is based on A's new full backup, which A's cleanup leaves alone.
TEST_F(StagesTest, TwoConcurrentBackupsOfOneVmKeepBothChains)
{
    const std::string old = transfer(options(0));
    ASSERT_FALSE(old.empty());
    DeserializerSP a = deserializer();
    ASSERT_EQ(0, initDeserializer(a, options(0, 0, true)));
    // A's init, with keep 0 and replace, marks the old full backup obsolete.
    ASSERT_EQ(std::vector<std::string>{old}, a->obsoleteBackups());
    std::string incremental;
    // B starts while A holds the VM slot, so B's init waits for it.
    std::thread b([&] { incremental = transfer(options(1, 1, false, 5)); });
    const std::string full = transfer(options(0, 0, true), a);
    // Releasing A's slot lets B's waiting init go on; it then finds A's new full backup as its
    // base.
    a.reset();  // the end of transfer A
    b.join();
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(incremental.empty());
    // Old is gone, and full stays as the base of B's incremental.
    EXPECT_EQ((std::map<std::string, std::string>{{full, ""}, {incremental, full}}), chains());
}

TEST_F(StagesTest, RestoreSplitsTheBackupId)
{
    const std::string full = transfer(options(0));
    ASSERT_FALSE(full.empty());
    const struct {
        const char* name;
        std::string backupId;
        int result;
    } cases[] = {
        {"a backup of the VM", full, 0},
        {"no @", vm.toString(), -1},
        {"VM part not a GUID", "vm@" + full.substr(full.find('@') + 1), -1},
        {"a second @ belongs to the server id", full + "@x", -1},
        {"empty server id", vm.toString() + "@", -1},
    };
    // The restore source gives the session and port that every case reuses.
    QXL::QXLHaulSerializerSP source =
        QXL::QXLHaulControlFactory::kit()->getRestoreSerializerLocal(QXL::QXLAccessProviderSP(), "talvane");
    auto* restoreSource = dynamic_cast<QXP::QXPRestoreSerializerLocalPrototype*>(source.get());
    ASSERT_NE(nullptr, restoreSource);
    QXP::QXPRestoreOptions o;
    o.targetAddress = "127.0.0.1";
    ASSERT_EQ(0, restoreSource->getSession(&o.session));
    ASSERT_EQ(0, restoreSource->getPort(&o.port));
    // Each case logs its result and backupID, and no line may contain the session. splitBackupId
    // cuts at the first '@' and needs a GUID before it, so "@x" stays part of the server id.
    // Restoring fails for an empty server id or an id with an extra '@'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QXL::LogCapture log;
        QXL::QXLHaulDeserializerSP party =
            QXL::QXLHaulControlFactory::kit()->getRestoreDeserializerLocal(QXL::QXLAccessProviderSP(), "talvane");
        auto* target = dynamic_cast<QXP::QXPRestoreDeserializerLocalPrototype*>(party.get());
        ASSERT_NE(nullptr, target);
        boost::shared_ptr<QXL::QXLRestoreDeserializerParams> p(new QXL::QXLRestoreDeserializerParams);
        p->backupId = c.backupId;
        target->init(QXL::QXLConnectionInfoSP(), p);
        EXPECT_EQ(c.result, target->restore(o));
        EXPECT_TRUE(log.contains("Finished VM restore with result=" + std::to_string(c.result) +
                                 ", backupID=" + c.backupId));
        for (const std::string& line : lines(log))
            EXPECT_EQ(std::string::npos, line.find(o.session)) << line;
    }
    QXL::QXLEID parsed;
    std::string uuid;
    ASSERT_EQ(0, QXP::splitBackupId(vm.toString() + "@a@b", parsed, uuid));
    EXPECT_EQ(vm, parsed);
    EXPECT_EQ("a@b", uuid);
    // splitBackupId itself accepts an empty server id; restore is where that case fails.
    ASSERT_EQ(0, QXP::splitBackupId(vm.toString() + "@", parsed, uuid));
    EXPECT_EQ("", uuid);
    EXPECT_EQ(-1, QXP::splitBackupId("not-a-guid@x", parsed, uuid));
    // A non-GUID VM part is refused with a message that quotes the whole id.
    EXPECT_STREQ("Incorrect backupID: not-a-guid@x", QXL::getErrorMessage());
}

TEST_F(StagesTest, TheLibraryHoldsOneSdkCountUntilFini)
{
    ASSERT_FALSE(transfer(options(0)).empty());
    // After a transfer the plugin's SDK instance is loaded.
    EXPECT_TRUE(QXP::QXPBackupSdk::instance().isLoaded());
    ASSERT_FALSE(transfer(options(0)).empty());
    // The test environment holds one count, the library one: fini gives back its own only.
    finiQXPBackupManagerLocal();
    EXPECT_FALSE(QXP::QXPBackupSdk::instance().isLoaded());
    EXPECT_TRUE(QXP::SDK.isLoaded());
    // Initialized again so TearDown's fini has a plugin to release.
    ASSERT_EQ(0, initQXPBackupManagerLocal());
}

}  // namespace
