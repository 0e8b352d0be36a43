// VM migration between simulated servers: the source sends the VM's bundle to
// the target server's command port (at the address it is given, when both
// servers admit each other), logged in there with a session id of the target;
// the target registers what it received.
//
// The command, in the transfer protocol of transfer.h:
//   VM_PUT <uuid> <name> <parent dir> <flags>   (texts as wire words; an empty
//                                                parent dir: the server's VM directory)
//     -> "OK", then the sender's tree, then "DONE <home path>" (registered on
//        the target) or "ERROR <code> <text>"; a refusal before the tree is
//        "ERROR <code> <text>" and the reserved bundle goes.
// The reserved bundle is marked unfinished until the VM is registered, so a
// server that ends mid-receive removes it at its next start (VmStore).
#include "state_file.h"
#include "transfer.h"
#include "vm_util.h"

#include <filesystem>

using namespace tvlsim;
namespace fs = std::filesystem;

namespace {

// -------------------------------------------------------- receiving side

// What VM_PUT refuses with before the tree, or success with the reserved bundle.
TVL_RESULT reserve(Host& host, const std::vector<std::string>& a, std::string* uuid, uint32_t* flags,
                   std::string* bundle, std::string* text) {
  std::string name, parent;
  if (a.size() != 4 || !isBracedUuid(a[0]) || !fromWire(a[1], &name) || !fromWire(a[2], &parent) ||
      !parseU32(a[3], flags))
    return TVL_ERR_INVALID_ARG;
  if (!parent.empty() && !isCleanAbsolutePath(parent)) {
    *text = "the target path must be absolute";
    return TVL_ERR_INVALID_ARG;
  }
  if (VmModelSP known = host.vms().find(a[0])) {
    std::lock_guard<std::mutex> lock(known->mutex);
    if (known->registered) {
      *text = "the virtual machine is registered on the target already";
      return TVL_ERR_FAILURE;
    }
  }
  uint64_t version;
  const std::string dir = parent.empty() ? host.server().prefs(&version).defaultVmDir : parent;
  *uuid = a[0];
  *bundle = newBundlePath(dir, name.empty() ? a[0] : name);
  if (!host.vms().beginReceiving(*bundle)) {
    *text = "cannot create " + *bundle;
    return TVL_ERR_FAILURE;
  }
  return TVL_ERR_SUCCESS;
}

bool receiveVm(Host& host, const std::string& args, Connection& peer) {
  std::string uuid, bundle, text;
  uint32_t flags = 0;
  if (TVL_RESULT r = reserve(host, splitWords(args), &uuid, &flags, &bundle, &text))
    return peer.writeLine(errorLine(r, text));
  auto drop = [&host, &bundle] { host.vms().abandonReceiving(bundle); };
  uint64_t size = 0;
  if (!peer.writeLine("OK") || !receiveTree(peer, bundle, &size)) {
    drop();
    return false;
  }
  VmModelSP m = VmModel::load(bundle);
  if (!m || m->uuid != uuid) {
    drop();
    return peer.writeLine(errorLine(TVL_ERR_FAILURE, "the virtual machine's files are incomplete"));
  }
  m->settings["server_host"] = host.name();
  m->save();
  if (!host.vms().addRegistered(m)) {
    drop();
    return peer.writeLine(errorLine(TVL_ERR_FAILURE, "the virtual machine is registered on the target already"));
  }
  host.vms().endReceiving(bundle);
  host.recordMigration(flags);
  // A pointer that does not own the host: the command lives inside it, and
  // looking the host up would take the simulator's lock from the port's thread.
  sendVmEvent(HostSP(HostSP(), &host), uuid, TET_VM_ADDED);
  return peer.writeLine("DONE " + toWire(m->homePath()));
}

// ---------------------------------------------------------- sending side

struct Target {
  std::string address, sessionId, path;
  uint32_t port = 0;
  TVL_VM_MIGRATION_FLAGS flags = 0;
  bool force = false;
};

// Sends the bundle; the target answers the new home path.
TVL_RESULT send(JobRun& run, Host& host, const Target& t, const std::string& uuid, const std::string& name,
                const std::string& bundle, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(bundle, ec))
    return TVL_ERR_VM_DIRECTORY_NOT_EXIST;
  PeerLink link;
  if (TVL_RESULT r = link.open(host.commands().addresses(), t.address, t.port, t.sessionId))
    return r == TVL_ERR_ACCESS_DENIED ? TVL_ERR_AUTHENTICATION_FAILED : r;
  Connection& peer = link.peer();
  std::string answer;
  if (!peer.writeLine("VM_PUT " + uuid + " " + toWire(name) + " " + toWire(t.path) + " " + std::to_string(t.flags)) ||
      !peer.readLine(answer))
    return TVL_ERR_CANT_CONNECT_TO_SERVER;
  if (answer != "OK")
    return errorOf(answer, error);
  const bool sent = sendTree(peer, bundle, treeSize(bundle), percentSteps([&run](uint32_t percent) {
                               run.progress(TET_VM_MIGRATE_PROGRESS, percent);
                             }, 99));
  if (!sent || !peer.readLine(answer)) {
    *error = "The target server went away before the virtual machine arrived.";
    return TVL_ERR_CUSTOM_MESSAGE;
  }
  return answer.compare(0, 5, "DONE ") == 0 ? TVL_ERR_SUCCESS : errorOf(answer, error);
}

