// The performance collector operator "qxp_perf": it keeps a server session of
// its own, a cache of the server's VMs with one statistics snapshot each
// (brought up to date on every "refresh" tick), subscribes every VM to the server's
// performance-statistics events and stores what those events carry per VM in
// the collector of the counter class it belongs to. Five collectors
// (QXPPerformanceCollectors.h), each a timer of the agent's event loop, turn
// the cache and the stored event data into counter records, which the
// framework's collector base posts as reports.
//
// Work follows what changed, not the number of VMs: a refresh lists every VM
// only when it must (the first one, after a new login, when the last one
// could not list or read every VM); otherwise it reads again the snapshots of
// the cached VMs that sent an event since (a running guest sends its
// statistics every few seconds; a stopped VM's snapshot does not change
// without an event), and asks the server by id for the others named (a VM
// created, registered or received: added; deleted or unregistered: dropped).
// A collector fills the record of a VM when
// its snapshot or its statistics buffer is new, once more after that (the
// figures "since the previous tick" fall back to 0), and every VM at least
// once every FULL_TICKS ticks, spread over the ticks; the records it did not
// fill are left out of the tick's reports.
//
// Threads: the event loop runs the refresh tick and every collector tick;
// SDK callback threads run handleEvent under the operator's lock. The class
// table is read and changed only under that lock.
#pragma once

#include "QXPEvent.h"
#include "QXPServer.h"
#include "QXPStatistics.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLCollectorCommon.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLValueTypes.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace QXP {

class QXPPerformanceCollectorOperator;
class QXPPerformanceClassDataCollectorPrototype;
class QXPStat;
typedef boost::intrusive_ptr<QXPPerformanceCollectorOperator> QXPPerformanceCollectorOperatorSP;
typedef boost::intrusive_ptr<QXPPerformanceClassDataCollectorPrototype> QXPPerformanceClassDataCollectorSP;
typedef int QXPPerformanceClassDataCollectorType;

// One VM of the cache.
// What one collector last did with a cache entry.
struct QXPVMPerfSeen {
    uint64_t buffer = 0;  // the stamp of the statistics buffer it read (0: none)
    int fills = 0;        // fills since the entry or the buffer was new, up to 2
};

struct QXPVMPerfCacheVMInfo {
    QXL::QXLEID eid;                              // from the VM's uuid
    boost::shared_ptr<QXPStatistics> statistics;  // taken when the entry was made
    QXPVirtualMachineSP vm;
    // By class id; only the collectors' ticks (the event-loop thread) touch it.
    std::vector<QXPVMPerfSeen> seen;
};

// The server's VMs as the last refresh tick saw them.
class QXPVMPerfCache : public std::vector<boost::shared_ptr<QXPVMPerfCacheVMInfo>> {
public:
    typedef QXPVMPerfCacheVMInfo VMInfo;
    QXPVMPerfCache* operator->() { return this; }
    const QXPVMPerfCache* operator->() const { return this; }
};

// Setters of one counter value; a null counter is ignored.
void setIntPerfValue(QXL::QXLPerfStat* stat, long long value);
void setFloatPerfValue(QXL::QXLPerfStat* stat, double value);

class QXPPerformanceCollectorOperator : public QXL::QXLCollectorCommonPrototype, public QXPEventHandler {
public:
    // The name of the refresh time-out ("refresh", 20 seconds).
    static const std::string TIMEOUT;

    // One entry of the class table.
    struct DataCollector {
        QXPPerformanceClassDataCollectorSP collector;
        int classId = -1;
        std::string vocabularyName;
    };

    QXPPerformanceCollectorOperator();
    ~QXPPerformanceCollectorOperator() override;

