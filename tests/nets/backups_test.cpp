// Backups made by the local server to a second simulated server ("vault") in
// the same process, each with its own state directory: backup, list,
// restore and removal, refusals, progress that extends the wait, and the
// session ids kept out of the log.
#include "QXPJobProgressReporter.h"
#include "server_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace ServerTest;

// Passed to the simulator inside braces; the tests look for it both with and without braces.
const char kVmUuid[] = "3f0c9a1e-5b7d-4e2f-8a6c-1d2e3f4a5b6c";

// Records what the progress events of a job report.
class Progress : public QXP::QXPJobProgressReporter {
public:
    // Guarded by m_mutex so percentages() can copy the list while reports are being added.
    void reportProgressPercentage(const std::string&, int percentage) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_percentages.push_back(percentage);
    }
    void reportMessage(const std::string&) override {}
    // Returns a copy taken under the lock.
    std::vector<int> percentages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_percentages;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_percentages;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class BackupsTest : public ServerModelTest {
protected:
    // Registers VM "Mail" and fills its home with a config and a 300000-byte disk image, then
    // creates the "vault" server with user "keeper", logs in, and keeps its session id and command
    // port as the backup target.
    void SetUp() override {
        ServerModelTest::SetUp();
        ASSERT_EQ(0, m_vm.fromString(kVmUuid));
        const std::string braced = std::string("{") + kVmUuid + "}";
        ASSERT_EQ(0, sim().AddVm(nullptr, braced.c_str(), "Mail"));
        char buf[4096] = {};
        uint32_t len = sizeof buf;
        // len goes in as the buffer size.
        ASSERT_EQ(0, sim().GetVmHome(nullptr, braced.c_str(), buf, &len));
        m_home = buf;
        fs::create_directories(m_home / "harddisk.hdd");
        std::ofstream(m_home / "config.pvs") << "<VirtualMachine/>";
        std::ofstream(m_home / "harddisk.hdd" / "image", std::ios::binary) << std::string(300000, 'd');

        ASSERT_EQ(0, sim().CreateServer("vault", nullptr));
        ASSERT_EQ(0, sim().AddUser("vault", "keeper", "secret", 1));
        m_vault.reset(new QXP::QXPServer());
        ASSERT_EQ(0, m_vault->create());
        ASSERT_EQ(0, m_vault->login("vault", "keeper", "secret")) << errorText();
        m_vaultSession = m_vault->getSessionUuid();
        ASSERT_FALSE(m_vaultSession.empty());
        ASSERT_EQ(0, m_vault->getCmdPort(&m_vaultPort)) << errorText();
    }
    // The vault is closed first. The backup wait is set back to 0 so a test's own value does not
    // carry over to later tests.
    void TearDown() override {
        m_vault.reset();
        QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_BACKUP_VM, 0);
        ServerModelTest::TearDown();
    }
    TVL_RESULT backup(TVL_VM_BACKUP_FLAGS flags, std::string& id, const std::string& session) {
        return m_server->backup(m_vm, "127.0.0.1", m_vaultPort, session, flags, "weekly", &m_progress, id);
    }
    std::string tree() {
        std::string xml;
        EXPECT_EQ(0, m_vault->getBackups(xml)) << errorText();
        return xml;
    }

    QXL::eid_t m_vm;
    fs::path m_home;
    std::unique_ptr<QXP::QXPServer> m_vault;
    std::string m_vaultSession;
    int m_vaultPort = 0;
    Progress m_progress;
};

TEST_F(BackupsTest, BackupListRestoreRemove) {
    LogCapture log;
    std::string full, partial;
    // 0x800 is 2048, the type named in the log line checked below; the second backup's id is the
    // first id plus ".2".
    ASSERT_EQ(0, backup(0x800, full, m_vaultSession)) << errorText();
    EXPECT_EQ(38u, full.size()) << full;
    ASSERT_EQ(0, backup(0x1000, partial, m_vaultSession)) << errorText();
    EXPECT_EQ(full + ".2", partial);

    const std::string xml = tree();
    EXPECT_NE(std::string::npos, xml.find(std::string("<Uuid>{") + kVmUuid + "}</Uuid>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<Name>Mail</Name>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<Id>" + full + "</Id>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<Id>" + partial + "</Id>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<Type>i</Type>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<Description>weekly</Description>")) << xml;

    // Keeps the image content, overwrites it, and expects the restore to bring the original bytes
    // back.
    const std::string image = readFile(m_home / "harddisk.hdd" / "image");
    std::ofstream(m_home / "harddisk.hdd" / "image") << "overwritten";
    ASSERT_EQ(0, m_server->restore(m_vm, full, "127.0.0.1", m_vaultPort, m_vaultSession, &m_progress))
        << errorText();
    EXPECT_EQ(image, readFile(m_home / "harddisk.hdd" / "image"));

    // The vault removes its own backups; a full one takes its partials along.
    ASSERT_EQ(0, m_vault->removeBackup(m_vm, full, nullptr)) << errorText();
    EXPECT_EQ(std::string::npos, tree().find("<VmItem>"));
    EXPECT_EQ(TVL_ERR_BACKUP_NOT_FOUND,
              m_server->removeBackup(m_vm, partial, "127.0.0.1", m_vaultPort, m_vaultSession, nullptr));
    EXPECT_EQ(0, errorText().find("Can't remove VM backup. ")) << errorText();

    // No log line may hold either session id, and one line must record the backup's uuid, address
    // and type.
    bool backupLine = false;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(m_vaultSession)) << line;
        EXPECT_EQ(std::string::npos, line.find(m_server->getSessionUuid())) << line;
        backupLine = backupLine ||
                     line.find(std::string("Backup VM, uuid=") + kVmUuid + ", address=127.0.0.1, type=2048") !=
                         std::string::npos;
    }
    EXPECT_TRUE(backupLine);
}

