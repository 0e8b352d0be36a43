/*
 * Keeps a host's virtual networks in memory under one mutex. They are loaded at construction from
 * a tab-separated file in the state directory. The whole file is rewritten after each add, update
 * or remove. The service status lives only in memory. The same file holds the methods of the
 * adapter handle, which work on a shared dispatcher configuration copy under that copy's own
 * mutex, and the disk handle's destructor.
 */
#include "network_objects.h"

#include "state_file.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tvlsim {

namespace {

const char kNetworksFile[] = "networks.conf";

}  // namespace

// A missing file gives an empty list. Lines with fewer than six fields or an empty id are skipped
// and extra fields are ignored. No lock is taken, as no other thread can reach the object yet.
NetworkState::NetworkState(std::string stateDir) : path_(std::move(stateDir) + "/" + kNetworksFile) {
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() < 6 || f[0].empty())
      continue;
    VirtualNetwork n;
    n.id = f[0];
    n.description = f[1];
    n.type = toU32(f[2], TVNT_HOST_ONLY);
    n.adapterName = f[3];
    n.boundMac = f[4];
    n.adapterIndex = toU32(f[5], 0);
    nets_.push_back(n);
  }
}

// A copy, so callers read it after the lock is let go.
std::vector<VirtualNetwork> NetworkState::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nets_;
}

TVL_RESULT NetworkState::add(const VirtualNetwork& net) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (net.id.empty())
    return TVL_ERR_INVALID_ARG;
  for (const VirtualNetwork& n : nets_)
    if (n.id == net.id)
      return TVL_ERR_NETWORK_ID_IN_USE;
  nets_.push_back(net);
  // Saved while still locked, so two changes cannot write the file out of order.
  save();
  return TVL_ERR_SUCCESS;
}

TVL_RESULT NetworkState::update(const VirtualNetwork& net) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matched by id, so update cannot rename a network.
  for (VirtualNetwork& n : nets_)
    if (n.id == net.id) {
      n = net;
      save();
      return TVL_ERR_SUCCESS;
    }
  return TVL_ERR_NETWORK_NOT_FOUND;
}

TVL_RESULT NetworkState::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(nets_.begin(), nets_.end(), [&](const VirtualNetwork& n) { return n.id == id; });
  if (it == nets_.end())
    return TVL_ERR_NETWORK_NOT_FOUND;
  nets_.erase(it);
  save();
  return TVL_ERR_SUCCESS;
}

TVL_SERVICE_STATUS_ENUM NetworkState::serviceStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void NetworkState::setServiceStatus(TVL_SERVICE_STATUS_ENUM status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

// Writes the six fields in the order the constructor reads them; the caller must hold mutex_.
void NetworkState::save() const {
  std::ostringstream out;
  for (const VirtualNetwork& n : nets_)
    out << escape(n.id) << '\t' << escape(n.description) << '\t' << n.type << '\t' << escape(n.adapterName) << '\t'
        << escape(n.boundMac) << '\t' << n.adapterIndex << '\n';
  writeAtomically(path_, out.str());
}

// Reuses with() for the lookup and lock; when the adapter is gone, *out is left untouched.
bool DispNetObject::snapshot(DispNetAdapter* out) const {
  return with([out](DispNetAdapter& a) {
           *out = a;
           return TVL_ERR_SUCCESS;
         }) == TVL_ERR_SUCCESS;
}

// After this, with() and snapshot() on any handle naming the same uuid fail as invalid.
TVL_RESULT DispNetObject::remove() {
  std::lock_guard<std::mutex> lock(config_->mutex);
  auto& list = config_->data.netAdapters;
  auto it = std::find_if(list.begin(), list.end(), [&](const DispNetAdapter& a) { return a.uuid == uuid_; });
  if (it == list.end())
    return TVL_ERR_INVALID_HANDLE;
  list.erase(it);
  return TVL_ERR_SUCCESS;
}

// The handle owns the descriptor.
DiskObject::~DiskObject() { ::close(fd_); }

}  // namespace tvlsim
