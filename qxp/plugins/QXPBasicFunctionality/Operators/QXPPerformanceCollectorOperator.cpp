// The performance collector operator "qxp_perf": its class table read from
// the plug-in's vocabulary, the VM cache of the refresh tick, the event units
// that store what the server's statistics events carry, and the collector
// base that turns both into counter records (docs/performance-collector.md).
//
// Refused or dropped: a statistics buffer whose size is not the one its
// format has (logged), a class id below 0, events after disconnect (the
// operator leaves the handler set before its class table is emptied).
#include "QXPPerformanceCollectorOperator.h"

#include "QXPEventWaiter.h"
#include "QXPPerformanceCollectors.h"
#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLVocabulary.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace QXP {

namespace {

// The vocabulary that holds the counter classes.
const char* const VOCABULARY = "QXPBasicFunctionality";
// Together with a functional type, this selects the vocabulary categories that become counter
// classes in readVocabulary.
const char* const COUNTERS_GROUP = "counters";
// Only a category that carries this attribute is taken into the class table.
const char* const POSTFIX = "postfix";
// The period with which initAll schedules each of the collectors it builds.
const long DEFAULT_PERIOD = 20;

// The event types handleEvent tells apart: deleted and unregistered mark the issuer for a lookup
// by id, started, added and created subscribe it to statistics, and perfstats carry the figures
// the units store.
const TVL_EVENT_TYPE EVENT_VM_DELETED = 100006;
const TVL_EVENT_TYPE EVENT_VM_STARTED = 100007;
const TVL_EVENT_TYPE EVENT_VM_ADDED = 100014;
const TVL_EVENT_TYPE EVENT_VM_CREATED = 100020;
const TVL_EVENT_TYPE EVENT_VM_UNREGISTERED = 100026;
const TVL_EVENT_TYPE EVENT_VM_PERFSTATS = 100901;

}  // namespace

// Key of the refresh period in the time-out table; reconfigure reads it through getTimeoutS to arm
// the operator's own tick.
const std::string QXPPerformanceCollectorOperator::TIMEOUT = "refresh";

// A null stat, as counter() returns for an unknown name, is ignored, so a caller can pass
// counter()'s result straight in; kind 1 marks the value as an integer.
void setIntPerfValue(QXL::QXLPerfStat* stat, long long value)
{
    if (stat == nullptr)
        return;
    stat->kind = 1;
    stat->value = value;
}

// Kind 0 marks a float: the double's bit pattern is copied into the integer field unchanged, so a
// reader must look at kind before using value.
void setFloatPerfValue(QXL::QXLPerfStat* stat, double value)
{
    if (stat == nullptr)
        return;
    stat->kind = 0;
    std::memcpy(&stat->value, &value, sizeof value);
}

// ---------------------------------------------------------------- operator

QXPPerformanceCollectorOperator::QXPPerformanceCollectorOperator()
{
    // Static, so the table outlives the constructor; it gives the refresh key a default of 20 and
    // ends with the empty entry.
    static const QXLOpTimeOutEntry timeouts[] = {
        {TIMEOUT.c_str(), 20},
        {"", 0},
    };
    addTimeouts(timeouts);
}

QXPPerformanceCollectorOperator::~QXPPerformanceCollectorOperator()
{
    // The event loop holds the operator while its timer is in it, so no tick
    // runs any more; a delivery in progress is waited for.
    unregisterEvents();
}

// The order matters: the class table must be read before addCollector, which drops a collector
// whose class it does not hold, and before the collectors are built, since their constructors ask
// for the class's vocabulary name. When the SDK fails to start, nothing is read or added and
// m_started stays false, so reconfigure arms no tick.
void QXPPerformanceCollectorOperator::initAll()
{
    if (SDK.init() != 0) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "Can't init QXPPerformanceCollectorOperator: %s", QXL::getErrorMessage());
        return;
    }
    readVocabulary();
    // Each collector keeps the operator through this pointer and uses it for its class id, the VM
    // cache and putValues.
    const QXPPerformanceCollectorOperatorSP self(this);
    addCollector(new QXPCPUPerformanceCollector(self, 0, "counters_qxp_cpu"), DEFAULT_PERIOD);
    addCollector(new QXPDiskPerformanceCollector(self, 0, "counters_qxp_quota"), DEFAULT_PERIOD);
    addCollector(new QXPMemoryPerformanceCollector(self, 0, "counters_qxp_memory"), DEFAULT_PERIOD);
    addCollector(new QXPNetworkPerformanceCollector(self, 0, "counters_qxp_net"), DEFAULT_PERIOD);
    addCollector(new QXPSystemPerformanceCollector(self, 0, "counters_qxp_system"), DEFAULT_PERIOD);
    // The base's initAll runs only after every collector is in the table.
    QXL::QXLOperatorPeriodicPrototype::initAll();
    {
        QXL::QXLGuard guard(m_lock);
        // Set before reconfigure so that its call below arms the refresh tick.
        m_started = true;
    }
    reconfigure();
}