    // Starts the SDK, reads the vocabulary, creates the collectors, then the
    // framework's periodic start and reconfigure().
    void initAll() override;
    // Stops the refresh tick and every collector, ends the event
    // registration, empties the class table, then the framework's disconnect.
    void disconnect(QXL::QXLAccesserSP accesser) override;
    // Reads the SDK wait times and (once initAll succeeded) re-arms the
    // refresh tick with the "refresh" time-out; before that it only stores
    // the wait times.
    int reconfigure() override;
    // The refresh tick: brings the VM cache up to date.
    void timeoutEvent(long now, unsigned int late) override;
    int setPeriod(const std::string& className, int period) override;
    std::vector<std::string> counterNames(const std::string& className) const override;
    TVL_RESULT handleEvent(const QXPEvent& event) override;

    void readVocabulary();
    void readVocabulary(const std::string& functionalType);
    int classId(const std::string& className) const;
    std::string vocabularyName(const std::string& className) const;
    int classesCount() const;
    // The size of a per-VM record vector: the largest class id + 1.
    int recordsSize() const;
    void addCollector(const QXPPerformanceClassDataCollectorSP& collector, long period);
    // The collector of a class, or empty.
    QXPPerformanceClassDataCollectorSP collector(const std::string& className) const;

    // The operator's own session, created, registered and logged in when it
    // is not connected (then all VMs are subscribed).
    QXPServer& localServer();
    // Hands every parameter of the event, fetched and named once, to each
    // unit in turn.
    int processStats(const QXPEvent& event, const QXL::QXLEID& eid, QXPStat* const* units, size_t count);
    void subscribeToVmStat(const QXL::QXLEIDList& ids);
    void subscribeToVmStat(const QXPVirtualMachineSP& vm);

    const QXPVMPerfCache& cache() const { return m_cache; }

private:
    void unregisterEvents();
    // The VM named by an event changed (any thread); lookUp: the event may
    // have taken it off the server (deleted, unregistered).
    void changed(const QXL::QXLEID& eid, bool lookUp);
    // Lists every VM and makes the cache afresh; false (and the next refresh
    // lists again) when the list failed.
    bool rebuild(QXPServer& server);
    // Brings the entries of these VMs up to date: a cached VM's snapshot is
    // read again; a VM the cache does not hold, one in `lookups` and one whose
    // snapshot could not be read are asked for by id, added (last) when the
    // server has them as VMs and dropped otherwise. False when a lookup or a
    // read failed: only a listing is certain then.
    bool update(QXPServer& server, const std::set<QXL::QXLEID>& ids, std::set<QXL::QXLEID> lookups);
    // A cache entry of the VM with a new snapshot, or empty when its uuid or
    // snapshot cannot be read.
    boost::shared_ptr<QXPVMPerfCacheVMInfo> readEntry(const QXPVirtualMachineSP& vm);

    QXPVMPerfCache m_cache;
    std::map<QXL::QXLEID, size_t> m_positions;  // cache entry of each VM; event-loop thread
    std::mutex m_changesMutex;
    std::set<QXL::QXLEID> m_changes;  // VMs named by events since the last refresh
    std::set<QXL::QXLEID> m_lookups;  // those of them to ask the server for by id
    bool m_rebuild = true;            // the next refresh lists every VM; under m_changesMutex
    std::map<std::string, DataCollector> m_classes;  // under m_lock
    boost::shared_ptr<QXPServer> m_server;
    QXL::QXLLock m_lock;  // event deliveries, the class table, the session's (re)login
    bool m_registered = false;  // in the handler set; under m_lock
    bool m_started = false;     // initAll succeeded; under m_lock
    int m_armedRefresh = 0;     // the refresh tick's period in seconds, 0: not armed; under m_lock
};

// The statistics event units: each takes the parameters of one event that
// belong to its counter class and stores them in the class's collector.
class QXPStat {
public:
    virtual ~QXPStat() {}
    // One parameter of the event and its name (read once for every unit).
    virtual void process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid) = 0;
};

namespace MemStat {

// The memory buffer: four unsigned 64-bit fields in bytes, stored and read
// back as 32 raw bytes.
class Data {
public:
    static const size_t SIZE = 32;
    // 0 when the parameter (named `name`) was one of the four memory figures
    // (mebibytes, stored as bytes), 1 otherwise.
    int set(const QXPEventParamSP& param, const std::string& name);
    uint64_t getTotal() const { return total; }
    // The usage, or the reclaimable memory when the usage is 0.
    uint64_t getUsage() const { return usage != 0 ? usage : reclaimable; }
    uint64_t getCached() const { return cached; }
    std::vector<char> toBytes() const;
    // false (and d untouched) when the buffer is not exactly SIZE bytes.
    static bool fromBytes(const std::vector<char>& bytes, Data& d);

