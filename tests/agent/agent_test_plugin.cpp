// The operator plug-in the agent host's process tests load into qxlagent:
// - "agent_test" (on demand): echo, progress, sleep, wait, fail, settings, sdk;
//   registered, host, processes (what the product plug-ins loaded beside it
//   registered, reached through the framework's and the plug-in set's kits);
//   forward (an agent request to another node, as operators send them);
//   simhost, migrate, lastmigration, simtime (the simulated host of this agent, through
//   its control functions: its command port and a session id, a migration of
//   one of its VMs to another host, the flags of the last migration it received,
//   the time spent inside its functions);
//   simevent, simvm, simidle (events sent from several of the simulated host's
//   threads, a VM added, removed, put into a state, changed or given a guest
//   account behind the product's back, and a wait until deliveries are done);
//   simfail (an SDK function of this agent's process failing at some of its
//   next calls, or every failure rule dropped);
//   holdloop (the agent's event loop kept busy until a file exists);
//   holdgate (a VM's change gate held, as a long request on the VM holds it,
//   until a file exists); heap (the bytes the agent's heap has in use);
// - "agent_ticker" (resident, every second): posts an event with its tick
//   number and the label of its configuration.
// Its entry points log, so the tests see them run in the agent's log. Loaded
// first, it ends last: its end logs the functionals the plug-ins loaded after
// it left registered.
#include <QXL/QXLAuthMBase.h>
#include <QXL/QXLComputerMLocal.h>
#include <QXL/QXLError.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLRequestAgent.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWaiter.h>

#include <QXPFunctionality/QXPLibFunctionality.h>
#include <QXPFunctionality/QXPProcessMonitor.h>
#include <QXPSDK.h>
#include <QXPServer.h>
#include <QXPVirtualMachine.h>
#include <QXPVmConfigEdit.h>

#include <tvl_sim_control.h>

#include <dlfcn.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator figure (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace QXL;

namespace {

const std::map<int, const char*> TestErrors = {{0, ""}};

// The key the product's local libraries register their factories under.
const char* const PRODUCT_KEY = "talvane";

template <class Multiplexer>
void addFactoryNames(const char* kit, const char* name, const Multiplexer& multiplexer,
                     std::vector<std::string>& names) {
    for (const auto& factory : multiplexer.localFactories())
        names.push_back(std::string(kit) + "/" + name + "/" + factory.first);
}

// "<kit>/<interface>/<key>" of every local factory registered in the
// framework's kit and in the plug-in set's kit, then "auth/<n> realms" when
// authentication modules are registered.
std::vector<std::string> registeredFunctionals() {
    std::vector<std::string> names;
    QXLLibFunctionality* framework = QXLLibFunctionality::kit();
#define AGENT_TEST_FRAMEWORK_FACTORIES(name) addFactoryNames("qxl", #name, *framework->get##name##Multiplexer(), names);
    QXL_FRAMEWORK_INTERFACES(AGENT_TEST_FRAMEWORK_FACTORIES)
#undef AGENT_TEST_FRAMEWORK_FACTORIES
    QXP::QXPLibFunctionality* product = QXP::QXPLibFunctionality::kit();
    addFactoryNames("qxp", "EnvM", *product->getQXPEnvMMultiplexer(), names);
    addFactoryNames("qxp", "ComputerM", *product->getQXPComputerMMultiplexer(), names);
    addFactoryNames("qxp", "ProcessMonitor", *product->getQXPProcessMonitorMultiplexer(), names);
    addFactoryNames("qxp", "NetworkM", *product->getQXPNetworkMMultiplexer(), names);
    addFactoryNames("qxp", "DevM", *product->getQXPDevMMultiplexer(), names);
    addFactoryNames("qxp", "SampleM", *product->getQXPSampleMMultiplexer(), names);
    const size_t realms = QXLAuthMBaseLocalFactory::getInstance().realms().size();
    if (realms != 0)
        names.push_back("auth/" + std::to_string(realms) + " realms");
    return names;
}

// Hands the progress of a forwarded request on to the request being served.
class ForwardedProgress : public QXLRequestHandlerPrototype {
public:
    explicit ForwardedProgress(std::function<void(const QXLRequestProgressData&)> sink) : m_sink(std::move(sink)) {}
    void onProgress(const QXLRequestProgressData& data) override { m_sink(data); }

private:
    std::function<void(const QXLRequestProgressData&)> m_sink;
};

// Copies the answer's result tree under "result".
class ResultCopy : public QXLMsgReader {
public:
    explicit ResultCopy(QXLMessageIterator* out) : m_out(out) {}
    int read(const QXLMessageIterator& it) override {
        m_out->addChild(std::string("result"));
        m_out->copyChildrenFrom(it);
        m_out->leaveChild();
        return 0;
    }

private:
    QXLMessageIterator* m_out;
};

// The simulated SDK the product loaded into this agent, reached through its
// control functions (the library is found, never loaded a second time).
struct Simulator {
    tvlsim::Control control;
    void* library = nullptr;

