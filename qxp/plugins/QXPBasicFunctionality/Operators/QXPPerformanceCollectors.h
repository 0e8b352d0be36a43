// The five counter-class collectors of "qxp_perf": CPU, disk quota, memory,
// network and system counters of each cached VM. Two keep the previous sample
// of each VM to report differences; three read the statistics-event buffers
// the event units stored (docs/performance-collector.md).
#pragma once

#include "QXPPerformanceCollectorOperator.h"

#include <QXL/QXLValueTypes.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QXP {

// The component the performance collectors log under (also where a test
// program compiles them).
constexpr char kPerformanceComponent[] = "QXPBasicFunctionality";

// Little-endian reads of a statistics buffer; the caller checks the size.
uint64_t readLE64(const std::vector<char>& bytes, size_t offset);
uint32_t readLE32(const std::vector<char>& bytes, size_t offset);
std::vector<char> writeLE64(uint64_t value);

// "counters_qxp_cpu", instance "0": the first CPU's figures and their shares
// since the previous tick.
class QXPCPUPerformanceCollector : public QXPPerformanceClassDataCollectorPrototype {
public:
    using QXPPerformanceClassDataCollectorPrototype::QXPPerformanceClassDataCollectorPrototype;
    void fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics> statistics,
                      QXL::QXLPerfCounter& record) override;

private:
    std::map<QXL::QXLEID, QXL::QXLCPULoad> m_previous;  // system, user, 0, idle
};

// "counters_qxp_quota", instance "HDD": the enabled hard disks' sizes and the
// bytes read and written since the previous tick.
class QXPDiskPerformanceCollector : public QXPPerformanceClassDataCollectorPrototype {
public:
    using QXPPerformanceClassDataCollectorPrototype::QXPPerformanceClassDataCollectorPrototype;
    void fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics> statistics,
                      QXL::QXLPerfCounter& record) override;

private:
    std::map<QXL::QXLEID, uint64_t> m_previous;
};

// "counters_qxp_memory", the empty instance: RAM and swap of a running VM,
// the guest's own figures when an event gave them.
class QXPMemoryPerformanceCollector : public QXPPerformanceClassDataCollectorPrototype {
public:
    using QXPPerformanceClassDataCollectorPrototype::QXPPerformanceClassDataCollectorPrototype;
    void fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics> statistics,
                      QXL::QXLPerfCounter& record) override;
};

// "counters_qxp_net", instances "0" to "15": the traffic classes' counters as
// the last event gave them.
class QXPNetworkPerformanceCollector : public QXPPerformanceClassDataCollectorPrototype {
public:
    using QXPPerformanceClassDataCollectorPrototype::QXPPerformanceClassDataCollectorPrototype;
    void fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics> statistics,
                      QXL::QXLPerfCounter& record) override;
};

// "counters_qxp_system", the empty instance: the guest's uptime and users.
class QXPSystemPerformanceCollector : public QXPPerformanceClassDataCollectorPrototype {
public:
    using QXPPerformanceClassDataCollectorPrototype::QXPPerformanceClassDataCollectorPrototype;
    void fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics> statistics,
                      QXL::QXLPerfCounter& record) override;
};

}  // namespace QXP
