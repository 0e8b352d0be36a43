// Two agents that are each other's peers, each with its own simulated host
// listening on its node's address: the harness of end-to-end tests that move
// VMs or backups between agents.
//
// Network: two network namespaces joined by a veth pair (198.18.0.1 and
// 198.18.0.2, lo up in each), when this process may make them (root, `ip`
// present); else 127.0.0.2 and 127.0.0.3 on this machine's loopback. mode()
// and modeName() say which; why() says why namespaces were not used.
// Namespace names carry this process's id and a counter, so runs at once
// (normal, sanitizer builds) never share one; namespaces of this harness
// whose process is gone (a run killed before its end) are deleted.
//
// Each node gets a folder under the test program's state folder (agent.xml,
// agent.log, agent.out, state/ for its simulated host), a node id, a CURVE key
// pair made by `qxlctl --keygen`, and a configuration naming the other node
// as its peer, its simulated host's listen address (its node's address) and
// the other node's address as the host's only peer. The destructor ends every
// process the harness started by its pid (SIGTERM, then SIGKILL), deletes the
// namespaces and removes the folder, also when the test failed half-way.
//
// addThirdNode() before prepare() adds node "c" (198.18.0.3, or 127.0.0.4):
// every node then lists both others as its peers and its host lets both
// others' hosts in. In namespace mode the three namespaces are joined by a
// bridge in a fourth one (the two-node link stays a plain veth pair).
//
// Use:
//   agenttest::AgentPair pair({plug-in files...});
//   ASSERT_TRUE(pair.prepare()) << pair.why();
//   (seed pair.a().stateDir() with tvlsim-seed, write files into bundles)
//   ASSERT_TRUE(pair.start()) << pair.why();
//   qxlctl --config pair.a().config ...     (requests over the agents' sockets)
#pragma once

#include "agent_test_support.h"

#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

// The text of the first element named name in what qxlctl printed ("" when absent).
inline std::string printedElement(const std::string& out, const std::string& name) {
    const std::string open = "<e name=\"" + name + "\">";
    const size_t at = out.find(open);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + open.size();
    const size_t to = out.find("</e>", from);
    return to == std::string::npos ? std::string() : out.substr(from, to - from);
}

class AgentPair {
public:
    enum class Mode { Namespaces, Loopback };

    struct Node {
        std::string name;          // "a", "b" or "c"
        std::string node;          // node id
        std::string address;       // the node's address: its agent's peers endpoint and its simulated host
        std::string dir;           // its folder
        std::string config;        // dir/agent.xml
        std::string socket;        // dir/agent.sock
        std::string keys;          // the two key elements qxlctl --keygen printed
        std::string publicKey;     // its public key element
        std::string netns;         // its namespace ("" in loopback mode)
        int peerPort = 0;          // where its agent serves peers
        pid_t pid = 0;             // its agent, while running
        std::string elements;      // more /agent elements of this node alone (setAgentElements)
        int descriptorLimit = 0;   // its agent's descriptor limit, soft and hard (0: this process's)

        std::string file(const std::string& leaf) const { return dir + "/" + leaf; }
        std::string stateDir() const { return file("state"); }
        std::string log() const {
            std::string text;
            QXL::file2str(file("agent.log"), text);
            return text;
        }
    };

    // plugIns: loaded by both agents in this order. agentElements: more
    // elements of /agent; dataElements: elements under /data (operators'
    // settings). With preferNamespaces false the harness uses loopback at once.
    explicit AgentPair(std::vector<std::string> plugIns, bool preferNamespaces = true, std::string agentElements = "",
                       std::string dataElements = "")
        : m_plugIns(std::move(plugIns)),
          m_preferNamespaces(preferNamespaces),
          m_agentElements(std::move(agentElements)),
          m_dataElements(std::move(dataElements)) {}

    ~AgentPair() { tearDown(); }
    AgentPair(const AgentPair&) = delete;
    AgentPair& operator=(const AgentPair&) = delete;

    // Adds node "c" to the harness; before prepare().
    void addThirdNode() { m_third = true; }

