// The VMs of a simulated server: each VM is a bundle directory holding its
// configuration file ("config.tvs", mode 0600, as it holds the VNC and start-up
// passwords) and its run-state file ("state.tvs"); the server lists the bundles
// of its registered VMs in "vms.list" of its state directory. VMs made by
// TvlSrv_CreateVm live in memory only until they are registered.
#pragma once

#include "tvl_sdk.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tvlsim {

// A VM's settings: key -> text, the keys of tvl_vmcfg_props.h and a few more.
// Looked up by any text (std::less<>), so a getter's C text key makes no string.
using VmSettings = std::map<std::string, std::string, std::less<>>;

// A settings key that a getter looks up on every call (its literal): the
// text with its hash, and whether it is one of the hot settings, worked out
// once instead of on each look-up.
class SettingKey {
 public:
  explicit SettingKey(std::string_view text);
  std::string_view text() const { return text_; }
  uint64_t hash() const { return hash_; }
  bool isUuid() const { return uuid_; }
  bool isTemplate() const { return template_; }

 private:
  std::string_view text_;
  uint64_t hash_;
  bool uuid_, template_;
};

// Settings that copies share until one of them is written (copy on write), so
// that handing out a VM's configuration costs what sharing a host's
// in-memory state costs. Reads see the map as it stands; a write through
// operator[], erase or mut() first takes a private copy when the map was ever
// shared. Guarded by its owner's lock, which copying from it needs too.
class SharedSettings {
 public:
  SharedSettings() : map_(std::make_shared<Block>()) {}
  SharedSettings(VmSettings s) : map_(std::make_shared<Block>(std::move(s))) {}  // NOLINT: a map is settings
  SharedSettings(const SharedSettings& o) : map_(o.map_), shared_(true), stamp_(o.stamp_) { o.shared_ = true; }
  SharedSettings(SharedSettings&& o) : SharedSettings(static_cast<const SharedSettings&>(o)) {}
  SharedSettings& operator=(const SharedSettings& o) {
    map_ = o.map_;
    shared_ = o.shared_ = true;
    stamp_ = o.stamp_;
    ++generation_;
    return *this;
  }
  SharedSettings& operator=(SharedSettings&& o) { return *this = static_cast<const SharedSettings&>(o); }
  SharedSettings& operator=(VmSettings s) {
    map_ = std::make_shared<Block>(std::move(s));
    shared_ = false;
    stamp_ = newStamp();
    ++generation_;
    return *this;
  }

  const VmSettings& get() const { return map_->map; }
  operator const VmSettings&() const { return map_->map; }  // NOLINT: reads take the map
  // The map to write: private to this object from now on.
  VmSettings& mut() {
    if (shared_) {
      map_ = std::make_shared<Block>(map_->map);
      shared_ = false;
    } else {
      map_->forgetHot();  // no other reader: the map is private
    }
    stamp_ = newStamp();
    ++generation_;
    return map_->map;
  }
  // Raised by every write and assignment: equal numbers, equal settings.
  uint64_t generation() const { return generation_; }
  // Names this state of the map among all settings of the process: renewed by
  // every write and assignment, kept by a copy that shares the map. While the
  // stamp is the one a reader saw, pointers into the map it kept still hold.
  uint64_t stamp() const { return stamp_; }
  std::string& operator[](const std::string& key) { return mut()[key]; }
  size_t erase(const std::string& key) { return mut().erase(key); }
  size_t count(const std::string& key) const { return map_->map.count(key); }
  VmSettings::const_iterator find(const std::string& key) const { return map_->map.find(key); }
  VmSettings::const_iterator begin() const { return map_->map.begin(); }
  VmSettings::const_iterator end() const { return map_->map.end(); }
  bool empty() const { return map_->map.empty(); }

  // A setting as settingText / settingU32 read it. The uuid and the template
  // flag, which every list of a host's VMs reads, come from a small copy kept
  // beside the map (made by the first reader of each version of the map), so
  // a list does not walk thousands of maps.
  std::string text(std::string_view key) const;
  uint32_t u32(std::string_view key, uint32_t fallback = 0) const;
  const std::string& uuid() const { return hot().uuid; }
  // The shared map's block (made by make_shared, its reference count just
  // before it), for a prefetch of the count a copy's release writes.
  const void* block() const { return map_.get(); }
  // The value of a setting in place, or null when it is not set. A version
  // of the map read often gets a hash index of its keys beside it, made once
  // by the reader that passes kIndexAfter look-ups and kept until the map
  // changes: a look-up then hashes the key and compares one key instead of
  // walking the tree. A VM's record reads some sixty settings, so one read
  // of every VM (a client's first look at the host) builds no index: the
  // ~2 KB each would stay with every VM of a large idle host.
  const std::string* value(std::string_view key) const;
  // The same by a key hashed beforehand.
  const std::string* value(const SettingKey& key) const;
  uint32_t u32(const SettingKey& key) const;  // fallback 0

