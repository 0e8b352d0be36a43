// Exported functions of VM devices (TvlVmDev*_), boot-order entries
// (TvlBootDev_), the device lists of a configuration and the image jobs.
//
// A device or boot entry of a configuration lives in that configuration's
// settings under the prefix "dev.<id>." / "boot.<id>." (ids zero-padded, so
// the settings' order is the creation order). So devices follow the edits,
// copies and commits of their configuration and are kept in its file. A
// free-standing device (TvlVmDev_Create) keeps its settings in its object.
#include "faults.h"
#include "state_file.h"
#include "vm_util.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sys/stat.h>

using namespace tvlsim;

namespace {

namespace fs = std::filesystem;


// A device or boot entry: its configuration (null for a free-standing device)
// and its prefix there, or its own settings.
class VmPart : public Object {
 public:
  VmPart(TVL_HANDLE_TYPE type, VmObjectSP owner, std::string prefix)
      : Object(type), owner(std::move(owner)), prefix(std::move(prefix)) {}
  const VmObjectSP owner;
  const std::string prefix;
  std::mutex mutex;
  VmSettings own;  // free-standing only; under mutex
  bool boot() const { return type() == THT_BOOT_DEVICE; }
};

// Where one part's fields stand in one state of a configuration's stored
// settings (see readField), so that field reads find their value without
// walking the map.
struct PartFields {
  uint64_t stamp = 0;  // no settings have stamp 0
  std::string prefix;
  const std::string* type = nullptr;
  std::vector<std::pair<const char*, const std::string*>> values;  // null: not set
  // Where a field is looked for first: the one found last (a text is read
  // twice, for its length and then its value), then the one after it, as a
  // record's reader asks for the fields in the same order each time.
  size_t next = 0;

  // The value kept for a getter's key (its literal, or an equal text), or
  // null when the key is not kept yet.
  const std::pair<const char*, const std::string*>* kept(const char* key) {
    if (next > 0 && values[next - 1].first == key)
      return &values[next - 1];
    if (next < values.size() && values[next].first == key)
      return &values[next++];
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i].first == key) {
        next = i + 1;
        return &values[i];
      }
    for (size_t i = 0; i < values.size(); ++i)
      if (std::strcmp(values[i].first, key) == 0) {
        next = i + 1;
        return &values[i];
      }
    return nullptr;
  }
};

// The fields a thread found lately, by settings stamp and part prefix. A
// stamp names one state of one map in the process and is never given again,
// so an entry is only ever matched while a reader holds that very map,
// unchanged, under its lock: its pointers hold then. New handles of the same
// devices (every configuration read makes new ones) find the entries of the
// handles before them. A few entries per thread; the oldest is reused.
const size_t kKeptPartFields = 32;

struct ThreadPartFields {
  PartFields entries[kKeptPartFields];
  size_t next = 0;
  size_t last = 0;  // the entry found last: a reader asks for a part's fields one after another

  PartFields& find(uint64_t stamp, const std::string& prefix) {
    if (entries[last].stamp == stamp && entries[last].prefix == prefix)
      return entries[last];
    for (size_t i = 0; i < kKeptPartFields; ++i)
      if (entries[i].stamp == stamp && entries[i].prefix == prefix) {
        last = i;
        return entries[i];
      }
    last = next;
    PartFields& e = entries[next];
    next = (next + 1) % kKeptPartFields;
    e.stamp = 0;
    e.prefix = prefix;
    e.type = nullptr;
    e.values.clear();
    e.next = 0;
    return e;
  }
};

// What a thread keeps, made on its first use: the library's thread-local
// storage is static (initial-exec) and small, so only a pointer lives there.
template <class T>
T& threadKept(std::unique_ptr<T>& slot) {
  if (!slot)
    slot.reset(new T());
  return *slot;
}

thread_local std::unique_ptr<ThreadPartFields> t_partFields;
using VmPartSP = std::shared_ptr<VmPart>;

TVL_HANDLE_TYPE handleTypeOf(TVL_DEVICE_TYPE type) {
  switch (type) {
    case TDE_FLOPPY: return THT_VIRTUAL_DEV_FLOPPY;
    case TDE_OPTICAL_DISK: return THT_VIRTUAL_DEV_OPTICAL_DISK;
    case TDE_HARD_DISK: return THT_VIRTUAL_DEV_HARD_DISK;
    case TDE_GENERIC_NETWORK_ADAPTER: return THT_VIRTUAL_DEV_NET_ADAPTER;
    case TDE_SERIAL_PORT: return THT_VIRTUAL_DEV_SERIAL_PORT;
    case TDE_PARALLEL_PORT: return THT_VIRTUAL_DEV_PARALLEL_PORT;
    case TDE_SOUND_DEVICE: return THT_VIRTUAL_DEV_SOUND;
    case TDE_USB_DEVICE: return THT_VIRTUAL_DEV_USB_DEVICE;
    case TDE_GENERIC_PCI_DEVICE: return THT_VIRTUAL_DEV_GENERIC_PCI;
    case TDE_GENERIC_SCSI_DEVICE: return THT_VIRTUAL_DEV_GENERIC_SCSI;
    default: return THT_ERROR;
  }
}

