// SDK failures on the main request paths: every product plug-in serves the
// environment operator's requests in this process (as qxlagent does, through
// its request dispatcher) on a simulated host made by scripts/agent-prepare.
// For each request, one run without failures counts the calls of every SDK
// function the product binds; then, for each called function f and each k up
// to its count, the k-th call of f fails with the code a host gives for it and
// the request runs again on a fresh VM (for a function called very often:
// each of its first calls, then every doubling, and its last). Every run must answer (no crash, no
// hang), with an answer the wire can carry, and leave the simulated host as
// the answer claims: the registered VMs, the stored name, the private value.
#include "../support/inprocess_agent.h"
#include "agent_test_support.h"
#include "envop_support.h"

#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLRequest.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using envoptest::makeArgs;

namespace {

// Every SDK function the product binds.
const char* const kSdkFunctions[] = {
#define QXP_SDK_LOGGED(name) #name,
#define QXP_SDK_QUIET(name) #name,
#include "QXPSDKSlots.def"
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET
};

// The code a host gives when the function fails.
TVL_RESULT failureCode(const std::string& function)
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
bool tellsTheOutcome(const std::string& function)
{
    return function == "TvlJob_Wait" || function == "TvlJob_GetRetCode" || function == "TvlJob_GetStatus" ||
           function == "TvlJob_GetResult" || function.rfind("TvlResult_", 0) == 0;
}

// Functions a host does not fail: releasing a reference.
bool neverFails(const std::string& function) { return function == "TvlHandle_Free"; }

// The calls of a function that one run makes which the sweep fails: each of
// the first kEveryCall, then every doubling, and the last (a request may read
// a handle's type thousands of times).
const uint64_t kEveryCall = 8;
std::vector<uint32_t> sweptCalls(uint64_t calls)
{
    std::vector<uint32_t> ks;
    for (uint64_t k = 1; k <= calls; k = k < kEveryCall ? k + 1 : k * 2)
        ks.push_back(static_cast<uint32_t>(k));
    if (!ks.empty() && ks.back() != calls)
        ks.push_back(static_cast<uint32_t>(calls));
    return ks;
}

std::string newId()
{
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string text;
    std::getline(in, text);
    return "{" + text + "}";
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
        ::unsetenv("TVLSIM_JOB_MS");  // host jobs end at once
        const std::string started = m_host.start(run);
        if (!started.empty())
            return started;
        sim = m_host.sim;
        m_list = m_host.config.stateDirectory + "/local/vms.list";
        return "";
    }

    QXLAgent::QXLAgentAnswer call(const std::string& command, const envoptest::MessageSP& args)
    {
        QXLAgent::QXLAgentRequest request;
        request.target = "qxpenvm";
        request.command = command;
        request.args = args;
        QXLAgent::QXLAgentAnswer answer;
        m_host.dispatcher().dispatch(request, [](const QXL::QXLRequestProgressData&) {}, answer);
        return answer;
    }

    // The bundles the simulated server has registered.
    std::set<std::string> registered() const
    {
        std::set<std::string> bundles;
        std::ifstream in(m_list);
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

    tvlsim::Control sim;

private:
    qxptest::InProcessAgentHost m_host;
    std::string m_list;
};

// Aborts the program when one request runs longer than the bound: a hang.
class Watchdog {
public:
    Watchdog()
        : m_thread([this] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop) {
                  const uint64_t seen = m_runs;
                  if (m_busy && !m_wake.wait_for(lock, std::chrono::seconds(120), [&] { return m_stop || m_runs != seen; })) {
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

// One VM of one run, made for it alone.
struct Vm {
    std::string id, name;
};

// One request of the sweep: what runs before it (without failures), the
// request, and what the host must show after an answer that succeeded or not.
struct SweepCase {
    const char* name;
    const char* command;
    std::function<void(InProcessAgent&, Vm&)> before;
    std::function<envoptest::MessageSP(const Vm&)> args;
    std::function<std::string(InProcessAgent&, const Vm&, bool succeeded)> check;  // empty: consistent
};

const std::string kValue = "sweep-private-value";

std::string expect(bool holds, const std::string& what) { return holds ? "" : what; }

std::vector<SweepCase> sweepCases()
{
    auto none = [](InProcessAgent&, Vm&) {};
    auto unchanged = [](InProcessAgent& a, const Vm& vm, bool) {
        return expect(a.isRegistered(vm.id) && a.setting(vm.id, "name") == vm.name, "the VM changed");
    };
    return {
        {"list", "get_info", none, [](const Vm&) { return makeArgs({}); }, unchanged},
        {"get_info", "get_info", none, [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1185!", ""}}); }, unchanged},
        {"create", "create", [](InProcessAgent&, Vm& vm) { vm.id = newId(); },
         [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1185/1500", vm.name + "-new"}}); },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             return expect(a.isRegistered(vm.id) == ok, ok ? "the created VM is not registered"
                                                            : "a VM whose creation failed is registered");
         }},
        {"set", "set", none, [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1185/1500", vm.name + "-renamed"}}); },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const std::string name = a.setting(vm.id, "name");
             return expect(name == (ok ? vm.name + "-renamed" : vm.name), "the stored name is " + name);
         }},
        {"start", "start", none, [](const Vm& vm) { return makeArgs({{"1866", vm.id}}); }, unchanged},
        {"stop", "stop",
         [](InProcessAgent& a, Vm& vm) { a.call("start", makeArgs({{"1866", vm.id}})); },
         [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1152!", ""}}); }, unchanged},
        {"create_snapshot", "create_snapshot", none,
         [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "s1"}, {"1496", "sweep"}}); }, unchanged},
        {"put_private", "put_private", none,
         [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "notes"}, {"1018#b64", kValue}}); },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const QXLAgent::QXLAgentAnswer got = a.call("get_private", makeArgs({{"1866", vm.id}, {"1026", "notes"}}));
             std::string back;
             if (!got.error && got.result) {
                 std::unique_ptr<QXL::QXLMessageIterator> it(got.result->createIterator());
                 it->getValueBase64(back, 1018);
             }
             return expect((back == kValue) == ok, ok ? "the stored value was lost" : "a refused value was stored");
         }},
        {"get_private", "get_private",
         [](InProcessAgent& a, Vm& vm) {
             a.call("put_private", makeArgs({{"1866", vm.id}, {"1026", "notes"}, {"1018#b64", kValue}}));
         },
         [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "notes"}}); }, unchanged},
        {"unreg", "unreg", none, [](const Vm& vm) { return makeArgs({{"1866", vm.id}}); },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             return expect(a.isRegistered(vm.id) != ok, ok ? "an unregistered VM is still registered"
                                                            : "a VM whose unregistration failed is gone");
         }},
        {"reg", "reg", [](InProcessAgent& a, Vm& vm) { a.call("unreg", makeArgs({{"1866", vm.id}})); },
         [](const Vm& vm) { return makeArgs({{"1156", vm.name}}); },  // name holds the bundle (see below)
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             return expect(a.isRegistered(vm.id) == ok, ok ? "the registered VM is not registered"
                                                            : "a VM whose registration failed is registered");
         }},
    };
}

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

    // A fresh registered VM; for "reg", its name is its bundle folder.
    Vm freshVm(const std::string& caseName)
    {
        Vm vm{newId(), caseName + "-" + std::to_string(++made)};
        EXPECT_EQ(0, agent->sim.AddVm(nullptr, vm.id.c_str(), vm.name.c_str()));
        return vm;
    }

    static InProcessAgent* agent;  // lives to the end: plug-ins are not unloaded
    static std::string prepared;
    int made = 0;
};

