#include "vm_state.h"

#include "host.h"
#include "state_file.h"
#include "vm_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <filesystem>
#include <sstream>
#include <unordered_set>

namespace tvlsim {

namespace fs = std::filesystem;

namespace {

const char kListFile[] = "vms.list";
const char kReceivingFile[] = "receiving.list";  // bundles that may hold a receiving mark

bool isStableState(VIRTUAL_MACHINE_STATE s) {
  return s == VMS_STOPPED || s == VMS_RUNNING || s == VMS_PAUSED || s == VMS_SUSPENDED;
}

}  // namespace

uint32_t settingU32(const VmSettings& s, std::string_view key, uint32_t fallback) {
  auto it = s.find(key);
  return it == s.end() ? fallback : toU32(it->second, fallback);
}

void setSettingU32(VmSettings& s, const std::string& key, uint32_t value) { s[key] = std::to_string(value); }

std::string settingText(const VmSettings& s, std::string_view key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

const SharedSettings::Block& SharedSettings::hot() const {
  const Block& b = *map_;
  if (!b.hotReady.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(b.hotMutex);
    if (!b.hotReady.load(std::memory_order_relaxed)) {
      b.uuid = settingText(b.map, "uuid");
      b.templateFlag = settingU32(b.map, "template");
      b.hotReady.store(true, std::memory_order_release);
    }
  }
  return b;
}

std::string SharedSettings::text(std::string_view key) const {
  if (key == "uuid")
    return hot().uuid;
  const std::string* v = value(key);
  return v ? *v : std::string();
}

uint32_t SharedSettings::u32(std::string_view key, uint32_t fallback) const {
  if (fallback == 0 && key == "template")
    return hot().templateFlag;
  const std::string* v = value(key);
  return v ? toU32(*v, fallback) : fallback;
}

namespace {
// A key's hash from its length and its first and last eight bytes (fewer
// for a shorter key), read as two words: no loop over the bytes. Keys that
// differ only in between share a hash and are told apart by the compare.
uint64_t keyHash(std::string_view key) {
  const size_t n = key.size();
  const char* p = key.data();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else {
    for (size_t i = 0; i < n; ++i)
      a = (a << 8) | static_cast<unsigned char>(p[i]);
  }
  uint64_t h = (a ^ (n * 0x9E3779B97F4A7C15ull)) * 0xff51afd7ed558ccdull;
  h ^= (b + (h >> 29)) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}
}  // namespace

void SharedSettings::Block::buildIndex() const {
  size_t slots = 16;
  while (slots * 3 < map.size() * 4)
    slots *= 2;
  std::vector<IndexSlot> made(slots);
  const size_t mask = slots - 1;
  for (const VmSettings::value_type& entry : map) {
    const uint64_t h = keyHash(entry.first);
    size_t i = h & mask;
    while (made[i].entry)
      i = (i + 1) & mask;
    made[i] = IndexSlot{h, &entry};
  }
  index.swap(made);
}

SettingKey::SettingKey(std::string_view text)
    : text_(text), hash_(keyHash(text)), uuid_(text == "uuid"), template_(text == "template") {}

const std::string* SharedSettings::Block::lookUp(std::string_view key, uint64_t h) const {
  const size_t mask = index.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const IndexSlot& slot = index[i];
    if (!slot.entry)
      return nullptr;  // every key of the map is in the index
    if (slot.hash == h && slot.entry->first == key)
      return &slot.entry->second;
  }
}

bool SharedSettings::Block::indexed(std::string_view key, const std::string** found) const {
  if (indexReady.load(std::memory_order_acquire))
    return true;
  if (unindexedReads.fetch_add(1, std::memory_order_relaxed) < kIndexAfter) {
    auto it = map.find(key);
    *found = it == map.end() ? nullptr : &it->second;
    return false;
  }
  std::lock_guard<std::mutex> lock(hotMutex);
  if (!indexReady.load(std::memory_order_relaxed)) {
    buildIndex();
    indexReady.store(true, std::memory_order_release);
  }
  return true;
}

const std::string* SharedSettings::value(std::string_view key) const {
  const Block& b = *map_;
  const std::string* found = nullptr;
  return b.indexed(key, &found) ? b.lookUp(key, keyHash(key)) : found;
}

const std::string* SharedSettings::value(const SettingKey& key) const {
  const Block& b = *map_;
  const std::string* found = nullptr;
  return b.indexed(key.text(), &found) ? b.lookUp(key.text(), key.hash()) : found;
}

uint32_t SharedSettings::u32(const SettingKey& key) const {
  if (key.isTemplate())
    return hot().templateFlag;
  const std::string* v = value(key);
  return v ? toU32(*v, 0) : 0;
}

std::vector<std::string> settingParts(const VmSettings& s, const std::string& kind) {
  std::vector<std::string> out;
  for (auto it = s.lower_bound(kind); it != s.end() && it->first.compare(0, kind.size(), kind) == 0; ++it) {
    const std::string& key = it->first;
    const size_t dot = key.find('.', kind.size());
    if (dot != std::string::npos && key.compare(dot + 1, std::string::npos, "type") == 0)
      out.push_back(key.substr(0, dot + 1));
  }
  return out;
}

VmSettings newVmSettings(const std::string& uuid, const std::string& name) {
  VmSettings s;
  s["uuid"] = uuid;
  s["name"] = name;
  s["cpu_count"] = "1";
  s["ram"] = "1024";
  s["video_ram"] = "32";
  s["cpu_units"] = "1000";
  s["io_priority"] = "4";
  s["show_task_bar"] = "1";
  return s;
}

void rebaseDeviceFiles(VmSettings& s, const std::string& from, const std::string& to) {
  const fs::path base = fs::path(from).lexically_normal(), target = fs::path(to).lexically_normal();
  if (!base.is_absolute() || base == target)
    return;
  for (const std::string& prefix : settingParts(s, kDevPrefix)) {
    auto it = s.find(prefix + "sys_name");
    if (it == s.end() || it->second.empty() || it->second[0] != '/')
      continue;
    const fs::path inside = fs::path(it->second).lexically_normal().lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..")
      continue;  // not below the bundle
    it->second = (inside == "." ? target : target / inside).string();
  }
}

std::string imagePath(const std::string& sysName, const std::string& bundle) {
  if (sysName.empty())
    return {};
  std::string path = sysName[0] == '/' ? sysName : (bundle.empty() ? std::string() : bundle + "/" + sysName);
  if (!isCleanAbsolutePath(path))
    path.clear();
  return path;
}

std::string missingDiskImage(const VmSettings& s, const std::string& bundle) {
  for (const std::string& prefix : settingParts(s, kDevPrefix)) {
    if (settingU32(s, prefix + "type") != TDE_HARD_DISK || settingU32(s, prefix + "enabled", 1) == 0)
      continue;
    const std::string path = imagePath(settingText(s, prefix + "sys_name"), bundle);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec))
      return prefix;
  }
  return {};
}

