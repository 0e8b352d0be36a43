// The configuration operator "qxp_conf": watches the virtualisation server and
// tells the agent about its VMs. It fills the agent's environment cache, turns
// the server's events into environment status and configuration events and
// "Talvane Server" alerts, asks the backup subscribers to refresh, and logs in
// again by itself (every 5 seconds) when the connection is gone.
//
// Threads: the server's events arrive on SDK callback threads, where Handler
// only queues those the Updater acts on (Deferred) into the agent's event loop; the tick, every
// Deferred and so the whole Updater run on the event-loop thread. The update
// events of one VM that come while an update of that VM still waits in the
// loop join it (PendingUpdates): the VM is read once for all of them, after
// the last one came. The first update of a VM that this process is creating
// waits (its batch open) until the creation ended (QXPCreationHold), so the
// new VM is read once, complete; not at all when the creation's read of the
// record it answers began after every event of the batch had arrived (a copy
// of that record stands in for the read). An update made of state events
// alone reads the VM's run state, not its whole record, when nothing else of
// the record can have changed with it (Updater::updateStatus). Nothing
// there waits for a VM's change gate, which a long request may hold: the
// Updater reads the VMs without a refresh through the operator's own session,
// and a VM's clean-up after it stopped (an edit, under the gate) runs on a
// worker of its own.
#include "QXPCreationHold.h"
#include "QXPEnvConfigRead.h"
#include "QXPEnvMLocal.h"
#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"
#include "QXPVmConfigEdit.h"

#include <QXPFunctionality/QXPEnvConfig.h>

#include <QXL/QXLBackupSubscriber.h>
#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>
#include <QXL/QXLEvent.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLRequestHandlerTranslator.h>
#include <QXL/QXLWriterTemplates.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace QXP {

// An alert of this plug-in set: the base alert with a text.
class QXPAlertData : public QXL::QXLAlertData {
public:
    static const char* const category;  // "talvane_alert"

    explicit QXPAlertData(const std::string& text = std::string()) : m_text(text) {}
    ~QXPAlertData() override {}

    void toInfo(QXL::QXLInfo& info) const override
    {
        info = QXL::QXLInfo(m_text, "", true);
        QXL::QXLAlertData::toInfo(info);
    }
    const char* alertCategory() const override { return category; }

private:
    std::string m_text;
};

const char* const QXPAlertData::category = "talvane_alert";

}  // namespace QXP

namespace QXL {

// The reader and writer of alert payloads of this plug-in set.
QXLDerivedParserFactoryT<QXP::QXPAlertData, QXLEventData, QXLEventData, QXLAlertData::Reader, QXLAlertData::Writer>
    factoryQXPAlertData(false);

}  // namespace QXL

namespace QXP {

namespace {

typedef boost::posix_time::ptime ptime;

const QXL::QXLEnvStatus kAbsent(1, 0);  // the status of a VM that does not exist

typedef std::chrono::steady_clock Steady;

// The universal time of the monotonic clock's `at` (by default now), advanced
// by that clock from the first call on: a clock stepped backwards cannot make
// a later event look earlier.
ptime monotonicUniversalTime(Steady::time_point at = Steady::now())
{
    static const std::pair<ptime, Steady::time_point> base(boost::posix_time::microsec_clock::universal_time(),
                                                           Steady::now());
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(at - base.second).count();
    return base.first + boost::posix_time::microseconds(us);
}

void dumpEvent(const char* title, const QXPEvent& event)
{
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "%s", title);
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%s",
                               event.isAnswerRequired() ? "Answer is required" : "Answer is not required");
    const int count = event.paramsCount();
    for (int i = 0; i < count; ++i) {
        QXPEventParamSP param = event.param(i);
        if (!param)
            continue;
        std::string type = "unknown", value = "unknown";
        switch (param->type()) {
        case 0: type = "UInt"; value = std::to_string(param->uintValue()); break;
        case 1: type = "String"; value = param->stringValue(); break;
        case 2: type = "Int"; value = std::to_string(param->intValue()); break;
        case 3: type = "CDATA"; value = param->cdataValue(); break;
        case 4: type = "Bool"; value = param->boolValue() ? "True" : "False"; break;
        case 5: type = "Entity"; value = "<object>"; break;
        case 6: type = "Enum"; value = std::to_string(param->intValue()); break;
        default: break;
        }
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Parameter %d: Name: %s, Type: %s, Value: %s", i + 1,
                                   param->name().c_str(), type.c_str(), value.c_str());
    }
}

// What the operator does with a server event, by its type.
enum class Action { None, Update, Deleted, Stopped, ErrorReport, Backups, Connected, Lost, Message, Question };

// The update events that report a change of the VM's run state and nothing
// else; the others (configuration, tools, snapshots, registration,
// migration) may change the record.
bool isStateEvent(TVL_EVENT_TYPE type)
{
    switch (type) {
    case 100002: case 100005: case 100007: case 100008: case 100009: case 100010: case 100012: case 100019:
        return true;
    default:
        return false;
    }
}

