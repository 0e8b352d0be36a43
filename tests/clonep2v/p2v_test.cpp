// The physical-to-virtual conversion of the local migrator, run with the
// "tmigrate" stand-in copied into the test's own folder and scripted there:
// the command line and environment the program gets, its progress lines, its
// failures, the right it needs, the checks on the source's user and host, and
// the VM it registers.
#include "clonep2v_support.h"

#include "QXPServer.h"

#include <QXL/QXLElementIds.h>
#include <QXL/QXLExec.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLTransferTypes.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

using namespace ClonePtvTest;
namespace fs = std::filesystem;

// The password sent with every conversion. The tests look for it in the command line, logs,
// progress texts and the record.
const char kPassword[] = "Pw-7f3a9c";

// Keeps every log record's text.
class LogCapture : public QXL::LogSink {
public:
    // Stores each line as "component: text", which later tests match by its prefix. The mutex
    // guards the list against concurrent writers, and lines() returns a copy taken under the lock.
    void write(const QXL::LogRecord& record) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(record.component + ": " + record.text);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

std::string readFile(const std::string& path)
{
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The NUL-separated items of a /proc record.
std::vector<std::string> items(const std::string& record)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(record);
    // A trailing NUL ends the last item without adding an empty one, so "a\0b\0" gives {"a", "b"}.
    // A NUL in the middle still yields an empty item.
    while (std::getline(in, item, '\0'))
        out.push_back(item);
    return out;
}

class P2VTest : public MigratorTest {
protected:
    // Copies the program from TMIGRATE_BINARY into the test folder and points the tmigrate name at
    // that copy, then swaps in the log capture. TearDown restores the sink and the program path
    // and resets the access rights.
    void SetUp() override
    {
        MigratorTest::SetUp();
        m_folder = ServerTest::testFolder("clonep2v");
        fs::create_directories(m_folder);
        m_program = m_folder + "/tmigrate";
        fs::copy_file(TMIGRATE_BINARY, m_program, fs::copy_options::overwrite_existing);
        QXL::GenExec::setProgramPath("tmigrate", m_program);
        m_previousSink = QXL::setLogSink(m_log);
    }
    void TearDown() override
    {
        QXL::setLogSink(m_previousSink);
        QXL::GenExec::setProgramPath("tmigrate", "");
        QXL::setAccessRights(QXL::QXLRights());
        MigratorTest::TearDown();
    }

    void script(const std::vector<std::string>& lines)
    {
        // Writes the script beside the program copy, truncating any earlier script so each test or
        // case starts from its own lines only.
        std::ofstream out(m_program + ".script", std::ios::trunc);
        for (const std::string& line : lines)
            out << line << "\n";
    }

    // A null user leaves credentials.name unspecified, which differs from an empty name. The
    // password is always kPassword.
    QXL::QXLConnectionInfo source(const std::string& address, const char* user = "alice")
    {
        QXL::QXLConnectionInfo info;
        info.address = address;
        if (user != nullptr)
            info.credentials.name.set(user);
        info.password = kPassword;
        return info;
    }

    int convert(const QXL::QXLConnectionInfo& info, QXL::QXLEID* newEid = nullptr)
    {
        // No options are passed, so the conversion runs with none.
        return migrator.migratePhysicalToVirtual(info, boost::shared_ptr<QXL::QXLP2VMigrateOptions>(), newEid);
    }

    std::string registerLine()
    {
        // Combines the simulator's port, the server's session id and a token from
        // IssueConvertToken into one script line. The token length is passed in as the buffer
        // size, 160. Each call issues a new token.
        uint16_t port = 0;
        EXPECT_EQ(0, sim().GetServerPort(nullptr, &port));
        char token[160] = {};
        uint32_t length = sizeof token;
        EXPECT_EQ(0, sim().IssueConvertToken(nullptr, token, &length));
        return "register " + std::to_string(port) + " " + QXP::QXPEnvMLocal::localServer().getSessionUuid() + " " +
               token;
    }