    uint64_t total = 0, usage = 0, cached = 0, reclaimable = 0;
};

class Unit : public QXPStat {
public:
    explicit Unit(const QXPPerformanceClassDataCollectorSP& collector) : m_collector(collector) {}
    ~Unit() override;
    void process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid) override;

private:
    QXPPerformanceClassDataCollectorSP m_collector;
    Data m_data;
    QXL::QXLEID m_eid;
};

}  // namespace MemStat

class NetStat : public QXPStat {
public:
    // The classful traffic buffer's size and layout.
    static const size_t SIZE = 384;
    explicit NetStat(const QXPPerformanceClassDataCollectorSP& collector) : m_collector(collector) {}
    void process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid) override;

private:
    QXPPerformanceClassDataCollectorSP m_collector;
};

class IoStat : public QXPStat {
public:
    static const size_t SIZE = 8;
    explicit IoStat(const QXPPerformanceClassDataCollectorSP& collector) : m_collector(collector) {}
    ~IoStat() override;
    void process(const QXPEventParamSP& param, const std::string& name, const QXL::QXLEID& eid) override;

private:
    QXPPerformanceClassDataCollectorSP m_collector;
    uint64_t m_total = 0;
    QXL::QXLEID m_eid;
};

// The base of the five counter-class collectors: a timer of the operator's
// event loop that fills one counter record per cached VM and hands them to
// the operator's putValues.
class QXPPerformanceClassDataCollectorPrototype : public QXL::QXLTimeoutHandlerPrototype {
public:
    // Every cached VM's record is filled at least once in this many ticks
    // (an hour at the default period of 20 s).
    static const unsigned FULL_TICKS = 180;

    QXPPerformanceClassDataCollectorPrototype(const QXPPerformanceCollectorOperatorSP& op,
                                              QXPPerformanceClassDataCollectorType type,
                                              const std::string& className);
    ~QXPPerformanceClassDataCollectorPrototype() override;

    void timeoutEvent(long now, unsigned int late) override;
    virtual void fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics> statistics,
                              QXL::QXLPerfCounter& record) = 0;

    const std::string& className() const { return m_className; }
    int counterId(const std::string& name) const;
    // The counter names by id.
    std::vector<std::string> counterNames() const;
    const QXPVMPerfCache& cache() const;
    // The value of a counter of the record's instance, or null (logged) when
    // the class has no counter of that name.
    QXL::QXLPerfStat* counter(QXL::QXLPerfCounter& record, const std::string& instance, const std::string& name);

    void setTvlStatBuffer(const QXL::QXLGUIDBase& eid, const std::vector<char>& buffer);
    void getTvlStatBuffer(const QXL::QXLGUIDBase& eid, std::vector<char>& buffer) const;
    // The stamp of the buffer of eid: renewed by every store; 0 when none.
    uint64_t bufferStamp(const QXL::QXLEID& eid) const;

protected:
    QXPPerformanceCollectorOperatorSP m_operator;
    const QXPPerformanceClassDataCollectorType m_type;
    const std::string m_className;
    std::map<std::string, int> m_counterIds;
    QXL::QXLCollectorCommonPrototype::TimeoutCheck m_check{1};
    mutable boost::mutex m_buffersMutex;
    struct Buffer {
        std::vector<char> bytes;
        uint64_t stamp = 0;
    };
    std::map<QXL::QXLEID, Buffer> m_buffers;
    std::atomic<uint64_t> m_stores{0};  // buffers stored so far: the last store's stamp
    uint64_t m_storesSeen = 0;          // m_stores when the last tick began
    unsigned m_ticks = 0;               // ticks that ran
};

extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPPerformanceCollectorOperator;

}  // namespace QXP