namespace {

// A bundle directory's name for a VM name: characters that cannot stand in a
// file name become '_'.
std::string bundleBaseName(const std::string& name) {
  std::string base;
  for (char c : name)
    base += (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  if (base.empty() || base == "." || base == "..")
    base = "vm";
  return base;
}

std::string numberedBundle(const std::string& parent, const std::string& base, int n) {
  return n < 2 ? parent + "/" + base + ".tvm" : parent + "/" + base + "-" + std::to_string(n) + ".tvm";
}

}  // namespace

std::string newBundlePath(const std::string& parent, const std::string& name) {
  const std::string base = bundleBaseName(name);
  std::error_code ec;
  std::string path = numberedBundle(parent, base, 1);
  for (int n = 2; fs::exists(path, ec); ++n)
    path = numberedBundle(parent, base, n);
  return path;
}

std::string makeBundleDir(const std::string& parent, const std::string& name) {
  const std::string base = bundleBaseName(name);
  bool parentMade = false;
  for (int n = 1; n < 100000;) {
    std::string path = numberedBundle(parent, base, n);
    if (::mkdir(path.c_str(), 0777) == 0)
      return path;
    if (errno == ENOENT && !parentMade) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec)
        return {};
      parentMade = true;
      continue;  // the same name again
    }
    if (errno != EEXIST)
      return {};
    ++n;
  }
  return {};
}

bool createBundle(VmModel& vm, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return false;
  return writeNewBundle(vm, dir);
}

