// The host model: simulated servers, the sessions opened on them and the VMs
// they hold. Later families (VM configurations, devices, networks, backups,
// statistics) hang their state off Host and their handle objects off Session.
#pragma once

#include "backup_store.h"
#include "command_port.h"
#include "network_state.h"
#include "object.h"
#include "server_state.h"
#include "vm_state.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>
#include <optional>
#include <set>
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
  // The command port, opened on first use (0 when it cannot be opened). Its
  // addresses come from the environment when the host is made.
  CommandPort& commands() { return commands_; }
  // The flags of the last migration this server received; false before the first.
  void recordMigration(uint32_t flags);
  bool lastMigration(uint32_t* flags) const;

  // Settings, hardware, accounts and statistics.
  ServerState& server() { return server_; }
  // Virtual networks and the network service.
  NetworkState& networks() { return networks_; }
  // Backups this server keeps for others.
  BackupStore& backups() { return backups_; }

  // A server that is away refuses logins and has cut off its sessions; each
  // time it goes away its generation rises, which ends every older login.
  bool online() const;
  uint64_t generation() const;
  // True when this call took the server away.
  bool setOnline(bool online);
  // Empty while the server can serve; else why it cannot: its stored VM
  // state exists but cannot be read (VmStore::startError). Such a server
  // refuses every login and session, and writes nothing to its state.
  const std::string& startError() const { return vms_.startError(); }

  // The server's VMs (vm_state.h). addVm seeds a registered VM (its bundle
  // in the server's default VM directory); findVm tells whether a VM of that
  // uuid is known to the server, registered or not.
  VmStore& vms() { return vms_; }
  bool addVm(const VmRecord& vm);  // false when it cannot be made
  bool findVm(const std::string& uuid, VmRecord* vm) const;

  // Session ids live while their session objects live.
  void addSession(const std::string& sessionId, const std::shared_ptr<Session>& session);
  void dropSession(const std::string& sessionId);
  bool isValidSession(const std::string& sessionId) const;

  // One-time tokens that let the conversion program register the VM it made
  // (command VM_REGISTER_CONVERTED): issued by the control API, gone at
  // their first use, whatever its outcome.
  std::string issueConvertToken();
  bool takeConvertToken(const std::string& token);

 private:
  const std::string name_, id_, stateDir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  std::set<std::string> convertTokens_;
  bool online_ = true;
  uint64_t generation_ = 0;
  std::optional<uint32_t> lastMigration_;
  ServerState server_;
  VmStore vms_;
  NetworkState networks_;
  BackupStore backups_;
  CommandPort commands_;  // last: its thread stops before the rest goes
};
using HostSP = std::shared_ptr<Host>;

class VmObject;

// A connection to a host: the object behind a THT_SERVER handle. It starts
// unconnected (TvlSrv_Create) or logged in (the control API) and keeps its
// raw handle value across logins. Objects reached through a session (VMs now,
// configurations and devices later) are handed out once per session and keep
// their raw handle values while anyone holds them.
class Session : public Object {
 public:
  Session();  // not logged in
  explicit Session(HostSP host, std::string user = localUser());  // logged in locally
  ~Session() override;

  // The host of the last login; null before the first one.
  HostSP host() const;
  // Empty while not logged in.
  std::string sessionId() const;
  std::string user() const;
  bool admin() const;
  // The host while the login holds (the host did not go away since), else null.
  HostSP connectedHost() const;
  bool isLocal() const;
  // Binds the session to the host under a new session id; fails with
  // TVL_ERR_ALREADY_CONNECTED while a login holds.
  TVL_RESULT login(const HostSP& host, const std::string& user, bool admin, bool local);
  void logoff();

  // Edits begun by this session: the version of what it began to edit.
  enum class Edit { Prefs, Profile };
  void beginEdit(Edit edit, uint64_t version);
  bool takeEdit(Edit edit, uint64_t* version);  // false when none was begun; ends the edit
  bool nonInteractive() const;
  void setNonInteractive(bool value);

  // The session's object for a VM of its host, or null when the host lacks it.
  std::shared_ptr<VmObject> vm(const std::string& uuid);
  // The session's object for a VM model the caller found on the session's
  // host under `uuid` (a list walking the host's VMs need not look it up again).
  std::shared_ptr<VmObject> vm(const std::string& uuid, const VmModelSP& model);
  // The same for many registered VMs at once, under one taking of the
  // session's lock (a list of the whole host): one object per model, in
  // order, each under the model's uuid (which registration fixed).
  std::vector<std::shared_ptr<VmObject>> vms(const std::vector<VmModelSP>& registered);

  // The user the process runs as: local logins are made in its name.
  static std::string localUser();
  static std::string lookUpUser(uid_t uid);

 private:
  mutable std::mutex stateMutex_;
  HostSP host_;
  std::string sessionId_, user_;
  bool admin_ = false, local_ = false, nonInteractive_ = false;
  uint64_t generation_ = 0;
  std::optional<uint64_t> edits_[2];  // by Edit
  // Under mutex_; a new object holds the session through *self (null: the
  // session's own pointer).
  std::shared_ptr<VmObject> vmLocked(const std::string& uuid, const VmModelSP& model,
                                     const std::shared_ptr<Session>* self);
  std::mutex mutex_;
  // The objects handed out, one per (uuid, model), found by the model (a
  // pointer's hash, where a uuid's text would be hashed on every list). A
  // model normally has one uuid; one that took a new uuid before its first
  // registration may have had objects under both. An entry whose object died
  // is used again; while an object lives it holds its model, so a model's
  // address is never that of an older model with a live entry.
  struct Handed {
    std::string uuid;
    std::weak_ptr<VmObject> vm;
  };
  std::unordered_map<const VmModel*, std::vector<Handed>> vms_;
};
using SessionSP = std::shared_ptr<Session>;

// A VM seen through a session: the object behind a THT_VIRTUAL_MACHINE handle.
// It stands for one VM of the host's model (vm_state.h) whatever happens to
// it later (a new uuid before registration, unregistration, removal).
class VmObject : public Object {
 public:
  VmObject(SessionSP session, VmModelSP model) : VmObject(std::move(session), std::move(model), false) {}
  const SessionSP& session() const { return session_; }
  const VmModelSP& model() const { return model_; }
  std::string uuid() const { return model_->uuidText(); }
  // The display device was connected through this object (TvlDevDisplay_ConnectToVm)
  // and not disconnected since: screen captures need it.
  std::atomic<bool> displayConnected{false};
  // A configuration copy (VmConfig, vm_objects.h) rather than the VM itself;
  // fixed at construction, so that every settings call tells the two apart
  // without a dynamic_cast.
  bool isConfigCopy() const { return configCopy_; }
  // The model's reference count, which its release writes: the model is
  // fixed at construction (read without a lock) and made by make_shared, so
  // the count lies just before it.
  void prefetchParts() override { __builtin_prefetch(reinterpret_cast<const char*>(model_.get()) - 8); }

 protected:
  VmObject(SessionSP session, VmModelSP model, bool configCopy)
      : Object(THT_VIRTUAL_MACHINE), session_(std::move(session)), model_(std::move(model)), configCopy_(configCopy) {}

 private:
  const SessionSP session_;
  const VmModelSP model_;
  const bool configCopy_;
};
using VmObjectSP = std::shared_ptr<VmObject>;

std::string newUuid();  // "{xxxxxxxx-xxxx-...}"
// A server name usable as a directory name: letters, digits, '-', '_', '.', not "." or "..".
bool isValidServerName(const std::string& name);

}  // namespace tvlsim