    // Folders, network, keys and configurations; false with why().
    bool prepare() {
        if (!makeFolder())
            return false;
        m_a.name = "a";
        m_b.name = "b";
        m_c.name = "c";
        m_mode = Mode::Loopback;
        if (m_preferNamespaces) {
            if (makeNamespaces())
                m_mode = Mode::Namespaces;
            else
                deleteNamespaces();
        } else {
            m_why = "namespaces not asked for";
        }
        if (m_mode == Mode::Loopback) {
            m_a.address = "127.0.0.2";
            m_b.address = "127.0.0.3";
            m_c.address = "127.0.0.4";
            for (Node* n : nodes()) {
                n->peerPort = qxptest::freePortOn(n->address);
                if (n->peerPort == 0)
                    return fail("no free port on " + n->address);
            }
        }
        for (Node* n : nodes()) {
            n->dir = m_dir + "/" + n->name;
            n->config = n->file("agent.xml");
            n->socket = n->file("agent.sock");
            n->node = newNodeId();
            boost::system::error_code ec;
            boost::filesystem::create_directories(n->stateDir(), ec);
            if (ec || !makeKeys(*n))
                return fail("can't make the folder or the keys of node " + n->name);
        }
        for (Node* n : nodes())
            if (!writeConfig(*n))
                return false;
        return true;
    }

    // Sets the /agent elements of node n alone and writes its configuration;
    // after prepare(), before n (re)starts (elements that name other nodes,
    // such as grants).
    bool setAgentElements(Node& n, const std::string& elements) {
        n.elements = elements;
        return writeConfig(n);
    }
    // A "grant" element of /agent/grants: peer may run the commands of target
    // on the node whose configuration holds it (none listed: every command).
    static std::string grant(const Node& peer, const std::string& target,
                             const std::vector<std::string>& commands = {}) {
        std::string text = "<e name=\"grant\"><e name=\"node\">" + peer.node + "</e><e name=\"operator\">" +
                           target + "</e>";
        for (const std::string& command : commands)
            text += "<e name=\"command\">" + command + "</e>";
        return text + "</e>";
    }

    // Has each of nodes grant every other one the commands of target (none
    // listed: every command), as its only grants; after prepare(), before
    // the nodes start. False with why().
    bool grantEachOther(const std::vector<Node*>& nodes, const std::string& target,
                        const std::vector<std::string>& commands = {}) {
        for (Node* n : nodes) {
            std::string grants;
            for (const Node* peer : nodes)
                if (peer != n)
                    grants += grant(*peer, target, commands);
            if (!setAgentElements(*n, "<e name=\"grants\">" + grants + "</e>"))
                return false;
        }
        return true;
    }

    // Starts every node's agent and waits for their sockets; false with why().
    bool start() {
        for (Node* n : nodes())
            if (!start(*n))
                return false;
        return true;
    }

