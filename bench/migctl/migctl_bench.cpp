// What the agents add to a VM-to-VM migration between two hosts. Two qxlagent
// processes (the two-agent harness: network namespaces as root, else
// 127.0.0.2/127.0.0.3) each with its own simulated host; a VM with a 1 GiB
// disk image of random data (a sparse image would let the transfer skip its
// holes) moves back and forth:
// - Migrate/agents: "migrate_v2v" through qxlctl on the node that holds the VM
//   (mode 1: the running VM stops, moves and starts on the other node).
//   Counters: request_to_job_ms (request sent to the "migrateVm2Vm" stage's
//   log line on the source), job_to_answer_ms (the source's "Finished
//   migrating VM" line to the answer), unavailable_ms (that stage's line to
//   "Finished migrating VM", which comes after the start on the destination);
//   log times have millisecond resolution.
// - Migrate/simulator: the simulated hosts alone (the test plug-in's
//   "migrate" command calls the host's migration directly with the other
//   host's port and session; the VM stopped): the simulator's own transfer
//   time.
// - PeerRoundTrip: an agent request from one agent to the other over CURVE
//   (the test plug-in's "forward" of "echo"), the carrier of every stage,
//   against the same request served locally.
// Each timed request includes starting a qxlctl process.
#include "../../tests/migctl/migctl_pair_support.h"
#include "round_trip.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>

namespace {

using agenttest::AgentPair;
using namespace migctltest;

const char* const PASSWORD = "bench-pass";

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "migctl bench: %s\n", what.c_str());
    std::exit(1);
}

struct Pair {
    std::unique_ptr<AgentPair> pair;
    std::string vm;
    bool onA = true;

    static Pair& get()
    {
        static Pair p;
        return p;
    }

    Pair()
    {
        pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, MIGRATOR_PLUGIN, MIGRATE_CONTROL_PLUGIN}, true,
                                 withAccount(PASSWORD)));
        if (!pair->prepare() || !benchpair::grantEcho(*pair))
            die(pair->why());
        AgentPair::Node& a = pair->a();
        const pid_t seed = pair->spawnIn(a, {TVLSIM_SEED_BINARY, a.stateDir(), "mover"}, a.file("seed.out"));
        if (pair->waitFor(seed) != 0)
            die("seed: " + readFile(a.file("seed.out")));
        vm = readFile(a.file("seed.out")).substr(0, 38);
        const std::vector<std::string> found = bundles(a.stateDir());
        if (found.size() != 1)
            die("no bundle");
        if (!writeRandomImage(found[0] + "/harddisk.hdd"))
            die("can't write the image");
        if (!pair->start())
            die(pair->why());
        std::fprintf(stderr, "harness network: %s\n", pair->modeName());
        std::string out;
        if (pair->ctl(a, {"qxpenvm", "start", "1866=" + vm}, &out) != 0)
            die("start: " + out);
    }

    AgentPair::Node& holder() { return onA ? pair->a() : pair->b(); }
    AgentPair::Node& other() { return onA ? pair->b() : pair->a(); }
};

void Migrate_agents(benchmark::State& state)
{
    Pair& p = Pair::get();
    double toJob = 0, toAnswer = 0, unavailable = 0;
    for (auto _ : state) {
        AgentPair::Node& from = p.holder();
        std::shared_ptr<QXL::QXLMessage> request =
            migrateRequest(p.vm, p.other().address, "operator", PASSWORD, 1, false);
        std::string out;
        const double sent = nowMs();
        if (!request || sendFile(*p.pair, from, *request, &out) != 0)
            die("migrate: " + out + from.log());
        const double answered = nowMs();
        const double job = logTime(from.file("agent.log"), "[migrateVm2Vm] migrate EID=");
        const double finished = logTime(from.file("agent.log"), "Finished migrating VM");
        toJob += job - sent;
        toAnswer += answered - finished;
        unavailable += finished - job;
        p.onA = !p.onA;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["request_to_job_ms"] = toJob / n;
    state.counters["job_to_answer_ms"] = toAnswer / n;
    state.counters["unavailable_ms"] = unavailable / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(1) << 30));
}

void Migrate_simulator(benchmark::State& state)
{
    Pair& p = Pair::get();
    // The host moves a running VM only when forced; this one moves stopped.
    std::string stopped;
    p.pair->ctl(p.holder(), {"qxpenvm", "stop", "1866=" + p.vm}, &stopped);
    for (auto _ : state) {
        std::string out;
        if (p.pair->ctl(p.other(), {"agent_test", "simhost"}, &out) != 0)
            die("simhost: " + out);
        const std::string port = element(out, "port"), session = element(out, "session");
        if (p.pair->ctl(p.holder(), {"agent_test", "migrate", "vm=" + p.vm, "host=" + p.other().address,
                                     "port=" + port, "session=" + session, "flags=2050"},
                        &out) != 0 ||
            element(out, "code") != "0")
            die("simulator migrate: " + out);
        p.onA = !p.onA;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(1) << 30));
}

void PeerRoundTrip(benchmark::State& state) { benchpair::roundTrip(state, *Pair::get().pair); }

BENCHMARK(Migrate_agents)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(Migrate_simulator)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(PeerRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
