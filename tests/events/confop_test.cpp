// The configuration operator "qxp_conf" in the test process: the plug-in
// loaded by the in-process operator host on the simulated host, the event
// loop driven by hand under a fake clock, so that events can be held in the
// loop while the operator reconnects. What is checked: update events received
// before a full refresh are discarded (and logged), alert, backup and message
// events never; the environment cache follows the events; a VM's unattended
// install clean-up runs on a worker after the VM stopped by itself, not on the
// event loop; the update events of one VM that wait in the loop together are
// read once, and state events alone read the run state, not the record; the
// updates of a VM this process is creating wait until its creation ended.
#include "basiclocals_support.h"
#include "events_records.h"

#include "QXPCreationHold.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVmConfigEdit.h"

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLOperatorHost.h>
#include <QXL/QXLRequestAgent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>

using namespace eventstest;
using BasicLocalsTest::sim;

namespace {

const char* const VM_A = "{6d1c2b3a-0f4e-4a5b-8c7d-9e0f1a2b3c4d}";
const char* const VM_B = "{7e2d3c4b-1a5f-4b6c-9d8e-0f1a2b3c4d5e}";
const QXL::QXLEnvStatus STOPPED(3, 0), RUNNING(6, 0);

class ConfigOperator : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override {
        ::BasicLocalsTest::BasicLocalsTest::SetUp();
        ASSERT_EQ(0, sim().AddVm(nullptr, VM_A, "web-01"));
        ASSERT_EQ(0, sim().AddVm(nullptr, VM_B, "db-01"));
        // Statistics events only when a test sends them: the tests count deliveries.
        ASSERT_EQ(0, sim().SetPerfStatsPeriod(0));
        QXL::setEnvCacheEnabled(true);
        QXL::setClock([this] { return m_now.load(); });
        host.setPostSink([this](const QXL::QXLMessage& message, int) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_posted.push_back(parseRecord(message.toString()));
        });
        // The backup subscribers of this process: each refresh is counted.
        auto transport = std::make_shared<QXL::QXLLocalAgentTransport>();
        transport->serve("backup_subscriber", [this](const std::string& command, const QXL::QXLMessageIterator&,
                                                     QXL::QXLMessageIterator&, std::string&,
                                                     const QXL::QXLProgressSink&) {
            if (command == "refresh")
                ++m_refreshes;
            return 0;
        });
        QXL::setAgentTransport(transport);
        ASSERT_EQ(0, host.loadPlugIn(QXP_PLUGIN_PATH)) << errorText();
    }
    void TearDown() override {
        host.shutdown();
        QXL::setAgentTransport(nullptr);
        QXL::setClock(QXL::QXLClock());
        QXL::setEnvCacheEnabled(false);
        ::BasicLocalsTest::BasicLocalsTest::TearDown();
    }

    // Lets the events the host sent reach the loop, then runs what is due.
    void pump() {
        ASSERT_EQ(0, sim().WaitIdle(60000));
        host.eventLoop()->runDue();
    }
    // The 5-second tick comes round.
    void tick() {
        m_now += 5;
        pump();
    }
    std::vector<Record> posted() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_posted;
    }
    // The environment events posted since `before`, in order.
    std::vector<Record> envEventsSince(size_t before) {
        const std::vector<Record> all = posted();
        std::vector<Record> seen;
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].kind == Record::STATUS || all[i].kind == Record::CONFIG)
                seen.push_back(all[i]);
        return seen;
    }
    // Reads of a VM's whole record (its device list) so far.
    static uint64_t recordReads() { return sim().GetCallCount("TvlVmCfg_GetDevsCount"); }
    static void emit(const char* vm, TVL_EVENT_TYPE type) {
        TvlSimEvent event{};
        event.type = type;
        event.vmUuid = vm;
        ASSERT_EQ(0, sim().EmitEvent(&event, 1, 1));
    }
    // Waits (half a minute at most) for a configuration commit after the
    // `commits` counted so far: the clean-up after a stop commits on its own
    // worker thread.
    static void waitForCommitAfter(uint64_t commits) {
        for (int i = 0; i < 3000 && sim().GetCallCount("TvlVm_CommitEx") == commits; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A simulator control function that is resolved by name.
    template <class F>
    static F simFunction(const char* name) {
        void* lib = ::dlopen(tvlsim::defaultLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        F function = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
        if (lib)
            ::dlclose(lib);
        return function;
    }
    size_t alerts(const char* text) {
        return countIf(posted(), [text](const Record& r) { return isAlert(r, text); });
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& part) {
        size_t n = 0;
        for (const std::string& line : lines)
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    std::atomic<long> m_now{1700000000};
    std::atomic<int> m_refreshes{0};
    QXL::QXLOperatorHost host;
    std::mutex m_mutex;
    std::vector<Record> m_posted;
};

}  // namespace

TEST_F(ConfigOperator, UpdatesReceivedBeforeARefreshAreDiscardedAlertsBackupsAndMessagesNever) {
    tick();
    ASSERT_EQ(1u, alerts(CONNECTED));
    const QXL::QXLEID a = [] {
        QXL::QXLEID id;
        id.fromString(VM_A);
        return id;
    }();
    ASSERT_TRUE(QXL::envCache()->getEnvCopy(a));
    EXPECT_EQ(STOPPED, QXL::envCache()->getEnvCopy(a)->getStatus());

    // Events wait in the loop while the server goes away and comes back.
    ServerTest::LogCapture log;
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));              // an update (100002)
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_B, "ram", "3072"));
    TvlSimEvent event{};
    event.vmUuid = VM_B;
    event.type = TET_VM_CONFIG_CHANGED;                                        // an update
    ASSERT_EQ(0, sim().EmitEvent(&event, 2, 1));
    ASSERT_EQ(0, sim().WaitIdle(60000));
    // The updates that reached the operator: the state change and the two
    // configuration events (the setting alone sends none). Delivery counts
    // can't tell them: other operators of the plug-in register with the
    // server too.
    const size_t updates = 3;
    event.vmUuid = nullptr;
    for (TVL_EVENT_TYPE type : {TET_SERVER_ALERT, TET_VM_BACKUP_FINISHED, TET_JOB_MESSAGE}) {
        event.type = type;
        ASSERT_EQ(0, sim().EmitEvent(&event, 1, 1));
    }
    ASSERT_EQ(0, sim().WaitIdle(60000));
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));                          // 100403 to the handler
    ASSERT_EQ(0, sim().WaitIdle(60000));
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    const size_t before = posted().size();
    const int refreshesBefore = m_refreshes;
    // The tick was in the loop first: it reconnects and refreshes everything,
    // then the waiting events run and the updates are stale.
    tick();
    const std::vector<Record> all = posted();
    const std::vector<Record> after(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(updates, count(log.lines(), "event has been discarded")) << [&log] {
        std::string all;
        for (const std::string& line : log.lines())
            all += line + "\n";
        return all;
    }();
    EXPECT_EQ(1u, count(log.lines(), "Talvane VM wants to show message"));
    // The refresh reported the differences once: a's status, b's configuration.
    ASSERT_EQ(1u, countIf(after, [](const Record& r) { return r.kind == Record::STATUS; }));
    ASSERT_EQ(1u, countIf(after, [](const Record& r) { return r.kind == Record::CONFIG; }));
    EXPECT_EQ(2u, countIf(after, [](const Record& r) { return isAlert(r, CONNECTED); }));  // refresh, 100402
    EXPECT_EQ(1u, countIf(after, [](const Record& r) { return isAlert(r, LOST); }));
    EXPECT_EQ(2, m_refreshes - refreshesBefore);  // the full refresh, 100049
    for (const Record& r : after) {
        if (r.kind == Record::STATUS) {
            EXPECT_EQ(STOPPED, r.prev);
            EXPECT_EQ(RUNNING, r.cur);
        } else if (r.kind == Record::CONFIG) {
            EXPECT_EQ("3072", r.memory);
        }
    }
    // The cache followed.
    EXPECT_EQ(RUNNING, QXL::envCache()->getEnvCopy(a)->getStatus());

    // Fresh updates after the refresh are processed again.
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_STOPPED));
    pump();
    const std::vector<Record> last = posted();
    ASSERT_EQ(Record::STATUS, last.back().kind);
    EXPECT_EQ(STOPPED, last.back().cur);
    EXPECT_EQ(updates, count(log.lines(), "event has been discarded"));
}

