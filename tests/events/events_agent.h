// A running qxlagent with the product's basic plug-in on a seeded simulated
// host, and a subscribed client (`qxlctl --follow`) whose output is read back
// as records: the environment events, the alerts and the backup refreshes the
// agent posted. Header-only; a program that uses it defines QXLAGENT_BINARY,
// QXLCTL_BINARY, AGENT_TEST_PLUGIN, BASIC_PLUGIN, TVLSIM_SDK_DIR and
// TVLSIM_SEED_BINARY (see tests/events/CMakeLists.txt). No gtest in here: the
// benchmark uses it too.
#pragma once

#include "../agent/agent_test_support.h"
#include "events_records.h"

#include <QXL/QXLEvent.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLUtils.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace eventstest {

struct Outcome {
    int exitCode = -1;
    std::string out;
};

class EventsAgent {
public:
    // sdkDir: where the agent looks for the SDK (the simulator's by default).
    explicit EventsAgent(const std::string& sdkDir = TVLSIM_SDK_DIR) {
        QXL::str2file(m_config,
                      "<qxl-message format=\"1\"><e name=\"agent\">"
                      "<e name=\"socket\">agent.sock</e>"
                      "<e name=\"events\">events.xml</e>"
                      "<e name=\"state\">state</e>"
                      "<e name=\"sdk\">" + sdkDir + "</e>"
                      "<e name=\"plugins\">plugins</e>"
                      "<e name=\"node\">7c9e6679-7425-45de-9a1b-2c3d4e5f6071</e>"
                      "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">4</e></e>"
                      "<e name=\"load\"><e name=\"plugin\">" AGENT_TEST_PLUGIN "</e>"
                      "<e name=\"plugin\">" BASIC_PLUGIN "</e></e>"
                      "</e><e name=\"data\">"
                      "<e name=\"qxp\"><e name=\"configuration\"><e name=\"wait_job\">300000</e></e></e>"
                      "</e></qxl-message>");
    }
    ~EventsAgent() {
        for (pid_t pid : {m_follower, m_agent}) {
            if (pid != 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    EventsAgent(const EventsAgent&) = delete;
    EventsAgent& operator=(const EventsAgent&) = delete;

    const agenttest::TempDir& dir() const { return m_dir; }
    const std::string& config() const { return m_config; }

    // Seeds the host with VMs of these names before the start; their ids
    // ("{uuid}"), in order.
    std::vector<std::string> seed(const std::vector<std::string>& names) {
        return agenttest::seedHost(TVLSIM_SEED_BINARY, m_dir.file("state"), names, m_dir.file("seed.out"));
    }

    // Starts the agent and, once it serves, the subscribed client; false when
    // either did not come up.
    bool start() {
        m_agent = agenttest::spawn({QXLAGENT_BINARY, "--config", m_config}, m_dir.file("agent.out"));
        struct stat st;
        bool up = false;
        for (int i = 0; i < 3000 && !up && m_agent != 0; ++i) {
            up = ::lstat(m_dir.file("agent.sock").c_str(), &st) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!up)
            return false;
        m_follower = agenttest::spawn({QXLCTL_BINARY, "--config", m_config, "--follow"}, m_dir.file("follow.out"));
        return m_follower != 0;
    }

    // SIGTERM: the agent's exit code (-1 when it did not end by itself).
    int stop() {
        ::kill(m_agent, SIGTERM);
        const int code = agenttest::waitExit(m_agent);
        m_agent = 0;
        return code;
    }

    Outcome ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {QXLCTL_BINARY, "--config", m_config, "--timeout", "120"};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = m_dir.file("ctl.out." + std::to_string(++m_runs));
        Outcome outcome;
        outcome.exitCode = agenttest::waitExit(agenttest::spawn(all, out));
        QXL::file2str(out, outcome.out);
        return outcome;
    }
    // A request that carries a password: its named elements in a request
    // file only its owner reads (qxlctl refuses a password on its command
    // line).
    Outcome ctlWithSecret(const std::string& target, const std::string& command,
                          const std::vector<std::pair<std::string, std::string>>& named) {
        std::string xml = "<qxl-message format=\"1\"><h name=\"target\" value=\"" + target +
                          "\"/><h name=\"command\" value=\"" + command + "\"/>";
        for (const auto& [name, value] : named)
            xml += "<e name=\"" + name + "\">" + value + "</e>";
        xml += "</qxl-message>";
        const std::string file = m_dir.file("request." + std::to_string(m_runs + 1) + ".xml");
        const mode_t mask = ::umask(077);
        const int written = QXL::str2file(file, xml);
        ::umask(mask);
        if (written != 0)
            return Outcome{-1, "can't write " + file};
        return ctl({"--xml", file});
    }
    // Starts a request and returns at once; finish it with finish().
    std::pair<pid_t, std::string> startCtl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {QXLCTL_BINARY, "--config", m_config, "--timeout", "120"};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = m_dir.file("ctl.out." + std::to_string(++m_runs));
        return {agenttest::spawn(all, out), out};
    }
    Outcome finish(const std::pair<pid_t, std::string>& started) {
        Outcome outcome;
        outcome.exitCode = agenttest::waitExit(started.first);
        QXL::file2str(started.second, outcome.out);
        return outcome;
    }

    std::vector<Record> records() const {
        std::string out;
        QXL::file2str(m_dir.file("follow.out"), out);
        return parseRecords(out);
    }

    // Polls the records until done(records) holds (true) or about a minute
    // passed (false).
    bool waitFor(const std::function<bool(const std::vector<Record>&)>& done, int seconds = 60) const {
        for (int i = 0; i < seconds * 50; ++i) {
            if (done(records()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done(records());
    }

    std::string log() const {
        std::string text;
        QXL::file2str(m_dir.file("agent.log"), text);
        return text;
    }

private:
    agenttest::TempDir m_dir;
    std::string m_config = m_dir.file("agent.xml");
    pid_t m_agent = 0;
    pid_t m_follower = 0;
    int m_runs = 0;
};

}  // namespace eventstest
