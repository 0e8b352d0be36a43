// The round trip of an agent request from one agent of a pair to the other
// over CURVE (the test plug-in's "forward" of "echo"), the carrier of every
// transfer stage, or (range 0 is 0) to the same agent: what the two-agent
// benchmarks share.
#pragma once

#include "../../tests/agent/agent_pair.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchpair {

inline void roundTrip(benchmark::State& state, agenttest::AgentPair& pair)
{
    const bool remote = state.range(0) != 0;
    agenttest::AgentPair::Node& a = pair.a();
    const std::string node = remote ? pair.b().node : a.node;
    for (auto _ : state) {
        std::string out;
        if (pair.ctl(a, {"agent_test", "forward", "node=" + node, "target=agent_test", "command=echo"}, &out) != 0) {
            std::fprintf(stderr, "forward: %s\n", out.c_str());
            std::exit(1);
        }
    }
    state.SetLabel(remote ? "to the peer over CURVE" : "to this node");
}

}  // namespace benchpair
