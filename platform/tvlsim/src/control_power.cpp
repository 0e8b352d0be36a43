// Control of a VM's run state (TvlSim_SetVmState): puts a VM into any state,
// also a passing one such as "stopping" or "resetting", so tests can catch
// callers in the middle of a transition that the simulator's jobs otherwise
// cross in a few milliseconds.
#include "tvl_sim_control.h"
#include "vm_util.h"

using namespace tvlsim;

TVLSIM_EXPORT TVL_RESULT TvlSim_SetVmState(const char* server, const char* vmUuid, VIRTUAL_MACHINE_STATE state) {
  return guarded([&] {
    HostSP host = Simulator::get().host(server);
    if (!host || !vmUuid)
      return TVL_ERR_INVALID_ARG;
    VmModelSP m = host->vms().find(vmUuid);
    if (!m)
      return TVL_ERR_VM_UUID_NOT_FOUND;
    std::string uuid;
    {
      std::lock_guard<std::mutex> lock(m->mutex);
      m->state = state;
      if (state == VMS_STOPPED)
        m->vncStarted = false;
      if (!m->bundle.empty() && !m->save())
        return TVL_ERR_FAILURE;
      uuid = m->uuid;
    }
    sendStateEvent(host, uuid, state);  // outside the model's lock
    return TVL_ERR_SUCCESS;
  });
}