    bool start(Node& n) {
        // The socket a killed agent left would pass for the new one's before
        // it listens.
        ::unlink(n.socket.c_str());
        std::vector<std::string> agent = {QXLAGENT_BINARY, "--config", n.config};
        if (n.descriptorLimit > 0)  // the shell's ulimit sets both, then becomes the agent (same pid)
            agent.insert(agent.begin(),
                         {"/bin/sh", "-c", "ulimit -n " + std::to_string(n.descriptorLimit) + " && exec \"$@\"", "sh"});
        n.pid = spawnIn(n, agent, n.file("agent.out"));
        if (n.pid == 0)
            return fail("can't start the agent of node " + n.name);
        struct stat st;
        for (int i = 0; i < 3000; ++i) {
            if (::lstat(n.socket.c_str(), &st) == 0)
                return true;
            int status = 0;
            if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
                forget(n.pid);
                n.pid = 0;
                return fail("the agent of node " + n.name + " ended at start: " + readFile(n.file("agent.out")));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fail("the agent of node " + n.name + " did not create its socket");
    }

    // Sends node n's agent SIGHUP, after its configuration was rewritten
    // (setAgentElements, or by hand), and waits at most 30 s for the log line
    // of that reload's outcome: the line ("Reloaded the configuration ..." or
    // "Can't reload the configuration ..."), or "" when none came.
    std::string reload(Node& n) {
        const auto outcomes = [&n] {
            std::vector<std::string> lines;
            std::istringstream log(n.log());
            for (std::string line; std::getline(log, line);)
                if (!log.eof() && (line.find("Reloaded the configuration") != std::string::npos ||
                                   line.find("Can't reload the configuration") != std::string::npos))
                    lines.push_back(line);  // whole lines only
            return lines;
        };
        const size_t before = outcomes().size();
        if (n.pid == 0 || ::kill(n.pid, SIGHUP) != 0)
            return "";
        for (int i = 0; i < 3000; ++i) {
            const std::vector<std::string> now = outcomes();
            if (now.size() > before)
                return now[before];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // SIGTERM and wait: the agent's exit code (-1: none).
    int stop(Node& n) {
        if (n.pid == 0)
            return -1;
        ::kill(n.pid, SIGTERM);
        const int code = waitExit(n.pid);
        forget(n.pid);
        n.pid = 0;
        return code;
    }

    // Starts a program in the node's network (its namespace, or plainly in
    // loopback mode), output into outFile; its pid, ended by the destructor
    // unless waited for with waitFor. 0 when it could not start.
    pid_t spawnIn(const Node& n, const std::vector<std::string>& args, const std::string& outFile) {
        std::vector<std::string> all;
        if (!n.netns.empty())
            all = {ipProgram(), "netns", "exec", n.netns};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = spawn(all, outFile);
        if (pid != 0)
            m_pids.push_back(pid);
        return pid;
    }
    // Waits (bounded) for a process spawnIn started: its exit code, or -1.
    int waitFor(pid_t pid) {
        const int code = waitExit(pid);
        forget(pid);
        return code;
    }

    // qxlctl against node's agent: its exit code and what it printed (a
    // request with a password from a file, secretsInFile).
    int ctl(const Node& n, const std::vector<std::string>& args, std::string* out, int timeoutSeconds = 120) {
        std::vector<std::string> all = {QXLCTL_BINARY, "--config", n.config, "--timeout", std::to_string(timeoutSeconds)};
        const std::string file = m_dir + "/ctl.out." + std::to_string(++m_runs);
        const std::vector<std::string> words = secretsInFile(args, m_dir + "/ctl.request." + std::to_string(m_runs));
        all.insert(all.end(), words.begin(), words.end());
        const pid_t pid = spawn(all, file);
        if (pid == 0)
            return -1;
        m_pids.push_back(pid);
        const int code = waitFor(pid);
        if (out != nullptr)
            *out = readFile(file);
        return code;
    }

    Mode mode() const { return m_mode; }
    const char* modeName() const {
        if (m_third)
            return m_mode == Mode::Namespaces ? "namespaces (198.18.0.1, 198.18.0.2, 198.18.0.3)"
                                              : "loopback (127.0.0.2, 127.0.0.3, 127.0.0.4)";
        return m_mode == Mode::Namespaces ? "namespaces (198.18.0.1, 198.18.0.2)" : "loopback (127.0.0.2, 127.0.0.3)";
    }
    const std::string& why() const { return m_why; }
    Node& a() { return m_a; }
    Node& b() { return m_b; }
    Node& c() { return m_c; }  // with addThirdNode()
    const std::string& dir() const { return m_dir; }
    // What the harness still owns: processes not yet reaped and namespaces.
    const std::vector<pid_t>& processes() const { return m_pids; }
    std::vector<std::string> namespaces() const {
        std::vector<std::string> names;
        for (const Node* n : {&m_a, &m_b, &m_c})
            if (!n->netns.empty())
                names.push_back(n->netns);
        if (!m_hubNetns.empty())
            names.push_back(m_hubNetns);
        return names;
    }

    // True when the namespace exists (a name `ip netns add` made).
    static bool namespaceExists(const std::string& name) {
        struct stat st;
        return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
    }

    // Ends everything: processes by pid, namespaces, the folder. Safe to call twice.
    void tearDown() {
        for (Node* n : {&m_a, &m_b, &m_c})
            n->pid = 0;
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGTERM);
            int status = 0;
            bool gone = false;
            for (int i = 0; i < 500 && !gone; ++i) {
                gone = ::waitpid(pid, &status, WNOHANG) == pid;
                if (!gone)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        m_pids.clear();
        deleteNamespaces();
        if (!m_dir.empty()) {
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }

private:
    // The harness's nodes: a, b, and c when added.
    std::vector<Node*> nodes() {
        std::vector<Node*> all = {&m_a, &m_b};
        if (m_third)
            all.push_back(&m_c);
        return all;
    }

    bool fail(const std::string& why) {
        m_why = why;
        return false;
    }

    static std::string readFile(const std::string& path) {
        std::string text;
        QXL::file2str(path, text);
        return text;
    }

    void forget(pid_t pid) {
        for (auto it = m_pids.begin(); it != m_pids.end(); ++it)
            if (*it == pid) {
                m_pids.erase(it);
                return;
            }
    }

    // A folder under the program's state folder (qxp_gtest sets it), short
    // enough for socket paths.
    bool makeFolder() {
        const char* state = std::getenv("TVLSIM_STATE_DIR");
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = state != nullptr && *state ? state : (tmp != nullptr && *tmp ? tmp : "/tmp");
        boost::system::error_code ec;
        boost::filesystem::create_directories(base, ec);
        std::string pattern = base + "/pair-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            return fail("can't make a folder under " + base);
        m_dir = pattern;
        if (m_dir.size() + std::string("/a/agent.sock").size() >= 100)
            return fail("the folder's path is too long for a socket: " + m_dir);
        return true;
    }

    static std::string newNodeId() {
        std::random_device random;
        char text[40];
        std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%04x%08x", random(), random() & 0xFFFF,
                      random() & 0xFFF, random() & 0xFFF, random() & 0xFFFF, random());
        return text;
    }

    static std::string ipProgram() {
        for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(path, X_OK) == 0)
                return path;
        return "";
    }

    // Runs `ip` with args; true when it exits 0.
    bool ip(const std::vector<std::string>& args) {
        std::vector<std::string> all = {ipProgram()};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = spawn(all, m_dir + "/ip.out");
        if (pid == 0)
            return false;
        m_pids.push_back(pid);
        const bool ok = waitFor(pid) == 0;
        if (!ok)
            m_why = "ip " + args.front() + " ...: " + readFile(m_dir + "/ip.out");
        return ok;
    }

    bool makeNamespaces() {
        if (ipProgram().empty())
            return fail("no ip program");
        if (::geteuid() != 0)
            return fail("not root: namespaces can't be made");
        deleteNamespacesOfDeadRuns();
        static std::atomic<int> counter{0};
        const std::string tag = "qxp" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        // Interface names hold 15 characters at most.
        const std::string link = "qv" + std::to_string(::getpid() % 1000000) + std::to_string(counter.load() % 100);
        m_a.netns = tag + "a";
        if (!ip({"netns", "add", m_a.netns})) {
            m_a.netns.clear();
            return false;
        }
        m_b.netns = tag + "b";
        if (!ip({"netns", "add", m_b.netns})) {
            m_b.netns.clear();
            return false;
        }
        // Both ends are made inside the namespaces: nothing is left outside them.
        m_a.address = "198.18.0.1";
        m_b.address = "198.18.0.2";
        m_c.address = "198.18.0.3";
        if (m_third) {
            if (!makeHub(tag, link))
                return false;
        } else if (!ip({"-n", m_a.netns, "link", "add", link + "a", "type", "veth", "peer", "name", link + "b",
                        "netns", m_b.netns})) {
            return false;
        }
        for (Node* n : nodes()) {
            const std::string dev = link + n->name;
            if (!ip({"-n", n->netns, "link", "set", "lo", "up"}) ||
                !ip({"-n", n->netns, "addr", "add", n->address + "/24", "dev", dev}) ||
                !ip({"-n", n->netns, "link", "set", dev, "up"}))
                return false;
            n->peerPort = 7301;  // a fresh namespace has every port free
        }
        return true;
    }

    // Three nodes: namespace c, and a namespace "<tag>s" holding a bridge with
    // one veth pair to each node (the node's end named link + its name).
    bool makeHub(const std::string& tag, const std::string& link) {
        m_c.netns = tag + "c";
        if (!ip({"netns", "add", m_c.netns})) {
            m_c.netns.clear();
            return false;
        }
        m_hubNetns = tag + "s";
        if (!ip({"netns", "add", m_hubNetns})) {
            m_hubNetns.clear();
            return false;
        }
        const std::string bridge = link + "s";
        if (!ip({"-n", m_hubNetns, "link", "add", bridge, "type", "bridge"}) ||
            !ip({"-n", m_hubNetns, "link", "set", bridge, "up"}))
            return false;
        for (Node* n : nodes()) {
            const std::string port = link + "x" + n->name;
            if (!ip({"-n", m_hubNetns, "link", "add", port, "type", "veth", "peer", "name", link + n->name, "netns",
                     n->netns}) ||
                !ip({"-n", m_hubNetns, "link", "set", port, "master", bridge}) ||
                !ip({"-n", m_hubNetns, "link", "set", port, "up"}))
                return false;
        }
        return true;
    }

    // Namespaces "qxp<pid>-<n>a|b|c|s" whose process is gone were left by a run
    // that was killed before its harness could end; they go. Those of live
    // processes (other runs at this moment) stay.
    void deleteNamespacesOfDeadRuns() {
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::smatch m;
            static const std::regex pattern("qxp([0-9]{1,9})-[0-9]+[abcs]");
            if (!std::regex_match(name, m, pattern))
                continue;
            const pid_t owner = static_cast<pid_t>(std::stol(m[1].str()));
            if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH)
                continue;
            const pid_t pid = spawn({ipProgram(), "netns", "del", name}, "/dev/null");
            if (pid != 0)
                waitExit(pid);
        }
    }

