// The SDK failure sweep: every product plug-in serves requests in this
// process (as qxlagent does, through its request dispatcher) on a simulated
// host made by scripts/agent-prepare. For each request of a list of cases, one
// run without failures counts the calls of every SDK function the product
// binds; then, for each called function f and each k up to its count, the
// k-th call of f fails with the code a host gives for it and the request runs
// again on a fresh VM (for a function called very often: each of its first
// calls, then every doubling, and its last). Every run must answer (no crash,
// no hang), with an answer the wire can carry, and leave the simulated host as
// the answer claims: the registered VMs and what the case's own check reads
// from the host. The test programs of tests/robust hold the cases, one program
// per group of operators so that ctest runs them side by side.
#pragma once

#include "../support/agent_shares.h"
#include "../support/inprocess_agent.h"
#include "agent_test_support.h"
#include "envop_support.h"

#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLRequest.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <dlfcn.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace sweep {

using envoptest::makeArgs;
using envoptest::MessageSP;
typedef QXLAgent::QXLAgentAnswer Answer;

// Every SDK function the product binds.
const char* const kSdkFunctions[] = {
#define QXP_SDK_LOGGED(name) #name,
#define QXP_SDK_QUIET(name) #name,
#include "QXPSDKSlots.def"
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET
};

// The code a host gives when the function fails.
inline TVL_RESULT failureCode(const std::string& function)
{
    if (function == "TvlJob_Wait")
        return TVL_ERR_TIMEOUT;
    if (function == "TvlVm_CommitEx" || function == "TvlVm_Commit")
        return TVL_ERR_CONFIG_CHANGED;
    if (function.rfind("TvlSrv_", 0) == 0)
        return TVL_ERR_NOT_CONNECTED_TO_SERVER;
    return TVL_ERR_FAILURE;
}

// Functions that tell how a job the host ran ended: when one fails, nobody
// knows whether the host made the change, so a failed answer may come with the
// change made (the answer says the outcome could not be obtained).
inline bool tellsTheOutcome(const std::string& function)
{
    return function == "TvlJob_Wait" || function == "TvlJob_GetRetCode" || function == "TvlJob_GetStatus" ||
           function == "TvlJob_GetResult" || function.rfind("TvlResult_", 0) == 0;
}

// Functions a host does not fail: releasing a reference.
inline bool neverFails(const std::string& function) { return function == "TvlHandle_Free"; }

// The calls of a function that one run makes which the sweep fails: each of
// the first `every`, then every doubling, and the last (a request may read
// a handle's type thousands of times).
inline std::vector<uint32_t> sweptCalls(uint64_t calls, uint64_t every)
{
    std::vector<uint32_t> ks;
    for (uint64_t k = 1; k <= calls; k = k < every ? k + 1 : k * 2)
        ks.push_back(static_cast<uint32_t>(k));
    if (!ks.empty() && ks.back() != calls)
        ks.push_back(static_cast<uint32_t>(calls));
    return ks;
}

inline std::string newId()
{
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string text;
    std::getline(in, text);
    return "{" + text + "}";
}

// The lines of a simulator state file, split at tabs (fields are not
// unescaped: the sweep compares ids and names without tabs or backslashes).
inline std::vector<std::vector<std::string>> stateLines(const std::string& path)
{
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        lines.push_back(fields);
    }
    return lines;
}

// The plug-ins of a prepared run folder, loaded into this process.
class InProcessAgent {
public:
    std::string prepare(const std::string& run)
    {
        const pid_t pid = agenttest::spawn({QXP_SOURCE_DIR "/scripts/agent-prepare", QXP_BUILD_DIR, run},
                                           run + ".prepare.out");
        if (pid == 0 || agenttest::waitExit(pid) != 0)
            return "scripts/agent-prepare failed";
        if (!qxptest::nameShareBackend(run + "/agent.xml", "local"))
            return "can't name the share backend in agent.xml";
        ::unsetenv("TVLSIM_JOB_MS");  // host jobs end at once
        if (before)
            before(run);
        const std::string started = m_host.start(run);
        if (!started.empty())
            return started;
        sim = m_host.sim;
        // Not among the control functions the simulator's header resolves.
        void* library = ::dlopen((m_host.config.sdkDirectory + "/libtvl_sdk.so.5").c_str(), RTLD_NOW | RTLD_NOLOAD);
        removeVm = library ? reinterpret_cast<TVL_RESULT (*)(const char*, const char*)>(
                                 ::dlsym(library, "TvlSim_RemoveVm"))
                           : nullptr;
        if (removeVm == nullptr)
            return "can't reach TvlSim_RemoveVm";
        server = m_host.config.stateDirectory + "/local";
        return "";
    }

