// A backup and its restore on one node: no connection information, so the
// controls of the plug-in use the backup library's local parties and the
// simulated local server backs its VM up to itself ("localhost"). The
// framework's request runs the controls as it does for a client.
#include "QXPBackupManagerLocal.h"
#include "QXPBackupTree.h"
#include "backup_vm_support.h"
#include "server_support.h"

#include <QXL/QXLBackupControl.h>
#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLLogCapture.h>

#include <filesystem>
#include <mutex>

extern "C" int initQXLPlugIn();
extern "C" int finiQXLPlugIn();

namespace {

namespace fs = std::filesystem;

const char kVm[] = "7b1e2d3c-4f5a-4b6c-9d8e-0f1a2b3c4d5e";

class Progress : public QXL::QXLRequestSyncHandlerPrototype {
public:
    void handleProgress(const QXL::QXLRequestProgressData&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_notices;
    }
    void handleError(const QXL::QXLRequestErrorData&) override {}
    int notices() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

private:
    mutable std::mutex m_mutex;
    int m_notices = 0;
};

class AllLocal : public ServerTest::ServerModelTest {
protected:
    void SetUp() override
    {
        ServerModelTest::SetUp();
        ASSERT_EQ(0, vm.fromString(kVm));
        ASSERT_EQ(0, BackupTest::addBackupVm(kVm, "Mail", 4096));
        folder = ServerTest::testFolder("backupctl");
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        QXL::QXLBackupStorageMLocal::configure((folder / "storage").string(), {});
        ASSERT_EQ(0, initQXPBackupManagerLocal());
        ASSERT_EQ(0, initQXLPlugIn());
    }
    void TearDown() override
    {
        finiQXLPlugIn();
        finiQXPBackupManagerLocal();
        QXL::QXLBackupStorageMLocal::configure("", {});
        ServerModelTest::TearDown();
    }

    int backup(int kind)
    {
        boost::shared_ptr<QXL::QXLBackupOptions> options(new QXL::QXLBackupOptions);
        options->operation.backupType = kind;
        // An incremental needs a chain limit (the storage node decides by it).
        options->operation.maxChainLength = 5;
        QXL::QXLBackupRequestLocal request(QXL::QXLAccessProviderSP(new QXL::QXLAccessProviderPrototype));
        request.sync(progress, std::string());
        const int result = request.backup("talvane", vm, QXL::QXLConnectionInfoSP(), QXL::QXLConnectionInfoSP(),
                                          options);
        text = request.getRecord().text;
        return result;
    }
    std::vector<std::string> stored()
    {
        std::vector<std::string> names;
        QXL::QXLBackupStorageMLocal storage{QXL::QXLAccessProviderSP()};
        EXPECT_EQ(0, storage.getList(vm.toString(), names, false, nullptr)) << QXL::getErrorMessage();
        return names;
    }
    std::vector<QXP::QXPServerBackup> serverBackups()
    {
        std::vector<QXP::QXPServerBackup> backups;
        EXPECT_EQ(0, QXP::readLocalServerBackups(backups)) << QXL::getErrorMessage();
        return backups;
    }

    QXL::QXLEID vm;
    fs::path folder;
    std::string text;
    boost::intrusive_ptr<Progress> progress{new Progress};
};

TEST_F(AllLocal, ABackupAnIncrementalAndARestoreRunOnThisNodeWithLocalParties)
{
    QXL::LogCapture log;
    ASSERT_EQ(0, backup(0)) << text;
    const std::vector<std::string> first = stored();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(0u, first[0].find(vm.toString() + "@"));
    EXPECT_TRUE(log.contains("start backuping EID=" + vm.toString() + ", to='localhost', timeout="));

    ASSERT_EQ(0, backup(1)) << text;
    const std::vector<QXP::QXPServerBackup> chain = serverBackups();
    ASSERT_EQ(2u, chain.size());
    int partial = 0;
    for (const QXP::QXPServerBackup& b : chain)
        if (!b.baseId.empty()) {
            ++partial;
            EXPECT_EQ(first[0], b.vm.toString() + "@" + b.baseId);
        }
    EXPECT_EQ(1, partial) << "the second backup is an incremental on the first";
    EXPECT_EQ(2u, stored().size());

    QXL::QXLBackupRequestLocal request(QXL::QXLAccessProviderSP(new QXL::QXLAccessProviderPrototype));
    EXPECT_EQ(0, request.restore("talvaneLinux", first[0], QXL::QXLEID(), QXL::QXLConnectionInfoSP(),
                                 QXL::QXLConnectionInfoSP(), boost::shared_ptr<QXL::QXLRestoreOptions>()))
        << request.getRecord().text;
    EXPECT_TRUE(log.contains("[process] finished restoring backupID=" + first[0] + ", from='localhost'"));
    EXPECT_EQ(2u, serverBackups().size()) << "a restore keeps the backups";
}

TEST_F(AllLocal, ARestoreOfABackupThatIsNotThereFailsWithTheReason)
{
    QXL::QXLBackupRequestLocal request(QXL::QXLAccessProviderSP(new QXL::QXLAccessProviderPrototype));
    const std::string missing = vm.toString() + "@{00000000-1111-4222-8333-444444444444}";
    EXPECT_EQ(-1, request.restore("talvane", missing, QXL::QXLEID(), QXL::QXLConnectionInfoSP(),
                                  QXL::QXLConnectionInfoSP(), boost::shared_ptr<QXL::QXLRestoreOptions>()));
    const std::string& text = request.getRecord().text;
    EXPECT_EQ(0u, text.find("[process] failed to restore backupID=" + missing + ", from='localhost'")) << text;
    // The host's text names the backup it could not find: its placeholder is filled.
    EXPECT_NE(std::string::npos, text.find("no backup {00000000-1111-4222-8333-444444444444} of this")) << text;
    EXPECT_EQ(std::string::npos, text.find("%1")) << text;
}

// A backup id of 100 KB is quoted by its first 64 bytes in the answer's text
// and in every log line of the restore.
TEST_F(AllLocal, AHugeBackupIdIsQuotedByItsPrefix)
{
    QXL::LogCapture log;
    const std::string huge = vm.toString() + "@" + std::string(100 * 1024, 'k');
    QXL::QXLBackupRequestLocal request(QXL::QXLAccessProviderSP(new QXL::QXLAccessProviderPrototype));
    EXPECT_EQ(-1, request.restore("talvane", huge, QXL::QXLEID(), QXL::QXLConnectionInfoSP(),
                                  QXL::QXLConnectionInfoSP(), boost::shared_ptr<QXL::QXLRestoreOptions>()));
    const std::string& text = request.getRecord().text;
    // The VM's id whole, the backup's id by its prefix.
    const std::string shown = vm.toString() + "@" + std::string(64, 'k') + "...";
    EXPECT_EQ(shown, QXL::shownBackupName(huge));
    EXPECT_EQ(0u, text.find("[process] failed to restore backupID=" + shown + ", from='localhost'"))
        << text.substr(0, 300);
    EXPECT_EQ(std::string::npos, text.find(std::string(65, 'k'))) << text.substr(0, 300);
    EXPECT_TRUE(log.contains("start restoring backupID=" + shown));
    for (const QXL::LogRecord& record : log.records())
        EXPECT_EQ(std::string::npos, record.text.find(std::string(65, 'k'))) << record.text.substr(0, 300);
}

}  // namespace
