// Handle objects of the server family: login responses, server information,
// server configurations with their host devices, dispatcher configurations,
// user profiles and statistics. Configurations and statistics are snapshots
// taken when a job fetched them; each owns its child objects, so a child keeps
// one raw handle value for as long as its snapshot lives.
#pragma once

#include "host.h"
#include "object.h"
#include "server_state.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

class LoginResponse : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_LOGIN_RESPONSE;
  LoginResponse() : Object(THT_LOGIN_RESPONSE) {}
  std::string sessionId, serverUuid, hostOsVersion, productVersion;
  uint32_t runningTasks = 0;
};

class ServerInfo : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_SERVER_INFO;
  ServerInfo() : Object(THT_SERVER_INFO) {}
  std::string hostName, osVersion, productVersion, serverUuid;
  uint32_t cmdPort = 0;
};
// The information of a host as its server info reports it.
std::shared_ptr<ServerInfo> makeServerInfo(Host& host);

class HddPartitionObject : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_HW_HARD_DISK_PARTITION;
  explicit HddPartitionObject(HostPartition p) : Object(THT_HW_HARD_DISK_PARTITION), part(std::move(p)) {}
  const HostPartition part;
};

// A host device of a server configuration.
class HostDeviceObject : public Object {
 public:
  explicit HostDeviceObject(HostDevice d);
  const HostDevice dev;
  std::vector<std::shared_ptr<HddPartitionObject>> partitions;
};
using HostDeviceSP = std::shared_ptr<HostDeviceObject>;
// The handle type of a device kind (TVLSIM_DEV_*).
TVL_HANDLE_TYPE deviceHandleType(uint32_t kind);

class ServerConfig : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_SERVER_CONFIG;
  explicit ServerConfig(const HostHardware& hw);
  const HostHardware hw;  // devices included
  // The device objects of one kind, in the host's order.
  std::vector<HostDeviceSP> devices(uint32_t kind) const;

 private:
  std::vector<HostDeviceSP> devices_;
};

// An editable copy: the setters change it, a commit stores it.
template <class Data, TVL_HANDLE_TYPE Type>
class EditableCopy : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = Type;
  explicit EditableCopy(Data d) : Object(Type), data(std::move(d)) {}
  Data snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
  }
  mutable std::mutex mutex;
  Data data;  // under mutex
};
using DispConfig = EditableCopy<DispatcherPrefs, THT_DISP_CONFIG>;
using UserProfileObject = EditableCopy<UserProfile, THT_USER_PROFILE>;

// Statistics items: each holds its figures as plain data.
template <class Data, TVL_HANDLE_TYPE Type>
class StatItem : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = Type;
  explicit StatItem(Data d) : Object(Type), data(std::move(d)) {}
  const Data data;
};
using CpuStatObject = StatItem<CpuStat, THT_SYSTEM_STATISTICS_CPU>;
using ProcStatObject = StatItem<ProcStat, THT_SYSTEM_STATISTICS_PROCESS>;
using UserStatObject = StatItem<UserStat, THT_SYSTEM_STATISTICS_USER_SESSION>;
using IfaceStatObject = StatItem<IfaceStat, THT_SYSTEM_STATISTICS_IFACE>;
using PartStatObject = StatItem<PartStat, THT_SYSTEM_STATISTICS_DISK_PARTITION>;

class DiskStatObject : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_SYSTEM_STATISTICS_DISK;
  explicit DiskStatObject(const DiskStat& d);
  const DiskStat data;
  std::vector<std::shared_ptr<PartStatObject>> parts;
};

class StatisticsObject : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_SYSTEM_STATISTICS;
  explicit StatisticsObject(const Statistics& s);
  const Statistics data;
  std::vector<std::shared_ptr<CpuStatObject>> cpus;
  std::vector<std::shared_ptr<ProcStatObject>> procs;
  std::vector<std::shared_ptr<DiskStatObject>> disks;
  std::vector<std::shared_ptr<UserStatObject>> users;
  std::vector<std::shared_ptr<IfaceStatObject>> ifaces;
};

}  // namespace tvlsim
