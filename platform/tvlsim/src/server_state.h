// The server-wide state of a simulated host: its hardware and host devices,
// the dispatcher preferences and user profiles (edited by sessions and kept
// under the host's state directory), its accounts and its statistics.
#pragma once

#include "tvl_sdk.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

struct HostPartition {
  std::string name, sysName;
  uint64_t sizeMb = 0;
  uint32_t index = 0;
};

// One host device. Which fields count depends on the kind (TVLSIM_DEV_*).
struct HostDevice {
  uint32_t kind = 0;
  std::string name, id;
  TVL_GENERIC_DEVICE_STATE state = TGDS_ENABLED;
  bool connectedToVm = false;
  TVL_GENERIC_PCI_DEVICE_CLASS pciClass = TGPDC_OTHER;  // PCI devices
  uint64_t sizeMb = 0;                                  // hard disks
  std::vector<HostPartition> partitions;                // hard disks
  TVL_HW_INFO_NET_ADAPTER_TYPE adapterType = THNA_ETHERNET;  // network adapters
  uint32_t sysIndex = 0, vlanTag = 0;
  std::string mac;
  bool dhcp = false, enabled = true;
  std::vector<std::string> addresses;  // "address/mask"
};

// The host's hardware and operating system as the server configuration shows it.
// The product version a new server reports: TVLSIM_PRODUCT_VERSION when set
// and not empty (so a program run as a child process meets the version a
// test chose), else "7.0.0.1".
std::string defaultProductVersion();

struct HostHardware {
  uint32_t cpuCount = 4, cpuSpeedMhz = 2400;
  std::string cpuModel = "Simulated CPU @ 2.40GHz";
  TVL_CPU_MODE cpuMode = TCM_CPU_MODE_64;
  TVL_CPU_HVT cpuHvt = THV_INTEL;
  bool vtd = false;
  uint32_t ramMb = 8192;
  TVL_HOST_OS_TYPE osType = THOT_LINUX;
  uint32_t osMajor = 5, osMinor = 15, osSubMinor = 0;
  std::string osName = "Linux 5.15.0";
  bool usb = true, soundDefault = false;
  std::string hostName = "127.0.0.1";
  std::string productVersion = defaultProductVersion();
  std::vector<HostDevice> devices;
};

// A host-side virtual network adapter, kept in the dispatcher preferences.
struct DispNetAdapter {
  std::string uuid;  // "{uuid}", fixed when the adapter is made
  uint32_t index = 0;
  std::string sysName, name;
  TVL_NET_ADAPTER_EMULATED_TYPE type = TNA_HOST_ONLY;
  bool enabled = true, dhcpEnabled = true;
  std::string dhcpStart, dhcpEnd, dhcpMask;
  bool hidden = false;  // kept from the host's own adapter lists
};

// Server-wide preferences (the dispatcher configuration).
struct DispatcherPrefs {
  std::string defaultVmDir, backupDir, vncHostName;
  uint32_t vncBasePort = 5900;
  uint32_t reservedMemLimit = 6144, minVmMem = 4, maxVmMem = 65536, recommendMaxVmMem = 4096;
  uint32_t maxReservMemLimit = 8192, minReservMemLimit = 256;
  bool adjustMemAuto = true;
  std::vector<DispNetAdapter> netAdapters;  // in index order
};

// A user's profile on the server.
struct UserProfile {
  std::string vmDirUuid, defaultVmFolder;
  bool canUseMngConsole = true, canChangeSrvSets = false, localAdmin = false;
};

struct CpuStat {
  uint32_t usage = 0;
  uint64_t totalTime = 0, systemTime = 0, userTime = 0;
};
struct ProcStat {
  std::string command, owner;
  uint32_t id = 0;
  uint64_t totalMem = 0, realMem = 0, virtMem = 0, startTime = 0, totalTime = 0, systemTime = 0, userTime = 0;
  uint32_t cpuUsage = 0;
  TVL_PROCESS_STATE_TYPE state = TPS_RUNNING;
};
struct PartStat {
  std::string name;
  uint64_t used = 0, free = 0;
};
struct DiskStat {
  std::string name;
  uint64_t used = 0, free = 0;
  std::vector<PartStat> parts;
};
struct UserStat {
  std::string user, service, host;
  uint64_t sessionTime = 0;
};
struct IfaceStat {
  std::string name;
  uint64_t inBytes = 0, inPackets = 0, outBytes = 0, outPackets = 0;
};

// A statistics snapshot of the host or of one VM.
struct Statistics {
  uint64_t osUptime = 0, dispUptime = 0;
  uint64_t totalRam = 0, usedRam = 0, freeRam = 0, totalSwap = 0, usedSwap = 0, freeSwap = 0;
  std::vector<CpuStat> cpus;
  std::vector<ProcStat> procs;
  std::vector<DiskStat> disks;
  std::vector<UserStat> users;
  std::vector<IfaceStat> ifaces;
};

// Guarded by its own mutex; taken alone (never while calling out).
class ServerState {
 public:
  explicit ServerState(std::string stateDir);

  HostHardware hardware() const;
  void setHardware(HostHardware hardware);  // keeps the devices
  void addDevice(HostDevice device);
  void clearDevices();

  // The preferences and their version (raised by each commit).
  DispatcherPrefs prefs(uint64_t* version) const;
  // Stores the preferences when nobody committed since `baseVersion`.
  TVL_RESULT commitPrefs(const DispatcherPrefs& prefs, uint64_t baseVersion);
  // Changes the host adapters directly (a new preferences version when
  // `change` succeeds).
  TVL_RESULT changeNetAdapters(const std::function<TVL_RESULT(std::vector<DispNetAdapter>&)>& change);

  // A user's profile and its version; a user without one gets the default
  // (an administrator's when `admin`).
  UserProfile profile(const std::string& user, bool admin, uint64_t* version) const;
  TVL_RESULT commitProfile(const std::string& user, const UserProfile& profile, uint64_t baseVersion);

  // Accounts for remote logins, held in memory only.
  void addAccount(const std::string& user, const std::string& password, bool admin);
  // True when the account exists with that password; *admin tells its rights.
  bool checkAccount(const std::string& user, const std::string& password, bool* admin) const;

  // The host's statistics (vmUuid empty) or a VM's; defaults when never set.
  Statistics statistics(const std::string& vmUuid) const;
  void setStatistics(const std::string& vmUuid, Statistics stats);
  // True when a test seeded the statistics of the host or VM.
  bool hasStatistics(const std::string& vmUuid) const;

 private:
  struct Account {
    std::string password;
    bool admin = false;
  };
  struct StoredProfile {
    UserProfile profile;
    uint64_t version = 0;
  };
  void load();
  void savePrefs() const;     // under mutex_
  void saveProfiles() const;  // under mutex_
  Statistics defaultStatistics(bool forVm) const;

  const std::string stateDir_;
  mutable std::mutex mutex_;
  HostHardware hardware_;
  DispatcherPrefs prefs_;
  uint64_t prefsVersion_ = 0;
  std::map<std::string, StoredProfile> profiles_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Statistics> stats_;  // "" is the host
};

}  // namespace tvlsim