bool writeNewBundle(VmModel& vm, const std::string& dir, bool dirMade) {
  vm.bundle = dir;
  vm.settings["home_path"] = vm.homePath();
  return vm.save(dirMade);
}

namespace {

// The configuration file's stamp now (not known when it cannot be read).
VmModel::FileStamp stampOf(const std::string& path) {
  VmModel::FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return stamp;
  stamp.known = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeSec = st.st_mtim.tv_sec;
  stamp.mtimeNsec = st.st_mtim.tv_nsec;
  stamp.ctimeSec = st.st_ctim.tv_sec;
  stamp.ctimeNsec = st.st_ctim.tv_nsec;
  // A write within the same time granule would leave every field as it is
  // (same size): until the change is a second old, trust no stamp.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp.racy = now.tv_sec < stamp.ctimeSec + 2;
  return stamp;
}

// A record line of the run state file: the name, a tab, the value and the
// line's end.
void addRecord(std::string& out, const char* name, const std::string& value) {
  out.append(name).append(1, '\t').append(value).append(1, '\n');
}

}  // namespace

bool VmModel::save(bool bundleEmpty) const {
  if (bundle.empty())
    return false;
  // A VM caught in a transition when the process ends comes back in the
  // state it left; only settled states are written. Numbers and flags are
  // written as decimal numbers (a flag 1 or 0).
  std::string run;
  run.reserve(96 + currentSnapshot.size());
  addRecord(run, "state", std::to_string(+state));
  addRecord(run, "vnc", vncStarted ? "1" : "0");
  addRecord(run, "tools", std::to_string(+tools));
  addRecord(run, "disabled", disabled ? "1" : "0");
  addRecord(run, "version", std::to_string(version));
  run.append("current\t");
  appendEscaped(run, currentSnapshot);
  run += '\n';
  for (const Snapshot& s : snapshots) {
    run.append("snapshot\t");
    appendEscaped(run, s.id);
    run += '\t';
    appendEscaped(run, s.parent);
    run += '\t';
    appendEscaped(run, s.name);
    run += '\t';
    appendEscaped(run, s.description);
    run += '\n';
  }
  // A power action changes the run state only: the configuration file is
  // written again only when the settings or the file changed since.
  if (!configFileUnchanged()) {
    const VmSettings& map = settings;
    size_t size = 0;
    for (const auto& [key, value] : map)
      size += key.size() + value.size() + 2;
    std::string text;
    text.reserve(size + size / 16);
    for (const auto& [key, value] : map) {
      appendEscaped(text, key);
      text += '\t';
      appendEscaped(text, value);
      text += '\n';
    }
    const std::string path = bundle + "/" + kConfigFile;
    if (!writeAtomically(path, text, 0600, bundleEmpty))
      return false;
    fileGeneration = settings.generation();
    fileHash = std::hash<std::string>()(text);
    fileStamp = stampOf(path);
  }
  return overwriteRecords(bundle + "/" + kStateFile, run, 0644, bundleEmpty);
}

bool VmModel::configFileUnchanged() const {
  if (fileGeneration != settings.generation() || bundle.empty())
    return false;
  const std::string path = bundle + "/" + kConfigFile;
  // Stamped before the read: a write after it shows in the next stamp.
  const FileStamp now = stampOf(path);
  if (!fileStamp.racy && now.sameFile(fileStamp))
    return true;  // not written since its text was known
  std::string text;
  if (!readFile(path, &text) || std::hash<std::string>()(text) != fileHash)
    return false;
  fileStamp = now;
  return true;
}

