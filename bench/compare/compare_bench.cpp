// The agent beside a widely used VM-management daemon, on hosts of the same
// size, measured in turn (bench/side-by-side runs it; see docs/performance.md).
//
//   compare_bench BUILD [--vms N[,N...]] [--rounds R] [--seconds S] [--idle S]
//                       [--cores LIST] [--agent-only]
//
// For each host size and round, each side in turn (the agent first in odd
// rounds, the daemon first in even ones): the server starts on a fresh host
// of N VMs, each with a disk, a CD/DVD drive and a network adapter; once it
// has settled (the agent not before 65 s after its process started, see
// settleSeconds; then its CPU under 2 % of a core in two 1-second windows in
// a row) its resident memory is read, then its CPU over S idle seconds
// (--idle, default 20), then each request is sent for --seconds (default 2)
// from one client and from eight, each client on a connection of its own:
//   get_info    the record of a VM chosen at random: its configuration and
//               run state (the agent: "get_info" with 1185, one request);
//   list        the ids of every VM (the agent: "get_list");
//   start_stop  one VM per client started and stopped at once (the agent:
//               "start", then "stop" with 1152, two requests).
// Each line gives p50 and p99 of the request's latency, the requests served
// per second, and the server process's CPU time per request (user and
// system, every thread: what a loaded machine disturbs least). The summary
// at the end gives, per request, the range over the rounds on each side and
// the agent's p50 and CPU as a multiple of the daemon's in the same round.
//
// The agent runs as a user runs it: scripts/agent-prepare (every product
// plug-in that is built) and scripts/agent-start, with TVLSIM_JOB_MS=0 (the
// simulated host's power actions take no time). Its host is simulated in its
// own process, so its memory holds the host's state too.
//
// --cores pins this program, the servers and their clients to the listed
// processors (as taskset -c takes them). The machine's load average is
// printed with every side's figures. Benchmarks only measure: nothing here
// fails on a figure.
#include "compare_sides.h"

#include "../process_figures.h"
#include "envop_agent.h"

#include <QXLAgent/QXLAgentWire.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace comparebench {

namespace {

using benchsupport::fileText;

// The process's CPU time so far, every thread (us); -1 when unreadable.
double cpuUs(pid_t pid)
{
    const double seconds = benchsupport::cpuSeconds(pid);
    return seconds < 0 ? -1 : seconds * 1e6;
}

// VmRSS of the process (MB); -1 when unreadable.
double rssMb(pid_t pid)
{
    const long kb = benchsupport::statusField(pid, "VmRSS:");
    return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

// ---------------------------------------------------------------- the agent

class AgentClient : public Client {
public:
    AgentClient(const std::string& socket, const std::vector<std::string>& ids) : m_client(socket), m_ids(ids) {}

    bool getInfo(long vm) override { return call("get_info", {{"1866", id(vm)}, {"1185", ""}}); }
    bool list() override { return call("get_list", {}); }
    bool startStop(long vm) override
    {
        return call("start", {{"1866", id(vm)}}) && call("stop", {{"1866", id(vm)}, {"1152!", ""}});
    }

private:
    const std::string& id(long vm) const { return m_ids[static_cast<size_t>(vm)]; }

    bool call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args)
    {
        const envoptest::EnvCall c = envoptest::callEnv(m_client, command, args);
        return c.sent == 0 && c.answer.code == 0;
    }

    QXLAgent::QXLAgentClient m_client;
    const std::vector<std::string>& m_ids;
};

class AgentSide : public Side {
public:
    AgentSide(std::string build, std::string dir) : m_build(std::move(build)), m_dir(std::move(dir)) {}
    ~AgentSide() override { stop(); }

    const char* name() const override { return "agent"; }
    pid_t pid() const override { return m_pid; }
    // The performance collectors fill every VM's record on their first two
    // ticks (20 s apart) and the host's statistics feed looks at every VM
    // once a minute: the agent has settled a minute after its start.
    int settleSeconds() const override { return 65; }

