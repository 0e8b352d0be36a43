// qxlagent with the QXPBasicFunctionality plug-in (or the plug-ins given) on a
// simulated host of its own, seeded with VMs by tvlsim-seed, and reached over
// its socket with the client library qxlctl uses. Shared by the end-to-end
// tests of the operators and the benchmark.
#pragma once

#include "agent_test_support.h"
#include "envop_support.h"

#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLUtils.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace envoptest {

// One VM tvlsim-seed made: its id (braced) and name.
struct SeededVm {
    std::string id;
    std::string name;
};

class EnvAgent {
public:
    // The plug-ins the agent loads, in order.
    explicit EnvAgent(std::vector<std::string> plugins = {QXPBF_PLUGIN}) : m_plugins(std::move(plugins)) {}
    ~EnvAgent() { stop(); }
    EnvAgent(const EnvAgent&) = delete;
    EnvAgent& operator=(const EnvAgent&) = delete;

    // The agent's folder (empty when it could not be made), removed at the end.
    const std::string& dir() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string socket() const { return file("agent.sock"); }
    // Where the agent appends what its operators post.
    std::string events() const { return file("events.xml"); }
    std::string config() const { return file("agent.xml"); }

    // Seeds the host (before start) with VMs of these names, in batches so the
    // command lines stay short; with devices, each has a disk, a CD/DVD drive
    // and a network adapter. Empty on failure.
    std::vector<SeededVm> seed(const std::vector<std::string>& names, bool devices = false)
    {
        std::vector<SeededVm> vms;
        const size_t batch = 500;
        for (size_t from = 0; from < names.size(); from += batch) {
            std::vector<std::string> args = {TVLSIM_SEED_BINARY, file("state")};
            if (devices)
                args.insert(args.begin() + 1, "--devices");
            for (size_t i = from; i < names.size() && i < from + batch; ++i)
                args.push_back(names[i]);
            const pid_t pid = agenttest::spawn(args, file("seed.out"));
            if (pid == 0 || agenttest::waitExit(pid) != 0)
                return {};
            std::ifstream in(file("seed.out"));
            SeededVm vm;
            while (in >> vm.id >> vm.name)
                vms.push_back(vm);
        }
        return vms;
    }

    // The level of the agent's log (before start): 3 by default, 4 with the
    // debug lines.
    void setLogLevel(int level) { m_logLevel = level; }

    // More of the agent's own settings (children of "/agent", before start),
    // e.g. its share backend.
    void setAgentSettings(const std::string& xml) { m_agentSettings = xml; }

    // Starts qxlagent with the plug-ins; data is the operators' part of the
    // configuration (children of "/data"). False when its socket did not come up.
    bool start(int workers = 8, const std::string& data = "")
    {
        m_workers = workers;
        if (!writeConfig(data))
            return false;
        // QXP_AGENT_WRAPPER (words split at spaces, e.g. a profiler's command
        // line) runs the agent under another program.
        std::vector<std::string> args;
        if (const char* wrapper = std::getenv("QXP_AGENT_WRAPPER")) {
            std::istringstream words(wrapper);
            for (std::string word; words >> word;)
                args.push_back(word);
        }
        args.insert(args.end(), {QXLAGENT_BINARY, "--config", file("agent.xml")});
        m_pid = agenttest::spawn(args, file("agent.out"));
        return m_pid != 0 && agenttest::waitForSocket(socket());
    }

    // Rewrites the configuration file with another operators' part (or the
    // text as it stands, when raw) and tells the running agent to reload it.
    bool reload(const std::string& data, bool raw = false)
    {
        const bool written = raw ? QXL::str2file(file("agent.xml"), data) == 0 : writeConfig(data);
        return written && m_pid != 0 && ::kill(m_pid, SIGHUP) == 0;
    }

    // The running agent's process id (0: none).
    pid_t pid() const { return m_pid; }

    // SIGTERM and wait: the agent's exit code (-1: none).
    int stop() { return agenttest::terminate(m_pid); }

    std::string log() const
    {
        std::string text;
        QXL::file2str(file("agent.log"), text);
        return text;
    }

private:
    bool writeConfig(const std::string& data)
    {
        // The product plug-in's data folder, as an installed agent has it: a
        // create notes the VMs under way there (the vocabulary stays absent).
        const std::string pluginData = file("plugins") + "/QXPBasicFunctionality";
        if ((::mkdir(file("plugins").c_str(), 0700) != 0 && errno != EEXIST) ||
            (::mkdir(pluginData.c_str(), 0700) != 0 && errno != EEXIST))
            return false;
        std::string load;
        for (const std::string& plugin : m_plugins)
            load += "<e name=\"plugin\">" + plugin + "</e>";
        const std::string config =
            "<qxl-message format=\"1\"><e name=\"agent\">"
            "<e name=\"socket\">agent.sock</e>"
            "<e name=\"state\">state</e>"
            "<e name=\"events\">events.xml</e>"
            "<e name=\"sdk\">" TVLSIM_SDK_DIR "</e>"
            "<e name=\"plugins\">plugins</e>"
            "<e name=\"workers\">" + std::to_string(m_workers) + "</e>"
            "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">" + std::to_string(m_logLevel) + "</e></e>"
            "<e name=\"load\">" + load + "</e>" + m_agentSettings +
            "</e><e name=\"data\">" + data + "</e></qxl-message>";
        return QXL::str2file(file("agent.xml"), config) == 0;
    }

    std::vector<std::string> m_plugins;
    agenttest::TempDir m_dir;
    pid_t m_pid = 0;
    int m_workers = 8;
    int m_logLevel = 3;
    std::string m_agentSettings;
};

// One request to an operator and what came back.
struct EnvCall {
    int sent = -1;  // the client's result: 0 when an answer came
    QXLAgent::QXLAgentAnswer answer;
    std::vector<QXLAgent::QXLAgentProgress> progress;

    // The kinds of the progress notices in order: "start", "finish",
    // "timeout", or the text of a plain notice.
    std::vector<std::string> notices() const
    {
        std::vector<std::string> out;
        for (const QXLAgent::QXLAgentProgress& p : progress)
            out.push_back(p.data.info.name.empty() ? p.data.text : p.data.info.name);
        return out;
    }
};

// args: the whole argument tree (for elements that carry schema types);
// waitMs: how long the client waits for the answer.
inline EnvCall callOperator(QXLAgent::QXLAgentClient& client, const std::string& target, const std::string& command,
                            MessageSP args, int waitMs = 120000)
{
    EnvCall call;
    QXLAgent::QXLAgentRequest request;
    request.target = target;
    request.command = command;
    request.args = args;
    call.sent = client.call(request, call.answer,
                            [&call](const QXLAgent::QXLAgentProgress& p) { call.progress.push_back(p); }, waitMs);
    if (!call.answer.result)
        call.answer.result = newMessage();
    return call;
}

inline EnvCall callOperator(QXLAgent::QXLAgentClient& client, const std::string& target, const std::string& command,
                            const std::vector<std::pair<std::string, std::string>>& args = {})
{
    return callOperator(client, target, command, makeArgs(args));
}

inline EnvCall callEnv(QXLAgent::QXLAgentClient& client, const std::string& command,
                       const std::vector<std::pair<std::string, std::string>>& args = {})
{
    return callOperator(client, "qxpenvm", command, args);
}

}  // namespace envoptest