std::shared_ptr<VmModel> VmModel::load(const std::string& dir) {
  std::string text;
  const FileStamp stamp = stampOf(dir + "/" + kConfigFile);  // before the read, see configFileUnchanged
  if (!readFile(dir + "/" + kConfigFile, &text))
    return nullptr;
  VmSettings settings;
  std::istringstream config(text);
  for (std::string line; std::getline(config, line);) {
    const auto f = splitTabs(line);
    if (f.size() == 2)
      settings[f[0]] = f[1];
    else if (f.size() == 1)
      settings[f[0]] = "";
  }
  std::string uuid = settingText(settings, "uuid");
  if (uuid.size() < 3 || uuid.front() != '{' || uuid.back() != '}')
    return nullptr;
  // The bundle may have been moved or copied: its device files move with it.
  const std::string stored = settingText(settings, "home_path");
  if (!stored.empty() && stored[0] == '/')
    rebaseDeviceFiles(settings, fs::path(stored).parent_path().string(), dir);
  auto vm = std::make_shared<VmModel>(uuid);
  vm->settings = std::move(settings);
  vm->bundle = dir;
  vm->settings["home_path"] = vm->homePath();
  vm->fileGeneration = vm->settings.generation();
  vm->fileHash = std::hash<std::string>()(text);
  vm->fileStamp = stamp;
  if (readFile(dir + "/" + kStateFile, &text)) {
    std::istringstream run(text);
    for (std::string line; std::getline(run, line);) {
      const auto f = splitTabs(line);
      if (f.size() == 2 && f[0] == "state") {
        const VIRTUAL_MACHINE_STATE s = toU32(f[1], VMS_STOPPED);
        vm->state = isStableState(s) ? s : VMS_STOPPED;
      } else if (f.size() == 2 && f[0] == "vnc") {
        vm->vncStarted = f[1] == "1";
      } else if (f.size() == 2 && f[0] == "tools") {
        vm->tools = toU32(f[1], TTS_NOT_INSTALLED);
      } else if (f.size() == 2 && f[0] == "disabled") {
        vm->disabled = f[1] == "1";
      } else if (f.size() == 2 && f[0] == "version") {
        vm->version = toU32(f[1], 0);
      } else if (f.size() >= 1 && f[0] == "current") {
        vm->currentSnapshot = f.size() > 1 ? f[1] : "";
      } else if (f.size() == 5 && f[0] == "snapshot") {
        vm->snapshots.push_back(Snapshot{f[1], f[2], f[3], f[4]});
      }
    }
  }
  return vm;
}

VmStore::VmStore(std::string stateDir) : stateDir_(std::move(stateDir)), defaultDir_(stateDir_ + "/vms") {
  // Both lists are read before anything is removed: a list that stands
  // there but cannot be read leaves the store unusable (startError), with
  // nothing removed and nothing written, never an empty host whose next
  // registration would write the list anew.
  std::string receiving, listed, error;
  if (!readStateFile(stateDir_ + "/" + kReceivingFile, &receiving, &error) ||
      !readStateFile(stateDir_ + "/" + kListFile, &listed, &error)) {
    startError_ = "The server cannot start: " + error;
    return;
  }
  removeUnfinished(receiving, listed);
  std::istringstream in(listed);
  for (std::string line; std::getline(in, line);) {
    const auto f = splitTabs(line);
    if (f.size() != 1)
      continue;
    VmModelSP vm = VmModel::load(f[0]);
    if (!vm || all_.count(vm->uuid))
      continue;  // a bundle that went away or a second copy is no VM of ours
    vm->registered = true;
    enter(vm->uuid, vm);  // not shared yet: no lock needed
    order_->push_back(vm);
  }
}

VmModelSP VmStore::find(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = all_.find(uuid);
  return it == all_.end() ? nullptr : it->second;
}

VmStore::Registered VmStore::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  orderHandedOut_ = true;
  return order_;
}

std::vector<VmModelSP>& VmStore::changeOrder(Registered* handedOut) {
  if (orderHandedOut_) {
    auto copy = std::make_shared<std::vector<VmModelSP>>();
    copy->reserve(order_->size() + 1);  // a registration adds one
    copy->assign(order_->begin(), order_->end());
    *handedOut = std::move(order_);
    order_ = std::move(copy);
    orderHandedOut_ = false;
  }
  return *order_;
}

VmModelSP VmStore::create(const std::string& name) {
  std::string uuid = newUuid();
  auto vm = std::make_shared<VmModel>(uuid);
  vm->settings = newVmSettings(uuid, name);
  std::lock_guard<std::mutex> lock(mutex_);
  enter(uuid, vm);
  return vm;
}

VmModelSP VmStore::seed(const std::string& uuid, const std::string& name) {
  if (!startError_.empty())
    return nullptr;
  VmModelSP vm = find(uuid);
  if (vm) {
    std::lock_guard<std::mutex> lock(vm->mutex);
    vm->settings["name"] = name;
    vm->save();
    return vm;
  }
  vm = std::make_shared<VmModel>(uuid);
  vm->settings = newVmSettings(uuid, name);
  {
    std::lock_guard<std::mutex> lock(vm->mutex);
    if (!createBundle(*vm, newBundlePath(defaultDir_, name.empty() ? uuid : name)))
      return nullptr;
  }
  return addRegistered(vm) ? vm : nullptr;
}