void QXPPerformanceCollectorOperator::disconnect(QXL::QXLAccesserSP accesser)
{
    // Timers first (each removal waits for a running tick, which may take the
    // operator's lock: it is not held here), then the event registration,
    // then the table.
    if (m_eventLoop)
        m_eventLoop->delHandler(QXL::QXLTimeoutHandlerSP(this));
    // The collectors are copied out under the lock and removed from the loop outside it, because
    // removal waits for a running collector tick, and that tick takes m_lock through classId.
    std::vector<QXPPerformanceClassDataCollectorSP> collectors;
    {
        QXL::QXLGuard guard(m_lock);
        m_started = false;
        // Reset so that, after a new initAll, reconfigure does not find the period "the same" and
        // skip arming the tick.
        m_armedRefresh = 0;
        for (const auto& entry : m_classes)
            if (entry.second.collector)
                collectors.push_back(entry.second.collector);
    }
    if (m_eventLoop)
        for (const auto& collector : collectors)
            m_eventLoop->delHandler(collector);
    unregisterEvents();
    {
        QXL::QXLGuard guard(m_lock);
        // The table is emptied last; from then on classId returns -1, collector() returns nothing
        // and a collector tick still running returns at once.
        m_classes.clear();
    }
    // The base's disconnect runs only once timers, events and table are all gone.
    QXL::QXLCollectorCommonPrototype::disconnect(accesser);
}

void QXPPerformanceCollectorOperator::unregisterEvents()
{
    // The swap clears the flag under the lock, so only the first of disconnect and the destructor
    // unregisters and the second returns.
    bool registered = false;
    {
        QXL::QXLGuard guard(m_lock);
        std::swap(registered, m_registered);
    }
    if (!registered)
        return;
    // A session that was created is unregistered from its own server; otherwise the plain
    // unregistration is used.
    if (m_server)
        getHandlersSet()->unreg(*m_server, this);
    else
        getHandlersSet()->unreg(this);
}

int QXPPerformanceCollectorOperator::reconfigure()
{
    // The SDK wait times are taken on every call, whether or not a tick gets armed.
    if (const QXL::QXLConfigurationSP configuration = getConfiguration()) {
        QXL::QXLMessageIterator it(configuration.get());
        SDK.initWaitTimes(it);
    }
    const int refresh = getTimeoutS(TIMEOUT);
    bool started = false, same = false;
    {
        QXL::QXLGuard guard(m_lock);
        started = m_started;
        // Example: armed at 20 and reloaded at 20 gives same true, and the schedule is kept;
        // reloaded at 30, the tick is removed and armed again at 30; at 0 or below, m_armedRefresh
        // becomes 0 and the tick is removed and not added again.
        same = started && refresh == m_armedRefresh;
        if (started)
            m_armedRefresh = refresh > 0 ? refresh : 0;
    }
    // Before initAll (the host's order) or after a failed one there is no
    // tick to arm: only the wait times are taken. A reload that leaves the
    // period as it is keeps the tick's schedule: it reads no VM of its own
    // (each reload of a stream of them would read every VM's statistics).
    if (!started || !m_eventLoop || same)
        return QXL::QXLCollectorCommonPrototype::reconfigure();
    // The old timer goes first, so the operator never sits in the loop twice.
    m_eventLoop->delHandler(QXL::QXLTimeoutHandlerSP(this));
    if (refresh > 0) {
        set(refresh, QXL::qxlNow());  // the first tick of a new period runs at once
        m_eventLoop->addHandler(QXL::QXLTimeoutHandlerSP(this));
    }
    return QXL::QXLCollectorCommonPrototype::reconfigure();
}

void QXPPerformanceCollectorOperator::readVocabulary()
{
    // Both functional types are read into the one class table, in this order.
    readVocabulary("talvane");
    readVocabulary("generic");
}

