// Control functions of transfers between servers (TvlSim_*): where a server's
// command port listens, whom it admits, and what the last migration it
// received asked for.
#include "sim.h"
#include "tvl_sim_control.h"

using namespace tvlsim;

TVLSIM_EXPORT TVL_RESULT TvlSim_SetServerAddresses(const char* server, const char* listenAddress,
                                                   const char* peerAddresses) {
  return guarded([&] {
    HostSP host = Simulator::get().host(server);
    NetAddresses addresses;
    if (!host || !addresses.set(listenAddress ? listenAddress : "", peerAddresses ? peerAddresses : ""))
      return TVL_ERR_INVALID_ARG;
    host->commands().setAddresses(addresses);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetLastMigrationFlags(const char* server, uint32_t* flags) {
  return guarded([&] {
    HostSP host = Simulator::get().host(server);
    if (!host || !flags)
      return TVL_ERR_INVALID_ARG;
    return host->lastMigration(flags) ? TVL_ERR_SUCCESS : TVL_ERR_NO_DATA;
  });
}
