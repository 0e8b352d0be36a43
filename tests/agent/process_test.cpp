// qxlagent and qxlctl as separate processes: qxlagent serves its built-in test
// operator (no plug-ins) or the operators of the agent test plug-in, qxlctl
// sends requests and prints what comes back, or follows the events file.
#include "agent_test_support.h"
#include "events_support.h"

#include <QXLAgent/QXLAgentLocalBounds.h>

#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

struct Outcome {
    int exitCode = -1;  // -1: did not exit normally
    std::string out;
};

// What qxlctl says, once, before it sends the names of a command it has no
// argument list for (the test operators').
std::string unchecked(const std::string& op, const std::string& command) {
    return "qxlctl: no argument list for " + op + " " + command + ": its names go as given, unchecked\n";
}

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(0, QXL::str2file(config,
                                   "<qxl-message format=\"1\"><e name=\"agent\">"
                                   "<e name=\"socket\">agent.sock</e>"
                                   "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">4</e></e>"
                                   "</e></qxl-message>"));
    }

    void TearDown() override {
        if (agent != 0) {
            ::kill(agent, SIGKILL);
            ::waitpid(agent, nullptr, 0);
        }
    }

    // descriptorLimit: the agent's descriptor limit, soft and hard (0: this
    // process's; the agent raises its soft limit to its hard one).
    void startAgent(bool testDispatcher = true, int descriptorLimit = 0) {
        std::vector<std::string> args = {QXLAGENT_BINARY, "--config", config};
        if (testDispatcher)
            args.push_back("--test-dispatcher");
        if (descriptorLimit > 0)  // the shell's ulimit sets both, then becomes the agent
            args.insert(args.begin(),
                        {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$@\"", "sh"});
        agent = agenttest::spawn(args, dir.file("agent.out"));
        ASSERT_NE(0, agent);
        struct stat st;
        bool up = false;
        for (int i = 0; i < 3000 && !up; ++i) {
            up = ::lstat(socket.c_str(), &st) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << "qxlagent did not create its socket";
    }

    int stopAgent(int signal) {
        ::kill(agent, signal);
        const int code = agenttest::waitExit(agent);
        agent = 0;
        return code;
    }

    // Runs qxlctl with args after the socket option.
    Outcome qxlctl(const std::vector<std::string>& args, const std::string& inFile = "") {
        if (inFile.empty()) {
            const std::pair<pid_t, int> started = startQxlctl(args);
            return finish(started.first, started.second);
        }
        std::vector<std::string> all = {QXLCTL_BINARY, "--config", config, "--timeout", "60"};
        all.insert(all.end(), args.begin(), args.end());
        const int run = ++runs;
        return finish(agenttest::spawn(all, dir.file("ctl.out." + std::to_string(run)), inFile), run);
    }

    // Starts qxlctl with args after the configuration option; finish() it.
    std::pair<pid_t, int> startQxlctl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {QXLCTL_BINARY, "--config", config, "--timeout", "60"};
        all.insert(all.end(), args.begin(), args.end());
        const int run = ++runs;
        return {agenttest::spawn(all, dir.file("ctl.out." + std::to_string(run))), run};
    }

    Outcome finish(pid_t pid, int run) {
        Outcome outcome;
        if (pid == 0)
            return outcome;
        outcome.exitCode = agenttest::waitExit(pid);
        QXL::file2str(dir.file("ctl.out." + std::to_string(run)), outcome.out);
        return outcome;
    }

    agenttest::TempDir dir;
    const std::string config = dir.file("agent.xml");
    const std::string socket = dir.file("agent.sock");
    pid_t agent = 0;
    int runs = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

const std::string NODE = "7c9e6679-7425-45de-9a1b-2c3d4e5f6071";

