// qxlagent on a run folder made by scripts/agent-prepare (every product
// plug-in that is built, the plug-ins' data filled by the install helper), as
// a user runs it, for the robustness tests: the agent logs everything (debug
// level) into RUN/agent.log, its standard output and error go to
// RUN/agent.out, and the ids of the simulated sessions it opens are appended
// to a file outside the run folder.
#pragma once

#include "agent_test_support.h"
#include "envop_agent.h"
#include "vm_copies.h"
#include "../support/agent_shares.h"

#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace robusttest {

class PreparedAgent {
public:
    PreparedAgent() = default;
    ~PreparedAgent() { stop(); }
    PreparedAgent(const PreparedAgent&) = delete;
    PreparedAgent& operator=(const PreparedAgent&) = delete;

    // The run folder and what lies beside it (outside the run folder).
    std::string run() const { return m_dir.file("run"); }
    std::string file(const std::string& name) const { return run() + "/" + name; }
    std::string sessionsFile() const { return m_dir.file("sessions"); }
    std::string socket() const { return file("agent.sock"); }

    // Runs scripts/agent-prepare and turns the agent's log up to debug level,
    // into RUN/agent.log. Empty on success, else what failed.
    std::string prepare()
    {
        if (m_dir.path().empty())
            return "no folder";
        const pid_t pid = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-prepare", QXP_BUILD_DIR, run()},
                                           m_dir.file("prepare.out"));
        if (pid == 0 || agenttest::waitExit(pid) != 0)
            return "scripts/agent-prepare failed: " + text(m_dir.file("prepare.out"));
        std::string config = text(file("agent.xml"));
        const std::string level = "<e name=\"level\">3</e>";
        const size_t at = config.find(level);
        if (at == std::string::npos)
            return "agent.xml has no log level";
        config.replace(at, level.size(), "<e name=\"file\">agent.log</e><e name=\"level\">4</e>");
        return QXL::str2file(file("agent.xml"), config) == 0 ? "" : "can't write agent.xml";
    }

    // The plug-in is loaded before the others (as the agent test plug-in
    // must be, to end last). False when agent.xml cannot be changed.
    bool loadFirst(const std::string& plugin)
    {
        std::string config = text(file("agent.xml"));
        const std::string load = "<e name=\"load\">";
        const size_t at = config.find(load);
        if (at == std::string::npos)
            return false;
        config.insert(at + load.size(), "<e name=\"plugin\">" + plugin + "</e>");
        return QXL::str2file(file("agent.xml"), config) == 0;
    }

    // The agent reaches no network share (its requests name shares that are
    // not meant to be reached).
    bool useLocalShares() { return qxptest::nameShareBackend(file("agent.xml"), "local"); }

    // Seeds VMs of these names on the prepared (stopped) host; with devices
    // each gets a hard disk (an empty image in its bundle), a CD/DVD drive and
    // a network adapter.
    std::vector<envoptest::SeededVm> seed(const std::vector<std::string>& names, bool devices = false)
    {
        std::vector<std::string> args = {TVLSIM_SEED_BINARY};
        if (devices)
            args.push_back("--devices");
        args.push_back(file("state"));
        args.insert(args.end(), names.begin(), names.end());
        const pid_t pid = agenttest::spawn(args, m_dir.file("seed.out"));
        std::vector<envoptest::SeededVm> vms;
        if (pid == 0 || agenttest::waitExit(pid) != 0)
            return vms;
        std::ifstream in(m_dir.file("seed.out"));
        envoptest::SeededVm vm;
        while (in >> vm.id >> vm.name)
            vms.push_back(vm);
        return vms;
    }

    // Starts qxlagent with the environment scripts/agent-start gives it
    // (jobs of jobMs milliseconds) and waits for its socket.
    bool start(const std::string& jobMs = "20")
    {
        ::setenv("QXP_CREDENTIALS_FILE", file("credentials").c_str(), 1);
        ::setenv("TVLSIM_JOB_MS", jobMs.c_str(), 1);
        ::setenv("TVLSIM_SESSION_FILE", sessionsFile().c_str(), 1);
        m_pid = agenttest::spawn({QXLAGENT_BINARY, "--config", file("agent.xml")}, file("agent.out"));
        ::unsetenv("TVLSIM_SESSION_FILE");
        return m_pid != 0 && agenttest::waitForSocket(socket());
    }

    // Starts qxlagent through scripts/agent-start, as a user does (its
    // environment from RUN/agent.env, host jobs of jobMs milliseconds), and
    // waits (half a minute at most) until it answers a request. The socket
    // an agent that was killed left behind stays for the new agent to
    // replace.
    bool startByScript(const std::string& jobMs)
    {
        ::setenv("TVLSIM_JOB_MS", jobMs.c_str(), 1);
        m_pid = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-start", QXP_BUILD_DIR, run()}, file("agent.out"));
        ::unsetenv("TVLSIM_JOB_MS");
        for (int i = 0; m_pid != 0 && i < 300; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return false;
            }
            QXLAgent::QXLAgentClient client(socket());
            QXLAgent::QXLAgentRequest request = agenttest::makeRequest("qxpenvm", "get_list");
            QXLAgent::QXLAgentAnswer answer;
            if (client.call(request, answer, nullptr, 1000) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // SIGKILL and wait: the agent (and the simulated host inside it) ends
    // wherever it is. False when none was running.
    bool kill()
    {
        if (m_pid == 0)
            return false;
        const bool sent = ::kill(m_pid, SIGKILL) == 0;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return sent && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // SIGTERM and wait: the exit code (-1: none, or killed by a signal).
    int stop() { return agenttest::terminate(m_pid); }

    std::string log() const { return text(file("agent.log")) + text(file("agent.out")); }

    static std::string text(const std::string& path)
    {
        std::string content;
        QXL::file2str(path, content);
        return content;
    }

private:
    agenttest::TempDir m_dir;
    pid_t m_pid = 0;
};

// The agent test plug-in's hold on an agent's event loop and its failures of
// the agent's simulated host: a request with one SDK call failing while the
// loop, whose handlers read VMs too, is held. The agent must have loaded the
// test plug-in.
class SimFailures {
public:
    SimFailures(const PreparedAgent& agent, QXLAgent::QXLAgentClient& client) : m_agent(agent), m_client(client) {}

    // Holds the agent's event loop until release (the test's end).
    void holdLoop()
    {
        const std::string held = m_agent.file("loop-held");
        const envoptest::EnvCall hold = envoptest::callOperator(
            m_client, "agent_test", "holdloop", {{"held", held}, {"until", m_agent.file("loop-free")}});
        ASSERT_EQ(0, hold.answer.code) << hold.answer.text;
        struct stat st;
        for (int i = 0; i < 3000 && ::stat(held.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0, ::stat(held.c_str(), &st)) << "the event loop was never held";
    }
    void release() { QXL::str2file(m_agent.file("loop-free"), "free"); }

    // The request with the function failing at its first-th call from now,
    // once the host's deliveries of earlier requests are done (their
    // handlers read VMs too).
    envoptest::EnvCall failing(const std::string& function, int first,
                               const std::function<envoptest::EnvCall()>& request)
    {
        idle();
        const envoptest::EnvCall fail = envoptest::callOperator(
            m_client, "agent_test", "simfail",
            {{"function", function}, {"first", std::to_string(first)}, {"count", "1"}});
        EXPECT_EQ(0, fail.answer.code) << fail.answer.text;
        const envoptest::EnvCall answered = request();
        const envoptest::EnvCall cleared = envoptest::callOperator(m_client, "agent_test", "simfail");
        EXPECT_EQ(0, cleared.answer.code) << cleared.answer.text;
        return answered;
    }

    // Waits until the simulated host runs no job and delivers no event.
    void idle()
    {
        const envoptest::EnvCall idle = envoptest::callOperator(m_client, "agent_test", "simidle");
        EXPECT_EQ(0, idle.answer.code) << idle.answer.text;
    }

private:
    const PreparedAgent& m_agent;
    QXLAgent::QXLAgentClient& m_client;
};

// The bundles the agent's simulated host has registered, with their stored
// settings.
inline std::map<std::string, std::map<std::string, std::string>> registered(const PreparedAgent& agent)
{
    std::map<std::string, std::map<std::string, std::string>> vms;
    std::ifstream list(agent.file("state/local/vms.list"));
    for (std::string bundle; std::getline(list, bundle);)
        if (!bundle.empty())
            vms[bundle] = storedSettings(bundle);
    return vms;
}

}  // namespace robusttest
