// The guests' performance figures: every VM subscribed to its performance
// statistics gets a TET_VM_PERFSTATS event at once and then every period
// (default 2 s; TvlSim_SetPerfStatsPeriod), with figures that move like a
// real guest's while it runs: CPU time grows with a changing load, network
// and disk counters grow with it, memory use rises and falls; everything
// starts again from 0 when the VM starts again. A VM's statistics snapshot
// (TvlVm_GetStatistics) shows the same CPU times and uptime, unless a test
// seeded the VM's statistics.
//
// Event parameters (TPFD_UINT64 unless said): "guest.ram.total",
// "guest.ram.usage", "guest.ram.cached", "ws.reclaimable" (MiB);
// "net.classful.traffic" (TPFD_BINARY, 384 bytes, little-endian: incoming
// bytes of the 16 traffic classes as 64-bit counters, outgoing bytes, then
// incoming and outgoing packets as 32-bit counters); "devices.N.read_total"
// and "devices.N.write_total" (bytes) of each hard disk N.
#pragma once

#include "host.h"
#include "server_state.h"

#include <string>

namespace tvlsim {

// Records the subscription and sends the VM's first event.
void perfSubscribe(const HostSP& host, const std::string& uuid);
// The period of the events in milliseconds; 0 stops the periodic events.
void perfSetPeriod(uint32_t ms);
// The VM booted (started or reset): a subscribed guest's counters begin at 0.
void perfGuestStarted(const HostSP& host, const std::string& uuid);
// The VM is running now, whatever brought it there: its guest reports from
// the next period on (stopped VMs are otherwise looked at only now and then).
void perfGuestRunning(const HostSP& host, const std::string& uuid);
// Moves the subscribed VM's guest on by that many seconds and sends its
// event now; TVL_ERR_INVALID_ARG when the VM is not subscribed.
TVL_RESULT perfAdvance(const HostSP& host, const std::string& uuid, uint32_t seconds);
// Lays the guest's CPU times and uptime over a VM's statistics snapshot.
void perfOverlay(const HostSP& host, const std::string& uuid, Statistics& stats);
// Forgets every subscription and restores the default period.
void perfReset();

}  // namespace tvlsim
