// Shared pieces of the exported VM functions (api_vm*.cpp).
#pragma once

#include "api_util.h"
#include "backup_store.h"
#include "perf_feed.h"
#include "texts.h"
#include "vm_objects.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace tvlsim {

// The VM behind a THT_VIRTUAL_MACHINE handle: a VM or a configuration copy.
inline VmObjectSP vmOf(TVL_HANDLE h) { return Simulator::get().find<VmObject>(h, THT_VIRTUAL_MACHINE); }

inline uintptr_t editKey(const VmObject& vm) { return reinterpret_cast<uintptr_t>(vm.session()->raw()); }

// Keeps the model's uuid in step with its settings while the VM was never
// registered (a new VM takes the uuid its creator sets). Under the model's lock.
inline void adoptUuid(VmModel& m) {
  const std::string uuid = settingText(m.settings, "uuid");
  if (!m.registered && m.bundle.empty() && uuid.size() > 2)
    m.uuid = uuid;
}

// Runs fn(VmSettings&) on the settings a handle stands for, under their lock:
// a configuration copy's own; for a VM handle the edit its session began, or
// else the VM's stored settings, which only a VM that was never registered
// lets be written directly (a registered VM is changed through an edit).
// A reader (fn taking const VmSettings&) reads shared settings in place; any
// other fn gets them to write (a shared map is copied first).
template <class Fn>
TVL_RESULT applySettings(SharedSettings& s, Fn& fn) {
  if constexpr (std::is_invocable_v<Fn&, const VmSettings&>)
    return fn(s.get());
  else
    return fn(s.mut());
}

template <class Fn>
TVL_RESULT withSettings(const VmObjectSP& vm, bool write, Fn fn) {
  if (!vm)
    return TVL_ERR_INVALID_HANDLE;
  if (auto* cfg = configCopyOf(vm.get())) {
    std::lock_guard<WordLock> lock(cfg->mutex);
    return applySettings(cfg->settings, fn);
  }
  VmModel& m = *vm->model();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto edit = m.edits.find(editKey(*vm));
  if (edit != m.edits.end())
    return fn(edit->second.pending);
  if (!write)
    return applySettings(m.settings, fn);
  if (m.registered || !m.bundle.empty())
    return TVL_ERR_EDIT_NOT_STARTED;
  TVL_RESULT r = fn(m.settings.mut());
  adoptUuid(m);
  return r;
}

// Reads the settings a handle stands for as withSettings does; fn gets the
// map and, unless it is an edit's own map, the shared settings it belongs to
// (whose text/u32 serve the hot settings without walking the map).
template <class Fn>
TVL_RESULT readSettings(const VmObjectSP& vm, Fn fn) {
  if (!vm)
    return TVL_ERR_INVALID_HANDLE;
  if (auto* cfg = configCopyOf(vm.get())) {
    std::lock_guard<WordLock> lock(cfg->mutex);
    return fn(cfg->settings.get(), &cfg->settings);
  }
  VmModel& m = *vm->model();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto edit = m.edits.find(editKey(*vm));
  if (edit != m.edits.end())
    return fn(static_cast<const VmSettings&>(edit->second.pending), static_cast<const SharedSettings*>(nullptr));
  return fn(m.settings.get(), &m.settings);
}

// The settings a handle stands for as a copy of its own (see withSettings):
// it shares the map with its source until one of them is written.
inline SharedSettings settingsSnapshot(const VmObjectSP& vm) {
  if (auto* cfg = configCopyOf(vm.get())) {
    std::lock_guard<WordLock> lock(cfg->mutex);
    return cfg->settings;
  }
  VmModel& m = *vm->model();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto edit = m.edits.find(editKey(*vm));
  if (edit != m.edits.end())
    return SharedSettings(edit->second.pending);
  return m.settings;
}

template <class Fn>
TVL_RESULT withSettings(TVL_HANDLE h, bool write, Fn fn) {
  return withSettings(vmOf(h), write, fn);
}

// An absolute path without ".." parts, as the SDK takes directories from callers.
// The parts are read between the slashes in place (a device's image path is
// checked on every read of the device).
inline bool isCleanAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  for (size_t from = 1; from <= path.size();) {
    size_t end = path.find('/', from);
    if (end == std::string::npos)
      end = path.size();
    if (end - from == 2 && path[from] == '.' && path[from + 1] == '.')
      return false;
    from = end + 1;
  }
  return true;
}

// A number parameter of an event.
struct NumberParam {
  const char* name;
  TVL_PARAM_FIELD_DATA_TYPE kind;
  int64_t value;
};

