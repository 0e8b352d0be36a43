// qxlagent under load, started the way users start it: scripts/agent-prepare
// makes a run folder in this program's state folder, tvlsim-seed brings the
// simulated host to 1,000 VMs, scripts/agent-start runs the agent. Eight
// clients (the client library, one client per thread) then send a mix of
// requests: descriptions, lists, a harmless setting, power actions,
// snapshots, private values, unknown VM ids and bad arguments. They run until
// the agent has warmed up (see WarmWatch) and then for a bounded time more
// (QXP_LOAD_SECONDS, 60 unless set).
//
// What must hold:
// - every request is answered, with a success or with the documented error
//   answer of its case (never no answer, a dropped connection or the host's
//   internal error -104). Each client changes its own VMs, so it knows
//   which answer each request must get: a second start is refused with 3802,
//   a private value reads back as it was last put, and so on; on four VMs
//   that every client changes at once the answers allowed are the success
//   and the refusals a state changed by another client can bring;
// - the agent's memory (VmRSS) and thread count (Threads) do not grow between
//   the warmed-up point and the end of the load beyond the margins below;
// - afterwards the agent still answers, and SIGTERM stops it with exit 0.
// The figures (requests served per second, answers by kind and code, memory
// and threads at start, warm-up, end) are printed.
#include "agent_test_support.h"
#include "envop_support.h"
#include "events_records.h"

#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using envoptest::childTexts;
using envoptest::makeArgs;
using envoptest::MessageSP;
using Clock = std::chrono::steady_clock;

const int kClients = 8;
const size_t kVms = 1000;
// VMs of each client that it starts and stops (the rest keep their state),
// so that at most kClients * kPowerVms VMs run at once.
const size_t kPowerVms = 4;
// VMs every client changes (the first ones of the sorted list, no client's own).
const size_t kSharedVms = 4;

int secondsFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (*end == '\0' && value > 0 && value < 86400) ? static_cast<int>(value) : fallback;
}

// VmRSS (KiB) and Threads of a process, from /proc/<pid>/status (-1: not read).
struct Usage {
    long rssKiB = -1;
    long threads = -1;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            usage.rssKiB = std::atol(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            usage.threads = std::atol(line.c_str() + 8);
    }
    return usage;
}

std::string newUuid() {
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string text;
    std::getline(in, text);
    return text;
}

// The guid of the snapshot named name in a snapshot tree text ("" when none).
std::string snapshotGuid(const std::string& tree, const std::string& name) {
    const size_t at = tree.find("\" name=\"" + name + "\"");
    if (at == std::string::npos)
        return "";
    const size_t open = tree.rfind("guid=\"", at);
    return open == std::string::npos ? "" : tree.substr(open + 6, at - open - 6);
}

// The ids of every VM, from a get_list on a new client; false with the reason.
bool listVms(const std::string& socket, std::vector<std::string>& ids, std::string& why) {
    QXLAgent::QXLAgentClient client(socket);
    QXLAgent::QXLAgentRequest request;
    request.target = "qxpenvm";
    request.command = "get_list";
    request.args = envoptest::newMessage();
    QXLAgent::QXLAgentAnswer answer;
    if (client.call(request, answer, QXLAgent::ProgressHandler(), 120000) != 0) {
        why = std::string("get_list gave no answer: ") + QXL::getErrorMessage();
        return false;
    }
    if (answer.error) {
        why = "get_list answered " + std::to_string(answer.code) + " '" + answer.text + "'";
        return false;
    }
    ids = childTexts(*answer.result, 1866);
    return true;
}

// Follows what the agent has built up, from outside: the events file as a
// subscribed client reads it, and the agent's log. The agent has warmed up
// once
// - its environment cache holds every VM: "qxp_conf" fills it from the
//   configuration events it posts, one per VM it sees first;
// - every "qxp_perf" class that reports all VMs (CPU, quota, network,
//   system) has reported one tick with a record for each VM (in reports of
//   up to 100 records; the tick's records are built whole, several MiB for
//   1,000 VMs, and the allocator keeps those pages). The memory class
//   reports running VMs only (a few dozen here), so it is not waited for;
// - the configuration operator's clean-up worker runs (the agent's one
//   thread made after start; it starts with the first stopped VM and logs
//   "Started the clean-up worker of stopped VMs").
// How soon that is depends on the machine; nothing else about the agent's
// memory is expected to grow by design afterwards.
class WarmWatch {
public:
    WarmWatch(const std::string& events, const std::string& log) : m_events(events), m_log(log) {}

    // Reads what was appended since the last call; at is the time (seconds
    // into the load) noted for what it finds.
    void poll(double at) {
        readNew(m_events, m_eventsOffset, m_eventsLine, [&](const std::string& line) { eventsLine(line, at); });
        if (m_cleanupAt < 0)
            readNew(m_log, m_logOffset, m_logLine, [&](const std::string& line) {
                if (m_cleanupAt < 0 && line.find("Started the clean-up worker of stopped VMs") != std::string::npos)
                    m_cleanupAt = at;
            });
    }