    Answer call(const std::string& target, const std::string& command, const MessageSP& args)
    {
        QXLAgent::QXLAgentRequest request;
        request.target = target;
        request.command = command;
        request.args = args;
        Answer answer;
        m_host.dispatcher().dispatch(request, [](const QXL::QXLRequestProgressData&) {}, answer);
        return answer;
    }
    Answer call(const std::string& command, const MessageSP& args) { return call("qxpenvm", command, args); }

    // The bundles the simulated server has registered.
    std::set<std::string> registered() const
    {
        std::set<std::string> bundles;
        std::ifstream in(server + "/vms.list");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                bundles.insert(line);
        return bundles;
    }
    std::string home(const std::string& id) const
    {
        char buffer[4096];
        uint32_t length = sizeof buffer;
        return sim.GetVmHome(nullptr, id.c_str(), buffer, &length) == 0 ? std::string(buffer) : "";
    }
    bool isRegistered(const std::string& id) const
    {
        const std::string bundle = home(id);
        return !bundle.empty() && registered().count(bundle) == 1;
    }
    std::string setting(const std::string& id, const char* key) const
    {
        char buffer[4096];
        uint32_t length = sizeof buffer;
        return sim.GetVmSetting(nullptr, id.c_str(), key, buffer, &length) == 0 ? std::string(buffer) : "<none>";
    }
    // The uuid a bundle's stored configuration names ("" when none).
    static std::string bundleId(const std::string& bundle)
    {
        for (const std::vector<std::string>& f : stateLines(bundle + "/config.tvs"))
            if (f.size() == 2 && f[0] == "uuid")
                return f[1];
        return "";
    }

    tvlsim::Control sim;
    TVL_RESULT (*removeVm)(const char* server, const char* vmUuid) = nullptr;  // off the list, no event
    std::string server;                              // the local server's state folder
    std::function<void(const std::string&)> before;  // runs on the run folder before the plug-ins load

private:
    qxptest::InProcessAgentHost m_host;
};