    std::string start(long vms) override
    {
        stop();
        const std::string run = m_dir + "/run";
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        std::filesystem::create_directories(m_dir, ignored);
        const std::string source = QXP_SOURCE_DIR;
        const std::string out = m_dir + "/prepare.out";
        if (agenttest::waitExit(agenttest::spawn({source + "/scripts/agent-prepare", m_build, run}, out)) != 0)
            return "scripts/agent-prepare failed: " + fileText(out);
        // agent-prepare seeds three VMs; the rest in batches that keep the
        // command lines short.
        for (long from = 3; from < vms; from += 500) {
            std::vector<std::string> args = {m_build + "/bin/tvlsim-seed", "--devices", run + "/state"};
            for (long i = from; i < vms && i < from + 500; ++i)
                args.push_back("vm-" + std::to_string(i));
            const std::string seedOut = m_dir + "/seed.out";
            if (agenttest::waitExit(agenttest::spawn(args, seedOut)) != 0)
                return "tvlsim-seed failed: " + fileText(seedOut);
        }
        ::setenv("TVLSIM_JOB_MS", "0", 1);
        noteStarted();
        m_pid = agenttest::spawn({source + "/scripts/agent-start", m_build, run}, m_dir + "/agent.out");
        if (m_pid == 0)
            return "can't run scripts/agent-start";
        const std::string socket = run + "/agent.sock";
        if (!agenttest::waitForSocket(socket))
            return "the agent did not serve: " + fileText(m_dir + "/agent.out");
        m_socket = socket;
        // The configuration operator reads every VM once it connected, a
        // few seconds after the start: the settling waits for that read.
        const char* const connected = "Registered QXPConfigPeriodicOperator as TS event handler";
        for (int i = 0; i < 1200 && fileText(m_dir + "/agent.out").find(connected) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The VMs by index: the host's ids in order.
        QXLAgent::QXLAgentClient client(socket);
        const envoptest::EnvCall list = envoptest::callEnv(client, "get_list");
        if (list.sent != 0 || list.answer.code != 0)
            return "get_list failed: " + list.answer.text;
        m_ids = envoptest::childTexts(*list.answer.result, 1866);
        if (m_ids.size() != static_cast<size_t>(vms))
            return "the host lists " + std::to_string(m_ids.size()) + " VMs, not " + std::to_string(vms);
        return "";
    }

    std::unique_ptr<Client> connect(std::string&) override
    {
        return std::unique_ptr<Client>(new AgentClient(m_socket, m_ids));
    }

    void stop() override
    {
        if (m_pid != 0 && agenttest::terminate(m_pid) != 0)
            std::fprintf(stderr, "compare: the agent did not stop cleanly (see %s/agent.out)\n", m_dir.c_str());
        m_pid = 0;
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    std::string m_build;
    std::string m_dir;
    std::string m_socket;
    pid_t m_pid = 0;
    std::vector<std::string> m_ids;
};

// ---------------------------------------------------------------- measuring

enum class Request { GetInfo, List, StartStop };
const char* nameOf(Request request)
{
    switch (request) {
    case Request::GetInfo: return "get_info";
    case Request::List: return "list";
    case Request::StartStop: return "start_stop";
    }
    return "";
}

struct Figures {
    int round = 0;
    double p50 = 0, p99 = 0, perSecond = 0, cpuUs = 0;
};

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// One request from `clients` clients at once for `seconds`; an error text,
// empty when every request was answered.
std::string measure(Side& side, Request request, int clients, double seconds, long vms, Figures& figures)
{
    std::vector<std::unique_ptr<Client>> connected;
    for (int c = 0; c < clients; ++c) {
        std::string error;
        connected.push_back(side.connect(error));
        if (!connected.back())
            return error;
    }
    // Each client's VM for start_stop: spread over the host.
    const auto ownVm = [vms, clients](int c) { return (vms / 2 + static_cast<long>(c) * (vms / clients)) % vms; };
    const auto once = [&](Client& client, int c, std::mt19937& random) {
        switch (request) {
        case Request::GetInfo: return client.getInfo(static_cast<long>(random() % static_cast<unsigned long>(vms)));
        case Request::List: return client.list();
        case Request::StartStop: return client.startStop(ownVm(c));
        }
        return false;
    };
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const auto duration = std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) * 7919u + 17u);
            // One untimed request first: it fails early and warms the connection.
            if (!once(*connected[static_cast<size_t>(c)], c, random))
                failed = true;
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            const auto end = std::chrono::steady_clock::now() + duration;
            std::vector<double>& mine = latencies[static_cast<size_t>(c)];
            while (!failed.load() && std::chrono::steady_clock::now() < end) {
                const auto from = std::chrono::steady_clock::now();
                if (!once(*connected[static_cast<size_t>(c)], c, random)) {
                    failed = true;
                    break;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count());
            }
        });
    while (ready.load() < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpuBefore = cpuUs(side.pid());
    const auto started = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpuAfter = cpuUs(side.pid());
    if (failed.load())
        return std::string(nameOf(request)) + " failed";
    std::vector<double> all;
    for (const std::vector<double>& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    const double count = static_cast<double>(all.size());
    figures.p50 = percentile(all, 0.5);
    figures.p99 = percentile(all, 0.99);
    figures.perSecond = elapsed > 0 ? count / elapsed : 0;
    figures.cpuUs = count > 0 && cpuBefore >= 0 && cpuAfter >= 0 ? (cpuAfter - cpuBefore) / count : -1;
    return "";
}

// Waits until the server's CPU is under 2 % of a core in two 1-second
// windows in a row (at most 600 s); false when it never was.
bool settle(pid_t pid)
{
    int quiet = 0;
    double before = cpuUs(pid);
    for (int i = 0; i < 600 && quiet < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = cpuUs(pid);
        if (now < 0 || before < 0)
            return false;
        quiet = now - before < 20000 ? quiet + 1 : 0;
        before = now;
    }
    return quiet >= 2;
}

// ---------------------------------------------------------------- the run

struct Options {
    std::string build;
    std::vector<long> sizes = {1000, 10000};
    int rounds = 3;
    double seconds = 2;
    int idle = 20;
    std::string cores;
    bool agentOnly = false;
};

struct Key {
    long vms;
    std::string what;  // a request and its clients, or "memory"
    bool operator<(const Key& other) const { return vms != other.vms ? vms < other.vms : what < other.what; }
};

// Per host size and request: the figures of each round, per side.
struct Rounds {
    std::map<std::string, std::vector<Figures>> bySide;
};

const Request kRequests[] = {Request::GetInfo, Request::List, Request::StartStop};
const int kClients[] = {1, 8};

std::string whatOf(Request request, int clients) { return std::string(nameOf(request)) + " x" + std::to_string(clients); }

// One side on a host of `vms`: its lines, and its figures into `table`.
// False when the side failed (the reason printed).
bool runSide(Side& side, long vms, int round, const Options& options, std::map<Key, Rounds>& table)
{
    const auto made = std::chrono::steady_clock::now();
    const std::string error = side.start(vms);
    if (!error.empty()) {
        std::printf("%-6ld %-2d %-7s failed to start: %s\n", vms, round, side.name(), error.c_str());
        std::fflush(stdout);
        side.stop();
        return false;
    }
    const double startS = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
    std::this_thread::sleep_until(side.started() + std::chrono::seconds(side.settleSeconds()));
    if (!settle(side.pid()))
        std::printf("%-6ld %-2d %-7s never settled (its CPU stayed above 2 %% of a core)\n", vms, round, side.name());
    const double settledS = std::chrono::duration<double>(std::chrono::steady_clock::now() - side.started()).count();
    Figures memory;
    memory.round = round;
    memory.p50 = rssMb(side.pid());
    const double idleBefore = cpuUs(side.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.idle));
    const double idleCpu = options.idle > 0 ? (cpuUs(side.pid()) - idleBefore) / 1e4 / options.idle : -1;
    memory.p99 = rssMb(side.pid());
    memory.cpuUs = idleCpu;
    std::printf("%-6ld %-2d %-7s memory: %.1f MB settled (%.0f s after its start; host made and started in "
                "%.0f s), %.1f MB after %d s idle, idle CPU %.2f %% of a core; load %.2f\n",
                vms, round, side.name(), memory.p50, settledS, startS, memory.p99, options.idle, idleCpu,
                benchsupport::loadAverage());
    table[{vms, "memory"}].bySide[side.name()].push_back(memory);
    bool ok = true;
    for (Request request : kRequests)
        for (int clients : kClients) {
            Figures figures;
            figures.round = round;
            const std::string failed = measure(side, request, clients, options.seconds, vms, figures);
            if (!failed.empty()) {
                std::printf("%-6ld %-2d %-7s %-14s %s\n", vms, round, side.name(), whatOf(request, clients).c_str(),
                            failed.c_str());
                ok = false;
                continue;
            }
            std::printf("%-6ld %-2d %-7s %-14s p50 %9.1f us  p99 %9.1f us  %9.0f /s  server CPU %8.1f us\n", vms,
                        round, side.name(), whatOf(request, clients).c_str(), figures.p50, figures.p99,
                        figures.perSecond, figures.cpuUs);
            table[{vms, whatOf(request, clients)}].bySide[side.name()].push_back(figures);
        }
    std::printf("%-6ld %-2d %-7s memory at the end: %.1f MB; load %.2f\n", vms, round, side.name(),
                rssMb(side.pid()), benchsupport::loadAverage());
    std::fflush(stdout);
    side.stop();
    return ok;
}

