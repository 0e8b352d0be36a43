// Shared pieces of the exported VM functions (api_vm*.cpp).
#pragma once

#include "api_util.h"
#include "vm_objects.h"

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
template <class Fn>
TVL_RESULT withSettings(TVL_HANDLE h, bool write, Fn fn) {
  VmObjectSP vm = vmOf(h);
  if (!vm)
    return TVL_ERR_INVALID_HANDLE;
  if (auto* cfg = dynamic_cast<VmConfig*>(vm.get())) {
    std::lock_guard<std::mutex> lock(cfg->mutex);
    return fn(cfg->settings);
  }
  VmModel& m = *vm->model();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto edit = m.edits.find(editKey(*vm));
  if (edit != m.edits.end())
    return fn(edit->second.pending);
  if (!write)
    return fn(m.settings);
  if (m.registered || !m.bundle.empty())
    return TVL_ERR_EDIT_NOT_STARTED;
  TVL_RESULT r = fn(m.settings);
  adoptUuid(m);
  return r;
}

// A text in the form "{...}" as the SDK takes uuids.
inline bool isBracedUuid(const std::string& s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}')
    return false;
  for (size_t i = 1; i < 37; ++i) {
    const char c = s[i];
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

}  // namespace tvlsim