    bool warm() const {
        if (m_configured.size() < kVms || m_cleanupAt < 0)
            return false;
        for (const char* name : kFullClasses)
            if (m_fullReports.count(name) == 0)
                return false;
        return true;
    }

    // What it saw, and when.
    std::string describe() const {
        std::ostringstream out;
        out << "  VMs in the environment cache: " << m_configured.size();
        if (m_cacheAt >= 0)
            out << " (all at " << m_cacheAt << " s)";
        out << "\n  clean-up worker: "
            << (m_cleanupAt >= 0 ? "started at " + std::to_string(m_cleanupAt) + " s" : "not started")
            << "\n  \"qxp_perf\" ticks (reports/records):";
        for (const auto& [name, ticks] : m_ticks) {
            out << "\n    " << name << ":";
            for (const auto& tick : ticks)
                out << " " << tick.second.first << "/" << tick.second.second;
            const auto full = m_fullReports.find(name);
            if (full != m_fullReports.end())
                out << "; every VM reported at " << full->second << " s";
        }
        out << "\n";
        return out.str();
    }

private:
    static constexpr const char* kFullClasses[] = {"counters_qxp_cpu", "counters_qxp_quota", "counters_qxp_net",
                                                   "counters_qxp_system"};

    // Calls each for every whole line appended to path since offset.
    template <class Each>
    static void readNew(const std::string& path, std::streamoff& offset, std::string& partial, Each each) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return;
        in.seekg(offset);
        std::string chunk(1 << 20, '\0');
        while (in.read(&chunk[0], static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            const size_t got = static_cast<size_t>(in.gcount());
            offset += static_cast<std::streamoff>(got);
            size_t from = 0;
            for (size_t nl = chunk.find('\n'); nl != std::string::npos && nl < got; nl = chunk.find('\n', from)) {
                partial.append(chunk, from, nl - from);
                each(partial);
                partial.clear();
                from = nl + 1;
            }
            partial.append(chunk, from, got - from);
        }
    }

    // A record is the lines from "<?xml" to "</qxl-message>" (or a one-line
    // "<qxl-message .../>"). Configuration events are read whole; of the
    // reports, which are large, only the class and the records are counted.
    void eventsLine(const std::string& line, double at) {
        if (line.rfind("<?xml", 0) == 0) {
            m_subscription.clear();
            m_text = line + "\n";
            m_class.clear();
            m_time.clear();
            m_records = 0;
            return;
        }
        if (line.rfind("<qxl-message", 0) == 0) {
            const size_t name = line.find(" subscription=\"");
            if (name != std::string::npos)
                m_subscription = line.substr(name + 15, line.find('"', name + 15) - name - 15);
        }
        if (m_subscription == "qxl_event/env_config")
            m_text += line + "\n";
        else if (m_subscription == "qxp_perf") {
            if (line.find("<e name=\"record\">") != std::string::npos)
                ++m_records;
            const size_t name = line.find("<e name=\"class\">");
            if (m_class.empty() && name != std::string::npos)
                m_class = line.substr(name + 16, line.find('<', name + 16) - name - 16);
            const size_t time = line.find("<e name=\"time\">");
            if (m_time.empty() && time != std::string::npos)
                m_time = line.substr(time + 15, line.find('<', time + 15) - time - 15);
        }
        const bool oneLine =
            line.rfind("<qxl-message", 0) == 0 && line.size() > 1 && line.compare(line.size() - 2, 2, "/>") == 0;
        if (line.rfind("</qxl-message>", 0) != 0 && !oneLine)
            return;
        if (m_subscription == "qxl_event/env_config") {
            const eventstest::Record record = eventstest::parseRecord(m_text);
            if (record.kind == eventstest::Record::CONFIG && m_configured.insert(record.vm).second &&
                m_configured.size() == kVms)
                m_cacheAt = at;
        } else if (m_subscription == "qxp_perf" && !m_class.empty()) {
            std::pair<long, size_t>& tick = m_ticks[m_class][m_time];
            ++tick.first;
            tick.second += m_records;
            if (tick.second >= kVms)
                m_fullReports.emplace(m_class, at);
        }
        m_subscription.clear();
        m_text.clear();
    }

    const std::string m_events, m_log;
    std::streamoff m_eventsOffset = 0, m_logOffset = 0;
    std::string m_eventsLine, m_logLine;
    // The record being read.
    std::string m_subscription, m_text, m_class, m_time;
    size_t m_records = 0;
    // What was seen.
    std::set<std::string> m_configured;
    double m_cacheAt = -1;
    // class -> tick time -> reports and records
    std::map<std::string, std::map<std::string, std::pair<long, size_t>>> m_ticks;
    std::map<std::string, double> m_fullReports;  // class -> when the first tick with every VM was read
    double m_cleanupAt = -1;
};