std::string newPartPrefix(const VmSettings& s, const std::string& kind) {
  uint32_t next = 1;
  for (const std::string& p : settingParts(s, kind))
    next = std::max(next, toU32(p.substr(kind.size(), p.size() - kind.size() - 1), 0) + 1);
  char id[16];
  std::snprintf(id, sizeof id, "%06u", next);
  return kind + id + ".";
}

// A configuration's devices in order: key prefix and handle type.
using DeviceParts = std::vector<std::pair<std::string, TVL_HANDLE_TYPE>>;

DeviceParts readDeviceParts(const VmSettings& s) {
  DeviceParts out;
  for (std::string& p : settingParts(s, kDevPrefix)) {
    const TVL_HANDLE_TYPE type = handleTypeOf(settingU32(s, p + "type"));
    out.emplace_back(std::move(p), type);
  }
  return out;
}

// The device lists a thread read lately, by settings stamp (see
// ThreadPartFields for why a stamp match is safe). A configuration's devices
// are counted, then listed, on every read of it.
const size_t kKeptDeviceLists = 8;

struct ThreadDeviceLists {
  std::pair<uint64_t, DeviceParts> entries[kKeptDeviceLists];
  size_t next = 0;
};

thread_local std::unique_ptr<ThreadDeviceLists> t_deviceLists;

// The devices of the settings a reader holds under their lock: kept by the
// thread for shared settings, read into `scratch` for an edit's own map.
const DeviceParts& deviceParts(const VmSettings& s, const SharedSettings* shared, DeviceParts& scratch) {
  if (!shared) {
    scratch = readDeviceParts(s);
    return scratch;
  }
  ThreadDeviceLists& kept = threadKept(t_deviceLists);
  for (const auto& e : kept.entries)
    if (e.first == shared->stamp())
      return e.second;
  auto& e = kept.entries[kept.next];
  kept.next = (kept.next + 1) % kKeptDeviceLists;
  e.first = shared->stamp();
  e.second = readDeviceParts(s);
  return e.second;
}

// The lowest value of `key` that no other device of the same type uses.
uint32_t freeNumber(const VmSettings& s, TVL_DEVICE_TYPE type, const char* key) {
  std::vector<uint32_t> used;
  for (const std::string& p : settingParts(s, kDevPrefix))
    if (settingU32(s, p + "type") == type)
      used.push_back(settingU32(s, p + key));
  uint32_t n = 0;
  while (std::find(used.begin(), used.end(), n) != used.end())
    ++n;
  return n;
}

std::string newMac() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  char mac[13];
  std::snprintf(mac, sizeof mac, "001C42%06X", static_cast<unsigned>(random() & 0xFFFFFF));
  return mac;
}

// The settings of a new device of that type under `prefix`.
void addDevice(VmSettings& s, const std::string& prefix, TVL_DEVICE_TYPE type) {
  setSettingU32(s, prefix + "index", freeNumber(s, type, "index"));
  setSettingU32(s, prefix + "stack_index", freeNumber(s, type, "stack_index"));
  setSettingU32(s, prefix + "enabled", 1);
  setSettingU32(s, prefix + "connected", 1);
  if (type == TDE_GENERIC_NETWORK_ADAPTER)
    s[prefix + "mac"] = newMac();
  setSettingU32(s, prefix + "type", type);  // last: it makes the device visible
}

// The part behind a handle, or null. Device and boot entry handle types
// belong to parts only, so those are cast statically; a part of a type this
// host does not know (THT_ERROR) is found by the dynamic cast as before.
VmPartSP partOf(TVL_HANDLE h) {
  ObjectSP o = sim().handles.find(h);
  if (!o)
    return nullptr;
  switch (o->type()) {
    case THT_BOOT_DEVICE:
    case THT_VIRTUAL_DEV_FLOPPY:
    case THT_VIRTUAL_DEV_OPTICAL_DISK:
    case THT_VIRTUAL_DEV_HARD_DISK:
    case THT_VIRTUAL_DEV_NET_ADAPTER:
    case THT_VIRTUAL_DEV_SERIAL_PORT:
    case THT_VIRTUAL_DEV_PARALLEL_PORT:
    case THT_VIRTUAL_DEV_SOUND:
    case THT_VIRTUAL_DEV_USB_DEVICE:
    case THT_VIRTUAL_DEV_GENERIC_PCI:
    case THT_VIRTUAL_DEV_GENERIC_SCSI: return std::static_pointer_cast<VmPart>(std::move(o));
    default: return std::dynamic_pointer_cast<VmPart>(std::move(o));
  }
}

// The settings key of a part's field, built in a buffer of the calling
// thread: the many field reads of a device allocate no key each. Valid until
// the thread builds the next one, so use it at once.
const std::string& partKey(const std::string& prefix, const char* key) {
  thread_local std::string buffer;
  buffer.assign(prefix);
  buffer.append(key);
  return buffer;
}

// Runs fn(settings, prefix) on the part behind a handle, under the lock of
// its settings. A part removed since, or a boot entry passed where a device
// is expected (or the other way round), is an invalid handle.
template <class Fn>
TVL_RESULT withPart(TVL_HANDLE h, bool boot, bool write, Fn fn) {
  VmPartSP part = partOf(h);
  if (!part || part->boot() != boot)
    return TVL_ERR_INVALID_HANDLE;
  // A reader's fn takes const settings, so the shared map is read in place.
  using Settings = std::conditional_t<std::is_invocable_v<Fn&, const VmSettings&, const std::string&>,
                                      const VmSettings, VmSettings>;
  auto checked = [&](Settings& s) -> TVL_RESULT {
    if (!s.count(partKey(part->prefix, "type")))
      return TVL_ERR_INVALID_HANDLE;
    return fn(s, part->prefix);
  };
  if (!part->owner) {
    std::lock_guard<std::mutex> lock(part->mutex);
    return checked(part->own);
  }
  return withSettings(part->owner, write, checked);
}