void QXPPerformanceCollectorOperator::readVocabulary(const std::string& functionalType)
{
    QXL::QXLVocMapSP vocabulary = QXL::vocCacheLocal()->getVocabulary(VOCABULARY);
    if (!vocabulary)
        return;
    std::unique_ptr<QXL::QXLVocCategoryIterator> it(
        vocabulary->readCategory(std::set<std::string>{COUNTERS_GROUP, functionalType}));
    // A vocabulary with no matching category leaves the table as it is, and only a warning is
    // logged.
    if (!it || it->firstCategory() != 0) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_WARNING, "Performance collector: can not find Talvane counters in vocabulary");
        return;
    }
    // Each call numbers its accepted classes from 0 in the order the categories come; categories
    // without an id or the attribute take no number.
    int number = 0;
    QXL::QXLGuard guard(m_lock);
    do {
        std::string id;
        if (it->getID(id) == 0 && it->hasAttribute(POSTFIX)) {
            // operator[] creates the entry or overwrites it, so a repeated id keeps the number of
            // its last reading.
            DataCollector& entry = m_classes[id];
            entry.classId = number++;
            entry.vocabularyName = it->getVocID();
        }
    } while (it->nextCategory() == 0);
}

int QXPPerformanceCollectorOperator::classId(const std::string& className) const
{
    QXL::QXLGuard guard(const_cast<QXL::QXLLock&>(m_lock));
    auto it = m_classes.find(className);
    return it == m_classes.end() ? -1 : it->second.classId;
}

std::string QXPPerformanceCollectorOperator::vocabularyName(const std::string& className) const
{
    QXL::QXLGuard guard(const_cast<QXL::QXLLock&>(m_lock));
    auto it = m_classes.find(className);
    return it == m_classes.end() ? std::string() : it->second.vocabularyName;
}

int QXPPerformanceCollectorOperator::classesCount() const
{
    QXL::QXLGuard guard(const_cast<QXL::QXLLock&>(m_lock));
    return static_cast<int>(m_classes.size());
}

// The size is the highest class id plus one, not the entry count, so a gap in the ids still leaves
// each slot in place: for ids 0, 1 and 3 it is 4, and 0 for an empty table.
int QXPPerformanceCollectorOperator::recordsSize() const
{
    QXL::QXLGuard guard(const_cast<QXL::QXLLock&>(m_lock));
    int size = 0;
    for (const auto& entry : m_classes)
        size = std::max(size, entry.second.classId + 1);
    return size;
}

// Empty both for a class the table lacks and for one that has no collector attached.
QXPPerformanceClassDataCollectorSP QXPPerformanceCollectorOperator::collector(const std::string& className) const
{
    QXL::QXLGuard guard(const_cast<QXL::QXLLock&>(m_lock));
    auto it = m_classes.find(className);
    return it == m_classes.end() ? QXPPerformanceClassDataCollectorSP() : it->second.collector;
}

void QXPPerformanceCollectorOperator::addCollector(const QXPPerformanceClassDataCollectorSP& collector, long period)
{
    {
        QXL::QXLGuard guard(m_lock);
        auto it = m_classes.find(collector->className());
        // Nothing is attached or scheduled for a class the table does not hold or whose id is
        // negative.
        if (it == m_classes.end() || it->second.classId < 0)
            return;  // a class the vocabulary does not name: the collector goes
        it->second.collector = collector;
    }
    // The collector is scheduled only when the event loop exists; otherwise it is only attached.
    collector->set(period, 0);
    if (m_eventLoop)
        m_eventLoop->addHandler(collector);
}

// -1 for a class without a collector. A period of 0 or below stops the collector, but it stays in
// the table, so a later call with a positive period starts it again.
int QXPPerformanceCollectorOperator::setPeriod(const std::string& className, int period)
{
    QXPPerformanceClassDataCollectorSP found = collector(className);
    if (!found)
        return -1;
    if (m_eventLoop)
        m_eventLoop->delHandler(found);
    if (period > 0) {
        found->set(period, 0);
        if (m_eventLoop)
            m_eventLoop->addHandler(found);
    }
    return 0;
}

std::vector<std::string> QXPPerformanceCollectorOperator::counterNames(const std::string& className) const
{
    QXPPerformanceClassDataCollectorSP found = collector(className);
    return found ? found->counterNames() : std::vector<std::string>();
}