// What the clients saw, by request kind.
struct Tally {
    std::map<std::string, long> succeeded;
    std::map<std::string, std::map<int, long>> refused;  // kind -> documented error code -> answers
    std::map<std::string, double> slowest;  // kind -> seconds of its slowest answer (shown, never checked)
    long requests = 0;
    long faults = 0;
    std::vector<std::string> faultTexts;  // the first few

    void add(const Tally& other) {
        for (const auto& [kind, n] : other.succeeded)
            succeeded[kind] += n;
        for (const auto& [kind, codes] : other.refused)
            for (const auto& [code, n] : codes)
                refused[kind][code] += n;
        for (const auto& [kind, seconds] : other.slowest)
            slowest[kind] = std::max(slowest[kind], seconds);
        requests += other.requests;
        faults += other.faults;
        for (const std::string& text : other.faultTexts)
            if (faultTexts.size() < 20)
                faultTexts.push_back(text);
    }
};

// One request and what came back.
struct Call {
    int sent = -1;  // 0: an answer came
    double seconds = 0;  // until the answer came
    std::string noAnswer;  // the client's error text otherwise
    QXLAgent::QXLAgentAnswer answer;
};

// One client thread: its own connection, its own VMs and what it stored on them.
class LoadClient {
public:
    LoadClient(int index, const std::string& socket, const std::vector<std::string>& vms, std::atomic<long>& answered)
        : m_index(index), m_client(socket), m_all(vms), m_answered(answered), m_random(static_cast<unsigned>(index) * 7919u + 1u) {
        for (size_t i = kSharedVms + static_cast<size_t>(index); i < vms.size(); i += kClients)
            m_own.push_back(vms[i]);
        m_running.assign(kPowerVms, false);
    }

    const Tally& tally() const { return m_tally; }

    void run(const std::atomic<bool>& stop) {
        // Kinds and their weights in the mix.
        static const std::vector<std::pair<void (LoadClient::*)(), int>> mix = {
            {&LoadClient::getInfo, 20},     {&LoadClient::getList, 3},       {&LoadClient::setDescription, 8},
            {&LoadClient::power, 12},       {&LoadClient::snapshot, 4},      {&LoadClient::putPrivate, 8},
            {&LoadClient::getPrivate, 8},   {&LoadClient::unknownVm, 4},     {&LoadClient::badArguments, 4},
            {&LoadClient::contended, 6},
        };
        int total = 0;
        for (const auto& entry : mix)
            total += entry.second;
        while (!stop.load() && !m_lost) {
            int pick = static_cast<int>(m_random() % static_cast<unsigned>(total));
            for (const auto& entry : mix) {
                if (pick < entry.second) {
                    (this->*entry.first)();
                    break;
                }
                pick -= entry.second;
            }
        }
    }

private:
    Call call(const std::string& target, const std::string& command, const MessageSP& args) {
        Call c;
        QXLAgent::QXLAgentRequest request;
        request.target = target;
        request.command = command;
        request.args = args;
        // Two minutes: far above any request of this mix, so only a hang ends it.
        const Clock::time_point sent = Clock::now();
        c.sent = m_client.call(request, c.answer, QXLAgent::ProgressHandler(), 120000);
        c.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        if (c.sent != 0)
            c.noAnswer = QXL::getErrorMessage();
        if (!c.answer.result)
            c.answer.result = envoptest::newMessage();
        return c;
    }
    Call env(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args) {
        return call("qxpenvm", command, makeArgs(args));
    }

    void fault(const std::string& kind, const std::string& what) {
        ++m_tally.faults;
        if (m_tally.faultTexts.size() < 20)
            m_tally.faultTexts.push_back("client " + std::to_string(m_index) + ", " + kind + ": " + what);
    }

    // Counts the answer of a request of kind. want 0: a success (no error
    // mark); otherwise the error answer of that code whose text starts with
    // text. False (and a fault counted) when the answer is anything else.
    bool expect(const std::string& kind, const Call& c, int want, const std::string& text = "") {
        ++m_tally.requests;
        ++m_answered;
        m_tally.slowest[kind] = std::max(m_tally.slowest[kind], c.seconds);
        if (c.sent != 0) {
            // The client cannot be used again once its connection dropped.
            m_lost = true;
            fault(kind, "gave no answer: " + c.noAnswer);
            return false;
        }
        const QXLAgent::QXLAgentAnswer& a = c.answer;
        const std::string got = "answered " + std::to_string(a.code) + (a.error ? " (error) " : " ") + "'" + a.text + "'";
        if (a.code == QXLAgent::ANSWER_INTERNAL) {
            fault(kind, "the host's internal error: " + got);
            return false;
        }
        if (want == 0) {
            if (a.error || a.code != 0) {
                fault(kind, got + ", not a success");
                return false;
            }
            ++m_tally.succeeded[kind];
            return true;
        }
        if (!a.error || a.code != want || a.text.compare(0, text.size(), text) != 0) {
            fault(kind, got + ", not " + std::to_string(want) + " '" + text + "...'");
            return false;
        }
        ++m_tally.refused[kind][a.code];
        return true;
    }

