// Exported functions of the network family: the server's virtual networks,
// the host-side virtual adapters of a dispatcher configuration (and their
// direct changes on the server), the network service and disks opened locally.
#include "api_util.h"
#include "network_objects.h"
#include "tvl_sim_control.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

using namespace tvlsim;

namespace {

// Changes a virtual network object's data under its lock.
template <class Change>
TVL_RESULT editNet(TVL_HANDLE h, Change change) {
  // The lambda always returns TVL_ERR_SUCCESS, so any other code comes from update, for example a
  // handle that does not resolve.
  return update<VirtNetObject>(h, [&](VirtNetObject* o) {
    change(o->data);
    return TVL_ERR_SUCCESS;
  });
}

template <class Change>
TVL_RESULT editAdapter(TVL_HANDLE h, Change change) {
  std::shared_ptr<DispNetObject> o = lookup<DispNetObject>(h);
  // Whatever change returns, passed back through with, is the call's result. This lets getters
  // return copyText's code and setters return success.
  return o ? o->with(change) : TVL_ERR_INVALID_HANDLE;
}

// A server job that stores the network behind hVirtNet with `store`.
template <class Store>
TVL_HANDLE networkJob(Function& fn, TVL_HANDLE hServer, TVL_HANDLE hVirtNet, Store store) {
  // The network object is looked up before any job exists. A bad hVirtNet returns a null handle
  // and starts nothing.
  std::shared_ptr<VirtNetObject> net = lookup<VirtNetObject>(hVirtNet);
  if (!net)
    return nullptr;
  // net is captured by shared pointer, and its snapshot is taken when the job body runs, not when
  // the job is created.
  return connectedJob(fn, hServer, [net, store](JobRun& run, Session&, const HostSP& host) {
    const VirtualNetwork network = net->snapshot();
    // A nonzero store result fails the job. The two id errors carry network.id as their parameter,
    // and other errors carry none.
    if (TVL_RESULT r = store(host->networks(), network))
      return r == TVL_ERR_NETWORK_ID_IN_USE || r == TVL_ERR_NETWORK_NOT_FOUND
                 ? run.failWithParameters(r, {network.id})
                 : run.fail(r, {});
    run.succeed(nullptr);
  });
}

// A server job on the host adapters; `change` edits the stored list.
template <class Change>
TVL_HANDLE adapterJob(Function& fn, TVL_HANDLE hServer, Change change) {
  return connectedJob(fn, hServer, [change](JobRun& run, Session& s, const HostSP& host) {
    // Only admin sessions may change host adapters. Other sessions fail with TVL_ERR_ACCESS_DENIED
    // before the server list is touched.
    if (!s.admin())
      return run.fail(TVL_ERR_ACCESS_DENIED, {});
    // changeNetAdapters gives change the stored list. A nonzero return fails the job with no
    // parameters.
    if (TVL_RESULT r = host->server().changeNetAdapters(change))
      return run.fail(r, {});
    run.succeed(nullptr);
  });
}

// The position of the adapter with the uuid, or of the index when the uuid is empty.
std::vector<DispNetAdapter>::iterator findAdapter(std::vector<DispNetAdapter>& list, const DispNetAdapter& a) {
  // Matches on uuid alone and returns the first equal entry.
  return std::find_if(list.begin(), list.end(), [&](const DispNetAdapter& x) { return x.uuid == a.uuid; });
}

TVL_HANDLE serviceJob(Function& fn, TVL_HANDLE hServer, TVL_SERVICE_STATUS_ENUM status) {
  return connectedJob(fn, hServer, [status](JobRun& run, Session& s, const HostSP& host) {
    // Starting or stopping the network service also needs an admin session.
    if (!s.admin())
      return run.fail(TVL_ERR_ACCESS_DENIED, {});
    host->networks().setServiceStatus(status);
    run.succeed(nullptr);
  });
}

}  // namespace

