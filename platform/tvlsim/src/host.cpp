#include "host.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>

namespace tvlsim {

std::string newUuid() {
  thread_local boost::uuids::random_generator generator;
  return "{" + boost::uuids::to_string(generator()) + "}";
}

bool isValidServerName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..")
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

Host::Host(std::string name, std::string stateDir)
    : name_(std::move(name)),
      id_(newUuid()),
      stateDir_(std::move(stateDir)),
      commands_([this](const std::string& sessionId) { return isValidSession(sessionId); }) {}

void Host::addVm(const VmRecord& vm) {
  std::lock_guard<std::mutex> lock(mutex_);
  vms_[vm.uuid] = vm;
}

bool Host::findVm(const std::string& uuid, VmRecord* vm) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = vms_.find(uuid);
  if (it == vms_.end())
    return false;
  if (vm)
    *vm = it->second;
  return true;
}

void Host::addSession(const std::string& sessionId, const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[sessionId] = session;
}

void Host::dropSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(sessionId);
}

bool Host::isValidSession(const std::string& sessionId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(sessionId);
  return it != sessions_.end() && !it->second.expired();
}

Session::Session(HostSP host) : Object(THT_SERVER), host_(std::move(host)), sessionId_(newUuid()) {}

Session::~Session() { host_->dropSession(sessionId_); }

std::shared_ptr<VmObject> Session::vm(const std::string& uuid) {
  if (!host_->findVm(uuid, nullptr))
    return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  std::weak_ptr<VmObject>& slot = vms_[uuid];
  if (auto existing = slot.lock())
    return existing;
  auto vm = std::make_shared<VmObject>(std::static_pointer_cast<Session>(shared_from_this()), uuid);
  slot = vm;
  return vm;
}

}  // namespace tvlsim