// Events the operator does nothing with (the VMs' statistics, sent every few
// seconds for every VM, progress, unknown types) never enter the loop; an
// update does, once, and leaves it when it ran.
TEST_F(ConfigOperator, EventsWithoutAnActionStayOutOfTheLoop) {
    tick();
    ASSERT_EQ(1u, alerts(CONNECTED));
    const size_t idle = host.eventLoop()->handlerCount();
    TvlSimEvent event{};
    event.vmUuid = VM_A;
    for (TVL_EVENT_TYPE type : {TET_VM_PERFSTATS, TET_VM_MIGRATE_PROGRESS, TET_UNKNOWN_EVENT}) {
        event.type = type;
        ASSERT_EQ(0, sim().EmitEvent(&event, 1, 3));
    }
    ASSERT_EQ(0, sim().WaitIdle(60000));
    EXPECT_EQ(idle, host.eventLoop()->handlerCount());
    event.type = TET_VM_CONFIG_CHANGED;
    ASSERT_EQ(0, sim().EmitEvent(&event, 1, 1));
    ASSERT_EQ(0, sim().WaitIdle(60000));
    EXPECT_EQ(idle + 1, host.eventLoop()->handlerCount());
    pump();
    EXPECT_EQ(idle, host.eventLoop()->handlerCount());
}

