/*
 * Keeps a simulated host's server-wide state behind one mutex and stores the editable parts as
 * tab-separated lines under the state directory: the preferences as one line, the host adapters
 * and the user profiles as one line each. The constructor installs the default devices, then reads
 * the files; a missing file or a short line leaves the defaults. Edits are versioned: a caller
 * reads data with its version, and a commit succeeds only while that version is unchanged, then
 * raises it and rewrites the file. Accounts, devices and statistics live in memory only; a host or
 * VM without seeded statistics gets figures built from the hardware.
 */
#include "server_state.h"

#include "state_file.h"
#include "tvl_sim_control.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tvlsim {

namespace {

// Each name is joined to stateDir_ with a '/'.
const char kPrefsFile[] = "dispatcher.conf";
const char kProfilesFile[] = "profiles.conf";
const char kNetAdaptersFile[] = "netadapters.conf";

HostDevice device(uint32_t kind, std::string name, std::string id) {
  HostDevice d;
  d.kind = kind;
  d.name = std::move(name);
  d.id = std::move(id);
  return d;
}

// A freshly installed host: a device of every kind a VM can be connected to,
// a hard disk, a network adapter and a PCI network controller.
std::vector<HostDevice> defaultDevices() {
  std::vector<HostDevice> devices;
  devices.push_back(device(TVLSIM_DEV_FLOPPY_DISK, "Floppy Drive", "/dev/fd0"));
  devices.push_back(device(TVLSIM_DEV_OPTICAL_DISK, "Virtual DVD Drive", "/dev/sr0"));
  devices.push_back(device(TVLSIM_DEV_SERIAL_PORT, "ttyS0", "/dev/ttyS0"));
  devices.push_back(device(TVLSIM_DEV_PARALLEL_PORT, "parport0", "/dev/parport0"));
  devices.push_back(device(TVLSIM_DEV_PRINTER, "Office Printer", "office-printer"));
  devices.push_back(device(TVLSIM_DEV_SOUND_OUTPUT, "Built-in Audio Output", "hw:0,0"));
  devices.push_back(device(TVLSIM_DEV_SOUND_MIXER, "Built-in Audio Mixer", "mixer0"));
  HostDevice disk = device(TVLSIM_DEV_HARD_DISK, "Simulated Disk", "/dev/sda");
  disk.sizeMb = 512000;
  // The two partitions, 1024 + 510976 MiB, fill the disk's 512000 MiB exactly.
  disk.partitions = {{"sda1", "/dev/sda1", 1024, 0}, {"sda2", "/dev/sda2", 510976, 1}};
  devices.push_back(disk);
  HostDevice nic = device(TVLSIM_DEV_NET_ADAPTER, "eth0", "eth0");
  nic.sysIndex = 2;
  nic.mac = "00:1C:42:00:00:01";
  nic.addresses = {"127.0.0.1/255.0.0.0", "::1/128"};
  devices.push_back(nic);
  HostDevice pci = device(TVLSIM_DEV_PCI, "Simulated Ethernet Controller", "0000:00:03.0");
  pci.pciClass = TGPDC_NETWORK;
  devices.push_back(pci);
  return devices;
}

// A freshly installed host: one host-only adapter serving DHCP.
std::vector<DispNetAdapter> defaultNetAdapters() {
  DispNetAdapter a;
  a.uuid = "{5c1e8a31-0000-4000-8000-000000000000}";
  a.sysName = "vnic0";
  a.name = "Host-Only Network Adapter";
  a.dhcpStart = "10.37.129.1";
  a.dhcpEnd = "10.37.129.254";
  a.dhcpMask = "255.255.255.0";
  return {a};
}

// An unreadable file gives the default adapter, but an empty file gives no adapters at all. Lines
// with fewer than 7 fields are skipped.
std::vector<DispNetAdapter> loadNetAdapters(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return defaultNetAdapters();
  std::vector<DispNetAdapter> adapters;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = splitTabs(line);
    if (f.size() < 7)
      continue;
    // A 7-field line gets empty DHCP texts and hidden false; a 10-field line written before the
    // hidden flag gets hidden false.
    f.resize(11);  // empty trailing texts; files without the hidden flag
    DispNetAdapter a;
    a.uuid = f[0];
    a.index = toU32(f[1], 0);
    a.sysName = f[2];
    a.name = f[3];
    a.type = toU32(f[4], TNA_HOST_ONLY);
    a.enabled = f[5] == "1";
    a.dhcpEnabled = f[6] == "1";
    a.dhcpStart = f[7];
    a.dhcpEnd = f[8];
    a.dhcpMask = f[9];
    a.hidden = f[10] == "1";
    adapters.push_back(a);
  }
  return adapters;
}

// Fields go out in the order loadNetAdapters reads them, the flags as 0 or 1.
void saveNetAdapters(const std::string& path, const std::vector<DispNetAdapter>& adapters) {
  std::ostringstream out;
  for (const DispNetAdapter& a : adapters)
    out << escape(a.uuid) << '\t' << a.index << '\t' << escape(a.sysName) << '\t' << escape(a.name) << '\t'
        << a.type << '\t' << a.enabled << '\t' << a.dhcpEnabled << '\t' << escape(a.dhcpStart) << '\t'
        << escape(a.dhcpEnd) << '\t' << escape(a.dhcpMask) << '\t' << a.hidden << '\n';
  writeAtomically(path, out.str());
}

}  // namespace

