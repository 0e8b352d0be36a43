// The virtual networks of a simulated host and its network service.
#pragma once

#include "server_state.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

struct VirtualNetwork {
  std::string id, description, adapterName, boundMac;
  TVL_NET_VIRTUAL_NETWORK_TYPE type = TVNT_HOST_ONLY;
  uint32_t adapterIndex = 0;
};

// The host's virtual networks (kept in "networks.conf" of its directory) and
// the state of its network service (memory only: a restarted server runs it).
class NetworkState {
 public:
  explicit NetworkState(std::string stateDir);

  std::vector<VirtualNetwork> list() const;
  // Fails when the id is empty or taken (add) or unknown (update, remove).
  TVL_RESULT add(const VirtualNetwork& net);
  TVL_RESULT update(const VirtualNetwork& net);
  TVL_RESULT remove(const std::string& id);

  TVL_SERVICE_STATUS_ENUM serviceStatus() const;
  void setServiceStatus(TVL_SERVICE_STATUS_ENUM status);

 private:
  void save() const;  // under mutex_

  const std::string path_;
  mutable std::mutex mutex_;
  std::vector<VirtualNetwork> nets_;
  TVL_SERVICE_STATUS_ENUM status_ = TSSE_STARTED;
};

}  // namespace tvlsim