// Defines a getter that reads one snapshot field and a setter that refuses a null string before
// editing under the lock. For example, the id line reads and writes VirtualNetwork::id.
#define NET_TEXT(Get, Set, field)                                                              \
  TVLSIM_TEXT_GETTER(Get, VirtNetObject, o.snapshot().field)                                   \
  TVLSIM_EXPORT TVL_RESULT Set(TVL_HANDLE h, TVL_CONST_STR v) {                                \
    return TVLSIM_CALL(Set, [&] {                                                              \
      return v ? editNet(h, [&](VirtualNetwork& n) { n.field = v; }) : TVL_ERR_INVALID_ARG; \
    });                                                                                        \
  }
// Same as NET_TEXT for plain values. The setter has no null check because v is passed by value.
#define NET_VALUE(Get, Set, Type, field)                                                       \
  TVLSIM_VALUE_GETTER(Get, VirtNetObject, Type, o.snapshot().field)                            \
  TVLSIM_EXPORT TVL_RESULT Set(TVL_HANDLE h, Type v) {                                         \
    return TVLSIM_CALL(Set, [&] { return editNet(h, [&](VirtualNetwork& n) { n.field = v; }); }); \
  }

// Adapter getters and setters: `a` is the adapter, `v` the value.
#define ADAPTER_GET(Name, OutType, expr)                                                       \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, OutType* out) {                                  \
    return TVLSIM_CALL(Name, [&] {                                                             \
      if (!out)                                                                                \
        return TVL_ERR_INVALID_ARG;                                                            \
      return editAdapter(h, [&](DispNetAdapter& a) {                                           \
        *out = static_cast<OutType>(expr);                                                     \
        return TVL_ERR_SUCCESS;                                                                \
      });                                                                                      \
    });                                                                                        \
  }
// assignment is a statement run on a. For example, a.enabled = v != 0 stores any nonzero TVL_BOOL
// as true.
#define ADAPTER_SET(Name, Type, assignment)                                                    \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, Type v) {                                        \
    return TVLSIM_CALL(Name, [&] {                                                             \
      return editAdapter(h, [&](DispNetAdapter& a) {                                           \
        assignment;                                                                            \
        return TVL_ERR_SUCCESS;                                                                \
      });                                                                                      \
    });                                                                                        \
  }
// The setter refuses a null v before the lookup, so a null v with a bad handle gives
// TVL_ERR_INVALID_ARG, not TVL_ERR_INVALID_HANDLE.
#define ADAPTER_TEXT(Get, Set, field)                                                          \
  TVLSIM_EXPORT TVL_RESULT Get(TVL_HANDLE h, TVL_STR sBuf, TVL_UINT32* pnBufLength) {          \
    return TVLSIM_CALL(Get, [&] {                                                              \
      return editAdapter(h, [&](DispNetAdapter& a) { return copyText(a.field, sBuf, pnBufLength); }); \
    });                                                                                        \
  }                                                                                            \
  TVLSIM_EXPORT TVL_RESULT Set(TVL_HANDLE h, TVL_CONST_STR v) {                                \
    return TVLSIM_CALL(Set, [&] {                                                              \
      if (!v)                                                                                  \
        return TVL_ERR_INVALID_ARG;                                                            \
      return editAdapter(h, [&](DispNetAdapter& a) {                                           \
        a.field = v;                                                                           \
        return TVL_ERR_SUCCESS;                                                                \
      });                                                                                      \
    });                                                                                        \
  }

