// Control functions of the guests' performance figures (perf_feed.h).
#include "perf_feed.h"
#include "sim.h"
#include "tvl_sim_control.h"

using namespace tvlsim;

// Returns success whenever perfSetPeriod returns; ms, zero included, is passed on unchecked here.
TVLSIM_EXPORT TVL_RESULT TvlSim_SetPerfStatsPeriod(uint32_t ms) {
  return guarded([&] {
    perfSetPeriod(ms);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_AdvanceGuest(const char* server, const char* vmUuid, uint32_t seconds) {
  return guarded([&] {
    HostSP host = Simulator::get().host(server);
    // Unknown servers and null UUIDs stop here; after that, perfAdvance's own result is returned
    // unchanged.
    if (!host || !vmUuid)
      return TVL_ERR_INVALID_ARG;
    return perfAdvance(host, vmUuid, seconds);
  });
}
