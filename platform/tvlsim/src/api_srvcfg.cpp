// Exported functions of the server configuration: the host's hardware and
// operating system, its host devices of every kind, hard disks with their
// partitions and network adapters with their addresses.
#include "api_util.h"

#include "tvl_sim_control.h"

#include <algorithm>

using namespace tvlsim;

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetSrvConfig(TVL_HANDLE hServer) {
  // The configuration object is built from the host's hardware as read when the job runs on a
  // connected session. The getters below read only that object, not the live host.
  return TVLSIM_SESSION_JOB(TvlSrv_GetSrvConfig, hServer, [](JobRun& run, Session&, const HostSP& host) {
    run.succeed(resultOf(std::make_shared<ServerConfig>(host->server().hardware())));
  });
}

// Host RAM is given in MB; the other values are read straight from the same hardware record.
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetHostRamSize, ServerConfig, TVL_UINT32, o.hw.ramMb)
TVLSIM_TEXT_GETTER(TvlSrvCfg_GetCpuModel, ServerConfig, o.hw.cpuModel)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetCpuCount, ServerConfig, TVL_UINT32, o.hw.cpuCount)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetCpuSpeed, ServerConfig, TVL_UINT32, o.hw.cpuSpeedMhz)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetCpuMode, ServerConfig, TVL_CPU_MODE, o.hw.cpuMode)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetCpuHvt, ServerConfig, TVL_CPU_HVT, o.hw.cpuHvt)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetHostOsType, ServerConfig, TVL_HOST_OS_TYPE, o.hw.osType)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetHostOsMajor, ServerConfig, TVL_UINT32, o.hw.osMajor)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetHostOsMinor, ServerConfig, TVL_UINT32, o.hw.osMinor)
TVLSIM_VALUE_GETTER(TvlSrvCfg_GetHostOsSubMinor, ServerConfig, TVL_UINT32, o.hw.osSubMinor)
TVLSIM_TEXT_GETTER(TvlSrvCfg_GetHostOsStrPresentation, ServerConfig, o.hw.osName)
TVLSIM_VALUE_GETTER(TvlSrvCfg_IsSoundDefaultEnabled, ServerConfig, TVL_BOOL, o.hw.soundDefault)
TVLSIM_VALUE_GETTER(TvlSrvCfg_IsUsbSupported, ServerConfig, TVL_BOOL, o.hw.usb)
TVLSIM_VALUE_GETTER(TvlSrvCfg_IsVtdSupported, ServerConfig, TVL_BOOL, o.hw.vtd)
TVLSIM_TEXT_GETTER(TvlSrvCfg_GetHostname, ServerConfig, o.hw.hostName)

// Host device lists by kind.
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetFloppyDisksCount, TvlSrvCfg_GetFloppyDisk, ServerConfig,
                    o.devices(TVLSIM_DEV_FLOPPY_DISK))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetOpticalDisksCount, TvlSrvCfg_GetOpticalDisk, ServerConfig,
                    o.devices(TVLSIM_DEV_OPTICAL_DISK))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetSerialPortsCount, TvlSrvCfg_GetSerialPort, ServerConfig,
                    o.devices(TVLSIM_DEV_SERIAL_PORT))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetParallelPortsCount, TvlSrvCfg_GetParallelPort, ServerConfig,
                    o.devices(TVLSIM_DEV_PARALLEL_PORT))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetSoundOutputDevsCount, TvlSrvCfg_GetSoundOutputDev, ServerConfig,
                    o.devices(TVLSIM_DEV_SOUND_OUTPUT))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetSoundMixerDevsCount, TvlSrvCfg_GetSoundMixerDev, ServerConfig,
                    o.devices(TVLSIM_DEV_SOUND_MIXER))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetPrintersCount, TvlSrvCfg_GetPrinter, ServerConfig, o.devices(TVLSIM_DEV_PRINTER))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetGenericPciDevicesCount, TvlSrvCfg_GetGenericPciDevice, ServerConfig,
                    o.devices(TVLSIM_DEV_PCI))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetGenericScsiDevicesCount, TvlSrvCfg_GetGenericScsiDevice, ServerConfig,
                    o.devices(TVLSIM_DEV_SCSI))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetUsbDevsCount, TvlSrvCfg_GetUsbDev, ServerConfig, o.devices(TVLSIM_DEV_USB))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetHardDisksCount, TvlSrvCfg_GetHardDisk, ServerConfig, o.devices(TVLSIM_DEV_HARD_DISK))
TVLSIM_LIST_GETTERS(TvlSrvCfg_GetNetAdaptersCount, TvlSrvCfg_GetNetAdapter, ServerConfig,
                    o.devices(TVLSIM_DEV_NET_ADAPTER))