Action actionOf(TVL_EVENT_TYPE type)
{
    switch (type) {
    case 100001: case 100002: case 100005: case 100007: case 100009: case 100010: case 100012:
    case 100014: case 100018: case 100019: case 100020: case 100025: case 100030: case 100032:
    case 100800:
        return Action::Update;
    case 100006: case 100026: return Action::Deleted;
    case 100008: return Action::Stopped;
    case 100023: return Action::ErrorReport;
    case 100049: case 100058: return Action::Backups;
    case 100402: return Action::Connected;
    case 100403: return Action::Lost;
    case 100502: return Action::Message;
    case 100503: return Action::Question;
    default: return Action::None;
    }
}

typedef QXL::QXLOperatorPrototype::Broadcaster<QXL::QXLBroadcaster, false> EventBroadcaster;
typedef QXL::QXLOperatorPrototype::Broadcaster<QXL::QXLBroadcaster, true> AlertBroadcaster;

// Runs the clean-ups of stopped VMs on one thread of its own (started with
// the first). A clean-up waits only for its own VM: one whose change gate
// another thread holds (a long request on that VM) is set aside and the next
// one runs; the set-aside ones are tried again after a gate is released. So
// the one thread serves every VM, and a request on one VM never holds up
// another's clean-up. stop() lets the queued and set-aside ones finish.
class CleanupWorker {
public:
    CleanupWorker()
        : m_notice([this] {
              // Every gate release of every VM comes here; only VMs set
              // aside for a held gate wait for one, so only then is the
              // worker woken (it woke twice per start and stop for nothing).
              bool waiting;
              {
                  std::lock_guard<std::mutex> guard(m_mutex);
                  ++m_releases;
                  waiting = !m_waiting.empty();
              }
              if (waiting)
                  m_changed.notify_all();
          })
    {
    }
    ~CleanupWorker() { stop(); }

    // A stopped VM; one with nothing to clean (mayNeedCleanupOnStop, asked
    // by the caller) is not queued and wakes nobody. The thread comes with
    // the first stopped VM all the same.
    void post(QXPVirtualMachineSP vm, bool mayNeedCleanup)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stopping)
                return;
            if (mayNeedCleanup)
                m_queue.push_back(vm);
            if (!m_thread.joinable()) {
                m_thread = std::thread([this] { run(); });
                // Once per operator: tells when the agent's last lazily made
                // thread came (the load test takes its thread count after it).
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Started the clean-up worker of stopped VMs");
            }
        }
        // Woken once the lock is let go: woken under it, the worker would
        // only wait for it again.
        if (mayNeedCleanup)
            m_changed.notify_all();
    }

    void stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
            thread.swap(m_thread);
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        unsigned long tried = m_releases;  // the releases the set-aside VMs were tried after
        for (;;) {
            m_changed.wait(lock, [&] {
                return !m_queue.empty() || (!m_waiting.empty() && m_releases != tried) ||
                       (m_stopping && m_waiting.empty());
            });
            if (m_queue.empty()) {
                if (m_waiting.empty())
                    return;  // stopping, nothing left
                // A gate was released since they were tried: all of them again.
                tried = m_releases;
                m_queue.swap(m_waiting);
            }
            QXPVirtualMachineSP vm = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            bool busy = false;
            QXPEnvMLocal local;
            if (local.cleanupOnStop(vm, &busy) != 0)
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't clean up the VM after it stopped: %s",
                                           QXL::getErrorMessage());
            if (!busy)
                vm.reset();
            lock.lock();
            if (busy)
                m_waiting.push_back(std::move(vm));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QXPVirtualMachineSP> m_queue;    // not tried yet
    std::deque<QXPVirtualMachineSP> m_waiting;  // found their gate held by another thread
    unsigned long m_releases = 0;               // gate releases seen (m_notice)
    bool m_stopping = false;
    std::thread m_thread;
    QXPVmChangeGate::ReleaseNotice m_notice;  // made last, ended first: it uses the members above
};

// Sends the alerts: the connection gained or lost, and a VM's error report.
class AlertDispatcher : public QXL::QXLLoggedEventDispatcher<QXPAlertData> {
public:
    AlertDispatcher(const QXL::QXLEID& eid, const boost::intrusive_ptr<AlertBroadcaster>& broadcaster) : m_eid(eid)
    {
        events().subscribe(broadcaster, 0);
    }

    void send(bool connected)
    {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%s", connected ? "Connected to dispatcher" : "Disconnected from dispatcher");
        boost::shared_ptr<QXPAlertData> alert(
            new QXPAlertData(connected ? "Connected to Talvane Server." : "Connection to Talvane Server was lost."));
        alert->severity = connected ? 0 : 2;
        alert->eid = m_eid;
        dispatch(alert);
    }

    void sendErrorReport(const QXPEvent& event)
    {
        boost::shared_ptr<QXPAlertData> alert(
            new QXPAlertData("Fatal error occurred in Virtual Machine %env%. Error report was generated."));
        alert->severity = 2;
        QXL::QXLEID vm;
        if (event.issuerId(vm) == 0)
            alert->eid = vm;
        dispatch(alert);
    }

private:
    void dispatch(const boost::shared_ptr<QXPAlertData>& alert)
    {
        QXL::QXLEvent event("Talvane Server");
        event.setData(alert);
        handleEvent(event);
    }

    QXL::QXLEID m_eid;
};