// Records the thread that calls the hooked SDK function.
struct Caller {
    std::mutex mutex;
    std::thread::id thread;
    bool called = false;

    static void hook(void* data) {
        Caller* caller = static_cast<Caller*>(data);
        std::lock_guard<std::mutex> lock(caller->mutex);
        caller->called = true;
        caller->thread = std::this_thread::get_id();
    }
};

TEST_F(ConfigOperator, AStoppedVmIsCleanedUpOnAWorkerNotOnTheEventLoop) {
    tick();
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
    pump();
    QXP::QXPVirtualMachineSP vm;
    QXL::QXLEID id;
    ASSERT_EQ(0, id.fromString(VM_A));
    ASSERT_GE(m_server->findVM(id, vm), 0);
    ASSERT_GE(vm->putPrivateFile("NeedInstallCleanup", "1"), 0);

    // The clean-up's configuration edit tells which thread begins it.
    Caller caller;
    ASSERT_EQ(0, sim().SetCallHook("TvlVm_BeginEdit", &Caller::hook, &caller));
    const uint64_t commits = sim().GetCallCount("TvlVm_CommitEx");
    // The guest stops by itself; the loop runs here, by hand.
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_STOPPED));
    emit(VM_A, TET_VM_STOPPED);
    pump();
    waitForCommitAfter(commits);
    sim().SetCallHook("TvlVm_BeginEdit", nullptr, nullptr);
    EXPECT_EQ(commits + 1, sim().GetCallCount("TvlVm_CommitEx"));
    {
        std::lock_guard<std::mutex> lock(caller.mutex);
        EXPECT_TRUE(caller.called);
        EXPECT_NE(std::this_thread::get_id(), caller.thread);
    }
    std::string pending;
    EXPECT_TRUE(vm->getPrivateFile("NeedInstallCleanup", pending) < 0 || pending.empty()) << pending;
    // The loop goes on.
    const size_t before = posted().size();
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_B, VMS_RUNNING));
    pump();
    const std::vector<Record> seen = posted();
    EXPECT_EQ(1u, countIf(std::vector<Record>(seen.begin() + static_cast<long>(before), seen.end()),
                          [](const Record& r) { return r.kind == Record::STATUS && r.cur == RUNNING; }));
}

// Counts the calls of TvlVm_GetConfig made on threads other than the test's
// (the loop runs on the test's thread) until a clean-up begins its edit.
struct WorkerReads {
    std::thread::id loop = std::this_thread::get_id();
    std::atomic<bool> begun{false};
    std::atomic<unsigned> reads{0};

    static void getConfig(void* data) {
        WorkerReads* self = static_cast<WorkerReads*>(data);
        if (std::this_thread::get_id() != self->loop && !self->begun)
            ++self->reads;
    }
    static void beginEdit(void* data) { static_cast<WorkerReads*>(data)->begun = true; }
};