    void deleteNamespaces() {
        for (std::string* netns : {&m_a.netns, &m_b.netns, &m_c.netns, &m_hubNetns}) {
            if (netns->empty())
                continue;
            const std::string name = *netns;
            netns->clear();
            std::vector<std::string> args = {ipProgram(), "netns", "del", name};
            const pid_t pid = spawn(args, "/dev/null");
            if (pid != 0)
                waitExit(pid);
        }
    }

    bool makeKeys(Node& n) {
        const std::string out = n.file("keys");
        const pid_t pid = spawn({QXLCTL_BINARY, "--keygen"}, out);
        if (pid == 0)
            return false;
        m_pids.push_back(pid);
        if (waitFor(pid) != 0)
            return false;
        n.keys = readFile(out);
        ::unlink(out.c_str());
        const size_t split = n.keys.find('\n');
        n.publicKey = n.keys.substr(0, split);
        return split != std::string::npos && n.publicKey.find("<e name=\"public_key\">") == 0 &&
               n.keys.find("<e name=\"secret_key\">") != std::string::npos;
    }

    // Node self's configuration: every other node is its peer and its host's peer.
    bool writeConfig(const Node& self) {
        std::string plugIns;
        for (const std::string& file : m_plugIns)
            plugIns += "<e name=\"plugin\">" + file + "</e>";
        std::string hostPeers, peers;
        for (const Node* peer : nodes()) {
            if (peer == &self)
                continue;
            hostPeers += (hostPeers.empty() ? "" : ",") + peer->address;
            peers += "<e name=\"peer\"><e name=\"node\">" + peer->node + "</e>"
                     "<e name=\"address\">" + peer->address + ":" + std::to_string(peer->peerPort) + "</e>" +
                     peer->publicKey + "</e>";
        }
        const std::string text =
            "<qxl-message format=\"1\"><e name=\"agent\">"
            "<e name=\"socket\">agent.sock</e>"
            "<e name=\"node\">" + self.node + "</e>"
            "<e name=\"state\">state</e>"
            "<e name=\"sdk\">" TVLSIM_SDK_DIR "</e>"
            "<e name=\"plugins\">plugins</e>"
            "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">4</e></e>"
            "<e name=\"load\">" + plugIns + "</e>"
            "<e name=\"simulator\"><e name=\"listen\">" + self.address + "</e>"
            "<e name=\"peers\">" + hostPeers + "</e></e>"
            "<e name=\"peers\"><e name=\"listen\">" + self.address + ":" + std::to_string(self.peerPort) + "</e>" +
            self.keys + peers + "</e>" + m_agentElements + self.elements + "</e>"
            "<e name=\"data\">" + m_dataElements + "</e></qxl-message>";
        if (QXL::str2file(self.config, text) != 0 || ::chmod(self.config.c_str(), 0600) != 0)
            return fail("can't write the configuration of node " + self.name);
        return true;
    }

    std::vector<std::string> m_plugIns;
    bool m_preferNamespaces;
    std::string m_agentElements, m_dataElements;
    Mode m_mode = Mode::Loopback;
    std::string m_why;
    std::string m_dir;
    Node m_a, m_b, m_c;
    bool m_third = false;
    std::string m_hubNetns;  // the bridge's namespace (three nodes in namespace mode)
    std::vector<pid_t> m_pids;
    int m_runs = 0;
};

}  // namespace agenttest
