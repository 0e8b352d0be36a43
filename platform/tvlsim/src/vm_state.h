// The VMs of a simulated server: each VM is a bundle directory holding its
// configuration file ("config.tvs", mode 0600, as it holds the VNC and start-up
// passwords) and its run-state file ("state.tvs"); the server lists the bundles
// of its registered VMs in "vms.list" of its state directory. VMs made by
// TvlSrv_CreateVm live in memory only until they are registered.
#pragma once

#include "tvl_sdk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

// A VM's settings: key -> text, the keys of tvl_vmcfg_props.h and a few more.
using VmSettings = std::map<std::string, std::string>;

uint32_t settingU32(const VmSettings& s, const std::string& key, uint32_t fallback = 0);
void setSettingU32(VmSettings& s, const std::string& key, uint32_t value);
std::string settingText(const VmSettings& s, const std::string& key);

struct Snapshot {
  std::string id, parent, name, description;  // ids "{uuid}"; parent empty: a root
};

// A configuration edit begun by one session: the version it started from and
// the configuration the session set since (TvlVm_SetConfig).
struct VmEdit {
  uint64_t version = 0;
  VmSettings pending;
};

class VmModel {
 public:
  static constexpr const char* kConfigFile = "config.tvs";
  static constexpr const char* kStateFile = "state.tvs";

  explicit VmModel(std::string uuid) : uuid(std::move(uuid)) {}
  std::string uuidText() const {
    std::lock_guard<std::mutex> lock(mutex);
    return uuid;
  }

  // Everything below is guarded by `mutex`. It is taken alone, or after the
  // store's lock; events are sent after it is released.
  mutable std::mutex mutex;
  std::string uuid;  // "{uuid}"; changes only before the VM is first registered
  VmSettings settings;
  uint64_t version = 0;  // raised by every commit
  std::string bundle;    // the bundle directory; empty until first registered
  bool registered = false;
  VIRTUAL_MACHINE_STATE state = VMS_STOPPED;
  bool vncStarted = false;
  bool disabled = false;  // refused by the server itself (TvlSim_SetVmDisabled)
  TVL_VM_TOOLS_STATE tools = TTS_NOT_INSTALLED;
  // The flags of the last stop (graceful) and pause (ACPI) jobs; -1 before any (memory only).
  int lastStopGraceful = -1, lastPauseAcpi = -1;
  std::string currentSnapshot;
  std::vector<Snapshot> snapshots;
  std::map<uintptr_t, VmEdit> edits;  // by the raw handle of the editing session
  // Device settings that jobs on the VM's image files changed while edits were
  // open: those edits' commits keep them (memory only).
  std::map<std::string, std::string> imageUpdates;
  std::map<std::string, std::string> guestUsers;  // guest accounts: user -> password (memory only)
  uintptr_t lockedBy = 0;  // the raw handle of the session holding the VM's lock (memory only)

  // The configuration file's path ("" while the VM has no bundle).
  std::string homePath() const { return bundle.empty() ? std::string() : bundle + "/" + kConfigFile; }
  // Writes both files of the bundle; false when they cannot be written.
  bool save() const;
  // Reads the VM whose bundle is `dir`; null when it holds no readable VM.
  static std::shared_ptr<VmModel> load(const std::string& dir);
};
using VmModelSP = std::shared_ptr<VmModel>;

// All VMs a server knows: registered ones in registration order, and the
// unregistered ones still reachable through handles.
class VmStore {
 public:
  explicit VmStore(std::string stateDir);

  VmModelSP find(const std::string& uuid) const;  // registered or not
  std::vector<VmModelSP> registered() const;
  // A new VM known only as an object, with the settings of a new machine.
  VmModelSP create(const std::string& name);
  // A registered VM of that uuid and name with its bundle in the default
  // directory (the control API's fixture); an existing VM only gets the name.
  VmModelSP seed(const std::string& uuid, const std::string& name);
  // Enters a VM (new, unregistered or moved here) into the list of
  // registered VMs; false when another VM with its uuid is registered.
  bool addRegistered(const VmModelSP& vm);
  // Takes the VM off the list of registered VMs (it stays known).
  void removeRegistered(const VmModelSP& vm);
  // Forgets the VM altogether (it moved to another server).
  void forget(const VmModelSP& vm);
  const std::string& defaultDir() const { return defaultDir_; }

 private:
  void saveList() const;  // under mutex_

  const std::string stateDir_, defaultDir_;
  mutable std::mutex mutex_;
  std::map<std::string, VmModelSP> all_;
  std::vector<VmModelSP> order_;  // registered, in registration order
};

// A directory for a new bundle of a VM of that name inside `parent` that does
// not exist yet ("<name>.tvm", else "<name>-2.tvm", ...); characters that
// cannot stand in a file name become '_'.
std::string newBundlePath(const std::string& parent, const std::string& name);
// Creates the bundle directory (and its parents) of the VM and writes its
// files; false when that fails.
bool createBundle(VmModel& vm, const std::string& dir);

class Host;
// Adds the commands through which the host receives migrated VMs on its
// command port (api_vmmigrate.cpp).
void addVmCommands(Host& host);
// The command through which the conversion program registers its VM (host.cpp).
void addConvertCommands(Host& host);

// Devices and boot-order entries live in a VM's settings under the prefixes
// "dev.<id>." and "boot.<id>." (ids zero-padded: settings order is creation
// order); each has a "type" key. The prefixes of one kind, in order.
constexpr const char* kDevPrefix = "dev.";
constexpr const char* kBootPrefix = "boot.";
std::vector<std::string> settingParts(const VmSettings& s, const std::string& kind);

// Default settings of a new VM.
VmSettings newVmSettings(const std::string& uuid, const std::string& name);

}  // namespace tvlsim