std::string defaultProductVersion() {
  const char* version = std::getenv("TVLSIM_PRODUCT_VERSION");
  return version && *version ? version : "7.0.0.1";
}

// Devices are never stored, so every construction starts from the default device list; load runs
// before the object is shared, so it takes no lock.
ServerState::ServerState(std::string stateDir) : stateDir_(std::move(stateDir)) {
  hardware_.devices = defaultDevices();
  load();
}

HostHardware ServerState::hardware() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hardware_;
}

void ServerState::setHardware(HostHardware hardware) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The devices in the incoming value are dropped: the current list is moved into it before it
  // replaces hardware_.
  hardware.devices = std::move(hardware_.devices);
  hardware_ = std::move(hardware);
}

void ServerState::addDevice(HostDevice device) {
  std::lock_guard<std::mutex> lock(mutex_);
  hardware_.devices.push_back(std::move(device));
}

void ServerState::clearDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  hardware_.devices.clear();
}

DispatcherPrefs ServerState::prefs(uint64_t* version) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (version)
    *version = prefsVersion_;
  return prefs_;
}

// Example: two sessions both read version 3; the first commit makes it 4 and saves, and the
// second, still based on 3, gets TVL_ERR_CONFIG_CHANGED.
TVL_RESULT ServerState::commitPrefs(const DispatcherPrefs& prefs, uint64_t baseVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (baseVersion != prefsVersion_)
    return TVL_ERR_CONFIG_CHANGED;
  prefs_ = prefs;
  ++prefsVersion_;
  savePrefs();
  return TVL_ERR_SUCCESS;
}

TVL_RESULT ServerState::changeNetAdapters(
    const std::function<TVL_RESULT(std::vector<DispNetAdapter>&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The change works on a copy, so any non-zero result leaves the adapters and the version as they
  // were. It runs while mutex_ is held, so it must not call back into this object.
  std::vector<DispNetAdapter> adapters = prefs_.netAdapters;
  if (TVL_RESULT r = change(adapters))
    return r;
  prefs_.netAdapters = std::move(adapters);
  // The raised version makes any preference edit that was based on the old version fail on commit.
  ++prefsVersion_;
  savePrefs();
  return TVL_ERR_SUCCESS;
}

UserProfile ServerState::profile(const std::string& user, bool admin, uint64_t* version) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = profiles_.find(user);
  if (it != profiles_.end()) {
    if (version)
      *version = it->second.version;
    return it->second.profile;
  }
  // A user with no stored profile reports version 0, which is the base their first commit must
  // pass.
  if (version)
    *version = 0;
  UserProfile p;
  p.canChangeSrvSets = p.localAdmin = admin;
  return p;
}

TVL_RESULT ServerState::commitProfile(const std::string& user, const UserProfile& profile, uint64_t baseVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A user seen for the first time gets an entry here at version 0.
  StoredProfile& stored = profiles_[user];
  if (baseVersion != stored.version)
    return TVL_ERR_CONFIG_CHANGED;
  // The profile object has no setters for the rights, so they are the ones
  // the server gave when the edit fetched it.
  stored.profile = profile;
  ++stored.version;
  saveProfiles();
  return TVL_ERR_SUCCESS;
}

void ServerState::addAccount(const std::string& user, const std::string& password, bool admin) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call for the same user replaces the password and the rights.
  accounts_[user] = Account{password, admin};
}

bool ServerState::checkAccount(const std::string& user, const std::string& password, bool* admin) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = accounts_.find(user);
  // Compare every character, so the time taken tells nothing of the password.
  const std::string& stored = it == accounts_.end() ? password : it->second.password;
  unsigned diff = stored.size() != password.size();
  for (size_t i = 0; i < std::min(stored.size(), password.size()); ++i)
    diff |= static_cast<unsigned char>(stored[i] ^ password[i]);
  if (it == accounts_.end() || diff)
    return false;
  if (admin)
    *admin = it->second.admin;
  return true;
}

Statistics ServerState::statistics(const std::string& vmUuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stats_.find(vmUuid);
  // An empty uuid falls back to the host's defaults, any other to a VM's.
  return it != stats_.end() ? it->second : defaultStatistics(!vmUuid.empty());
}

void ServerState::setStatistics(const std::string& vmUuid, Statistics stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_[vmUuid] = std::move(stats);
}

bool ServerState::hasStatistics(const std::string& vmUuid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_.count(vmUuid) != 0;
}

