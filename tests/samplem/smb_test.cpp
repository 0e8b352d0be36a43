// The sample manager over a real SMB templates storage: a Samba server of the
// test's own (smbd on a free loopback port, see smb_server.h) and the share
// backend the agent installs. A template exported to it, imported back,
// reinstalled from; a failing download leaves no template; a wrong password
// never shows in a text.
#include "samplem_support.h"

#include "../qxpfunctionality/smb_server.h"
#include "../support/test_dirs.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

namespace {

using namespace SampleMTest;
using EnvLifeTest::kVm;

// Fixture for tests that share one Samba server for the whole suite. Each test installs the SMB
// share backend in front of it and restores the previous backend afterwards.
class SampleMSmb : public ::SampleMTest::SampleMTest {
protected:
    static void SetUpTestSuite()
    {
        root = new std::string(qxptest::makeUniqueFolder(qxptest::programStateFolder(), "smb-", nullptr));
        server = new smbtest::SmbServer(*root + "/server");
        // serverUp stays false when the unique folder could not be made or smbd fails to start.
        // SetUp then fails each test with the server's error instead of the suite aborting here.
        serverUp = !root->empty() && server->start();
    }
    static void TearDownTestSuite()
    {
        delete server;  // stops smbd by its process id
        server = nullptr;
        std::error_code ec;
        // The error_code overload keeps teardown from throwing when the folder is already gone.
        std::filesystem::remove_all(*root, ec);
        delete root;
        root = nullptr;
    }

    void SetUp() override
    {
        ::SampleMTest::SampleMTest::SetUp();
        // Checked before the backend or credentials path is touched, so a dead server never
        // reaches the code under test.
        ASSERT_TRUE(serverUp) << server->error();
        // Stored credentials live inside the suite's folder and are removed with it; TearDown
        // resets the default path to "".
        QXP::QXPCredentialsStore::setDefaultPath(*root + "/agent/credentials");
        QXP::QXPSmbShareBackend::Options options;
        options.port = server->port();
        options.timeoutMs = 5000;
        options.stateDir = *root + "/agent";
        // The replaced backend is kept so TearDown can reinstate it. The backend must be in place
        // before templates are added.
        previous = QXP::QXPShareConnection::setBackend(std::make_shared<QXP::QXPSmbShareBackend>(options));
        tpl = addTemplate(kTemplate, "tpl");
        tplHome = home(kTemplate);
    }
    void TearDown() override
    {
        QXP::QXPShareConnection::setBackend(previous);
        QXP::QXPCredentialsStore::setDefaultPath("");
        std::error_code ec;
        // The share is emptied and recreated after each test, so a later test's check that no
        // "golden" folder exists sees only its own uploads.
        std::filesystem::remove_all(server->shareFolder(), ec);
        std::filesystem::create_directories(server->shareFolder(), ec);
        ::SampleMTest::SampleMTest::TearDown();
    }

    static std::string storage(const std::string& folder) { return "\\\\127.0.0.1\\tpl\\" + folder; }
    std::string onServer(const std::string& name) const { return server->shareFolder() + "/" + name; }

    static std::string* root;
    static smbtest::SmbServer* server;
    static bool serverUp;

    std::shared_ptr<QXP::QXPShareBackend> previous;
    QXL::QXLEID tpl;
    std::string tplHome;
};

std::string* SampleMSmb::root = nullptr;
smbtest::SmbServer* SampleMSmb::server = nullptr;
bool SampleMSmb::serverUp = false;

TEST_F(SampleMSmb, ExportImportAndReinstallThroughTheStorage)
{
    // 300000 bytes of 'd', compared byte for byte on the server and again after the reinstall.
    writeFile(tplHome + "disk1.hdd", std::string(300000, 'd'));
    addDisk(tpl, tplHome + "disk1.hdd");

    QXL::QXLEnvSample out;
    ASSERT_EQ(0, samples.exportSample(&out, QXL::QXLGUID(tpl), nullptr, storage("golden"), server->user(),
                                      server->password()))
        << errorText();
    EXPECT_EQ(std::string(300000, 'd'), readFile(onServer("golden/disk1.hdd")));
    ASSERT_TRUE(out.configuration);

    // The configuration comes back as a new template, its disk from the storage.
    QXP::QXPEnvConfig config(*out.configuration);
    config.setName(std::string("imported"));
    QXL::QXLOptionalProperty<QXP::QXPVMDeviceList> devices;
    ASSERT_EQ(0, config.getDevices(devices));
    ASSERT_TRUE(devices.isSpecified());
    // The exported configuration carries no share password, so the first device gets the server's
    // credentials before it is imported.
    devices.get()[0]->shareUser = server->user();
    devices.get()[0]->sharePassword = server->password();
    config.setDevices(devices);
    boost::shared_ptr<QXL::QXLEnvConfig> shared(new QXP::QXPEnvConfig(config));
    ASSERT_EQ(0, samples.importSample(QXL::QXLEnvSample(QXL::QXLGUID(), shared), storage("golden"), server->user(),
                                      server->password()))
        << errorText();
    // The imported configuration adds a template next to "tpl"; the names come back in that order.
    EXPECT_EQ((std::vector<std::string>{"tpl", "imported"}), templateNames());

    // A VM whose disk has the same file name gets the storage's image.
    const QXL::QXLEID vmId = addVm(kVm, "vm");
    writeFile(home(kVm) + "disk1.hdd", "old");
    addDisk(vmId, home(kVm) + "disk1.hdd");
    // The VM's disk is named disk1.hdd, like the template's, so it is replaced by the storage
    // image.
    EXPECT_EQ(0, samples.reinstall(vmId, QXL::QXLEnvSample(QXL::QXLGUID(), shared))) << errorText();
    EXPECT_EQ(std::string(300000, 'd'), readFile(home(kVm) + "disk1.hdd"));
}

TEST_F(SampleMSmb, FailuresLeaveNoTemplateAndNoPassword)
{
    boost::shared_ptr<QXL::QXLEnvConfig> config(new QXP::QXPEnvConfig());
    config->setName(std::string("imported"));
    const size_t before = templateNames().size();
    // A missing storage folder fails with -6 before any template is made, and the error text never
    // contains the password.
    EXPECT_EQ(-6, samples.importSample(QXL::QXLEnvSample(QXL::QXLGUID(), config), storage("missing"),
                                       server->user(), server->password()));
    EXPECT_EQ(before, templateNames().size());
    EXPECT_EQ(std::string::npos, errorText().find(server->password()));

    writeFile(tplHome + "disk1.hdd", "image");
    addDisk(tpl, tplHome + "disk1.hdd");
    QXL::QXLEnvSample out;
    EXPECT_EQ(-6, samples.exportSample(&out, QXL::QXLGUID(tpl), nullptr, storage("golden"), server->user(),
                                       "Wrong-Pass-123"));
    EXPECT_NE(std::string::npos, errorText().find("access denied")) << errorText();
    EXPECT_EQ(std::string::npos, errorText().find("Wrong-Pass-123"));
    // The rejected login uploads nothing, so the export leaves no folder on the share.
    EXPECT_FALSE(std::filesystem::exists(onServer("golden")));
}

}  // namespace
