// A physical machine converted through qxlagent, its run folder made by
// scripts/agent-prepare: the conversion program's stand-in (copied into the
// run folder and scripted there) copies a machine of two processors, 2048 MB
// and two disks, and registers it with what the agent host put into its
// environment. get_info reads the new VM back: its name, its disks (images of
// its own bundle, as large as the machine's) and its configuration; the VM
// stays after a restart. A conversion whose lookup of the new VM fails answers
// the failure and leaves no VM, in the running agent and after a restart.
#include "robust_agent.h"

#include <QXL/QXLTransferTypes.h>
#include <QXPFunctionality/QXPEnvConfig.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace envoptest;
using namespace robusttest;

namespace {

const char kPassword[] = "p2v-Source-Secret-41";

std::vector<std::string> items(const std::string& record)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(record);
    while (std::getline(in, item, '\0'))
        out.push_back(item);
    return out;
}

// The names of the registered VMs of the host's state.
std::multiset<std::string> registeredNames(const PreparedAgent& agent)
{
    std::multiset<std::string> names;
    std::ifstream list(agent.file("state/local/vms.list"));
    for (std::string bundle; std::getline(list, bundle);) {
        std::ifstream config(bundle + "/config.tvs");
        for (std::string line; std::getline(config, line);)
            if (line.compare(0, 5, "name\t") == 0)
                names.insert(line.substr(5));
    }
    return names;
}

// The value of the first element with that id inside the text.
std::string element(const std::string& text, int id)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex("<e id=\"" + std::to_string(id) + "\"[^>]*>([^<]*)</e>"))
               ? m[1].str()
               : std::string();
}

// The first answer line of the command port on 127.0.0.1 to "HELLO <session>".
std::string greet(int port, const std::string& session)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "<no socket>";
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    const std::string line = "HELLO " + session + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            answer.push_back(c);
    }
    ::close(fd);
    return answer;
}

class P2VAgent : public ::testing::Test {
protected:
    // The run folder with the test plug-in loaded first and the conversion
    // program a scripted copy of the stand-in; the agent started.
    void SetUp() override
    {
        ASSERT_EQ("", m_agent.prepare());
        std::string config = PreparedAgent::text(m_agent.file("agent.xml"));
        const std::string program = "<e name=\"tmigrate\">" QXP_BUILD_DIR "/programs/tmigrate</e>";
        const size_t at = config.find(program);
        ASSERT_NE(std::string::npos, at) << "agent-prepare names no conversion program: " << config;
        config.replace(at, program.size(), "<e name=\"tmigrate\">" + m_agent.file("tmigrate") + "</e>");
        ASSERT_EQ(0, QXL::str2file(m_agent.file("agent.xml"), config));
        ASSERT_TRUE(m_agent.loadFirst(AGENT_TEST_PLUGIN));
        boost::filesystem::copy_file(TMIGRATE_BINARY, m_agent.file("tmigrate"));
        script({"cmdline " + m_agent.file("cmdline"), "environ " + m_agent.file("environ"), "machine 2 2048 8 16",
                "out Operation progress 50", "register", "out Operation progress 100"});
        m_before = registeredNames(m_agent);
        ASSERT_FALSE(m_before.empty());
        ASSERT_TRUE(m_agent.start()) << m_agent.log();
    }
    void TearDown() override { m_agent.stop(); }

    void script(const std::vector<std::string>& lines)
    {
        std::ofstream out(m_agent.file("tmigrate.script"), std::ios::trunc);
        for (const std::string& line : lines)
            out << line << "\n";
    }

    EnvCall convert()
    {
        QXL::QXLConnectionInfo source;
        source.address = "192.0.2.7";
        source.credentials.name.set("root");
        source.password = kPassword;
        MessageSP args = newMessage();
        EXPECT_EQ(0, QXL::QXLMessageIterator(args.get()).putObj(source, 1649));
        QXLAgent::QXLAgentClient client(m_agent.socket());
        return callOperator(client, "qxprelocator", "migrate_p2v", args);
    }

    // The name the program was given ("localhost/<name>").
    std::string convertedName() const
    {
        const std::vector<std::string> argv = items(PreparedAgent::text(m_agent.file("cmdline")));
        return argv.size() == 6 ? argv[4].substr(10) : std::string();
    }

    std::string info(const std::string& id)
    {
        QXLAgent::QXLAgentClient client(m_agent.socket());
        const EnvCall call = callEnv(client, "get_info", {{"1866", id}, {"1185", ""}});
        EXPECT_EQ(0, call.answer.code) << call.answer.text;
        return call.answer.result->toString();
    }

    PreparedAgent m_agent;
    std::multiset<std::string> m_before;
};