// Any host device.
TVLSIM_TEXT_GETTER(TvlSrvCfgDev_GetName, HostDeviceObject, o.dev.name)
TVLSIM_TEXT_GETTER(TvlSrvCfgDev_GetId, HostDeviceObject, o.dev.id)
TVLSIM_VALUE_GETTER(TvlSrvCfgDev_GetType, HostDeviceObject, TVL_UINT32, o.dev.kind)
TVLSIM_VALUE_GETTER(TvlSrvCfgDev_IsConnectedToVm, HostDeviceObject, TVL_BOOL, o.dev.connectedToVm)
TVLSIM_VALUE_GETTER(TvlSrvCfgDev_GetDeviceState, HostDeviceObject, TVL_GENERIC_DEVICE_STATE, o.dev.state)

namespace {

// The device behind a handle when it is of the kind, else null.
std::shared_ptr<HostDeviceObject> deviceOfKind(TVL_HANDLE h, uint32_t kind) {
  // A handle to a device of another kind is treated the same as a handle that is not a device at
  // all. The kind-specific getters thus return TVL_ERR_INVALID_HANDLE for both.
  std::shared_ptr<HostDeviceObject> d = lookup<HostDeviceObject>(h);
  // The kind is compared with the device's own `kind` field, the same value TvlSrvCfgDev_GetType
  // reports.
  return d && d->dev.kind == kind ? d : nullptr;
}

// Checks run in this order: a null `out` gives TVL_ERR_INVALID_ARG before the handle is looked at,
// then a wrong handle or kind gives TVL_ERR_INVALID_HANDLE. The value from `get` is cast to the
// exported type, for example a container size to TVL_UINT32.
template <class Out, class Get>
TVL_RESULT readKind(TVL_HANDLE h, uint32_t kind, Out* out, Get get) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  std::shared_ptr<HostDeviceObject> d = deviceOfKind(h, kind);
  if (!d)
    return TVL_ERR_INVALID_HANDLE;
  *out = static_cast<Out>(get(d->dev));
  return TVL_ERR_SUCCESS;
}

// Text variant: only the handle and kind are checked here. Null buffers and length handling are
// left to `copyText`.
template <class Get>
TVL_RESULT readKindText(TVL_HANDLE h, uint32_t kind, TVL_STR buffer, TVL_UINT32* length, Get get) {
  std::shared_ptr<HostDeviceObject> d = deviceOfKind(h, kind);
  return d ? copyText(get(d->dev), buffer, length) : TVL_ERR_INVALID_HANDLE;
}

}  // namespace

// Getters of one device kind, written as `d` (the HostDevice) -> value.
#define KIND_VALUE_GETTER(Name, kind, OutType, expr)                                                        \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, OutType* out) {                                               \
    return TVLSIM_CALL(Name, [&] { return readKind(h, kind, out, [](const HostDevice& d) { return (expr); }); }); \
  }
// Text getter of one device kind, in the usual buffer-and-length form, with `d` as the HostDevice.
#define KIND_TEXT_GETTER(Name, kind, expr)                                                                  \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, TVL_STR sBuf, TVL_UINT32* pnBufLength) {                     \
    return TVLSIM_CALL(Name, [&] {                                                                          \
      return readKindText(h, kind, sBuf, pnBufLength, [](const HostDevice& d) { return (expr); });          \
    });                                                                                                     \
  }

// These hard disk getters accept only hard disk devices. The generic TvlSrvCfgDev_ getters above
// accept a device of any kind.
KIND_TEXT_GETTER(TvlSrvCfgHdd_GetDevName, TVLSIM_DEV_HARD_DISK, d.name)
KIND_TEXT_GETTER(TvlSrvCfgHdd_GetDevId, TVLSIM_DEV_HARD_DISK, d.id)
KIND_VALUE_GETTER(TvlSrvCfgHdd_GetDevSize, TVLSIM_DEV_HARD_DISK, TVL_UINT64, d.sizeMb)
KIND_VALUE_GETTER(TvlSrvCfgHdd_GetPartsCount, TVLSIM_DEV_HARD_DISK, TVL_UINT32, d.partitions.size())

TVLSIM_EXPORT TVL_RESULT TvlSrvCfgHdd_GetPart(TVL_HANDLE hDevice, TVL_UINT32 nIndex, TVL_HANDLE* phPart) {
  return TVLSIM_CALL(TvlSrvCfgHdd_GetPart, [&] {
    // Errors come in this order: a null output gives an invalid argument, a wrong handle or a
    // non-disk device gives an invalid handle, and an index out of range gives an invalid argument
    // again.
    if (!phPart)
      return TVL_ERR_INVALID_ARG;
    std::shared_ptr<HostDeviceObject> d = deviceOfKind(hDevice, TVLSIM_DEV_HARD_DISK);
    if (!d)
      return TVL_ERR_INVALID_HANDLE;
    // Valid indexes run from 0 to the list size minus one. With two partitions, indexes 0 and 1
    // succeed and 2 fails. An empty list refuses every index.
    if (nIndex >= d->partitions.size())
      return TVL_ERR_INVALID_ARG;
    // The partition object held by the disk object is handed out, so its getters below read the
    // disk's stored partition data.
    Simulator::get().handOut(d->partitions[nIndex], phPart);
    return TVL_ERR_SUCCESS;
  });
}