    std::string m_folder, m_program;
    std::shared_ptr<LogCapture> m_log = std::make_shared<LogCapture>();
    std::shared_ptr<QXL::LogSink> m_previousSink;
};

TEST_F(P2VTest, CommandLineCarriesNoPassword)
{
    struct Case {
        const char* address;
        const char* user;
        const char* target;
    };
    // An IPv6 address is put in brackets. With no user, or an empty one, the target is the host
    // alone.
    const Case cases[] = {
        {"192.0.2.7", "alice", "alice@192.0.2.7"},
        {"fe80::1", "alice", "alice@[fe80::1]"},
        {"2001:db8::7", nullptr, "[2001:db8::7]"},
        {"source.example", "bob.smith", "bob.smith@source.example"},
        {"source", "", "source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string cmdline = m_folder + "/cmdline", environ = m_folder + "/environ";
        // Removed first so that a run which doesn't write the file fails on the read, instead of
        // passing on the previous case's file.
        fs::remove(cmdline);
        script({"cmdline " + cmdline, "environ " + environ});
        ASSERT_EQ(0, convert(source(c.address, c.user))) << migrator.getRecord().text;
        const std::vector<std::string> argv = items(readFile(cmdline));
        ASSERT_EQ(6u, argv.size());
        EXPECT_EQ("tmigrate", argv[0]);
        EXPECT_EQ("h", argv[1]);
        EXPECT_EQ(c.target, argv[2]);
        EXPECT_EQ("v", argv[3]);
        QXL::QXLGUID name;
        // The fifth argument starts with "localhost/". substr(10) skips those ten characters and
        // leaves the GUID.
        ASSERT_EQ(0u, argv[4].rfind("localhost/", 0));
        EXPECT_EQ(0, name.fromString(argv[4].substr(10))) << argv[4];
        EXPECT_EQ("-a", argv[5]);
        EXPECT_EQ(std::string::npos, readFile(cmdline).find(kPassword));
        // The password reaches the program only through its environment, and as the only variable
        // there.
        EXPECT_EQ(std::vector<std::string>{std::string("TMIGRATE_PASSWORD=") + kPassword}, items(readFile(environ)));
    }
}

TEST_F(P2VTest, ReportsProgressLines)
{
    script({"out Operation progress 42", "out Operation progress", "out Operation progressive", "out 100% done",
            "out Operation progress 7 of 9", "out Operation progress x", "out ", "out Copying %s disk"});
    ASSERT_EQ(0, convert(source("192.0.2.7"))) << migrator.getRecord().text;
    // Only "Operation progress" followed by a value becomes a percentage. "7 of 9" gives 7 and "x"
    // gives 0, while the bare phrase, "progressive" and other text stay plain texts.
    EXPECT_EQ((std::vector<std::string>{"Migrating ... 42", "Migrating ... 7", "Migrating ... 0"}),
              progress->percentages());
    const std::vector<std::string> texts = progress->texts();
    for (const char* plain : {"Calling tmigrate...", "Operation progress", "Operation progressive", "100% done",
                              "Copying %s disk"})
        EXPECT_EQ(1u, progress->count(plain)) << plain;
    // The test expects as many empty texts as percentages, so the empty output line must add none.
    EXPECT_EQ(progress->percentages().size(), progress->count("")) << "an empty line is skipped";
    EXPECT_EQ(nullptr, migrator.getAnswer()) << "without an output id nothing is answered";
}

TEST_F(P2VTest, ProgramFailuresEndWithMinusEleven)
{
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool missing;
    };
    const Case cases[] = {
        {"exit code", {"out Operation progress 10", "exit 5"}, false},
        {"killed by itself", {"exit 137"}, false},
        {"cannot start", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.lines);
        // Pointing the path at a file that doesn't exist makes the start fail. The path is
        // restored at the end of each pass.
        if (c.missing)
            QXL::GenExec::setProgramPath("tmigrate", m_folder + "/absent/tmigrate");
        EXPECT_EQ(-11, convert(source("192.0.2.7")));
        EXPECT_EQ(-11, migrator.getRecord().code);
        if (c.missing) {
            EXPECT_EQ("cannot start tmigrate", migrator.getRecord().text);
        } else {
            EXPECT_FALSE(migrator.getRecord().text.empty());
        }
        QXL::GenExec::setProgramPath("tmigrate", m_program);
    }
}

TEST_F(P2VTest, RefusedRightDoesNotRunTheProgram)
{
    std::shared_ptr<QXL::QXLMessage> message(QXL::QXLMessage::getFactory()->createNew(),
                                             [](QXL::QXLMessage* m) { m->destroy(); });
    // Sets the local rights to those listed in the message only. The test expects the conversion
    // to be refused with 414 under them.
    ASSERT_EQ(0, message->load("<?xml version=\"1.0\"?><qxl-message format=\"1\"><e name=\"agent\"><e name=\"rights\">"
                               "<e name=\"local\">71 73</e></e></e></qxl-message>",
                               0));
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    QXL::QXLRights rights;
    ASSERT_EQ(0, QXL::QXLRights::fromConfiguration(*it, rights)) << QXL::getErrorMessage();
    QXL::setAccessRights(rights);
    const std::string ran = m_folder + "/ran";
    script({"cmdline " + ran});
    EXPECT_EQ(414, convert(source("192.0.2.7")));
    EXPECT_EQ(414, migrator.getRecord().code);
    // The script would have written this file if the program had run, so its absence shows the
    // refusal came before the start.
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(P2VTest, RefusesUserNamesAndHostsThatCannotBePassed)
{
    struct Case {
        const char* user;
        const char* address;
        const char* field;
    };
    // Each user name or address is refused with -6 before the program starts, and the record names
    // the field at fault.
    const Case cases[] = {
        {"a:b", "192.0.2.7", "user name"},  {"a@b", "192.0.2.7", "user name"}, {"a b", "192.0.2.7", "user name"},
        {"a\tb", "192.0.2.7", "user name"}, {"-oX", "192.0.2.7", "user name"}, {"a\x01", "192.0.2.7", "user name"},
        {"alice", "", "address"},           {"alice", "-oProxy", "address"},   {"alice", "a b", "address"},
        {"alice", "a;b", "address"},        {"alice", "[::1]", "address"},     {"alice", "x..y", "address"},
        {"alice", "a@b", "address"},        {"alice", "host-", "address"},
    };
    const std::string ran = m_folder + "/ran";
    // Written once for all cases, since none of them may run the program.
    script({"cmdline " + ran});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.address);
        EXPECT_EQ(-6, convert(source(c.address, c.user)));
        EXPECT_NE(std::string::npos, migrator.getRecord().text.find(c.field)) << migrator.getRecord().text;
        EXPECT_FALSE(fs::exists(ran));
    }
}

