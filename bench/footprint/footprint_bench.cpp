// The idle agent's footprint, measured the way a user runs the agent:
// scripts/agent-prepare makes a run folder with every product plug-in,
// tvlsim-seed brings its simulated host to 1,000 or 10,000 plain VMs, and
// scripts/agent-start runs qxlagent. Nothing is asked of the agent; its own
// periodic work (the configuration and performance operators, their event
// handling, the simulated host's feeds) runs as it does on an idle host.
//
// Counters (one iteration per host size):
//   rss_mb            the agent's resident memory 62 s after its start
//                     (VmRSS of /proc/PID/status);
//   kb_per_vm         that, per VM;
//   daemon_kb_per_vm  the reference daemon's resident memory per VM on the
//                     same hosts (40 MB at 1,000 VMs, 172 MB at 10,000);
//   ratio             kb_per_vm / daemon_kb_per_vm;
//   idle_cpu_pct      the agent's CPU time (user and system, all threads)
//                     over the next 60 s, as a percentage of one CPU: every
//                     periodic tick falls within it;
//   threads           the agent's threads at the end;
//   load              the machine's load average over one minute at the end
//                     (the CPU time is the agent's own whatever the load).
// FOOTPRINT_IDLE_SECONDS changes the idle window (default 60).
#include "agent_test_support.h"
#include "../process_figures.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The reference daemon's resident memory on hosts of these sizes (MB).
double daemonMb(long vms) { return vms >= 10000 ? 172.0 : 40.0; }

using benchsupport::cpuSeconds;
using benchsupport::fileText;
using benchsupport::loadAverage;
using benchsupport::statusField;

// A run folder with its agent; the agent is stopped and the folder removed at the end.
class Run {
public:
    explicit Run(long vms) : m_vms(vms) {}
    ~Run()
    {
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            if (agenttest::waitExit(m_pid) < 0)
                std::fprintf(stderr, "footprint: the agent did not stop cleanly\n");
        }
    }

    // The run folder and its host; an error text, empty on success.
    std::string prepare()
    {
        const std::string out = m_dir.file("prepare.out");
        const pid_t prep = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-prepare", QXP_BUILD_DIR, run()}, out);
        if (prep == 0 || agenttest::waitExit(prep) != 0)
            return "scripts/agent-prepare failed: " + fileText(out);
        // agent-prepare seeds three VMs; the rest in batches that keep the
        // command lines short.
        for (long from = 3; from < m_vms; from += 500) {
            std::vector<std::string> args = {QXP_BUILD_DIR "/bin/tvlsim-seed", run() + "/state"};
            for (long i = from; i < m_vms && i < from + 500; ++i)
                args.push_back("idle-" + std::to_string(i));
            const std::string seedOut = m_dir.file("seed.out");
            const pid_t seed = agenttest::spawn(args, seedOut);
            if (seed == 0 || agenttest::waitExit(seed) != 0)
                return "tvlsim-seed failed: " + fileText(seedOut);
        }
        return "";
    }

    // scripts/agent-start in the background (it becomes qxlagent); an error
    // text, empty once the agent serves.
    std::string start()
    {
        ::unsetenv("TVLSIM_JOB_MS");
        const std::string out = m_dir.file("agent.out");
        m_pid = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-start", QXP_BUILD_DIR, run()}, out);
        if (m_pid == 0)
            return "can't run scripts/agent-start";
        for (int i = 0; i < 3000; ++i) {
            std::error_code ec;
            const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", ec);
            struct stat st;
            if (program.filename() == "qxlagent" && ::lstat((run() + "/agent.sock").c_str(), &st) == 0)
                return "";
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return "the agent stopped: " + fileText(out);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "the agent's socket did not come up: " + fileText(out);
    }

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid != 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    std::string run() const { return m_dir.file("run"); }

    long m_vms;
    agenttest::TempDir m_dir;
    pid_t m_pid = 0;
};

void BM_IdleAgent(benchmark::State& state)
{
    const long vms = state.range(0);
    const char* window = std::getenv("FOOTPRINT_IDLE_SECONDS");
    const int idleSeconds = window != nullptr && std::atoi(window) > 0 ? std::atoi(window) : 60;
    for (auto _ : state) {
        Run run(vms);
        std::string error = run.prepare();
        if (error.empty())
            error = run.start();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(started + std::chrono::seconds(62));
        const long rss = statusField(run.pid(), "VmRSS:");
        const double before = cpuSeconds(run.pid());
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const double after = cpuSeconds(run.pid());
        if (!run.running() || rss < 0 || before < 0 || after < 0) {
            state.SkipWithError("the agent stopped or could not be read");
            return;
        }
        const double kbPerVm = static_cast<double>(rss) / static_cast<double>(vms);
        const double daemonKbPerVm = daemonMb(vms) * 1024.0 / static_cast<double>(vms);
        state.counters["rss_mb"] = static_cast<double>(rss) / 1024.0;
        state.counters["kb_per_vm"] = kbPerVm;
        state.counters["daemon_kb_per_vm"] = daemonKbPerVm;
        state.counters["ratio"] = kbPerVm / daemonKbPerVm;
        state.counters["idle_cpu_pct"] = (after - before) * 100.0 / idleSeconds;
        state.counters["threads"] = static_cast<double>(statusField(run.pid(), "Threads:"));
        state.counters["load"] = loadAverage();
    }
}

}  // namespace

BENCHMARK(BM_IdleAgent)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