// The server object is made on first use, and the session is rebuilt whenever it is not connected.
// When creation fails, the unconnected server is returned anyway; the caller's listing then fails,
// and the tick marks a full listing.
QXPServer& QXPPerformanceCollectorOperator::localServer()
{
    if (!m_server)
        m_server.reset(new QXPServer());
    if (!m_server->connectedLocal()) {
        {
            QXL::QXLGuard guard(m_lock);
            // The lost session's registration goes first: its SDK handle would
            // otherwise keep delivering to this operator after the new one.
            if (m_registered) {
                getHandlersSet()->unreg(*m_server, this);
                m_registered = false;
            }
            if (m_server->create() != 0) {
                QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "Couldn't connect to Talvane Server");
                return *m_server;
            }
            {
                // Events of the lost session may be missing: list every VM.
                std::lock_guard<std::mutex> changes(m_changesMutex);
                // timeoutEvent calls localServer before it takes the pending sets, so the full
                // listing marked here happens in the very tick that reconnected.
                m_rebuild = true;
            }
            m_registered = true;  // the entry is made before the SDK registration
            if (getHandlersSet()->reg(*m_server, this, &m_lock) < 0)
                QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "%s",
                                                   "Failed to register QXPPerformanceCollectorOperator as TS event handler");
            else
                QXL_LOG(kPerformanceComponent).put(QXL::LOG_INFO, "%s", "Registered QXPPerformanceCollectorOperator as TS event handler");
            // The login runs under the lock; the subscription below runs outside it, and only when
            // the login connected.
            m_server->loginLocal();
        }
        if (m_server->connectedLocal())
            subscribeToVmStat(QXL::QXLEIDList());
        else
            QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "Couldn't connect to Talvane Server");
    }
    return *m_server;
}

void QXPPerformanceCollectorOperator::timeoutEvent(long, unsigned int)
{
    // The server is fetched first so that a reconnect's demand for a full listing is seen in this
    // tick.
    QXPServer& server = localServer();
    std::set<QXL::QXLEID> changes, lookups;
    bool full = false;
    {
        // The pending sets are taken out under the mutex; events that arrive while the server is
        // read go into fresh sets for the next tick.
        std::lock_guard<std::mutex> guard(m_changesMutex);
        changes.swap(m_changes);
        lookups.swap(m_lookups);
        full = m_rebuild;
    }
    // A full listing covers every change, so the sets taken out are dropped; rebuild alone decides
    // whether the flag stays set.
    if (full) {
        rebuild(server);
        return;
    }
    if (!update(server, changes, lookups)) {
        // What could not be read is read by a listing at the next refresh.
        std::lock_guard<std::mutex> guard(m_changesMutex);
        m_rebuild = true;
    }
}

void QXPPerformanceCollectorOperator::changed(const QXL::QXLEID& eid, bool lookUp)
{
    std::lock_guard<std::mutex> guard(m_changesMutex);
    // A VM marked for a lookup is added to both sets; update skips it in its cached pass.
    m_changes.insert(eid);
    if (lookUp)
        m_lookups.insert(eid);
}

// Builds a new cache and its positions in the server's order and swaps both in, so a failed
// listing leaves the old cache whole. A VM that cannot be read is left out and keeps the flag set
// for the next tick. The result is false only when the listing fails.
bool QXPPerformanceCollectorOperator::rebuild(QXPServer& server)
{
    QXPVirtualMachinesList vms;
    if (server.listVirtualMachines(vms) != 0) {
        // The cache stays; the next refresh lists again.
        std::lock_guard<std::mutex> guard(m_changesMutex);
        m_rebuild = true;
        return false;
    }
    QXPVMPerfCache cache;
    std::map<QXL::QXLEID, size_t> positions;
    bool complete = true;
    for (const QXPVirtualMachineSP& vm : vms) {
        if (!vm)
            continue;
        boost::shared_ptr<QXPVMPerfCache::VMInfo> info = readEntry(vm);
        if (info) {
            positions[info->eid] = cache.size();
            cache.push_back(info);
        } else {
            complete = false;  // tried again by the next refresh
        }
    }
    m_cache.swap(cache);
    m_positions.swap(positions);
    std::lock_guard<std::mutex> guard(m_changesMutex);
    m_rebuild = !complete;
    return true;
}