InProcessAgent* FaultSweep::agent = nullptr;
std::string FaultSweep::prepared;

TEST_F(FaultSweep, EveryFailedSdkCallOnTheMainPathsGivesAnAnswerTheHostAgreesWith)
{
    ASSERT_EQ("", prepared);
    Watchdog watchdog;
    size_t runs = 0, failedAnswers = 0;
    // The VMs of runs whose failed call hid a host job's outcome: the job may
    // still end later and register or unregister them, so they are not counted.
    std::set<std::string> unsettled;
    auto settledCount = [&] {
        const std::set<std::string> bundles = agent->registered();
        size_t count = bundles.size();
        for (const std::string& id : unsettled)
            count -= bundles.count(agent->home(id));
        return count;
    };
    for (const SweepCase& c : sweepCases()) {
        auto runCase = [&](const std::string& function, uint32_t k, bool& succeeded) {
            Vm vm = freshVm(c.name);
            const std::string seeded = vm.id;
            c.before(*agent, vm);
            if (std::string(c.name) == "reg")
                vm.name = agent->home(vm.id);
            const size_t before = settledCount();
            const bool created = std::string(c.name) == "create";
            if (!function.empty())
                agent->sim.FailFunction(function.c_str(), failureCode(function), k, 1);
            watchdog.begin(std::string(c.name) + ", call " + std::to_string(k) + " of " + function);
            const QXLAgent::QXLAgentAnswer answer = agent->call(c.command, c.args(vm));
            watchdog.end();
            agent->sim.ClearFailures();
            const std::string where = std::string(c.name) + " with call " + std::to_string(k) + " of " + function +
                                      " failing";
            std::string frame;
            EXPECT_EQ(0, QXLAgent::encode(answer, frame)) << where;
            succeeded = !answer.error && answer.code == 0;
            if (!succeeded) {
                EXPECT_FALSE(answer.text.empty()) << where << ": an error without a text";
            }
            // What the host must show had the request made its change or not.
            const std::string name = c.name;
            auto hostAgrees = [&](bool changed) {
                const size_t expected = before + (changed && (created || name == "reg") ? 1 : 0) -
                                        (changed && name == "unreg" ? 1 : 0);
                const std::string state = c.check(*agent, vm, changed);
                return !state.empty() ? state
                                      : expect(settledCount() == expected,
                                               std::to_string(settledCount()) + " VMs registered, " +
                                                   std::to_string(expected) + " expected");
            };
            const std::string disagreement = hostAgrees(succeeded);
            const bool unknownOutcome = !succeeded && tellsTheOutcome(function) && hostAgrees(true).empty();
            if (!succeeded && tellsTheOutcome(function))
                unsettled.insert({seeded, vm.id});
            if (!unknownOutcome) {
                EXPECT_EQ("", disagreement) << where << " (answer " << answer.code << " " << answer.text << ")";
            }
            // The host keeps the VMs it had before the sweep: a list stays as
            // long in every run.
            for (const std::string& id : {seeded, vm.id})
                if (agent->isRegistered(id))
                    agent->call("unreg", makeArgs({{"1866", id}}));
        };

        // The calls one run makes, counted on a run without failures.
        std::map<std::string, uint64_t> counts;
        for (const char* f : kSdkFunctions)
            counts[f] = agent->sim.GetCallCount(f);
        bool succeeded = false;
        runCase("", 0, succeeded);
        ASSERT_TRUE(succeeded) << c.name << " fails without injected failures";
        size_t functions = 0, caseRuns = 0;
        for (auto& [function, count] : counts) {
            const uint64_t calls = agent->sim.GetCallCount(function.c_str()) - count;
            if (calls == 0 || neverFails(function))
                continue;
            ++functions;
            for (const uint32_t k : sweptCalls(calls)) {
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

}  // namespace