TEST_F(P2VTest, PasswordReachesNoLogLineNorProgress)
{
    // The program's output carries the password and it then exits with 1. The password must reach
    // none of the outputs checked below, yet the stderr line and a masked password line must still
    // appear.
    script({"echo-password", "err complaint about " + std::string(kPassword), "exit 1"});
    EXPECT_EQ(-11, convert(source("192.0.2.7")));
    const std::vector<std::string> lines = m_log->lines();
    bool stderrLogged = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find(kPassword)) << line;
        // A stderr line counts only when it is logged under the migrator's component, which
        // LogCapture puts at the start of the line.
        stderrLogged |= line.find("QXPMigratorLocal: ") == 0 && line.find("STDERR from tmigrate: complaint about") !=
                                                                        std::string::npos;
    }
    EXPECT_TRUE(stderrLogged);
    bool echoed = false;
    for (const std::string& text : progress->texts()) {
        EXPECT_EQ(std::string::npos, text.find(kPassword)) << text;
        echoed |= text.rfind("password=", 0) == 0;
    }
    EXPECT_TRUE(echoed) << "the line is reported, masked";
    EXPECT_EQ(std::string::npos, migrator.getRecord().text.find(kPassword));
}

TEST_F(P2VTest, FindsTheRegisteredVmByName)
{
    const std::string cmdline = m_folder + "/cmdline";
    const std::string registration = registerLine();
    script({"cmdline " + cmdline, "out Operation progress 50", registration, "out Operation progress 100"});
    QXL::QXLEID newEid;
    ASSERT_EQ(0, convert(source("192.0.2.7"), &newEid)) << migrator.getRecord().text;
    // The VM name is the GUID the migrator put on the command line, and the VM registered under it
    // must be the one returned.
    const std::string name = items(readFile(cmdline)).at(4).substr(10);
    const std::multimap<std::string, std::string> vms = vmsByName();
    ASSERT_EQ(1u, vms.count(name));
    EXPECT_EQ(vms.find(name)->second, newEid.toString());
    EXPECT_EQ(std::vector<std::string>{newEid.toString()}, answeredIds(QXL::ID_EID));

    // The token is spent: the same registration is refused and the program fails.
    script({registration});
    QXL::QXLEID again;
    EXPECT_EQ(-11, convert(source("192.0.2.7"), &again));
    EXPECT_EQ(1u, vmsByName().size()) << "only the first conversion's VM";
}

