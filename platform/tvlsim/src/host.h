// The host model: simulated servers, the sessions opened on them and the VMs
// they hold. Later families (VM configurations, devices, networks, backups,
// statistics) hang their state off Host and their handle objects off Session.
#pragma once

#include "command_port.h"
#include "object.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

class Session;

// A VM as the host knows it, independent of any session.
struct VmRecord {
  std::string uuid;  // "{uuid}"
  std::string name;
};

// One simulated virtualisation server. Its state lives under its own state
// directory; its command port is where peers on loopback reach it with one of
// its live session ids.
class Host {
 public:
  Host(std::string name, std::string stateDir);

  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }  // "{uuid}"
  const std::string& stateDir() const { return stateDir_; }
  // The command port, opened on first use (0 when it cannot be opened).
  CommandPort& commands() { return commands_; }

  void addVm(const VmRecord& vm);
  bool findVm(const std::string& uuid, VmRecord* vm) const;

  // Session ids live while their session objects live.
  void addSession(const std::string& sessionId, const std::shared_ptr<Session>& session);
  void dropSession(const std::string& sessionId);
  bool isValidSession(const std::string& sessionId) const;

 private:
  const std::string name_, id_, stateDir_;
  mutable std::mutex mutex_;
  std::map<std::string, VmRecord> vms_;
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  CommandPort commands_;  // last: its thread stops before the rest goes
};
using HostSP = std::shared_ptr<Host>;

class VmObject;

// A logged-in connection to a host: the object behind a THT_SERVER handle.
// Objects reached through a session (VMs now, configurations and devices
// later) are handed out once per session and keep their raw handle values
// while anyone holds them.
class Session : public Object {
 public:
  explicit Session(HostSP host);
  ~Session() override;

  const HostSP& host() const { return host_; }
  const std::string& sessionId() const { return sessionId_; }
  // The session's object for a VM of its host, or null when the host lacks it.
  std::shared_ptr<VmObject> vm(const std::string& uuid);

 private:
  const HostSP host_;
  const std::string sessionId_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<VmObject>> vms_;
};
using SessionSP = std::shared_ptr<Session>;

// A VM seen through a session: the object behind a THT_VIRTUAL_MACHINE handle.
class VmObject : public Object {
 public:
  VmObject(SessionSP session, std::string uuid)
      : Object(THT_VIRTUAL_MACHINE), session_(std::move(session)), uuid_(std::move(uuid)) {}
  const SessionSP& session() const { return session_; }
  const std::string& uuid() const { return uuid_; }

 private:
  const SessionSP session_;
  const std::string uuid_;
};
using VmObjectSP = std::shared_ptr<VmObject>;

std::string newUuid();  // "{xxxxxxxx-xxxx-...}"
// A server name usable as a directory name: letters, digits, '-', '_', '.', not "." or "..".
bool isValidServerName(const std::string& name);

}  // namespace tvlsim