    bool load() {
        const bool started = QXP::SDK.init() == 0;
        const std::string path = QXP::SDK.searchDirectory() + "/libtvl_sdk.so.5";
        library = started ? ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
        if (library != nullptr)
            control = tvlsim::Control::resolve(path);
        QXP::SDK.deinit();
        return control.complete;
    }
    void* function(const char* name) const { return library != nullptr ? ::dlsym(library, name) : nullptr; }
    ~Simulator() {
        if (library != nullptr)
            ::dlclose(library);  // drops only the reference RTLD_NOLOAD took
    }
};

class AgentTestOperator : public QXLOperatorDemandPrototype {
public:
    AgentTestOperator() {
        static const QXLOpMethodEntry rows[] = {
            {"echo", method(&AgentTestOperator::echo), 0, nullptr},
            {"progress", method(&AgentTestOperator::progress), 0, nullptr},
            {"sleep", method(&AgentTestOperator::sleep), 0, nullptr},
            {"wait", method(&AgentTestOperator::wait), 0, nullptr},
            {"fail", method(&AgentTestOperator::fail), 0, nullptr},
            {"settings", method(&AgentTestOperator::settings), 0, nullptr},
            {"sdk", method(&AgentTestOperator::sdk), 0, nullptr},
            {"registered", method(&AgentTestOperator::registered), 0, nullptr},
            {"host", method(&AgentTestOperator::host), 0, nullptr},
            {"processes", method(&AgentTestOperator::processes), 0, nullptr},
            {"forward", method(&AgentTestOperator::forward), 0, nullptr},
            {"simhost", method(&AgentTestOperator::simhost), 0, nullptr},
            {"migrate", method(&AgentTestOperator::migrate), 0, nullptr},
            {"lastmigration", method(&AgentTestOperator::lastmigration), 0, nullptr},
            {"simtime", method(&AgentTestOperator::simtime), 0, nullptr},
            {"simevent", method(&AgentTestOperator::simevent), 0, nullptr},
            {"simvm", method(&AgentTestOperator::simvm), 0, nullptr},
            {"simidle", method(&AgentTestOperator::simidle), 0, nullptr},
            {"simfail", method(&AgentTestOperator::simfail), 0, nullptr},
            {"holdloop", method(&AgentTestOperator::holdloop), 0, nullptr},
            {"holdgate", method(&AgentTestOperator::holdgate), 0, nullptr},
            {"heap", method(&AgentTestOperator::heap), 0, nullptr},
            {"post", method(&AgentTestOperator::postEvents), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    // The result is the argument tree.
    void echo(QXLMessageIterator* in, QXLMessageIterator* out) {
        addOk(out);
        out->copyChildrenFrom(*in);
    }

    // "steps" notices "step N", then an empty success.
    void progress(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string text;
        int steps = 3;
        if (in->getValue(text, std::string("steps")) == 0 && (!strToInt(text, steps) || steps < 1)) {
            addError(out, TestErrors, 400, "steps must be a positive number");
            return;
        }
        std::string label = "step";
        in->getValue(label, std::string("label"));
        for (int i = 1; i <= steps && i <= 100; ++i) {
            QXLRequestProgressData data(label + " " + intToStr(i));
            data.percentage = i * 100 / steps;
            reportProgress(in, data);
        }
        addOk(out);
    }

    // Posts "count" events (default 1, at most 100,000) one after another from
    // the request's thread, each of the subscription "agent_test/post" with
    // the text "label" and its number "seq" (from 1); "posted": how many the
    // agent took.
    void postEvents(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string label, text = "1";
        in->getValue(label, std::string("label"));
        in->getValue(text, std::string("count"));
        int count = 0;
        if (!strToInt(text, count) || count < 1 || count > 100000) {
            addError(out, TestErrors, 400, "count must be a number from 1 to 100000");
            return;
        }
        int posted = 0;
        for (int seq = 1; seq <= count; ++seq) {
            QXLMessage* event = QXLMessage::getFactory()->createNew();
            event->init(0);
            event->setFlags(QXLMessage::FLAG_EVENT);
            event->setSubscriptionName("agent_test/post");
            QXLMessageIterator it(event);
            it.putValue(label, std::string("label"));
            it.putValue(intToStr(seq), std::string("seq"));
            posted += post(event, 0) == 0 ? 1 : 0;
        }
        out->putValue(intToStr(posted), std::string("posted"));
    }

    // Waits "ms" milliseconds (at most a minute).
    void sleep(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string text;
        int ms = 0;
        in->getValue(text, std::string("ms"));
        if (!strToInt(text, ms) || ms < 0 || ms > 60000) {
            addError(out, TestErrors, 400, "ms must be a number from 0 to 60000");
            return;
        }
        QXLWaiter().wait(static_cast<unsigned>(ms));
        out->putValue(intToStr(ms), std::string("slept"));
    }

    // The bytes the agent's heap has handed out and not taken back ("bytes"):
    // what a leak adds to, unlike the resident size, which the allocator's
    // kept pages and (under AddressSanitizer) its quarantine of freed memory
    // blur. Each build asks the allocator the process runs on ("allocator"):
    // the sanitizers' own, jemalloc (qxlagent's; its "thp" setting too), or
    // glibc's (a test program's).
    void heap(QXLMessageIterator*, QXLMessageIterator* out) {
        std::string allocator = "glibc";
        size_t bytes = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        allocator = "sanitizer";
        bytes = __sanitizer_get_current_allocated_bytes();
#else
        using Ctl = int (*)(const char*, void*, size_t*, void*, size_t);
        if (const auto ctl = reinterpret_cast<Ctl>(::dlsym(RTLD_DEFAULT, "mallctl"))) {
            uint64_t epoch = 1;
            size_t size = sizeof(epoch);
            size_t allocated = 0, cached = 0;
            size_t allocatedSize = sizeof(allocated), cachedSize = sizeof(cached);
            const char* thp = nullptr;
            size_t thpSize = sizeof(thp);
            // The statistics are those of the last "epoch" write. What the
            // threads' caches keep for their next allocations counts as
            // allocated: it is taken off ("arenas.4096": all arenas).
            if (ctl("epoch", &epoch, &size, &epoch, size) != 0 ||
                ctl("stats.allocated", &allocated, &allocatedSize, nullptr, 0) != 0 ||
                ctl("stats.arenas.4096.tcache_bytes", &cached, &cachedSize, nullptr, 0) != 0 || cached > allocated ||
                ctl("opt.thp", &thp, &thpSize, nullptr, 0) != 0 || thp == nullptr) {
                addError(out, TestErrors, 500, "the allocator's statistics can't be read");
                return;
            }
            allocator = std::string("jemalloc thp:") + thp;
            bytes = allocated - cached;
        } else {
            const struct mallinfo2 info = ::mallinfo2();  // every arena's
            bytes = info.uordblks + info.hblkhd;
        }
#endif
        out->putValue(std::to_string(bytes), std::string("bytes"));
        out->putValue(allocator, std::string("allocator"));
    }

    // Reports "waiting", then waits until the file "file" exists (at most a
    // minute): a request that runs for as long as the test wants.
    void wait(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string file;
        in->getValue(file, std::string("file"));
        reportProgress(in, QXLRequestProgressData("waiting"));
        struct stat st;
        bool found = false;
        for (int i = 0; i < 6000 && !(found = ::stat(file.c_str(), &st) == 0); ++i)
            QXLWaiter().wait(10);
        out->putValue(std::string(found ? "1" : "0"), std::string("found"));
    }

    // An error answer with "code" and "text".
    void fail(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string code, text;
        in->getValue(code, std::string("code"));
        in->getValue(text, std::string("text"));
        int number = 0;
        strToInt(code, number);
        addError(out, TestErrors, number, text.c_str());
    }

    // Starts the SDK from the search directory the host set, then gives the
    // count back.
    void sdk(QXLMessageIterator*, QXLMessageIterator* out) {
        const bool started = QXP::SDK.init() == 0 && QXP::SDK.isLoaded();
        out->putValue(std::string(started ? "1" : "0"), std::string("started"));
        QXP::SDK.deinit();
    }

    // One "factory" element per registered functional factory.
    void registered(QXLMessageIterator*, QXLMessageIterator* out) {
        addOk(out);
        for (const std::string& name : registeredFunctionals()) {
            out->addChild(std::string("factory"));
            out->putValue(name);
            out->leaveChild();
        }
    }

    // The host as the framework's computer manager of the product describes it.
    void host(QXLMessageIterator*, QXLMessageIterator* out) {
        QXLComputerMSP computer =
            QXLLibFunctionality::kit()->getComputerMMultiplexer()->createLocal(PRODUCT_KEY, QXLAccessProviderSP());
        if (!computer) {
            addError(out, TestErrors, 404, "no computer manager is registered");
            return;
        }
        QXLSystemInfo info;
        const int code = computer->getSystem(&info);
        if (code != 0) {
            addError(out, TestErrors, code, getErrorMessage());
            return;
        }
        out->putValue(info.cpuModel, std::string("cpu_model"));
        out->putValue(intToStr(static_cast<int>(info.cpuCount)), std::string("cpu_count"));
    }

    // The process list of the VM "vm" (an id) through the product's process
    // monitor: the code it answered and the number of rows.
    void processes(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string text;
        QXLEID vm;
        if (in->getValue(text, std::string("vm")) != 0 || vm.fromString(text) != 0) {
            addError(out, TestErrors, 400, "vm must be an id");
            return;
        }
        boost::shared_ptr<QXP::QXPProcessMonitor> monitor =
            QXP::QXPLibFunctionality::kit()->getQXPProcessMonitorMultiplexer()->createLocal(PRODUCT_KEY,
                                                                                             QXLAccessProviderSP());
        if (!monitor) {
            addError(out, TestErrors, 404, "no process monitor is registered");
            return;
        }
        QXLProcessList list;
        const int code = monitor->get(&list, vm, "", 0, false);
        out->putValue(intToStr(code), std::string("code"));
        out->putValue(intToStr(static_cast<int>(list.processes.size())), std::string("rows"));
    }

    // Sends "command" with the children of "args" to the operator "target" of
    // the agent "node" through the framework's agent request; its progress is
    // reported as this request's own. The result: "code", "text" and the
    // answer's tree under "result".
    void forward(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string node, target, command;
        QXLEID eid;
        in->getValue(node, std::string("node"));
        in->getValue(target, std::string("target"));
        in->getValue(command, std::string("command"));
        if (eid.fromString(node) != 0 || target.empty() || command.empty()) {
            addError(out, TestErrors, 400, "node, target and command are required");
            return;
        }
        QXLRawRequestAgent request(eid, nullptr);
        std::string login;  // a login token of that node, sent as the request's login
        if (in->getValue(login, std::string("login")) == 0)
            request.setLoginToken(login);
        request.sync(QXLRequestHandlerSP(new ForwardedProgress(
                         [this, in](const QXLRequestProgressData& data) { reportProgress(in, data); })),
                     "");
        std::unique_ptr<QXLMessageIterator> args(request.beginCommand(command, 0, target));
        if (in->enterChild(std::string("args")) == 0) {
            args->copyChildrenFrom(*in);
            in->leaveChild();
        }
        clearErrorMessage();
        const int code = request.endCommandWithAnswer(new ResultCopy(out));
        out->putValue(intToStr(code), std::string("code"));
        out->putValue(std::string(code != 0 ? getErrorMessage() : ""), std::string("text"));
    }

    bool loadSimulator(Simulator& sim, QXLMessageIterator* out) {
        if (sim.load())
            return true;
        addError(out, TestErrors, 503, "the simulated SDK is not loaded");
        return false;
    }

    // The simulated host's command port and the id of a session kept open on it.
    void simhost(QXLMessageIterator*, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        static TVL_HANDLE kept = nullptr;  // lives as long as the agent: its id stays valid
        uint16_t port = 0;
        char id[64] = {};
        uint32_t length = sizeof id;
        if ((kept == nullptr && sim.control.OpenSession(nullptr, &kept) != 0) ||
            sim.control.GetServerPort(nullptr, &port) != 0 || sim.control.GetSessionId(kept, id, &length) != 0) {
            addError(out, TestErrors, 500, "the simulated host gives no port or session");
            return;
        }
        addOk(out);
        out->putValue(intToStr(port), std::string("port"));
        out->putValue(std::string(id), std::string("session"));
    }

    // Migrates the VM "vm" of the simulated host to "host":"port" with the
    // session id "session" and the flags "flags"; the job's return code as "code".
    void migrate(QXLMessageIterator* in, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        std::string vm, host, port, session, flags;
        for (auto& arg : {std::make_pair("vm", &vm), std::make_pair("host", &host), std::make_pair("port", &port),
                          std::make_pair("session", &session), std::make_pair("flags", &flags)})
            in->getValue(*arg.second, std::string(arg.first));
        int portNumber = 0, flagBits = 0;
        auto migrateEx = reinterpret_cast<decltype(&::TvlVm_MigrateEx)>(sim.function("TvlVm_MigrateEx"));
        auto wait = reinterpret_cast<decltype(&::TvlJob_Wait)>(sim.function("TvlJob_Wait"));
        auto retCode = reinterpret_cast<decltype(&::TvlJob_GetRetCode)>(sim.function("TvlJob_GetRetCode"));
        auto release = reinterpret_cast<decltype(&::TvlHandle_Free)>(sim.function("TvlHandle_Free"));
        if (!strToInt(port, portNumber) || !strToInt(flags.empty() ? "0" : flags, flagBits) || !migrateEx || !wait ||
            !retCode || !release) {
            addError(out, TestErrors, 400, "migrate needs vm, host, port, session and numeric flags");
            return;
        }
        TVL_HANDLE server = nullptr, handle = nullptr, job = nullptr;
        TVL_RESULT code = -1;
        if (QXP::SDK.init() == 0 && sim.control.OpenSession(nullptr, &server) == 0 &&
            sim.control.GetVm(server, vm.c_str(), &handle) == 0) {
            job = migrateEx(handle, host.c_str(), static_cast<TVL_UINT32>(portNumber), session.c_str(), "",
                            static_cast<TVL_VM_MIGRATION_FLAGS>(flagBits), 0, 0);
            if (job == nullptr || wait(job, 120000) != 0 || retCode(job, &code) != 0)
                code = -1;
        }
        for (TVL_HANDLE h : {job, handle, server})
            if (h != nullptr)
                release(h);
        QXP::SDK.deinit();
        addOk(out);
        out->putValue(intToStr(code), std::string("code"));
    }

    // The flags of the last migration the simulated host received ("none" before one).
    void lastmigration(QXLMessageIterator*, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        uint32_t flags = 0;
        const TVL_RESULT code = sim.control.GetLastMigrationFlags(nullptr, &flags);
        addOk(out);
        out->putValue(code == 0 ? intToStr(static_cast<int>(flags)) : std::string("none"), std::string("flags"));
    }

    // The time spent inside the simulated SDK's functions so far ("ns"), the
    // number of those calls ("calls") and the CPU time of the whole agent
    // process ("cpu_us"), for the benchmarks' split.
    void simtime(QXLMessageIterator*, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        auto callTime = reinterpret_cast<void (*)(uint64_t*, uint64_t*)>(sim.function("TvlSim_GetCallTime"));
        if (callTime == nullptr) {
            addError(out, TestErrors, 503, "the simulated SDK does not time its calls");
            return;
        }
        uint64_t ns = 0, calls = 0;
        callTime(&ns, &calls);
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto micros = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000u + t.tv_usec; };
        addOk(out);
        out->putValue(std::to_string(ns), std::string("ns"));
        out->putValue(std::to_string(calls), std::string("calls"));
        out->putValue(std::to_string(micros(usage.ru_utime) + micros(usage.ru_stime)), std::string("cpu_us"));
        out->putValue(std::to_string(usage.ru_nvcsw + usage.ru_nivcsw), std::string("switches"));
    }

    // Sends the event "type" (about the VM "vm", "{uuid}", when given) from
    // "threads" threads, "count" times each, to the host's registrations.
    void simevent(QXLMessageIterator* in, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        std::string type, vm, threads = "1", count = "1";
        in->getValue(type, std::string("type"));
        in->getValue(vm, std::string("vm"));
        in->getValue(threads, std::string("threads"));
        in->getValue(count, std::string("count"));
        int typeNumber = 0, threadCount = 0, perThread = 0;
        if (!strToInt(type, typeNumber) || !strToInt(threads, threadCount) || !strToInt(count, perThread)) {
            addError(out, TestErrors, 400, "simevent needs a numeric type, threads and count");
            return;
        }
        TvlSimEvent event{};
        event.type = static_cast<TVL_EVENT_TYPE>(typeNumber);
        event.vmUuid = vm.empty() ? nullptr : vm.c_str();
        const TVL_RESULT code = sim.control.EmitEvent(&event, static_cast<uint32_t>(threadCount),
                                                      static_cast<uint32_t>(perThread));
        if (code != 0) {
            addError(out, TestErrors, 500, "the simulated host sent no event");
            return;
        }
        addOk(out);
    }

    // "action": add ("vm", "name"), remove ("vm"), state ("vm", "state", a
    // VM state number; the host sends its event), setting ("vm", "key",
    // "value"; no event), guest ("vm", "user", "password"), tools ("vm",
    // "state": that state with running guest tools, no event), online ("value" 1
    // or 0: the host comes back or goes away, its sessions cut off), disabled
    // ("vm", "value" 1 or 0: the host refuses to start it, or no longer).
    void simvm(QXLMessageIterator* in, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        std::string action, vm, name, state, key, value, user, password;
        for (auto& arg : {std::make_pair("action", &action), std::make_pair("vm", &vm), std::make_pair("name", &name),
                          std::make_pair("state", &state), std::make_pair("key", &key),
                          std::make_pair("value", &value), std::make_pair("user", &user),
                          std::make_pair("password", &password)})
            in->getValue(*arg.second, std::string(arg.first));
        auto removeVm = reinterpret_cast<TVL_RESULT (*)(const char*, const char*)>(sim.function("TvlSim_RemoveVm"));
        auto runState = reinterpret_cast<decltype(&::TvlSim_SetVmRunState)>(sim.function("TvlSim_SetVmRunState"));
        int stateNumber = 0;
        TVL_RESULT code = TVL_ERR_INVALID_ARG;
        if (action == "add")
            code = sim.control.AddVm(nullptr, vm.c_str(), name.c_str());
        else if (action == "remove" && removeVm != nullptr)
            code = removeVm(nullptr, vm.c_str());
        else if (action == "state" && strToInt(state, stateNumber))
            code = sim.control.SetVmState(nullptr, vm.c_str(), static_cast<VIRTUAL_MACHINE_STATE>(stateNumber));
        else if (action == "setting")
            code = sim.control.SetVmSetting(nullptr, vm.c_str(), key.c_str(), value.c_str());
        else if (action == "guest")
            code = sim.control.AddGuestUser(nullptr, vm.c_str(), user.c_str(), password.c_str());
        else if (action == "tools" && runState != nullptr && strToInt(state, stateNumber))
            code = runState(nullptr, vm.c_str(), static_cast<VIRTUAL_MACHINE_STATE>(stateNumber), TTS_INSTALLED);
        else if (action == "online")
            code = sim.control.SetServerOnline(nullptr, value == "1" ? 1 : 0);
        else if (action == "disabled")
            code = sim.control.SetVmDisabled(nullptr, vm.c_str(), value == "1" ? 1 : 0);
        if (code != 0) {
            addError(out, TestErrors, 500, ("the simulated host refused: " + action).c_str());
            return;
        }
        addOk(out);
    }

    // Waits until the simulated host has no job step or event delivery queued.
    void simidle(QXLMessageIterator*, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        if (sim.control.WaitIdle(60000) != 0) {
            addError(out, TestErrors, 500, "the simulated host stayed busy");
            return;
        }
        addOk(out);
    }

    // "function" fails with TVL_ERR_FAILURE at its "first" next call (1: the
    // next one) and the "count" - 1 after it (every call without "count");
    // without "function", every failure rule goes.
    void simfail(QXLMessageIterator* in, QXLMessageIterator* out) {
        Simulator sim;
        if (!loadSimulator(sim, out))
            return;
        std::string function, first = "1", count;
        in->getValue(function, std::string("function"));
        in->getValue(first, std::string("first"));
        in->getValue(count, std::string("count"));
        int firstCall = 0, calls = 0;
        if (!strToInt(first, firstCall) || firstCall < 1 || (!count.empty() && (!strToInt(count, calls) || calls < 1))) {
            addError(out, TestErrors, 400, "simfail needs a positive first and count");
            return;
        }
        if (function.empty())
            sim.control.ClearFailures();
        else if (sim.control.FailFunction(function.c_str(), TVL_ERR_FAILURE, static_cast<uint32_t>(firstCall),
                                          count.empty() ? TVLSIM_ALWAYS : static_cast<uint32_t>(calls)) != 0) {
            addError(out, TestErrors, 500, ("the simulated host refused to fail " + function).c_str());
            return;
        }
        addOk(out);
    }

    // Keeps the event loop busy: a handler that writes the file "held" when it
    // runs and returns once the file "until" exists (two minutes at most).
    void holdloop(QXLMessageIterator* in, QXLMessageIterator* out) {
        struct Hold : QXLTimeoutHandlerPrototype {
            std::string held, until;
            void timeoutEvent(long, unsigned int) override {
                str2file(held, "held");
                struct stat st;
                for (int i = 0; i < 12000 && ::stat(until.c_str(), &st) != 0; ++i)
                    QXLWaiter().wait(10);
            }
        };
        boost::intrusive_ptr<Hold> hold(new Hold());
        in->getValue(hold->held, std::string("held"));
        in->getValue(hold->until, std::string("until"));
        if (hold->held.empty() || hold->until.empty() || !getEventLoop()) {
            addError(out, TestErrors, 400, "holdloop needs held and until");
            return;
        }
        getEventLoop()->addHandler(hold);
        addOk(out);
    }

    // Holds the change gate of the VM "vm" on this request's thread, as a long
    // request that edits the VM holds it: writes the file "held" once it has
    // the gate, and gives the gate back once the file "until" exists (two
    // minutes at most). The VM is found through a session of its own.
    void holdgate(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string vm, held, until;
        in->getValue(vm, std::string("vm"));
        in->getValue(held, std::string("held"));
        in->getValue(until, std::string("until"));
        QXLEID id;
        if (held.empty() || until.empty() || id.fromString(vm) != 0) {
            addError(out, TestErrors, 400, "holdgate needs vm, held and until");
            return;
        }
        if (QXP::SDK.init() != 0) {
            QXP::SDK.deinit();
            addError(out, TestErrors, 503, "the SDK did not start");
            return;
        }
        bool found = false, released = false;
        {
            QXP::QXPServer server;
            QXP::QXPVirtualMachineSP machine;
            found = server.create() >= 0 && server.loginLocal() >= 0 && server.findVM(id, machine) >= 0 && machine;
            if (found) {
                QXP::QXPVmChangeGate gate(*machine);
                str2file(held, "held");
                struct stat st;
                for (int i = 0; i < 12000 && !(released = ::stat(until.c_str(), &st) == 0); ++i)
                    QXLWaiter().wait(10);
            }
            machine.reset();
            server.logoff();
        }
        QXP::SDK.deinit();
        if (!found) {
            addError(out, TestErrors, 404, "holdgate found no such VM");
            return;
        }
        addOk(out);
        out->putValue(std::string(released ? "1" : "0"), std::string("released"));
    }

    // What the host gave this process and this operator.
    void settings(QXLMessageIterator*, QXLMessageIterator* out) {
        const char* state = std::getenv("TVLSIM_STATE_DIR");
        out->putValue(std::string(state != nullptr ? state : ""), std::string("state"));
        for (const char* name : {"TVLSIM_LISTEN_ADDRESS", "TVLSIM_PEER_ADDRESSES"}) {
            const char* value = std::getenv(name);
            out->putValue(std::string(value != nullptr ? value : ""), std::string(name));
        }
        out->putValue(QXP::SDK.searchDirectory(), std::string("sdk"));
        out->putValue(QXLInstanceFolders::plugins().str(), std::string("plugins"));
        out->putValue(QXLConfiguration::getLocalEID().toString(), std::string("node"));
        std::string waitJob;
        if (getConfiguration() != nullptr)
            QXLMessageIterator(getConfiguration().get()).readString("/data/qxp/configuration/wait_job", waitJob);
        out->putValue(waitJob, std::string("wait_job"));
    }
};

class AgentTickerOperator : public QXLOperatorPeriodicPrototype {
public:
    AgentTickerOperator() : QXLOperatorPeriodicPrototype(1, 0) {}

    int reconfigure() override {
        if (getConfiguration() != nullptr)
            QXLMessageIterator(getConfiguration().get()).readString("/data/agent_ticker/configuration/label", m_label);
        return 0;
    }

    void timeoutEvent(long, unsigned int) override {
        QXLMessage* event = QXLMessage::getFactory()->createNew();
        event->init(0);
        event->setFlags(QXLMessage::FLAG_EVENT);
        QXLMessageIterator it(event);
        it.putValue(intToStr(++m_ticks), std::string("tick"));
        it.putValue(m_label, std::string("label"));
        post(event, 0);
    }

private:
    std::atomic<int> m_ticks{0};
    std::string m_label;
};

}  // namespace

QXLOpFactorySP factoryAgentTest = newOperatorFactory<AgentTestOperator, 10, 20, 4, true>("agent_test", "", 10);
QXLOpFactorySP factoryAgentTicker = newOperatorFactory<AgentTickerOperator, 1, 1, 1, true>("agent_ticker", "", 1);

extern "C" int initQXLPlugIn() {
    QXL_LOG("agent_test_plugin").put(LOG_INFO, "The agent test plug-in starts");
    return 0;
}

extern "C" int finiQXLPlugIn() {
    std::string left;
    for (const std::string& name : registeredFunctionals())
        left += " " + name;
    QXL_LOG("agent_test_plugin").put(LOG_INFO, "The agent test plug-in ends; functionals left registered:%s",
                                     left.empty() ? " none" : left.c_str());
    return 0;
}