// Sends the environment events; the environment cache follows each of them.
class EventDispatcher : public QXL::QXLLoggedEventDispatcher<QXL::QXLEnvStatusEvent>,
                        public QXL::QXLLoggedEventDispatcher<QXL::QXLEnvConfigEvent> {
public:
    typedef QXL::QXLLoggedEventDispatcher<QXL::QXLEnvStatusEvent> Status;
    typedef QXL::QXLLoggedEventDispatcher<QXL::QXLEnvConfigEvent> Config;

    EventDispatcher(const boost::intrusive_ptr<EventBroadcaster>& broadcaster, const QXL::QXLEID& eid)
        : m_eid(eid), m_cacheUpdater(new QXL::QXLEnvCacheUpdater(QXL::envCache()))
    {
        Status::events().subscribe(broadcaster, 0);
        Config::events().subscribe(broadcaster, 0);
        QXL::QXLDispatcher<QXL::QXLEnvStatusEvent>::subscribe(m_cacheUpdater.get(), 0);
        QXL::QXLDispatcher<QXL::QXLEnvConfigEvent>::subscribe(m_cacheUpdater.get(), 0);
    }

    void send(const QXL::QXLEID& eid, const QXL::QXLEnvStatus& cur, const QXL::QXLEnvStatus& prev)
    {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "EID=%s, cur(status=%d, trans=%d), prev(status=%d, trans=%d)",
                                   eid.toString().c_str(), cur.state, cur.transition, prev.state, prev.transition);
        QXL::QXLEvent event("qxp_conf");
        event.setData(boost::shared_ptr<QXL::QXLEnvStatusEvent>(new QXL::QXLEnvStatusEvent(eid, m_eid, cur, prev)));
        event.getInfo().setParameter(std::move(QXL::QXLEnvInfo(eid).info()));
        Status::handleEvent(event);
    }

    void send(const QXL::QXLEnvSP& env)
    {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "EID=%s", env->getEID().toString().c_str());
        QXL::QXLEvent event("qxp_conf");
        // The configurations stay owned by the record: the event's pointers
        // share its ownership, so they outlive a replacement of the record.
        const boost::shared_ptr<QXL::QXLEnvConfig> config = env->getConfig();
        boost::shared_ptr<const QXL::QXLEnvConfig> owned(env, config.get());
        boost::shared_ptr<const QXL::QXLVEnvConfig> virt(env, dynamic_cast<const QXL::QXLVEnvConfig*>(config.get()));
        if (!virt.get())
            virt.reset();
        event.setData(boost::shared_ptr<QXL::QXLEnvConfigEvent>(
            new QXL::QXLEnvConfigEvent(env->getEID(), env->getParentEID(), owned, virt)));
        event.getInfo().setParameter(std::move(QXL::QXLEnvInfo(*env).info()));
        Config::handleEvent(event);
    }

private:
    QXL::QXLEID m_eid;
    boost::intrusive_ptr<QXL::QXLEnvCacheUpdater> m_cacheUpdater;
};

// The server events of one VM that one read of it answers, in the order the
// handler received them.
struct Batch {
    struct Item {
        QXPEvent event;
        ptime received;
        Steady::time_point arrived;  // when the handler received it
    };
    QXL::QXLEID id;
    std::vector<Item> items;
    // The record of the VM its creation in this process read once every one
    // of the first `madeCovers` items had arrived; it stands in for the read
    // of the VM while the batch holds no other item.
    QXL::QXLEnvSP made;
    size_t madeCovers = 0;
};
typedef std::shared_ptr<Batch> BatchSP;

// The VMs whose update waits in the event loop and has not begun. An update
// event of such a VM joins the waiting batch instead of queueing one more
// read: that read begins after the event came, so it sees what the event
// reports. Once the loop takes a batch, the next event of its VM opens a new
// one. Handler (SDK threads) and Deferred (the loop) share it.
class PendingUpdates {
public:
    // True when the event joined the VM's waiting batch; otherwise `opened`
    // is a new batch with the event, waiting from now on.
    bool add(const QXL::QXLEID& id, const QXPEvent& event, const Steady::time_point& arrived, BatchSP* opened)
    {
        const Batch::Item item{event, monotonicUniversalTime(arrived), arrived};
        std::lock_guard<std::mutex> guard(m_mutex);
        BatchSP& waiting = m_waiting[id];
        if (waiting) {
            waiting->items.push_back(item);
            return true;
        }
        waiting = std::make_shared<Batch>();
        waiting->id = id;
        waiting->items.push_back(item);
        *opened = waiting;
        return false;
    }

    // The batch counts as received now: it was held back (its VM was being
    // created), and the updates the loop made meanwhile must not make it look
    // stale. The creation's record (if any) stands in for the batch's read
    // when every event so far arrived before that record's read began: each
    // reports a change made before then, which the record shows.
    void restamp(const BatchSP& batch, const ptime& received, const QXPCreationHold::Made& made)
    {
        bool covered = static_cast<bool>(made.record);
        size_t covers = 0;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (Batch::Item& item : batch->items) {
                item.received = received;
                covered = covered && item.arrived <= made.readFrom;
            }
            covers = batch->items.size();
        }
        // The creation's record becomes its answer: the loop gets a copy,
        // taken here on the creation's thread before the answer is written.
        // (The loop sees the batch's record once the batch is queued to it.)
        const QXPEnvConfig* fields =
            covered ? dynamic_cast<const QXPEnvConfig*>(made.record->getConfig().get()) : nullptr;
        if (!fields)
            return;
        QXL::QXLEnvSP copy(new QXPEnv(made.record->getEID(), QXPEnvConfigSP(new QXPEnvConfig(*fields))));
        copy->setParentEID(made.record->getParentEID());
        copy->setStatus(made.record->getStatus());
        batch->made = copy;
        batch->madeCovers = covers;
    }

    // The loop takes the batch (or drops it): nothing joins it any more.
    void take(const BatchSP& batch)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_waiting.find(batch->id);
        if (it != m_waiting.end() && it->second == batch)
            m_waiting.erase(it);
    }

