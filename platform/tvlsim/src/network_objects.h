// Handle objects of the network family: virtual networks, host-side virtual
// adapters of a dispatcher configuration, the service status and disks
// opened locally.
#pragma once

#include "network_state.h"
#include "object.h"
#include "server_objects.h"

#include <memory>
#include <mutex>
#include <string>

namespace tvlsim {

// A virtual network object: a new one (TvlVirtNet_Create) or a copy of one
// the server listed; its setters change the copy only.
using VirtNetObject = EditableCopy<VirtualNetwork, THT_VIRTUAL_NETWORK>;

// A host-side adapter inside a dispatcher configuration copy, named by its
// uuid; it fails as an invalid handle once removed from the copy.
class DispNetObject : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_DISP_NET_ADAPTER;
  DispNetObject(std::shared_ptr<DispConfig> config, std::string uuid)
      : Object(THT_DISP_NET_ADAPTER), config_(std::move(config)), uuid_(std::move(uuid)) {}
  // Runs `f` on the adapter under the copy's lock; invalid handle when gone.
  template <class F>
  TVL_RESULT with(F f) const {
    std::lock_guard<std::mutex> lock(config_->mutex);
    for (DispNetAdapter& a : config_->data.netAdapters)
      if (a.uuid == uuid_)
        return f(a);
    return TVL_ERR_INVALID_HANDLE;
  }
  // The adapter's data and false when it was removed.
  bool snapshot(DispNetAdapter* out) const;
  TVL_RESULT remove();

 private:
  const std::shared_ptr<DispConfig> config_;
  const std::string uuid_;
};

class NetServiceStatusObject : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_NET_SERVICE_STATUS;
  explicit NetServiceStatusObject(TVL_SERVICE_STATUS_ENUM s) : Object(THT_NET_SERVICE_STATUS), status(s) {}
  const TVL_SERVICE_STATUS_ENUM status;
};

// A disk image opened in the calling process; its descriptor closes with it.
class DiskObject : public Object {
 public:
  static constexpr TVL_HANDLE_TYPE kType = THT_VIRTUAL_DISK;
  DiskObject(std::string path, int fd) : Object(THT_VIRTUAL_DISK), path_(std::move(path)), fd_(fd) {}
  ~DiskObject() override;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const int fd_;
};

}  // namespace tvlsim
