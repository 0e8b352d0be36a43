// Fuzzes the request dispatcher: arbitrary request frames (operator, command
// and argument tree) decoded as the agent decodes them and served by the real
// plug-ins on a simulated host with three VMs, in this process, as qxlagent
// serves them. What must hold for every input: nothing crashes, hangs
// (libFuzzer's time-out) or answers something the wire cannot carry back.
//
// The host is prepared by scripts/agent-prepare under the program's state
// folder, with three more VMs of fixed ids that the seed corpus and the
// dictionary name. No program runs from a request: PATH is an empty folder.
// Every process of the target (libFuzzer's merge runs it again as children,
// which inherit that empty PATH) prepares its host with the PATH the first
// one was started with, kept in QXP_FUZZ_SETUP_PATH.
#include "fuzz_check.h"
#include "../support/agent_shares.h"
#include "../support/inprocess_agent.h"
#include "../support/test_dirs.h"

#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLError.h>
#include <QXL/QXLRequest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const char* const kFuzzVms[][2] = {
    {"5eed0001-0000-4000-8000-000000000001", "fuzz-a"},
    {"5eed0002-0000-4000-8000-000000000002", "fuzz-b"},
    {"5eed0003-0000-4000-8000-000000000003", "fuzz-c"},
};

typedef qxptest::InProcessAgentHost Agent;

Agent* g_agent = nullptr;

const char* const kSetupPathVariable = "QXP_FUZZ_SETUP_PATH";

// scripts/fuzz looks for "set-up failed" in a run's output.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "dispatch_fuzz: set-up failed: %s: %s\n", what.c_str(), QXL::getErrorMessage());
    std::exit(2);
}

std::string stateFolder() {
    const std::string folder = qxptest::programStateFolder().string();
    if (folder.empty())
        fail("can't make a state folder");
    return folder;
}

// The PATH this target's set-up runs with: the one the first process of the
// target was started with.
void useSetupPath() {
    if (const char* kept = std::getenv(kSetupPathVariable)) {
        ::setenv("PATH", kept, 1);
        return;
    }
    const char* path = std::getenv("PATH");
    ::setenv(kSetupPathVariable, path ? path : "", 1);
}

Agent* startAgent() {
    useSetupPath();
    const std::filesystem::path run = std::filesystem::path(stateFolder()) / "agent";
    const std::string prepare = std::string("'") + QXP_SOURCE_DIR + "/scripts/agent-prepare' '" + QXP_BUILD_DIR +
                                "' '" + run.string() + "' >/dev/null";
    if (std::system(prepare.c_str()) != 0)
        fail("scripts/agent-prepare failed");
    // Share paths of fuzzed requests reach no network.
    if (!qxptest::nameShareBackend((run / "agent.xml").string(), "local"))
        fail("can't name the share backend in agent.xml");

    // Requests must not reach a program of the machine.
    const std::filesystem::path noPrograms = run / "no-programs";
    std::filesystem::create_directories(noPrograms);
    ::setenv("PATH", noPrograms.c_str(), 1);
    auto* agent = new Agent;
    const std::string started = agent->start(run.string());
    if (!started.empty())
        fail(started);
    for (const auto& vm : kFuzzVms)
        if (agent->sim.AddVm("local", vm[0], vm[1]) < 0)
            fail(std::string("can't seed the VM ") + vm[1]);
    return agent;
}

}  // namespace

// Stops the operators (their event loop, SDK registrations and deliveries)
// while everything they use still exists. The replay main calls it after the
// last input; a libFuzzer run gets it at exit, ahead of every static object
// made before the agent started.
extern "C" void qxpFuzzFinish() {
    delete g_agent;
    g_agent = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_agent = startAgent();
    std::atexit(qxpFuzzFinish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QXLAgent::QXLAgentRequest request;
    if (QXLAgent::decode(std::string(reinterpret_cast<const char*>(data), size), request) != 0)
        return 0;
    QXLAgent::QXLAgentAnswer answer;
    answer.id = request.id;
    g_agent->dispatcher().dispatch(request, [](const QXL::QXLRequestProgressData&) {}, answer);
    std::string text;
    QXP_FUZZ_CHECK(QXLAgent::encode(answer, text) == 0, "an answer can't be sent back");
    return 0;
}
