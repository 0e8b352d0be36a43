/*
 * Provides the helpers behind the sample manager fixture. Storage replaces the process-wide share
 * backend with a local one that serves the share "store" of server "files" from a test folder, and
 * its destructor puts the earlier backend back, so Storages that overlap must end in reverse
 * order. With failWrites, sessions are wrapped so that reads, listings, folder making, removal and
 * renaming pass through, while opening a file for writing and touching a file fail with an error
 * message. SampleMTest's SetUp syncs its sample manager onto the progress log and makes the test
 * folder, which TearDown removes. The other helpers seed templates and disks on the simulator and
 * read the local server's VMs and templates.
 */
#include "samplem_support.h"

#include "QXPEnvMLocal.h"

#include <sstream>

namespace SampleMTest {

// Simulator VM uuids in braced form, which addTemplate, home and eid take as they stand.
const char* const kTemplate = "{7a7a7a7a-0000-4000-8000-000000000001}";
const char* const kOtherTemplate = "{7a7a7a7a-0000-4000-8000-000000000002}";

// Matches the share "store" on server "files" that the constructor registers.
const char* const Storage::kPath = "\\\\files\\store";
const char* const Storage::kUser = "keeper";
const char* const Storage::kPassword = "s3cret:pw";

namespace {

// A share session whose files cannot be written.
class ReadOnlySession : public QXP::QXPShareSession {
public:
    // Forwards every call to the wrapped session except openWrite and touch.
    explicit ReadOnlySession(std::unique_ptr<QXP::QXPShareSession> inner) : m_inner(std::move(inner)) {}
    bool stat(const std::string& p, QXP::QXPShareEntry& e) override { return m_inner->stat(p, e); }
    bool list(const std::string& p, std::vector<QXP::QXPShareEntry>& e) override { return m_inner->list(p, e); }
    bool makeDir(const std::string& p) override { return m_inner->makeDir(p); }
    bool remove(const std::string& p) override { return m_inner->remove(p); }
    bool rename(const std::string& f, const std::string& t) override { return m_inner->rename(f, t); }
    std::unique_ptr<QXP::QXPShareFile> openRead(const std::string& p) override { return m_inner->openRead(p); }
    // Refuses every file whatever the flag says, sets the message that failure texts carry, and
    // returns null.
    std::unique_ptr<QXP::QXPShareFile> openWrite(const std::string& p, bool) override
    {
        QXL::setErrorMessage("Can't write '%s': the disk is full", p.c_str());
        return nullptr;
    }
    bool touch(const std::string& p) override
    {
        QXL::setErrorMessage("Can't touch '%s': the share is read-only", p.c_str());
        return false;
    }
    std::unique_ptr<QXP::QXPShareMount> mount(const std::string& p) override { return m_inner->mount(p); }

private:
    std::unique_ptr<QXP::QXPShareSession> m_inner;
};

class ReadOnlyBackend : public QXP::QXPShareBackend {
public:
    explicit ReadOnlyBackend(std::shared_ptr<QXP::QXPShareBackend> inner) : m_inner(std::move(inner)) {}
    std::unique_ptr<QXP::QXPShareSession> open(const QXP::QXPUNCPath& share, const std::string& user,
                                               const std::string& password) override
    {
        std::unique_ptr<QXP::QXPShareSession> session = m_inner->open(share, user, password);
        // A session that failed to open is returned unwrapped as null, so the inner failure's
        // error stands.
        if (!session)
            return session;
        return std::unique_ptr<QXP::QXPShareSession>(new ReadOnlySession(std::move(session)));
    }

private:
    std::shared_ptr<QXP::QXPShareBackend> m_inner;
};

}  // namespace

Storage::Storage(const std::string& dir, bool failWrites) : m_dir(dir)
{
    // The folder must exist before the share is served from it.
    std::filesystem::create_directories(m_dir);
    m_local = std::make_shared<QXP::QXPLocalShareBackend>();
    // Registers the share that kPath names, served from m_dir and guarded by kUser and kPassword.
    m_local->addShare("files", "store", m_dir, kUser, kPassword);
    std::shared_ptr<QXP::QXPShareBackend> backend = m_local;
    if (failWrites)
        backend = std::make_shared<ReadOnlyBackend>(m_local);
    // The earlier backend is kept so the destructor can restore it.
    m_previous = QXP::QXPShareConnection::setBackend(backend);
}

void Storage::addShare(const std::string& server, const std::string& share, const std::string& dir,
                       const std::string& user, const std::string& password)
{
    std::filesystem::create_directories(dir);
    // Extra shares go to m_local. With failWrites they are reached through the read-only wrapper
    // too, since ReadOnlyBackend forwards open to m_local.
    m_local->addShare(server, share, dir, user, password);
}

Storage::~Storage()
{
    QXP::QXPShareConnection::setBackend(m_previous);
}

void writeFile(const std::string& path, const std::string& content)
{
    // Makes the parent folder first; the file is truncated and written in text mode.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SampleMTest::SetUp()
{
    ::EnvLifeTest::EnvLifeTest::SetUp();
    // Gives the sample manager the fixture's progress log under "samplem", so its notices are
    // recorded with the others.
    samples.sync(progress, "samplem");
    folder = ServerTest::testFolder("samplem");
    std::filesystem::create_directories(folder);
}

void SampleMTest::TearDown()
{
    // error_code keeps a failed removal from throwing during teardown.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ::EnvLifeTest::EnvLifeTest::TearDown();
}

QXL::QXLEID SampleMTest::addTemplate(const char* uuid, const char* name)
{
    // Adds a VM and then marks it as a template through its "template" setting. EXPECT lets the
    // test go on to report later failures.
    EXPECT_EQ(0, sim().AddVm(nullptr, uuid, name));
    EXPECT_EQ(0, sim().SetVmSetting(nullptr, uuid, "template", "1"));
    return eid(uuid);
}

std::string SampleMTest::home(const char* uuid)
{
    char buffer[4096];
    // In: the buffer's size; out: the length written.
    uint32_t length = sizeof buffer;
    EXPECT_EQ(0, sim().GetVmHome(nullptr, uuid, buffer, &length));
    // The trailing "/" lets callers append a file name directly.
    return std::string(buffer) + "/";
}

QXP::QXPVirtualMachineSP SampleMTest::object(const QXL::QXLEID& id)
{
    QXP::QXPServer& server = QXP::QXPEnvMLocal::localServer();
    QXP::QXPVirtualMachineSP found;
    // Looks among VMs first and then among templates; found stays empty when the id names neither.
    if (server.findVM(id, found) < 0)
        server.findTemplate(id, found);
    return found;
}

void SampleMTest::addDisk(const QXL::QXLEID& id, const std::string& image, int size)
{
    QXP::QXPVirtualMachineSP machine = object(id);
    // ASSERT inside the editing lambda returns from the lambda only; the machine check here
    // returns from addDisk.
    ASSERT_TRUE(machine) << errorText();
    ServerTest::editVmConfig(*machine, [&](QXP::QXPVirtualMachineConfig& config) {
        QXP::QXPVirtualMachineDeviceSP disk;
        ASSERT_EQ(0, config.createDevice(TDE_HARD_DISK, &disk)) << errorText();
        ASSERT_EQ(0, disk->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
        ASSERT_EQ(0, disk->setSysName(image));
        ASSERT_EQ(0, disk->setDiskSize(size));
    });
}

std::vector<std::string> SampleMTest::templateNames()
{
    QXP::QXPVirtualMachinesList list;
    std::vector<std::string> names;
    // Names come in the order the server lists its templates.
    EXPECT_GE(QXP::QXPEnvMLocal::localServer().listVirtualMachineTemplates(list), 0) << errorText();
    for (const QXP::QXPVirtualMachineSP& t : list) {
        std::string name;
        t->getName(&name);
        names.push_back(name);
    }
    return names;
}

bool SampleMTest::isTemplate(const QXL::QXLEID& id)
{
    QXP::QXPVirtualMachineSP found;
    return QXP::QXPEnvMLocal::localServer().findTemplate(id, found) >= 0;
}

}  // namespace SampleMTest