private:
    std::mutex m_mutex;
    std::map<QXL::QXLEID, BatchSP> m_waiting;
};

// What the updater keeps of the record it last reported for a VM: the
// status, and of the configuration only what the next record is compared
// with - the tree's exact image (QXLMessage::treeImage, about 1 KB where the
// tree took about 27 KB: the host holds the configuration itself) with the
// place of its tools state, and the two run-state fields a state event is
// checked against.
class Known {
public:
    Known() = default;
    explicit Known(const QXL::QXLEnv& env) : m_status(env.getStatus())
    {
        const boost::shared_ptr<QXL::QXLEnvConfig> config = env.getConfig();
        m_config = static_cast<bool>(config);
        if (!config || !config->getMsg())
            return;
        m_message = true;
        m_image = config->getMsg()->treeImage(QXPEnvConfig::ID_TOOLS_STATUS, &m_toolsPlaces);
        if (const QXL::QXLMessageIterator* it = config->getIterator()) {
            for (int more = it->enterFirstChild(); more == 0; more = it->enterNextSibling())
                ++m_children;
            it->reset();
        }
        m_toolsRead = config->getIntAttr(QXPEnvConfig::ID_TOOLS_STATUS, m_tools) == 0;
        m_vncRead = config->getBoolAttr(QXPEnvConfig::ID_VNC_STARTED, m_vnc) == 0;
    }

    const QXL::QXLEnvStatus& status() const { return m_status; }
    void setStatus(const QXL::QXLEnvStatus& status) { m_status = status; }
    bool hasConfig() const { return m_config; }
    // The configuration has a tools state (QXLEnvConfig::hasAttr).
    bool hasTools() const { return !m_toolsPlaces.empty(); }
    // The tools state and the remote display flag as the record's getters
    // read them: false when the field is absent or does not read.
    bool tools(int& value) const { return m_toolsRead && (value = m_tools, true); }
    bool vnc(bool& value) const { return m_vncRead && (value = m_vnc, true); }

    // Whether the two configurations hold other fields, as comparing the
    // records' configurations says (QXLEnvConfig::isEqual), each taken
    // without its tools state where asked.
    static bool differ(const Known& a, bool aWithoutTools, const Known& b, bool bWithoutTools)
    {
        if (!a.m_config || !b.m_config)
            return a.m_config != b.m_config;
        if (!a.m_message || !b.m_message) {
            // No message and one without fields hold the same (no) fields.
            const Known& other = a.m_message ? a : b;
            const bool otherWithoutTools = a.m_message ? aWithoutTools : bWithoutTools;
            return other.m_message && other.hasFieldsBeside(otherWithoutTools);
        }
        if (!aWithoutTools && !bWithoutTools)
            return a.m_image != b.m_image;
        return a.image(aWithoutTools) != b.image(bWithoutTools);
    }

private:
    bool hasFieldsBeside(bool withoutTools) const
    {
        // Each place is one child of the top element.
        return m_children > (withoutTools ? m_toolsPlaces.size() : 0);
    }
    std::string image(bool withoutTools) const
    {
        if (!withoutTools || m_toolsPlaces.empty())
            return m_image;
        std::string cut;
        size_t from = 0;
        for (const auto& place : m_toolsPlaces) {
            cut.append(m_image, from, place.first - from);
            from = place.first + place.second;
        }
        cut.append(m_image, from, std::string::npos);
        return cut;
    }

    QXL::QXLEnvStatus m_status;
    bool m_config = false;   // the record had a configuration
    bool m_message = false;  // ... with a message
    size_t m_children = 0;   // the fields (children of its top element)
    bool m_toolsRead = false;
    bool m_vncRead = false;
    bool m_vnc = false;
    int m_tools = 0;
    std::string m_image;
    std::vector<std::pair<size_t, size_t>> m_toolsPlaces;
};

// Compares the server's VMs with what was reported before and reports the
// differences. Runs on the event-loop thread only.
class Updater {
public:
    Updater(const boost::intrusive_ptr<EventBroadcaster>& events, const QXL::QXLEID& eid,
            const boost::intrusive_ptr<AlertBroadcaster>& alerts, const boost::shared_ptr<QXPServer>& server,
            const boost::intrusive_ptr<QXL::QXLAccessProviderPrototype>& access,
            const std::shared_ptr<CleanupWorker>& cleanups)
        : m_alerts(eid, alerts), m_events(events, eid), m_server(server), m_access(access), m_cleanups(cleanups)
    {
    }

