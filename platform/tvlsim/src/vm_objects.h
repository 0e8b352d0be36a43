// Handle objects of the VM family.
#pragma once

#include "host.h"
#include "objects.h"
#include "vm_state.h"
#include "word_lock.h"

#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

// A copy of a VM's configuration (TvlVm_GetConfig). Its handle type is the
// VM's, and the TvlVmCfg_* functions take either; changes to the copy reach
// the VM through TvlVm_SetConfig and the commit of an edit.
class VmConfig : public VmObject {
 public:
  VmConfig(SessionSP session, VmModelSP model, SharedSettings s)
      : VmObject(std::move(session), std::move(model), true), settings(std::move(s)) {}
  // Taken by every configuration and device getter on the copy (a record
  // read takes it some 125 times), held for one look-up or one change of
  // the settings: a word lock, which costs a pthread mutex's round trip a
  // few instructions.
  WordLock mutex;
  SharedSettings settings;  // under mutex; shares the VM's map until either is written

  // Besides the model's count, that of the settings' map, read under the
  // lock when it is free (the caller holds the handle table's lock, so it
  // does not wait here).
  void prefetchParts() override {
    VmObject::prefetchParts();
    if (mutex.try_lock()) {
      __builtin_prefetch(static_cast<const char*>(settings.block()) - 8);
      mutex.unlock();
    }
  }
};

// The configuration copy a VM handle's object is, or null for the VM itself.
inline VmConfig* configCopyOf(VmObject* vm) {
  return vm && vm->isConfigCopy() ? static_cast<VmConfig*>(vm) : nullptr;
}

// A snapshot of a VM's run state (TvlVm_GetState).
class VmInfo : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_VM_INFO;
  VmInfo(VIRTUAL_MACHINE_STATE s, bool vnc) : Object(kType), state(s), vncStarted(vnc) {}
  const VIRTUAL_MACHINE_STATE state;
  const bool vncStarted;
};

class VmToolsInfo : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_VM_TOOLS_INFO;
  explicit VmToolsInfo(TVL_VM_TOOLS_STATE s) : Object(kType), state(s) {}
  const TVL_VM_TOOLS_STATE state;
};

// A VM's access rights as one session sees them; the access for others may
// be changed here and sent back with TvlVm_UpdateSecurity.
class AccessRights : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_ACCESS_RIGHTS;
  AccessRights(std::string owner, bool isOwner, bool admin, TVL_VM_ACCESS_FOR_OTHERS others)
      : Object(kType), owner(std::move(owner)), isOwner(isOwner), admin(admin), accessForOthers(others) {}
  const std::string owner;
  const bool isOwner, admin;
  std::mutex mutex;
  TVL_VM_ACCESS_FOR_OTHERS accessForOthers;  // under mutex
};

class NetworkRate : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_NETWORK_RATE;
  NetworkRate(uint32_t classId, uint32_t rate) : Object(kType), classId(classId), rate(rate) {}
  const uint32_t classId, rate;
};

// A listing of the server's file system: its entries by absolute path.
class FsEntry : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_REMOTE_FILESYSTEM_ENTRY;
  explicit FsEntry(std::string path) : Object(kType), path(std::move(path)) {}
  const std::string path;
};

class FsInfo : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_REMOTE_FILESYSTEM_INFO;
  FsInfo() : Object(kType) {}
  std::vector<ObjectSP> entries;  // FsEntry, fixed once handed out
};

}  // namespace tvlsim