// A conversion that fails once its program registered the VM (the lookup of
// the VM fails, or the program fails after registering) deletes that VM and
// no other: the VMs there before stay, and nothing is left noted for a next
// start to undo.
TEST_F(P2VTest, AConversionThatFailsAfterTheRegistrationLeavesNoVm)
{
    // An unrelated VM is added first, so the test can tell that the converted VM was deleted
    // without touching any other.
    ASSERT_EQ(0, sim().AddVm(nullptr, "{7e57c0de-0000-4000-8000-000000000001}", "there before"));
    const std::multimap<std::string, std::string> before = vmsByName();
    ASSERT_EQ(1u, before.size());
    const struct {
        const char* what;
        const char* lastLine;  // after the registration
        const char* failing;   // an SDK function failing at its second call from now (the lookup)
        const char* text;      // in the failure text
    } cases[] = {
        {"the lookup fails", "out Operation progress 100", "TvlSrv_GetVmListEx",
         "The converted virtual machine is not found"},
        {"the program fails after registering", "exit 5", nullptr, "exit code 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cmdline = m_folder + "/cmdline";
        // registerLine is called again in each pass, so every run gets an unspent token.
        script({"cmdline " + cmdline, registerLine(), c.lastLine});
        // The first listing notes the VMs there before; the second looks the new one up.
        if (c.failing != nullptr) {
            ASSERT_EQ(0, sim().FailFunction(c.failing, TVL_ERR_FAILURE, 2, 1));
        }
        QXL::QXLEID newEid;
        EXPECT_EQ(-11, convert(source("192.0.2.7"), &newEid));
        sim().ClearFailures();
        EXPECT_NE(std::string::npos, migrator.getRecord().text.find(c.text)) << migrator.getRecord().text;
        const std::string name = items(readFile(cmdline)).at(4).substr(10);
        // Comparing the whole maps checks that the converted VM is gone and that the earlier VM
        // keeps both its name and its id.
        EXPECT_EQ(before, vmsByName()) << "the converted VM " << name << " is left, or another VM went";
        // A failed conversion answers no id.
        EXPECT_TRUE(answeredIds(QXL::ID_EID).empty());
    }
}

TEST_F(P2VTest, ConvertedVmNotFoundFails)
{
    // The program succeeds without registering a VM, so the lookup finds nothing and the
    // conversion fails.
    script({"out Operation progress 100"});
    QXL::QXLEID newEid;
    EXPECT_EQ(-11, convert(source("192.0.2.7"), &newEid));
    EXPECT_EQ(-11, migrator.getRecord().code);
}

}  // namespace
