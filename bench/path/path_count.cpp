// Instructions per request on the agent's side, counted by callgrind: the
// agent of path_bench (QXPBasicFunctionality and the agent test plug-in on a
// host of VMs seeded by tvlsim-seed --devices) runs under
//   valgrind --tool=callgrind --instr-atstart=no
// and, once settled, each request kind is counted alone: instrumentation on
// (callgrind_control -i on), a number of requests, a dump, instrumentation off.
// The dump's total over every agent thread, divided by the requests, is the
// figure; the dumps stay in the output folder for callgrind_annotate.
//
//   path_count OUT_DIR [VMS=1000] [REQUESTS=200]
//
// A list is counted over a tenth as many requests (at least 1).
//
// Prints one line per kind: "<kind> <instructions per request> <dump>". Machine load
// does not move these counts (a periodic tick that falls in a window does,
// a little: compare a few runs).
#include "envop_agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace envoptest;

namespace {

// callgrind_control on the agent; false when it failed.
bool control(pid_t pid, const std::string& what)
{
    const std::string command = "callgrind_control " + what + " " + std::to_string(pid) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The "summary:" or "totals:" line of a callgrind dump.
unsigned long long totalOf(const std::string& file)
{
    std::ifstream in(file);
    unsigned long long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            total = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return total;
}

// User and system CPU of the whole process, in clock ticks; -1 when unread.
long long cpuTicksOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');  // the command's name may hold spaces
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14)
            utime = std::atoll(field.c_str());
        else if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Waits until the agent's start-up work (the configuration operator's first
// read of every VM, which on a large host takes minutes under valgrind) is
// over: two windows of 2 s in a row with less than 0.1 s of CPU each.
void waitUntilQuiet(pid_t pid)
{
    long long last = cpuTicksOf(pid);
    int quiet = 0;
    for (int i = 0; i < 900 && quiet < 2 && last >= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long now = cpuTicksOf(pid);
        quiet = now >= 0 && now - last < ::sysconf(_SC_CLK_TCK) / 10 ? quiet + 1 : 0;
        last = now;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: path_count OUT_DIR [VMS] [REQUESTS]\n";
        return 2;
    }
    const std::string out = argv[1];
    const int vms = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
    ::unsetenv("TVLSIM_JOB_MS");
    const std::string wrapper = "/usr/bin/valgrind --tool=callgrind --instr-atstart=no --trace-children=no --callgrind-out-file=" +
                                out + "/callgrind.out.%p";
    ::setenv("QXP_AGENT_WRAPPER", wrapper.c_str(), 1);
    EnvAgent agent({QXPBF_PLUGIN, AGENT_TEST_PLUGIN});
    std::vector<std::string> names;
    for (int i = 0; i < vms; ++i)
        names.push_back("vm-" + std::to_string(i));
    const std::vector<SeededVm> seeded = agent.seed(names, true);
    if (seeded.size() != static_cast<size_t>(vms) || !agent.start()) {
        std::string why;
        QXL::file2str(agent.file("agent.out"), why);
        std::cerr << "the agent did not start: " << agent.log() << why << "\n";
        return 1;
    }
    // The configuration operator reads every VM once after it connects.
    const char* const connected = "Registered QXPConfigPeriodicOperator as TS event handler";
    for (int i = 0; i < 1200 && agent.log().find(connected) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waitUntilQuiet(agent.pid());

    QXLAgent::QXLAgentClient client(agent.socket());
    const std::string id = seeded[seeded.size() / 2].id;
    struct Kind {
        std::string name;
        std::vector<std::pair<std::string, std::string>> args;
    };
    const std::vector<Kind> kinds = {
        {"get_list", {}},
        {"get_info", {{"1866", id}}},
        {"describe", {{"1866", id}, {"1185", ""}}},
    };
    int failed = 0;
    int dumps = 0;
    for (const Kind& k : kinds) {
        const std::string command = k.name == "describe" ? "get_info" : k.name;
        EnvCall warm = callEnv(client, command, k.args);  // first use: caches, lazy set-up
        if (warm.sent != 0 || warm.answer.code != 0) {
            std::cerr << k.name << " answered " << warm.answer.code << ": " << warm.answer.text << "\n";
            ++failed;
            continue;
        }
        const int n = k.name == "get_list" ? std::max(1, requests / 10) : std::max(1, requests);
        control(agent.pid(), "-i on");
        control(agent.pid(), "-z");
        for (int i = 0; i < n; ++i) {
            EnvCall c = callEnv(client, command, k.args);
            if (c.sent != 0 || c.answer.code != 0)
                ++failed;
        }
        control(agent.pid(), "-d " + k.name);
        control(agent.pid(), "-i off");
        // callgrind numbers the dumps of a process 1, 2, ... in order.
        const std::string dump = out + "/callgrind.out." + std::to_string(agent.pid()) + "." + std::to_string(++dumps);
        std::cout << k.name << " " << totalOf(dump) / static_cast<unsigned long long>(n) << " " << dump << std::endl;
    }
    agent.stop();
    return failed == 0 ? 0 : 1;
}