TEST_F(P2VAgent, TheConvertedMachineIsRegisteredWithItsDisksAndReadBack)
{
    const EnvCall made = convert();
    ASSERT_EQ(0, made.sent);
    ASSERT_EQ(0, made.answer.code) << made.answer.text << m_agent.log();
    const std::vector<std::string> ids = childTexts(*made.answer.result, 1866);
    ASSERT_EQ(1u, ids.size());
    const std::string name = convertedName();
    ASSERT_FALSE(name.empty());

    // What the program got: the password and the registration's three values
    // in its environment alone, none of them on its command line or in the log.
    std::map<std::string, std::string> environment;
    for (const std::string& entry : items(PreparedAgent::text(m_agent.file("environ"))))
        environment[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    std::set<std::string> names;
    for (const auto& [key, value] : environment)
        names.insert(key);
    EXPECT_EQ((std::set<std::string>{"TMIGRATE_PASSWORD", "TMIGRATE_SERVER_PORT", "TMIGRATE_SESSION", "TMIGRATE_TOKEN"}),
              names);
    EXPECT_EQ(kPassword, environment["TMIGRATE_PASSWORD"]);
    const std::string cmdline = PreparedAgent::text(m_agent.file("cmdline")), log = m_agent.log();
    for (const char* secret : {"TMIGRATE_PASSWORD", "TMIGRATE_SESSION", "TMIGRATE_TOKEN"}) {
        SCOPED_TRACE(secret);
        ASSERT_FALSE(environment[secret].empty());
        EXPECT_EQ(std::string::npos, cmdline.find(environment[secret]));
        EXPECT_EQ(std::string::npos, log.find(environment[secret]));
    }

    // The session the program got ended with it.
    EXPECT_EQ("DENIED", greet(std::atoi(environment["TMIGRATE_SERVER_PORT"].c_str()), environment["TMIGRATE_SESSION"]));

    // The VM as get_info reads it, and its files, before and after a restart.
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "at once");
        if (restarted) {
            ASSERT_EQ(0, m_agent.stop());
            ASSERT_TRUE(m_agent.start()) << m_agent.log();
        }
        const std::string record = info(ids[0]);
        EXPECT_EQ(name, element(record, 1500)) << record;
        EXPECT_EQ("2048", element(record, QXP::QXPEnvConfig::ID_MEMORY_SIZE)) << record;
        EXPECT_EQ("2", element(record, QXP::QXPEnvConfig::ID_CPU_COUNT)) << record;
        const std::string bundle = m_agent.file("state/local/vms/" + name + ".tvm");
        const struct {
            const char* image;
            uintmax_t bytes;
        } disks[] = {{"/harddisk1.hdd", 8u << 20}, {"/harddisk2.hdd", 16u << 20}};
        for (const auto& disk : disks) {
            SCOPED_TRACE(disk.image);
            EXPECT_NE(std::string::npos, record.find(">" + bundle + disk.image + "<")) << record;
            boost::system::error_code ec;
            EXPECT_EQ(disk.bytes, boost::filesystem::file_size(bundle + disk.image, ec)) << ec.message();
        }
        std::multiset<std::string> expected = m_before;
        expected.insert(name);
        EXPECT_EQ(expected, registeredNames(m_agent));
    }
}

TEST_F(P2VAgent, AConversionWhoseLookupFailsLeavesNoVmAlsoAfterARestart)
{
    // The agent's event loop is held meanwhile, so what it runs of its own
    // (the refresh the new VM's event starts, the collectors) lists no VM
    // between the conversion's two listings: the first notes the VMs there
    // before, the second, which fails, looks the new one up.
    const std::string held = m_agent.file("loop-held"), until = m_agent.file("loop-free");
    {
        QXLAgent::QXLAgentClient client(m_agent.socket());
        const EnvCall hold = callOperator(client, "agent_test", "holdloop", {{"held", held}, {"until", until}});
        ASSERT_EQ(0, hold.answer.code) << hold.answer.text;
        for (int i = 0; i < 3000 && !boost::filesystem::exists(held); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(boost::filesystem::exists(held)) << "the event loop was never held";
        const EnvCall fail = callOperator(client, "agent_test", "simfail",
                                          {{"function", "TvlSrv_GetVmListEx"}, {"first", "2"}, {"count", "1"}});
        ASSERT_EQ(0, fail.answer.code) << fail.answer.text;
    }
    const EnvCall made = convert();
    ASSERT_EQ(0, QXL::str2file(until, "free"));
    ASSERT_EQ(0, made.sent);
    EXPECT_NE(0, made.answer.code);
    EXPECT_NE(std::string::npos, made.answer.text.find("The converted virtual machine is not found"))
        << made.answer.text << m_agent.log();
    const std::string name = convertedName();
    ASSERT_FALSE(name.empty()) << "the program ran";
    EXPECT_EQ(m_before, registeredNames(m_agent));
    EXPECT_FALSE(boost::filesystem::exists(m_agent.file("state/local/vms/" + name + ".tvm")));

    ASSERT_EQ(0, m_agent.stop());
    ASSERT_TRUE(m_agent.start()) << m_agent.log();
    EXPECT_EQ(m_before, registeredNames(m_agent));
    QXLAgent::QXLAgentClient client(m_agent.socket());
    const EnvCall list = callEnv(client, "get_list");
    ASSERT_EQ(0, list.answer.code) << list.answer.text;
    EXPECT_EQ(m_before.size(), childTexts(*list.answer.result, 1866).size());
}

}  // namespace
