// Exported functions of statistics: snapshots of the host and of one VM with
// their CPUs, memory and swap, processes, disks with partitions, user
// sessions and network interfaces.
#include "api_util.h"
#include "perf_feed.h"

using namespace tvlsim;

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetStatistics(TVL_HANDLE hServer) {
  // The host statistics are read from the connected host's server when the job runs.
  return TVLSIM_SESSION_JOB(TvlSrv_GetStatistics, hServer, [](JobRun& run, Session&, const HostSP& host) {
    // The result object wraps those statistics, and the TvlStat_ getters below read it.
    run.succeed(resultOf(std::make_shared<StatisticsObject>(host->server().statistics(""))));
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_GetStatistics(TVL_HANDLE hVm) {
  return TVLSIM_START(TvlVm_GetStatistics, [&]() -> TVL_HANDLE {
    // The VM handle is resolved before any job starts; a handle that is not a live VM returns a
    // null job handle.
    VmObjectSP vm = Simulator::get().find<VmObject>(hVm, THT_VIRTUAL_MACHINE);
    if (!vm)
      return nullptr;
    // The job captures the VM's session and uuid, not the VM object. The VM is found again by uuid
    // on the host when the job runs.
    const SessionSP session = vm->session();
    const std::string uuid = vm->uuid();
    return Simulator::get().startJob(TVLSIM_FN(TvlVm_GetStatistics), EventScope{session->host(), session, uuid},
                                     [session, uuid](JobRun& run) {
                                       // The connection is checked when the job runs, not when it
                                       // is started, so a logoff in between makes the job fail as
                                       // not connected.
                                       HostSP host = session->connectedHost();
                                       if (!host)
                                         return run.fail(TVL_ERR_NOT_CONNECTED_TO_SERVER, {});
                                       // A VM that is no longer on the host fails the job with its
                                       // uuid as the parameter.
                                       if (!host->findVm(uuid, nullptr))
                                         return run.failWithParameters(TVL_ERR_VM_UUID_NOT_FOUND, {uuid});
                                       Statistics stats = host->server().statistics(uuid);
                                       // When the server keeps no statistics of its own for this
                                       // VM, `perfOverlay` gets the statistics just read and the
                                       // host to fill them from before the result is made.
                                       if (!host->server().hasStatistics(uuid))
                                         perfOverlay(host, uuid, stats);
                                       // The statistics are moved into the result object, so
                                       // `stats` must not be used after this.
                                       run.succeed(resultOf(std::make_shared<StatisticsObject>(std::move(stats))));
                                     });
  });
}

// Sizes and times are returned as 64-bit values read from the snapshot's `data`. The five list
// getter pairs below count and index the snapshot's own CPU, interface, user, disk and process
// lists.
TVLSIM_VALUE_GETTER(TvlStat_GetTotalRamSize, StatisticsObject, TVL_UINT64, o.data.totalRam)
TVLSIM_VALUE_GETTER(TvlStat_GetUsageRamSize, StatisticsObject, TVL_UINT64, o.data.usedRam)
TVLSIM_VALUE_GETTER(TvlStat_GetFreeRamSize, StatisticsObject, TVL_UINT64, o.data.freeRam)
TVLSIM_VALUE_GETTER(TvlStat_GetTotalSwapSize, StatisticsObject, TVL_UINT64, o.data.totalSwap)
TVLSIM_VALUE_GETTER(TvlStat_GetUsageSwapSize, StatisticsObject, TVL_UINT64, o.data.usedSwap)
TVLSIM_VALUE_GETTER(TvlStat_GetFreeSwapSize, StatisticsObject, TVL_UINT64, o.data.freeSwap)
TVLSIM_VALUE_GETTER(TvlStat_GetOsUptime, StatisticsObject, TVL_UINT64, o.data.osUptime)
TVLSIM_VALUE_GETTER(TvlStat_GetDispUptime, StatisticsObject, TVL_UINT64, o.data.dispUptime)
TVLSIM_LIST_GETTERS(TvlStat_GetCpusStatsCount, TvlStat_GetCpuStat, StatisticsObject, o.cpus)
TVLSIM_LIST_GETTERS(TvlStat_GetIfacesStatsCount, TvlStat_GetIfaceStat, StatisticsObject, o.ifaces)
TVLSIM_LIST_GETTERS(TvlStat_GetUsersStatsCount, TvlStat_GetUserStat, StatisticsObject, o.users)
TVLSIM_LIST_GETTERS(TvlStat_GetDisksStatsCount, TvlStat_GetDiskStat, StatisticsObject, o.disks)
TVLSIM_LIST_GETTERS(TvlStat_GetProcsStatsCount, TvlStat_GetProcStat, StatisticsObject, o.procs)

TVLSIM_VALUE_GETTER(TvlStatCpu_GetCpuUsage, CpuStatObject, TVL_UINT32, o.data.usage)
TVLSIM_VALUE_GETTER(TvlStatCpu_GetTotalTime, CpuStatObject, TVL_UINT64, o.data.totalTime)
TVLSIM_VALUE_GETTER(TvlStatCpu_GetUserTime, CpuStatObject, TVL_UINT64, o.data.userTime)
TVLSIM_VALUE_GETTER(TvlStatCpu_GetSystemTime, CpuStatObject, TVL_UINT64, o.data.systemTime)

TVLSIM_TEXT_GETTER(TvlStatIface_GetSystemName, IfaceStatObject, o.data.name)
TVLSIM_VALUE_GETTER(TvlStatIface_GetInDataSize, IfaceStatObject, TVL_UINT64, o.data.inBytes)
TVLSIM_VALUE_GETTER(TvlStatIface_GetOutDataSize, IfaceStatObject, TVL_UINT64, o.data.outBytes)
TVLSIM_VALUE_GETTER(TvlStatIface_GetInPkgsCount, IfaceStatObject, TVL_UINT64, o.data.inPackets)
TVLSIM_VALUE_GETTER(TvlStatIface_GetOutPkgsCount, IfaceStatObject, TVL_UINT64, o.data.outPackets)

TVLSIM_TEXT_GETTER(TvlStatUser_GetUserName, UserStatObject, o.data.user)
TVLSIM_TEXT_GETTER(TvlStatUser_GetServiceName, UserStatObject, o.data.service)
TVLSIM_TEXT_GETTER(TvlStatUser_GetHostName, UserStatObject, o.data.host)
TVLSIM_VALUE_GETTER(TvlStatUser_GetSessionTime, UserStatObject, TVL_UINT64, o.data.sessionTime)

TVLSIM_TEXT_GETTER(TvlStatDisk_GetSystemName, DiskStatObject, o.data.name)
TVLSIM_VALUE_GETTER(TvlStatDisk_GetUsageDiskSpace, DiskStatObject, TVL_UINT64, o.data.used)
TVLSIM_VALUE_GETTER(TvlStatDisk_GetFreeDiskSpace, DiskStatObject, TVL_UINT64, o.data.free)
TVLSIM_LIST_GETTERS(TvlStatDisk_GetPartsStatsCount, TvlStatDisk_GetPartStat, DiskStatObject, o.parts)

TVLSIM_TEXT_GETTER(TvlStatDiskPart_GetSystemName, PartStatObject, o.data.name)
TVLSIM_VALUE_GETTER(TvlStatDiskPart_GetUsageDiskSpace, PartStatObject, TVL_UINT64, o.data.used)
TVLSIM_VALUE_GETTER(TvlStatDiskPart_GetFreeDiskSpace, PartStatObject, TVL_UINT64, o.data.free)

TVLSIM_TEXT_GETTER(TvlStatProc_GetCommandName, ProcStatObject, o.data.command)
TVLSIM_VALUE_GETTER(TvlStatProc_GetId, ProcStatObject, TVL_UINT32, o.data.id)
TVLSIM_TEXT_GETTER(TvlStatProc_GetOwnerUserName, ProcStatObject, o.data.owner)
TVLSIM_VALUE_GETTER(TvlStatProc_GetTotalMemUsage, ProcStatObject, TVL_UINT64, o.data.totalMem)
TVLSIM_VALUE_GETTER(TvlStatProc_GetRealMemUsage, ProcStatObject, TVL_UINT64, o.data.realMem)
TVLSIM_VALUE_GETTER(TvlStatProc_GetVirtMemUsage, ProcStatObject, TVL_UINT64, o.data.virtMem)
TVLSIM_VALUE_GETTER(TvlStatProc_GetStartTime, ProcStatObject, TVL_UINT64, o.data.startTime)
TVLSIM_VALUE_GETTER(TvlStatProc_GetTotalTime, ProcStatObject, TVL_UINT64, o.data.totalTime)
TVLSIM_VALUE_GETTER(TvlStatProc_GetUserTime, ProcStatObject, TVL_UINT64, o.data.userTime)
TVLSIM_VALUE_GETTER(TvlStatProc_GetSystemTime, ProcStatObject, TVL_UINT64, o.data.systemTime)
TVLSIM_VALUE_GETTER(TvlStatProc_GetState, ProcStatObject, TVL_PROCESS_STATE_TYPE, o.data.state)
TVLSIM_VALUE_GETTER(TvlStatProc_GetCpuUsage, ProcStatObject, TVL_UINT32, o.data.cpuUsage)
