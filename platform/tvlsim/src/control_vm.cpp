// Control functions of the VM family (TvlSim_*): seeding and reading VMs'
// stored settings and the server's own refusal of a VM.
#include "sim.h"
#include "tvl_sim_control.h"

using namespace tvlsim;

namespace {

// Runs fn on the model of a VM the server knows, under the model's lock.
template <class Fn>
TVL_RESULT withVm(const char* server, const char* vmUuid, Fn fn) {
  // A failed lookup returns before fn runs, so fn only ever sees a found model. The lock is held
  // through all of fn, saving included, and fn's result becomes the call's result.
  return guarded([&] {
    HostSP host = Simulator::get().host(server);
    if (!host || !vmUuid)
      return TVL_ERR_INVALID_ARG;
    VmModelSP m = host->vms().find(vmUuid);
    if (!m)
      return TVL_ERR_VM_UUID_NOT_FOUND;
    std::lock_guard<std::mutex> lock(m->mutex);
    return fn(*m);
  });
}

}  // namespace

TVLSIM_EXPORT TVL_RESULT TvlSim_SetVmSetting(const char* server, const char* vmUuid, const char* key,
                                             const char* value) {
  // These checks run before the VM lookup, so a null key or value reports an invalid argument even
  // for an unknown server; "uuid" can never be written through settings.
  if (!key || !value || std::string(key) == "uuid")
    return TVL_ERR_INVALID_ARG;
  return withVm(server, vmUuid, [&](VmModel& m) {
    m.settings[key] = value;
    // The version rises on every call, even one that writes the value already stored.
    ++m.version;
    // Only a model with a bundle is saved; when the save fails, the new value and version stay in
    // memory.
    if (!m.bundle.empty() && !m.save())
      return TVL_ERR_FAILURE;
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetVmSetting(const char* server, const char* vmUuid, const char* key,
                                             char* buffer, uint32_t* length) {
  if (!key)
    return TVL_ERR_INVALID_ARG;
  // The value is read under the model's lock, so a concurrent TvlSim_SetVmSetting cannot change it
  // while it is copied.
  return withVm(server, vmUuid, [&](VmModel& m) { return copyText(settingText(m.settings, key), buffer, length); });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetVmDisabled(const char* server, const char* vmUuid, TVL_BOOL disabled) {
  return withVm(server, vmUuid, [&](VmModel& m) {
    // Any nonzero TVL_BOOL counts as disabled.
    m.disabled = disabled != 0;
    if (!m.bundle.empty() && !m.save())
      return TVL_ERR_FAILURE;
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_AddGuestUser(const char* server, const char* vmUuid, const char* user,
                                             const char* password) {
  // An empty user name is refused but an empty password is accepted.
  if (!user || !*user || !password)
    return TVL_ERR_INVALID_ARG;
  return withVm(server, vmUuid, [&](VmModel& m) {
    // Adding a user that already exists replaces its password.
    m.guestUsers[user] = password;
    // Unlike the other setters here, nothing is saved to the bundle.
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetVmPowerFlags(const char* server, const char* vmUuid, int32_t* stopGraceful,
                                                int32_t* pauseAcpi) {
  if (!stopGraceful || !pauseAcpi)
    return TVL_ERR_INVALID_ARG;
  // Both flags are read under one lock, so they come from the same moment.
  return withVm(server, vmUuid, [&](VmModel& m) {
    *stopGraceful = m.lastStopGraceful;
    *pauseAcpi = m.lastPauseAcpi;
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetVmRunState(const char* server, const char* vmUuid, VIRTUAL_MACHINE_STATE state,
                                              TVL_VM_TOOLS_STATE tools) {
  // Unlike TvlSim_SetVmState, this sends no state event and leaves vncStarted alone, even for
  // VMS_STOPPED.
  return withVm(server, vmUuid, [&](VmModel& m) {
    m.state = state;
    m.tools = tools;
    if (!m.bundle.empty() && !m.save())
      return TVL_ERR_FAILURE;
    return TVL_ERR_SUCCESS;
  });
}