    // Counts an answer that may be a success or one of the error answers
    // given (code and the start of the text).
    void expectOneOf(const std::string& kind, const Call& c, const std::vector<std::pair<int, std::string>>& refusals) {
        if (c.sent == 0 && c.answer.error)
            for (const auto& [code, text] : refusals)
                if (c.answer.code == code && c.answer.text.compare(0, text.size(), text) == 0) {
                    expect(kind, c, code, text);
                    return;
                }
        expect(kind, c, 0);
    }

    const std::string& anyVm() { return m_all[m_random() % m_all.size()]; }
    // One of this client's VMs that it does not start or stop.
    const std::string& quietVm() { return m_own[kPowerVms + m_random() % (m_own.size() - kPowerVms)]; }

    // A description of any VM, sometimes with its configuration; the record
    // names the VM asked for.
    void getInfo() {
        const std::string& id = anyVm();
        std::vector<std::pair<std::string, std::string>> args = {{"1866", id}};
        if (m_random() % 4 == 0)
            args.push_back({"1185!", ""});
        const Call c = env("get_info", args);
        if (expect("get_info", c, 0) && c.answer.result->toString().find(id) == std::string::npos)
            fault("get_info", "the record does not name " + id);
    }

    // The list holds every VM of the host, whatever else is going on.
    void getList() {
        const Call c = env("get_list", {});
        if (expect("get_list", c, 0) && childTexts(*c.answer.result, 1866).size() != kVms)
            fault("get_list", "listed " + std::to_string(childTexts(*c.answer.result, 1866).size()) + " VMs");
    }

    // A new description for one of the client's own VMs; now and then the
    // configuration is read back and must hold the last one set.
    void setDescription() {
        const std::string& id = quietVm();
        const std::string text = "load " + std::to_string(m_index) + "." + std::to_string(++m_serial);
        if (!expect("set", env("set", {{"1866", id}, {"1185/1501", text}}), 0))
            return;
        m_descriptions[id] = text;
        if (m_random() % 4 != 0)
            return;
        const Call back = env("get_info", {{"1866", id}, {"1185!", ""}});
        if (expect("get_info", back, 0) && back.answer.result->toString().find(">" + text + "<") == std::string::npos)
            fault("set", "the description '" + text + "' of " + id + " did not read back");
    }

    // Start or stop one of the client's power VMs: a start of a running VM is
    // refused by the server (3802); a stop of a stopped VM has nothing to do
    // and succeeds.
    void power() {
        const size_t which = m_random() % kPowerVms;
        const std::string& id = m_own[which];
        const bool start = m_random() % 2 == 0;
        const std::string kind = start ? "start" : "stop";
        std::vector<std::pair<std::string, std::string>> args = {{"1866", id}};
        if (!start)
            args.push_back({"1152!", ""});  // forced: the simulated guests have no tools
        const Call c = env(kind, args);
        if (start && m_running[which])
            expect(kind, c, 3802, "Error invoking external utility: ");
        else if (expect(kind, c, 0))
            m_running[which] = start;
    }

    // A snapshot of one of the client's VMs, found in the tree and deleted
    // again, so that the host's snapshots do not pile up over the run.
    void snapshot() {
        const std::string& id = quietVm();
        const std::string name = "load-" + std::to_string(m_index) + "-" + std::to_string(++m_serial);
        if (!expect("create_snapshot", env("create_snapshot", {{"1866", id}, {"1026", name}, {"1496", "under load"}}),
                    0))
            return;
        const Call tree = env("get_snapshot_tree", {{"1866", id}});
        if (!expect("get_snapshot_tree", tree, 0))
            return;
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(tree.answer.result->createIterator());
        it->getValueBase64(text, std::string("snapshot_tree"));
        const std::string guid = snapshotGuid(text, name);
        if (guid.empty()) {
            fault("get_snapshot_tree", "no snapshot '" + name + "' in the tree of " + id);
            return;
        }
        expect("delete_snapshot", env("delete_snapshot", {{"1866", id}, {"1030", guid}}), 0);
    }

    // A private value (any bytes) under the client's own name.
    void putPrivate() {
        const std::string& id = m_own[m_random() % m_own.size()];
        std::string value(1 + m_random() % 200, '\0');
        for (char& ch : value)
            ch = static_cast<char>(m_random() & 0xff);
        if (expect("put_private", env("put_private", {{"1866", id}, {"1026", privateName()}, {"1018#b64", value}}), 0))
            m_privates[id] = value;
    }

