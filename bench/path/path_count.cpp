// Instructions per request on the agent's side, counted by callgrind: the
// agent of path_bench (QXPBasicFunctionality and the agent test plug-in on a
// host of VMs seeded by tvlsim-seed --devices) runs under
//   valgrind --tool=callgrind --instr-atstart=no
// and, once settled, each request kind is counted alone: instrumentation on
// (callgrind_control -i on), a number of requests, a dump, instrumentation off.
// The dump's total over every agent thread, divided by the requests, is the
// figure; the dumps stay in the output folder for callgrind_annotate.
//
//   path_count OUT_DIR [VMS=1000] [REQUESTS=200] [KINDS]
//
// KINDS, comma-separated (default get_list,get_info,describe): also
// start_stop (a "start" and a forced "stop" of one VM: one cycle counts as
// one request) and create (a new VM per request). A list, a cycle and a
// create are counted over a tenth as many requests (at least 1).
//
// Prints one line per kind: "<kind> <instructions per request> <dump>",
// then one line per agent thread that ran in the window, the busiest first:
// "  thread <n> <instructions per request> <its dump>" (callgrind counts
// each thread apart; callgrind_annotate --inclusive=yes on a thread's dump
// tells what the thread is). Machine load does not move these counts (a periodic tick
// that falls in a window does, a little: compare a few runs).
#include "envop_agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// The dumps of one part (one file per thread: "<base>-<thread>"), in order.
std::vector<std::string> threadDumps(const std::string& dir, const std::string& base)
{
    std::vector<std::string> files;
    if (DIR* d = ::opendir(dir.c_str())) {
        const std::string prefix = base.substr(dir.size() + 1) + "-";
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0)
                files.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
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
    const std::string wanted = "," + std::string(argc > 4 ? argv[4] : "get_list,get_info,describe") + ",";
    ::unsetenv("TVLSIM_JOB_MS");
    const std::string wrapper = "/usr/bin/valgrind --tool=callgrind --instr-atstart=no --trace-children=no --separate-threads=yes --callgrind-out-file=" +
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
    using Args = std::vector<std::pair<std::string, std::string>>;
    struct Request {
        std::string command;
        Args args;
    };
    struct Kind {
        std::string name;
        std::function<std::vector<Request>()> requests;  // one request's (or cycle's) calls
        bool fewer;  // counted over a tenth as many requests
    };
    const auto fixed = [](std::vector<Request> r) { return [r] { return r; }; };
    int made = 0;
    std::vector<Kind> kinds = {
        {"get_list", fixed({{"get_list", {}}}), true},
        {"get_info", fixed({{"get_info", {{"1866", id}}}}), false},
        {"describe", fixed({{"get_info", {{"1866", id}, {"1185", ""}}}}), false},
        {"start_stop", fixed({{"start", {{"1866", id}}}, {"stop", {{"1866", id}, {"1152!", ""}}}}), true},
        {"create",  // a new name each time
         [&made] { return std::vector<Request>{{"create", {{"1185/1500", "counted-" + std::to_string(made++)}}}}; },
         true},
    };
    kinds.erase(std::remove_if(kinds.begin(), kinds.end(),
                               [&](const Kind& k) { return wanted.find("," + k.name + ",") == std::string::npos; }),
                kinds.end());
    auto send = [&](const Kind& k) {
        std::vector<EnvCall> calls;
        for (const Request& r : k.requests())
            calls.push_back(callEnv(client, r.command, r.args));
        return calls;
    };
    auto ok = [](const std::vector<EnvCall>& calls) {
        for (const EnvCall& c : calls)
            if (c.sent != 0 || c.answer.code != 0)
                return false;
        return true;
    };
    int failed = 0;
    int dumps = 0;
    for (const Kind& k : kinds) {
        const std::vector<EnvCall> warm = send(k);  // first use: caches, lazy set-up
        if (!ok(warm)) {
            for (const EnvCall& c : warm)
                std::cerr << k.name << " answered " << c.answer.code << ": " << c.answer.text << "\n";
            ++failed;
            continue;
        }
        const int n = k.fewer ? std::max(1, requests / 10) : std::max(1, requests);
        control(agent.pid(), "-i on");
        control(agent.pid(), "-z");
        for (int i = 0; i < n; ++i)
            if (!ok(send(k)))
                ++failed;
        control(agent.pid(), "-d " + k.name);
        control(agent.pid(), "-i off");
        // callgrind numbers the dumps of a process 1, 2, ... in order, one
        // file per thread.
        const std::string dump = out + "/callgrind.out." + std::to_string(agent.pid()) + "." + std::to_string(++dumps);
        const std::vector<std::string> files = threadDumps(out, dump);
        unsigned long long total = 0;
        std::vector<std::pair<unsigned long long, std::string>> threads;
        for (const std::string& f : files) {
            const unsigned long long t = totalOf(f);
            total += t;
            if (t > 0)
                threads.emplace_back(t, f);
        }
        std::sort(threads.rbegin(), threads.rend());
        const auto per = [n](unsigned long long t) { return t / static_cast<unsigned long long>(n); };
        std::cout << k.name << " " << per(total) << " " << dump << std::endl;
        for (const auto& [t, f] : threads)
            std::cout << "  thread " << f.substr(f.rfind('-') + 1) << " " << per(t) << " " << f << std::endl;
    }
    agent.stop();
    return failed == 0 ? 0 : 1;
}