std::string range(const std::vector<double>& values, const char* format)
{
    if (values.empty())
        return "-";
    const auto minmax = std::minmax_element(values.begin(), values.end());
    char low[32], high[32];
    std::snprintf(low, sizeof low, format, *minmax.first);
    std::snprintf(high, sizeof high, format, *minmax.second);
    return *minmax.first == *minmax.second ? std::string(low) : std::string(low) + "-" + high;
}

void printSummary(const std::map<Key, Rounds>& table)
{
    std::printf("\nSummary: each side's range over the rounds; agent/daemon: the agent's figure over the "
                "daemon's of the same round\n");
    for (const auto& row : table) {
        const auto agent = row.second.bySide.find("agent");
        const auto daemon = row.second.bySide.find("daemon");
        const std::vector<Figures> none;
        const std::vector<Figures>& a = agent != row.second.bySide.end() ? agent->second : none;
        const std::vector<Figures>& d = daemon != row.second.bySide.end() ? daemon->second : none;
        const auto pick = [](const std::vector<Figures>& figures, double Figures::*field) {
            std::vector<double> values;
            for (const Figures& f : figures)
                values.push_back(f.*field);
            return values;
        };
        const auto ratio = [&](double Figures::*field) {
            std::vector<double> values;
            for (const Figures& mine : a)
                for (const Figures& theirs : d)
                    if (mine.round == theirs.round && (theirs.*field) > 0)
                        values.push_back((mine.*field) / (theirs.*field));
            return values;
        };
        if (row.first.what == "memory") {
            std::printf("%-6ld memory settled: agent %s MB, daemon %s MB, agent/daemon %s; after the idle window: "
                        "agent %s MB, daemon %s MB; idle CPU %% of a core: agent %s, daemon %s\n",
                        row.first.vms, range(pick(a, &Figures::p50), "%.1f").c_str(),
                        range(pick(d, &Figures::p50), "%.1f").c_str(), range(ratio(&Figures::p50), "%.2f").c_str(),
                        range(pick(a, &Figures::p99), "%.1f").c_str(), range(pick(d, &Figures::p99), "%.1f").c_str(),
                        range(pick(a, &Figures::cpuUs), "%.2f").c_str(),
                        range(pick(d, &Figures::cpuUs), "%.2f").c_str());
            continue;
        }
        std::printf("%-6ld %-14s p50 agent %s us, daemon %s us, agent/daemon %s | p99 agent %s, daemon %s | "
                    "server CPU agent %s us, daemon %s us, agent/daemon %s\n",
                    row.first.vms, row.first.what.c_str(), range(pick(a, &Figures::p50), "%.0f").c_str(),
                    range(pick(d, &Figures::p50), "%.0f").c_str(), range(ratio(&Figures::p50), "%.2f").c_str(),
                    range(pick(a, &Figures::p99), "%.0f").c_str(), range(pick(d, &Figures::p99), "%.0f").c_str(),
                    range(pick(a, &Figures::cpuUs), "%.0f").c_str(), range(pick(d, &Figures::cpuUs), "%.0f").c_str(),
                    range(ratio(&Figures::cpuUs), "%.2f").c_str());
    }
}