    // Reads back what the client last put (3800 when it put nothing there yet).
    void getPrivate() {
        const std::string& id = m_own[m_random() % m_own.size()];
        const Call c = env("get_private", {{"1866", id}, {"1026", privateName()}});
        const auto stored = m_privates.find(id);
        if (stored == m_privates.end()) {
            expect("get_private", c, 3800, "Error reading Environment configuration: ");
            return;
        }
        if (!expect("get_private", c, 0))
            return;
        std::string value;
        std::unique_ptr<QXL::QXLMessageIterator> it(c.answer.result->createIterator());
        if (it->getValueBase64(value, 1018) != 0 || value != stored->second)
            fault("get_private", "the value read back from " + id + " is not the one put");
    }
    std::string privateName() const { return "load-" + std::to_string(m_index); }

    // Changes of the VMs every client changes, at once: each is served in
    // turn, so a start finds the VM running or not, a private value is there
    // or not, but nothing else may come back.
    void contended() {
        const std::string& id = m_all[m_random() % kSharedVms];
        static const char* const commands[] = {"set", "start", "stop", "put_private", "get_private"};
        const std::string command = commands[m_random() % 5];
        std::vector<std::pair<std::string, std::string>> args = {{"1866", id}};
        if (command == "set")
            args.push_back({"1185/1501", "shared " + std::to_string(m_index) + "." + std::to_string(++m_serial)});
        if (command == "stop")
            args.push_back({"1152!", ""});
        if (command == "put_private" || command == "get_private")
            args.push_back({"1026", "shared"});
        if (command == "put_private")
            args.push_back({"1018#b64", "from " + std::to_string(m_index)});
        const Call c = env(command, args);
        const std::string kind = "contended " + command;
        // A stop meets the VM in the state other clients left it in between
        // the agent's look at it and the server's action (stopped, stopping,
        // starting again), and the server refuses as it would a start.
        if (command == "start" || command == "stop")
            expectOneOf(kind, c, {{3802, "Error invoking external utility: "}});
        else if (command == "get_private")
            expectOneOf(kind, c, {{3800, "Error reading Environment configuration: "}});
        else
            expect(kind, c, 0);
    }

    // Requests for a VM the host does not have.
    void unknownVm() {
        static const char* const commands[] = {"start", "stop", "set", "put_private", "get_private", "create_snapshot"};
        const std::string command = commands[m_random() % 6];
        std::vector<std::pair<std::string, std::string>> args = {{"1866", newUuid()}};
        if (command == "set")
            args.push_back({"1185/1501", "nobody"});
        if (command == "put_private" || command == "get_private" || command == "create_snapshot")
            args.push_back({"1026", "n"});
        if (command == "put_private")
            args.push_back({"1018#b64", "v"});
        if (command == "create_snapshot")
            args.push_back({"1496", "d"});
        expect("unknown_vm", env(command, args), 3804, "This operation is prohibited for this Environment: ");
    }

    // Requests the operators refuse before doing anything.
    void badArguments() {
        struct Case {
            const char* target;
            const char* command;
            std::vector<std::pair<std::string, std::string>> args;
            int code;
            const char* text;
        };
        static const std::vector<Case> cases = {
            {"qxpenvm", "start", {}, 400, "eid is absent"},
            {"qxpenvm", "get_info", {{"1866", "not-a-vm-id"}}, 400, "eid is invalid: 'not-a-vm-id'"},
            {"qxpenvm", "set", {{"1866", "{00000000-0000-4000-8000-000000000000}"}}, 400, "env is absent"},
            {"qxpenvm", "get_private", {{"1866", "{00000000-0000-4000-8000-000000000000}"}}, 400, "name is absent"},
            {"qxpenvm", "create_snapshot", {{"1026", "n"}, {"1496", "d"}}, 400, "eid is absent"},
            {"qxpenvm", "no_such_command", {}, 400, "unknown command 'no_such_command'"},
            {"qxpnosuch", "get_list", {}, 1, "No operator named 'qxpnosuch' is running"},
        };
        const Case& c = cases[m_random() % cases.size()];
        expect("bad_arguments", call(c.target, c.command, makeArgs(c.args)), c.code, c.text);
    }

    int m_index;
    QXLAgent::QXLAgentClient m_client;
    const std::vector<std::string>& m_all;
    std::atomic<long>& m_answered;  // requests of every client so far
    std::vector<std::string> m_own;
    std::vector<bool> m_running;  // of m_own[0 .. kPowerVms)
    std::map<std::string, std::string> m_privates;      // VM -> the value last put
    std::map<std::string, std::string> m_descriptions;  // VM -> the description last set
    std::mt19937 m_random;
    long m_serial = 0;
    bool m_lost = false;
    Tally m_tally;
};