    void handle(const QXPEvent& event, const ptime& received)
    {
        if (!dispatch(event, received))
            m_last = received;
        else
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "event has been discarded");
    }

    // True when the event was discarded as stale.
    bool dispatch(const QXPEvent& event, const ptime& received)
    {
        event.dump();
        QXL::QXLEnvIDList ids;
        QXL::QXLEID issuer;
        if (event.issuerId(issuer) == 0)
            ids.insert(issuer);
        const bool stale = !m_last.is_not_a_date_time() && m_last > received;
        switch (actionOf(event.type())) {
        case Action::Update:
            if (stale)
                return true;
            updateEnvironments(ids);
            return false;
        case Action::Deleted:
            if (stale)
                return true;
            processDeletedEnvironments();
            return false;
        case Action::Stopped:
            if (stale)
                return true;
            updateEnvironments(ids);
            cleanupStopped(event);
            return false;
        case Action::ErrorReport:
            dumpEvent("Talvane VM generated error report", event);
            m_alerts.sendErrorReport(event);
            return false;
        case Action::Backups:
            refreshBackups();
            return false;
        case Action::Connected:
            m_alerts.send(true);
            return false;
        case Action::Lost:
            m_alerts.send(false);
            return false;
        case Action::Message:
            dumpEvent("Talvane VM wants to show message", event);
            return false;
        case Action::Question:
            dumpEvent("Talvane VM wants to ask question", event);
            return false;
        case Action::None:
            return false;
        }
        return false;
    }

    // The update events of one VM, read once. Each event counts as handle()
    // counts it: a stale one is discarded (and logged), a VM that stopped is
    // cleaned up; the VM is read when one of them is not stale, and only its
    // run state when all of them are state events.
    void handleBatch(const Batch& batch)
    {
        bool read = false, stateOnly = true;
        ptime first;
        const QXPEvent* latest = nullptr;  // the last event that counts
        std::vector<const QXPEvent*> stopped;
        for (const Batch::Item& item : batch.items) {
            item.event.dump();
            if (!m_last.is_not_a_date_time() && m_last > item.received) {
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "event has been discarded");
                continue;
            }
            if (!read)
                first = item.received;
            read = true;
            latest = &item.event;
            const TVL_EVENT_TYPE type = item.event.type();
            stateOnly = stateOnly && isStateEvent(type);
            if (actionOf(type) == Action::Stopped)
                stopped.push_back(&item.event);
        }
        if (!read)
            return;
        if (stateOnly)
            updateStatus(batch.id, latest->virtualMachine());
        else if (batch.made && batch.items.size() == batch.madeCovers)
            updateMade(batch.id, batch.made);
        else
            updateEnvironments(QXL::QXLEnvIDList{batch.id});
        for (const QXPEvent* event : stopped)
            cleanupStopped(*event);
        // The batch stands where its first event was queued: a later time
        // would make the other VMs' events queued after it look stale.
        m_last = first;
    }

    // After state events alone: the VM's run state is read, and the record
    // only when it may have changed with it - its tools state or remote
    // display flag differ from the record's, or the guest runs with its tools
    // (then the record holds the guest's own network view). A change of the
    // configuration has its own event, read in full.
    //
    // `named` is the VM the events name (may be null). It is the VM a lookup
    // by id would find, without the lookup's job, when it still is that VM,
    // registered, not a template: the state read through it says so (a VM
    // gone since reads no state, or the unknown one), and its configuration
    // carries its id and template flag. Otherwise the VM is looked up by id.
    void updateStatus(const QXL::QXLEID& id, const QXPVirtualMachineSP& named)
    {
        const QXL::QXLEnvIDList ids{id};
        const std::map<QXL::QXLEID, Known>::iterator known = m_envs.find(id);
        if (known == m_envs.end())
            return updateEnvironments(ids);
        const boost::shared_ptr<QXPServer> server = m_server.lock();
        if (!server)
            return;
        QXPVirtualMachine::RunState run;
        if (!readNamedRunState(id, named, &run)) {
            QXPVirtualMachinesList vms;
            if (server->getVirtualMachines(vms, ids) < 0 || vms.size() != 1 || !vms.front())
                return updateEnvironments(ids);  // gone, or unreadable: as a full update handles it
            run = vms.front()->getRunState();
        }
        if (!recordFollowsRunState(known->second, run))
            return updateEnvironments(ids);
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "VMs to update: %zu", ids.size());
        const QXL::QXLEnvStatus cur = makeEnvStatus(run.state);
        if (cur == known->second.status())
            return;
        m_events.send(id, cur, known->second.status());
        known->second.setStatus(cur);
    }

    void updateEnvironments(const QXL::QXLEnvIDList& ids)
    {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "VMs to update: %zu", ids.size());
        // Read through the operator's own session, which edits no VM, without
        // a refresh: a refresh waits for the VM's change gate, which a long
        // request may hold, and the whole loop would wait with it. The event
        // came from the server, so the server's record is already current.
        // Each record is reported as it is read and dropped after: every
        // VM's whole record is never held at once. A read that fails does
        // so before the first record (no VM is reported then).
        const boost::shared_ptr<QXPServer> server = m_server.lock();
        if (!server)
            return;
        size_t read = 0;
        const int result = QXPEnvMLocal::getCurrentInfo(*server, ids, [this, &read](const QXL::QXLEnvSP& env) {
            ++read;
            report(env);
        });
        if (result != 0) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't get VMs info: %s", QXL::getErrorMessage());
            return;
        }
        if (read == 0)
            processDeletedEnvironments();
    }

    // A new VM's update with the record its creation read (see Batch::made)
    // in place of a read, while the VM is still one the read would find
    // (registered, no template); otherwise the VM is read.
    void updateMade(const QXL::QXLEID& id, const QXL::QXLEnvSP& made)
    {
        const QXL::QXLEnvIDList ids{id};
        const boost::shared_ptr<QXPServer> server = m_server.lock();
        if (!server)
            return;
        QXPVirtualMachinesList vms;
        if (server->getVirtualMachines(vms, ids) < 0 || vms.size() != 1 || !vms.front())
            return updateEnvironments(ids);
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "VMs to update: %zu", ids.size());
        report(made);
    }

    // Reports a VM's record read now against the one reported before.
    void report(const QXL::QXLEnvSP& env)
    {
        const QXL::QXLEID id = env->getEID();
        const QXL::QXLEnvStatus cur = env->getStatus();
        Known now(*env);
        std::map<QXL::QXLEID, Known>::iterator known = m_envs.find(id);
        if (known == m_envs.end()) {
            m_events.send(env);
            m_events.send(id, cur, kAbsent);
            m_envs.emplace(id, std::move(now));
            return;
        }
        const Known& old = known->second;
        if (cur != old.status())
            m_events.send(id, cur, old.status());
        if (configChangedBesideUnreadTools(id, old, now))
            m_events.send(env);
        known->second = std::move(now);
    }

    void processDeletedEnvironments()
    {
        QXL::QXLEnvIDList ids;
        if (m_local.getList(&ids, QXL::QXLEnvMListOptions()) != 0)
            return;
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "cur=%zu, prev=%zu", ids.size(), m_envs.size());
        for (std::map<QXL::QXLEID, Known>::iterator it = m_envs.begin(); it != m_envs.end();) {
            if (ids.count(it->first) != 0) {
                ++it;
                continue;
            }
            m_events.send(it->first, kAbsent, it->second.status());
            m_lastTools.erase(it->first);
            it = m_envs.erase(it);
        }
    }

    int refreshAll()
    {
        QXL::QXLEnvIDList ids;
        if (m_local.getList(&ids, QXL::QXLEnvMListOptions()) != 0)
            return 1;
        m_last = monotonicUniversalTime();
        updateEnvironments(ids);
        processDeletedEnvironments();
        refreshBackups();
        return 0;
    }

    void refreshBackups()
    {
        std::vector<std::string> types(1, QXPEnv::type);
        boost::intrusive_ptr<QXL::QXLRequestHandlerAgentPrototype> translator(
            new QXL::QXLReqestHandlerAgentTranslator<int>(
                0, QXL::QXLReqestHandlerAgentTranslator<int>::Notice(),
                QXL::QXLReqestHandlerAgentTranslator<int>::Error(),
                QXL::QXLReqestHandlerAgentTranslator<int>::Progress(),
                QXL::QXLReqestHandlerAgentTranslator<int>::Notice(),
                QXL::QXLReqestHandlerAgentTranslator<int>::Notice()));
        QXL::QXLBackupSubscriberAgent agent(QXL::QXLEID::EID_INVALID, m_access);
        agent.async(translator, "")->refresh(types);  // the outcome is not awaited
    }

    // The stopped VM's clean-up goes to the worker: it waits for the VM's
    // change gate, which a request may hold for minutes.
    void cleanupStopped(const QXPEvent& event)
    {
        QXPVirtualMachineSP vm = event.virtualMachine();
        if (!vm) {
            boost::shared_ptr<QXPServer> server = m_server.lock();
            QXL::QXLEID id;
            if (server && event.issuerId(id) == 0 && server->lookUp(id, QXPServer::Kind::VM).orNone(vm) < 0)
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't look up the stopped VM %s for its clean-up: %s",
                                           id.toString().c_str(), QXL::getErrorMessage());
        }
        // Nearly every stop has nothing to clean: told here by one lstat, it
        // costs no hand-off to the worker (a wake and a sleep per stop).
        if (vm)
            m_cleanups->post(vm, QXPEnvMLocal::mayNeedCleanupOnStop(vm));
    }

    AlertDispatcher& alerts() { return m_alerts; }