boost::shared_ptr<QXPVMPerfCache::VMInfo> QXPPerformanceCollectorOperator::readEntry(const QXPVirtualMachineSP& vm)
{
    // The new entry has no per-class seen state, so every collector fills it as new.
    boost::shared_ptr<QXPVMPerfCache::VMInfo> info(new QXPVMPerfCache::VMInfo);
    info->vm = vm;
    QXL::QXLGUID uuid;
    // An empty result covers a null VM, a failed id or statistics read, and statistics that come
    // back null.
    if (!vm || vm->getUuid(uuid) != 0 || vm->getStatistics(&info->statistics) != 0 || !info->statistics)
        return boost::shared_ptr<QXPVMPerfCache::VMInfo>();
    info->eid = uuid;
    return info;
}

// lookups is taken by value because the cached pass adds to it the VMs it could not read again.
bool QXPPerformanceCollectorOperator::update(QXPServer& server, const std::set<QXL::QXLEID>& ids,
                                             std::set<QXL::QXLEID> lookups)
{
    bool complete = true;
    // A cached VM has its snapshot read again through the object the cache
    // holds; one that cannot be read is looked up as an uncached one is.
    for (const QXL::QXLEID& id : ids) {
        if (lookups.count(id) != 0)
            continue;
        auto position = m_positions.find(id);
        if (position == m_positions.end()) {
            lookups.insert(id);
            continue;
        }
        // The cached entry is replaced rather than changed, which also resets its seen state: each
        // collector fills the VM twice more after the change.
        const boost::shared_ptr<QXPVMPerfCache::VMInfo>& old = m_cache[position->second];
        boost::shared_ptr<QXPVMPerfCache::VMInfo> info(new QXPVMPerfCache::VMInfo);
        info->eid = old->eid;
        info->vm = old->vm;
        if (info->vm && info->vm->getStatistics(&info->statistics) == 0 && info->statistics)
            m_cache[position->second] = info;
        else
            lookups.insert(id);
    }
    // Example: cached A changed, B deleted and C new. A is read again through its cached object,
    // while B and C are asked for by id; C comes back and goes last, B does not and leaves the
    // cache.
    if (lookups.empty())
        return true;

    // The others are asked for by id: what the server lists as a VM is
    // (re)read, anything else (a VM deleted, unregistered or made a
    // template, the server itself) has no entry, as in a listing.
    QXPVirtualMachinesList found;
    // When the request fails, false is returned; what the cached pass refreshed stays, and the
    // tick marks a full listing.
    if (server.getVirtualMachines(found, QXL::QXLEnvIDList(lookups.begin(), lookups.end())) != 0)
        return false;
    std::set<QXL::QXLEID> listed;
    for (const QXPVirtualMachineSP& vm : found) {
        boost::shared_ptr<QXPVMPerfCache::VMInfo> info = readEntry(vm);
        if (!info) {
            complete = false;
            continue;
        }
        listed.insert(info->eid);
        auto position = m_positions.find(info->eid);
        if (position != m_positions.end()) {
            m_cache[position->second] = info;
        } else {
            // The server lists VMs in the order they were registered: a new
            // one goes last, as a listing would put it.
            m_positions[info->eid] = m_cache.size();
            m_cache.push_back(info);
        }
    }
    // Looked-up VMs the server did not answer (or could not be read) leave
    // the cache.
    bool removed = false;
    // Only looked-up ids can leave; a returned VM that could not be read is not in listed either,
    // so it leaves too, while complete stays false.
    for (const QXL::QXLEID& id : lookups)
        if (listed.count(id) == 0 && m_positions.erase(id) != 0)
            removed = true;
    // The compaction keeps the cache's order and gives each remaining VM its new position.
    if (removed) {
        QXPVMPerfCache kept;
        kept.reserve(m_positions.size());
        for (const auto& info : m_cache)
            if (m_positions.count(info->eid) != 0) {
                m_positions[info->eid] = kept.size();
                kept.push_back(info);
            }
        m_cache.swap(kept);
    }
    return complete;
}