bool VmStore::addRegistered(const VmModelSP& vm) {
  if (!startError_.empty())
    return false;
  {
    Registered handedOut;  // let go after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string uuid = vm->uuidText();
    auto it = all_.find(uuid);
    if (it != all_.end() && it->second != vm) {
      std::lock_guard<std::mutex> other(it->second->mutex);
      if (it->second->registered)
        return false;
    }
    std::string bundle;
    {
      std::lock_guard<std::mutex> own(vm->mutex);
      if (vm->registered)  // on the list already
        return false;
      vm->registered = true;
      bundle = vm->bundle;
    }
    enter(uuid, vm);  // its uuid may have changed since it was made
    changeOrder(&handedOut).push_back(vm);
    if (!toRewrite_)
      toAppend_.push_back(std::move(bundle));
  }
  writeList();
  return true;
}

void VmStore::removeRegistered(const VmModelSP& vm) {
  {
    Registered handedOut;  // let go after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VmModelSP>& order = changeOrder(&handedOut);
    order.erase(std::remove(order.begin(), order.end(), vm), order.end());
    {
      std::lock_guard<std::mutex> own(vm->mutex);
      vm->registered = false;
    }
    toRewrite_ = true;
    toAppend_.clear();
  }
  writeList();
}

void VmStore::forget(const VmModelSP& vm) {
  {
    Registered handedOut;  // let go after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VmModelSP>& order = changeOrder(&handedOut);
    order.erase(std::remove(order.begin(), order.end(), vm), order.end());
    auto key = keyOf_.find(vm.get());
    if (key != keyOf_.end()) {
      all_.erase(key->second);
      keyOf_.erase(key);
    }
    {
      std::lock_guard<std::mutex> own(vm->mutex);
      vm->registered = false;
    }
    toRewrite_ = true;
    toAppend_.clear();
  }
  writeList();
}

void VmStore::writeList() const {
  if (!startError_.empty())
    return;  // the list that stands there is not this store's to replace
  std::lock_guard<std::mutex> files(fileMutex_);
  std::vector<std::string> appends;
  bool rewrite;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    appends.swap(toAppend_);
    rewrite = toRewrite_;
  }
  for (size_t i = 0; !rewrite && i < appends.size(); ++i)
    rewrite = !appendToList(appends[i]);
  if (!rewrite)
    return;
  // Written whole: the list as it stands holds every change noted so far
  // (each is made before it is noted), so what others noted meanwhile is
  // written with it.
  Registered whole;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    toAppend_.clear();
    toRewrite_ = false;
    whole = order_;
    orderHandedOut_ = true;  // read below without mutex_: the next change copies it
  }
  saveList(*whole);
}

void VmStore::enter(const std::string& uuid, const VmModelSP& vm) {
  auto key = keyOf_.find(vm.get());
  if (key != keyOf_.end() && key->second != uuid) {
    auto old = all_.find(key->second);
    if (old != all_.end() && old->second == vm)
      all_.erase(old);
  }
  auto it = all_.find(uuid);
  if (it != all_.end() && it->second != vm)
    keyOf_.erase(it->second.get());  // the VM known under this uuid before is replaced
  all_[uuid] = vm;
  keyOf_[vm.get()] = uuid;
}

bool VmStore::appendToList(const std::string& bundle) const {
  const std::string path = stateDir_ + "/" + kListFile;
  const std::string line = escape(bundle) + "\n";
  // No list yet (the first registration), or a short or failed append: the
  // caller writes the whole list.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool done = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return done;
}