 private:
  // One key of the index: its hash and its entry in the map (null: free).
  struct IndexSlot {
    uint64_t hash = 0;
    const VmSettings::value_type* entry = nullptr;
  };
  static constexpr uint32_t kIndexAfter = 256;
  struct Block {
    Block() = default;
    explicit Block(VmSettings m) : map(std::move(m)) {}
    VmSettings map;
    // The hot settings and the index of `map`: made once under hotMutex
    // (readers of a shared map may run at once), dropped by a write to a
    // private map (forgetHot; no reader then but the writer).
    mutable std::atomic<bool> hotReady{false};
    mutable std::atomic<bool> indexReady{false};
    mutable std::atomic<uint32_t> unindexedReads{0};
    mutable std::mutex hotMutex;
    mutable std::string uuid;
    mutable uint32_t templateFlag = 0;
    mutable std::vector<IndexSlot> index;  // a power of two of slots, at most 3/4 used
    void forgetHot() {
      hotReady.store(false, std::memory_order_relaxed);
      indexReady.store(false, std::memory_order_relaxed);
      unindexedReads.store(0, std::memory_order_relaxed);
    }
    void buildIndex() const;  // under hotMutex
    const std::string* lookUp(std::string_view key, uint64_t hash) const;
    // The map's entry of a key before the index is made: counts the read,
    // and makes the index (under hotMutex) once kIndexAfter reads passed.
    // True when the index may be used; else *found is the map's answer.
    bool indexed(std::string_view key, const std::string** found) const;
  };
  const Block& hot() const;

  static uint64_t newStamp() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::shared_ptr<Block> map_;
  mutable bool shared_ = false;
  uint64_t stamp_ = newStamp();
  uint64_t generation_ = 0;
};

uint32_t settingU32(const VmSettings& s, std::string_view key, uint32_t fallback = 0);
void setSettingU32(VmSettings& s, const std::string& key, uint32_t value);
inline void setSettingU32(SharedSettings& s, const std::string& key, uint32_t value) { setSettingU32(s.mut(), key, value); }
std::string settingText(const VmSettings& s, std::string_view key);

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
  // The members a list of the host reads of every VM (besides the reference
  // count just before the model): its lock, uuid, settings and open edits
  // (every configuration copy looks for one) come first, side by side, so
  // that a VM costs a list one or two cache lines (at 10,000 VMs the models
  // no longer stay in the cache from one list to the next).
  mutable std::mutex mutex;
  std::string uuid;  // "{uuid}"; changes only before the VM is first registered
  SharedSettings settings;
  std::map<uintptr_t, VmEdit> edits;  // by the raw handle of the editing session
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
  // Device settings that jobs on the VM's image files changed while edits were
  // open: those edits' commits keep them (memory only).
  std::map<std::string, std::string> imageUpdates;
  std::map<std::string, std::string> guestUsers;  // guest accounts: user -> password (memory only)
  uintptr_t lockedBy = 0;  // the raw handle of the session holding the VM's lock (memory only)
  // The settings' generation and the configuration text's hash as of the
  // last save or load (~0: none).
  mutable uint64_t fileGeneration = ~uint64_t(0);
  mutable size_t fileHash = 0;
  // What stat() told of the configuration file when its text was last known
  // to hash to fileHash. While a stat still tells the same the file was not
  // written since, unless that write came within the file system's time
  // granule of the recorded one: a file changed less than a second before it
  // was recorded is "racy" and read again until it is older.
  struct FileStamp {
    bool known = false, racy = true;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool sameFile(const FileStamp& o) const {
      return known && o.known && dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec &&
             mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
    }
  };
  mutable FileStamp fileStamp;

  // The configuration file's path ("" while the VM has no bundle).
  std::string homePath() const { return bundle.empty() ? std::string() : bundle + "/" + kConfigFile; }
  // Writes both files of the bundle; false when they cannot be written.
  // bundleEmpty: the bundle's folder was just made and holds no file yet.
  bool save(bool bundleEmpty = false) const;
  // True when the configuration file holds what was last saved or loaded
  // and the settings did not change since: a refresh has nothing to read.
  bool configFileUnchanged() const;
  // Reads the VM whose bundle is `dir`; null when it holds no readable VM.
  // A bundle that was moved or copied (its stored home path names another
  // bundle) takes its device files along (rebaseDeviceFiles).
  static std::shared_ptr<VmModel> load(const std::string& dir);
};
using VmModelSP = std::shared_ptr<VmModel>;

// All VMs a server knows: registered ones in registration order, and the
// unregistered ones still reachable through handles.
class VmStore {
 public:
  // Reads the lists of the state directory. One that is absent lists
  // nothing; one that stands there but cannot be read makes the store
  // unusable (startError).
  explicit VmStore(std::string stateDir);

  // Empty when the store read its state; else why it could not (naming the
  // file and the read's own text). An unusable store holds no VM, removed
  // nothing at its start and writes nothing: seed, addRegistered and
  // beginReceiving fail. Fixed at construction.
  const std::string& startError() const { return startError_; }

  VmModelSP find(const std::string& uuid) const;  // registered or not
  // The registered VMs in registration order. Every caller between two
  // registrations or unregistrations gets the same list, shared: a list of
  // the host's VMs copies no model pointer and counts on no model's
  // reference count. The first change after a list was handed out makes a
  // new one (copy on write), so a list held stays as it was.
  using Registered = std::shared_ptr<const std::vector<VmModelSP>>;
  Registered registered() const;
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