// A stop with nothing to clean up is told on the loop and never reaches the
// worker. B's clean-up is the yardstick: the worker reads as much before its
// edit whether or not A, with nothing to clean, stopped just before B (the
// worker takes its VMs in order, so a queued A would be read first).
TEST_F(ConfigOperator, AStopWithNothingToCleanUpStaysOffTheWorker) {
    tick();
    QXP::QXPVirtualMachineSP b;
    QXL::QXLEID idB;
    ASSERT_EQ(0, idB.fromString(VM_B));
    ASSERT_GE(m_server->findVM(idB, b), 0);
    WorkerReads worker;
    ASSERT_EQ(0, sim().SetCallHook("TvlVm_GetConfig", &WorkerReads::getConfig, &worker));
    ASSERT_EQ(0, sim().SetCallHook("TvlVm_BeginEdit", &WorkerReads::beginEdit, &worker));
    const auto readsBeforeBsCleanUp = [&](bool aStopsFirst) {
        ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
        ASSERT_EQ(0, sim().SetVmState(nullptr, VM_B, VMS_RUNNING));
        pump();
        ASSERT_GE(b->putPrivateFile("NeedInstallCleanup", "1"), 0);
        worker.reads = 0;
        worker.begun = false;
        const uint64_t commits = sim().GetCallCount("TvlVm_CommitEx");
        const std::vector<const char*> stopping =
            aStopsFirst ? std::vector<const char*>{VM_A, VM_B} : std::vector<const char*>{VM_B};
        for (const char* uuid : stopping) {
            ASSERT_EQ(0, sim().SetVmState(nullptr, uuid, VMS_STOPPED));
            emit(uuid, TET_VM_STOPPED);
            pump();
        }
        waitForCommitAfter(commits);
        ASSERT_EQ(commits + 1, sim().GetCallCount("TvlVm_CommitEx")) << "B's clean-up commits";
    };
    readsBeforeBsCleanUp(false);
    const unsigned alone = worker.reads;
    EXPECT_GT(alone, 0u) << "the worker reads B before its edit";
    readsBeforeBsCleanUp(true);
    EXPECT_EQ(alone, worker.reads.load()) << "A's stop reached the worker";
    sim().SetCallHook("TvlVm_GetConfig", nullptr, nullptr);
    sim().SetCallHook("TvlVm_BeginEdit", nullptr, nullptr);
}

// Clean-ups run on one worker, each waiting only for its own VM's gate. While
// a request holds B's gate (a start right after the stop, or a long request),
// A's clean-up goes ahead, whether B has nothing to clean up or a clean-up of
// its own; B's follows once its gate is released.
TEST_F(ConfigOperator, AStoppedVmsCleanUpDoesNotWaitForAnotherVmsGate) {
    tick();
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_B, VMS_RUNNING));
    pump();
    QXP::QXPVirtualMachineSP a, b;
    QXL::QXLEID idA, idB;
    ASSERT_EQ(0, idA.fromString(VM_A));
    ASSERT_EQ(0, idB.fromString(VM_B));
    ASSERT_GE(m_server->findVM(idA, a), 0);
    ASSERT_GE(m_server->findVM(idB, b), 0);
    const auto pending = [](const QXP::QXPVirtualMachineSP& vm) {
        std::string text;
        return vm->getPrivateFile("NeedInstallCleanup", text) < 0 ? std::string() : text;
    };
    for (const bool bPending : {false, true}) {
        SCOPED_TRACE(bPending ? "B has a clean-up of its own" : "B has nothing to clean up");
        ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
        ASSERT_EQ(0, sim().SetVmState(nullptr, VM_B, VMS_RUNNING));
        pump();
        ASSERT_GE(a->putPrivateFile("NeedInstallCleanup", "1"), 0);
        if (bPending) {
            ASSERT_GE(b->putPrivateFile("NeedInstallCleanup", "1"), 0);
        }
        ASSERT_EQ(bPending ? "1" : "", pending(b));

        const uint64_t commits = sim().GetCallCount("TvlVm_CommitEx");
        {
            QXP::QXPVmChangeGate held(*b);  // a request on B
            // B stops first, so its clean-up is the first one queued.
            for (const char* uuid : {VM_B, VM_A}) {
                ASSERT_EQ(0, sim().SetVmState(nullptr, uuid, VMS_STOPPED));
                emit(uuid, TET_VM_STOPPED);
                pump();
            }
            waitForCommitAfter(commits);
            // A's clean-up ran while B's gate was still held; B's waits.
            EXPECT_EQ(commits + 1, sim().GetCallCount("TvlVm_CommitEx"));
            EXPECT_EQ("", pending(a));
            EXPECT_EQ(bPending ? "1" : "", pending(b));
        }
        if (bPending) {
            waitForCommitAfter(commits + 1);
            EXPECT_EQ(commits + 2, sim().GetCallCount("TvlVm_CommitEx"));
            EXPECT_EQ("", pending(b));
        }
    }
}