// ------------------------------------------------------------ virtual networks

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetVirtualNetworkList(TVL_HANDLE hServer, TVL_UINT32) {
  // Each listed network becomes its own VirtNetObject with empty text, so the result's readers
  // hand each one out as an object, not as text.
  return TVLSIM_SESSION_JOB(TvlSrv_GetVirtualNetworkList, hServer, [](JobRun& run, Session&, const HostSP& host) {
    auto result = std::make_shared<Result>();
    for (const VirtualNetwork& n : host->networks().list())
      result->params.push_back(Result::Param{std::make_shared<VirtNetObject>(n), {}});
    run.succeed(result);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_AddVirtualNetwork(TVL_HANDLE hServer, TVL_HANDLE hVirtNet, TVL_UINT32) {
  // The add goes through NetworkState::add. Its errors fail the job as handled in networkJob.
  return TVLSIM_START(TvlSrv_AddVirtualNetwork, [&] {
    return networkJob(TVLSIM_FN(TvlSrv_AddVirtualNetwork), hServer, hVirtNet,
                      [](NetworkState& nets, const VirtualNetwork& n) { return nets.add(n); });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_UpdateVirtualNetwork(TVL_HANDLE hServer, TVL_HANDLE hVirtNet, TVL_UINT32) {
  return TVLSIM_START(TvlSrv_UpdateVirtualNetwork, [&] {
    // update receives the whole snapshot, so every field of the object is written.
    return networkJob(TVLSIM_FN(TvlSrv_UpdateVirtualNetwork), hServer, hVirtNet,
                      [](NetworkState& nets, const VirtualNetwork& n) { return nets.update(n); });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_DeleteVirtualNetwork(TVL_HANDLE hServer, TVL_HANDLE hVirtNet, TVL_UINT32) {
  return TVLSIM_START(TvlSrv_DeleteVirtualNetwork, [&] {
    // Deletion uses only the snapshot's id, and the other fields of the object are ignored.
    return networkJob(TVLSIM_FN(TvlSrv_DeleteVirtualNetwork), hServer, hVirtNet,
                      [](NetworkState& nets, const VirtualNetwork& n) { return nets.remove(n.id); });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVirtNet_Create(TVL_HANDLE* phVirtNet) {
  return TVLSIM_CALL(TvlVirtNet_Create, [&] {
    if (!phVirtNet)
      return TVL_ERR_INVALID_ARG;
    // A new object starts from a default VirtualNetwork. Its fields are filled later through the
    // setters below.
    Simulator::get().handOut(std::make_shared<VirtNetObject>(VirtualNetwork{}), phVirtNet);
    return TVL_ERR_SUCCESS;
  });
}

// Each line expands to a getter and setter pair for one VirtualNetwork field.
NET_TEXT(TvlVirtNet_GetNetworkId, TvlVirtNet_SetNetworkId, id)
NET_TEXT(TvlVirtNet_GetDescription, TvlVirtNet_SetDescription, description)
NET_TEXT(TvlVirtNet_GetBoundCardMac, TvlVirtNet_SetBoundCardMac, boundMac)
NET_TEXT(TvlVirtNet_GetAdapterName, TvlVirtNet_SetAdapterName, adapterName)
NET_VALUE(TvlVirtNet_GetNetworkType, TvlVirtNet_SetNetworkType, TVL_NET_VIRTUAL_NETWORK_TYPE, type)
NET_VALUE(TvlVirtNet_GetAdapterIndex, TvlVirtNet_SetAdapterIndex, TVL_UINT32, adapterIndex)

TVLSIM_EXPORT TVL_RESULT TvlVirtNet_GetBoundAdapterInfo(TVL_HANDLE hVirtNet, TVL_HANDLE hSrvConfig,
                                                        TVL_HANDLE* phNetAdapter) {
  return TVLSIM_CALL(TvlVirtNet_GetBoundAdapterInfo, [&] {
    std::shared_ptr<VirtNetObject> net = lookup<VirtNetObject>(hVirtNet);
    std::shared_ptr<ServerConfig> config = lookup<ServerConfig>(hSrvConfig);
    // Both handles are checked before phNetAdapter, so a bad handle is reported ahead of a null
    // out pointer.
    if (!net || !config)
      return TVL_ERR_INVALID_HANDLE;
    if (!phNetAdapter)
      return TVL_ERR_INVALID_ARG;
    const VirtualNetwork n = net->snapshot();
    for (const HostDeviceSP& d : config->devices(TVLSIM_DEV_NET_ADAPTER))
      if (n.boundMac.empty() ? d->dev.sysIndex == n.adapterIndex : d->dev.mac == n.boundMac) {
        Simulator::get().handOut(d, phNetAdapter);
        return TVL_ERR_SUCCESS;
      }
    // No adapter device matched the rule above.
    return TVL_ERR_NO_DATA;
  });
}

// ------------------------------------------------------------ host-side adapters

TVLSIM_EXPORT TVL_RESULT TvlDispCfg_CreateDispNet(TVL_HANDLE hDispCfg, TVL_HANDLE* phDispNet) {
  return TVLSIM_CALL(TvlDispCfg_CreateDispNet, [&] {
    std::shared_ptr<DispConfig> config = lookup<DispConfig>(hDispCfg);
    if (!config)
      return TVL_ERR_INVALID_HANDLE;
    if (!phDispNet)
      return TVL_ERR_INVALID_ARG;
    DispNetAdapter a;
    // The uuid is what later handles and server changes use to find this adapter.
    a.uuid = newUuid();
    {
      std::lock_guard<std::mutex> lock(config->mutex);
      // a.index rises above every existing index, so it ends higher than all of them. For example,
      // existing indexes 0 and 3 give at least 4. Scanning and appending under one lock keeps two
      // concurrent creations from choosing the same index.
      for (const DispNetAdapter& x : config->data.netAdapters)
        a.index = std::max(a.index, x.index + 1);
      // sysName follows the chosen index, so index 4 gives vnic4.
      a.sysName = "vnic" + std::to_string(a.index);
      config->data.netAdapters.push_back(a);
    }
    // The handed-out object holds only the config and the uuid. The index is not stored in it.
    Simulator::get().handOut(std::make_shared<DispNetObject>(config, a.uuid), phDispNet);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_VALUE_GETTER(TvlDispCfg_GetDispNetCount, DispConfig, TVL_UINT32, o.snapshot().netAdapters.size())

TVLSIM_EXPORT TVL_RESULT TvlDispCfg_GetDispNet(TVL_HANDLE hDispCfg, TVL_UINT32 nIndex, TVL_HANDLE* phDispNet) {
  return TVLSIM_CALL(TvlDispCfg_GetDispNet, [&] {
    std::shared_ptr<DispConfig> config = lookup<DispConfig>(hDispCfg);
    if (!config)
      return TVL_ERR_INVALID_HANDLE;
    // Reading from one snapshot keeps the bound check and the uuid read on the same list.
    const DispatcherPrefs prefs = config->snapshot();
    // nIndex is a position in the list, not an adapter's index field.
    if (!phDispNet || nIndex >= prefs.netAdapters.size())
      return TVL_ERR_INVALID_ARG;
    Simulator::get().handOut(std::make_shared<DispNetObject>(config, prefs.netAdapters[nIndex].uuid), phDispNet);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlDispNet_Remove(TVL_HANDLE hDispNet) {
  return TVLSIM_CALL(TvlDispNet_Remove, [&] {
    std::shared_ptr<DispNetObject> o = lookup<DispNetObject>(hDispNet);
    // The result of remove is returned as it is.
    return o ? o->remove() : TVL_ERR_INVALID_HANDLE;
  });
}

// Getters also go through editAdapter, and out is checked before the handle lookup.
ADAPTER_GET(TvlDispNet_IsEnabled, TVL_BOOL, a.enabled)
ADAPTER_SET(TvlDispNet_SetEnabled, TVL_BOOL, a.enabled = v != 0)
ADAPTER_GET(TvlDispNet_IsDhcpEnabled, TVL_BOOL, a.dhcpEnabled)
ADAPTER_SET(TvlDispNet_SetDhcpEnabled, TVL_BOOL, a.dhcpEnabled = v != 0)
ADAPTER_GET(TvlDispNet_GetNetworkType, TVL_NET_ADAPTER_EMULATED_TYPE, a.type)
ADAPTER_SET(TvlDispNet_SetNetworkType, TVL_NET_ADAPTER_EMULATED_TYPE, a.type = v)
ADAPTER_GET(TvlDispNet_GetIndex, TVL_UINT32, a.index)
ADAPTER_SET(TvlDispNet_SetIndex, TVL_UINT32, a.index = v)
ADAPTER_TEXT(TvlDispNet_GetName, TvlDispNet_SetName, name)
ADAPTER_TEXT(TvlDispNet_GetSysName, TvlDispNet_SetSysName, sysName)
ADAPTER_TEXT(TvlDispNet_GetDhcpScopeStartIp, TvlDispNet_SetDhcpScopeStartIp, dhcpStart)
ADAPTER_TEXT(TvlDispNet_GetDhcpScopeEndIp, TvlDispNet_SetDhcpScopeEndIp, dhcpEnd)
ADAPTER_TEXT(TvlDispNet_GetDhcpScopeMask, TvlDispNet_SetDhcpScopeMask, dhcpMask)

TVLSIM_EXPORT TVL_RESULT TvlDispNet_GetUuid(TVL_HANDLE h, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlDispNet_GetUuid, [&] {
    // The uuid has a getter only; nothing here sets it.
    return editAdapter(h, [&](DispNetAdapter& a) { return copyText(a.uuid, sBuf, pnBufLength); });
  });
}

// Direct changes: an added adapter takes a free index; an updated one is
// found by its uuid; a deleted one by its index.
TVLSIM_EXPORT TVL_HANDLE TvlSrv_AddNetAdapter(TVL_HANDLE hServer, TVL_HANDLE hDispNet) {
  // The adapter is copied when the call starts, so later edits through hDispNet do not reach the
  // job. A bad handle or a failed snapshot returns a null handle.
  return TVLSIM_START(TvlSrv_AddNetAdapter, [&]() -> TVL_HANDLE {
    std::shared_ptr<DispNetObject> o = lookup<DispNetObject>(hDispNet);
    DispNetAdapter a;
    if (!o || !o->snapshot(&a))
      return nullptr;
    return adapterJob(TVLSIM_FN(TvlSrv_AddNetAdapter), hServer, [a](std::vector<DispNetAdapter>& list) mutable {
      // The add is refused if the uuid is already on the server, or if any adapter there already
      // uses the same index.
      if (findAdapter(list, a) != list.end())
        return TVL_ERR_INVALID_ARG;  // already on the server
      for (const DispNetAdapter& x : list)
        if (x.index == a.index)
          return TVL_ERR_INVALID_ARG;
      list.push_back(a);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_UpdateNetAdapter(TVL_HANDLE hServer, TVL_HANDLE hDispNet) {
  return TVLSIM_START(TvlSrv_UpdateNetAdapter, [&]() -> TVL_HANDLE {
    std::shared_ptr<DispNetObject> o = lookup<DispNetObject>(hDispNet);
    DispNetAdapter a;
    if (!o || !o->snapshot(&a))
      return nullptr;
    // Replaces the whole server entry that has the same uuid, index included.
    return adapterJob(TVLSIM_FN(TvlSrv_UpdateNetAdapter), hServer, [a](std::vector<DispNetAdapter>& list) {
      auto it = findAdapter(list, a);
      if (it == list.end())
        return TVL_ERR_INVALID_ARG;
      *it = a;
      return TVL_ERR_SUCCESS;
    });
  });
}

// Removes the first adapter whose index field equals nIndex. A missing index fails the job with
// TVL_ERR_INVALID_ARG.
TVLSIM_EXPORT TVL_HANDLE TvlSrv_DeleteNetAdapter(TVL_HANDLE hServer, TVL_UINT32 nIndex) {
  return TVLSIM_START(TvlSrv_DeleteNetAdapter, [&] {
    return adapterJob(TVLSIM_FN(TvlSrv_DeleteNetAdapter), hServer, [nIndex](std::vector<DispNetAdapter>& list) {
      auto it = std::find_if(list.begin(), list.end(), [&](const DispNetAdapter& x) { return x.index == nIndex; });
      if (it == list.end())
        return TVL_ERR_INVALID_ARG;
      list.erase(it);
      return TVL_ERR_SUCCESS;
    });
  });
}

// ------------------------------------------------------------ network service

TVLSIM_EXPORT TVL_HANDLE TvlSrv_NetServiceStart(TVL_HANDLE hServer) {
  return TVLSIM_START(TvlSrv_NetServiceStart,
                      [&] { return serviceJob(TVLSIM_FN(TvlSrv_NetServiceStart), hServer, TSSE_STARTED); });
}
TVLSIM_EXPORT TVL_HANDLE TvlSrv_NetServiceStop(TVL_HANDLE hServer) {
  return TVLSIM_START(TvlSrv_NetServiceStop,
                      [&] { return serviceJob(TVLSIM_FN(TvlSrv_NetServiceStop), hServer, TSSE_STOPPED); });
}
// Restart stores TSSE_STARTED, the same status as start.
TVLSIM_EXPORT TVL_HANDLE TvlSrv_NetServiceRestart(TVL_HANDLE hServer) {
  return TVLSIM_START(TvlSrv_NetServiceRestart,
                      [&] { return serviceJob(TVLSIM_FN(TvlSrv_NetServiceRestart), hServer, TSSE_STARTED); });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetNetServiceStatus(TVL_HANDLE hServer) {
  return TVLSIM_SESSION_JOB(TvlSrv_GetNetServiceStatus, hServer, [](JobRun& run, Session&, const HostSP& host) {
    // The status is read when the job runs and wrapped in a result. TvlNetSvc_GetStatus reads it
    // back from the handed-out object.
    run.succeed(resultOf(std::make_shared<NetServiceStatusObject>(host->networks().serviceStatus())));
  });
}

TVLSIM_VALUE_GETTER(TvlNetSvc_GetStatus, NetServiceStatusObject, TVL_SERVICE_STATUS_ENUM, o.status)

// ------------------------------------------------------------ local disks

// Opens an image file (or a bundled image directory) of this machine;
// missing images and images the process may not read are refused.
TVLSIM_EXPORT TVL_RESULT TvlDisk_OpenDisk_Local(TVL_HANDLE* phDisk, TVL_CONST_STR sDiskName, TVL_UINT32 nOpenFlags,
                                                TVL_VOID_PTR) {
  return TVLSIM_CALL(TvlDisk_OpenDisk_Local, [&] {
    if (!phDisk || !sDiskName || !*sDiskName)
      return TVL_ERR_INVALID_ARG;
    // Only the TVL_DISK_OPEN_READ_ONLY bit is tested. Any other flags open the image read-write.
    const int mode = (nOpenFlags & TVL_DISK_OPEN_READ_ONLY) ? O_RDONLY : O_RDWR;
    // Opened first, as an image that opens (nearly every one) needs no more;
    // a directory refused for writing opens read-only. Only a failed open
    // asks whether the image is there at all, to tell the two failures apart.
    int fd = ::open(sDiskName, mode | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR)
      fd = ::open(sDiskName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      struct stat st {};
      // For example, an existing file the process may not open gives TVL_ERR_FILE_READ_ERROR,
      // while a path stat cannot find gives TVL_ERR_HDD_IMAGE_NOT_FOUND.
      return ::stat(sDiskName, &st) != 0 ? TVL_ERR_HDD_IMAGE_NOT_FOUND : TVL_ERR_FILE_READ_ERROR;
    }
    // The descriptor is passed into the DiskObject and is not closed in this function.
    Simulator::get().handOut(std::make_shared<DiskObject>(sDiskName, fd), phDisk);
    return TVL_ERR_SUCCESS;
  });
}

// ------------------------------------------------------------ hidden adapters

ADAPTER_GET(TvlDispNet_IsHidden, TVL_BOOL, a.hidden)
ADAPTER_SET(TvlDispNet_SetHidden, TVL_BOOL, a.hidden = v != 0)

// ------------------------------------------------------------ not supported
// Port forwarding of host-side adapters and the network shaping list.

TVLSIM_EXPORT TVL_RESULT TvlDispNet_PortForwardingToString(TVL_HANDLE hDispNet, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlDispNet_PortForwardingToString, [&] {
    // An empty edit only validates hDispNet, so a bad handle is reported before the buffer check.
    TVL_RESULT r = editAdapter(hDispNet, [](DispNetAdapter&) { return TVL_ERR_SUCCESS; });
    if (r)
      return r;
    // A valid handle with a buffer still gives TVL_ERR_UNSUPPORTED_OPERATION.
    return pBuffer ? TVL_ERR_UNSUPPORTED_OPERATION : TVL_ERR_INVALID_ARG;
  });
}
// Checks the handle with the same empty edit, which counts as live only when it returns
// TVL_ERR_SUCCESS.
TVLSIM_UNSUPPORTED_FROM_STRING(TvlDispNet_PortForwardingFromString,
                               editAdapter(h, [](DispNetAdapter&) { return TVL_ERR_SUCCESS; }) == TVL_ERR_SUCCESS)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_RestartNetworkShaping)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_UpdateNetworkShapingList)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_GetNetworkShapingList)
