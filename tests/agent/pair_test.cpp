// The two-agent harness in both of its networks (namespaces joined by a veth
// pair, and 127.0.0.2/127.0.0.3): the agents reach each other as peers, each
// simulated host serves on its node's address and takes a VM from the other,
// and a test that fails half-way leaves no process, namespace or folder; with
// a third node all three are each other's peers.
#include "agent_pair.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

namespace {

using agenttest::AgentPair;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of the answer element `name` ("" when absent).
std::string element(const std::string& answer, const std::string& name) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex("<e name=\"" + name + "\">([^<]*)</e>")) ? m[1].str() : "";
}

// The bundle folders of the local server of a simulated host's state.
std::vector<std::string> bundles(const std::string& stateDir) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(stateDir + "/local/vms", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".tvm")
            out.push_back(it->path().string());
    return out;
}

class AgentPairTest : public ::testing::TestWithParam<AgentPair::Mode> {
protected:
    bool wantNamespaces() const { return GetParam() == AgentPair::Mode::Namespaces; }
};

// Each of nodes grants every other one the test operator's "simhost", which
// the tests ask of a peer through "forward" without a login.
bool grantSimhost(AgentPair& pair, const std::vector<AgentPair::Node*>& nodes) {
    return pair.grantEachOther(nodes, "agent_test", {"simhost"});
}

TEST_P(AgentPairTest, PeersOnTheirNodesAddressesMoveAVmBetweenTheirHosts) {
    AgentPair pair({AGENT_TEST_PLUGIN}, wantNamespaces());
    ASSERT_TRUE(pair.prepare()) << pair.why();
    ASSERT_TRUE(grantSimhost(pair, {&pair.a(), &pair.b()})) << pair.why();
    if (wantNamespaces() && pair.mode() != AgentPair::Mode::Namespaces)
        GTEST_SKIP() << "namespaces can't be made here: " << pair.why();
    std::cout << "harness network: " << pair.modeName() << std::endl;
    RecordProperty("harness_network", pair.modeName());

    // A VM with an image of random data on node a's host.
    const pid_t seed = pair.spawnIn(pair.a(), {TVLSIM_SEED_BINARY, pair.a().stateDir(), "mover"}, pair.a().file("seed.out"));
    ASSERT_EQ(0, pair.waitFor(seed)) << readFile(pair.a().file("seed.out"));
    std::istringstream seeded(readFile(pair.a().file("seed.out")));
    std::string vm;
    seeded >> vm;
    ASSERT_EQ(38u, vm.size());
    ASSERT_EQ(1u, bundles(pair.a().stateDir()).size());
    std::string image(5u << 20, '\0');
    std::mt19937_64 random(std::random_device{}());
    for (char& c : image)
        c = static_cast<char>(random());
    std::ofstream(bundles(pair.a().stateDir())[0] + "/harddisk.hdd", std::ios::binary) << image;

    ASSERT_TRUE(pair.start()) << pair.why();

    // qxlagent handed each host its node's address and the other node as its peer.
    std::string out;
    ASSERT_EQ(0, pair.ctl(pair.b(), {"agent_test", "settings"}, &out)) << out;
    EXPECT_EQ(pair.b().address, element(out, "TVLSIM_LISTEN_ADDRESS")) << out;
    EXPECT_EQ(pair.a().address, element(out, "TVLSIM_PEER_ADDRESSES")) << out;

    // Through node a's agent, its peer b tells where its host serves.
    ASSERT_EQ(0, pair.ctl(pair.a(), {"agent_test", "forward", "node=" + pair.b().node, "target=agent_test",
                                     "command=simhost"}, &out))
        << out << pair.a().log();
    const std::string port = element(out, "port"), session = element(out, "session");
    ASSERT_FALSE(port.empty()) << out;
    ASSERT_EQ(38u, session.size()) << out;
    ASSERT_EQ(0, pair.ctl(pair.b(), {"agent_test", "lastmigration"}, &out)) << out;
    EXPECT_EQ("none", element(out, "flags")) << out;

    // Node a's host moves the VM to node b's host at b's address.
    ASSERT_EQ(0, pair.ctl(pair.a(), {"agent_test", "migrate", "vm=" + vm, "host=" + pair.b().address, "port=" + port,
                                     "session=" + session, "flags=2"}, &out))
        << out;
    EXPECT_EQ("0", element(out, "code")) << out << pair.a().log();
    EXPECT_EQ(0u, bundles(pair.a().stateDir()).size()) << "moved: the source's bundle went";
    ASSERT_EQ(1u, bundles(pair.b().stateDir()).size());
    EXPECT_TRUE(readFile(bundles(pair.b().stateDir())[0] + "/harddisk.hdd") == image) << "the image arrives byte for byte";
    ASSERT_EQ(0, pair.ctl(pair.b(), {"agent_test", "lastmigration"}, &out)) << out;
    EXPECT_EQ("2", element(out, "flags")) << out;

    EXPECT_EQ(0, pair.stop(pair.a()));
    EXPECT_EQ(0, pair.stop(pair.b()));
}

