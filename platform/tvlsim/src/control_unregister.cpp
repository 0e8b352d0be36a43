// Control of a VM's registration (TvlSim_RemoveVm): the server forgets a VM
// without sending an event, as a host whose registration changed behind the
// SDK's back would; tests then send the events they choose.
#include "tvl_sim_control.h"
#include "vm_util.h"

using namespace tvlsim;

TVLSIM_EXPORT TVL_RESULT TvlSim_RemoveVm(const char* server, const char* vmUuid) {
  return guarded([&] {
    HostSP host = Simulator::get().host(server);
    if (!host || !vmUuid)
      return TVL_ERR_INVALID_ARG;
    VmModelSP m = host->vms().find(vmUuid);
    if (!m)
      return TVL_ERR_VM_UUID_NOT_FOUND;
    host->vms().removeRegistered(m);
    return TVL_ERR_SUCCESS;
  });
}
