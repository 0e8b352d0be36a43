// Server events to a subscribed client of a running qxlagent (the basic
// plug-in on a simulated host of 20 VMs, qxlctl --follow as the client):
//
// - BM_EventsToClient: events sent from 8 simulator threads per iteration
//   (alert events, each of which becomes one record at the client), timed
//   from the injection to the client having printed every record; the rate
//   is in "events/s".
// - BM_StateChangeToClient: one VM's state changed in the simulated host,
//   timed until the client has printed the status event for it (the request
//   that changes the state is part of the time; its own round trip is about
//   that of BM_RequestRoundTrip, which is measured alone for comparison).
// - BM_LoopBacklog: the event loop alone, in this process: a backlog of n
//   once-handlers (what the configuration operator queues per server event)
//   added and then run; the rate is in "events/s", so a per-event cost that
//   grows with the backlog shows as a falling rate.
#include "../../tests/events/events_agent.h"

#include <QXL/QXLEventLoop.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace eventstest;

namespace {

const std::string RUNNING_STATE = std::to_string(0x30000004), STOPPED_STATE = std::to_string(0x30000001);

// One agent for the whole run, connected to its host.
struct Running {
    EventsAgent agent;
    std::vector<std::string> vms;
    bool up = false;

    Running() {
        std::vector<std::string> names;
        for (int i = 0; i < 20; ++i)
            names.push_back("vm-" + std::to_string(i));
        vms = agent.seed(names);
        up = vms.size() == names.size() && agent.start() && waitCount(CONNECTED, 1);
    }

    // Occurrences of the text in what the client printed so far.
    size_t count(const std::string& text) const {
        std::string out;
        QXL::file2str(agent.dir().file("follow.out"), out);
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    bool waitCount(const std::string& text, size_t n) const {
        for (int i = 0; i < 600000; ++i) {
            if (count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }
};

Running& running() {
    static std::unique_ptr<Running> instance(new Running());
    return *instance;
}

void BM_EventsToClient(benchmark::State& state) {
    Running& r = running();
    if (!r.up) {
        state.SkipWithError("the agent did not start");
        return;
    }
    const int perThread = static_cast<int>(state.range(0));
    const size_t events = static_cast<size_t>(8 * perThread);
    size_t seen = r.count(CONNECTED);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        r.agent.ctl({"agent_test", "simevent", "type=100402", "threads=8", "count=" + std::to_string(perThread)});
        if (!r.waitCount(CONNECTED, seen + events)) {
            state.SkipWithError("the client did not see every event");
            return;
        }
        seen += events;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToClient)->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StateChangeToClient(benchmark::State& state) {
    Running& r = running();
    if (!r.up) {
        state.SkipWithError("the agent did not start");
        return;
    }
    const std::string vm = r.vms[0];
    bool running = false;
    const std::string marker = "<e id=\"1\" ns=\"292\">" + bare(vm) + "</e>";
    for (auto _ : state) {
        const size_t before = r.count(marker);
        running = !running;
        const auto start = std::chrono::steady_clock::now();
        r.agent.ctl({"agent_test", "simvm", "action=state", "vm=" + vm,
                     "state=" + (running ? RUNNING_STATE : STOPPED_STATE)});
        if (!r.waitCount(marker, before + 1)) {
            state.SkipWithError("the client did not see the status event");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_StateChangeToClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_RequestRoundTrip(benchmark::State& state) {
    Running& r = running();
    if (!r.up) {
        state.SkipWithError("the agent did not start");
        return;
    }
    for (auto _ : state)
        r.agent.ctl({"agent_test", "echo"});
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

namespace {

struct Counted : QXL::QXLTimeoutHandlerPrototype {
    explicit Counted(long& ran) : ran(ran) {}
    void timeoutEvent(long, unsigned int) override { ++ran; }
    long& ran;
};

void BM_LoopBacklog(benchmark::State& state) {
    const long backlog = state.range(0);
    QXL::QXLEventLoopSP loop(new QXL::QXLEventLoopPrototype());
    long ran = 0;
    for (auto _ : state) {
        for (long i = 0; i < backlog; ++i)
            loop->addHandler(new Counted(ran));
        loop->runDue();
    }
    if (ran != backlog * static_cast<long>(state.iterations()))
        state.SkipWithError("the loop lost handlers");
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(ran), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopBacklog)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
