/*
 * Builds the server family's handle objects from plain data: server information from a host,
 * server configurations whose devices and partitions become child objects, and statistics
 * snapshots whose CPU, process, disk, user and interface entries each become one. makeItems wraps
 * every element of a data vector in its own shared object, in the same order, so a parent owns its
 * children for as long as it lives.
 */
#include "server_objects.h"

#include "tvl_sim_control.h"

namespace tvlsim {

namespace {

// One item per element, constructed from that element; an empty vector gives an empty list.
template <class Item, class Data>
std::vector<std::shared_ptr<Item>> makeItems(const std::vector<Data>& data) {
  std::vector<std::shared_ptr<Item>> items;
  items.reserve(data.size());
  for (const Data& d : data)
    items.push_back(std::make_shared<Item>(d));
  return items;
}

}  // namespace

std::shared_ptr<ServerInfo> makeServerInfo(Host& host) {
  const HostHardware hw = host.server().hardware();
  auto info = std::make_shared<ServerInfo>();
  info->hostName = hw.hostName;
  info->osVersion = hw.osName;
  info->productVersion = hw.productVersion;
  info->serverUuid = host.id();
  info->cmdPort = host.commands().open();
  return info;
}

// PCI and SCSI devices share the server-config device handle type; any other kind, such as a
// floppy or printer, gets the generic one.
TVL_HANDLE_TYPE deviceHandleType(uint32_t kind) {
  switch (kind) {
    case TVLSIM_DEV_HARD_DISK: return THT_HW_HARD_DISK;
    case TVLSIM_DEV_NET_ADAPTER: return THT_HW_NET_ADAPTER;
    case TVLSIM_DEV_PCI:
    case TVLSIM_DEV_SCSI: return THT_SERVER_CONFIG_DEVICE;
    default: return THT_HW_GENERIC_DEVICE;
  }
}

HostDeviceObject::HostDeviceObject(HostDevice d)
    : Object(deviceHandleType(d.kind)), dev(std::move(d)), partitions(makeItems<HddPartitionObject>(dev.partitions)) {}

ServerConfig::ServerConfig(const HostHardware& h) : Object(THT_SERVER_CONFIG), hw(h) {
  devices_ = makeItems<HostDeviceObject>(hw.devices);
}

// Filters by kind and keeps the host's order; a kind with no device gives an empty list.
std::vector<HostDeviceSP> ServerConfig::devices(uint32_t kind) const {
  std::vector<HostDeviceSP> out;
  for (const HostDeviceSP& d : devices_)
    if (d->dev.kind == kind)
      out.push_back(d);
  return out;
}

DiskStatObject::DiskStatObject(const DiskStat& d)
    : Object(THT_SYSTEM_STATISTICS_DISK), data(d), parts(makeItems<PartStatObject>(d.parts)) {}

StatisticsObject::StatisticsObject(const Statistics& s)
    : Object(THT_SYSTEM_STATISTICS),
      data(s),
      cpus(makeItems<CpuStatObject>(s.cpus)),
      procs(makeItems<ProcStatObject>(s.procs)),
      disks(makeItems<DiskStatObject>(s.disks)),
      users(makeItems<UserStatObject>(s.users)),
      ifaces(makeItems<IfaceStatObject>(s.ifaces)) {}

}  // namespace tvlsim
