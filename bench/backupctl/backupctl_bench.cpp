// What the agents add to a backup of a VM with a 1 GiB disk image (random
// data: a sparse image would let a plain copy skip holes the transfer must
// read) from the VM's node A to a second agent B. Two qxlagent processes on
// the two-agent harness (network namespaces as root, else 127.0.0.2/.3),
// each with its own simulated host:
// - Backup/full, Backup/incremental: "qxlbackupctl" "backup" through qxlctl
//   on A (A named by its node id, B by its host with B's account; chain
//   limit 1000, keep count 2). Counters: request_to_job_ms (request sent to
//   A's "Backup VM EID=" line, where the server job starts: the connection
//   step and three stages to B before it), job_ms (that line to A's
//   "Finished VM back up" line: the simulated hosts' own transfer time),
//   job_to_answer_ms (that line to the answer: the metadata stages and the
//   cleanup on B). Log times have millisecond resolution; each request
//   includes starting a qxlctl process.
// - StageRoundTrip: an agent request from A to B over CURVE (the test
//   plug-in's "forward" of "echo"), the carrier of every stage, against the
//   same request served on A itself.
#include "../../tests/backupctl/backupctl_pair_support.h"
#include "../migctl/round_trip.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace backupctltest;
using migctltest::logTime;
using migctltest::nowMs;
using migctltest::readFile;

const char* const PASSWORD = "bench-pass";

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "backupctl bench: %s\n", what.c_str());
    std::exit(1);
}

struct Pair {
    std::unique_ptr<AgentPair> pair;
    std::vector<std::string> vms;

    static Pair& get()
    {
        static Pair p;
        return p;
    }

    Pair()
    {
        pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, BACKUP_MANAGER_PLUGIN, BACKUP_CONTROL_PLUGIN,
                                  BACKUP_REQUESTS_PLUGIN},
                                 true, migctltest::withAccount(PASSWORD)));
        if (!pair->prepare() || !benchpair::grantEcho(*pair))
            die(pair->why());
        AgentPair::Node& a = pair->a();
        const pid_t seed = pair->spawnIn(a, {TVLSIM_SEED_BINARY, a.stateDir(), "mail"}, a.file("seed.out"));
        if (pair->waitFor(seed) != 0)
            die("seed: " + readFile(a.file("seed.out")));
        vms.push_back(readFile(a.file("seed.out")).substr(0, 38));
        const std::vector<std::string> found = migctltest::bundles(a.stateDir());
        if (found.size() != 1 || !migctltest::writeRandomImage(found[0] + "/harddisk.hdd"))
            die("can't write the image");
        if (!pair->start())
            die(pair->why());
        std::fprintf(stderr, "harness network: %s\n", pair->modeName());
    }
};

void Backup(benchmark::State& state)
{
    Pair& p = Pair::get();
    AgentPair::Node& a = p.pair->a();
    const Connection source{a.node, "", ""}, storage{p.pair->b().address, "operator", PASSWORD};
    const BackupSettings settings{static_cast<int>(state.range(0)), 1000, 2};
    double toJob = 0, job = 0, toAnswer = 0;
    for (auto _ : state) {
        std::shared_ptr<QXL::QXLMessage> request = backupRequest(p.vms[0], source, storage, settings, 600);
        std::string out;
        const double sent = nowMs();
        if (!request || migctltest::sendFile(*p.pair, a, *request, &out) != 0)
            die("backup: " + out + a.log());
        const double answered = nowMs();
        const double started = logTime(a.file("agent.log"), "Backup VM EID=");
        const double finished = logTime(a.file("agent.log"), "Finished VM back up");
        toJob += started - sent;
        job += finished - started;
        toAnswer += answered - finished;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["request_to_job_ms"] = toJob / n;
    state.counters["job_ms"] = job / n;
    state.counters["job_to_answer_ms"] = toAnswer / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(1) << 30));
    state.SetLabel(state.range(0) == 0 ? "full" : "incremental");
}

void StageRoundTrip(benchmark::State& state) { benchpair::roundTrip(state, *Pair::get().pair); }

BENCHMARK(Backup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(StageRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