// Aborts the program when one request runs longer than the bound: a hang.
class Watchdog {
public:
    Watchdog()
        : m_thread([this] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop) {
                  const uint64_t seen = m_runs;
                  if (m_busy &&
                      !m_wake.wait_for(lock, std::chrono::seconds(120), [&] { return m_stop || m_runs != seen; })) {
                      std::fprintf(stderr, "fault sweep: a request hung: %s\n", m_what.c_str());
                      std::abort();
                  }
                  if (!m_busy)
                      m_wake.wait(lock, [&] { return m_stop || m_busy; });
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void begin(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_what = what;
        m_busy = true;
        ++m_runs;
        m_wake.notify_all();
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
        ++m_runs;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false, m_busy = false;
    uint64_t m_runs = 0;
    std::string m_what;
    std::thread m_thread;
};

// One VM of one run, made for it alone, and what the case's preparation
// noted (a snapshot's id, a backup's name, a bundle folder, ...).
struct Vm {
    std::string id, name, other;
};

inline std::string expect(bool holds, const std::string& what) { return holds ? "" : what; }

// One request of the sweep: what runs before it (without failures), the
// request (one or several requests whose last or first failed answer counts),
// and what the host must show after an answer that succeeded or not.
struct SweepCase {
    typedef std::function<void(InProcessAgent&, const Vm&)> After;
    SweepCase(std::string name_, std::function<void(InProcessAgent&, Vm&)> before_,
              std::function<Answer(InProcessAgent&, const Vm&)> run_,
              std::function<std::string(InProcessAgent&, const Vm&, bool)> check_, int registers_ = 0,
              uint64_t every_ = 8, After after_ = After())
        : name(std::move(name_)), before(std::move(before_)), run(std::move(run_)), check(std::move(check_)),
          registers(registers_), every(every_), after(std::move(after_))
    {
    }
    std::string name;
    std::function<void(InProcessAgent&, Vm&)> before;
    std::function<Answer(InProcessAgent&, const Vm&)> run;
    std::function<std::string(InProcessAgent&, const Vm&, bool changed)> check;  // "" when consistent
    int registers = 0;   // registered VMs a change adds (negative: removes)
    uint64_t every = 8;  // each of the first `every` calls of a function fails, then doublings
    After after;  // removes what the run left (optional)
};

// A case of one request to `target`.
inline std::function<Answer(InProcessAgent&, const Vm&)> request(const std::string& target, const std::string& command,
                                                                 std::function<MessageSP(const Vm&)> args)
{
    return [=](InProcessAgent& a, const Vm& vm) { return a.call(target, command, args(vm)); };
}

// The VM's stored name and registration are as they were.
inline std::string unchanged(InProcessAgent& a, const Vm& vm, bool)
{
    return expect(a.isRegistered(vm.id) && a.setting(vm.id, "name") == vm.name, "the VM changed");
}

inline void nothingBefore(InProcessAgent&, Vm&) {}

// Runs every case of the list, failing each SDK call of its request in turn.
// Prints per case the functions and runs, and the totals.
inline void sweepAll(InProcessAgent& agent, const std::vector<SweepCase>& cases)
{
    Watchdog watchdog;
    size_t runs = 0, failedAnswers = 0;
    int made = 0;
    // The VMs of runs whose failed call hid a host job's outcome: the answer
    // does not say whether they were registered, unregistered or deleted, so
    // they are not counted. They are known by their ids and bundles (a
    // deleted one's configuration can no longer be read), and copies made of
    // them by the names they are given.
    std::set<std::string> unsettled, unsettledNames, unsettledBundles;
    auto ofUnsettled = [&](const std::string& bundle) {
        if (unsettledBundles.count(bundle) == 1 || unsettled.count(InProcessAgent::bundleId(bundle)) == 1)
            return true;
        std::string name;
        for (const std::vector<std::string>& f : stateLines(bundle + "/config.tvs"))
            if (f.size() == 2 && f[0] == "name")
                name = f[1];
        for (const std::string& of : {std::string("Clone of "), std::string("Template of ")})
            if (name.rfind(of, 0) == 0)
                name = name.substr(of.size());
        for (const std::string& suffix : {std::string("-template"), std::string("-new")})
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.resize(name.size() - suffix.size());
        return unsettledNames.count(name) == 1;
    };
    auto settled = [&] {
        std::set<std::string> bundles;
        for (const std::string& bundle : agent.registered())
            if (!ofUnsettled(bundle))
                bundles.insert(bundle);
        return bundles;
    };
    // The run that made each VM, to name it in a finding.
    std::map<std::string, std::string> madeBy;
    // The bundles one set has and the other has not, for a count that differs.
    auto difference = [&](const std::set<std::string>& from, const std::set<std::string>& to) {
        auto describe = [&](const std::string& bundle) {
            std::error_code error;
            const std::string stem = std::filesystem::path(bundle).stem().string();
            const auto run = madeBy.find(stem);
            return bundle + " (uuid \"" + InProcessAgent::bundleId(bundle) + "\", folder " +
                   (std::filesystem::exists(bundle, error) ? "present" : "absent") + ", made by " +
                   (run == madeBy.end() ? std::string("?") : run->second) + ", " +
                   (ofUnsettled(bundle) ? "unsettled" : "settled") + ", listed " +
                   std::to_string(agent.registered().count(bundle)) + ")";
        };
        std::string text;
        for (const std::string& bundle : from)
            if (to.count(bundle) == 0)
                text += " -" + describe(bundle);
        for (const std::string& bundle : to)
            if (from.count(bundle) == 0)
                text += " +" + describe(bundle);
        return text;
    };
    const std::set<std::string> kept = agent.registered();
    // QXP_SWEEP_ONLY=TEXT sweeps only the cases whose name holds TEXT (to
    // look into one finding).
    const char* only = std::getenv("QXP_SWEEP_ONLY");
    for (const SweepCase& c : cases) {
        if (only != nullptr && c.name.find(only) == std::string::npos)
            continue;
        // The calls the request itself makes, counted on the run without failures.
        std::map<std::string, uint64_t> counts;
        auto runCase = [&](const std::string& function, uint32_t k, bool& succeeded) {
            Vm vm{newId(), c.name + "-" + std::to_string(++made), ""};
            EXPECT_EQ(0, agent.sim.AddVm(nullptr, vm.id.c_str(), vm.name.c_str()));
            const std::string seeded = vm.id;
            c.before(agent, vm);
            const std::set<std::string> before = settled();
            if (function.empty())
                for (const char* f : kSdkFunctions)
                    counts[f] = agent.sim.GetCallCount(f);
            else
                agent.sim.FailFunction(function.c_str(), failureCode(function), k, 1);
            watchdog.begin(c.name + ", call " + std::to_string(k) + " of " + function);
            const Answer answer = c.run(agent, vm);
            watchdog.end();
            agent.sim.ClearFailures();
            if (function.empty())
                for (auto& [f, count] : counts)
                    count = agent.sim.GetCallCount(f.c_str()) - count;
            const std::string where = c.name + " with call " + std::to_string(k) + " of " + function + " failing";
            madeBy[vm.name] = where + " (answer " + std::to_string(answer.code) + ")";
            std::string frame;
            EXPECT_EQ(0, QXLAgent::encode(answer, frame)) << where;
            succeeded = !answer.error && answer.code == 0;
            if (!succeeded) {
                EXPECT_FALSE(answer.text.empty()) << where << ": an error without a text";
            }
            // What the host must show had the request made its change or not.
            auto hostAgrees = [&](bool changed) {
                const size_t expected = before.size() + (changed ? c.registers : 0);
                const std::string state = c.check(agent, vm, changed);
                if (!state.empty())
                    return state;
                const std::set<std::string> now = settled();
                return expect(now.size() == expected, std::to_string(now.size()) + " VMs registered, " +
                                                          std::to_string(expected) + " expected:" +
                                                          difference(before, now));
            };
            // A failed call that hid a host job's outcome may leave the job to
            // end later (a job nobody waits for starts after a short delay):
            // let it end before looking, so that it changes neither this run's
            // host nor a later run's (the network service is shared by all).
            const bool hidden = !succeeded && tellsTheOutcome(function);
            if (hidden) {
                EXPECT_EQ(TVL_ERR_SUCCESS, agent.sim.WaitIdle(30000)) << where << ": the host's jobs did not end";
            }
            const std::string disagreement = hostAgrees(succeeded);
            const bool unknownOutcome = hidden && hostAgrees(true).empty();
            if (hidden) {
                for (const std::string& id : {seeded, vm.id}) {
                    unsettled.insert(id);
                    const std::string bundle = agent.home(id);
                    if (!bundle.empty())
                        unsettledBundles.insert(bundle);
                }
                unsettledNames.insert(vm.name);
            }
            if (!unknownOutcome) {
                EXPECT_EQ("", disagreement)
                    << where << " (answer " << answer.code << " " << answer.text << ")"
                    << (hidden ? "; had it been made: " + hostAgrees(true) : "");
            }
            if (c.after)
                c.after(agent, vm);
            // The host keeps the VMs it had before the sweep: a list stays as
            // long in every run.
            for (const std::string& id : {seeded, vm.id})
                if (agent.isRegistered(id))
                    agent.call("unreg", makeArgs({{"1866", id}}));
            for (const std::string& bundle : agent.registered())
                if (kept.count(bundle) == 0) {
                    const std::string id = InProcessAgent::bundleId(bundle);
                    if (!id.empty() && !ofUnsettled(bundle))
                        agent.removeVm(nullptr, id.c_str());
                }
        };

        bool succeeded = false;
        runCase("", 0, succeeded);
        ASSERT_TRUE(succeeded) << c.name << " fails without injected failures";
        size_t functions = 0, caseRuns = 0;
        for (auto& [function, calls] : counts) {
            if (calls == 0 || neverFails(function))
                continue;
            ++functions;
            for (const uint32_t k : sweptCalls(calls, c.every)) {
                runCase(function, k, succeeded);
                ++caseRuns;
                failedAnswers += succeeded ? 0 : 1;
            }
        }
        std::cout << c.name << ": " << functions << " functions, " << caseRuns << " runs" << std::endl;
        runs += caseRuns;
    }
    std::cout << runs << " runs, " << failedAnswers << " answered an error\n";
}

// A test suite whose one program prepares its run folder once.
class FaultSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::filesystem::path run = qxptest::programStateFolder() / "sweep";
        std::filesystem::remove_all(run);
        std::filesystem::create_directories(run.parent_path());
        agent = new InProcessAgent;
        prepared = agent->prepare(run.string());
        // No periodic statistics events: they would add SDK calls to the counted
        // ones and keep arriving while the process exits.
        if (prepared.empty() && agent->sim.SetPerfStatsPeriod(0) != 0)
            prepared = "can't stop the periodic statistics events";
    }

    // The operators stop before the process exits, so that none of their
    // threads (event loops, deferred updates) runs into the plug-ins' static
    // objects while they are destroyed. The libraries stay loaded.
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }

    static inline InProcessAgent* agent = nullptr;
    static inline std::string prepared;
};

}  // namespace sweep
