// Two agents' entrances that another local user reaches over the network,
// without a key or a session: the peers' port of an agent whose descriptor
// limit is 1,024, flooded with connections that never finish their
// handshake, and the simulated host's command port held by a connection
// that never sends a whole line. Neither holds up the agents' own work.
#include "agent_pair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace {

using agenttest::AgentPair;

const uid_t OTHER_UID = 4242;

using agenttest::printedElement;

std::string contentOf(const std::string& path) {
    std::string text;
    QXL::file2str(path, text);
    return text;
}

// A process of another local user (OTHER_UID) in a node's network that
// connects to address:port: `count` connections at first, each sending
// `greeting` and holding on, reported on a pipe; then, until told to hold,
// one more connection every few milliseconds (those the other side closed
// are let go). Ended by its destructor.
class OtherUsersConnections {
public:
    OtherUsersConnections(const AgentPair::Node& node, const std::string& address, int port, int count,
                          const std::string& greeting) {
        int report[2], control[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0)
            return;
        std::vector<int> fds(static_cast<size_t>(count) + 4096, -1);  // made before the fork
        const std::string netns = node.netns.empty() ? std::string() : "/run/netns/" + node.netns;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(control[1]);
            run(netns, address, port, greeting, fds, report[1], control[0]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(control[0]);
        m_report = report[0];
        m_control = control[1];
    }
    ~OtherUsersConnections() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_report, m_control})
            if (fd >= 0)
                ::close(fd);
    }
    // The connections made at first (-1: none came within a minute).
    int made() {
        struct pollfd item = {m_report, POLLIN, 0};
        int got = -1;
        if (::poll(&item, 1, 60000) != 1 || ::read(m_report, &got, sizeof got) != sizeof got)
            return -1;
        return got;
    }
    // Stops making connections; those made are held.
    void hold() { (void)!::write(m_control, "h", 1); }

private:
    // Connects within a tenth of a second (a full backlog drops the first
    // try), sends greeting: the descriptor, or -1.
    static int connectTo(const sockaddr_in& to, const std::string& greeting) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        struct pollfd item = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if ((::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
             (errno != EINPROGRESS || ::poll(&item, 1, 100) != 1)) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The child: only system calls and what was made before the fork.
    static void run(const std::string& netns, const std::string& address, int port, const std::string& greeting,
                    std::vector<int>& fds, int report, int control) {
        if (!netns.empty()) {
            const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(1);
        }
        struct rlimit limit = {static_cast<rlim_t>(fds.size() + 64), static_cast<rlim_t>(fds.size() + 64)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(OTHER_UID, OTHER_UID, OTHER_UID) != 0 || ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) != 0)
            ::_exit(1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const size_t first = fds.size() - 4096;
        int made = 0;
        for (size_t i = 0; i < first; ++i)
            if ((fds[i] = connectTo(to, greeting)) >= 0)
                ++made;
        if (::write(report, &made, sizeof made) != sizeof made)
            ::_exit(1);
        // On: one more every few milliseconds, in the slots of those closed.
        size_t next = 0;
        for (;;) {
            struct pollfd item = {control, POLLIN, 0};
            if (::poll(&item, 1, 5) == 1)
                break;
            int& slot = fds[next];
            next = (next + 1) % fds.size();
            char byte;
            if (slot >= 0 && ::recv(slot, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0)
                continue;  // still open: held
            if (slot >= 0)
                ::close(slot);
            slot = connectTo(to, greeting);
        }
        for (;;)
            ::pause();
    }

    pid_t m_pid = -1;
    int m_report = -1, m_control = -1;
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Two agents, each granting the other the test operator's "simhost"; as
// root (another local user), in namespaces where they can be made.
class AgentEntrances : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "another local user needs root";
        ASSERT_TRUE(pair.prepare()) << pair.why();
        ASSERT_TRUE(pair.grantEachOther({&pair.a(), &pair.b()}, "agent_test", {"simhost"})) << pair.why();
        std::cout << "harness network: " << pair.modeName() << std::endl;
    }

    AgentPair pair{{AGENT_TEST_PLUGIN}};
};