  // A bundle that arrives from another server is marked unfinished (a file
  // kReceivingMark inside it, and its path on the receiving list of the state
  // directory) from its creation until it is registered. A failed receive
  // removes it; a start of the server removes every listed bundle that still
  // holds the mark (the process ended mid-receive) and is not on the list of
  // registered VMs, and nothing else.
  static constexpr const char* kReceivingMark = ".receiving";
  // Creates the bundle directory, marked; false when that fails.
  bool beginReceiving(const std::string& bundle);
  // The bundle is registered: the mark and its entry on the list go.
  void endReceiving(const std::string& bundle);
  // The receive failed: the bundle and its entry on the list go.
  void abandonReceiving(const std::string& bundle);

 private:
  // At start, before the registered VMs are read: `receiving` and `listed`
  // are the texts of the receiving list and of the list of registered VMs.
  void removeUnfinished(const std::string& receiving, const std::string& listed);
  // Takes the bundle off the receiving list (rewritten under a temporary
  // name and renamed; removed when it lists nothing more).
  void unlistReceiving(const std::string& bundle);
  // The list file follows the registered VMs without holding mutex_ while
  // it is written: a look-up (every event and job finds its VM) never waits
  // for the disk. A change notes its file work under mutex_ (listed below),
  // then writeList() puts on the file whatever is noted, in the order noted,
  // under fileMutex_; it returns once the caller's change is on the file,
  // written by the caller or by a caller before it.
  void writeList() const;
  // The list file written whole from `order`. Under fileMutex_.
  void saveList(const std::vector<VmModelSP>& order) const;
  // Adds one registered bundle to the list file (registration is frequent,
  // removal rare: only removal rewrites the file). False when the file may
  // not hold it. Under fileMutex_.
  bool appendToList(const std::string& bundle) const;
  void enter(const std::string& uuid, const VmModelSP& vm);  // into all_, under mutex_
  // The list of registered VMs to change: order_ itself while no caller was
  // handed it, else a copy that takes its place. The list handed out goes to
  // *handedOut, for the caller to let go after mutex_ (the last holder frees
  // every model pointer in it). Under mutex_.
  std::vector<VmModelSP>& changeOrder(Registered* handedOut);

  const std::string stateDir_, defaultDir_;
  std::string startError_;  // set by the constructor only
  mutable std::mutex mutex_;
  // The list files (the registered and the receiving list). Never taken
  // while mutex_ is held; its holder may take mutex_ for a moment.
  mutable std::mutex fileMutex_;
  // File work noted and not yet written (under mutex_): bundles to append
  // in order, or the whole list to write (which holds them).
  mutable std::vector<std::string> toAppend_;
  mutable bool toRewrite_ = false;
  std::unordered_map<std::string, VmModelSP> all_;
  std::unordered_map<const VmModel*, std::string> keyOf_;  // each model's key in all_
  // Registered, in registration order; never null. Changed in place unless
  // orderHandedOut_: registered() handed it out since it was made.
  std::shared_ptr<std::vector<VmModelSP>> order_ = std::make_shared<std::vector<VmModelSP>>();
  mutable bool orderHandedOut_ = false;
};

// A directory for a new bundle of a VM of that name inside `parent` that does
// not exist yet ("<name>.tvm", else "<name>-2.tvm", ...); characters that
// cannot stand in a file name become '_'.
std::string newBundlePath(const std::string& parent, const std::string& name);
// Makes the bundle directory of a new VM of that name inside `parent` (made
// too when missing), named as newBundlePath names it: the name is taken by
// the directory's creation, so VMs made at once never share one. Empty when
// no directory can be made.
std::string makeBundleDir(const std::string& parent, const std::string& name);
// Creates the bundle directory (and its parents) of the VM and writes its
// files; false when that fails.
bool createBundle(VmModel& vm, const std::string& dir);
// Writes the files of the VM into its new, existing bundle directory; false
// when that fails. dirMade: the caller has just made the directory
// (makeBundleDir), so no file of the bundle stands there yet.
bool writeNewBundle(VmModel& vm, const std::string& dir, bool dirMade = false);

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

// The files of a VM's devices that lie inside bundle `from` (absolute system
// names below it) move with the bundle: their names are rewritten to the same
// place inside `to`. Names outside `from` and relative names stay.
void rebaseDeviceFiles(VmSettings& s, const std::string& from, const std::string& to);
inline void rebaseDeviceFiles(SharedSettings& s, const std::string& from, const std::string& to) {
  rebaseDeviceFiles(s.mut(), from, to);
}

// The image file of a device: its system name, taken inside the bundle when
// relative; empty for no name or one that leaves the bundle through "..".
std::string imagePath(const std::string& sysName, const std::string& bundle);
// The first enabled hard disk of the settings whose image file is missing
// (its "dev.<id>." prefix), or "" when every one is there. What a start needs.
std::string missingDiskImage(const VmSettings& s, const std::string& bundle);

}  // namespace tvlsim