int usage()
{
    std::fprintf(stderr, "usage: compare_bench BUILD [--vms N[,N...]] [--rounds R] [--seconds S] [--idle S] "
                         "[--cores LIST] [--agent-only]\n");
    return 2;
}

bool readOptions(int argc, char** argv, Options& options)
{
    if (argc < 2)
        return false;
    options.build = std::filesystem::absolute(argv[1]).string();
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--agent-only") {
            options.agentOnly = true;
        } else if (option == "--vms" && hasValue) {
            options.sizes.clear();
            std::istringstream sizes(argv[++i]);
            for (std::string size; std::getline(sizes, size, ',');) {
                const long vms = std::atol(size.c_str());
                if (vms < 8)
                    return false;  // one VM per client at least
                options.sizes.push_back(vms);
            }
        } else if (option == "--rounds" && hasValue) {
            options.rounds = std::atoi(argv[++i]);
        } else if (option == "--seconds" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (option == "--idle" && hasValue) {
            options.idle = std::atoi(argv[++i]);
        } else if (option == "--cores" && hasValue) {
            options.cores = argv[++i];
        } else {
            return false;
        }
    }
    return !options.sizes.empty() && options.rounds > 0 && options.seconds > 0 && options.idle >= 0;
}

// Pins this process (and so the servers and clients it starts) to the
// processors of a list such as "2-4" or "1,3,5"; false when it does not read.
bool pin(const std::string& list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        const size_t dash = part.find('-');
        const int from = std::atoi(part.substr(0, dash).c_str());
        const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
        if (part.empty() || from < 0 || to < from || to >= CPU_SETSIZE)
            return false;
        for (int cpu = from; cpu <= to; ++cpu)
            CPU_SET(cpu, &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

#ifndef COMPARE_DAEMON
std::unique_ptr<Side> makeDaemonSide(const std::string&, std::string& why)
{
    why = "this build has not got the daemon's client library (scripts/setup --bench-daemon installs it; "
          "then configure the build again)";
    return nullptr;
}
#endif

}  // namespace comparebench

int main(int argc, char** argv)
{
    using namespace comparebench;
    Options options;
    if (!readOptions(argc, argv, options))
        return usage();
    if (!options.cores.empty() && !pin(options.cores)) {
        std::fprintf(stderr, "compare: can't pin to processors '%s'\n", options.cores.c_str());
        return 2;
    }
    agenttest::TempDir work;
    if (work.path().empty()) {
        std::fprintf(stderr, "compare: can't make a work folder\n");
        return 1;
    }
    AgentSide agent(options.build, work.file("agent"));
    std::unique_ptr<Side> daemon;
    std::string why = "not asked for (--agent-only)";
    if (!options.agentOnly)
        daemon = makeDaemonSide(work.path(), why);
    std::printf("host sizes:");
    for (long vms : options.sizes)
        std::printf(" %ld", vms);
    std::printf(" VMs; %d rounds; %.1f s a request; processors: %s; %u processors online\n", options.rounds,
                options.seconds, options.cores.empty() ? "any" : options.cores.c_str(),
                std::thread::hardware_concurrency());
    if (!daemon)
        std::printf("the daemon is not measured: %s\n", why.c_str());
    std::printf("%-6s %-2s %-7s %-14s\n", "VMs", "r", "side", "request");
    std::map<Key, Rounds> table;
    bool ok = true;
    for (long vms : options.sizes)
        for (int round = 1; round <= options.rounds; ++round) {
            std::vector<Side*> order = {&agent};
            if (daemon)
                order.insert(round % 2 == 1 ? order.end() : order.begin(), daemon.get());
            for (Side* side : order)
                ok = runSide(*side, vms, round, options, table) && ok;
        }
    printSummary(table);
    return ok ? 0 : 1;
}