// Sends a VM event, issued by the VM, to every session of the host (and the
// VM's registrations).
inline void sendVmEvent(const HostSP& host, const std::string& uuid, TVL_EVENT_TYPE type, const JobSP& job = nullptr,
                        const std::string& text = {}, const std::vector<NumberParam>& params = {}) {
  // Built on the delivery threads (sendLazily), from copies of what it uses.
  Simulator::get().hub().sendLazily(EventScope{host, nullptr, uuid}, [uuid, type, job, text, params](
                                                                         const SessionSP& session, const VmObjectSP& vm) {
    auto e = std::make_shared<Event>();
    e->eventType = type;
    e->issuerType = TIE_VIRTUAL_MACHINE;
    e->issuerId = uuid;
    e->server = session;
    e->vm = vm;
    e->job = job;
    e->briefText = e->fullText = text;
    for (const NumberParam& n : params) {
      auto p = std::make_shared<EventParam>();
      p->name = n.name;
      p->kind = n.kind;
      p->number = n.value;
      e->params.push_back(std::move(p));
    }
    return e;
  });
}

// A state change: the new state as parameter "vminfo_vm_state".
inline void sendStateEvent(const HostSP& host, const std::string& uuid, VIRTUAL_MACHINE_STATE state) {
  if (state == VMS_RUNNING)
    perfGuestRunning(host, uuid);
  sendVmEvent(host, uuid, TET_VM_STATE_CHANGED, nullptr, {}, {{"vminfo_vm_state", TPFD_ENUMERATION, state}});
}

// Starts a job of a VM; its work runs only while the VM's session is logged
// in and gets the VM, its model and the host.
template <class Work>
TVL_HANDLE vmJob(Function& fn, const VmObjectSP& vm, Work work) {
  if (!vm)
    return nullptr;
  SessionSP s = vm->session();
  return Simulator::get().startJob(fn, EventScope{s->host(), s, vm->uuid()}, [vm, work](JobRun& run) {
    HostSP host = vm->session()->connectedHost();
    if (!host)
      return run.fail(TVL_ERR_NOT_CONNECTED_TO_SERVER, {});
    work(run, *vm, *vm->model(), host);
  });
}

template <class Work>
TVL_HANDLE vmJob(Function& fn, TVL_HANDLE hVm, Work work) {
  return vmJob(fn, vmOf(hVm), work);
}


// The result of a job that answers one text.
inline ResultSP textResult(std::string text) {
  auto result = std::make_shared<Result>();
  result->params.push_back(Result::Param{nullptr, std::move(text)});
  return result;
}

// Checks under the model's lock that the VM is registered on `host` and in
// one of `states`; else the failure to report.
inline TVL_RESULT checkVm(const VmModel& m, std::initializer_list<VIRTUAL_MACHINE_STATE> states = {}) {
  if (!m.registered)
    return TVL_ERR_VM_NOT_REGISTERED;
  if (states.size() && std::find(states.begin(), states.end(), m.state) == states.end())
    return TVL_ERR_VM_WRONG_STATE;
  return TVL_ERR_SUCCESS;
}

// Fails the job with code and hands over the parameters its description
// names for the VM m (the caller holds m.mutex): the VM's name, and for a
// wrong state also the state's name; texts become error events in the result.
inline void failOnVm(JobRun& run, TVL_RESULT code, const VmModel& m, const std::vector<std::string>& texts = {}) {
  const std::string name = settingText(m.settings, "name");
  if (code == TVL_ERR_VM_WRONG_STATE) {
    const char* state = vmStateName(m.state);
    return run.failWithParameters(code, {name, state != nullptr ? state : "VMS_UNKNOWN"}, texts);
  }
  if (code == TVL_ERR_VM_NOT_REGISTERED || code == TVL_ERR_VM_IS_DISABLED || code == TVL_ERR_VM_DIRECTORY_NOT_EXIST)
    return run.failWithParameters(code, {name}, texts);
  if (code == TVL_ERR_VM_UUID_NOT_FOUND)
    return run.failWithParameters(code, {m.uuidText()}, texts);
  run.fail(code, texts);
}

}  // namespace tvlsim

// A job of a VM handle (see vmJob).
#define TVLSIM_VM_JOB(Name, hVm, ...) \
  TVLSIM_START(Name, [&] { return ::tvlsim::vmJob(TVLSIM_FN(Name), hVm, __VA_ARGS__); })

// A VM job this host does not support: the job fails with
// TVL_ERR_UNSUPPORTED_OPERATION (see TVLSIM_UNSUPPORTED).
#define TVLSIM_UNSUPPORTED_VM_JOB(Name)                                                                    \
  TVLSIM_EXPORT TVL_HANDLE Name(TVL_HANDLE hVm) {                                                          \
    return TVLSIM_VM_JOB(Name, hVm, [](::tvlsim::JobRun& run, ::tvlsim::VmObject&, ::tvlsim::VmModel&,    \
                                       const ::tvlsim::HostSP&) { run.fail(TVL_ERR_UNSUPPORTED_OPERATION, {}); }); \
  }