// The operator reads the VMs on its loop without the VM's change gate, so it
// must not read them where a request's edit is open: a request edits in the
// local session, and its half-made configuration never reaches an event.
TEST_F(ConfigOperator, AnEditOpenInTheRequestsSessionDoesNotShowInTheEvents) {
    tick();
    QXL::QXLEID id;
    ASSERT_EQ(0, id.fromString(VM_A));
    QXP::QXPVirtualMachineSP vm;
    ASSERT_GE(QXP::QXPEnvMLocal::localServer().findVM(id, vm), 0);
    const size_t before = posted().size();
    {
        QXP::QXPVmConfigEdit edit(*vm);
        ASSERT_EQ(0, edit.begin(nullptr)) << errorText();
        QXP::QXPVirtualMachineConfigSP config;
        ASSERT_GE(vm->getConfig(&config), 0);
        ASSERT_GE(config->setName("half-made"), 0);
        ASSERT_GE(vm->setConfig(config), 0);
        // Meanwhile the server's own record changes, and it says so.
        ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "3072"));
        TvlSimEvent changed{};
        changed.type = TET_VM_CONFIG_CHANGED;
        changed.vmUuid = VM_A;
        ASSERT_EQ(0, sim().EmitEvent(&changed, 1, 1));
        pump();
    }
    const std::vector<Record> seen = posted();
    const std::vector<Record> after(seen.begin() + static_cast<long>(before), seen.end());
    ASSERT_EQ(1u, countIf(after, [](const Record& r) { return r.kind == Record::CONFIG; }));
    for (const Record& record : after) {
        if (record.kind != Record::CONFIG)
            continue;
        EXPECT_EQ("web-01", record.name);
        EXPECT_EQ("3072", record.memory);
    }
}

// A state change followed at once by a configuration change, both waiting in
// the loop: the VM is read once, after both, and the client sees the status
// and then the configuration, as from one read after both.
TEST_F(ConfigOperator, AStateChangeAndAConfigurationChangeWaitingTogetherAreReadOnce) {
    tick();
    const size_t before = posted().size();
    const uint64_t reads = recordReads();
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "3072"));
    emit(VM_A, TET_VM_CONFIG_CHANGED);
    pump();
    const std::vector<Record> seen = envEventsSince(before);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(Record::STATUS, seen[0].kind);
    EXPECT_EQ(bare(VM_A), seen[0].vm);
    EXPECT_EQ(STOPPED, seen[0].prev);
    EXPECT_EQ(RUNNING, seen[0].cur);
    EXPECT_EQ(Record::CONFIG, seen[1].kind);
    EXPECT_EQ("3072", seen[1].memory);
    EXPECT_EQ(reads + 1, recordReads());
    QXL::QXLEID a;
    ASSERT_EQ(0, a.fromString(VM_A));
    ASSERT_TRUE(QXL::envCache()->getEnvCopy(a));
    EXPECT_EQ(RUNNING, QXL::envCache()->getEnvCopy(a)->getStatus());
}

