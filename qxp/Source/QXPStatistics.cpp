/*
 * Copies one statistics snapshot, reached through the SDK handle that QXPStatistics holds, into
 * plain records. A reader either fills one record through a Fields chain or fills a list through
 * readList. A Fields chain calls the SDK getters in the written order and skips every getter after
 * the first one that fails. readList asks the SDK for an item count, fetches each item's handle by
 * index and passes it to a per-record fill function. Disks nest a second readList for their
 * partitions, and every path returns the first negative result it meets.
 */
#include "QXPStatistics.h"

#include "QXPSDK.h"

#include <algorithm>

namespace QXP {

namespace {

// Reads fields of one SDK object in order, up to the first failure.
class Fields {
public:
    // Every read of the chain uses this object handle; Fields keeps it as a raw handle and never
    // releases it.
    explicit Fields(TVL_HANDLE object) : m_object(object) {}

    // Skips the getter once an earlier read failed, so the title given with the first failure is
    // the one reported. Returns itself so that calls chain, as in Fields(h).read(a, ...).read(b,
    // ...).result().
    template <class T, class Getter>
    Fields& read(T& value, Getter getter, const char* title) {
        if (m_result >= 0)
            m_result = SDK.propertyFromSDK(value, getter, m_object, title);
        return *this;
    }
    // Turns every non-negative SDK result into 0, so callers see either 0 or the first negative
    // code.
    TVL_RESULT result() const { return m_result < 0 ? m_result : 0; }

private:
    TVL_HANDLE m_object;
    // Starts as success, becomes negative at the first failing read and keeps that value from then
    // on.
    TVL_RESULT m_result = 0;
};

// Signatures of the SDK's list getters: one gives a list's item count, the other gives the handle
// of the item at an index.
typedef TVL_RESULT (*CountGetter)(TVL_HANDLE, TVL_UINT32*);
typedef TVL_RESULT (*ItemGetter)(TVL_HANDLE, TVL_UINT32, TVL_HANDLE*);

// Clears the list, sizes it to the item count and fills one record per item
// with `fill(itemHandle, record)`, stopping at the first failure.
template <class Record, class Fill>
TVL_RESULT readList(TVL_HANDLE parent, std::vector<Record>& list, CountGetter count, ItemGetter item,
                    const char* title, Fill fill) {
    // Clearing first means a failed count read leaves an empty list instead of records from an
    // earlier call.
    list.clear();
    TVL_UINT32 n = 0;
    TVL_RESULT result = SDK.propertyFromSDK(n, count, parent, title);
    if (result < 0)
        return result;
    // The count comes from outside: never allocate more than the SDK may hand over.
    list.resize(std::min(n, QXPSDK::MAX_SDK_LIST_ITEMS));
    // The loop is bounded by the clamped size, not by n. With a count above
    // QXPSDK::MAX_SDK_LIST_ITEMS, only the first that many items are read, and the rest are left
    // out without an error.
    for (TVL_UINT32 i = 0; i < list.size(); ++i) {
        // A fresh holder is made for each item, and the item getter writes that item's handle into
        // it.
        QXPHandleSP itemHandle = QXPHandle::create(nullptr, false);
        result = checkTvlResult(item(parent, i, itemHandle->handlePtr()), title);
        if (result < 0)
            return result;
        // Example: with a count of 4 and a fill that fails at index 2, the list keeps 4 records.
        // Records 0 and 1 are filled, record 2 is filled up to its failing field, and record 3
        // keeps its defaults.
        result = fill(itemHandle->handle(), list[i]);
        if (result < 0)
            return result;
    }
    return 0;
}

// Reads the name, then used space, then free space; the first getter that fails ends the chain.
TVL_RESULT readPartition(TVL_HANDLE h, QXPPartitionStatistics& p) {
    return Fields(h)
        .read(p.systemName, SDK.TvlStatDiskPart_GetSystemName, "Can't get partition name statistics.")
        .read(p.usedSpace, SDK.TvlStatDiskPart_GetUsageDiskSpace, "Can't get used partition disk space statistics.")
        .read(p.freeSpace, SDK.TvlStatDiskPart_GetFreeDiskSpace, "Can't get free partition disk space statistics.")
        .result();
}

TVL_RESULT readDisk(TVL_HANDLE h, QXPDiskStatistics& d) {
    const TVL_RESULT result =
        Fields(h)
            .read(d.systemName, SDK.TvlStatDisk_GetSystemName, "Can't get disk name statistics.")
            .read(d.usedSpace, SDK.TvlStatDisk_GetUsageDiskSpace, "Can't get used disk space statistics.")
            .read(d.freeSpace, SDK.TvlStatDisk_GetFreeDiskSpace, "Can't get free disk space statistics.")
            .result();
    // Partitions are read only when all of the disk's own fields were read.
    if (result < 0)
        return result;
    // A failing partition also ends the outer disk list at this disk, because its result passes up
    // through readDisk.
    return readList(h, d.partitions, SDK.TvlStatDisk_GetPartsStatsCount, SDK.TvlStatDisk_GetPartStat,
                    "Can't get partitions statistics.", readPartition);
}

}  // namespace

// Dispatcher uptime is not read when reading OS uptime fails.
TVL_RESULT QXPStatistics::getSystemStatistics(QXPSystemStatistics& s) const {
    return Fields(m_handle->handle())
        .read(s.osUptime, SDK.TvlStat_GetOsUptime, "Can't get OS uptime statistics.")
        .read(s.dispatcherUptime, SDK.TvlStat_GetDispUptime, "Can't get dispatcher uptime statistics.")
        .result();
}

// When a read fails, that field and every later field of s keep the values they held on entry.
TVL_RESULT QXPStatistics::getMemoryStatistics(QXPMemoryStatistics& s) const {
    return Fields(m_handle->handle())
        .read(s.totalRam, SDK.TvlStat_GetTotalRamSize, "Can't get total memory statistics.")
        .read(s.usedRam, SDK.TvlStat_GetUsageRamSize, "Can't get used memory statistics.")
        .read(s.freeRam, SDK.TvlStat_GetFreeRamSize, "Can't get free memory statistics.")
        .read(s.totalSwap, SDK.TvlStat_GetTotalSwapSize, "Can't get total swap size statistics.")
        .read(s.usedSwap, SDK.TvlStat_GetUsageSwapSize, "Can't get used swap size statistics.")
        .read(s.freeSwap, SDK.TvlStat_GetFreeSwapSize, "Can't get free swap size statistics.")
        .result();
}

// For each CPU item, the lambda builds its own Fields chain on the item handle that readList
// passes it.
TVL_RESULT QXPStatistics::getCPUStatistics(std::vector<QXPCPUStatistics>& list) const {
    return readList(m_handle->handle(), list, SDK.TvlStat_GetCpusStatsCount, SDK.TvlStat_GetCpuStat,
                    "Can't get CPU statistics.", [](TVL_HANDLE h, QXPCPUStatistics& c) {
                        return Fields(h)
                            .read(c.cpuUsage, SDK.TvlStatCpu_GetCpuUsage, "Can't get CPU usage statistics.")
                            .read(c.totalTime, SDK.TvlStatCpu_GetTotalTime, "Can't get CPU total time statistics.")
                            .read(c.systemTime, SDK.TvlStatCpu_GetSystemTime, "Can't get CPU system time statistics.")
                            .read(c.userTime, SDK.TvlStatCpu_GetUserTime, "Can't get CPU user time statistics.")
                            .result();
                    });
}

// Each process item has twelve fields; the first getter that fails stops both this record and the
// whole list.
TVL_RESULT QXPStatistics::getProcessStatistics(std::vector<QXPProcessStatistics>& list) const {
    return readList(
        m_handle->handle(), list, SDK.TvlStat_GetProcsStatsCount, SDK.TvlStat_GetProcStat,
        "Can't get processes statistics.", [](TVL_HANDLE h, QXPProcessStatistics& p) {
            return Fields(h)
                .read(p.commandName, SDK.TvlStatProc_GetCommandName, "Can't get process name statistics.")
                .read(p.ownerUserName, SDK.TvlStatProc_GetOwnerUserName, "Can't get process owner name statistics.")
                .read(p.processId, SDK.TvlStatProc_GetId, "Can't get process id statistics.")
                .read(p.state, SDK.TvlStatProc_GetState, "Can't get process state statistics.")
                .read(p.startTime, SDK.TvlStatProc_GetStartTime, "Can't get process start time statistics.")
                .read(p.totalTime, SDK.TvlStatProc_GetTotalTime, "Can't get process total time statistics.")
                .read(p.systemTime, SDK.TvlStatProc_GetSystemTime, "Can't get process system time statistics.")
                .read(p.userTime, SDK.TvlStatProc_GetUserTime, "Can't get process user time statistics.")
                .read(p.totalMemoryUsage, SDK.TvlStatProc_GetTotalMemUsage,
                      "Can't get process total used memory statistics.")
                .read(p.realMemoryUsage, SDK.TvlStatProc_GetRealMemUsage,
                      "Can't get process used real memory statistics.")
                .read(p.virtualMemoryUsage, SDK.TvlStatProc_GetVirtMemUsage,
                      "Can't get process used virtual memory statistics.")
                .read(p.cpuUsage, SDK.TvlStatProc_GetCpuUsage, "Can't get process cpu usage statistics.")
                .result();
        });
}

// Reads two levels of lists, because readDisk fills each disk's partitions after its own fields.
TVL_RESULT QXPStatistics::getDiskStatistics(std::vector<QXPDiskStatistics>& list) const {
    return readList(m_handle->handle(), list, SDK.TvlStat_GetDisksStatsCount, SDK.TvlStat_GetDiskStat,
                    "Can't get disks statistics.", readDisk);
}

// Each user record is read as name, service, host and then session time.
TVL_RESULT QXPStatistics::getUserStatistics(std::vector<QXPUserStatistics>& list) const {
    return readList(m_handle->handle(), list, SDK.TvlStat_GetUsersStatsCount, SDK.TvlStat_GetUserStat,
                    "Can't get user statistics.", [](TVL_HANDLE h, QXPUserStatistics& u) {
                        return Fields(h)
                            .read(u.userName, SDK.TvlStatUser_GetUserName, "Can't get user name statistics.")
                            .read(u.serviceName, SDK.TvlStatUser_GetServiceName,
                                  "Can't get user service name statistics.")
                            .read(u.hostName, SDK.TvlStatUser_GetHostName, "Can't get user host name statistics.")
                            .read(u.sessionTime, SDK.TvlStatUser_GetSessionTime,
                                  "Can't get user session time statistics.")
                            .result();
                    });
}

// Each interface record is read as its name, then input size and count, then output size and
// count.
TVL_RESULT QXPStatistics::getNetInterfaceStatistics(std::vector<QXPNetInterfaceStatistics>& list) const {
    return readList(m_handle->handle(), list, SDK.TvlStat_GetIfacesStatsCount, SDK.TvlStat_GetIfaceStat,
                    "Can't get network interfaces statistics.", [](TVL_HANDLE h, QXPNetInterfaceStatistics& n) {
                        return Fields(h)
                            .read(n.systemName, SDK.TvlStatIface_GetSystemName,
                                  "Can't get network interface name statistics.")
                            .read(n.inputDataSize, SDK.TvlStatIface_GetInDataSize,
                                  "Can't get network interface input data size statistics.")
                            .read(n.inputPacketCount, SDK.TvlStatIface_GetInPkgsCount,
                                  "Can't get network interface input packages count statistics.")
                            .read(n.outputDataSize, SDK.TvlStatIface_GetOutDataSize,
                                  "Can't get network interface output data size statistics.")
                            .read(n.outputPacketCount, SDK.TvlStatIface_GetOutPkgsCount,
                                  "Can't get network interface output packages count statistics.")
                            .result();
                    });
}

}  // namespace QXP