const std::string* findSetting(const VmSettings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

// Runs fn(value) on one field of the part behind a handle (value null when
// the field is not set), under the lock of its settings, with the checks of
// withPart. A field of a configuration's shared settings is looked up once
// per state of those settings (their stamp) and part, and kept by the thread
// (t_partFields), also for later handles of the same part; an edit's own
// settings and a free-standing device are looked up each time.
template <class Fn>
TVL_RESULT readField(TVL_HANDLE h, bool boot, const char* key, Fn fn) {
  VmPartSP part = partOf(h);
  if (!part || part->boot() != boot)
    return TVL_ERR_INVALID_HANDLE;
  auto uncached = [&](const VmSettings& s) -> TVL_RESULT {
    if (!s.count(partKey(part->prefix, "type")))
      return TVL_ERR_INVALID_HANDLE;
    return fn(findSetting(s, partKey(part->prefix, key)));
  };
  if (!part->owner) {
    std::lock_guard<std::mutex> lock(part->mutex);
    return uncached(part->own);
  }
  return readSettings(part->owner, [&](const VmSettings& s, const SharedSettings* shared) -> TVL_RESULT {
    if (!shared)
      return uncached(s);
    PartFields& f = threadKept(t_partFields).find(shared->stamp(), part->prefix);
    if (f.stamp != shared->stamp()) {
      f.stamp = shared->stamp();
      f.type = findSetting(s, partKey(part->prefix, "type"));
    }
    if (!f.type)
      return TVL_ERR_INVALID_HANDLE;
    if (const auto* v = f.kept(key))
      return fn(v->second);
    const std::string* value = findSetting(s, partKey(part->prefix, key));
    f.values.emplace_back(key, value);
    f.next = f.values.size();
    return fn(value);
  });
}

template <class T>
TVL_RESULT getPartNumber(TVL_HANDLE h, bool boot, const char* key, T* out) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  return readField(h, boot, key, [&](const std::string* value) {
    *out = static_cast<T>(value ? toU32(*value, 0) : 0);
    return TVL_ERR_SUCCESS;
  });
}

TVL_RESULT setPartNumber(TVL_HANDLE h, bool boot, const char* key, uint32_t value) {
  return withPart(h, boot, true, [&](VmSettings& s, const std::string& p) {
    setSettingU32(s, p + key, value);
    return TVL_ERR_SUCCESS;
  });
}

TVL_RESULT getPartText(TVL_HANDLE h, const char* key, TVL_STR buffer, TVL_UINT32* length) {
  if (!length)
    return TVL_ERR_INVALID_ARG;
  return readField(h, false, key, [&](const std::string* value) {
    static const std::string none;
    return copyText(value ? *value : none, buffer, length);
  });
}

TVL_RESULT setPartText(TVL_HANDLE h, const char* key, TVL_CONST_STR value) {
  if (!value)
    return TVL_ERR_INVALID_ARG;
  return withPart(h, false, true, [&](VmSettings& s, const std::string& p) {
    s[p + key] = value;
    return TVL_ERR_SUCCESS;
  });
}

// Drops every setting of the part from its configuration.
TVL_RESULT removePart(TVL_HANDLE h, bool boot) {
  return withPart(h, boot, true, [&](VmSettings& s, const std::string& p) {
    for (auto it = s.lower_bound(p); it != s.end() && it->first.compare(0, p.size(), p) == 0;)
      it = s.erase(it);
    return TVL_ERR_SUCCESS;
  });
}

bool isBootFunction(const char* name) { return std::strncmp(name, "TvlBootDev_", 11) == 0; }

// Lists of texts kept in one device setting.
TVL_RESULT getPartList(TVL_HANDLE h, const char* key, TVL_HANDLE* out) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  auto list = std::make_shared<StringList>();
  TVL_RESULT r = withPart(h, false, false, [&](const VmSettings& s, const std::string& p) {
    list->items = splitFields(settingText(s, p + key));
    return TVL_ERR_SUCCESS;
  });
  if (r == TVL_ERR_SUCCESS)
    sim().handOut(list, out);
  return r;
}

// `valid` judges each item; one bad item refuses the whole list.
template <class Valid>
TVL_RESULT setPartList(TVL_HANDLE h, const char* key, TVL_HANDLE hList, Valid valid) {
  auto list = sim().find<StringList>(hList, THT_STRINGS_LIST);
  if (!list)
    return TVL_ERR_INVALID_HANDLE;
  std::vector<std::string> items;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    items = list->items;
  }
  for (const std::string& item : items)
    if (!valid(item))
      return TVL_ERR_INVALID_ARG;
  return withPart(h, false, true, [&](VmSettings& s, const std::string& p) {
    s[p + key] = joinFields(items);
    return TVL_ERR_SUCCESS;
  });
}

bool anyText(const std::string&) { return true; }

// "address/mask" with both parts present.
bool isAddressWithMask(const std::string& item) {
  const size_t slash = item.find('/');
  return slash != std::string::npos && slash > 0 && slash + 1 < item.size();
}

