// What qxlctl does with what a user gives it, as the user meets it: an
// agent of scripts/agent-prepare started by scripts/agent-start, reaching a
// Samba server of the test's own, asked by the qxlctl program.
// - A password given as 1032=@FILE (a file only its owner reads) or 1032=-
//   (standard input; on a terminal asked for and typed without echo) reaches
//   the share: "check_share" answers 1 for the right one and 0 for a wrong
//   one, and the credentials store then holds exactly the password typed
//   (so it was sent Base64-encoded, as 1032 travels).
// - A password on the command line, in 1032 or inside an address (as it is
//   or Base64-encoded), and a file that is a link, another user's, readable
//   by others, empty or too long, are refused before anything is sent: the
//   agent's log shows no request, the stored password stays.
// - The refusal shows the request for standard input as a here-document that
//   no value can close: run by the shell with the secret set, it gives back
//   the request as given, and a line of a value runs nothing.
// - A whole request (--xml) has its named elements checked as the command
//   line's are, and is read no further than the largest request the agent
//   takes.
// - A misspelt operator or command gets the nearest one the agent runs; a
//   command line without the agent, or an operator without its command,
//   says what is missing.
#include "robust_agent.h"

#include "../qxpfunctionality/smb_server.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

using namespace robusttest;

namespace {

const char* const QXLCTL = QXP_BUILD_DIR "/bin/qxlctl";

// One agent and one Samba server for the tests of the suite.
class ClientInput : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new agenttest::TempDir;
        agent = new PreparedAgent;
        server = new smbtest::SmbServer(dir->file("smb"));
        up = agent->prepare() == "" && server->start();
        std::filesystem::create_directories(server->shareFolder() + "/checked");
        // The agent reaches the test's server on its port.
        std::string config = PreparedAgent::text(agent->file("agent.xml"));
        const std::string top = "<e name=\"agent\">";
        const size_t at = config.find(top);
        up = up && at != std::string::npos;
        if (up)
            config.insert(at + top.size(), "<e name=\"shares\"><e name=\"port\">" + std::to_string(server->port()) +
                                               "</e><e name=\"timeout\">15</e></e>");
        up = up && QXL::str2file(agent->file("agent.xml"), config) == 0 && agent->startByScript("20");
    }
    static void TearDownTestSuite()
    {
        delete agent;  // stops the agent
        delete server;
        delete dir;
    }
    void SetUp() override { ASSERT_TRUE(up) << server->error() << agent->log(); }

    // Runs qxlctl --config RUN/agent.xml WORDS, standard input from input
    // when given; its exit code, its output (and errors) in out.
    int qxlctl(const std::vector<std::string>& words, std::string& out, const std::string& input = "")
    {
        std::vector<std::string> args = {QXLCTL, "--config", agent->file("agent.xml")};
        args.insert(args.end(), words.begin(), words.end());
        const std::string file = dir->file("qxlctl.out");
        const int code = agenttest::waitExit(agenttest::spawn(args, file, input));
        out = PreparedAgent::text(file);
        return code;
    }

    // A file of the test's own with this content and mode.
    std::string fileWith(const std::string& name, const std::string& content, mode_t mode = 0600)
    {
        const std::string path = dir->file(name);
        std::remove(path.c_str());
        EXPECT_EQ(QXL::str2file(path, content), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // "check_share" of the folder "checked" with the user, and this 1032.
    std::vector<std::string> check(const std::string& password) const
    {
        return {"qxpenvm", "check_share", "1156=" + QXL::base64Encode("\\\\127.0.0.1\\tpl\\checked"),
                "1025=" + QXL::base64Encode(server->user()), "1032=" + password};
    }

    std::string stored() const
    {
        std::string password;
        return QXP::QXPCredentialsStore(agent->file("credentials")).get("\\\\127.0.0.1\\tpl", server->user(), password)
                   ? password
                   : "<none>";
    }

    // How many check_share requests the agent has seen.
    size_t checksSeen() const
    {
        const std::string log = PreparedAgent::text(agent->file("agent.log"));
        size_t seen = 0;
        for (size_t at = log.find(": qxpenvm check_share\n"); at != std::string::npos;
             at = log.find(": qxpenvm check_share\n", at + 1))
            ++seen;
        return seen;
    }

    static agenttest::TempDir* dir;
    static PreparedAgent* agent;
    static smbtest::SmbServer* server;
    static bool up;
};

agenttest::TempDir* ClientInput::dir = nullptr;
PreparedAgent* ClientInput::agent = nullptr;
smbtest::SmbServer* ClientInput::server = nullptr;
bool ClientInput::up = false;

// The share's answer to check_share, 1852.
std::string reached(const std::string& out)
{
    const size_t at = out.find("<e id=\"1852\"");
    const size_t value = at == std::string::npos ? at : out.find('>', at);
    return value == std::string::npos ? "<none>" : out.substr(value + 1, 1);
}

TEST_F(ClientInput, APasswordIsReadFromAnOwnFileOrStandardInputAndNeverFromTheCommandLine)
{
    const std::string password = server->password();
    const size_t seenBefore = checksSeen();
    std::string out;
    // From a file only its owner reads (the line end is not the password's).
    ASSERT_EQ(qxlctl(check("@" + fileWith("pw", password + "\n")), out), 0) << out;
    EXPECT_EQ(reached(out), "1") << out;
    EXPECT_EQ(stored(), password);
    // A wrong one from standard input: the share refuses it, nothing stored.
    ASSERT_EQ(qxlctl(check("-"), out, fileWith("wrong", "Wr0ng-typo")), 0) << out;
    EXPECT_EQ(reached(out), "0") << out;
    EXPECT_EQ(stored(), password);
    EXPECT_EQ(checksSeen(), seenBefore + 2);

    // Refused before anything is sent: a password on the command line, in
    // 1032 or in an address, and files that are not the user's own.
    const std::string address = "smb://" + server->user() + ":" + password + "@127.0.0.1/tpl/checked";
    const std::string target = fileWith("target", password + "\n");
    const std::string link = dir->file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const struct {
        const char* what;
        std::vector<std::string> words;
        std::string text;  // in the output
    } refused[] = {
        {"a password on the command line", check(QXL::base64Encode(password)), "1032 holds a password or key"},
        {"a password in an address", {"qxpenvm", "check_share", "1156=" + QXL::base64Encode(address)},
         "1156 holds an address with a password in it"},
        {"a password in a plain address",
         {"qxpsample_manager", "export", "1010=00000000-0000-0000-0000-000000000001", "1156=" + address,
          "1025=" + server->user(), "1032=@" + target},
         "Give the address in 1156 without its password"},
        {"a file others can read", check("@" + fileWith("open", password, 0644)),
         "can be read or written by group or others (mode 0644)"},
        {"a link", check("@" + link), "is a link: give the file itself"},
        {"an empty file", check("@" + fileWith("empty", "\n")), "nothing was read"},
        {"a file too long", check("@" + fileWith("long", std::string(5000, 'p'))), "longer than 4096 bytes"},
        {"a file that is not there", check("@" + dir->file("nosuch")), "cannot be opened"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(qxlctl(r.words, out), 2) << r.what << ": " << out;
        EXPECT_NE(out.find(r.text), std::string::npos) << r.what << ": " << out;
        EXPECT_EQ(out.find(password), std::string::npos) << r.what << ": the output shows the password:\n" << out;
        EXPECT_EQ(out.find(QXL::base64Encode(password)), std::string::npos) << r.what << ":\n" << out;
    }
    if (::geteuid() == 0) {
        const std::string other = fileWith("other", password);
        ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
        EXPECT_EQ(qxlctl(check("@" + other), out), 2) << out;
        EXPECT_NE(out.find("belongs to uid 4242, not to this user (uid 0)"), std::string::npos) << out;
    }
    const std::string log = PreparedAgent::text(agent->file("agent.log"));
    EXPECT_EQ(checksSeen(), seenBefore + 2) << "a refused request reached the agent";
    EXPECT_EQ(log.find(": qxpsample_manager export"), std::string::npos);
    EXPECT_EQ(stored(), password);
}

// On a terminal the password is asked for and typed without echo: the
// terminal's transcript shows the question, never the password, and the
// share takes what was typed.
TEST_F(ClientInput, APasswordTypedOnATerminalIsNotShown)
{
    ASSERT_TRUE(server->setPassword("Typed-pw-7")) << server->error();
    const std::string fifo = dir->file("keys");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string line = QXLCTL;
    line += " --config " + agent->file("agent.xml");
    for (const std::string& word : check("-"))
        line += " '" + word + "'";
    // script gives qxlctl a terminal of its own; what arrives on the fifo is
    // typed there once the question is asked.
    // (Opened here first: the child's open of it then returns at once.)
    const int keys = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keys, 0);
    const std::string transcript = dir->file("terminal.out");
    const pid_t pid = agenttest::spawn({"/usr/bin/script", "-qefc", line, "/dev/null"}, transcript, fifo);
    ASSERT_NE(pid, 0);
    bool asked = false;
    for (int i = 0; i < 300 && !asked; ++i) {
        asked = PreparedAgent::text(transcript).find("1032 (not shown): ") != std::string::npos;
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(asked) << PreparedAgent::text(transcript);
    const std::string typed = "Typed-pw-7\r";
    ASSERT_EQ(::write(keys, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(agenttest::waitExit(pid), 0) << PreparedAgent::text(transcript);
    ::close(keys);
    const std::string out = PreparedAgent::text(transcript);
    EXPECT_EQ(out.find("Typed-pw-7"), std::string::npos) << "the typed password was echoed:\n" << out;
    EXPECT_EQ(reached(out), "1") << out;
    EXPECT_EQ(stored(), "Typed-pw-7");
}

// The refusal's form of the request is safe for any value: a value whose
// line is the here-document's usual end, and lines that would be shell
// commands after it, stay the value. Run by the shell as shown (the secret
// in its variable), it gives back the request as it was given.
TEST_F(ClientInput, TheRefusalsFormGivesBackTheRequestWhateverItsValues)
{
    const std::string marker = dir->file("ran");
    const std::string path = "\\\\fs\\t\nXML\ntouch " + marker + "\n$(touch " + marker + ") `x` \\";
    std::string out;
    ASSERT_EQ(qxlctl({"qxpsample_manager", "export", "1010=00000000-0000-0000-0000-000000000001", "1156=" + path,
                      "1025=user", "1032=c2VjcmV0"},
                     out),
              2)
        << out;
    const size_t form = out.find(" --xml - <<");
    ASSERT_NE(form, std::string::npos) << out;
    const std::string end = out.substr(form + 11, out.find('\n', form) - form - 11);
    EXPECT_NE(end, "XML") << "the here-document would end at the value's line";
    ASSERT_EQ(QXL::str2file(dir->file("form.sh"), "secret1=c2VjcmV0\ncat" + out.substr(form + 8)), 0);
    ASSERT_EQ(agenttest::waitExit(agenttest::spawn({"/bin/bash", dir->file("form.sh")}, dir->file("form.xml"))), 0);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a line of the value ran as a command";
    QXLAgent::QXLAgentRequest asShown;
    ASSERT_EQ(QXLAgent::decode(PreparedAgent::text(dir->file("form.xml")), asShown), 0)
        << PreparedAgent::text(dir->file("form.xml"));
    std::string share, password;
    std::unique_ptr<QXL::QXLMessageIterator> args(asShown.args->createIterator());
    args->getValue(share, 1156);
    args->getValue(password, 1032);
    EXPECT_EQ(share, path);
    EXPECT_EQ(password, "c2VjcmV0");
}

// A whole request has its named elements checked as the command line's
// names are, and is read no further than the largest request the agent
// takes; neither reaches the agent.
TEST_F(ClientInput, AWholeRequestIsCheckedAndBounded)
{
    const std::string vm = "00000000-0000-0000-0000-000000000001";
    const auto request = [&](const std::string& elements) {
        return fileWith("request.xml", "<qxl-message format=\"1\"><h name=\"target\" value=\"qxpproc_monitor\"/>"
                                       "<h name=\"command\" value=\"start_monitor\"/><e id=\"1866\">" +
                                           vm + "</e>" + elements + "</qxl-message>");
    };
    std::string out;
    const struct {
        const char* what;
        std::string elements;
        int code;
        std::string text;
    } cases[] = {
        {"a misspelt name", "<e name=\"monitor\">m</e><e name=\"perod\">5</e>", 2,
         "qxlctl: The request names an element the command does not take: no argument 'perod' for qxpproc_monitor "
         "start_monitor (see --help): did you mean 'period'?; nothing was sent\n"},
        {"a name that goes by its number", "<e name=\"eid\">" + vm + "</e>", 2,
         "qxlctl: The request's element 'eid' goes by its number: qxpproc_monitor start_monitor reads <e "
         "id=\"1866\"> there (1866), not a name; nothing was sent\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qxlctl({"--xml", "-"}, out, request(c.elements)), c.code) << c.what << ": " << out;
        EXPECT_EQ(out, c.text) << c.what;
    }
    EXPECT_EQ(PreparedAgent::text(agent->file("agent.log")).find(": qxpproc_monitor start_monitor"), std::string::npos)
        << "a refused request reached the agent";
    // The names it has go: the monitor runs, and stops.
    ASSERT_EQ(qxlctl({"--xml", "-"}, out, request("<e name=\"monitor\">m</e><e name=\"period\">5</e>")), 0) << out;
    ASSERT_EQ(qxlctl({"qxpproc_monitor", "stop_monitor", "1866=" + vm, "monitor=m"}, out), 0) << out;

    // Endless input stops at the bound, from a file and from standard input.
    EXPECT_EQ(qxlctl({"--xml", "/dev/zero"}, out), 2) << out;
    EXPECT_EQ(out, "qxlctl: The request file '/dev/zero' holds more than 67108864 bytes, the most a request to the "
                   "agent may hold: nothing was sent\n");
    EXPECT_EQ(qxlctl({"--xml", "-"}, out, "/dev/zero"), 2) << out;
    EXPECT_EQ(out, "qxlctl: The request on standard input holds more than 67108864 bytes, the most a request to the "
                   "agent may hold: nothing was sent\n");
    // And it reads no further than that: endless input through a pipe, named
    // as the file or given as standard input, is taken up to the bound and
    // not beyond (what the pipe itself holds aside).
    const size_t bound = 67108864;
    const std::string fifo = dir->file("endless");
    for (const bool standardInput : {false, true}) {
        SCOPED_TRACE(standardInput ? "standard input" : "a file");
        std::remove(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        size_t written = 0;
        int pipeBytes = 0;
        std::atomic<bool> ended{false};
        std::thread endless([&] {
            // Its writes past qxlctl's end fail (EPIPE) instead of ending the test.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            int fd = -1;
            while (fd < 0 && !ended) {  // until qxlctl opened the pipe to read
                fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, 0);
            pipeBytes = ::fcntl(fd, F_GETPIPE_SZ);
            const std::string zeros(65536, '\0');
            for (ssize_t put; (put = ::write(fd, zeros.data(), zeros.size())) > 0 || (put < 0 && errno == EINTR);)
                written += put > 0 ? static_cast<size_t>(put) : 0;
            ::close(fd);
        });
        const int code = standardInput ? qxlctl({"--xml", "-"}, out, fifo) : qxlctl({"--xml", fifo}, out);
        ended = true;
        endless.join();
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("holds more than 67108864 bytes"), std::string::npos) << out;
        EXPECT_GT(written, bound);
        EXPECT_LE(written, bound + 1 + static_cast<size_t>(std::max(pipeBytes, 0)) + 65536);
    }
}

}  // namespace

namespace {

// What a user mistyped is answered with what is meant, or what is missing.
TEST_F(ClientInput, AMisspeltOrMissingNameIsSaidWithTheNearestOne)
{
    std::string out;
    const struct {
        const char* what;
        std::vector<std::string> words;
        bool config;  // with --config
        int code;
        std::vector<std::string> texts;  // each in the output
    } cases[] = {
        {"a misspelt command", {"qxpenvm", "strat", "1866=00000000-0000-0000-0000-000000000001"}, true, 1,
         {"unknown command 'strat'", "qxlctl: 'qxpenvm' has no command 'strat': did you mean 'start'?\n"}},
        {"a misspelt operator", {"qxpenv", "get_list"}, true, 1,
         {"qxlctl: no operator 'qxpenv' runs in the agent: did you mean 'qxpenvm'?\n"}},
        {"an operator far from every one", {"webserver", "get_list"}, true, 1,
         {"qxlctl: no operator 'webserver' runs in the agent (qxlctl --config FILE --help lists the running ones)\n"}},
        {"an operator without its command", {"qxpenv"}, true, 2,
         {"qxlctl: a command is missing after 'qxpenv'; no operator 'qxpenv' runs in the agent: did you mean "
          "'qxpenvm'?\n",
          "usage: qxlctl"}},
        {"a running operator without its command", {"qxpenvm"}, true, 2,
         {"qxlctl: a command is missing after 'qxpenvm'\n  qxlctl qxpenvm --help lists its commands\n"}},
        {"no agent named", {"qxpenvm", "get_list"}, false, 2,
         {"qxlctl: which agent to ask is missing: give --config FILE (the agent's configuration, "
          "build/run/agent.xml for scripts/run's) or --socket PATH\n",
          "usage: qxlctl"}},
    };
    for (const auto& c : cases) {
        if (c.config) {
            EXPECT_EQ(qxlctl(c.words, out), c.code) << c.what << ": " << out;
        } else {
            std::vector<std::string> args = {QXLCTL};
            args.insert(args.end(), c.words.begin(), c.words.end());
            EXPECT_EQ(agenttest::waitExit(agenttest::spawn(args, dir->file("qxlctl.out"))), c.code) << c.what;
            out = PreparedAgent::text(dir->file("qxlctl.out"));
        }
        for (const std::string& text : c.texts)
            EXPECT_NE(out.find(text), std::string::npos) << c.what << ": no '" << text << "' in\n" << out;
    }
    // A command that runs and fails is its own answer, with no hint.
    EXPECT_EQ(qxlctl({"qxpenvm", "start", "1866=00000000-0000-0000-0000-00000000beef"}, out), 1) << out;
    EXPECT_EQ(out.find("did you mean"), std::string::npos) << out;
    EXPECT_EQ(out.find("has no command"), std::string::npos) << out;
}

}  // namespace
