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

// Node b grants node a the test operator's "echo", which roundTrip forwards
// to it without a login; after prepare(), before start().
inline bool grantEcho(agenttest::AgentPair& pair)
{
    return pair.setAgentElements(pair.b(), "<e name=\"grants\">" +
                                               agenttest::AgentPair::grant(pair.a(), "agent_test", {"echo"}) + "</e>");
}

inline void roundTrip(benchmark::State& state, agenttest::AgentPair& pair)
{
    const bool remote = state.range(0) != 0;
    agenttest::AgentPair::Node& a = pair.a();
    const std::string node = remote ? pair.b().node : a.node;
    for (auto _ : state) {
        std::string out;
        if (pair.ctl(a, {"agent_test", "forward", "node=" + node, "target=agent_test", "command=echo"}, &out) != 0 ||
            out.find("<e name=\"code\">0</e>") == std::string::npos) {
            std::fprintf(stderr, "forward: %s\n", out.c_str());
            std::exit(1);
        }
    }
    state.SetLabel(remote ? "to the peer over CURVE" : "to this node");
}

}  // namespace benchpair