// qxlagent with the agent test plug-in, its events file, state root, SDK
// folder, node id and operator settings.
class PlugInAgentProcess : public AgentProcess {
protected:
    void SetUp() override {
        AgentProcess::SetUp();
        ASSERT_EQ(0, QXL::str2file(config, agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>")));
    }

    std::string agentConfig(const std::string& plugIns) const {
        return "<qxl-message format=\"1\"><e name=\"agent\">"
               "<e name=\"socket\">agent.sock</e>"
               "<e name=\"events\">events.xml</e>"
               "<e name=\"state\">state</e>"
               "<e name=\"sdk\">" TVLSIM_SDK_DIR "</e>"
               "<e name=\"plugins\">plugins</e>"
               "<e name=\"node\">" + NODE + "</e>"
               "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">4</e></e>"
               "<e name=\"load\">" + plugIns + "</e>"
               "</e><e name=\"data\">"
               "<e name=\"qxp\"><e name=\"configuration\"><e name=\"wait_job\">300000</e></e></e>"
               "<e name=\"agent_ticker\"><e name=\"configuration\"><e name=\"label\">web farm</e></e></e>"
               "</e></qxl-message>";
    }

    std::string agentLog() const {
        std::string log;
        QXL::file2str(dir.file("agent.log"), log);
        return log;
    }

    // The configuration with the test plug-in and `workers` workers.
    std::string withWorkers(int workers) const {
        std::string text = agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>");
        const std::string socketElement = "<e name=\"socket\">agent.sock</e>";
        text.insert(text.find(socketElement) + socketElement.size(),
                    "<e name=\"workers\">" + std::to_string(workers) + "</e>");
        return text;
    }
};

}  // namespace

TEST_F(AgentProcess, ServesQxlctlRequestsAndStopsCleanlyOnSigterm) {
    startAgent();
    struct stat st;
    ASSERT_EQ(0, ::lstat(socket.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    Outcome echo = qxlctl({"test", "echo", "1500=web-01", "1185/1558=a.test", "1185/1558=b.test"});
    EXPECT_EQ(0, echo.exitCode) << echo.out;
    EXPECT_TRUE(contains(echo.out, "<h name=\"code\" value=\"0\"/>")) << echo.out;
    EXPECT_TRUE(contains(echo.out, "<e id=\"1500\">web-01</e>")) << echo.out;
    // Elements the configuration vocabulary knows carry their names.
    EXPECT_TRUE(contains(echo.out, "<e id=\"1185\">  <!-- config -->\n    <e id=\"1558\">a.test</e>  <!-- search_domain -->\n"
                                   "    <e id=\"1558\">b.test</e>  <!-- search_domain -->"))
        << echo.out;

    Outcome progress = qxlctl({"test", "progress", "steps=2"});
    EXPECT_EQ(0, progress.exitCode) << progress.out;
    EXPECT_EQ(0u, progress.out.find(unchecked("test", "progress") + "progress 50% step 1\nprogress 100% step 2\n<?xml"))
        << progress.out;

    // A second agent on the same socket leaves the first one serving.
    EXPECT_EQ(1, agenttest::waitExit(agenttest::spawn({QXLAGENT_BINARY, "--config", config, "--test-dispatcher"}, dir.file("second.out"))));
    const int run = ++runs;
    Outcome direct = finish(agenttest::spawn({QXLCTL_BINARY, "--socket", socket, "test", "echo", "n=1"},
                                  dir.file("ctl.out." + std::to_string(run))),
                            run);
    EXPECT_EQ(0, direct.exitCode) << direct.out;
    EXPECT_TRUE(contains(direct.out, "<e name=\"n\">1</e>")) << direct.out;

    Outcome unknown = qxlctl({"nobody", "list"});
    EXPECT_EQ(1, unknown.exitCode) << unknown.out;
    EXPECT_TRUE(contains(unknown.out, "Unknown operator 'nobody'")) << unknown.out;

    // A request in the message text form, from a file and from standard input.
    const std::string request = dir.file("request.xml");
    ASSERT_EQ(0, QXL::str2file(request, "<qxl-message format=\"1\"><h name=\"target\" value=\"test\"/>"
                                        "<h name=\"command\" value=\"fail\"/>"
                                        "<e name=\"code\">-7</e><e name=\"text\">disk full</e></qxl-message>"));
    ASSERT_EQ(0, ::chmod(request.c_str(), 0600));
    for (const Outcome& failed : {qxlctl({"--xml", request}), qxlctl({"--xml", "-"}, request)}) {
        EXPECT_EQ(1, failed.exitCode) << failed.out;
        EXPECT_TRUE(contains(failed.out, "<h name=\"code\" value=\"-7\"/>")) << failed.out;
        EXPECT_TRUE(contains(failed.out, "<h name=\"text\" value=\"disk full\"/>")) << failed.out;
    }
    // Request files may hold passwords: one group or others can read is not sent.
    for (const mode_t mode : {0644, 0640, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, ::chmod(request.c_str(), mode));
        const Outcome refused = qxlctl({"--xml", request});
        EXPECT_EQ(2, refused.exitCode) << refused.out;
        EXPECT_TRUE(contains(refused.out, "The request file '" + request + "' can be read by group or others, and "
                                          "requests may hold passwords: make it readable by its owner only (chmod 600)"))
            << refused.out;
        EXPECT_FALSE(contains(refused.out, "<h name=\"code\"")) << "nothing was sent: " << refused.out;
    }

    // The key pair holds the secret key: --keygen writes it into no file others can read.
    const std::string keys = dir.file("keys");
    ASSERT_EQ(0, QXL::str2file(keys, ""));
    ASSERT_EQ(0, ::chmod(keys.c_str(), 0644));
    EXPECT_EQ(2, agenttest::waitExit(agenttest::spawn({QXLCTL_BINARY, "--keygen"}, keys)));
    std::string written;
    ASSERT_EQ(0, QXL::file2str(keys, written));
    EXPECT_TRUE(contains(written, "The standard output is a file group or others can read")) << written;
    EXPECT_FALSE(contains(written, "secret_key")) << written;
    ASSERT_EQ(0, ::chmod(keys.c_str(), 0600));
    EXPECT_EQ(0, agenttest::waitExit(agenttest::spawn({QXLCTL_BINARY, "--keygen"}, keys)));
    ASSERT_EQ(0, QXL::file2str(keys, written));
    EXPECT_TRUE(contains(written, "<e name=\"secret_key\">")) << written;

    EXPECT_EQ(0, stopAgent(SIGTERM));
    EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << "the socket file stays behind";
    Outcome gone = qxlctl({"test", "echo"});
    EXPECT_EQ(3, gone.exitCode) << gone.out;

    std::string log;
    ASSERT_EQ(0, QXL::file2str(dir.file("agent.log"), log));
    EXPECT_TRUE(contains(log, "Stopping on signal")) << log;
    // Names of operators and commands are logged, argument values never.
    EXPECT_TRUE(contains(log, "test echo")) << log;
    EXPECT_FALSE(contains(log, "web-01")) << log;
    EXPECT_FALSE(contains(log, "disk full")) << log;
}

TEST_F(AgentProcess, SeveralQxlctlAtOnceWhileOneRequestSleeps) {
    startAgent();
    const pid_t sleeper =
        agenttest::spawn({QXLCTL_BINARY, "--config", config, "test", "sleep", "ms=5000"}, dir.file("sleeper.out"));
    ASSERT_NE(0, sleeper);
    std::vector<std::pair<pid_t, int>> clients;
    for (int i = 0; i < 8; ++i) {
        const int run = ++runs;
        clients.emplace_back(agenttest::spawn({QXLCTL_BINARY, "--config", config, "--timeout", "60", "test", "echo",
                                    "n=" + std::to_string(i)},
                                   dir.file("ctl.out." + std::to_string(run))),
                             run);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        Outcome outcome = finish(clients[i].first, clients[i].second);
        EXPECT_EQ(0, outcome.exitCode) << outcome.out;
        EXPECT_TRUE(contains(outcome.out, "<e name=\"n\">" + std::to_string(i) + "</e>")) << outcome.out;
    }
    // The echoes were served while the sleeping request still ran.
    EXPECT_EQ(0, ::waitpid(sleeper, nullptr, WNOHANG));
    EXPECT_EQ(0, agenttest::waitExit(sleeper));
    EXPECT_EQ(0, stopAgent(SIGINT));
}

// qxlagent frees every connection a client breaks off, wherever in a frame
// and however it ends (also killed in the middle of a 10 MB request): its
// descriptors are back where they were and it serves on.
TEST_F(AgentProcess, ClientsThatBreakOffCostTheAgentNothing) {
    startAgent();
    ASSERT_TRUE(agenttest::callToTheEnd(socket));
    const size_t before = agenttest::openDescriptors(agent);
    auto descriptorsBack = [&] {
        for (int i = 0; i < 3000 && agenttest::openDescriptors(agent) != before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return agenttest::openDescriptors(agent) == before;
    };
    EXPECT_EQ(0, agenttest::breakOffMany(socket, 1000, 4));
    EXPECT_TRUE(descriptorsBack()) << agenttest::openDescriptors(agent) << " open, " << before << " before";
    ASSERT_TRUE(agenttest::killMidRequest(socket));
    EXPECT_TRUE(descriptorsBack()) << agenttest::openDescriptors(agent) << " open, " << before << " before";
    Outcome served = qxlctl({"test", "echo", "n=1"});
    EXPECT_EQ(0, served.exitCode) << served.out;
    EXPECT_TRUE(contains(served.out, "<e name=\"n\">1</e>")) << served.out;
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

// Past its bound of clients (a quarter of its descriptor limit: 32 of 128
// here) qxlagent refuses a new one with a text that says why, logs that
// once for the burst, and takes clients again once one closes.
TEST_F(AgentProcess, PastItsBoundOfClientsTheAgentRefusesNewOnesUntilOneCloses) {
    startAgent(true, 128);
    const size_t bound = 128 / 4;
    std::vector<std::unique_ptr<agenttest::RawClient>> held;
    for (size_t i = 0; i < bound; ++i) {
        held.emplace_back(new agenttest::RawClient(socket));
        QXLAgent::QXLAgentAnswer answer;
        ASSERT_TRUE(held.back()->sendRequest(agenttest::makeRequest("test", "echo")) &&
                    held.back()->receiveAnswer(answer) && !answer.error)
            << i;
    }
    for (int i = 0; i < 10; ++i) {
        agenttest::RawClient refused(socket);
        QXLAgent::QXLAgentAnswer answer;
        ASSERT_TRUE(refused.receiveAnswer(answer)) << i;
        EXPECT_EQ(QXLAgent::ANSWER_BUSY, answer.code) << answer.text;
        EXPECT_TRUE(refused.endsSoon());
    }
    Outcome busy = qxlctl({"test", "echo"});
    EXPECT_NE(0, busy.exitCode) << busy.out;
    EXPECT_TRUE(contains(busy.out, "The agent has as many local clients as it takes at once (32)")) << busy.out;
    // The burst ends with the first client taken a second after its last
    // refusal (clients that come and go at the bound are one burst).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    held.pop_back();
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i)
        again = qxlctl({"test", "echo"}).exitCode == 0;
    EXPECT_TRUE(again);
    std::string log;
    ASSERT_EQ(0, QXL::file2str(dir.file("agent.log"), log));
    EXPECT_EQ(1u, countOf(log, "Refusing new local clients: 32 are connected")) << log;
    EXPECT_EQ(1u, countOf(log, "Taking local clients again")) << log;
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

TEST_F(AgentProcess, BadCommandLinesAndConfigurationsAreRefused) {
    const std::string bad = dir.file("bad.xml");
    ASSERT_EQ(0, QXL::str2file(bad, "<qxl-message format=\"1\"><e name=\"agent\"/></qxl-message>"));
    const std::string badLog = dir.file("bad-log.xml");
    ASSERT_EQ(0, QXL::str2file(badLog, "<qxl-message format=\"1\"><e name=\"agent\">"
                                       "<e name=\"socket\">agent.sock</e>"
                                       "<e name=\"log\"><e name=\"file\">missing/agent.log</e></e>"
                                       "</e></qxl-message>"));
    const std::vector<std::vector<std::string>> agentRuns = {
        {QXLAGENT_BINARY, "--config", badLog},
        {QXLAGENT_BINARY},
        {QXLAGENT_BINARY, "--config", bad},
        {QXLAGENT_BINARY, "--config", dir.file("absent.xml")},
        {QXLAGENT_BINARY, "--config", config, "--unknown"},
    };
    for (const std::vector<std::string>& args : agentRuns) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(2, agenttest::waitExit(agenttest::spawn(args, dir.file("bad.out"))));
    }
    const std::vector<std::vector<std::string>> ctlRuns = {
        {},
        {"test"},
        {"test", "echo", "novalue"},
        {"test", "echo", "0=zero"},
        {"test", "echo", "a//b=x"},
        {"--xml", dir.file("absent.xml")},
        {"test", "echo", "--count", "1"},
        {"--follow"},  // the configuration names no events file
        {"--follow", "--count", "0"},
        {"--follow", "test", "echo"},
    };
    for (const std::vector<std::string>& args : ctlRuns) {
        SCOPED_TRACE(args.empty() ? std::string("no arguments") : args.back());
        EXPECT_EQ(2, qxlctl(args).exitCode);
    }
    // Refusals that say why.
    const std::vector<std::pair<std::vector<std::string>, std::string>> explained = {
        {{"test", ""}, "must not be empty"},
        {{"", "echo"}, "must not be empty"},
        {{"--timeout", "0", "test", "echo"}, "--timeout takes whole seconds from 1 to 86400, not '0'"},
        {{"--timeout", "86401", "test", "echo"}, "not '86401'"},
        {{"--folow"}, "unknown option '--folow'"},
        {{"test", "echo", "--count"}, "option '--count' needs a value"},
    };
    for (const auto& c : explained) {
        SCOPED_TRACE(c.second);
        const Outcome refused = qxlctl(c.first);
        EXPECT_EQ(2, refused.exitCode) << refused.out;
        EXPECT_TRUE(contains(refused.out, c.second)) << refused.out;
    }
}

// A listener of another user on a Unix socket: a child process that takes
// uid and gid 65534 (nobody), binds the socket at path (in a folder that
// user may write) and reports on a pipe, for each connection it took, how
// many bytes came before the client closed it.
class ListenerOfAnotherUser {
public:
    static const uid_t UID = 65534;

    explicit ListenerOfAnotherUser(const std::string& path) {
        int ready[2];
        if (::pipe(m_report) != 0 || ::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(m_report[0]);
            ::close(ready[0]);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            // Bound before it becomes the other user (the test's folders may
            // lie below one only root can enter), listening after: a client
            // sees the credentials of the process that called listen().
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::setgroups(0, nullptr) != 0 || ::setresgid(UID, UID, UID) != 0 || ::setresuid(UID, UID, UID) != 0 ||
                ::listen(s, 8) != 0)
                ::_exit(1);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            for (;;) {
                const int c = ::accept(s, nullptr, nullptr);
                if (c < 0)
                    ::_exit(1);
                uint64_t bytes = 0;
                char buffer[4096];
                ssize_t got;
                while ((got = ::read(c, buffer, sizeof(buffer))) > 0)
                    bytes += static_cast<uint64_t>(got);
                ::close(c);
                if (::write(m_report[1], &bytes, sizeof(bytes)) != sizeof(bytes))
                    ::_exit(1);
            }
        }
        ::close(m_report[1]);
        ::close(ready[1]);
        char byte = 0;
        m_listening = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ListenerOfAnotherUser() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_report[0]);
    }

    bool listening() const { return m_listening; }
    // The bytes the next connection carried (-1: none ended within 10 s).
    long long nextConnection() {
        struct pollfd item = {m_report[0], POLLIN, 0};
        uint64_t bytes = 0;
        if (::poll(&item, 1, 10000) != 1 || ::read(m_report[0], &bytes, sizeof(bytes)) != sizeof(bytes))
            return -1;
        return static_cast<long long>(bytes);
    }

private:
    pid_t m_pid = -1;
    int m_report[2] = {-1, -1};
    bool m_listening = false;
};

// A socket another user listens on, in a folder everybody may write (where
// a socket's name can be foreseen, anyone can be first to bind it): qxlctl
// sees who listens before it sends a byte, refuses (exit 3) with a text that
// names the socket and the listener's uid, and the listener received
// nothing, whether the socket came with --socket or from agent.xml, for a
// request, a request on standard input (which may carry a password) and
// --help. Its own user's agent (and root's) stays reachable.
TEST_F(AgentProcess, QxlctlSendsNothingToASocketOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "listening as another uid needs root";
    // A folder like /tmp: any user may make a file there.
    const std::string shared = dir.file("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0711));
    const std::string taken = shared + "/qxlagent-0-3735928559.sock";
    ListenerOfAnotherUser listener(taken);
    ASSERT_TRUE(listener.listening());
    const std::string named = dir.file("named.xml");
    ASSERT_EQ(0, QXL::str2file(named, "<qxl-message format=\"1\"><e name=\"agent\"><e name=\"socket\">" + taken +
                                          "</e></e></qxl-message>"));
    const std::string request = dir.file("request.xml");
    ASSERT_EQ(0, QXL::str2file(request, "<qxl-message format=\"1\"><h name=\"target\" value=\"test\"/>"
                                        "<h name=\"command\" value=\"echo\"/><e name=\"password\">pw-7Qz-never-shown</e>"
                                        "</qxl-message>"));
    const std::string refusal = "The socket '" + taken + "' is served by uid 65534, neither this user (uid 0) nor "
                                "root: it is not this user's agent, and nothing was sent to it";
    struct Run {
        std::vector<std::string> args;
        std::string in;
    };
    const std::vector<Run> cases = {
        {{QXLCTL_BINARY, "--socket", taken, "test", "echo", "n=1"}, ""},
        {{QXLCTL_BINARY, "--config", named, "test", "echo", "n=1"}, ""},
        {{QXLCTL_BINARY, "--socket", taken, "--xml", "-"}, request},
        {{QXLCTL_BINARY, "--config", named, "--help"}, ""},
    };
    for (const Run& run : cases) {
        SCOPED_TRACE(run.args[1] + " " + run.args[3]);
        const int number = ++runs;
        const int code = agenttest::waitExit(
            agenttest::spawn(run.args, dir.file("ctl.out." + std::to_string(number)), run.in));
        std::string out;
        QXL::file2str(dir.file("ctl.out." + std::to_string(number)), out);
        EXPECT_EQ(3, code) << out;
        EXPECT_TRUE(contains(out, refusal)) << out;
        EXPECT_FALSE(contains(out, "pw-7Qz-never-shown")) << out;
        EXPECT_EQ(0, listener.nextConnection()) << "bytes the listener received";
    }
    startAgent();
    EXPECT_EQ(0, qxlctl({"test", "echo", "n=2"}).exitCode);
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

TEST_F(PlugInAgentProcess, PlugInOperatorsAnswerReportProgressAndFail) {
    startAgent(false);

    Outcome echo = qxlctl({"agent_test", "echo", "1500=web-01", "1185/1558=a.test"});
    EXPECT_EQ(0, echo.exitCode) << echo.out;
    EXPECT_TRUE(contains(echo.out, "<h name=\"code\" value=\"0\"/>\n  <h name=\"error\" value=\"0\"/>")) << echo.out;
    EXPECT_TRUE(contains(echo.out, "<e id=\"1500\">web-01</e>\n  <e id=\"1185\">  <!-- config -->\n"
                                   "    <e id=\"1558\">a.test</e>  <!-- search_domain -->"))
        << echo.out;

    // The help lists the running operators with their commands.
    Outcome help = qxlctl({"--help"});
    EXPECT_EQ(0, help.exitCode) << help.out;
    EXPECT_TRUE(contains(help.out, "ID=VALUE")) << help.out;
    EXPECT_TRUE(contains(help.out, "--xml FILE|-")) << help.out;
    const size_t listed = help.out.find("\n  agent_test: ");
    ASSERT_NE(std::string::npos, listed) << help.out;
    const std::string line = help.out.substr(listed + 1, help.out.find('\n', listed + 1) - listed - 1) + " ";
    for (const char* command : {" echo ", " progress ", " settings ", " sdk "})
        EXPECT_TRUE(contains(line, command)) << command << " in " << line;

    Outcome progress = qxlctl({"agent_test", "progress", "steps=4"});
    EXPECT_EQ(0, progress.exitCode) << progress.out;
    EXPECT_EQ(0u, progress.out.find(unchecked("agent_test", "progress") +
                                    "progress 25% step 1\nprogress 50% step 2\nprogress 75% step 3\n"
                                    "progress 100% step 4\n<?xml"))
        << progress.out;

    // Control characters in what the agent sends never reach the terminal raw:
    // notices are printed escaped, the answer carries them Base64-encoded.
    Outcome escaped = qxlctl({"agent_test", "progress", "steps=1", "label=\x1b]0;title\x07\xc2\x9b" "2J"});
    EXPECT_EQ(0u, escaped.out.find(unchecked("agent_test", "progress") +
                                   "progress 100% \\x1b]0;title\\x07\\u009b2J 1\n<?xml"))
        << escaped.out;
    Outcome failedRaw = qxlctl({"agent_test", "fail", "code=5", "text=\x1b[2Jgone\x7f"});
    EXPECT_EQ(1, failedRaw.exitCode);
    EXPECT_TRUE(contains(failedRaw.out, "<h name=\"text\" enc=\"base64\" value=\"G1sySmdvbmV/\"/>")) << failedRaw.out;
    for (const Outcome* o : {&escaped, &failedRaw})
        for (unsigned char c : o->out)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c) << " in\n" << o->out;

    // The host handed over its settings before the plug-in loaded, and the
    // operator its configuration.
    Outcome settings = qxlctl({"agent_test", "settings"});
    EXPECT_EQ(0, settings.exitCode) << settings.out;
    for (const std::string& expected :
         {"<e name=\"state\">" + dir.file("state") + "</e>", std::string("<e name=\"sdk\">" TVLSIM_SDK_DIR "</e>"),
          "<e name=\"plugins\">" + dir.file("plugins") + "</e>", "<e name=\"node\">" + NODE + "</e>",
          std::string("<e name=\"wait_job\">300000</e>")})
        EXPECT_TRUE(contains(settings.out, expected)) << expected << "\n" << settings.out;

    // The SDK starts from that folder, and the simulated host keeps its state
    // under the configured root.
    Outcome sdk = qxlctl({"agent_test", "sdk"});
    EXPECT_EQ(0, sdk.exitCode) << sdk.out;
    EXPECT_TRUE(contains(sdk.out, "<e name=\"started\">1</e>")) << sdk.out;
    struct stat st;
    EXPECT_EQ(0, ::stat(dir.file("state/local").c_str(), &st)) << "no local server under the state root";

    struct ErrorCase {
        std::vector<std::string> args;
        std::string code;
        std::string text;
    } errors[] = {
        {{"agent_test", "fail", "code=1315", "text=disk full"}, "1315", "disk full"},
        {{"agent_test", "fail", "code=0", "text=gone"}, "0", "gone"},  // an error, whatever its code
        {{"agent_test", "sleep", "ms=soon"}, "400", "ms must be a number from 0 to 60000"},
        {{"agent_test", "reboot"}, "400", "unknown command 'reboot'"},
        {{"nobody", "list"}, "1", "No operator named 'nobody' is running"},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.args[1]);
        Outcome failed = qxlctl(c.args);
        EXPECT_EQ(1, failed.exitCode) << failed.out;
        EXPECT_TRUE(contains(failed.out, "<h name=\"code\" value=\"" + c.code + "\"/>\n  <h name=\"error\" value=\"1\"/>\n"
                                         "  <h name=\"text\" value=\"" + c.text + "\"/>"))
            << failed.out;
    }
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

TEST_F(PlugInAgentProcess, SeveralClientsAreServedWhileALongRequestRuns) {
    startAgent(false);
    const std::string release = dir.file("release");
    const std::pair<pid_t, int> waiter = startQxlctl({"agent_test", "wait", "file=" + release});
    ASSERT_NE(0, waiter.first);
    // The long request runs in its operator before the others are sent.
    bool running = false;
    for (int i = 0; i < 3000 && !running; ++i) {
        std::string out;
        QXL::file2str(dir.file("ctl.out." + std::to_string(waiter.second)), out);
        running = contains(out, "progress 0% waiting");
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running);
    std::vector<std::pair<pid_t, int>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(startQxlctl({"agent_test", i % 2 ? "echo" : "progress", "n=" + std::to_string(i)}));
    for (size_t i = 0; i < clients.size(); ++i) {
        Outcome outcome = finish(clients[i].first, clients[i].second);
        EXPECT_EQ(0, outcome.exitCode) << outcome.out;
        if (i % 2)
            EXPECT_TRUE(contains(outcome.out, "<e name=\"n\">" + std::to_string(i) + "</e>")) << outcome.out;
        else
            EXPECT_EQ(3u, countOf(outcome.out, "progress ")) << outcome.out;
    }
    // All of them were answered while the long request still ran.
    EXPECT_EQ(0, ::waitpid(waiter.first, nullptr, WNOHANG));
    ASSERT_EQ(0, QXL::str2file(release, ""));
    Outcome waited = finish(waiter.first, waiter.second);
    EXPECT_EQ(0, waited.exitCode) << waited.out;
    EXPECT_TRUE(contains(waited.out, "<e name=\"found\">1</e>")) << waited.out;
    EXPECT_EQ(0, stopAgent(SIGINT));
}

// A local client that sends far more sleeping requests than the agent has
// workers, and then leaves, takes the agent from nobody: while the flood
// runs another client is answered as soon as a worker is free (not after
// the flood's requests), and once the flooding client left its requests
// that had not started are dropped (the log says so once) and the agent's
// heap is back where it was.
TEST_F(PlugInAgentProcess, AClientThatFloodsTheAgentAndLeavesTakesItFromNobody) {
    startAgent(false);
    auto heap = [this] {
        const Outcome out = qxlctl({"agent_test", "heap"});
        const size_t at = out.out.find("<e name=\"bytes\">");
        return at == std::string::npos ? -1LL : std::atoll(out.out.c_str() + at + std::strlen("<e name=\"bytes\">"));
    };
    for (int i = 0; i < 3; ++i)
        heap();  // the allocator's caches settle
    const long long before = heap();
    ASSERT_GT(before, 0);
    // 400 requests of a second each, 16 KiB apiece: 50 s of work for 8 workers.
    const std::string filler(16 * 1024, 'f');
    const std::string bytes = agenttest::requestFrames(400, "flood-", [&](int) {
        return agenttest::makeRequest("agent_test", "sleep", {{"ms", "1000"}, {"fill", filler}});
    });
    ASSERT_FALSE(bytes.empty());
    agenttest::RawClient flood(socket);
    ASSERT_TRUE(flood.connected());
    std::thread sender([&] { flood.sendBytes(bytes); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome echo = qxlctl({"agent_test", "echo", "n=" + std::to_string(i)});
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(0, echo.exitCode) << echo.out;
        // A worker is free within a second; generous for a busy machine.
        EXPECT_LT(waited, std::chrono::seconds(4)) << i;
    }
    flood.shutdown();
    sender.join();
    flood.close();
    const auto left = std::chrono::steady_clock::now();
    bool dropped = false;
    for (int i = 0; i < 500 && !dropped; ++i) {
        dropped = contains(agentLog(), "requests of a client that left were dropped before they started");
        if (!dropped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dropped) << agentLog();
    long long after = heap();
    for (int i = 0; i < 50 && after > before + (1LL << 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = heap();
    }
    EXPECT_LE(after, before + (1LL << 20)) << "heap bytes before the flood: " << before;
    // Soon: the flood's requests do not run on for their 50 s.
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(10));
    EXPECT_EQ(1u, countOf(agentLog(), "requests of a client that left")) << agentLog();
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

// A request of the agent test plug-in as one frame.
std::string testFrame(const std::string& id, const std::string& command,
                      std::initializer_list<std::pair<std::string, std::string>> args) {
    QXLAgent::QXLAgentRequest request = agenttest::makeRequest("agent_test", command, args);
    request.id = id;
    std::string text;
    EXPECT_EQ(0, QXLAgent::encode(request, text));
    return agenttest::RawClient::frame(QXLAgent::FRAME_REQUEST, text);
}

// True when nothing came on the client's connection, not even its end.
bool quiet(const agenttest::RawClient& client) {
    struct pollfd item = {client.fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&item, 1, 0) == 0;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unread.
long statusKiB(pid_t pid, const std::string& field) {
    std::string status;
    if (QXL::file2str("/proc/" + std::to_string(pid) + "/status", status) != 0)
        return -1;
    const size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

// A local client that sends twice as many long requests as the agent has
// workers runs half of them at once: another client is answered while all
// of them still run, and once the first left, its requests that had not
// started never start.
TEST_F(PlugInAgentProcess, AClientWithMoreLongRequestsThanWorkersLeavesOthersAWorker) {
    const int workers = 4;
    ASSERT_EQ(0, QXL::str2file(config, withWorkers(workers)));
    startAgent(false);
    const std::string release = dir.file("release");
    agenttest::RawClient holder(socket);
    std::string bytes;
    for (int i = 0; i < 2 * workers; ++i)
        bytes += testFrame("hold-" + std::to_string(i), "wait", {{"file", release}});
    ASSERT_TRUE(holder.sendBytes(bytes));
    auto started = [this] { return countOf(agentLog(), ": agent_test wait"); };
    for (int i = 0; i < 3000 && started() < size_t(workers / 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(size_t(workers / 2), started()) << agentLog();
    // None of the holder's requests can end before the release: the echo
    // is answered by a worker they leave free.
    for (int i = 0; i < workers; ++i) {
        agenttest::RawClient other(socket);
        ASSERT_TRUE(other.sendBytes(testFrame("other", "echo", {{"n", std::to_string(i)}})));
        QXLAgent::QXLAgentAnswer answer;
        ASSERT_TRUE(other.receiveAnswer(answer)) << i;
        EXPECT_EQ(std::to_string(i), agenttest::valueOf(*answer.result, "n"));
    }
    EXPECT_EQ(size_t(workers / 2), started());
    // It leaves; its requests that wait are dropped as the agent sees it go
    // (well before the release), those that run end with the release.
    holder.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(0, QXL::str2file(release, ""));
    const std::string droppedLine = std::to_string(2 * workers - workers / 2) +
                                    " requests of a client that left were dropped before they started";
    bool dropped = false;
    for (int i = 0; i < 3000 && !dropped; ++i) {
        dropped = contains(agentLog(), droppedLine);
        if (!dropped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dropped) << agentLog();
    EXPECT_EQ(0, qxlctl({"agent_test", "echo", "n=after"}).exitCode);
    EXPECT_EQ(0, stopAgent(SIGTERM));
    EXPECT_EQ(size_t(workers / 2), started()) << agentLog();
}

// Connections that stall hold a place or the room of frames still arriving
// only while nobody needs it: once they sent no whole frame for 10 s, a
// 100 KiB request that waited for room takes the room of the frame that
// stalled longest, and a new client the place of the connection that
// stalled longest (each closed as a client that left). A client that waits
// for its running request is never taken for one, nor is any stalled
// connection while there is room.
TEST_F(PlugInAgentProcess, StalledClientsGiveWayToNewOnesAfterTenSeconds) {
    using agenttest::RawClient;
    using namespace QXLAgent;
    startAgent(false, 128);  // 32 clients at once
    const size_t places = 128 / 4;
    const std::string release = dir.file("release");
    // The longest connected: a client whose request runs.
    RawClient waiter(socket);
    ASSERT_TRUE(waiter.sendBytes(testFrame("waiter", "wait", {{"file", release}})));
    unsigned char kind = 0;
    std::string text;
    ASSERT_TRUE(waiter.receive(kind, text));
    ASSERT_EQ(FRAME_PROGRESS, kind);
    // Clients that send nothing, and four that begin a frame of the largest
    // size and stop past the first read: each holds the room of its frame.
    const size_t partials = ARRIVING_FRAMES_BOUND;
    std::vector<std::unique_ptr<RawClient>> idle, partial;
    for (size_t i = 0; i < places - 2 - partials; ++i)
        idle.emplace_back(new RawClient(socket));
    char header[FRAME_HEADER_SIZE];
    putFrameHeader(FRAME_REQUEST, 64u << 20, header);
    for (size_t i = 0; i < partials; ++i) {
        partial.emplace_back(new RawClient(socket));
        ASSERT_TRUE(partial.back()->sendBytes(std::string(header, sizeof(header)) + std::string(128 << 10, 'x'))) << i;
        // Read before the next begins: they stalled in this order.
        int unread = 1;
        for (int w = 0; w < 3000 && unread > 0; ++w)
            if (::ioctl(partial.back()->fd(), SIOCOUTQ, &unread) != 0 || unread > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(0, unread) << i;
    }
    // While they are fresh, a 100 KiB request finds no room: it waits (read
    // no further, not refused), and past the last place a new client is
    // refused.
    RawClient big(socket);
    ASSERT_TRUE(big.sendBytes(testFrame("big", "echo", {{"fill", std::string(100 << 10, 'f')}})));
    {
        RawClient refused(socket);
        QXLAgentAnswer answer;
        ASSERT_TRUE(refused.receiveAnswer(answer));
        EXPECT_EQ(ANSWER_BUSY, answer.code);
        EXPECT_TRUE(contains(answer.text, "as many local clients as it takes at once (32)")) << answer.text;
    }
    EXPECT_TRUE(quiet(big));
    EXPECT_FALSE(contains(agentLog(), "Closing local clients")) << agentLog();
    // Once the frames stalled for 10 s, the one that stalled longest is
    // closed for it: it is read on and answered.
    QXLAgentAnswer bigAnswer;
    ASSERT_TRUE(big.receiveAnswer(bigAnswer));
    EXPECT_FALSE(bigAnswer.error) << bigAnswer.text;
    EXPECT_EQ(size_t(100 << 10), agenttest::valueOf(*bigAnswer.result, "fill").size());
    EXPECT_TRUE(partial[0]->endsSoon());
    for (size_t i = 1; i < partials; ++i)
        EXPECT_TRUE(quiet(*partial[i])) << i;
    // Every place taken again: a new client takes the place of the idle one
    // connected first.
    idle.emplace_back(new RawClient(socket));
    {
        RawClient fresh(socket);
        ASSERT_TRUE(fresh.sendBytes(testFrame("fresh", "echo", {{"n", "1"}})));
        QXLAgentAnswer answer;
        ASSERT_TRUE(fresh.receiveAnswer(answer));
        EXPECT_EQ("1", agenttest::valueOf(*answer.result, "n")) << answer.text;
    }
    EXPECT_TRUE(idle[0]->endsSoon());
    EXPECT_TRUE(quiet(*idle[1]));
    ASSERT_EQ(0, QXL::str2file(release, ""));
    QXLAgentAnswer waited;
    ASSERT_TRUE(waiter.receiveAnswer(waited));
    EXPECT_EQ("1", agenttest::valueOf(*waited.result, "found"));
    const std::string log = agentLog();
    EXPECT_EQ(1u, countOf(log, "Closing local clients that sent no whole request for 10 s: the agent has as many "
                               "clients as it takes at once (32)"))
        << log;
    EXPECT_EQ(1u, countOf(log, "Closing local clients that sent no whole request for 10 s: their requests hold"))
        << log;
    EXPECT_EQ(1u, countOf(log, "Reading local clients no further for now: a request of 102")) << log;
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

// Frames of the largest size that wait for a worker hold the agent under
// its bounds: its resident size grows by no more than the bytes it keeps for
// requests waiting and still arriving, however many such frames clients
// send (what they send beyond stays in their sockets), and a client read no
// further is read on and answered once workers are free, never refused.
TEST_F(PlugInAgentProcess, FramesOfTheLargestSizeHoldTheAgentUnderItsBounds) {
    using agenttest::RawClient;
    using namespace QXLAgent;
    const int workers = 4;
    ASSERT_EQ(0, QXL::str2file(config, withWorkers(workers)));
    startAgent(false);
    const std::string release = dir.file("release");
    // Every worker waits: two clients, each running half of them.
    std::vector<std::unique_ptr<RawClient>> waiters;
    for (int w = 0; w < 2; ++w) {
        waiters.emplace_back(new RawClient(socket));
        ASSERT_TRUE(waiters.back()->sendBytes(testFrame("w1", "wait", {{"file", release}}) +
                                              testFrame("w2", "wait", {{"file", release}})));
    }
    for (int i = 0; i < 3000 && countOf(agentLog(), ": agent_test wait") < size_t(workers); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(size_t(workers), countOf(agentLog(), ": agent_test wait")) << agentLog();
    const long before = statusKiB(agent, "VmRSS");
    ASSERT_GT(before, 0);

    // Clients of two frames of junk of the largest size each, one after the
    // other once the agent reads no more of the last (so that no more of
    // their frames arrive at once than the room of frames arriving takes).
    const size_t text = 64u << 20;
    const QXLAgentLocalBounds bounds = QXLAgentLocalBounds::of(workers, 0, text, 0);
    const std::string junk = RawClient::frame(FRAME_REQUEST, std::string(text, 'x'));
    const int clients = 6, each = 2;
    std::vector<std::unique_ptr<RawClient>> senders;
    std::vector<std::thread> sending;
    std::atomic<size_t> sent{0};
    for (int c = 0; c < clients; ++c) {
        senders.emplace_back(new RawClient(socket));
        RawClient* client = senders.back().get();
        sending.emplace_back([client, &junk, &sent] {
            for (int f = 0; f < each; ++f)
                for (size_t done = 0; done < junk.size();) {
                    const ssize_t put = ::send(client->fd(), junk.data() + done,
                                               std::min(junk.size() - done, size_t(1) << 20), MSG_NOSIGNAL);
                    if (put <= 0)
                        return;
                    done += static_cast<size_t>(put);
                    sent += static_cast<size_t>(put);
                }
        });
        for (size_t i = 0, last = 0; i < 120 && (last != sent.load() || last == 0); ++i) {
            last = sent.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    const long peak = statusKiB(agent, "VmHWM");
    // What the serving core keeps, and an eighth more for the allocator's
    // rounding (a 64 MiB + 5 bytes buffer takes 33 huge pages) and the freed
    // buffers it keeps for a while.
    const size_t kept = bounds.waitingBytes + bounds.arrivingBytes + clients * 2 * bounds.readRoom;
    EXPECT_LE(size_t(peak - before) * 1024, kept + kept / 8)
        << "resident " << before << " KiB before, " << peak << " KiB at most; " << sent.load() / (1 << 20)
        << " MiB sent";
    EXPECT_LT(sent.load(), size_t(clients * each) * junk.size());

    // The first client (its second frame waits for its first) and the last
    // (read no further while the others' frames wait) are served once the
    // workers are free; the others leave.
    ASSERT_EQ(0, QXL::str2file(release, ""));
    for (int c = 1; c < clients - 1; ++c)
        senders[c]->shutdown();
    for (std::thread& t : sending)
        t.join();
    for (int c : {0, clients - 1})
        for (int f = 0; f < each; ++f) {
            QXLAgentAnswer answer;
            ASSERT_TRUE(senders[c]->receiveAnswer(answer)) << c << " " << f;
            EXPECT_EQ(ANSWER_BAD_REQUEST, answer.code) << answer.text;
        }
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

// The agent's socket as a client without the client library sees it: one
// connection carries several requests at once (a blocked one does not hold
// up the next), progress comes before its answer, malformed frames are
// refused and an oversized one drops the connection; a client that never
// reads is dropped at its bound while the others are served, and a client
// that leaves mid-request harms nobody.
TEST_F(PlugInAgentProcess, RawFramesOnTheSocket) {
    using agenttest::RawClient;
    using namespace QXLAgent;
    startAgent(false);
    const std::string release = dir.file("release");
    auto request = [](const std::string& id, const std::string& command,
                      std::initializer_list<std::pair<std::string, std::string>> args) {
        QXLAgentRequest r = agenttest::makeRequest("agent_test", command, args);
        r.id = id;
        std::string text;
        EXPECT_EQ(0, encode(r, text));
        return RawClient::frame(FRAME_REQUEST, text);
    };

    RawClient one(socket);
    ASSERT_TRUE(one.connected());
    ASSERT_TRUE(one.sendBytes(request("w", "wait", {{"file", release}}) + request("p", "progress", {{"steps", "3"}}) +
                              request("e", "echo", {{"n", "1"}}) + RawClient::frame('z', "x") +
                              RawClient::frame(FRAME_REQUEST, "not a message")));
    std::map<std::string, int> notices;
    std::map<std::string, QXLAgentAnswer> answers;
    int refused = 0;
    unsigned char kind = 0;
    std::string text;
    while (answers.size() < 2 || refused < 2 || notices["w"] < 1) {
        ASSERT_TRUE(one.receive(kind, text)) << answers.size() << " answers, " << refused << " refused";
        if (kind == FRAME_PROGRESS) {
            QXLAgentProgress notice;
            ASSERT_EQ(0, decode(text, notice));
            EXPECT_EQ(0u, answers.count(notice.id)) << "a notice of " << notice.id << " after its answer";
            ++notices[notice.id];
            continue;
        }
        ASSERT_EQ(FRAME_ANSWER, kind);
        QXLAgentAnswer answer;
        ASSERT_EQ(0, decode(text, answer));
        if (answer.id.empty()) {
            EXPECT_EQ(ANSWER_BAD_REQUEST, answer.code);
            ++refused;
        } else {
            answers[answer.id] = answer;
        }
    }
    EXPECT_EQ(3, notices["p"]);
    EXPECT_FALSE(answers["p"].error) << answers["p"].text;
    EXPECT_EQ("1", agenttest::valueOf(*answers["e"].result, "n"));
    EXPECT_EQ(0u, answers.count("w")) << "the blocked request was answered before it was released";

    // A client that never reads, owed more than its bound; and one that leaves
    // while its request waits.
    RawClient deaf(socket);
    ASSERT_TRUE(deaf.connected());
    const std::string big(1 << 20, 'b');
    int sent = 0;
    while (sent < 40 && deaf.sendBytes(request("d" + std::to_string(sent), "echo", {{"big", big}})))
        ++sent;
    {
        RawClient leaving(socket);
        ASSERT_TRUE(leaving.sendBytes(request("l", "wait", {{"file", release}})));
        unsigned char k = 0;
        std::string t;
        ASSERT_TRUE(leaving.receive(k, t));  // its request runs: the "waiting" notice
        EXPECT_EQ(FRAME_PROGRESS, k);
    }
    Outcome echo = qxlctl({"agent_test", "echo", "n=2"});
    EXPECT_EQ(0, echo.exitCode) << echo.out;
    int deafAnswers = 0;
    while (deaf.receive(kind, text))
        deafAnswers += kind == FRAME_ANSWER;
    EXPECT_TRUE(deaf.ended());
    EXPECT_LT(deafAnswers, sent);

    ASSERT_EQ(0, QXL::str2file(release, ""));
    QXLAgentAnswer waited;
    ASSERT_TRUE(one.receiveAnswer(waited));
    EXPECT_EQ("w", waited.id);
    EXPECT_EQ("1", agenttest::valueOf(*waited.result, "found"));

    // A frame larger than any message: an error answer, then the end.
    RawClient huge(socket);
    ASSERT_TRUE(huge.sendBytes(std::string("q\xff\xff\xff\xff", 5)));
    QXLAgentAnswer tooLarge;
    ASSERT_TRUE(huge.receiveAnswer(tooLarge));
    EXPECT_EQ(ANSWER_BAD_REQUEST, tooLarge.code);
    EXPECT_TRUE(huge.endsSoon());

    EXPECT_EQ(0, qxlctl({"agent_test", "echo", "n=3"}).exitCode);
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

TEST_F(PlugInAgentProcess, PostedEventsReachTheEventsFileThatQxlctlFollows) {
    startAgent(false);
    Outcome followed = qxlctl({"--follow", "--count", "2"});
    EXPECT_EQ(0, followed.exitCode) << followed.out;
    EXPECT_EQ(2u, countOf(followed.out, "<?xml")) << followed.out;
    EXPECT_EQ(2u, countOf(followed.out, "<e name=\"label\">web farm</e>")) << followed.out;
    EXPECT_TRUE(contains(followed.out, "flags=\"32\"")) << followed.out;
    // Ticks come in order, one record each.
    const size_t first = followed.out.find("<e name=\"tick\">");
    ASSERT_NE(std::string::npos, first) << followed.out;
    const int tick = std::atoi(followed.out.c_str() + first + std::strlen("<e name=\"tick\">"));
    EXPECT_TRUE(contains(followed.out, "<e name=\"tick\">" + std::to_string(tick + 1) + "</e>")) << followed.out;
    EXPECT_EQ(0, stopAgent(SIGTERM));

    std::string events;
    ASSERT_EQ(0, QXL::file2str(dir.file("events.xml"), events));
    EXPECT_TRUE(contains(events, followed.out)) << events;
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("events.xml").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // Nothing more comes once the agent stopped.
    EXPECT_EQ(3, qxlctl({"--follow", "--count", "1", "--timeout", "2"}).exitCode);
    // A subscription that can never come is refused at once, not waited for.
    const std::vector<std::pair<std::string, std::string>> never = {
        {"agent_tset", "'agent_tset' names no operator or event kind"},
        {"agent_tset/post", "names no operator or event kind"},
        {"qxl_event/env_stat", "names no event kind: the kinds are qxl_event/env_status"},
    };
    for (const auto& c : never) {
        const Outcome refused = qxlctl({"--follow", "--only", c.first, "--count", "1", "--timeout", "60"});
        EXPECT_EQ(2, refused.exitCode) << refused.out;
        EXPECT_TRUE(contains(refused.out, c.second)) << refused.out;
    }
}

namespace {

// The record "agent_test post" writes for one event.
std::string postedRecord(const std::string& label, int seq) {
    QXLAgent::MessageSP message = QXLAgent::newMessage();
    message->setFlags(QXL::QXLMessage::FLAG_EVENT);
    message->setSubscriptionName("agent_test/post");
    QXL::QXLMessageIterator it(message.get());
    it.putValue(label, std::string("label"));
    it.putValue(std::to_string(seq), std::string("seq"));
    return message->toString();
}

// "label seq" of each record of "agent_test post" among records.
std::vector<std::string> postsOf(const std::vector<std::string>& records) {
    std::vector<std::string> posts;
    for (const std::string& record : records)
        if (contains(record, "subscription=\"agent_test/post\""))
            posts.push_back(agenttest::recordValue(record, "label") + " " + agenttest::recordValue(record, "seq"));
    return posts;
}

}  // namespace

// Clients post at once, each on its own worker thread, past a small bound
// while `qxlctl --follow`, started before, follows the file: the agent rotates
// it once, every record lies whole in exactly one of events.xml and
// events.xml.1, and the follower prints every post, each client's in order.
TEST_F(PlugInAgentProcess, PostsPastTheBoundAreKeptWholeAcrossTheRotationAndQxlctlFollowsIntoTheNewFile) {
    const int clients = 4, perClient = 150;
    long long total = 0;
    for (int c = 0; c < clients; ++c)
        for (int seq = 1; seq <= perClient; ++seq)
            total += static_cast<long long>(postedRecord("c" + std::to_string(c), seq).size());
    const long long limit = total * 2 / 3;  // one rotation, with room for the ticker's records
    std::string text = agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>");
    const std::string events = "<e name=\"events\">events.xml</e>";
    text.replace(text.find(events), events.size(),
                 events + "<e name=\"events_limit\">" + std::to_string(limit) + "</e>");
    ASSERT_EQ(0, QXL::str2file(config, text));
    startAgent(false);
    ASSERT_EQ(0, qxlctl({"agent_test", "post", "label=before"}).exitCode);

    const std::pair<pid_t, int> follower =
        startQxlctl({"--follow", "--only", "agent_test/post", "--count", std::to_string(clients * perClient)});
    ASSERT_TRUE(agenttest::waitUntilFollowing(follower.first, dir.file("events.xml")));
    std::vector<std::pair<pid_t, int>> posting;
    for (int c = 0; c < clients; ++c)
        posting.push_back(startQxlctl(
            {"agent_test", "post", "label=c" + std::to_string(c), "count=" + std::to_string(perClient)}));
    for (const auto& p : posting) {
        const Outcome posted = finish(p.first, p.second);
        EXPECT_EQ(0, posted.exitCode) << posted.out;
        EXPECT_TRUE(contains(posted.out, ">" + std::to_string(perClient) + "<")) << posted.out;
    }
    const Outcome followed = finish(follower.first, follower.second);
    EXPECT_EQ(0, followed.exitCode) << followed.out;
    EXPECT_EQ(0, stopAgent(SIGTERM));

    const agenttest::EventRecords old = agenttest::recordsOfFile(dir.file("events.xml.1"));
    const agenttest::EventRecords now = agenttest::recordsOfFile(dir.file("events.xml"));
    EXPECT_TRUE(old.whole);
    EXPECT_TRUE(now.whole);
    ASSERT_FALSE(old.records.empty()) << "not rotated";
    struct stat st;
    for (const char* name : {"events.xml", "events.xml.1"}) {
        ASSERT_EQ(0, ::stat(dir.file(name).c_str(), &st));
        EXPECT_LE(st.st_size, limit) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777u) << name;
    }
    std::multiset<std::string> stored;
    for (const auto* file : {&old, &now})
        for (const std::string& post : postsOf(file->records))
            stored.insert(post);
    std::multiset<std::string> expected = {"before 1"};
    for (int c = 0; c < clients; ++c)
        for (int seq = 1; seq <= perClient; ++seq)
            expected.insert("c" + std::to_string(c) + " " + std::to_string(seq));
    EXPECT_TRUE(stored == expected) << "every post in exactly one of the two files";

    const agenttest::EventRecords seen = agenttest::recordsOf(followed.out);
    EXPECT_TRUE(seen.whole) << followed.out;
    std::vector<int> next(clients, 1);
    for (const std::string& post : postsOf(seen.records)) {
        const int c = std::atoi(post.c_str() + 1);
        ASSERT_TRUE(post[0] == 'c' && c >= 0 && c < clients) << post;
        EXPECT_EQ("c" + std::to_string(c) + " " + std::to_string(next[c]), post);
        ++next[c];
    }
    EXPECT_EQ(std::vector<int>(clients, perClient + 1), next);
}

// A reload that sets a bound applies it from the next post: the file that
// grew under the default bound is rotated, and from then on no file passes
// the new one.
TEST_F(PlugInAgentProcess, AReloadedBoundAppliesFromTheNextPost) {
    startAgent(false);
    ASSERT_EQ(0, qxlctl({"agent_test", "post", "label=default", "count=100"}).exitCode);
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("events.xml").c_str(), &st));
    ASSERT_GT(st.st_size, 8192);
    EXPECT_NE(0, ::stat(dir.file("events.xml.1").c_str(), &st));

    std::string text = agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>");
    const std::string events = "<e name=\"events\">events.xml</e>";
    text.replace(text.find(events), events.size(), events + "<e name=\"events_limit\">4096</e>");
    ASSERT_EQ(0, QXL::str2file(config, text));
    ASSERT_EQ(0, ::kill(agent, SIGHUP));
    for (int i = 0; i < 3000 && !contains(agentLog(), "Reloaded the configuration"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(contains(agentLog(), "Reloaded the configuration")) << agentLog();

    ASSERT_EQ(0, qxlctl({"agent_test", "post", "label=bounded", "count=100"}).exitCode);

    // A FIFO in the file's place that nobody writes: the reload refuses it at
    // once and TERM still stops the agent (both are taken on one thread).
    ASSERT_EQ(0, ::rename(config.c_str(), (config + ".kept").c_str()));
    ASSERT_EQ(0, ::mkfifo(config.c_str(), 0600));
    ASSERT_EQ(0, ::kill(agent, SIGHUP));
    const std::string refused = "Can't reload the configuration, the running one is kept: The configuration '" +
                                config + "' is not a regular file";
    for (int i = 0; i < 3000 && !contains(agentLog(), refused); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(contains(agentLog(), refused)) << agentLog();
    EXPECT_EQ(0, stopAgent(SIGTERM));
    for (const char* name : {"events.xml", "events.xml.1"}) {
        ASSERT_EQ(0, ::stat(dir.file(name).c_str(), &st)) << name;
        EXPECT_LE(st.st_size, 4096) << name;
        const agenttest::EventRecords file = agenttest::recordsOfFile(dir.file(name));
        EXPECT_TRUE(file.whole) << name;
        for (const std::string& post : postsOf(file.records))
            EXPECT_EQ(0u, post.find("bounded ")) << name << ": " << post;
    }
    // The last post is the last record of the file.
    const agenttest::EventRecords now = agenttest::recordsOfFile(dir.file("events.xml"));
    ASSERT_FALSE(postsOf(now.records).empty());
    EXPECT_EQ("bounded 100", postsOf(now.records).back());
}

TEST_F(PlugInAgentProcess, StopsCleanlyLeavingNothingBehind) {
    startAgent(false);
    EXPECT_EQ(0, qxlctl({"agent_test", "echo"}).exitCode);
    // A second agent on the served socket gives up before starting any plug-in.
    EXPECT_EQ(1, agenttest::waitExit(agenttest::spawn({QXLAGENT_BINARY, "--config", config}, dir.file("second.out"))));
    EXPECT_EQ(1u, countOf(agentLog(), "The agent test plug-in starts")) << agentLog();
    EXPECT_EQ(0, qxlctl({"agent_test", "echo"}).exitCode);
    EXPECT_EQ(0, stopAgent(SIGTERM));
    struct stat st;
    EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << "the socket file stays behind";
    const std::string log = agentLog();
    // In order: the operators stop, then the plug-in ends, then the host.
    const size_t test = log.find("Stopped the operator 'agent_test'");
    const size_t ticker = log.find("Stopped the operator 'agent_ticker'");
    const size_t fini = log.find("The agent test plug-in ends");
    const size_t stopped = log.find("qxlagent main: Stopped");
    EXPECT_NE(std::string::npos, test) << log;
    EXPECT_NE(std::string::npos, ticker) << log;
    EXPECT_NE(std::string::npos, fini) << log;
    EXPECT_NE(std::string::npos, stopped) << log;
    EXPECT_LT(std::max(test, ticker), fini) << log;
    EXPECT_LT(fini, stopped) << log;
    EXPECT_FALSE(contains(log, "timer handlers are left")) << log;
    EXPECT_FALSE(contains(log, "warning")) << log;
    EXPECT_EQ(1u, countOf(log, "error")) << log;  // the second agent's refusal
    EXPECT_TRUE(contains(log, "Another agent serves the socket")) << log;
}

// qxlagent opens its events file and its log file only where they are its
// own: each object planted at either path, or a folder others can write,
// ends the start (exit 2) with a text naming it, before anything is written
// where a link points or made where a dangling one does; a log file of its
// own with another mode is made 0600.
TEST_F(AgentProcess, PlantedEventsAndLogFilesEndTheStartAndChangeNothing) {
    const bool root = ::geteuid() == 0;
    const std::string secret = dir.file("secret");
    ASSERT_EQ(0, QXL::str2file(secret, "only root reads this\n"));
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    struct Planted {
        const char* what;
        std::function<void(const std::string& path)> plant;
        const char* says;
        bool needsRoot;
    };
    const std::vector<Planted> planted = {
        {"a link to a file only root may read",
         [&](const std::string& path) { ASSERT_EQ(0, ::symlink(secret.c_str(), path.c_str())); }, "is a link", false},
        {"a dangling link",
         [&](const std::string& path) { ASSERT_EQ(0, ::symlink((secret + ".made").c_str(), path.c_str())); },
         "is a link", false},
        {"a folder", [](const std::string& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); },
         "neither a regular file nor a FIFO", false},
        {"a FIFO nobody reads", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
         "is a FIFO nobody reads", false},
        {"a file of another user",
         [](const std::string& path) {
             ASSERT_EQ(0, QXL::str2file(path, ""));
             ASSERT_EQ(0, ::chown(path.c_str(), 4242, 4242));
         },
         "belongs to uid 4242", true},
        {"in a folder everybody may write",
         [](const std::string& path) { ASSERT_EQ(0, ::chmod(path.substr(0, path.rfind('/')).c_str(), 01777)); },
         "its folder can be written by others (mode 1777)", false},
    };
    for (const char* key : {"events", "log"}) {
        for (const Planted& p : planted) {
            SCOPED_TRACE(std::string(key) + ": " + p.what);
            if (p.needsRoot && !root)
                continue;
            const std::string folder = dir.file(std::string(key) + "-" + std::to_string(&p - planted.data()));
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
            const std::string path = folder + "/file";
            p.plant(path);
            const std::string element = std::string(key) == "events"
                                            ? "<e name=\"events\">" + path + "</e>"
                                            : "<e name=\"log\"><e name=\"file\">" + path + "</e></e>";
            const std::string own = dir.file("planted.xml");
            ASSERT_EQ(0, QXL::str2file(own, "<qxl-message format=\"1\"><e name=\"agent\">"
                                            "<e name=\"socket\">agent.sock</e>" + element + "</e></qxl-message>"));
            EXPECT_EQ(2, agenttest::waitExit(agenttest::spawn({QXLAGENT_BINARY, "--config", own, "--test-dispatcher"},
                                                              dir.file("planted.out"))));
            std::string out;
            QXL::file2str(dir.file("planted.out"), out);
            EXPECT_TRUE(contains(out, p.says)) << out;
            EXPECT_TRUE(contains(out, path)) << out;
            std::string kept;
            EXPECT_EQ(0, QXL::file2str(secret, kept));
            EXPECT_EQ("only root reads this\n", kept);
            struct stat st;
            EXPECT_NE(0, ::lstat((secret + ".made").c_str(), &st)) << "nothing made where a link points";
            EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << "the agent never served";
        }
    }

    // Its own log file of mode 0644: taken, made 0600.
    ASSERT_EQ(0, QXL::str2file(dir.file("agent.log"), ""));
    ASSERT_EQ(0, ::chmod(dir.file("agent.log").c_str(), 0644));
    startAgent();
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("agent.log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    EXPECT_EQ(0, stopAgent(SIGTERM));
}

// A FIFO as the events file, whose reader stops reading: posts never wait
// for it (what it cannot take is dropped and counted, the run logged), the
// agent stops at once on SIGTERM, and what its reader gets are whole records.
TEST_F(PlugInAgentProcess, AnEventsFifoWhoseReaderStopsHoldsNeitherPostsNorTheStop) {
    std::string text = agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>");
    const std::string events = "<e name=\"events\">events.xml</e>";
    text.replace(text.find(events), events.size(), "<e name=\"events\">events.fifo</e>");
    ASSERT_EQ(0, QXL::str2file(config, text));
    const std::string fifo = dir.file("events.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    startAgent(false);
    // Far more than the FIFO holds, while nobody reads.
    const Outcome posted = qxlctl({"agent_test", "post", "label=stuck", "count=5000"});
    EXPECT_EQ(0, posted.exitCode) << posted.out;
    EXPECT_TRUE(contains(posted.out, "<e name=\"posted\">5000</e>")) << posted.out;
    EXPECT_EQ(0, qxlctl({"agent_test", "echo"}).exitCode) << "the agent serves on";
    EXPECT_EQ(0, stopAgent(SIGTERM));
    EXPECT_TRUE(contains(agentLog(), "Dropping posted records: the events file '" + fifo + "' is a FIFO that is full"))
        << agentLog();
    std::string read;
    char buffer[65536];
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
        read.append(buffer, static_cast<size_t>(got));
    ::close(reader);
    const agenttest::EventRecords records = agenttest::recordsOf(read);
    EXPECT_TRUE(records.whole);
    const std::vector<std::string> posts = postsOf(records.records);
    ASSERT_FALSE(posts.empty());
    ASSERT_LT(posts.size(), 5000u);
    for (size_t i = 0; i < posts.size(); ++i)
        EXPECT_EQ("stuck " + std::to_string(i + 1), posts[i]) << "the first ones, in order";
}

TEST_F(PlugInAgentProcess, APlugInThatCannotStartStopsTheAgent) {
    ASSERT_EQ(0, QXL::str2file(config, agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>"
                                                   "<e name=\"plugin\">missing.so</e>")));
    EXPECT_EQ(1, agenttest::waitExit(agenttest::spawn({QXLAGENT_BINARY, "--config", config}, dir.file("agent.out"))));
    std::string out;
    QXL::file2str(dir.file("agent.out"), out);
    EXPECT_TRUE(contains(out, "Can't start the plug-in '" + dir.file("missing.so") + "'")) << out;
    // The plug-in that did load was ended again.
    EXPECT_TRUE(contains(agentLog(), "The agent test plug-in ends")) << agentLog();
    struct stat st;
    EXPECT_NE(0, ::lstat(socket.c_str(), &st));
}

namespace {

// qxlagent with the agent test plug-in and then the product's basic plug-in
// (QXPBasicFunctionality) on a simulated host seeded with VMs. The test
// plug-in, loaded first, ends last and logs what the product left registered.
class ProductAgentProcess : public PlugInAgentProcess {
protected:
    void SetUp() override {
        PlugInAgentProcess::SetUp();
        ASSERT_EQ(0, QXL::str2file(config, agentConfig("<e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>"
                                                       "<e name=\"plugin\">" BASIC_PLUGIN "</e>")));
    }

    // Adds the named VMs to the simulated host's state with the seeding tool;
    // their ids, in order.
    std::vector<std::string> seed(const std::vector<std::string>& names) {
        const std::string out = dir.file("seed.out." + std::to_string(++runs));
        std::vector<std::string> ids = agenttest::seedHost(TVLSIM_SEED_BINARY, dir.file("state"), names, out);
        EXPECT_EQ(names.size(), ids.size()) << out;
        return ids;
    }

    // Asks, all at once, for the process list of each VM; the code the
    // product's process monitor answered for each.
    std::vector<std::string> processCodes(const std::vector<std::string>& vms) {
        // The framework's computer manager starts the SDK for the product's
        // functionals; the plug-in kit's process monitor does not start it.
        EXPECT_EQ(0, qxlctl({"agent_test", "host"}).exitCode);
        std::vector<std::pair<pid_t, int>> clients;
        for (const std::string& vm : vms)
            clients.push_back(startQxlctl({"agent_test", "processes", "vm=" + vm}));
        std::vector<std::string> codes;
        for (const auto& client : clients) {
            Outcome outcome = finish(client.first, client.second);
            EXPECT_EQ(0, outcome.exitCode) << outcome.out;
            const size_t at = outcome.out.find("<e name=\"code\">");
            codes.push_back(at == std::string::npos
                                ? std::string("none")
                                : outcome.out.substr(at + 15, outcome.out.find('<', at + 15) - at - 15));
        }
        return codes;
    }
};

TEST_F(ProductAgentProcess, RegistersTheProductsFunctionalsAndEndsWithNothingLeftRegistered) {
    startAgent(false);
    Outcome registered = qxlctl({"agent_test", "registered"});
    EXPECT_EQ(0, registered.exitCode) << registered.out;
    for (const char* factory : {"qxl/EnvM/talvane", "qxl/ComputerM/talvane", "qxp/EnvM/talvane",
                                "qxp/ComputerM/talvane", "qxp/ProcessMonitor/talvane", "auth/"})
        EXPECT_TRUE(contains(registered.out, "<e name=\"factory\">" + std::string(factory))) << factory << "\n"
                                                                                               << registered.out;

    // The functionals work in the agent: the host as the simulator describes it.
    Outcome host = qxlctl({"agent_test", "host"});
    EXPECT_EQ(0, host.exitCode) << host.out;
    EXPECT_TRUE(contains(host.out, "<e name=\"cpu_model\">Simulated CPU @ 2.40GHz</e>")) << host.out;
    EXPECT_TRUE(contains(host.out, "<e name=\"cpu_count\">4</e>")) << host.out;

    EXPECT_EQ(0, stopAgent(SIGTERM));
    const std::string log = agentLog();
    EXPECT_TRUE(contains(log, "The agent test plug-in ends; functionals left registered: none")) << log;
    const size_t productEnded = log.find("Ended the plug-in " BASIC_PLUGIN);
    EXPECT_NE(std::string::npos, productEnded) << log;
    EXPECT_LT(productEnded, log.find("The agent test plug-in ends")) << log;
    // The host and the plug-ins' entries ran without a complaint.
    for (const char* complaint : {"warning qxlagent", "warning QXL ", "warning agent_test_plugin", "error   "})
        EXPECT_FALSE(contains(log, complaint)) << complaint << "\n" << log;
}

TEST_F(ProductAgentProcess, ARestartOnTheSameStateFindsTheHostsVMsAgain) {
    std::vector<std::string> vms = seed({"web-01", "db-01"});
    ASSERT_EQ(2u, vms.size());
    const std::string unknown = "{0e5d2a4c-8f3b-4c71-9a26-5b8e1d7f3c90}";
    startAgent(false);
    // 317: the product's process monitor knows no VM of that id.
    EXPECT_EQ((std::vector<std::string>{"0", "0", "317"}), processCodes({vms[0], vms[1], unknown}));
    EXPECT_EQ(0, stopAgent(SIGTERM));

    // A VM added while no agent ran, then the same state under a new agent.
    const std::vector<std::string> more = seed({"build-01"});
    ASSERT_EQ(1u, more.size());
    vms.push_back(more[0]);
    startAgent(false);
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0", "317"}), processCodes({vms[0], vms[1], vms[2], unknown}));
    EXPECT_EQ(0, stopAgent(SIGINT));
    EXPECT_TRUE(contains(agentLog(), "functionals left registered: none")) << agentLog();
}

}  // namespace

namespace {

// Agents on loopback that reach each other as peers, each with the agent
// test plug-in, its own socket, node id and key pair (made by qxlctl --keygen).
class PeerAgentProcesses : public ::testing::Test {
protected:
    struct Agent {
        std::string name;
        std::string node;
        std::string keys;       // the two key elements qxlctl --keygen printed
        std::string publicKey;  // its public key element
        std::string secretKey;  // the secret key itself
        std::string secretText;  // as its element holds it
        int port = 0;
        pid_t pid = 0;
    };

    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    void TearDown() override {
        for (Agent* agent : {&a, &b})
            if (agent->pid != 0) {
                ::kill(agent->pid, SIGKILL);
                ::waitpid(agent->pid, nullptr, 0);
            }
    }

    // The text of the element that opens text at its start.
    static std::string elementText(const std::string& element) {
        const size_t start = element.find('>') + 1;
        return element.substr(start, element.find("</e>") - start);
    }

    static std::string unescaped(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            const char* const entities[][2] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
            bool replaced = false;
            for (const auto& entity : entities)
                if (!replaced && text.compare(i, std::strlen(entity[0]), entity[0]) == 0) {
                    out += entity[1];
                    i += std::strlen(entity[0]) - 1;
                    replaced = true;
                }
            if (!replaced)
                out += text[i];
        }
        return out;
    }

    void make(Agent& agent, const std::string& name, const std::string& node) {
        agent.name = name;
        agent.node = node;
        agent.port = agenttest::freeLoopbackPort();
        ASSERT_NE(0, agent.port);
        const std::string out = dir.file(name + ".keys");
        ASSERT_EQ(0, agenttest::waitExit(agenttest::spawn({QXLCTL_BINARY, "--keygen"}, out)));
        ASSERT_EQ(0, QXL::file2str(out, agent.keys));
        const size_t split = agent.keys.find('\n');
        ASSERT_NE(std::string::npos, split) << agent.keys;
        agent.publicKey = agent.keys.substr(0, split);
        ASSERT_EQ(0u, agent.publicKey.find("<e name=\"public_key\">")) << agent.keys;
        const size_t at = agent.keys.find("<e name=\"secret_key\">");
        ASSERT_NE(std::string::npos, at) << agent.keys;
        agent.secretText = elementText(agent.keys.substr(at));
        agent.secretKey = unescaped(agent.secretText);
        ASSERT_EQ(40u, agent.secretKey.size()) << agent.keys;
    }

    std::string config(const Agent& agent) const { return dir.file(agent.name + ".xml"); }

    // Writes agent's configuration: it lists peer with peerKey (its public key
    // element), or lists no peer.
    void configure(const Agent& agent, const Agent* peer, const std::string& peerKey = "") {
        std::string peers = "<e name=\"peers\"><e name=\"listen\">" + std::to_string(agent.port) + "</e>" + agent.keys;
        if (peer != nullptr)
            peers += "<e name=\"peer\"><e name=\"node\">" + peer->node + "</e><e name=\"address\">127.0.0.1:" +
                     std::to_string(peer->port) + "</e>" + (peerKey.empty() ? peer->publicKey : peerKey) + "</e>";
        peers += "</e>";
        // The peer runs the test operator here by a grant (and the operator no agent has).
        if (peer != nullptr) {
            peers += "<e name=\"grants\">";
            for (const char* target : {"agent_test", "nobody"})
                peers += "<e name=\"grant\"><e name=\"node\">" + peer->node + "</e><e name=\"operator\">" +
                         target + "</e></e>";
            peers += "</e>";
        }
        ASSERT_EQ(0, QXL::str2file(config(agent),
                                   "<qxl-message format=\"1\"><e name=\"agent\">"
                                   "<e name=\"socket\">" + agent.name + ".sock</e>"
                                   "<e name=\"node\">" + agent.node + "</e>"
                                   "<e name=\"log\"><e name=\"file\">" + agent.name + ".log</e>"
                                   "<e name=\"level\">4</e></e>"
                                   "<e name=\"load\"><e name=\"plugin\">" AGENT_TEST_PLUGIN "</e></e>" +
                                       peers + "</e></qxl-message>"));
        ASSERT_EQ(0, ::chmod(config(agent).c_str(), 0600));
    }

    void start(Agent& agent) {
        agent.pid = agenttest::spawn({QXLAGENT_BINARY, "--config", config(agent)}, dir.file(agent.name + ".out"));
        ASSERT_NE(0, agent.pid);
        struct stat st;
        const std::string socket = dir.file(agent.name + ".sock");
        bool up = false;
        for (int i = 0; i < 3000 && !up; ++i) {
            up = ::lstat(socket.c_str(), &st) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << agent.name << " did not create its socket";
    }

    int stop(Agent& agent) {
        ::kill(agent.pid, SIGTERM);
        const int code = agenttest::waitExit(agent.pid);
        agent.pid = 0;
        return code;
    }

    // Through from's test operator, an agent request to node: its command and
    // the arguments given as args/NAME=VALUE.
    Outcome forward(const Agent& from, const std::string& node, const std::string& target, const std::string& command,
                    const std::vector<std::string>& args = {}) {
        std::vector<std::string> words = {"agent_test", "forward", "node=" + node, "target=" + target,
                                          "command=" + command};
        words.insert(words.end(), args.begin(), args.end());
        const std::string out = dir.file("ctl.out." + std::to_string(++runs));
        words = agenttest::secretsInFile(words, dir.file("ctl.request." + std::to_string(runs)));
        std::vector<std::string> all = {QXLCTL_BINARY, "--config", config(from), "--timeout", "60"};
        all.insert(all.end(), words.begin(), words.end());
        Outcome outcome;
        outcome.exitCode = agenttest::waitExit(agenttest::spawn(all, out));
        QXL::file2str(out, outcome.out);
        everything += outcome.out;
        return outcome;
    }

    std::string log(const Agent& agent) const {
        std::string text;
        QXL::file2str(dir.file(agent.name + ".log"), text);
        return text;
    }

    // Nothing anybody printed or logged holds a secret key.
    void expectNoSecretShown() {
        for (const Agent* agent : {&a, &b}) {
            std::string shown = everything + log(a) + log(b);
            for (const char* file : {"a.out", "b.out"}) {
                std::string out;
                QXL::file2str(dir.file(file), out);
                shown += out;
            }
            EXPECT_FALSE(contains(shown, agent->secretKey)) << agent->name;
            EXPECT_FALSE(contains(shown, agent->secretText)) << agent->name;
        }
    }

    agenttest::TempDir dir;
    Agent a, b;
    int runs = 0;
    std::string everything;  // what qxlctl printed
    const std::string nodeA = "a1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string nodeB = "b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string unknownNode = "c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b";
};

TEST_F(PeerAgentProcesses, TwoAgentsOnLoopbackServeEachOthersRequests) {
    make(a, "a", nodeA);
    make(b, "b", nodeB);
    configure(a, &b);
    configure(b, &a);
    start(a);
    start(b);

    // Progress streams back from the peer before the answer.
    Outcome progress = forward(a, nodeB, "agent_test", "progress", {"args/steps=2"});
    EXPECT_EQ(0, progress.exitCode) << progress.out;
    EXPECT_EQ(0u, progress.out.find(unchecked("agent_test", "forward") +
                                    "progress 50% step 1\nprogress 100% step 2\n<?xml"))
        << progress.out;
    EXPECT_TRUE(contains(progress.out, "<e name=\"code\">0</e>")) << progress.out;

    // The request ran in the other agent, and its result tree came back.
    Outcome settings = forward(b, nodeA, "agent_test", "settings");
    EXPECT_TRUE(contains(settings.out, "<e name=\"result\">")) << settings.out;
    EXPECT_TRUE(contains(settings.out, "<e name=\"node\">" + nodeA + "</e>")) << settings.out;

    struct Failure {
        std::string target, command;
        std::vector<std::string> args;
        std::string code, text;
    } failures[] = {
        {"agent_test", "fail", {"args/code=1315", "args/text=disk full"}, "1315", "disk full"},
        {"nobody", "list", {}, "1", "No operator named 'nobody' is running"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.command);
        Outcome failed = forward(a, nodeB, f.target, f.command, f.args);
        EXPECT_TRUE(contains(failed.out, "<e name=\"code\">" + f.code + "</e>\n  <e name=\"text\">" + f.text))
            << failed.out;
    }

    // A node no peer entry names still gets the error answer.
    Outcome unknown = forward(a, unknownNode, "agent_test", "settings");
    EXPECT_TRUE(contains(unknown.out, "<e name=\"code\">-1</e>\n  <e name=\"text\">The agent " + unknownNode +
                                          " can't be reached from this node</e>"))
        << unknown.out;

    EXPECT_EQ(0, stop(a));
    EXPECT_EQ(0, stop(b));
    EXPECT_TRUE(contains(log(b), "Accepted the peer at 127.0.0.1")) << log(b);
    EXPECT_FALSE(contains(log(a) + log(b), "Refused a peer")) << log(a) << log(b);
    expectNoSecretShown();
}

// A peer that hangs (stopped, not gone) never finishes the handshake: the
// login fails with the time-limit text, not with the key refusal's.
TEST_F(PeerAgentProcesses, AStoppedPeerFailsTheLoginWithTheTimeLimitText) {
    make(a, "a", nodeA);
    make(b, "b", nodeB);
    configure(a, &b);
    configure(b, &a);
    start(a);
    start(b);
    ASSERT_EQ(0, ::kill(b.pid, SIGSTOP));
    Outcome hung = forward(a, nodeB, "agent_login", "login", {"args/user=operator", "args/password=unused"});
    ::kill(b.pid, SIGCONT);
    EXPECT_TRUE(contains(hung.out, "<e name=\"text\">The agent " + nodeB + " can't be reached: The agent at "
                                   "'tcp://127.0.0.1:" + std::to_string(b.port) +
                                   "' did not answer within the time limit</e>"))
        << hung.out;
    EXPECT_FALSE(contains(hung.out, "did not accept this agent's key")) << hung.out;
    EXPECT_EQ(0, stop(a));
    EXPECT_EQ(0, stop(b));
}

TEST_F(PeerAgentProcesses, APeerWithAnUnlistedKeyGetsNothing) {
    make(a, "a", nodeA);
    make(b, "b", nodeB);
    Agent other;
    make(other, "other", nodeB);
    // a expects node B to hold the other key pair; b offers its own.
    configure(a, &b, other.publicKey);
    configure(b, &a);
    start(a);
    start(b);
    Outcome refused = forward(b, nodeA, "agent_test", "settings");
    EXPECT_TRUE(contains(refused.out, "<e name=\"code\">-1</e>\n  <e name=\"text\">The agent " + nodeA +
                                          " can't be reached: The agent at 'tcp://127.0.0.1:" +
                                          std::to_string(a.port) + "' did not accept this agent's key</e>"))
        << refused.out;
    EXPECT_FALSE(contains(refused.out, "<e name=\"result\">")) << refused.out;
    EXPECT_TRUE(contains(log(a), "Refused a peer at 127.0.0.1: its key " + unescaped(elementText(b.publicKey)) +
                                     " is not listed"))
        << log(a);
    // Only the refusal reached a: no request of b was read.
    EXPECT_FALSE(contains(log(a), "agent_test settings")) << log(a);

    // The other way, a holds another key for b than b's own: b can't read a's
    // handshake and drops it at once, which a tells apart from a peer that
    // does not answer.
    Outcome misread = forward(a, nodeB, "agent_test", "settings");
    EXPECT_TRUE(contains(misread.out, "<e name=\"text\">The agent " + nodeB + " can't be reached: The agent at "
                                      "'tcp://127.0.0.1:" + std::to_string(b.port) + "' did not complete the "
                                      "handshake: the key listed for " + nodeB + " may not be its key</e>"))
        << misread.out;
    EXPECT_FALSE(contains(log(b), "agent_test settings")) << log(b);

    // An agent that no longer runs cannot be reached either.
    EXPECT_EQ(0, stop(a));
    Outcome gone = forward(b, nodeA, "agent_test", "settings");
    EXPECT_TRUE(contains(gone.out, "can't be reached: Can't reach the agent at 'tcp://127.0.0.1:" +
                                       std::to_string(a.port) + "'"))
        << gone.out;
    EXPECT_EQ(0, stop(b));
    expectNoSecretShown();
}

}  // namespace