// Figures of an idle host (or VM) built from its hardware.
Statistics ServerState::defaultStatistics(bool forVm) const {
  Statistics s;
  // Example: a host with 8192 MiB has 8589934592 bytes, 2147483648 of them used, 6442450944 free
  // and 4294967296 of swap, all free; a VM always counts 1024 MiB.
  const uint64_t ram = uint64_t(forVm ? 1024 : hardware_.ramMb) * 1024 * 1024;
  s.osUptime = 3600;
  s.dispUptime = 3500;
  s.totalRam = ram;
  s.usedRam = ram / 4;
  s.freeRam = ram - s.usedRam;
  s.totalSwap = ram / 2;
  s.freeSwap = s.totalSwap;
  // One entry per host CPU, or one for a VM, each with a usage of 2.
  s.cpus.resize(forVm ? 1 : hardware_.cpuCount, CpuStat{2, 360000, 3600, 3600});
  ProcStat init;
  init.command = forVm ? "init" : "tvl-dispatcher";
  init.owner = "root";
  init.id = 1;
  init.state = TPS_SLEEPING;
  s.procs.push_back(init);
  // The disk and its single partition each report 1 GiB used and 3 GiB free; 3u << 30 still fits
  // in 32 bits.
  s.disks.push_back(DiskStat{forVm ? "hda" : "sda", 1u << 30, 3u << 30, {PartStat{forVm ? "hda1" : "sda1", 1u << 30, 3u << 30}}});
  s.ifaces.push_back(IfaceStat{forVm ? "net0" : "eth0", 0, 0, 0, 0});
  return s;
}

void ServerState::load() {
  std::ifstream prefsIn(stateDir_ + "/" + kPrefsFile);
  std::string line;
  if (std::getline(prefsIn, line)) {
    const std::vector<std::string> f = splitTabs(line);
    // A prefs line with fewer than 12 fields leaves every preference at its default; otherwise
    // each number is passed to toU32 together with the value already held.
    if (f.size() >= 12) {
      // The stored version is restored, so versions keep rising across restarts rather than
      // starting again at 0.
      prefsVersion_ = toU32(f[0], 0);
      prefs_.defaultVmDir = f[1];
      prefs_.backupDir = f[2];
      prefs_.vncHostName = f[3];
      prefs_.vncBasePort = toU32(f[4], prefs_.vncBasePort);
      prefs_.reservedMemLimit = toU32(f[5], prefs_.reservedMemLimit);
      prefs_.minVmMem = toU32(f[6], prefs_.minVmMem);
      prefs_.maxVmMem = toU32(f[7], prefs_.maxVmMem);
      prefs_.recommendMaxVmMem = toU32(f[8], prefs_.recommendMaxVmMem);
      prefs_.maxReservMemLimit = toU32(f[9], prefs_.maxReservMemLimit);
      prefs_.minReservMemLimit = toU32(f[10], prefs_.minReservMemLimit);
      prefs_.adjustMemAuto = f[11] == "1";
    }
  }
  prefs_.netAdapters = loadNetAdapters(stateDir_ + "/" + kNetAdaptersFile);
  // Example: with the state directory /s/local, an empty VM folder becomes /s/local/vms.
  if (prefs_.defaultVmDir.empty())
    prefs_.defaultVmDir = stateDir_ + "/vms";
  if (prefs_.backupDir.empty())
    prefs_.backupDir = stateDir_ + "/backups";

  std::ifstream profilesIn(stateDir_ + "/" + kProfilesFile);
  while (std::getline(profilesIn, line)) {
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() < 7)
      continue;
    // A second line for the same user overwrites the fields of the first.
    StoredProfile& p = profiles_[f[0]];
    p.version = toU32(f[1], 1);
    p.profile.vmDirUuid = f[2];
    p.profile.defaultVmFolder = f[3];
    p.profile.canUseMngConsole = f[4] == "1";
    p.profile.canChangeSrvSets = f[5] == "1";
    p.profile.localAdmin = f[6] == "1";
  }
}

// Runs under mutex_ and writes the fields in the order load reads them; the adapters go to their
// own file in a separate write.
void ServerState::savePrefs() const {
  const DispatcherPrefs& p = prefs_;
  std::ostringstream out;
  out << prefsVersion_ << '\t' << escape(p.defaultVmDir) << '\t' << escape(p.backupDir) << '\t'
      << escape(p.vncHostName) << '\t' << p.vncBasePort << '\t' << p.reservedMemLimit << '\t' << p.minVmMem << '\t'
      << p.maxVmMem << '\t' << p.recommendMaxVmMem << '\t' << p.maxReservMemLimit << '\t' << p.minReservMemLimit
      << '\t' << (p.adjustMemAuto ? 1 : 0) << '\n';
  writeAtomically(stateDir_ + "/" + kPrefsFile, out.str());
  saveNetAdapters(stateDir_ + "/" + kNetAdaptersFile, p.netAdapters);
}

void ServerState::saveProfiles() const {
  std::ostringstream out;
  // The map yields its users in sorted order, so the file lists them by name.
  for (const auto& [user, stored] : profiles_) {
    const UserProfile& p = stored.profile;
    out << escape(user) << '\t' << stored.version << '\t' << escape(p.vmDirUuid) << '\t'
        << escape(p.defaultVmFolder) << '\t' << p.canUseMngConsole << '\t' << p.canChangeSrvSets << '\t'
        << p.localAdmin << '\n';
  }
  writeAtomically(stateDir_ + "/" + kProfilesFile, out.str());
}

}  // namespace tvlsim