private:
    // Whether the record read now would be the old one with another status:
    // the run state's parts it holds are the same and neither state shows
    // the guest's own network view. A state that could not be read is no
    // state (0): the full read handles it as it handles the failure.
    static bool recordFollowsRunState(const Known& old, const QXPVirtualMachine::RunState& run)
    {
        int tools = 0;
        bool vnc = false;
        if (!old.hasConfig() || run.state == VIRTUAL_MACHINE_STATE() || !run.toolsRead || !old.tools(tools) ||
            !old.vnc(vnc))
            return false;
        if (tools != static_cast<int>(run.tools) || vnc != run.vncStarted)
            return false;
        const bool guestView = tools == static_cast<int>(TTS_INSTALLED);
        return !(guestView && (run.state == VMS_RUNNING || old.status() == makeEnvStatus(VMS_RUNNING)));
    }

    // The run state of `vm` when it is the registered VM `id` and no
    // template (see updateStatus); false when that is not shown.
    static bool readNamedRunState(const QXL::QXLEID& id, const QXPVirtualMachineSP& vm,
                                  QXPVirtualMachine::RunState* run)
    {
        if (!vm)
            return false;
        QXPVirtualMachineConfigSP config;
        QXL::QXLGUID uuid;
        bool isTemplate = true;
        if (vm->getConfig(&config) < 0 || !config || config->getUuid(uuid) < 0 ||
            config->isTemplate(&isTemplate) < 0 || isTemplate || !(QXL::QXLEID(uuid) == id))
            return false;
        *run = vm->getRunState();
        return run->state != VIRTUAL_MACHINE_STATE() && run->state != VMS_UNKNOWN;
    }

    // configChanged, but a record read without the tools state (its read
    // failed) differs from the one before only by the rest, and the next
    // record read with it only by the rest and by the last state read: the
    // failed read alone changes nothing.
    bool configChangedBesideUnreadTools(const QXL::QXLEID& id, const Known& old, const Known& now)
    {
        const std::map<QXL::QXLEID, int>::iterator last = m_lastTools.find(id);
        if (!old.hasConfig() || !now.hasConfig() || old.hasTools() == now.hasTools()) {
            if (last != m_lastTools.end() && now.hasConfig() && now.hasTools())
                m_lastTools.erase(last);
            return Known::differ(old, false, now, false);
        }
        int tools = 0;
        if (!now.hasTools()) {
            // Read without it: the state before is the last one read.
            if (old.tools(tools))
                m_lastTools[id] = tools;
            return Known::differ(old, true, now, false);
        }
        // Read again: compared with the last state read, if there was one.
        const bool same = last != m_lastTools.end() && now.tools(tools) && tools == last->second;
        if (last != m_lastTools.end())
            m_lastTools.erase(last);
        return !same || Known::differ(old, false, now, true);
    }

    ptime m_last;  // not a date time until the first processed event
    QXPEnvMLocal m_local;
    std::map<QXL::QXLEID, Known> m_envs;
    // The last tools state read of the VMs whose record was read without one.
    std::map<QXL::QXLEID, int> m_lastTools;
    AlertDispatcher m_alerts;
    EventDispatcher m_events;
    boost::weak_ptr<QXPServer> m_server;
    boost::intrusive_ptr<QXL::QXLAccessProviderPrototype> m_access;
    std::shared_ptr<CleanupWorker> m_cleanups;
};