// A start's burst of state events (starting, running, started) and a stop's
// (stopping, stopped):
// the status only, read from the VM's run state; the record is not read, and
// the cache keeps the record with the new status.
TEST_F(ConfigOperator, StateEventsAloneReportTheStatusWithoutReadingTheRecord) {
    tick();
    const size_t before = posted().size();
    const uint64_t reads = recordReads();
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_STARTING));
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
    emit(VM_A, TET_VM_STARTED);
    pump();
    std::vector<Record> seen = envEventsSince(before);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(Record::STATUS, seen[0].kind);
    EXPECT_EQ(STOPPED, seen[0].prev);
    EXPECT_EQ(RUNNING, seen[0].cur);

    // (The stopped event's clean-up would read the VM on its worker.)
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_STOPPING));
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_STOPPED));
    pump();
    seen = envEventsSince(before);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(Record::STATUS, seen[1].kind);
    EXPECT_EQ(RUNNING, seen[1].prev);
    EXPECT_EQ(STOPPED, seen[1].cur);
    EXPECT_EQ(reads, recordReads());
    QXL::QXLEID a;
    ASSERT_EQ(0, a.fromString(VM_A));
    const QXL::QXLEnvSP cached = QXL::envCache()->getEnvCopy(a);
    ASSERT_TRUE(cached);
    EXPECT_EQ(STOPPED, cached->getStatus());
    QXL::QXLOptionalProperty<std::string> name;
    ASSERT_TRUE(cached->getConfig());
    EXPECT_EQ(0, cached->getConfig()->getName(name));
    ASSERT_TRUE(name.isSpecified());
    EXPECT_EQ("web-01", name.get());

    // A configuration change after the state events is read in full.
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "3072"));
    emit(VM_A, TET_VM_CONFIG_CHANGED);
    pump();
    seen = envEventsSince(before);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(Record::CONFIG, seen[2].kind);
    EXPECT_EQ("3072", seen[2].memory);
    EXPECT_EQ(reads + 1, recordReads());
}

// A state event after which the record holds more than the status (the guest
// tools now installed and running: their state and the guest's own network
// view) reads the record in full and reports its configuration too.
TEST_F(ConfigOperator, AStateEventThatChangesTheRecordReadsItInFull) {
    tick();
    typedef decltype(&::TvlSim_SetVmRunState) SetRunState;
    const SetRunState setRunState = simFunction<SetRunState>("TvlSim_SetVmRunState");
    ASSERT_NE(nullptr, setRunState);
    const size_t before = posted().size();
    const uint64_t reads = recordReads();
    ASSERT_EQ(0, setRunState(nullptr, VM_A, VMS_RUNNING, TTS_INSTALLED));
    emit(VM_A, TET_VM_STATE_CHANGED);
    pump();
    const std::vector<Record> seen = envEventsSince(before);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(Record::STATUS, seen[0].kind);
    EXPECT_EQ(RUNNING, seen[0].cur);
    EXPECT_EQ(Record::CONFIG, seen[1].kind);
    EXPECT_EQ(reads + 1, recordReads());
}

// A VM deleted while its update events wait: the waiting read finds it gone
// and reports it absent once; nothing of it comes after, and the cache
// forgets it. The other VM's events in between keep theirs.
TEST_F(ConfigOperator, AVmDeletedWhileItsUpdatesWaitIsReportedGoneOnce) {
    tick();
    typedef TVL_RESULT (*RemoveVm)(const char*, const char*);
    const RemoveVm removeVm = simFunction<RemoveVm>("TvlSim_RemoveVm");
    ASSERT_NE(nullptr, removeVm);
    const size_t before = posted().size();
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_B, VMS_RUNNING));
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
    ASSERT_EQ(0, removeVm(nullptr, VM_B));
    emit(VM_B, TET_VM_DELETED);
    emit(VM_B, TET_VM_STATE_CHANGED);
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_STOPPED));
    pump();
    const std::vector<Record> seen = envEventsSince(before);
    std::vector<Record> ofB, ofA;
    for (const Record& r : seen)
        (r.vm == bare(VM_B) ? ofB : ofA).push_back(r);
    ASSERT_EQ(1u, ofB.size());
    EXPECT_EQ(Record::STATUS, ofB[0].kind);
    EXPECT_EQ(QXL::QXLEnvStatus(1, 0), ofB[0].cur);
    EXPECT_EQ(STOPPED, ofB[0].prev);
    // A went to running and back before the loop read it: no change to report.
    EXPECT_TRUE(ofA.empty()) << ofA.front().raw;
    QXL::QXLEID b;
    ASSERT_EQ(0, b.fromString(VM_B));
    EXPECT_FALSE(QXL::envCache()->getEnvCopy(b));
}

