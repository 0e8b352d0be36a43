// Statistics snapshots of the host or of one VM, copied into plain records.
#pragma once

#include "QXPHandle.h"

#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace QXP {

// Figures keep the SDK's units; 64-bit unsigned SDK values are held signed.
struct QXPSystemStatistics {
    long long osUptime = 0;
    long long dispatcherUptime = 0;
};

struct QXPMemoryStatistics {
    long long totalRam = 0, usedRam = 0, freeRam = 0;
    long long totalSwap = 0, usedSwap = 0, freeSwap = 0;
};

struct QXPCPUStatistics {
    int cpuUsage = 0;
    long long totalTime = 0, systemTime = 0, userTime = 0;
};

struct QXPProcessStatistics {
    std::string commandName;
    int processId = 0;
    std::string ownerUserName;
    long long totalMemoryUsage = 0, realMemoryUsage = 0, virtualMemoryUsage = 0;
    long long startTime = 0, totalTime = 0, systemTime = 0, userTime = 0;
    int cpuUsage = 0;
    TVL_PROCESS_STATE_TYPE state = 4;
};

struct QXPPartitionStatistics {
    std::string systemName;
    long long usedSpace = 0, freeSpace = 0;
};

struct QXPDiskStatistics {
    std::string systemName;
    long long usedSpace = 0, freeSpace = 0;
    std::vector<QXPPartitionStatistics> partitions;
};

struct QXPUserStatistics {
    std::string userName, serviceName, hostName;
    long long sessionTime = 0;
};

struct QXPNetInterfaceStatistics {
    std::string systemName;
    long long inputDataSize = 0, inputPacketCount = 0, outputDataSize = 0, outputPacketCount = 0;
};

// One statistics snapshot; keeps its SDK handle alive. Each reader returns 0
// or the first failing SDK result (with the error text set); what was read
// before a failure stays filled. One request at a time uses a snapshot.
class QXPStatistics : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPStatistics(QXPHandleSP handle) : m_handle(handle) {}

    TVL_RESULT getSystemStatistics(QXPSystemStatistics& statistics) const;
    TVL_RESULT getMemoryStatistics(QXPMemoryStatistics& statistics) const;
    // The lists are cleared, sized to the count the SDK gives (at most
    // QXPSDK::MAX_SDK_LIST_ITEMS) and filled up to the first failure; the
    // remaining records keep their defaults.
    TVL_RESULT getCPUStatistics(std::vector<QXPCPUStatistics>& statistics) const;
    TVL_RESULT getProcessStatistics(std::vector<QXPProcessStatistics>& statistics) const;
    TVL_RESULT getDiskStatistics(std::vector<QXPDiskStatistics>& statistics) const;
    TVL_RESULT getUserStatistics(std::vector<QXPUserStatistics>& statistics) const;
    TVL_RESULT getNetInterfaceStatistics(std::vector<QXPNetInterfaceStatistics>& statistics) const;

private:
    QXPHandleSP m_handle;
};

typedef boost::shared_ptr<QXPStatistics> QXPStatisticsSP;

}  // namespace QXP