TVL_RESULT QXPPerformanceCollectorOperator::handleEvent(const QXPEvent& event)
{
    QXL::QXLEID issuer;
    // An event whose issuer cannot be read is ignored; every other one marks its issuer as
    // changed.
    if (event.issuerId(issuer) != 0)
        return 0;
    const TVL_EVENT_TYPE type = event.type();
    // A VM that left the server may still answer for its statistics: whether
    // it is one of the server's VMs is asked.
    changed(issuer, type == EVENT_VM_DELETED || type == EVENT_VM_UNREGISTERED);
    if (type == EVENT_VM_STARTED || type == EVENT_VM_ADDED || type == EVENT_VM_CREATED) {
        QXL::QXLEIDList ids;
        ids.insert(issuer);
        subscribeToVmStat(ids);
    } else if (type == EVENT_VM_PERFSTATS) {
        // The traffic buffer is stored as it is read; the I/O total, then
        // the memory figures, as their units end (in reverse order here).
        MemStat::Unit memory(collector("counters_qxp_memory"));
        // Each unit looks up its collector now, and may find none after disconnect; that case is
        // logged when the unit would store.
        NetStat network(collector("counters_qxp_net"));
        IoStat io(collector("counters_qxp_quota"));
        QXPStat* const units[] = {&memory, &network, &io};
        // The units' destructors store what they gathered when this block ends.
        processStats(event, issuer, units, sizeof units / sizeof units[0]);
    }
    return 0;
}

// Every parameter is offered to every unit, and each unit picks its own by name; the result is
// always 0.
int QXPPerformanceCollectorOperator::processStats(const QXPEvent& event, const QXL::QXLEID& eid,
                                                  QXPStat* const* units, size_t count)
{
    const int params = event.paramsCount();
    for (int i = 0; i < params; ++i) {
        QXPEventParamSP param = event.param(i);
        if (!param)
            continue;
        const std::string name = param->name();
        for (size_t unit = 0; unit < count; ++unit)
            units[unit]->process(param, name, eid);
    }
    return 0;
}

void QXPPerformanceCollectorOperator::subscribeToVmStat(const QXL::QXLEIDList& ids)
{
    // Without a server or when the request fails, nothing is subscribed and nothing is logged.
    if (!m_server)
        return;
    QXPVirtualMachinesList vms;
    if (m_server->getVirtualMachines(vms, ids) != 0)
        return;
    for (const QXPVirtualMachineSP& vm : vms)
        subscribeToVmStat(vm);
}

void QXPPerformanceCollectorOperator::subscribeToVmStat(const QXPVirtualMachineSP& vm)
{
    if (!vm) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "vm is 0");
        return;
    }
    if (vm->subscribeToPerfStats() != 0) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return;
    }
    std::string name;
    vm->getName(&name);
    QXL_LOG(kPerformanceComponent).put(QXL::LOG_INFO, "Subscribed to VM statistics, %s", name.c_str());
}

// ---------------------------------------------------------------- event units

namespace MemStat {

int Data::set(const QXPEventParamSP& param, const std::string& name)
{
    // An unknown name returns 1 and leaves every field as it was; a known one stores the value
    // shifted left by 20 bits, that is, multiplied by 1048576.
    uint64_t* field = name == "guest.ram.total"   ? &total
                      : name == "guest.ram.usage" ? &usage
                      : name == "guest.ram.cached" ? &cached
                      : name == "ws.reclaimable"  ? &reclaimable
                                                  : nullptr;
    if (field == nullptr)
        return 1;
    *field = static_cast<uint64_t>(param->uint64()) << 20;
    return 0;
}

// Each field is written as 8 little-endian bytes at offsets 0, 8, 16 and 24, so SIZE must be at
// least 32: a total of 0x0102 gives bytes[0] = 0x02 and bytes[1] = 0x01.
std::vector<char> Data::toBytes() const
{
    std::vector<char> bytes(SIZE);
    const uint64_t fields[4] = {total, usage, cached, reclaimable};
    for (size_t f = 0; f < 4; ++f)
        for (size_t b = 0; b < 8; ++b)
            bytes[f * 8 + b] = static_cast<char>((fields[f] >> (8 * b)) & 0xFF);
    return bytes;
}

bool Data::fromBytes(const std::vector<char>& bytes, Data& d)
{
    // With a size other than SIZE, false is returned and d is left as it was; the offsets read
    // match those that toBytes writes.
    if (bytes.size() != SIZE)
        return false;
    d.total = readLE64(bytes, 0);
    d.usage = readLE64(bytes, 8);
    d.cached = readLE64(bytes, 16);
    d.reclaimable = readLE64(bytes, 24);
    return true;
}

Unit::~Unit()
{
    // m_eid becomes valid only once some parameter matched, so an event without memory figures
    // stores nothing; fields the event did not carry keep their initial values.
    if (!m_eid.isValid())
        return;
    if (!m_collector) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "Failed to get 'counters_qxp_memory' collector");
        return;
    }
    m_collector->setTvlStatBuffer(m_eid, m_data.toBytes());
}