// Another local user of node a floods its agent's peers' port (2,000
// connections, each sending the first ten bytes of a greeting and holding
// on, and more while the test goes on); the agent's descriptor limit is
// 1,024. It lives and holds only a few of them; its local client, its listed
// peer b and its own call to b are served meanwhile; once the flood holds
// still, the last connections in their handshake are gone within its time.
TEST_F(AgentEntrances, AFloodOfUnfinishedHandshakesOnThePeersPortTakesTheAgentFromNobody) {
    pair.a().descriptorLimit = 1024;
    ASSERT_TRUE(pair.start()) << pair.why();
    std::string out;
    const auto served = [this, &out] {
        // A local client, the listed peer b, and a's own call to b.
        EXPECT_EQ(0, pair.ctl(pair.a(), {"agent_test", "echo", "word=local"}, &out)) << out;
        EXPECT_EQ("local", printedElement(out, "word")) << out;
        for (AgentPair::Node* from : {&pair.b(), &pair.a()}) {
            AgentPair::Node& to = from == &pair.a() ? pair.b() : pair.a();
            SCOPED_TRACE(from->name + " -> " + to.name);
            ASSERT_EQ(0, pair.ctl(*from, {"agent_test", "forward", "node=" + to.node, "target=agent_test",
                                          "command=simhost"}, &out))
                << out << from->log();
            EXPECT_FALSE(printedElement(out, "port").empty()) << out;
            EXPECT_EQ(38u, printedElement(out, "session").size()) << out;
        }
    };
    served();  // what the agent holds serving them (its host's command port too) is in `before`
    const size_t before = agenttest::openDescriptors(pair.a().pid);

    OtherUsersConnections flood(pair.a(), pair.a().address, pair.a().peerPort, 2000,
                                std::string("\xFF\0\0\0\0\0\0\0\x01\x7F", 10));
    const int made = flood.made();
    EXPECT_GT(made, 1000) << "the flood reached the port";
    ASSERT_TRUE(alive(pair.a().pid)) << pair.a().log();
    // While it goes on: at most 16 connections in their handshake from the
    // flood's address (a sixteenth of 1,024 in all, a quarter of that from
    // one address), and a few more on their way out; never near the limit.
    size_t least = SIZE_MAX, most = 0;
    for (int i = 0; i < 20; ++i) {
        const size_t open = agenttest::openDescriptors(pair.a().pid);
        least = std::min(least, open);
        most = std::max(most, open);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(least, before + 16 + 2);
    EXPECT_LT(most, 512u);

    served();
    EXPECT_TRUE(alive(pair.a().pid));

    // Once the flood holds still, the handshake time (5 s) takes the last
    // ones: the agent holds what it held before.
    flood.hold();
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        back = agenttest::openDescriptors(pair.a().pid) <= before;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back) << agenttest::openDescriptors(pair.a().pid) << " open, " << before << " before";

    const std::string log = pair.a().log();
    EXPECT_NE(std::string::npos, log.find("Dropping connections to the peers' endpoint")) << log;
    EXPECT_EQ(std::string::npos, log.find("Too many open files")) << log;
    EXPECT_EQ(0, pair.stop(pair.a())) << pair.a().log();
}

// A connection of another local user to node b's simulated host that sends
// a byte a second and never a whole line, held while node a's host moves a
// VM to b's: the move succeeds and the image arrives byte for byte (the
// command port's own test sees such a connection dropped after 10 s).
TEST_F(AgentEntrances, ASlowConnectionToTheCommandPortHoldsNoMigration) {
    const pid_t seed = pair.spawnIn(pair.a(), {TVLSIM_SEED_BINARY, pair.a().stateDir(), "mover"}, pair.a().file("seed.out"));
    ASSERT_EQ(0, pair.waitFor(seed)) << contentOf(pair.a().file("seed.out"));
    std::string vm;
    std::istringstream(contentOf(pair.a().file("seed.out"))) >> vm;
    ASSERT_EQ(38u, vm.size());
    const auto bundleOf = [](const std::string& stateDir) {
        std::string bundle;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(stateDir + "/local/vms", ec), end; !ec && it != end;
             it.increment(ec))
            bundle = it->path().string();
        return bundle;
    };
    const std::string bundle = bundleOf(pair.a().stateDir());
    ASSERT_FALSE(bundle.empty());
    std::string image(3u << 20, '\0');
    std::mt19937_64 random(std::random_device{}());
    for (char& c : image)
        c = static_cast<char>(random());
    std::ofstream(bundle + "/harddisk.hdd", std::ios::binary) << image;
    ASSERT_TRUE(pair.start()) << pair.why();
    std::string out;
    ASSERT_EQ(0, pair.ctl(pair.a(), {"agent_test", "forward", "node=" + pair.b().node, "target=agent_test",
                                     "command=simhost"}, &out))
        << out;
    const std::string port = printedElement(out, "port"), session = printedElement(out, "session");
    ASSERT_FALSE(port.empty()) << out;

    // b's own user, on b's address: "HELLO" a byte at a time, a byte a second.
    int slow[2];
    ASSERT_EQ(0, ::pipe2(slow, O_CLOEXEC));
    const std::string netns = pair.b().netns.empty() ? std::string() : "/run/netns/" + pair.b().netns;
    const std::string address = pair.b().address;
    const int number = std::stoi(port);
    const pid_t trickler = ::fork();
    if (trickler == 0) {
        ::close(slow[0]);
        if (!netns.empty()) {
            const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(1);
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_UID, OTHER_UID, OTHER_UID) != 0 ||
            ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) != 0)
            ::_exit(1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(number));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            ::_exit(1);
        // Each byte is told on the pipe; the end of the connection ends it.
        for (const char* next = "HELLO "; ; next = *next != '\0' && next[1] != '\0' ? next + 1 : "x") {
            if (::send(fd, next, 1, MSG_NOSIGNAL) != 1 || ::write(slow[1], "b", 1) != 1)
                break;
            struct pollfd item = {fd, POLLIN, 0};
            char byte;
            if (::poll(&item, 1, 1000) == 1 && ::recv(fd, &byte, 1, 0) <= 0)
                break;
        }
        ::_exit(0);
    }
    ::close(slow[1]);
    ASSERT_LT(0, trickler);
    struct Ender {
        pid_t pid;
        int fd;
        ~Ender() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } ender{trickler, slow[0]};
    char byte;
    ASSERT_EQ(1, ::read(slow[0], &byte, 1)) << "the slow connection is made";

    ASSERT_EQ(0, pair.ctl(pair.a(), {"agent_test", "migrate", "vm=" + vm, "host=" + address, "port=" + port,
                                     "session=" + session, "flags=2"}, &out))
        << out;
    EXPECT_EQ("0", printedElement(out, "code")) << out << pair.a().log();
    const std::string moved = bundleOf(pair.b().stateDir());
    ASSERT_FALSE(moved.empty());
    EXPECT_TRUE(contentOf(moved + "/harddisk.hdd") == image) << "the image arrives byte for byte";
    EXPECT_TRUE(alive(trickler)) << "the slow connection was open all through the move";

}

}  // namespace