bool VmStore::beginReceiving(const std::string& bundle) {
  if (!startError_.empty())
    return false;
  std::error_code ec;
  fs::create_directories(stateDir_, ec);
  {
    // Listed before the bundle exists: a bundle made here is always found.
    std::lock_guard<std::mutex> files(fileMutex_);
    const std::string line = escape(bundle) + "\n";
    const int fd = ::open((stateDir_ + "/" + kReceivingFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const bool listed = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0)
      ::close(fd);
    if (!listed)
      return false;
  }
  fs::create_directories(bundle, ec);
  // The mark is an empty file: made in one step, so a process that ends
  // here leaves the folder empty or marked, and the next start removes it.
  int mark = -1;
  if (!ec)
    mark = ::open((bundle + "/" + kReceivingMark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (mark >= 0)
    ::close(mark);
  if (mark < 0) {
    abandonReceiving(bundle);
    return false;
  }
  return true;
}

void VmStore::endReceiving(const std::string& bundle) {
  std::error_code ec;
  fs::remove(bundle + "/" + kReceivingMark, ec);
  unlistReceiving(bundle);
}

namespace {

// Removes a marked bundle with its mark last: a process that ends meanwhile
// leaves the mark, and the next start removes the rest.
void removeMarked(const std::string& bundle) {
  std::error_code ec;
  if (fs::is_symlink(bundle, ec) || !fs::is_directory(bundle, ec)) {
    fs::remove(bundle, ec);
    return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != VmStore::kReceivingMark)
      entries.push_back(it->path());
  for (const fs::path& entry : entries)
    fs::remove_all(entry, ec);
  fs::remove(bundle + "/" + VmStore::kReceivingMark, ec);
  fs::remove(bundle, ec);
}

// Whether a folder is empty or holds nothing but a mark's temporary file
// (an earlier version wrote the mark through one, and a process that ended
// before the rename left the folder so).
bool holdsAtMostMarkTemporary(const std::string& bundle) {
  std::error_code ec;
  fs::directory_iterator it(bundle, ec), end;
  if (!ec && it != end && it->path().filename() == temporaryOf(VmStore::kReceivingMark))
    it.increment(ec);
  return !ec && it == end;
}

}  // namespace

void VmStore::abandonReceiving(const std::string& bundle) {
  std::error_code ec;
  removeMarked(bundle);
  if (!fs::exists(fs::symlink_status(bundle, ec)))
    unlistReceiving(bundle);  // what could not be removed stays listed for the next start
}

void VmStore::unlistReceiving(const std::string& bundle) {
  std::lock_guard<std::mutex> files(fileMutex_);
  const std::string list = stateDir_ + "/" + kReceivingFile, entry = escape(bundle);
  std::string text;
  if (!readFile(list, &text))
    return;
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line != entry)
      kept += line + "\n";
  std::error_code ec;
  if (kept.empty())
    fs::remove(list, ec);
  else if (kept != text)
    writeAtomically(list, kept, 0600);
}

void VmStore::removeUnfinished(const std::string& receiving, const std::string& listed) {
  // A bundle on the list of registered VMs was registered before the process
  // ended, only its mark was still to go: it is the VM's home and stays.
  std::unordered_set<std::string> registered;
  std::istringstream vms(listed);
  for (std::string line; std::getline(vms, line);) {
    const auto f = splitTabs(line);
    if (f.size() == 1)
      registered.insert(f[0]);
  }
  std::istringstream in(receiving);
  for (std::string line; std::getline(in, line);) {
    const auto f = splitTabs(line);
    std::error_code ec;
    // Only a bundle this server marked: what stands there without the mark
    // (registered since, or a user's) stays. An empty folder is what a
    // removal ended between the mark and the folder left.
    if (f.size() != 1 || f[0].empty() || fs::is_symlink(f[0], ec))
      continue;
    if (registered.count(f[0]))
      fs::remove(f[0] + "/" + kReceivingMark, ec);
    else if (fs::is_regular_file(f[0] + "/" + kReceivingMark, ec))
      removeMarked(f[0]);
    else if (fs::is_directory(f[0], ec) && holdsAtMostMarkTemporary(f[0]))
      removeMarked(f[0]);
  }
  std::error_code ec;
  fs::remove(stateDir_ + "/" + kReceivingFile, ec);
}

void VmStore::saveList(const std::vector<VmModelSP>& order) const {
  std::ostringstream out;
  for (const VmModelSP& vm : order) {
    std::lock_guard<std::mutex> lock(vm->mutex);
    out << escape(vm->bundle) << '\n';
  }
  writeAtomically(stateDir_ + "/" + kListFile, out.str());
}

}  // namespace tvlsim