// State events read the run state through the VM the events name, with no
// lookup by id; a VM removed after its state event was sent (no deletion
// event yet) reads as no VM through that handle and is reported gone, never
// with the state a removed VM answers.
TEST_F(ConfigOperator, StateEventsReadTheNamedVmAndAVmRemovedMeanwhileIsGone) {
    tick();
    typedef TVL_RESULT (*RemoveVm)(const char*, const char*);
    const RemoveVm removeVm = simFunction<RemoveVm>("TvlSim_RemoveVm");
    ASSERT_NE(nullptr, removeVm);
    const size_t before = posted().size();
    const uint64_t lookups = sim().GetCallCount("TvlSrv_GetVmConfig");
    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_A, VMS_RUNNING));
    emit(VM_A, TET_VM_STATE_CHANGED);
    pump();
    std::vector<Record> seen = envEventsSince(before);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(RUNNING, seen[0].cur);
    EXPECT_EQ(lookups, sim().GetCallCount("TvlSrv_GetVmConfig"));

    ASSERT_EQ(0, sim().SetVmState(nullptr, VM_B, VMS_RUNNING));
    emit(VM_B, TET_VM_STATE_CHANGED);
    ASSERT_EQ(0, sim().WaitIdle(60000));
    ASSERT_EQ(0, removeVm(nullptr, VM_B));
    pump();
    seen = envEventsSince(before);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(bare(VM_B), seen[1].vm);
    EXPECT_EQ(QXL::QXLEnvStatus(1, 0), seen[1].cur);
    EXPECT_EQ(STOPPED, seen[1].prev);
    QXL::QXLEID b;
    ASSERT_EQ(0, b.fromString(VM_B));
    EXPECT_FALSE(QXL::envCache()->getEnvCopy(b));
}

// The updates of a VM under creation in this process wait until the creation
// ended, then are read once; an update of another VM read meanwhile does not
// make them look stale.
TEST_F(ConfigOperator, UpdatesOfAVmUnderCreationWaitUntilItsCreationEnded) {
    tick();
    QXL::QXLEID a;
    ASSERT_EQ(0, a.fromString(VM_A));
    const size_t before = posted().size();
    QXP::QXPCreationHoldScope creation;
    creation.begin(a);
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "3072"));
    emit(VM_A, TET_VM_CONFIG_CHANGED);
    pump();
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "4096"));
    emit(VM_A, TET_VM_CONFIG_CHANGED);  // joins the waiting update
    pump();
    EXPECT_TRUE(envEventsSince(before).empty()) << envEventsSince(before).front().raw;
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_B, "ram", "2048"));
    emit(VM_B, TET_VM_CONFIG_CHANGED);
    pump();
    ASSERT_EQ(1u, envEventsSince(before).size());
    EXPECT_EQ(bare(VM_B), envEventsSince(before)[0].vm);
    const uint64_t reads = recordReads();
    creation.release();
    pump();
    const std::vector<Record> seen = envEventsSince(before);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(Record::CONFIG, seen[1].kind);
    EXPECT_EQ(bare(VM_A), seen[1].vm);
    EXPECT_EQ("4096", seen[1].memory);
    EXPECT_EQ(reads + 1, recordReads());
    // Nothing is held for a VM whose creation ended.
    EXPECT_FALSE(QXP::QXPCreationHold::hold(a, [](const QXP::QXPCreationHold::Made&) {}));
}