// Carries one server event, or the waiting batch of one VM's update events,
// into the event loop.
class Deferred : public QXL::QXLTimeoutHandlerPrototype {
public:
    Deferred(const boost::weak_ptr<Updater>& updater, const QXPEvent& event, const ptime& received)
        : m_updater(updater), m_batch(std::make_shared<Batch>())
    {
        m_batch->items.push_back(Batch::Item{event, received, Steady::time_point()});
    }
    Deferred(const boost::weak_ptr<Updater>& updater, const std::shared_ptr<PendingUpdates>& pending,
             const BatchSP& batch)
        : m_updater(updater), m_pending(pending), m_batch(batch)
    {
    }
    // A batch the loop drops unrun leaves the waiting ones all the same.
    ~Deferred() override { takeBatch(); }

    void timeoutEvent(long, unsigned int) override
    {
        const bool batched = static_cast<bool>(m_pending);
        takeBatch();
        boost::shared_ptr<Updater> updater = m_updater.lock();
        if (!updater)
            return;
        if (batched)
            updater->handleBatch(*m_batch);
        else
            updater->handle(m_batch->items.front().event, m_batch->items.front().received);
    }

private:
    void takeBatch()
    {
        if (m_pending)
            m_pending->take(m_batch);
        m_pending.reset();
    }

    boost::weak_ptr<Updater> m_updater;
    std::shared_ptr<PendingUpdates> m_pending;  // a waiting batch until taken
    BatchSP m_batch;
};

// Receives the server's events on the SDK's threads and queues them.
class Handler : public QXPEventHandler {
public:
    Handler(const QXL::QXLEventLoopSP& loop, const boost::weak_ptr<Updater>& updater)
        : m_loop(loop), m_updater(updater), m_pending(std::make_shared<PendingUpdates>())
    {
    }
    TVL_RESULT handleEvent(const QXPEvent& event) override
    {
        if (m_updater.expired() || !m_loop)
            return 0;
        // An event the updater does nothing with (the VMs' statistics every
        // few seconds, progress) stays out of the loop: it would only mark its
        // receive time as the last processed one, and so make an update that
        // another SDK thread received just before it, but queued after it,
        // look stale.
        const Action action = actionOf(event.type());
        if (action == Action::None)
            return 0;
        const Steady::time_point arrived = Steady::now();
        QXL::QXLEID id;
        if ((action == Action::Update || action == Action::Stopped) && event.issuerId(id) == 0) {
            BatchSP opened;
            if (m_pending->add(id, event, arrived, &opened))
                return 0;
            // A VM this process is creating is read once its creation ended:
            // its registration and the commit of its devices join one batch.
            const QXL::QXLEventLoopSP loop = m_loop;
            const boost::weak_ptr<Updater> updater = m_updater;
            const std::shared_ptr<PendingUpdates> pending = m_pending;
            const auto release = [loop, updater, pending, opened](const QXPCreationHold::Made& made) {
                pending->restamp(opened, monotonicUniversalTime(), made);
                loop->addHandler(QXL::QXLTimeoutHandlerSP(new Deferred(updater, pending, opened)));
            };
            const bool held = QXPCreationHold::hold(id, release);
            if (!held)
                m_loop->addHandler(QXL::QXLTimeoutHandlerSP(new Deferred(m_updater, m_pending, opened)));
            return 0;
        }
        m_loop->addHandler(QXL::QXLTimeoutHandlerSP(new Deferred(m_updater, event, monotonicUniversalTime(arrived))));
        return 0;
    }

private:
    QXL::QXLEventLoopSP m_loop;
    boost::weak_ptr<Updater> m_updater;
    std::shared_ptr<PendingUpdates> m_pending;
};

}  // namespace