// The agent's run folder, made by the scripts users run.
class LoadAgent : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_pid != 0) {
            ::kill(m_pid, SIGKILL);
            agenttest::waitExit(m_pid);
        }
    }

    // scripts/agent-prepare, then VMs up to kVms; false (with a message) on failure.
    bool prepare() {
        m_run = qxptest::programStateFolder() / "agent";
        std::error_code ec;
        std::filesystem::remove_all(m_run, ec);
        std::filesystem::create_directories(m_run, ec);
        if (ec)
            return failed("can't make " + m_run.string());
        const std::string out = (m_run / "prepare.out").string();
        const pid_t prep = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-prepare", QXP_BUILD_DIR, m_run.string()}, out);
        if (prep == 0 || agenttest::waitExit(prep) != 0)
            return failed("scripts/agent-prepare failed: " + fileText(out));
        // agent-prepare seeds three VMs; the rest in batches that keep the
        // command lines short.
        std::vector<std::string> names;
        for (size_t i = 3; i < kVms; ++i)
            names.push_back("load-" + std::to_string(i));
        for (size_t from = 0; from < names.size(); from += 500) {
            std::vector<std::string> args = {QXP_BUILD_DIR "/bin/tvlsim-seed", (m_run / "state").string()};
            args.insert(args.end(), names.begin() + from, names.begin() + std::min(names.size(), from + 500));
            const std::string seedOut = (m_run / "seed.out").string();
            const pid_t seed = agenttest::spawn(args, seedOut);
            if (seed == 0 || agenttest::waitExit(seed) != 0)
                return failed("tvlsim-seed failed: " + fileText(seedOut));
        }
        QXLAgent::QXLAgentConfig config;
        if (config.load((m_run / "agent.xml").string()) != 0)
            return failed(std::string("can't read agent.xml: ") + QXL::getErrorMessage());
        m_socket = config.socketPath;
        return true;
    }

    // scripts/agent-start in the background; true once the socket is there.
    // The script becomes qxlagent (exec), so its process id is the agent's.
    bool start() {
        // Power actions of the simulated host take 20 ms instead of 3 s, so
        // that they are a part of the mix rather than most of its time.
        ::setenv("TVLSIM_JOB_MS", "20", 1);
        m_pid = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-start", QXP_BUILD_DIR, m_run.string()},
                                 (m_run / "agent.out").string());
        if (m_pid == 0)
            return failed("can't run scripts/agent-start");
        for (int i = 0; i < 6000; ++i) {
            struct stat st;
            if (::lstat(m_socket.c_str(), &st) == 0) {
                std::error_code ec;
                const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", ec);
                if (program.filename() == "qxlagent")
                    return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return failed("the agent stopped: " + log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return failed("the agent's socket did not come up: " + log());
    }

    // SIGTERM and wait: the agent's exit code (-1: none, or it hung and was killed).
    int stop() {
        ::kill(m_pid, SIGTERM);
        const int code = agenttest::waitExit(m_pid);
        m_pid = 0;
        return code;
    }

    std::string log() const { return fileText((m_run / "agent.out").string()); }

    static std::string fileText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool failed(const std::string& why) {
        m_why = why;
        return false;
    }

    std::filesystem::path m_run;
    std::string m_socket;
    pid_t m_pid = 0;
    std::string m_why;
};

struct Sample {
    double at;  // seconds into the load
    Usage usage;
    long requests;  // sent by then, by every client
};

TEST_F(LoadAgent, EightClientsOnAThousandVmsGetOnlyDocumentedAnswersAndTheAgentDoesNotGrow) {
    // The load runs until the agent has warmed up (WarmWatch), then for
    // measureSeconds more; memory and threads are compared between those two
    // points. A warm-up longer than warmLimit fails the test. On an idle
    // machine the warm-up takes about 30 s; on 2 cores shared with three
    // other long test programs it took 233 s once, as the eight clients
    // keep the agent's threads busy.
    const int measureSeconds = secondsFromEnvironment("QXP_LOAD_SECONDS", 60);
    const int warmLimit = 600;

    ASSERT_TRUE(prepare()) << m_why;
    ASSERT_TRUE(start()) << m_why;
    const Usage atStart = usageOf(m_pid);

    std::vector<std::string> vms;
    std::string why;
    ASSERT_TRUE(listVms(m_socket, vms, why)) << why;
    ASSERT_EQ(kVms, vms.size()) << log();
    std::sort(vms.begin(), vms.end());

    // One VM started and stopped before the load, so that the configuration
    // operator's clean-up worker comes up during the warm-up. The last VM is
    // a client's VM that keeps its state under the load (stopped).
    {
        QXLAgent::QXLAgentClient client(m_socket);
        for (const char* name : {"start", "stop"}) {
            const std::string command = name;
            QXLAgent::QXLAgentRequest request;
            request.target = "qxpenvm";
            request.command = command;
            std::vector<std::pair<std::string, std::string>> args = {{"1866", vms.back()}};
            if (command == "stop")
                args.push_back({"1152!", ""});  // forced: the simulated guests have no tools
            request.args = makeArgs(args);
            QXLAgent::QXLAgentAnswer answer;
            ASSERT_EQ(0, client.call(request, answer, QXLAgent::ProgressHandler(), 120000)) << QXL::getErrorMessage();
            ASSERT_FALSE(answer.error) << command << " answered " << answer.code << " '" << answer.text << "'";
        }
    }

    // The clients, and a sampler of the agent's memory and threads that also
    // follows the warm-up and ends the load.
    std::atomic<long> answered{0};
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(new LoadClient(i, m_socket, vms, answered));
    std::atomic<bool> stopLoad{false};
    const Clock::time_point began = Clock::now();
    WarmWatch watch((m_run / "events.xml").string(), (m_run / "agent.out").string());
    std::vector<Sample> samples;
    Sample warm{-1, {}, 0};
    std::thread sampler([&] {
        for (;;) {
            const double at = std::chrono::duration<double>(Clock::now() - began).count();
            watch.poll(at);
            const Sample sample{at, usageOf(m_pid), answered.load()};
            samples.push_back(sample);
            if (warm.at < 0 && watch.warm())
                warm = sample;
            if ((warm.at >= 0 && at >= warm.at + measureSeconds) || (warm.at < 0 && at >= warmLimit))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        stopLoad = true;
    });
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&, c = client.get()] { c->run(stopLoad); });
    for (std::thread& t : threads)
        t.join();
    sampler.join();
    const double loadTime = std::chrono::duration<double>(Clock::now() - began).count();

    Tally all;
    for (const auto& client : clients)
        all.add(client->tally());

    // The end: the last sample, taken under load.
    const Sample end = samples.back();
    // Memory is compared as the most VmRSS within one collector period
    // (20 s) after the warmed-up point and before the end: a tick raises it
    // for a moment and the allocator gives part of that back, so that single
    // samples differ by several MiB.
    const double period = 20;
    long warmRss = 0, endRss = 0;
    for (const Sample& s : samples) {
        if (warm.at >= 0 && s.at >= warm.at && s.at <= warm.at + period)
            warmRss = std::max(warmRss, s.usage.rssKiB);
        if (s.at >= end.at - period)
            endRss = std::max(endRss, s.usage.rssKiB);
    }
    // The threads (their most) and memory over the whole load.
    long mostThreads = 0, mostRss = 0;
    for (const Sample& s : samples) {
        mostThreads = std::max(mostThreads, s.usage.threads);
        mostRss = std::max(mostRss, s.usage.rssKiB);
    }

    // The allocator the agent runs on as users start it: jemalloc, whose
    // memory took transparent huge pages under the load wherever the kernel
    // gives them to memory that asks (its "always" and "madvise" modes).
    // The sanitizer builds, and one made for heaptrack, keep glibc's or
    // their runtimes' own.
#if defined(QXP_AGENT_JEMALLOC)
    {
        const std::string proc = "/proc/" + std::to_string(m_pid);
        EXPECT_NE(std::string::npos, fileText(proc + "/maps").find("/libjemalloc.so"))
            << "qxlagent does not run on jemalloc";
        const std::string thp = fileText("/sys/kernel/mm/transparent_hugepage/enabled");
        if (thp.find("[always]") != std::string::npos || thp.find("[madvise]") != std::string::npos) {
            long hugeKiB = -1;
            std::istringstream rollup(fileText(proc + "/smaps_rollup"));
            for (std::string field; rollup >> field;)
                if (field == "AnonHugePages:")
                    rollup >> hugeKiB;
            EXPECT_GT(hugeKiB, 0) << "the agent's heap took no huge page (transparent_hugepage: " << thp << ")";
        }
    }
#endif

    // After the load: the agent still answers, lists every VM and stops cleanly.
    std::vector<std::string> listedAfter;
    EXPECT_TRUE(listVms(m_socket, listedAfter, why)) << why;
    const Usage idle = usageOf(m_pid);

    // The figures.
    std::ostringstream report;
    report << "load: " << kClients << " clients, " << vms.size() << " VMs, " << loadTime << " s\n"
           << "requests answered: " << all.requests << " (" << static_cast<long>(all.requests / loadTime)
           << " per second), faults: " << all.faults << "\n";
    std::map<std::string, bool> kinds;
    for (const auto& entry : all.succeeded)
        kinds[entry.first] = true;
    for (const auto& entry : all.refused)
        kinds[entry.first] = true;
    for (const auto& entry : kinds) {
        report << "  " << entry.first << ": " << all.succeeded[entry.first] << " succeeded";
        for (const auto& [code, n] : all.refused[entry.first])
            report << ", " << n << " refused with " << code;
        report << "; slowest answer " << all.slowest[entry.first] << " s";
        report << "\n";
    }
    const auto line = [&report](const char* when, const Usage& u) {
        report << "  " << when << ": VmRSS " << u.rssKiB << " KiB, " << u.threads << " threads\n";
    };
    report << "warm-up:\n" << watch.describe();
    report << "agent (pid " << m_pid << "):\n";
    line("start", atStart);
    line(("warm (" + std::to_string(static_cast<int>(warm.at)) + " s)").c_str(), warm.usage);
    line(("end (" + std::to_string(static_cast<int>(end.at)) + " s)").c_str(), end.usage);
    line("after the load", idle);
    if (end.requests > warm.requests)
        report << "  VmRSS change from warm to end: " << (end.usage.rssKiB - warm.usage.rssKiB) << " KiB over "
               << (end.requests - warm.requests) << " requests ("
               << (end.usage.rssKiB - warm.usage.rssKiB) * 1024 / (end.requests - warm.requests) << " bytes each)\n";
    report << "  most VmRSS in the 20 s after warm: " << warmRss << " KiB, in the 20 s before the end: " << endRss
           << " KiB\n";
    report << "  most under load: VmRSS " << mostRss << " KiB, " << mostThreads << " threads\n"
           << "  VmRSS (KiB) every 10 s:";
    for (size_t i = 0, next = 0; i < samples.size(); ++i)
        if (samples[i].at >= next) {
            report << " " << samples[i].usage.rssKiB;
            next += 10;
        }
    report << "\n";
    for (const std::string& text : all.faultTexts)
        report << "  fault: " << text << "\n";
    std::cout << report.str() << std::flush;

    EXPECT_EQ(0, all.faults) << "unexpected answers (first ones above)";
    // Every part of the mix ran and got its expected answers.
    for (const char* kind : {"get_info", "get_list", "set", "start", "stop", "create_snapshot", "get_snapshot_tree",
                             "delete_snapshot", "put_private", "get_private", "contended set", "contended start",
                             "contended stop", "contended put_private"})
        EXPECT_GT(all.succeeded[kind], 0) << kind;
    for (const char* kind : {"start", "get_private", "unknown_vm", "bad_arguments"})
        EXPECT_FALSE(all.refused[kind].empty()) << kind;
    EXPECT_EQ(kVms, listedAfter.size());

    ASSERT_GE(warm.at, 0) << "the agent did not warm up within " << warmLimit << " s:\n" << watch.describe();
    ASSERT_GT(end.at, warm.at);
    ASSERT_GT(warmRss, 0);
    ASSERT_GT(endRss, 0);
    // Memory margin: 16 MiB between the warmed-up point and the end (the
    // most of 20 s at each). What grows there by design, all bounded: the
    // simulated host keeps the call counts of the last 65,536 freed handles
    // (its check for calls on freed handles), which fills over the first
    // minutes and then stays at several MiB; the allocator settles; later
    // "qxp_perf" ticks reuse the first one's pages, not all of them. On the
    // agent's jemalloc, one run alone: warm at 62 s, 63.3 -> 65.2 MiB 60 s
    // after it. Earlier, on glibc: a 300 s run of this mix before the
    // environment cache and the collectors went from 42.2 MiB at 20 s to
    // 51.2 MiB at 200 s and stayed there. With them (reports of 100
    // records), warm at 19-21 s:
    // 60 s after it +3.6 MiB; 240 s after it +3.8 MiB (121.5 -> 125.3 MiB);
    // 300 s after it +14.9 MiB from one sample to one sample (122.6 ->
    // 137.5 MiB; the 10 s samples in the first 20 s were 124.4-126.0). A
    // leak of 1 KiB a request passes the margin once 16,000 requests are
    // served between the two points (17,000-30,000 in 60 s here, 290-500 per
    // second).
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory stays in quarantine (up to 256 MiB)
    // and VmRSS says nothing about leaks; LeakSanitizer at the agent's exit
    // does, and turns a leak into a failed exit code below.
    std::cout << "VmRSS not checked under AddressSanitizer\n";
#else
    EXPECT_LE(endRss, warmRss + 16 * 1024) << report.str();
#endif
    // Threads: no margin. The agent makes every thread it has at start (its
    // serving threads, the event loop, ZeroMQ's, the simulator's job pool and
    // performance feed) or, the configuration operator's clean-up
    // worker, with the first stopped VM (before the warm point, which waits
    // for it), and none per request or client; the count must not move.
    EXPECT_LE(end.usage.threads, warm.usage.threads) << report.str();
    EXPECT_LE(idle.threads, warm.usage.threads) << report.str();

    const int code = stop();
    EXPECT_EQ(0, code) << "SIGTERM ended the agent with " << code << ":\n" << log();
}

}  // namespace