bool isMac(const std::string& text) {
  if (text.size() != 12)
    return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// What an image job needs of its device, read when the job starts its work.
struct ImageTarget {
  TVL_DEVICE_TYPE type = 0;
  std::string path;  // absolute; empty when the device names no usable file
  uint32_t sizeMb = 0;
  std::string prefix;
};

// A field of a part in the settings a reader holds under their lock (see
// readSettings): through the shared settings' index, or found in an edit's
// own map; null when the field is not set. No key string is made.
const std::string* partSetting(const VmSettings& s, const SharedSettings* shared, const std::string& prefix,
                               const char* key) {
  const std::string& k = partKey(prefix, key);
  return shared ? shared->value(k) : findSetting(s, k);
}

// Read on every read of a hard disk (its size on disk) and by every image job.
TVL_RESULT readTarget(const VmPart& part, ImageTarget* t) {
  std::string bundle;
  {
    std::lock_guard<std::mutex> lock(part.owner->model()->mutex);
    bundle = part.owner->model()->bundle;
  }
  return readSettings(part.owner, [&](const VmSettings& s, const SharedSettings* shared) {
    const std::string* type = partSetting(s, shared, part.prefix, "type");
    if (!type)
      return TVL_ERR_INVALID_HANDLE;
    t->prefix = part.prefix;
    t->type = toU32(*type, 0);
    const std::string* size = partSetting(s, shared, part.prefix, "disk_size");
    t->sizeMb = size ? toU32(*size, 0) : 0;
    const std::string* name = partSetting(s, shared, part.prefix, "sys_name");
    t->path = name ? imagePath(*name, bundle) : std::string();
    return TVL_ERR_SUCCESS;
  });
}

constexpr uint64_t kMiB = 1024 * 1024;

// Changes a device setting in the VM's stored configuration (what a job on
// the VM itself does) and keeps it; a device the stored configuration does
// not have yet is left alone.
void storeDeviceSetting(VmModel& m, const std::string& key, uint32_t value) {
  std::lock_guard<std::mutex> lock(m.mutex);
  const std::string prefix = key.substr(0, key.rfind('.') + 1);
  if (!m.settings.count(prefix + "type"))
    return;
  setSettingU32(m.settings, key, value);
  // A job on the VM's files is no edit of its configuration: edits open on the
  // VM stay current, and their commits keep what the job changed.
  const uint64_t before = m.version++;
  for (auto& entry : m.edits)
    if (entry.second.version == before)
      entry.second.version = m.version;
  if (!m.edits.empty())
    m.imageUpdates[key] = settingText(m.settings, key);
  m.save();
}

// Starts a job on the VM that owns the device behind `h`; a free-standing
// device or an unknown handle gives the null handle.
template <class Work>
TVL_HANDLE deviceJob(Function& fn, TVL_HANDLE h, Work work) {
  VmPartSP part = partOf(h);
  if (!part || part->boot() || !part->owner)
    return nullptr;
  return vmJob(fn, part->owner, [part, work](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    ImageTarget t;
    if (TVL_RESULT r = readTarget(*part, &t))
      return run.fail(r, {});
    work(run, vm, m, host, t);
  });
}

void reportSteps(JobRun& run, TVL_EVENT_TYPE type) { run.progressOver(type, 0, 100); }

// The disk's bit in the mask of TvlVm_ConvertDisks; 0 for a place outside it.
uint64_t diskBit(uint32_t iface, uint32_t stack) {
  const uint64_t base = iface == 0 ? 1 : iface == 1 ? 16 : iface == 2 ? 0x100000 : 0;
  return stack < 32 ? base << stack : 0;
}

bool vmStopped(VmModel& m) {
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.state == VMS_STOPPED;
}

}  // namespace

#define TVLSIM_DEV_JOB(Name, h, ...) \
  TVLSIM_START(Name, [&] { return deviceJob(TVLSIM_FN(Name), h, __VA_ARGS__); })