class QXPConfigPeriodicOperator : public QXL::QXLOperatorAsyncPrototype, public QXL::QXLTimeoutHandlerPrototype {
public:
    QXPConfigPeriodicOperator() : QXL::QXLTimeoutHandlerPrototype(5, 0, 0, false), m_server(new QXPServer()) {}

    ~QXPConfigPeriodicOperator() override
    {
        unregisterHandler();
        delete m_handler;
        m_updater.reset();
        if (m_cleanups)
            m_cleanups->stop();
    }

    void init() override
    {
        QXL::QXLOperatorAsyncPrototype::init();
        if (SDK.init() != 0) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't init QXPConfigPeriodicOperator: %s", QXL::getErrorMessage());
            return;
        }
        // Each record goes into the cache as it is read (the cache keeps a
        // summary of it); a read that fails does so before the first one.
        QXPEnvMLocal local;
        QXL::QXLEnvCache* const cache = QXL::envCache();
        if (local.getInfo(QXL::QXLEnvIDList(), [cache](const QXL::QXLEnvSP& env) {
                if (cache)
                    cache->insert(env);
            }) != 0)
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't get list of Talvane virtual machines: %s",
                                       QXL::getErrorMessage());
        boost::intrusive_ptr<EventBroadcaster> events(new EventBroadcaster(this));
        boost::intrusive_ptr<AlertBroadcaster> alerts(new AlertBroadcaster(this));
        m_cleanups = std::make_shared<CleanupWorker>();
        m_updater.reset(new Updater(events, getEID(), alerts, m_server, getLocalAccess(), m_cleanups));
        {
            QXL::QXLGuard guard(m_lock);
            delete m_handler;
            m_handler = new QXP::Handler(getEventLoop(), m_updater);
        }
        if (getEventLoop())
            getEventLoop()->addHandler(QXL::QXLTimeoutHandlerSP(this));
    }

    int reconfigure() override
    {
        if (const QXL::QXLConfigurationSP configuration = getConfiguration()) {
            QXL::QXLMessageIterator it(configuration.get());
            SDK.initWaitTimes(it);
        }
        return QXL::QXLOperatorFunctionalPrototype::reconfigure();
    }

    void timeoutEvent(long, unsigned int) override
    {
        if (m_server->connectedLocal())
            return;
        bool registered = false;
        {
            QXL::QXLGuard guard(m_lock);
            if (m_stopping || m_handler == nullptr)
                return;
            registered = m_registered;
        }
        // The lost session's registration goes with it: a session that lingers
        // on the server must not deliver every event twice. Outside the lock: the
        // SDK waits for a delivery in progress, which waits for the lock.
        if (registered)
            m_server->unregisterEventHandler(*m_handler);
        {
            // disconnect() may run now on another thread: after it set the flag
            // nothing registers the handler again.
            QXL::QXLGuard guard(m_lock);
            if (m_stopping)
                return;
            m_server->create();
            if (getHandlersSet()->reg(*m_server, m_handler, &m_lock) < 0) {
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", "Failed to register QXPConfigPeriodicOperator as TS event handler");
            } else {
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "%s", "Registered QXPConfigPeriodicOperator as TS event handler");
                m_registered = true;
            }
        }
        m_server->loginLocal();
        boost::shared_ptr<Updater> updater = m_updater;
        if (m_server->connectedLocal() && updater) {
            updater->refreshAll();
            updater->alerts().send(true);
        } else {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Couldn't connect to Talvane Server");
        }
    }

    void disconnect(QXL::QXLAccesserSP accesser) override
    {
        {
            QXL::QXLGuard guard(m_lock);
            m_stopping = true;
        }
        if (getEventLoop())
            getEventLoop()->delHandler(QXL::QXLTimeoutHandlerSP(this));
        m_updater.reset();
        unregisterHandler();
        if (m_cleanups)
            m_cleanups->stop();
        QXL::QXLOperatorAsyncPrototype::disconnect(accesser);
    }

private:
    // Once, wherever the operator ends; nothing when it never registered. The
    // flag is taken under the lock, the unregistration (which waits for a
    // delivery in progress) runs outside it.
    void unregisterHandler()
    {
        {
            QXL::QXLGuard guard(m_lock);
            if (m_handler == nullptr || !m_registered)
                return;
            m_registered = false;
        }
        getHandlersSet()->unreg(*m_server, m_handler);
    }

    QXL::QXLLock m_lock;
    boost::shared_ptr<QXPServer> m_server;
    boost::shared_ptr<Updater> m_updater;
    QXP::Handler* m_handler = nullptr;  // owned (the class, not the frame's method type)
    bool m_registered = false;     // guarded by m_lock
    bool m_stopping = false;       // guarded by m_lock
    std::shared_ptr<CleanupWorker> m_cleanups;
};

namespace {

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPConfigPeriodicOperator =
    QXL::newOperatorFactory<QXPConfigPeriodicOperator, 1, 1, 1, true>("qxp_conf", "", 1);

}  // namespace

}  // namespace QXP