// The record a creation offers stands in for the read of its held updates
// when every one of them arrived before that record's read began (each
// reports a change the record shows); an update that arrived later, or a VM
// the read would no longer find, has the VM read as before. The offered
// record here holds a memory size the server does not, so the report tells
// which of the two it came from.
TEST_F(ConfigOperator, AnOfferedRecordStandsInForTheReadOnlyWhenItSawEveryHeldUpdate) {
    typedef TVL_RESULT (*RemoveVm)(const char*, const char*);
    const RemoveVm removeVm = simFunction<RemoveVm>("TvlSim_RemoveVm");
    ASSERT_NE(nullptr, removeVm);
    struct Case {
        const char* name;
        bool laterUpdate;  // an update arrives after the record's read began
        bool removed;      // the VM is gone before the loop runs
        const char* reported;  // the memory reported ("" none), the record's "1111"
        int reads;             // whole-record reads of the loop
    };
    const Case cases[] = {
        {"every update before the read", false, false, "1111", 0},
        {"an update after the read", true, false, "4096", 1},
        {"the VM removed meanwhile", false, true, "", 0},  // found gone, nothing to read
    };
    // One after the other on one VM (the last removes it).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tick();
        QXL::QXLEID a;
        ASSERT_EQ(0, a.fromString(VM_A));
        QXL::QXLEnvList envs;
        QXP::QXPEnvMLocal manager;
        ASSERT_EQ(0, manager.getInfo(QXL::QXLEnvIDList{a}, &envs, 0)) << errorText();
        ASSERT_EQ(1u, envs.size());
        QXP::QXPEnvConfig* offered = dynamic_cast<QXP::QXPEnvConfig*>(envs[0]->getConfig().get());
        ASSERT_NE(nullptr, offered);
        ASSERT_EQ(0, offered->setMemorySize(1111));
        const size_t before = posted().size();
        {
            QXP::QXPCreationHoldScope creation;
            creation.begin(a);
            ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "3072"));
            emit(VM_A, TET_VM_CONFIG_CHANGED);
            pump();
            QXP::QXPCreationHold::offer(a, QXP::QXPCreationHold::Made{envs[0], std::chrono::steady_clock::now()});
            if (c.laterUpdate) {
                ASSERT_EQ(0, sim().SetVmSetting(nullptr, VM_A, "ram", "4096"));
                emit(VM_A, TET_VM_CONFIG_CHANGED);
                pump();
            }
            if (c.removed) {
                ASSERT_EQ(0, removeVm(nullptr, VM_A));
            }
            EXPECT_TRUE(envEventsSince(before).empty());
        }
        const uint64_t reads = recordReads();
        pump();
        const std::vector<Record> seen = envEventsSince(before);
        if (*c.reported != '\0') {
            ASSERT_EQ(1u, seen.size());
            EXPECT_EQ(Record::CONFIG, seen[0].kind);
            EXPECT_EQ(c.reported, seen[0].memory);
        } else {
            ASSERT_EQ(1u, seen.size());
            EXPECT_EQ(Record::STATUS, seen[0].kind);
            EXPECT_EQ(QXL::QXLEnvStatus(1, 0), seen[0].cur);
        }
        EXPECT_EQ(reads + c.reads, recordReads());
    }
}

// A VM created through the manager while the operator runs: reported once,
// complete, as a new VM (its configuration with the request's memory, then
// its status), and its creation holds nothing afterwards.
TEST_F(ConfigOperator, AVmCreatedInThisProcessIsReportedOnceWhenItsCreationEnded) {
    tick();
    const size_t before = posted().size();
    QXP::QXPEnvConfig config;
    ASSERT_EQ(0, config.setName(QXL::QXLOptionalProperty<std::string>(std::string("made-here"))));
    ASSERT_EQ(0, config.setMemorySize(768));
    QXL::QXLEnvSP env;
    QXP::QXPEnvMLocal manager;
    ASSERT_EQ(0, manager.create(&env, config, {}, false, QXL::QXLEID())) << errorText();
    ASSERT_TRUE(env);
    EXPECT_FALSE(QXP::QXPCreationHold::hold(env->getEID(), [](const QXP::QXPCreationHold::Made&) {}));
    pump();
    const std::vector<Record> seen = envEventsSince(before);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(Record::CONFIG, seen[0].kind);
    EXPECT_EQ(env->getEID().toString(), seen[0].vm);
    EXPECT_EQ("made-here", seen[0].name);
    EXPECT_EQ("768", seen[0].memory);
    EXPECT_EQ(Record::STATUS, seen[1].kind);
    EXPECT_EQ(QXL::QXLEnvStatus(1, 0), seen[1].prev);
    EXPECT_EQ(STOPPED, seen[1].cur);
    // The answer's record, which the report may be a copy of, is the record
    // a read of the VM gives once the creation is over.
    QXL::QXLEnvList envs;
    ASSERT_EQ(0, manager.getInfo(QXL::QXLEnvIDList{env->getEID()}, &envs, 0)) << errorText();
    ASSERT_EQ(1u, envs.size());
    EXPECT_EQ(envs[0]->getStatus(), env->getStatus());
    EXPECT_EQ(envs[0]->getParentEID(), env->getParentEID());
    const QXP::QXPEnvConfig* read = dynamic_cast<const QXP::QXPEnvConfig*>(envs[0]->getConfig().get());
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(0, read->compare(*env->getConfig()));
}