void Unit::process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid)
{
    if (m_data.set(param, name) == 0)
        m_eid = eid;
}

}  // namespace MemStat

void NetStat::process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid)
{
    // Each traffic parameter is stored as soon as it is read, so of several in one event the last
    // one's buffer is kept.
    if (name != "net.classful.traffic")
        return;
    if (!m_collector) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "Failed to get 'counters_qxp_net' collector");
        return;
    }
    std::vector<char> buffer;
    if (param->getBuffer(buffer) < 0) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return;
    }
    m_collector->setTvlStatBuffer(eid, buffer);
}

IoStat::~IoStat()
{
    // The sum is stored only when some device total was added, as one 8-byte value.
    if (m_collector && m_eid.isValid())
        m_collector->setTvlStatBuffer(m_eid, writeLE64(m_total));
}

void IoStat::process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid)
{
    // A name shorter than 8 characters compares unequal and is skipped. Example:
    // devices.a.read_total of 100 and devices.a.write_total of 50 store 150.
    if (name.compare(0, 8, "devices.") != 0)
        return;
    if (name.find(".read_total") == std::string::npos && name.find(".write_total") == std::string::npos)
        return;
    m_total += static_cast<uint64_t>(param->uint64());
    m_eid = eid;
}

// ---------------------------------------------------------------- collector base

QXPPerformanceClassDataCollectorPrototype::QXPPerformanceClassDataCollectorPrototype(
    const QXPPerformanceCollectorOperatorSP& op, QXPPerformanceClassDataCollectorType type,
    const std::string& className)
    : m_operator(op), m_type(type), m_className(className)
{
    QXL::QXLVocMapSP vocabulary = QXL::vocCacheLocal()->getVocabulary(VOCABULARY);
    if (!vocabulary)
        return;
    // The read is limited to the class's own vocabulary, and the limit is lifted on both exits so
    // later reads of the shared vocabulary see everything.
    vocabulary->setRestrictVocSet(std::set<std::string>{op ? op->vocabularyName(className) : std::string()});
    std::unique_ptr<QXL::QXLVocParameterIterator> it(vocabulary->readCategory(className));
    if (!it || it->firstParameter() != 0) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_WARNING, "Performance collector: can not find counters for '%s' in vocabulary",
                                           QXL::shownText(className).c_str());
        vocabulary->setRestrictVocSet(std::set<std::string>());
        return;
    }
    int index = 0;
    do {
        std::string id;
        // A repeated id takes no index, so the indices stay dense from 0; counterNames and the
        // stats vector rely on this.
        if (it->getID(id) == 0 && m_counterIds.emplace(id, index).second)
            ++index;
    } while (it->nextParameter() == 0);
    vocabulary->setRestrictVocSet(std::set<std::string>());
}

QXPPerformanceClassDataCollectorPrototype::~QXPPerformanceClassDataCollectorPrototype() {}

int QXPPerformanceClassDataCollectorPrototype::counterId(const std::string& name) const
{
    auto it = m_counterIds.find(name);
    return it == m_counterIds.end() ? -1 : it->second;
}

std::vector<std::string> QXPPerformanceClassDataCollectorPrototype::counterNames() const
{
    // Since the indices are dense, every slot of the vector gets a name.
    std::vector<std::string> names(m_counterIds.size());
    for (const auto& counter : m_counterIds)
        names[static_cast<size_t>(counter.second)] = counter.first;
    return names;
}

const QXPVMPerfCache& QXPPerformanceClassDataCollectorPrototype::cache() const
{
    // This requires the operator; the constructor accepts a null one.
    return m_operator->cache();
}

QXL::QXLPerfStat* QXPPerformanceClassDataCollectorPrototype::counter(QXL::QXLPerfCounter& record,
                                                                     const std::string& instance,
                                                                     const std::string& name)
{
    // The instance's record is made and sized to the counter count even for an unknown name, which
    // then returns null for the set functions to ignore.
    QXL::QXLPerfCounter::CountersMap& counters = record.counters[instance];
    counters.stats.resize(m_counterIds.size());
    counters.touch();
    const int id = counterId(name);
    if (id < 0) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "[%s] Unknown counter name: %s", "counter",
                                           QXL::shownText(name).c_str());
        return nullptr;
    }
    return &counters.stats[static_cast<size_t>(id)];
}