// The plain settings, from their table.
#define TVL_VMDEV_VALUE(T, GET, SET, KEY)                                                                \
  TVLSIM_EXPORT TVL_RESULT GET(TVL_HANDLE hDev, T* pnValue) {                                          \
    return TVLSIM_CALL(GET, [&] { return getPartNumber(hDev, isBootFunction(#GET), KEY, pnValue); }); \
  }                                                                                                      \
  TVLSIM_EXPORT TVL_RESULT SET(TVL_HANDLE hDev, T nValue) {                                            \
    return TVLSIM_CALL(SET, [&] { return setPartNumber(hDev, isBootFunction(#SET), KEY, nValue); });  \
  }
#define TVL_VMDEV_TEXT(GET, SET, KEY)                                                                      \
  TVLSIM_EXPORT TVL_RESULT GET(TVL_HANDLE hDev, TVL_STR sBuf, TVL_UINT32* pnBufLength) {                 \
    return TVLSIM_CALL(GET, [&] { return getPartText(hDev, KEY, sBuf, pnBufLength); });                 \
  }                                                                                                        \
  TVLSIM_EXPORT TVL_RESULT SET(TVL_HANDLE hDev, TVL_CONST_STR sValue) {                                  \
    return TVLSIM_CALL(SET, [&] { return setPartText(hDev, KEY, sValue); });                            \
  }
#include "tvl_vmdev_props.h"

// ---------------------------------------------------------------- devices

TVLSIM_EXPORT TVL_RESULT TvlVmDev_Create(TVL_DEVICE_TYPE nDeviceType, TVL_HANDLE* phDevice) {
  return TVLSIM_CALL(TvlVmDev_Create, [&] {
    const TVL_HANDLE_TYPE ht = handleTypeOf(nDeviceType);
    if (!phDevice || ht == THT_ERROR)
      return TVL_ERR_INVALID_ARG;
    auto dev = std::make_shared<VmPart>(ht, nullptr, "dev.");
    addDevice(dev->own, dev->prefix, nDeviceType);
    sim().handOut(dev, phDevice);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_CreateVmDev(TVL_HANDLE hVmCfg, TVL_DEVICE_TYPE nDeviceType, TVL_HANDLE* phDevice) {
  return TVLSIM_CALL(TvlVmCfg_CreateVmDev, [&] {
    const TVL_HANDLE_TYPE ht = handleTypeOf(nDeviceType);
    VmObjectSP vm = vmOf(hVmCfg);
    if (!phDevice || ht == THT_ERROR)
      return TVL_ERR_INVALID_ARG;
    std::string prefix;
    TVL_RESULT r = withSettings(vm, true, [&](VmSettings& s) {
      prefix = newPartPrefix(s, kDevPrefix);
      addDevice(s, prefix, nDeviceType);
      return TVL_ERR_SUCCESS;
    });
    if (r == TVL_ERR_SUCCESS)
      sim().handOut(std::make_shared<VmPart>(ht, vm, prefix), phDevice);
    return r;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetDevsCount(TVL_HANDLE hVmCfg, TVL_UINT32* pnDevsCount) {
  return TVLSIM_CALL(TvlVmCfg_GetDevsCount, [&] {
    if (!pnDevsCount)
      return TVL_ERR_INVALID_ARG;
    return readSettings(vmOf(hVmCfg), [&](const VmSettings& s, const SharedSettings* shared) {
      DeviceParts scratch;
      *pnDevsCount = static_cast<TVL_UINT32>(deviceParts(s, shared, scratch).size());
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetDevsList(TVL_HANDLE hVmCfg, TVL_HANDLE* phDevsList, TVL_UINT32* pnDevsCount) {
  return TVLSIM_CALL(TvlVmCfg_GetDevsList, [&] {
    if (!phDevsList || !pnDevsCount)
      return TVL_ERR_INVALID_ARG;
    VmObjectSP vm = vmOf(hVmCfg);
    std::vector<VmPartSP> devices;
    TVL_RESULT r = readSettings(vm, [&](const VmSettings& s, const SharedSettings* shared) {
      DeviceParts scratch;
      for (const auto& part : deviceParts(s, shared, scratch)) {
        if (devices.size() >= *pnDevsCount)
          break;
        devices.push_back(std::make_shared<VmPart>(part.second, vm, part.first));
      }
      return TVL_ERR_SUCCESS;
    });
    if (r != TVL_ERR_SUCCESS)
      return r;
    for (size_t i = 0; i < devices.size(); ++i)
      sim().handOut(devices[i], &phDevsList[i]);
    *pnDevsCount = static_cast<TVL_UINT32>(devices.size());
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmDev_GetType(TVL_HANDLE hDev, TVL_DEVICE_TYPE* pnType) {
  return TVLSIM_CALL(TvlVmDev_GetType, [&] { return getPartNumber(hDev, false, "type", pnType); });
}

TVLSIM_EXPORT TVL_RESULT TvlVmDev_Remove(TVL_HANDLE hDev) {
  return TVLSIM_CALL(TvlVmDev_Remove, [&] { return removePart(hDev, false); });
}

TVLSIM_EXPORT TVL_RESULT TvlVmDevHd_GetSizeOnDisk(TVL_HANDLE hDev, TVL_UINT32* pnSize) {
  return TVLSIM_CALL(TvlVmDevHd_GetSizeOnDisk, [&] {
    if (!pnSize)
      return TVL_ERR_INVALID_ARG;
    VmPartSP part = partOf(hDev);
    if (!part || part->boot())
      return TVL_ERR_INVALID_HANDLE;
    if (!part->owner) {  // no file behind a free-standing device
      *pnSize = 0;
      return TVL_ERR_SUCCESS;
    }
    ImageTarget t;
    if (TVL_RESULT r = readTarget(*part, &t))
      return r;
    struct stat st {};
    const uint64_t bytes = !t.path.empty() && ::stat(t.path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
    *pnSize = static_cast<TVL_UINT32>((bytes + kMiB - 1) / kMiB);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_GetMacAddress(TVL_HANDLE hDev, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlVmDevNet_GetMacAddress, [&] { return getPartText(hDev, "mac", sBuf, pnBufLength); });
}

TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_SetMacAddress(TVL_HANDLE hDev, TVL_CONST_STR sMac) {
  return TVLSIM_CALL(TvlVmDevNet_SetMacAddress, [&] {
    if (!sMac || !isMac(sMac))
      return TVL_ERR_INVALID_ARG;
    std::string mac = sMac;
    for (char& c : mac)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return setPartText(hDev, "mac", mac.c_str());
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_GetNetAddresses(TVL_HANDLE hDev, TVL_HANDLE* phList) {
  return TVLSIM_CALL(TvlVmDevNet_GetNetAddresses, [&] { return getPartList(hDev, "net_addresses", phList); });
}
TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_SetNetAddresses(TVL_HANDLE hDev, TVL_HANDLE hList) {
  return TVLSIM_CALL(TvlVmDevNet_SetNetAddresses,
                     [&] { return setPartList(hDev, "net_addresses", hList, isAddressWithMask); });
}
TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_GetDnsServers(TVL_HANDLE hDev, TVL_HANDLE* phList) {
  return TVLSIM_CALL(TvlVmDevNet_GetDnsServers, [&] { return getPartList(hDev, "dns_servers", phList); });
}
TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_SetDnsServers(TVL_HANDLE hDev, TVL_HANDLE hList) {
  return TVLSIM_CALL(TvlVmDevNet_SetDnsServers, [&] { return setPartList(hDev, "dns_servers", hList, anyText); });
}
TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_GetSearchDomains(TVL_HANDLE hDev, TVL_HANDLE* phList) {
  return TVLSIM_CALL(TvlVmDevNet_GetSearchDomains, [&] { return getPartList(hDev, "search_domains", phList); });
}
TVLSIM_EXPORT TVL_RESULT TvlVmDevNet_SetSearchDomains(TVL_HANDLE hDev, TVL_HANDLE hList) {
  return TVLSIM_CALL(TvlVmDevNet_SetSearchDomains,
                     [&] { return setPartList(hDev, "search_domains", hList, anyText); });
}

// ---------------------------------------------------------------- boot order

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetBootDevCount(TVL_HANDLE hVmCfg, TVL_UINT32* pnBootDevCount) {
  return TVLSIM_CALL(TvlVmCfg_GetBootDevCount, [&] {
    if (!pnBootDevCount)
      return TVL_ERR_INVALID_ARG;
    return withSettings(hVmCfg, false, [&](const VmSettings& s) {
      *pnBootDevCount = reportedCount(TVLSIM_FN(TvlVmCfg_GetBootDevCount),
                                      static_cast<TVL_UINT32>(settingParts(s, kBootPrefix).size()));
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetBootDev(TVL_HANDLE hVmCfg, TVL_UINT32 nBootDevIndex, TVL_HANDLE* phDevice) {
  return TVLSIM_CALL(TvlVmCfg_GetBootDev, [&] {
    if (!phDevice)
      return TVL_ERR_INVALID_ARG;
    VmObjectSP vm = vmOf(hVmCfg);
    std::string prefix;
    TVL_RESULT r = withSettings(vm, false, [&](const VmSettings& s) {
      const auto entries = settingParts(s, kBootPrefix);
      const TVL_UINT32 index =
          itemIndex(TVLSIM_FN(TvlVmCfg_GetBootDevCount), nBootDevIndex, static_cast<uint32_t>(entries.size()));
      if (index >= entries.size())
        return TVL_ERR_INVALID_ARG;
      prefix = entries[index];
      return TVL_ERR_SUCCESS;
    });
    if (r == TVL_ERR_SUCCESS)
      sim().handOut(std::make_shared<VmPart>(THT_BOOT_DEVICE, vm, prefix), phDevice);
    return r;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_CreateBootDev(TVL_HANDLE hVmCfg, TVL_HANDLE* phDevice) {
  return TVLSIM_CALL(TvlVmCfg_CreateBootDev, [&] {
    if (!phDevice)
      return TVL_ERR_INVALID_ARG;
    VmObjectSP vm = vmOf(hVmCfg);
    std::string prefix;
    TVL_RESULT r = withSettings(vm, true, [&](VmSettings& s) {
      const size_t count = settingParts(s, kBootPrefix).size();
      prefix = newPartPrefix(s, kBootPrefix);
      setSettingU32(s, prefix + "sequence", static_cast<uint32_t>(count));
      setSettingU32(s, prefix + "in_use", 1);
      setSettingU32(s, prefix + "index", 0);
      setSettingU32(s, prefix + "type", TDE_NONE);
      return TVL_ERR_SUCCESS;
    });
    if (r == TVL_ERR_SUCCESS)
      sim().handOut(std::make_shared<VmPart>(THT_BOOT_DEVICE, vm, prefix), phDevice);
    return r;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlBootDev_Remove(TVL_HANDLE hBootDev) {
  return TVLSIM_CALL(TvlBootDev_Remove, [&] { return removePart(hBootDev, true); });
}

// ---------------------------------------------------------------- image jobs

TVLSIM_EXPORT TVL_HANDLE TvlVmDev_CreateImage(TVL_HANDLE hDev, TVL_BOOL bRecreate, TVL_BOOL bNonInteractive) {
  (void)bNonInteractive;
  const bool recreate = bRecreate != 0;
  return TVLSIM_DEV_JOB(TvlVmDev_CreateImage, hDev,
                        [recreate](JobRun& run, VmObject&, VmModel&, const HostSP&, const ImageTarget& t) {
    if ((t.type != TDE_HARD_DISK && t.type != TDE_FLOPPY) || t.path.empty())
      return run.fail(TVL_ERR_INVALID_ARG, {"The device names no image file that can be created."});
    std::error_code ec;
    if (fs::exists(t.path, ec) && !recreate)
      return run.fail(TVL_ERR_INVALID_ARG, {"The image file " + t.path + " already exists."});
    run.progress(TET_VM_IMAGE_CREATE_PROGRESS, 0);
    fs::create_directories(fs::path(t.path).parent_path(), ec);
    { std::ofstream(t.path, std::ios::binary | std::ios::trunc); }
    const uint64_t size = t.type == TDE_FLOPPY ? 1474560 : uint64_t(t.sizeMb) * kMiB;
    fs::resize_file(t.path, size, ec);  // sparse: nothing is written
    if (ec)
      return run.fail(TVL_ERR_FILE_READ_ERROR, {"Can't create the image file " + t.path + ": " + ec.message()});
    reportSteps(run, TET_VM_IMAGE_CREATE_PROGRESS);
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVmDev_ResizeImage(TVL_HANDLE hDev, TVL_UINT32 nNewSize, TVL_UINT32 nFlags) {
  return TVLSIM_DEV_JOB(TvlVmDev_ResizeImage, hDev,
                        [nNewSize, nFlags](JobRun& run, VmObject&, VmModel& m, const HostSP&, const ImageTarget& t) {
    std::error_code ec;
    const uint64_t bytes = t.path.empty() ? 0 : fs::file_size(t.path, ec);
    if (t.type != TDE_HARD_DISK || t.path.empty() || ec)
      return run.fail(TVL_ERR_FILE_READ_ERROR, {"The disk has no image file."});
    if (nFlags & TVL_IMAGE_INFO_ONLY) {
      // The file system inside grows with the image only while the VM is off.
      const bool fsResize = vmStopped(m);
      return run.succeed(textResult("<DiskImageInfo><CurrentSize>" + std::to_string(bytes / kMiB) +
                                    "</CurrentSize><ResizeSupported>" + (fsResize ? "1" : "0") +
                                    "</ResizeSupported></DiskImageInfo>"));
    }
    if (nNewSize == 0)
      return run.fail(TVL_ERR_INVALID_ARG, {"An image cannot be resized to nothing."});
    // The image grows under a running VM; the file system inside only while it is off.
    if ((nFlags & TVL_IMAGE_RESIZE_FS) && !vmStopped(m))
      return failOnVm(run, TVL_ERR_VM_WRONG_STATE, m, {"The file system of a running virtual machine cannot be resized."});
    run.progress(TET_VM_IMAGE_RESIZE_PROGRESS, 0);
    fs::resize_file(t.path, uint64_t(nNewSize) * kMiB, ec);
    if (ec)
      return run.fail(TVL_ERR_FILE_READ_ERROR, {"Can't resize the image file: " + ec.message()});
    storeDeviceSetting(m, t.prefix + "disk_size", nNewSize);
    reportSteps(run, TET_VM_IMAGE_RESIZE_PROGRESS);
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_ConvertDisks(TVL_HANDLE hVm, TVL_UINT32 nDiskMask, TVL_UINT32 nFlags) {
  (void)nFlags;
  return TVLSIM_START(TvlVm_ConvertDisks, [&]() -> TVL_HANDLE {
    if (nDiskMask == 0)
      return nullptr;
    return vmJob(TVLSIM_FN(TvlVm_ConvertDisks), hVm, [nDiskMask](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
      std::vector<std::string> disks;
      {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (TVL_RESULT r = checkVm(m, {VMS_STOPPED}))
          return failOnVm(run, r, m);
        for (const std::string& p : settingParts(m.settings, kDevPrefix))
          if (settingU32(m.settings, p + "type") == TDE_HARD_DISK &&
              (diskBit(settingU32(m.settings, p + "iface_type"), settingU32(m.settings, p + "stack_index")) &
               nDiskMask))
            disks.push_back(p);
      }
      if (disks.empty())
        return run.fail(TVL_ERR_INVALID_ARG, {"No disk of the virtual machine is in the mask."});
      run.progress(TET_VM_DISK_CONVERT_PROGRESS, 0);
      for (const std::string& p : disks) {
        uint32_t format;
        {
          std::lock_guard<std::mutex> lock(m.mutex);
          format = settingU32(m.settings, p + "disk_type");
        }
        storeDeviceSetting(m, p + "disk_type", format == 1 ? 0 : 1);
      }
      reportSteps(run, TET_VM_DISK_CONVERT_PROGRESS);
      run.succeed(nullptr);
    });
  });
}

namespace {

TVL_HANDLE connectJob(Function& fn, TVL_HANDLE hDev, bool connect) {
  return deviceJob(fn, hDev, [connect](JobRun& run, VmObject&, VmModel& m, const HostSP&, const ImageTarget& t) {
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_RUNNING, VMS_PAUSED}))
        return failOnVm(run, r, m);
    }
    storeDeviceSetting(m, t.prefix + "connected", connect ? 1 : 0);
    run.succeed(nullptr);
  });
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlVmDev_Connect(TVL_HANDLE hDev) {
  return TVLSIM_START(TvlVmDev_Connect, [&] { return connectJob(TVLSIM_FN(TvlVmDev_Connect), hDev, true); });
}

TVLSIM_EXPORT TVL_HANDLE TvlVmDev_Disconnect(TVL_HANDLE hDev) {
  return TVLSIM_START(TvlVmDev_Disconnect, [&] { return connectJob(TVLSIM_FN(TvlVmDev_Disconnect), hDev, false); });
}

// ---------------------------------------------------------------- unattended media

namespace {

// The answers an installer reads, one "key=value" line each.
std::string answers(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields)
    out += key + "=" + value + "\n";
  return out;
}

bool writeImage(const std::string& path, const std::string& content, uint64_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(content.data(), static_cast<std::streamsize>(content.size())))
      return false;
  }
  std::error_code ec;
  if (size > content.size())
    fs::resize_file(path, size, ec);
  ::chmod(path.c_str(), 0600);  // it holds the answers, passwords among them
  return !ec;
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlVm_CreateUnattendedFloppy(TVL_HANDLE hVm, TVL_GUEST_DISTRO_VERSION_ENUM nDistroVersion,
                                                      TVL_CONST_STR sUserName, TVL_CONST_STR sCompanyName,
                                                      TVL_CONST_STR sSerialKey) {
  if (!sUserName || !sCompanyName || !sSerialKey)
    return TVLSIM_START(TvlVm_CreateUnattendedFloppy, []() -> TVL_HANDLE { return nullptr; });
  const std::string content = answers({{"distro", std::to_string(nDistroVersion)}, {"user", sUserName},
                                       {"organization", sCompanyName}, {"product_key", sSerialKey}});
  return TVLSIM_VM_JOB(TvlVm_CreateUnattendedFloppy, hVm, [content](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_STOPPED}))
        return failOnVm(run, r, m);
      for (const std::string& p : settingParts(m.settings, kDevPrefix))
        if (settingU32(m.settings, p + "type") == TDE_FLOPPY) {
          path = imagePath(settingText(m.settings, p + "sys_name"), m.bundle);
          break;
        }
    }
    if (path.empty())
      return run.fail(TVL_ERR_INVALID_ARG, {"The virtual machine has no floppy drive with an image."});
    if (!writeImage(path, content, 1474560))
      return run.fail(TVL_ERR_FILE_READ_ERROR, {"Can't write the floppy image " + path + "."});
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_CreateUnattendedCd(TVL_HANDLE hServer, TVL_UINT32 nGuestType, TVL_CONST_STR sUserName,
                                                   TVL_CONST_STR sPasswd, TVL_CONST_STR sFullUserName,
                                                   TVL_CONST_STR sDistroPath, TVL_CONST_STR sOutputPath) {
  const bool complete = sUserName && sPasswd && sFullUserName && sDistroPath && sOutputPath;
  const std::string content =
      complete ? answers({{"guest", std::to_string(nGuestType)}, {"user", sUserName}, {"password", sPasswd},
                          {"full_name", sFullUserName}, {"distro", sDistroPath}})
               : std::string();
  const std::string distro = complete ? sDistroPath : "", output = complete ? sOutputPath : "";
  return TVLSIM_SESSION_JOB(TvlSrv_CreateUnattendedCd, hServer,
                            [complete, content, distro, output](JobRun& run, Session&, const HostSP&) {
    std::error_code ec;
    if (!complete || !isCleanAbsolutePath(output) || !isCleanAbsolutePath(distro))
      return run.fail(TVL_ERR_INVALID_ARG, {"The image paths must be absolute."});
    if (!fs::is_regular_file(distro, ec))
      return run.fail(TVL_ERR_FILE_READ_ERROR, {"The distribution image " + distro + " does not exist."});
    if (!writeImage(output, content, 0))
      return run.fail(TVL_ERR_FILE_READ_ERROR, {"Can't write the image " + output + "."});
    run.succeed(nullptr);
  });
}

// ------------------------------------------------------------ texts

// The device's settings as "key=value" lines, keys without the device's
// prefix; passwords stay on the server.
TVLSIM_EXPORT TVL_RESULT TvlVmDev_ToString(TVL_HANDLE hVmDev, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlVmDev_ToString, [&] {
    std::string text;
    TVL_RESULT r = withPart(hVmDev, false, false, [&](const VmSettings& s, const std::string& p) {
      for (auto it = s.lower_bound(p); it != s.end() && it->first.compare(0, p.size(), p) == 0; ++it)
        if (it->first.find("password") == std::string::npos)
          text += it->first.substr(p.size()) + '=' + it->second + '\n';
      return TVL_ERR_SUCCESS;
    });
    return r ? r : textBuffer(text, pBuffer);
  });
}

// ------------------------------------------------------------ not supported

namespace {
bool isLiveDevice(TVL_HANDLE h) {
  return withPart(h, false, false, [](const VmSettings&, const std::string&) { return TVL_ERR_SUCCESS; }) ==
         TVL_ERR_SUCCESS;
}
}  // namespace

TVLSIM_UNSUPPORTED_FROM_STRING(TvlVmDev_FromString, isLiveDevice(h))

// A job of the device's VM (a device of a configuration; a free-standing one
// has no VM and gets the null handle).
TVLSIM_EXPORT TVL_HANDLE TvlVmDev_UpdateInfo(TVL_HANDLE hVmDev) {
  return TVLSIM_START(TvlVmDev_UpdateInfo, [&]() -> TVL_HANDLE {
    VmPartSP part = partOf(hVmDev);
    if (!part || !part->owner || !isLiveDevice(hVmDev))
      return nullptr;
    return vmJob(TVLSIM_FN(TvlVmDev_UpdateInfo), part->owner,
                 [](JobRun& run, VmObject&, VmModel&, const HostSP&) { run.fail(TVL_ERR_UNSUPPORTED_OPERATION, {}); });
  });
}
