// Exported functions of backups made by a server: the VM's bundle is pushed
// to the target server's command port, pulled back by a restore, and the
// target lists and removes what it keeps (backup_store.h).
#include "api_util.h"
#include "backup_store.h"
#include "calls.h"
#include "state_file.h"
#include "texts.h"
#include "transfer.h"
#include "vm_state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>

namespace fs = std::filesystem;
using namespace tvlsim;

namespace {

constexpr uint64_t kMaxTreeXml = 64u << 20;

// Where the backup data goes: which server, and a session id of it.
struct Target {
  std::string address, sessionId;
  uint32_t port = 0;
};
Target target(TVL_CONST_STR address, TVL_UINT32 port, TVL_CONST_STR sessionId) {
  return Target{str(address), str(sessionId), port};
}

// Sends one command line and reads the first answer line; a refusal from the
// peer comes back as its code.
TVL_RESULT ask(Host& host, PeerLink& link, const Target& t, const std::string& command, std::string* answer) {
  if (TVL_RESULT r = link.open(host.commands().addresses(), t.address, t.port, t.sessionId))
    return r;
  if (!link.peer().writeLine(command) || !link.peer().readLine(*answer))
    return TVL_ERR_BACKUP_TRANSFER_FAILED;
  return answer->compare(0, 3, "OK ") == 0 || *answer == "OK" ? TVL_ERR_SUCCESS : errorOf(*answer);
}

TVL_RESULT swapHome(const std::string& home, const std::string& staged);

// The name and bundle directory of a VM of the host that has one.
bool vmBundle(Host& host, const std::string& uuid, std::string* name, std::string* bundle) {
  VmModelSP vm = host.vms().find(uuid);
  if (!vm)
    return false;
  std::lock_guard<std::mutex> lock(vm->mutex);
  *name = settingText(vm->settings, "name");
  *bundle = vm->bundle;
  return true;
}

// Takes over the restored bundle in `staged`: an existing VM (which must be
// stopped) gets its bundle replaced and its settings reread; a VM the server
// does not know, or no longer has registered (deleted or unregistered since),
// is registered from a new bundle in the default directory.
TVL_RESULT installRestored(Host& host, const std::string& uuid, const std::string& name, const std::string& staged,
                           std::string* state) {
  VmModelSP fresh = VmModel::load(staged);
  if (!fresh || fresh->uuid != uuid)
    return TVL_ERR_INVALID_VM_CONFIG;
  VmModelSP vm = host.vms().find(uuid);
  bool registered = false;
  if (vm) {
    std::lock_guard<std::mutex> lock(vm->mutex);
    registered = vm->registered;
  }
  // A VM deleted or unregistered since (the server still knows its object)
  // is made anew as well: a new home, registered.
  if (!registered) {
    const std::string home = newBundlePath(host.vms().defaultDir(), name.empty() ? uuid : name);
    // The new home is on the receiving list before the copy moves in, and the
    // copy brings its mark along: a process that ends before the VM is
    // registered leaves a marked, listed folder, which the next start removes.
    if (!host.vms().beginReceiving(home))
      return TVL_ERR_FAILURE;
    std::error_code ec;
    fs::remove(home + "/" + VmStore::kReceivingMark, ec);  // empty: the copy may take its place
    fs::rename(staged, home, ec);
    if (ec) {
      host.vms().abandonReceiving(home);
      return TVL_ERR_FAILURE;
    }
    passPoint("point:restore-moved-in");
    VmModelSP model = VmModel::load(home);
    if (model) {
      std::lock_guard<std::mutex> lock(model->mutex);
      model->state = VMS_STOPPED;
      model->save();
    }
    // The store locks the VM itself (its lock comes before the VM's).
    if (!model || !host.vms().addRegistered(model)) {
      host.vms().abandonReceiving(home);
      return model ? TVL_ERR_FAILURE : TVL_ERR_INVALID_VM_CONFIG;
    }
    passPoint("point:restore-registered");
    return TVL_ERR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(vm->mutex);
  if (vm->state != VMS_STOPPED) {
    const char* text = vmStateName(vm->state);
    *state = text != nullptr ? text : "VMS_UNKNOWN";
    return TVL_ERR_VM_WRONG_STATE;
  }
  const std::string home = vm->bundle.empty() ? newBundlePath(host.vms().defaultDir(), name) : vm->bundle;
  // The restored VM is written whole into the staged copy first, as it will
  // stand in its home (its device files there, its run state the VM's own):
  // the swap below is then the one step that makes it the VM's, and a
  // process that ends at any point leaves the VM as it was or as restored.
  rebaseDeviceFiles(fresh->settings, staged, home);  // read in the staging folder, they live in the home
  fresh->settings["home_path"] = home + "/" + VmModel::kConfigFile;
  fresh->state = vm->state;
  fresh->vncStarted = vm->vncStarted;
  fresh->tools = vm->tools;
  fresh->disabled = vm->disabled;
  fresh->version = vm->version + 1;
  if (!fresh->save())
    return TVL_ERR_FAILURE;
  if (TVL_RESULT r = swapHome(home, staged))
    return r;
  vm->bundle = home;
  vm->settings = fresh->settings;
  vm->snapshots = fresh->snapshots;
  vm->currentSnapshot = fresh->currentSnapshot;
  vm->version = fresh->version;
  vm->save();
  return TVL_ERR_SUCCESS;
}

// Replaces the VM's home by the restored copy in `staged`; what stood in the
// home is left at `staged`, to be removed. The two folders trade places in
// one step where the file system can (no moment without a home); the old
// home carries the receiving mark first, so whichever folder stands at the
// staged path when the process ends is removed at the next start.
TVL_RESULT swapHome(const std::string& home, const std::string& staged) {
  std::error_code ec;
  const std::string homeMark = home + "/" + VmStore::kReceivingMark;
  if (fs::is_directory(home, ec) && writeAtomically(homeMark, "", 0600)) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, home.c_str(), RENAME_EXCHANGE) == 0) {
      fs::remove(homeMark, ec);  // the restored copy's own mark, come along with it
      return TVL_ERR_SUCCESS;
    }
    const int error = errno;
    fs::remove(homeMark, ec);
    if (error != EINVAL && error != ENOSYS)
      return TVL_ERR_FAILURE;
  }
  // A file system that cannot trade two folders: one after the other.
  const std::string old = home + ".replaced";
  fs::remove_all(old, ec);
  const bool hadHome = fs::exists(home, ec);
  if (hadHome)
    fs::rename(home, old, ec);
  if (ec)
    return TVL_ERR_FAILURE;
  fs::rename(staged, home, ec);
  if (ec) {
    if (hadHome)
      fs::rename(old, home, ec);
    return TVL_ERR_FAILURE;
  }
  fs::remove_all(old, ec);
  return TVL_ERR_SUCCESS;
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlSrv_CreateVmBackup(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_CONST_STR sTargetHost,
                                               TVL_UINT32 nTargetPort, TVL_CONST_STR sTargetSessionId,
                                               TVL_CONST_STR sDescription, TVL_VM_BACKUP_FLAGS nBackupFlags,
                                               TVL_UINT32, TVL_BOOL) {
  const std::string vmUuid = str(sVmUuid), description = str(sDescription);
  const Target to = target(sTargetHost, nTargetPort, sTargetSessionId);
  return TVLSIM_SESSION_JOB(TvlSrv_CreateVmBackup, hServer, [=](JobRun& run, Session&, const HostSP& host) {
    std::string name, home;
    if (!isBracedUuid(vmUuid))
      return run.fail(TVL_ERR_INVALID_ARG, {});
    if (!vmBundle(*host, vmUuid, &name, &home))
      return run.failWithParameters(TVL_ERR_VM_UUID_NOT_FOUND, {vmUuid});
    std::error_code ec;
    if (home.empty() || !fs::is_directory(home, ec))
      return run.failWithParameters(TVL_ERR_VM_DIRECTORY_NOT_EXIST, {name});
    PeerLink link;
    std::string answer;
    TVL_RESULT r = ask(*host, link, to,
                       "BACKUP_PUT " + vmUuid + " " + std::to_string(nBackupFlags) + " " + toWire(name) + " " +
                           toWire(description),
                       &answer);
    if (r)
      return run.fail(r, {});
    const std::string backupId = answer.substr(3);
    run.progress(TET_VM_BACKUP_PROGRESS, 0);
    const bool sent = sendTree(link.peer(), home, treeSize(home),
                               percentSteps([&run](uint32_t percent) { run.progress(TET_VM_BACKUP_PROGRESS, percent); }));
    if (!sent || !link.peer().readLine(answer))
      return run.fail(TVL_ERR_BACKUP_TRANSFER_FAILED, {});
    if (answer.compare(0, 5, "DONE ") != 0)
      return run.fail(errorOf(answer), {});
    auto result = std::make_shared<Result>();
    result->params.push_back(Result::Param{nullptr, vmUuid});
    result->params.push_back(Result::Param{nullptr, backupId});
    run.succeed(result);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_RestoreVmBackup(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_CONST_STR sBackupUuid,
                                                TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                                TVL_CONST_STR sTargetSessionId, TVL_CONST_STR,
                                                TVL_CONST_STR sTargetVmName, TVL_UINT32, TVL_UINT32, TVL_BOOL) {
  const std::string vmUuid = str(sVmUuid), backupId = str(sBackupUuid), newName = str(sTargetVmName);
  const Target from = target(sTargetHost, nTargetPort, sTargetSessionId);
  return TVLSIM_SESSION_JOB(TvlSrv_RestoreVmBackup, hServer, [=](JobRun& run, Session&, const HostSP& host) {
    if (!isBracedUuid(vmUuid) || !isValidBackupId(backupId))
      return run.fail(TVL_ERR_INVALID_ARG, {});
    PeerLink link;
    std::string answer;
    if (TVL_RESULT r = ask(*host, link, from, "BACKUP_GET " + vmUuid + " " + backupId, &answer))
      return r == TVL_ERR_BACKUP_NOT_FOUND ? run.failWithParameters(r, {backupId}) : run.fail(r, {});
    const std::vector<std::string> w = splitWords(answer);
    std::string name;
    uint64_t total = 0;
    if (w.size() != 3 || !fromWire(w[1], &name) || !parseU64(w[2], &total))
      return run.fail(TVL_ERR_BACKUP_TRANSFER_FAILED, {});
    const std::string staged = host->vms().defaultDir() + "/.restore-" + newUuid();
    // Marked while it is received, so a host that ends meanwhile removes it
    // at its next start.
    std::error_code ec;
    const bool staging = host->vms().beginReceiving(staged);
    uint64_t size = 0;
    run.progress(TET_VM_RESTORE_PROGRESS, 0);
    const bool received =
        staging && receiveTree(link.peer(), staged, &size, total, percentSteps([&run](uint32_t percent) {
                             run.progress(TET_VM_RESTORE_PROGRESS, percent);
                           }));
    std::string state;
    const std::string restoredName = newName.empty() ? name : newName;
    const TVL_RESULT r =
        received ? installRestored(*host, vmUuid, restoredName, staged, &state) : TVL_ERR_BACKUP_TRANSFER_FAILED;
    // What stands at the staged path now: the copy that was not taken over,
    // or the home it replaced.
    host->vms().abandonReceiving(staged);
    if (r == TVL_ERR_VM_WRONG_STATE)
      return run.failWithParameters(r, {restoredName, state});
    if (r)
      return run.fail(r, {});
    // The mark moved with the files into the VM's home: the VM is whole.
    std::string installedName, home;
    if (vmBundle(*host, vmUuid, &installedName, &home))
      host->vms().endReceiving(home);
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetBackupTree(TVL_HANDLE hServer, TVL_CONST_STR sUuid, TVL_CONST_STR sTargetHost,
                                              TVL_UINT32 nTargetPort, TVL_CONST_STR sTargetSessionId, TVL_UINT32,
                                              TVL_UINT32, TVL_BOOL) {
  const std::string vmUuid = str(sUuid);
  const Target from = target(sTargetHost, nTargetPort, sTargetSessionId);
  return TVLSIM_SESSION_JOB(TvlSrv_GetBackupTree, hServer, [=](JobRun& run, Session&, const HostSP& host) {
    if (!vmUuid.empty() && !isBracedUuid(vmUuid))
      return run.fail(TVL_ERR_INVALID_ARG, {});
    PeerLink link;
    std::string answer;
    if (TVL_RESULT r = ask(*host, link, from, "BACKUP_TREE " + vmUuid, &answer))
      return run.fail(r, {});
    uint64_t length = 0;
    if (!parseU64(answer.substr(3), &length) || length > kMaxTreeXml)
      return run.fail(TVL_ERR_BACKUP_TRANSFER_FAILED, {});
    std::string xml(length, '\0');
    if (!link.peer().read(xml.data(), xml.size()))
      return run.fail(TVL_ERR_BACKUP_TRANSFER_FAILED, {});
    auto result = std::make_shared<Result>();
    result->params.push_back(Result::Param{nullptr, xml});
    run.succeed(result);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_RemoveVmBackup(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_CONST_STR sBackupUuid,
                                               TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                               TVL_CONST_STR sTargetSessionId, TVL_UINT32, TVL_UINT32, TVL_BOOL) {
  const std::string vmUuid = str(sVmUuid), backupId = str(sBackupUuid);
  const Target at = target(sTargetHost, nTargetPort, sTargetSessionId);
  return TVLSIM_SESSION_JOB(TvlSrv_RemoveVmBackup, hServer, [=](JobRun& run, Session&, const HostSP& host) {
    if (!isBracedUuid(vmUuid) || !isValidBackupId(backupId))
      return run.fail(TVL_ERR_INVALID_ARG, {});
    PeerLink link;
    std::string answer;
    if (TVL_RESULT r = ask(*host, link, at, "BACKUP_REMOVE " + vmUuid + " " + backupId, &answer))
      return run.fail(r, {});
    run.succeed(nullptr);
  });
}