void QXPPerformanceClassDataCollectorPrototype::setTvlStatBuffer(const QXL::QXLGUIDBase& eid,
                                                                 const std::vector<char>& buffer)
{
    boost::mutex::scoped_lock guard(m_buffersMutex);
    Buffer& stored = m_buffers[QXL::QXLEID(eid)];
    stored.bytes = buffer;
    // Stamps rise with each store and start at 1, so bufferStamp's 0 means that nothing was ever
    // stored for the VM.
    stored.stamp = ++m_stores;
}

void QXPPerformanceClassDataCollectorPrototype::getTvlStatBuffer(const QXL::QXLGUIDBase& eid,
                                                                 std::vector<char>& buffer) const
{
    boost::mutex::scoped_lock guard(m_buffersMutex);
    auto it = m_buffers.find(QXL::QXLEID(eid));
    // With no buffer for the VM, the output is emptied rather than left as it was.
    if (it == m_buffers.end())
        buffer.clear();
    else
        buffer = it->second.bytes;
}

uint64_t QXPPerformanceClassDataCollectorPrototype::bufferStamp(const QXL::QXLEID& eid) const
{
    boost::mutex::scoped_lock guard(m_buffersMutex);
    auto it = m_buffers.find(eid);
    return it == m_buffers.end() ? 0 : it->second.stamp;
}

void QXPPerformanceClassDataCollectorPrototype::timeoutEvent(long, unsigned int)
{
    long now = 0;
    // A tick that fails the time check, or a collector without an operator, produces nothing.
    if (m_check.checkCurrentTime(now) != 0 || !m_operator)
        return;
    // After disconnect the table is empty and the id is -1, so the tick ends here.
    const int id = m_operator->classId(m_className);
    if (id < 0)
        return;
    // Each VM's record vector holds a slot for every class, and this class writes only its own, at
    // its id.
    const size_t size = static_cast<size_t>(std::max(m_operator->recordsSize(), id + 1));
    const size_t slot = static_cast<size_t>(id);
    // Buffers are looked up only when one was stored since the last tick.
    const uint64_t stores = m_stores.load();
    // When nothing was stored since the last tick, no buffer stamp is looked up, and the VMs' seen
    // state stays as it is.
    const bool stored = stores != m_storesSeen;
    m_storesSeen = stores;
    const unsigned tick = m_ticks++;
    QXL::QXLCollectorCommonPrototype::Values values;
    size_t position = 0;
    for (const auto& info : m_operator->cache()) {
        const size_t at = position++;
        if (info->seen.size() <= slot)
            info->seen.resize(slot + 1);
        QXPVMPerfSeen& seen = info->seen[slot];
        if (stored) {
            const uint64_t stamp = bufferStamp(info->eid);
            if (stamp != seen.buffer) {
                seen.buffer = stamp;
                seen.fills = 0;
            }
        }
        // After two fills with no change, a VM is filled again only when (tick + position) is a
        // multiple of FULL_TICKS; with FULL_TICKS of N, the VM at position 0 is filled at ticks 0,
        // N, 2N and the one at position 1 at N-1, 2N-1, spreading these fills across the VMs.
        if (seen.fills >= 2 && (tick + at) % FULL_TICKS != 0)
            continue;  // filled twice since its last change: the same figures again
        if (seen.fills < 2)
            ++seen.fills;
        std::vector<QXL::QXLPerfCounter>& records = values[info->eid];
        records.resize(size);
        QXL::QXLPerfCounter& record = records[slot];
        record.eid = info->eid;
        record.instance = m_className;
        record.flag = true;
        record.interval.end = static_cast<uint32_t>(now);
        fillCounters(info->vm.get(), info->statistics, record);
    }
    // A VM skipped in this tick has no entry in the values passed on.
    m_operator->putValues(values);
}

// The factory under which the operator is made, registered under the name "qxp_perf".
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPPerformanceCollectorOperator =
    QXL::newOperatorFactory<QXPPerformanceCollectorOperator, 1, 1, 1, true>(
        "qxp_perf", "http://qxp.localdomain/webservices/qxp/4.0.0/qxpperf", 10);

}  // namespace QXP