void migrate(JobRun& run, VmObject& vm, VmModel& m, const HostSP& host, const Target& t) {
  if (!t.path.empty() && !isCleanAbsolutePath(t.path))
    return run.fail(TVL_ERR_INVALID_ARG, {"The target path must be absolute: " + t.path});
  std::string uuid, name, bundle;
  VIRTUAL_MACHINE_STATE state;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    const bool live = t.force && (m.state == VMS_RUNNING || m.state == VMS_PAUSED);
    if (TVL_RESULT r = checkVm(m, {VMS_STOPPED, VMS_SUSPENDED}); r && !(r == TVL_ERR_VM_WRONG_STATE && live))
      return failOnVm(run, r, m);
    if (!m.edits.empty())
      return failOnVm(run, TVL_ERR_VM_WRONG_STATE, m, {"The configuration of the virtual machine is being edited."});
    uuid = m.uuid;
    name = settingText(m.settings, "name");
    bundle = m.bundle;
    state = m.state;
    m.state = VMS_MIGRATING;
  }
  auto restore = [&] {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.state = state;
  };
  sendVmEvent(host, uuid, TET_VM_MIGRATE_STARTED, run.job());
  std::string error;
  const TVL_RESULT r = send(run, *host, t, uuid, name, bundle, &error);
  if (r) {
    restore();
    sendVmEvent(host, uuid, TET_VM_MIGRATE_CANCELLED, run.job());
    const std::vector<std::string> texts = error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error};
    if (r == TVL_ERR_CUSTOM_MESSAGE)
      return run.failWithParameters(r, {error}, texts);
    if (r == TVL_ERR_VM_DIRECTORY_NOT_EXIST)
      return run.failWithParameters(r, {name}, texts);
    return run.fail(r, texts);
  }
  restore();
  if (t.flags & TVL_MIGRATION_FLAG_MOVE) {  // the source goes: it lives on the target now
    host->vms().removeRegistered(vm.model());
    std::error_code ec;
    fs::remove_all(bundle, ec);
    sendVmEvent(host, uuid, TET_VM_UNREGISTERED);
  }
  run.progress(TET_VM_MIGRATE_PROGRESS, 100);
  sendVmEvent(host, uuid, TET_VM_MIGRATE_FINISHED, run.job());
  run.succeed(nullptr);
}

}  // namespace

namespace tvlsim {

void addVmCommands(Host& host) {
  Host* target = &host;  // the command lives in the host's own port
  host.commands().addStreamCommand(
      "VM_PUT", [target](const std::string& args, Connection& peer) { return receiveVm(*target, args, peer); });
}

}  // namespace tvlsim

TVLSIM_EXPORT TVL_HANDLE TvlVm_MigrateEx(TVL_HANDLE hVm, TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                         TVL_CONST_STR sTargetSessionUuid, TVL_CONST_STR sTargetVmHomePath,
                                         TVL_VM_MIGRATION_FLAGS nMigrationFlags, TVL_UINT32 nReservedFlags,
                                         TVL_BOOL bForceOperation) {
  (void)nReservedFlags;
  const Target t{str(sTargetHost), str(sTargetSessionUuid), str(sTargetVmHomePath), nTargetPort, nMigrationFlags,
                 bForceOperation != 0};
  return TVLSIM_VM_JOB(TvlVm_MigrateEx, hVm, [t](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    migrate(run, vm, m, host, t);
  });
}

// The target is a logged-in session of the simulated server to move to.
TVLSIM_EXPORT TVL_HANDLE TvlVm_Migrate(TVL_HANDLE hVm, TVL_HANDLE hTargetServer, TVL_CONST_STR sTargetVmHomePath,
                                       TVL_VM_MIGRATION_FLAGS nMigrationFlags, TVL_UINT32 nReservedFlags,
                                       TVL_BOOL bForceOperation) {
  (void)nReservedFlags;
  SessionSP target = sim().find<Session>(hTargetServer, THT_SERVER);
  const std::string path = str(sTargetVmHomePath);
  return TVLSIM_VM_JOB(TvlVm_Migrate, hVm, [=](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    HostSP targetHost = target ? target->connectedHost() : nullptr;
    if (!targetHost)
      return run.fail(TVL_ERR_NOT_CONNECTED_TO_SERVER, {});
    if (targetHost == host)
      return run.fail(TVL_ERR_INVALID_ARG, {"The virtual machine is on that server already."});
    const uint16_t port = targetHost->commands().open();
    migrate(run, vm, m, host,
            Target{"127.0.0.1", target->sessionId(), path, port, nMigrationFlags, bForceOperation != 0});
  });
}