// A test that fails after the harness started everything: the harness's end
// takes every process, namespace and folder with it.
TEST_P(AgentPairTest, AFailingTestLeavesNothingBehind) {
    std::vector<pid_t> pids;
    std::vector<std::string> names;
    std::string dir;
    bool usedNamespaces = false;
    std::string why;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        [&] {
            AgentPair pair({AGENT_TEST_PLUGIN}, wantNamespaces());
            ASSERT_TRUE(pair.prepare()) << pair.why();
            usedNamespaces = pair.mode() == AgentPair::Mode::Namespaces;
            why = pair.why();
            ASSERT_TRUE(pair.start()) << pair.why();
            // A process that would run on for minutes, inside node a's network.
            pair.spawnIn(pair.a(), {"/bin/sleep", "600"}, pair.a().file("sleep.out"));
            pids = pair.processes();
            names = pair.namespaces();
            dir = pair.dir();
            ASSERT_TRUE(false) << "the test fails half-way";
        }();
    }
    if (wantNamespaces() && !usedNamespaces)
        GTEST_SKIP() << "namespaces can't be made here: " << why;
    ASSERT_EQ(1, failures.size());
    EXPECT_NE(std::string::npos, std::string(failures.GetTestPartResult(0).message()).find("fails half-way"))
        << failures.GetTestPartResult(0).message();

    EXPECT_EQ(3u, pids.size()) << "two agents and the sleeper";
    for (pid_t pid : pids) {
        errno = 0;
        EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << pid << " is still a child of the test";
        EXPECT_EQ(ECHILD, errno) << pid;
    }
    EXPECT_EQ(usedNamespaces ? 2u : 0u, names.size());
    for (const std::string& name : names)
        EXPECT_FALSE(AgentPair::namespaceExists(name)) << name;
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(boost::filesystem::exists(dir)) << dir;
}

// With a third node every agent reaches both others as peers, every host
// lets both others' hosts in, and the harness's end takes all three agents,
// every namespace (the bridge's too) and the folder.
TEST_P(AgentPairTest, ThreeNodesAreEachOthersPeersAndLeaveNothingBehind) {
    AgentPair pair({AGENT_TEST_PLUGIN}, wantNamespaces());
    pair.addThirdNode();
    ASSERT_TRUE(pair.prepare()) << pair.why();
    ASSERT_TRUE(grantSimhost(pair, {&pair.a(), &pair.b(), &pair.c()})) << pair.why();
    if (wantNamespaces() && pair.mode() != AgentPair::Mode::Namespaces)
        GTEST_SKIP() << "namespaces can't be made here: " << pair.why();
    std::cout << "harness network: " << pair.modeName() << std::endl;
    ASSERT_TRUE(pair.start()) << pair.why();

    AgentPair::Node* const nodes[] = {&pair.a(), &pair.b(), &pair.c()};
    std::string out;
    for (AgentPair::Node* from : nodes) {
        ASSERT_EQ(0, pair.ctl(*from, {"agent_test", "settings"}, &out)) << out;
        EXPECT_EQ(from->address, element(out, "TVLSIM_LISTEN_ADDRESS")) << out;
        std::string others;
        for (AgentPair::Node* to : nodes) {
            if (to == from)
                continue;
            others += (others.empty() ? "" : ",") + to->address;
            SCOPED_TRACE(from->name + " -> " + to->name);
            ASSERT_EQ(0, pair.ctl(*from, {"agent_test", "forward", "node=" + to->node, "target=agent_test",
                                          "command=simhost"}, &out))
                << out << from->log();
            EXPECT_FALSE(element(out, "port").empty()) << out;
        }
        ASSERT_EQ(0, pair.ctl(*from, {"agent_test", "settings"}, &out)) << out;
        EXPECT_EQ(others, element(out, "TVLSIM_PEER_ADDRESSES")) << out;
    }

    const std::vector<pid_t> pids = pair.processes();
    const std::vector<std::string> names = pair.namespaces();
    const std::string dir = pair.dir();
    EXPECT_EQ(3u, pids.size()) << "three agents";
    EXPECT_EQ(wantNamespaces() ? 4u : 0u, names.size()) << "three nodes and the bridge's";
    pair.tearDown();
    for (pid_t pid : pids) {
        errno = 0;
        EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << pid << " is still a child of the test";
        EXPECT_EQ(ECHILD, errno) << pid;
    }
    for (const std::string& name : names)
        EXPECT_FALSE(AgentPair::namespaceExists(name)) << name;
    EXPECT_FALSE(boost::filesystem::exists(dir)) << dir;
}

INSTANTIATE_TEST_SUITE_P(Networks, AgentPairTest,
                         ::testing::Values(AgentPair::Mode::Namespaces, AgentPair::Mode::Loopback),
                         [](const ::testing::TestParamInfo<AgentPair::Mode>& info) {
                             return info.param == AgentPair::Mode::Namespaces ? "Namespaces" : "Loopback";
                         });

}  // namespace