// Both the all-zero session and the local server's own session are denied. The id keeps its value,
// and the vault lists no backup.
TEST_F(BackupsTest, WrongSessionIdIsRefusedAndLeavesTheIdAlone) {
    std::string id = "unchanged";
    // The local server's own session is no session of the vault.
    for (const std::string& session : {std::string("{00000000-0000-0000-0000-000000000000}"), m_server->getSessionUuid()}) {
        EXPECT_EQ(TVL_ERR_ACCESS_DENIED, backup(0x800, id, session));
        EXPECT_EQ(0, errorText().find("Can't backup VM. ")) << errorText();
        EXPECT_EQ("unchanged", id);
    }
    EXPECT_EQ(TVL_ERR_ACCESS_DENIED,
              m_server->restore(m_vm, "{00000000-0000-4000-8000-000000000000}", "127.0.0.1", m_vaultPort, "bogus",
                                &m_progress));
    EXPECT_EQ(std::string::npos, tree().find("<VmItem>"));
}

TEST_F(BackupsTest, ProgressEventsExtendTheWait) {
    // The wait is 400 ms for a 1600 ms job; with 16 progress events the wait is extended, and the
    // id comes from the second result text.
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_BACKUP_VM, 400);
    const char* texts[] = {"{vm}", "{11111111-2222-4333-8444-555555555555}"};
    TvlSimJobScript script{};
    script.durationMs = 1600;
    script.progressEvents = 16;
    script.progressEventType = 100050;
    script.resultTextCount = 2;
    script.resultTexts = texts;
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_CreateVmBackup", &script, 1, 1));
    std::string id;
    ASSERT_EQ(0, backup(0x800, id, m_vaultSession)) << errorText();
    EXPECT_EQ(texts[1], id);
    EXPECT_GE(m_progress.percentages().size(), 4u);

    // Without progress the same job outlasts the wait.
    script.progressEvents = 0;
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_CreateVmBackup", &script, 1, 1));
    id = "unchanged";
    // With no progress events the same job outlasts the wait: TVL_ERR_TIMEOUT, and the id is left
    // alone.
    EXPECT_EQ(TVL_ERR_TIMEOUT, backup(0x800, id, m_vaultSession));
    EXPECT_EQ("unchanged", id);
}

// The job succeeds but gives only one result text, so there is no backup id: kRefused, with the id
// unchanged.
TEST_F(BackupsTest, SucceededBackupWithoutBackupIdFails) {
    const char* texts[] = {"{vm}"};
    TvlSimJobScript script{};
    script.resultTextCount = 1;
    script.resultTexts = texts;
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_CreateVmBackup", &script, 1, 1));
    std::string id = "unchanged";
    EXPECT_EQ(kRefused, backup(0x800, id, m_vaultSession));
    EXPECT_EQ("Can't backup VM. The server returned no backup id", errorText());
    EXPECT_EQ("unchanged", id);
}

// When the server info query fails, listing and removal stop before their host calls, which the
// zero call counts show, and xml is left alone.
TEST_F(BackupsTest, ListingAndLocalRemovalNeedTheCommandPort) {
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetServerInfo", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    std::string xml = "unchanged";
    EXPECT_EQ(TVL_ERR_FAILURE, m_vault->getBackups(xml));
    EXPECT_EQ(0, errorText().find("Can't get server info. ")) << errorText();
    EXPECT_EQ(TVL_ERR_FAILURE, m_vault->removeBackup(m_vm, "{00000000-0000-4000-8000-000000000000}", nullptr));
    EXPECT_EQ("unchanged", xml);
    EXPECT_EQ(0u, calls("TvlSrv_GetBackupTree"));
    EXPECT_EQ(0u, calls("TvlSrv_RemoveVmBackup"));
}

}  // namespace