// Partition getters read the `part` record of a partition object, with the size in MB.
TVLSIM_TEXT_GETTER(TvlSrvCfgHddPart_GetName, HddPartitionObject, o.part.name)
TVLSIM_TEXT_GETTER(TvlSrvCfgHddPart_GetSysName, HddPartitionObject, o.part.sysName)
TVLSIM_VALUE_GETTER(TvlSrvCfgHddPart_GetSize, HddPartitionObject, TVL_UINT64, o.part.sizeMb)
TVLSIM_VALUE_GETTER(TvlSrvCfgHddPart_GetIndex, HddPartitionObject, TVL_UINT32, o.part.index)

KIND_VALUE_GETTER(TvlSrvCfgNet_GetNetAdapterType, TVLSIM_DEV_NET_ADAPTER, TVL_HW_INFO_NET_ADAPTER_TYPE, d.adapterType)
KIND_VALUE_GETTER(TvlSrvCfgNet_GetSysIndex, TVLSIM_DEV_NET_ADAPTER, TVL_UINT32, d.sysIndex)
KIND_VALUE_GETTER(TvlSrvCfgNet_IsEnabled, TVLSIM_DEV_NET_ADAPTER, TVL_BOOL, d.enabled)
KIND_VALUE_GETTER(TvlSrvCfgNet_IsConfigureWithDhcp, TVLSIM_DEV_NET_ADAPTER, TVL_BOOL, d.dhcp)
KIND_TEXT_GETTER(TvlSrvCfgNet_GetMacAddress, TVLSIM_DEV_NET_ADAPTER, d.mac)
KIND_VALUE_GETTER(TvlSrvCfgNet_GetVlanTag, TVLSIM_DEV_NET_ADAPTER, TVL_UINT32, d.vlanTag)

TVLSIM_EXPORT TVL_RESULT TvlSrvCfgNet_GetNetAddresses(TVL_HANDLE hDevice, TVL_HANDLE* phAddressList) {
  return TVLSIM_CALL(TvlSrvCfgNet_GetNetAddresses, [&] {
    if (!phAddressList)
      return TVL_ERR_INVALID_ARG;
    // Only network adapters have addresses; any other device kind is refused as an invalid handle.
    std::shared_ptr<HostDeviceObject> d = deviceOfKind(hDevice, TVLSIM_DEV_NET_ADAPTER);
    if (!d)
      return TVL_ERR_INVALID_HANDLE;
    // Each call builds a new list object from the adapter's addresses and hands it out. Repeated
    // calls give separate lists.
    auto list = std::make_shared<StringList>();
    list->items = d->dev.addresses;
    Simulator::get().handOut(list, phAddressList);
    return TVL_ERR_SUCCESS;
  });
}

// The PCI class getter accepts only generic PCI devices.
KIND_VALUE_GETTER(TvlSrvCfgPci_GetDeviceClass, TVLSIM_DEV_PCI, TVL_GENERIC_PCI_DEVICE_CLASS, d.pciClass)

// The video memory a new VM of the guest OS version gets by default, in MB.
TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetDefaultVideoRamSize(TVL_UINT32 nOsVersion, TVL_HANDLE hSrvConfig,
                                                         TVL_BOOL bIs3DSupported, TVL_UINT32* pnVideoRamSize) {
  return TVLSIM_CALL(TvlVmCfg_GetDefaultVideoRamSize, [&] {
    if (!pnVideoRamSize)
      return TVL_ERR_INVALID_ARG;
    // The server configuration is needed only for the host's RAM, which caps the result.
    std::shared_ptr<ServerConfig> cfg = lookup<ServerConfig>(hSrvConfig);
    if (!cfg)
      return TVL_ERR_INVALID_HANDLE;
    // The family is bits 8 to 15 of the OS version. For example 0x0905 gives family 9.
    const uint32_t family = (nOsVersion >> 8) & 0xFF;
    uint32_t mb = family == 9 ? 64 : 32;  // family 9: the desktop systems with a graphical shell
    // With 3D support the size becomes 256 MB whatever the family. The result is then capped at a
    // quarter of host RAM, using integer division. With 512 MB of RAM, 3D gives min(256, 128) =
    // 128. With 1000 MB, family 9 without 3D gives min(64, 250) = 64. Hosts with under 4 MB of RAM
    // get 0.
    if (bIs3DSupported)
      mb = 256;
    *pnVideoRamSize = std::min(mb, cfg->hw.ramMb / 4);
    return TVL_ERR_SUCCESS;
  });
}
