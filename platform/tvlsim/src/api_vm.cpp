// Exported functions of the server's VMs and of a VM: lists and lookup,
// creation and registration, configuration edits, the power state machine,
// snapshots, copies, removal, guest tools, VNC and the file-system listing.
#include "calls.h"
#include "perf_feed.h"
#include "state_file.h"
#include "vm_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace tvlsim;
namespace fs = std::filesystem;

namespace {

// How long a VM stays in the passing state of a transition once its
// progress was reported: $TVLSIM_TRANSITION_MS milliseconds (read at each
// transition; none when unset, as in tests and benchmarks).
std::chrono::milliseconds transitionStep() { return millisecondsFromEnvironment("TVLSIM_TRANSITION_MS"); }

// ------------------------------------------------------ power state machine

struct Transition {
  std::vector<VIRTUAL_MACHINE_STATE> from;
  VIRTUAL_MACHINE_STATE through, to;
  TVL_EVENT_TYPE event;  // sent when the VM arrives
  bool refusedWhenDisabled;
  bool needsGuestTools = false;  // the guest does it (a graceful stop): refused without running tools
  bool opensDisks = false;       // the guest runs from its disks again: each image must be there
};

// Runs one transition: the VM enters the passing state at once (so a second
// action meanwhile is refused), reports each state change and settles.
void runTransition(JobRun& run, VmModel& m, const HostSP& host, const Transition& t) {
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return failOnVm(run, r, m);
    if (t.refusedWhenDisabled && m.disabled)
      return failOnVm(run, TVL_ERR_VM_IS_DISABLED, m);
    if (std::find(t.from.begin(), t.from.end(), m.state) == t.from.end())
      return failOnVm(run, TVL_ERR_VM_WRONG_STATE, m);
    if (t.needsGuestTools && (m.state != VMS_RUNNING || (m.tools != TTS_INSTALLED && m.tools != TTS_OUTDATED)))
      return run.failWithParameters(TVL_ERR_GUEST_TOOLS_MESSAGE, {"The guest tools are not running."});
    if (t.opensDisks) {
      const std::string disk = missingDiskImage(m.settings, m.bundle);
      if (!disk.empty()) {
        const std::string index = std::to_string(settingU32(m.settings, disk + "index"));
        return run.failWithParameters(TVL_ERR_HDD_IMAGE_NOT_FOUND, {index});
      }
    }
    m.state = t.through;
    uuid = m.uuid;
  }
  sendStateEvent(host, uuid, t.through);
  // Suspends and resumes report their own progress type (the percentage as
  // the second parameter), the other actions job messages.
  if (t.through == VMS_SUSPENDING)
    run.progressOver(TET_VM_SUSPEND_PROGRESS, 0, 100, 1);
  else if (t.through == VMS_RESUMING)
    run.progressOver(TET_VM_RESUME_PROGRESS, 0, 100, 1);
  else
    run.progressOver(TET_JOB_MESSAGE, 0, 100);
  if (const auto step = transitionStep(); step.count() > 0)
    std::this_thread::sleep_for(step);
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.state = t.to;
    if (t.to == VMS_STOPPED)
      m.vncStarted = false;
    m.save();
  }
  if (t.through == VMS_STARTING || t.through == VMS_RESETTING)
    perfGuestStarted(host, uuid);  // a new boot: the guest's counters begin again
  sendStateEvent(host, uuid, t.to);
  if (t.event)
    sendVmEvent(host, uuid, t.event);
  run.succeed(nullptr);
}

TVL_HANDLE startTransition(Function& fn, TVL_HANDLE hVm, const Transition& t) {
  return vmJob(fn, hVm, [t](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
    runTransition(run, m, host, t);
  });
}

const Transition kStart{{VMS_STOPPED, VMS_SUSPENDED}, VMS_STARTING, VMS_RUNNING, TET_VM_STARTED, true, false, true};
const Transition kStopFrom{{VMS_RUNNING, VMS_PAUSED, VMS_STARTING}, VMS_STOPPING, VMS_STOPPED, TET_VM_STOPPED, false};
const Transition kGracefulStop{{VMS_RUNNING, VMS_PAUSED, VMS_STARTING}, VMS_STOPPING, VMS_STOPPED, TET_VM_STOPPED, false,
                               true};
const Transition kPause{{VMS_RUNNING}, VMS_PAUSING, VMS_PAUSED, TET_VM_PAUSED, false};
const Transition kSuspend{{VMS_RUNNING, VMS_PAUSED}, VMS_SUSPENDING, VMS_SUSPENDED, TET_VM_SUSPENDED, true};
const Transition kResumeSuspended{{VMS_SUSPENDED}, VMS_RESUMING, VMS_RUNNING, TET_VM_RESUMED, true, false, true};
const Transition kContinue{{VMS_PAUSED}, VMS_CONTINUING, VMS_RUNNING, TET_VM_CONTINUED, true};
const Transition kReset{{VMS_RUNNING, VMS_PAUSED}, VMS_RESETTING, VMS_RUNNING, TET_VM_RESET, false};
const Transition kRestart{{VMS_RUNNING}, VMS_RESETTING, VMS_RUNNING, TET_VM_RESET, false};
const Transition kDropSuspended{{VMS_SUSPENDED}, VMS_STOPPING, VMS_STOPPED, TET_VM_STOPPED, false};

// ------------------------------------------------------------ file helpers

// True when `path` names the bundle or something inside it, after "." and
// ".." are resolved and links followed, so no listed path can leave it.
bool isInside(const std::string& path, const std::string& bundle) {
  if (path.empty() || path[0] != '/')
    return false;
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec)
    return false;
  const fs::path b = fs::weakly_canonical(fs::path(bundle), ec);
  if (ec)
    return false;
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty())
      continue;  // the trailing empty element of "dir/"
    if (pi == p.end() || *pi != *bi)
      return false;
  }
  return true;
}

std::string now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The snapshot tree as XML text: nested items under one root element.
void treeOf(const VmModel& m, const std::string& parent, std::ostringstream& out) {
  for (const Snapshot& s : m.snapshots) {
    if (s.parent != parent)
      continue;
    out << "<SavedStateItem guid=\"" << xmlEscape(s.id) << "\" name=\"" << xmlEscape(s.name)
        << "\" description=\"" << xmlEscape(s.description) << "\" current=\""
        << (s.id == m.currentSnapshot ? "yes" : "no") << "\">";
    treeOf(m, s.id, out);
    out << "</SavedStateItem>";
  }
}

// Settings a configuration cannot change: they belong to the server.
const char* const kServerKeys[] = {"home_path", "server_host", "owner", "last_modifier", "last_modified"};

// Gives `to` the keys the server owns with the values `current` has for them.
void keepServerKeys(VmSettings& to, const VmSettings& current) {
  for (const char* key : kServerKeys)
    if (auto it = current.find(key); it != current.end())
      to[key] = it->second;
}

// Puts `from` in the place of `to`, keeping the keys the server owns.
void assignSettings(VmSettings& to, VmSettings from) {
  keepServerKeys(from, to);
  to = std::move(from);
}

// Registers the model on the host and announces it; false when another
// registered VM has its uuid.
// The settings a registration gives a VM. Under the model's lock.
void stampRegistration(VmModel& m, const HostSP& host, const std::string& user) {
  if (settingText(m.settings, "server_host") != host->name())
    m.settings["server_host"] = host->name();
  if (settingText(m.settings, "owner").empty())
    m.settings["owner"] = user;
}

// A new VM's bundle goes again (m's lock held), so the VM may be registered
// later.
void dropNewBundle(VmModel& m) {
  std::error_code ec;
  fs::remove_all(m.bundle, ec);
  m.bundle.clear();
  m.settings.erase("home_path");
}

// Registers the VM and tells the host's sessions. A VM whose new bundle was
// written with its registration's settings (bundleWritten) is written again
// only when its settings changed since.
bool registerModel(const HostSP& host, const VmModelSP& m, const std::string& user, TVL_EVENT_TYPE event,
                   bool bundleWritten = false) {
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    stampRegistration(*m, host, user);
    if (!bundleWritten || m->fileGeneration != m->settings.generation())
      m->save();
  }
  if (!host->vms().addRegistered(m))
    return false;
  sendVmEvent(host, m->uuidText(), event);
  return true;
}

}  // namespace

// ---------------------------------------------------- server: VM lists

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetVmListEx(TVL_HANDLE hServer, TVL_UINT32 nFlags) {
  return TVLSIM_SESSION_JOB(TvlSrv_GetVmListEx, hServer, [nFlags](JobRun& run, Session& s, const HostSP& host) {
    // The host's shared list, read in place; a list without templates
    // takes the others into a list of its own.
    const VmStore::Registered registered = host->vms().registered();
    passPoint("point:vms-taken");  // a test's changes here come after this list
    const std::vector<VmModelSP>* listed = registered.get();
    std::vector<VmModelSP> untemplated;
    if (!(nFlags & TVL_VMLIST_FLAG_TEMPLATES)) {
      untemplated.reserve(listed->size());
      for (const VmModelSP& m : *listed) {
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->settings.u32("template") == 0)
          untemplated.push_back(m);
      }
      listed = &untemplated;
    }
    auto result = std::make_shared<Result>();
    result->params.reserve(listed->size());
    for (VmObjectSP& vm : s.vms(*listed))
      result->params.push_back(Result::Param{std::move(vm), {}});
    run.succeed(result);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetVmConfig(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_UINT32 nFlags) {
  (void)nFlags;  // one VM is found whether it is a template or not
  const std::string uuid = str(sVmUuid);
  return TVLSIM_SESSION_JOB(TvlSrv_GetVmConfig, hServer, [uuid](JobRun& run, Session& s, const HostSP& host) {
    VmModelSP m = host->vms().find(uuid);
    bool registered = false;
    if (m) {
      std::lock_guard<std::mutex> lock(m->mutex);
      registered = m->registered;
    }
    VmObjectSP vm = registered ? s.vm(uuid) : nullptr;
    if (!vm)
      return run.failWithParameters(TVL_ERR_VM_UUID_NOT_FOUND, {uuid});
    run.succeed(resultOf(vm));
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSrv_CreateVm(TVL_HANDLE hServer, TVL_HANDLE* phVm) {
  return TVLSIM_CALL(TvlSrv_CreateVm, [&] {
    SessionSP s = sim().find<Session>(hServer, THT_SERVER);
    if (!s)
      return TVL_ERR_INVALID_HANDLE;
    if (!phVm)
      return TVL_ERR_INVALID_ARG;
    HostSP host = s->connectedHost();
    if (!host)
      return TVL_ERR_NOT_CONNECTED_TO_SERVER;
    VmModelSP m = host->vms().create("");
    sim().handOut(s->vm(m->uuidText()), phVm);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_RegisterVm(TVL_HANDLE hServer, TVL_CONST_STR sVmDirPath, TVL_BOOL bNonInteractive) {
  (void)bNonInteractive;  // the simulator never asks questions
  const std::string dir = str(sVmDirPath);
  return TVLSIM_SESSION_JOB(TvlSrv_RegisterVm, hServer, [dir](JobRun& run, Session& s, const HostSP& host) {
    if (!isCleanAbsolutePath(dir))
      return run.fail(TVL_ERR_INVALID_ARG, {"The path of the virtual machine must be absolute: " + dir});
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
      return run.failWithParameters(TVL_ERR_VM_DIRECTORY_NOT_EXIST, {dir});
    VmModelSP loaded = VmModel::load(dir);
    if (!loaded)
      return run.fail(TVL_ERR_INVALID_ARG, {"No virtual machine in " + dir});
    // A VM that was unregistered here before keeps its object (and handles).
    VmModelSP m = host->vms().find(loaded->uuid);
    if (m) {
      std::lock_guard<std::mutex> lock(m->mutex);
      if (m->registered)
        return run.fail(TVL_ERR_INVALID_ARG, {"The virtual machine is already registered: " + m->uuid});
      m->settings = loaded->settings;
      m->bundle = loaded->bundle;
      m->state = loaded->state;
      m->snapshots = loaded->snapshots;
      m->currentSnapshot = loaded->currentSnapshot;
    } else {
      m = loaded;
    }
    if (!registerModel(host, m, s.user(), TET_VM_ADDED))
      return run.fail(TVL_ERR_INVALID_ARG, {"The virtual machine is already registered"});
    run.succeed(resultOf(s.vm(m->uuidText())));
  });
}

// ---------------------------------------------- server: file-system listing

namespace {

template <class Fill>
TVL_HANDLE fsJob(Function& fn, TVL_HANDLE hServer, Fill fill) {
  return connectedJob(fn, hServer, [fill](JobRun& run, Session&, const HostSP&) {
    auto info = std::make_shared<FsInfo>();
    if (TVL_RESULT r = fill(*info))
      return run.fail(r, {});
    run.succeed(resultOf(info));
  });
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlSrv_FsGetDirEntries(TVL_HANDLE hServer, TVL_CONST_STR sDirPath) {
  const std::string dir = str(sDirPath);
  return TVLSIM_START(TvlSrv_FsGetDirEntries, [&] {
    return fsJob(TVLSIM_FN(TvlSrv_FsGetDirEntries), hServer, [dir](FsInfo& info) {
      std::error_code ec;
      if (dir.empty() || dir[0] != '/' || !fs::is_directory(dir, ec))
        return TVL_ERR_INVALID_ARG;
      std::vector<std::string> paths;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path().string());
      if (ec)
        return TVL_ERR_FILE_READ_ERROR;
      std::sort(paths.begin(), paths.end());
      for (const std::string& p : paths)
        info.entries.push_back(std::make_shared<FsEntry>(p));
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_FsGetDiskList(TVL_HANDLE hServer) {
  return TVLSIM_START(TvlSrv_FsGetDiskList, [&] {
    return fsJob(TVLSIM_FN(TvlSrv_FsGetDiskList), hServer, [](FsInfo& info) {
      info.entries.push_back(std::make_shared<FsEntry>("/"));
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_LIST_GETTERS(TvlFsInfo_GetChildEntriesCount, TvlFsInfo_GetChildEntry, FsInfo, o.entries)
TVLSIM_TEXT_GETTER(TvlFsEntry_GetAbsolutePath, FsEntry, o.path)

// ------------------------------------------------------------ VM: reading

TVLSIM_EXPORT TVL_RESULT TvlVm_GetConfig(TVL_HANDLE hVm, TVL_HANDLE* phVmCfg) {
  return TVLSIM_CALL(TvlVm_GetConfig, [&] {
    if (!phVmCfg)
      return TVL_ERR_INVALID_ARG;
    VmObjectSP vm = vmOf(hVm);
    if (!vm)
      return TVL_ERR_INVALID_HANDLE;
    // The copy holds its session through the VM object it was read from (an
    // aliasing pointer; a copy read from a copy shares its source's): it keeps
    // the session alive all the same, and lists on many threads do not all
    // count on the one session's reference count.
    SessionSP session = configCopyOf(vm.get()) ? vm->session() : SessionSP(vm, vm->session().get());
    sim().handOut(std::make_shared<VmConfig>(std::move(session), vm->model(), settingsSnapshot(vm)), phVmCfg);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_GetState(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_GetState, hVm, [](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    std::lock_guard<std::mutex> lock(m.mutex);
    run.succeed(resultOf(std::make_shared<VmInfo>(m.registered ? m.state : VMS_UNKNOWN, m.vncStarted)));
  });
}

TVLSIM_VALUE_GETTER(TvlVmInfo_GetState, VmInfo, VIRTUAL_MACHINE_STATE, o.state)
TVLSIM_VALUE_GETTER(TvlVmInfo_IsVncServerStarted, VmInfo, TVL_BOOL, o.vncStarted)

TVLSIM_EXPORT TVL_HANDLE TvlVm_GetToolsState(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_GetToolsState, hVm, [](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    std::lock_guard<std::mutex> lock(m.mutex);
    run.succeed(resultOf(std::make_shared<VmToolsInfo>(m.tools)));
  });
}

TVLSIM_VALUE_GETTER(TvlVmToolsInfo_GetState, VmToolsInfo, TVL_VM_TOOLS_STATE, o.state)

TVLSIM_EXPORT TVL_RESULT TvlVm_ToString(TVL_HANDLE hVm, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlVm_ToString, [&] {
    if (!pBuffer)
      return TVL_ERR_INVALID_ARG;
    std::ostringstream out;
    TVL_RESULT r = withSettings(hVm, false, [&](const VmSettings& s) {
      for (const auto& [key, value] : s)
        if (key.find("password") == std::string::npos)  // secrets stay on the server
          out << key << '=' << value << '\n';
      return TVL_ERR_SUCCESS;
    });
    return r ? r : textBuffer(out.str(), pBuffer);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_GetProblemReport(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_GetProblemReport, hVm, [](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
    std::ostringstream out;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      out << "Problem report\nserver: " << host->name() << "\nvm: " << m.uuid << "\nname: "
          << settingText(m.settings, "name") << "\nstate: 0x" << std::hex << m.state << std::dec
          << "\nhome: " << m.homePath() << "\nregistered: " << (m.registered ? "yes" : "no") << '\n';
    }
    run.succeed(textResult(out.str()));
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_GenerateVmDevFilename(TVL_HANDLE hVm, TVL_CONST_STR sFilenamePrefix,
                                                     TVL_CONST_STR sFilenameSuffix, TVL_CONST_STR sIndexDelimiter) {
  const std::string prefix = str(sFilenamePrefix), suffix = str(sFilenameSuffix), delim = str(sIndexDelimiter);
  return TVLSIM_VM_JOB(TvlVm_GenerateVmDevFilename, hVm,
                       [prefix, suffix, delim](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
                         const std::string name = prefix + suffix;
                         if (prefix.empty() || name.find('/') != std::string::npos)
                           return run.fail(TVL_ERR_INVALID_ARG, {});
                         std::string bundle;
                         {
                           std::lock_guard<std::mutex> lock(m.mutex);
                           bundle = m.bundle;
                         }
                         std::error_code ec;
                         std::string candidate = name;
                         for (int n = 1; !bundle.empty() && fs::exists(bundle + "/" + candidate, ec); ++n)
                           candidate = prefix + delim + std::to_string(n) + suffix;
                         run.succeed(textResult(candidate));
                       });
}

// ------------------------------------------------------------- VM: power

TVLSIM_EXPORT TVL_HANDLE TvlVm_Start(TVL_HANDLE hVm) {
  return TVLSIM_START(TvlVm_Start, [&] { return startTransition(TVLSIM_FN(TvlVm_Start), hVm, kStart); });
}

// A graceful stop asks the guest to shut down, which needs its running tools
// (as on a host); a hard stop does not. The flag is kept for the tests.
TVLSIM_EXPORT TVL_HANDLE TvlVm_Stop(TVL_HANDLE hVm, TVL_BOOL bGraceful) {
  return TVLSIM_START(TvlVm_Stop, [&] {
    return vmJob(TVLSIM_FN(TvlVm_Stop), hVm, [bGraceful](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
      {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.lastStopGraceful = bGraceful ? 1 : 0;
      }
      runTransition(run, m, host, bGraceful ? kGracefulStop : kStopFrom);
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_Pause(TVL_HANDLE hVm, TVL_BOOL bAcpi) {
  return TVLSIM_START(TvlVm_Pause, [&] {
    return vmJob(TVLSIM_FN(TvlVm_Pause), hVm, [bAcpi](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
      {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.lastPauseAcpi = bAcpi ? 1 : 0;
      }
      runTransition(run, m, host, kPause);
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_Suspend(TVL_HANDLE hVm) {
  return TVLSIM_START(TvlVm_Suspend, [&] { return startTransition(TVLSIM_FN(TvlVm_Suspend), hVm, kSuspend); });
}

// Resume continues a paused VM and wakes a suspended one.
TVLSIM_EXPORT TVL_HANDLE TvlVm_Resume(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_Resume, hVm, [](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
    VIRTUAL_MACHINE_STATE state;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      state = m.state;
    }
    runTransition(run, m, host, state == VMS_SUSPENDED ? kResumeSuspended : kContinue);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_Reset(TVL_HANDLE hVm) {
  return TVLSIM_START(TvlVm_Reset, [&] { return startTransition(TVLSIM_FN(TvlVm_Reset), hVm, kReset); });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_Restart(TVL_HANDLE hVm) {
  return TVLSIM_START(TvlVm_Restart, [&] { return startTransition(TVLSIM_FN(TvlVm_Restart), hVm, kRestart); });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_DropSuspendedState(TVL_HANDLE hVm) {
  return TVLSIM_START(TvlVm_DropSuspendedState,
                      [&] { return startTransition(TVLSIM_FN(TvlVm_DropSuspendedState), hVm, kDropSuspended); });
}

// The guest shuts down, reboots or logs its user off; it needs its tools.
TVLSIM_EXPORT TVL_HANDLE TvlVm_ToolsSendShutdown(TVL_HANDLE hVm, TVL_GRACEFUL_SHUTDOWN_KIND kind) {
  return TVLSIM_VM_JOB(TvlVm_ToolsSendShutdown, hVm, [kind](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_RUNNING}))
        return failOnVm(run, r, m);
      if (m.tools != TTS_INSTALLED && m.tools != TTS_OUTDATED)
        return run.failWithParameters(TVL_ERR_GUEST_TOOLS_MESSAGE, {"The guest tools are not installed."});
    }
    if (kind == TSK_SHUTDOWN)
      return runTransition(run, m, host, kStopFrom);
    if (kind == TSK_REBOOT)
      return runTransition(run, m, host, kRestart);
    if (kind == TSK_LOGOFF)
      return run.succeed(nullptr);
    run.fail(TVL_ERR_INVALID_ARG, {});
  });
}

// ------------------------------------------------- VM: configuration edit

TVLSIM_EXPORT TVL_HANDLE TvlVm_BeginEdit(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_BeginEdit, hVm, [](JobRun& run, VmObject& vm, VmModel& m, const HostSP&) {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return failOnVm(run, r, m);
    if (m.edits.empty())
      m.imageUpdates.clear();
    m.edits[editKey(vm)] = VmEdit{m.version, m.settings};
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVm_SetConfig(TVL_HANDLE hVm, TVL_HANDLE hVmCfg) {
  return TVLSIM_CALL(TvlVm_SetConfig, [&] {
    VmObjectSP vm = vmOf(hVm), cfgVm = vmOf(hVmCfg);
    if (!vm || !cfgVm)
      return TVL_ERR_INVALID_HANDLE;
    if (vm->model() != cfgVm->model())
      return TVL_ERR_INVALID_ARG;  // the configuration of another VM
    VmSettings copy;
    withSettings(hVmCfg, false, [&](const VmSettings& s) {
      copy = s;
      return TVL_ERR_SUCCESS;
    });
    return withSettings(hVm, true, [&](VmSettings& s) {
      assignSettings(s, std::move(copy));
      return TVL_ERR_SUCCESS;
    });
  });
}

// Stores the settings the session's edit holds, unless another commit came
// first; reports progress as job messages issued by the VM.
TVLSIM_EXPORT TVL_HANDLE TvlVm_CommitEx(TVL_HANDLE hVm, TVL_UINT32 nFlags) {
  (void)nFlags;
  return TVLSIM_VM_JOB(TvlVm_CommitEx, hVm, [](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    std::string uuid;
    bool editing;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      uuid = m.uuid;
      editing = m.edits.count(editKey(vm)) != 0;
    }
    if (editing)
      sendVmEvent(host, uuid, TET_JOB_MESSAGE, run.job(), "Saving the configuration of the virtual machine");
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      auto edit = m.edits.find(editKey(vm));
      if (edit == m.edits.end())
        return run.fail(TVL_ERR_EDIT_NOT_STARTED, {});
      VmEdit taken = std::move(edit->second);
      m.edits.erase(edit);
      if (TVL_RESULT r = checkVm(m))
        return failOnVm(run, r, m);
      if (taken.version != m.version)
        return run.fail(TVL_ERR_CONFIG_CHANGED, {});
      if (settingText(taken.pending, "uuid") != m.uuid)
        return run.fail(TVL_ERR_INVALID_ARG, {"The id of a registered virtual machine cannot change."});
      // The edit's settings become the VM's (no copy of either map); the
      // former ones are shared, to be put back when the files cannot be written.
      VmSettings next = std::move(taken.pending);
      keepServerKeys(next, m.settings);
      for (const auto& [key, value] : m.imageUpdates)
        if (next.count(key.substr(0, key.rfind('.') + 1) + "type"))
          next[key] = value;
      next["last_modifier"] = vm.session()->user();
      next["last_modified"] = now();
      SharedSettings before = m.settings;
      m.settings = std::move(next);
      if (!m.save()) {
        m.settings = std::move(before);
        return run.fail(TVL_ERR_FAILURE, {"The configuration file cannot be written."});
      }
      ++m.version;
    }
    sendVmEvent(host, uuid, TET_JOB_MESSAGE, run.job(), "The configuration of the virtual machine was saved");
    sendVmEvent(host, uuid, TET_VM_CONFIG_CHANGED);
    run.succeed(nullptr);
  });
}

namespace {

// Reads the bundle's configuration file again (edited outside the server).
// An edit the calling session left open is dropped: its changes are lost.
void refresh(JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return failOnVm(run, r, m);
    m.edits.erase(editKey(vm));
    if (m.configFileUnchanged())
      return run.succeed(nullptr);  // nothing to read again, nothing changed
    VmModelSP fresh = VmModel::load(m.bundle);
    if (!fresh)
      return failOnVm(run, TVL_ERR_VM_DIRECTORY_NOT_EXIST, m);
    if (fresh->uuid != m.uuid)
      return run.fail(TVL_ERR_INVALID_ARG, {"The configuration file names another virtual machine."});
    if (fresh->settings.get() == m.settings.get())
      return run.succeed(nullptr);  // read again, nothing changed: no event
    m.settings = fresh->settings;
    ++m.version;
    uuid = m.uuid;
  }
  sendVmEvent(host, uuid, TET_VM_CONFIG_CHANGED);
  run.succeed(nullptr);
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlVm_RefreshConfigEx(TVL_HANDLE hVm, TVL_UINT32 nFlags) {
  (void)nFlags;
  return TVLSIM_VM_JOB(TvlVm_RefreshConfigEx, hVm, refresh);
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_RefreshConfig(TVL_HANDLE hVm) { return TVLSIM_VM_JOB(TvlVm_RefreshConfig, hVm, refresh); }

// Checks what the simulator can judge: a name, at least one CPU, some memory,
// devices at distinct places and hard disks with image files.
TVLSIM_EXPORT TVL_HANDLE TvlVm_ValidateConfig(TVL_HANDLE hVmCfg, TVL_VM_CONFIG_SECTIONS nSection) {
  (void)nSection;
  VmSettings settings;
  return TVLSIM_START(TvlVm_ValidateConfig, [&]() -> TVL_HANDLE {
    if (withSettings(hVmCfg, false, [&](const VmSettings& s) {
          settings = s;
          return TVL_ERR_SUCCESS;
        }))
      return nullptr;
    return vmJob(TVLSIM_FN(TvlVm_ValidateConfig), hVmCfg, [settings](JobRun& run, VmObject&, VmModel&, const HostSP&) {
      std::vector<std::string> problems;
      if (settingText(settings, "name").empty())
        problems.push_back("The virtual machine has no name.");
      if (settingU32(settings, "cpu_count") == 0)
        problems.push_back("The virtual machine has no CPU.");
      if (settingU32(settings, "ram") == 0)
        problems.push_back("The virtual machine has no memory.");
      std::set<std::pair<uint32_t, uint32_t>> places;  // (type, index) of each device
      for (const std::string& p : settingParts(settings, kDevPrefix)) {
        const uint32_t type = settingU32(settings, p + "type"), index = settingU32(settings, p + "index");
        if (!places.insert({type, index}).second)
          problems.push_back("Two devices of type " + std::to_string(type) + " have the index " +
                             std::to_string(index) + ".");
        if (type == TDE_HARD_DISK && settingText(settings, p + "sys_name").empty())
          problems.push_back("Hard disk " + std::to_string(index) + " has no image file.");
      }
      if (!problems.empty())
        return run.fail(TVL_ERR_INVALID_VM_CONFIG, problems);
      run.succeed(nullptr);
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_UpdateSecurity(TVL_HANDLE hVm, TVL_HANDLE hAccessRights) {
  auto acl = lookup<AccessRights>(hAccessRights);
  return TVLSIM_VM_JOB(TvlVm_UpdateSecurity, hVm, [acl](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    if (!acl)
      return run.fail(TVL_ERR_INVALID_HANDLE, {});
    TVL_VM_ACCESS_FOR_OTHERS level;
    {
      std::lock_guard<std::mutex> lock(acl->mutex);
      level = acl->accessForOthers;
    }
    std::string uuid;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m))
        return failOnVm(run, r, m);
      const std::string owner = settingText(m.settings, "owner");
      if (!vm.session()->admin() && owner != vm.session()->user())
        return run.fail(TVL_ERR_ACCESS_DENIED, {});
      setSettingU32(m.settings, "access_for_others", level);
      m.save();
      uuid = m.uuid;
    }
    sendVmEvent(host, uuid, TET_VM_CONFIG_CHANGED);
    run.succeed(nullptr);
  });
}

// --------------------------------------------------------- VM: snapshots

namespace {

// Runs a change of the snapshot tree under the model's lock; `change` answers
// a failure or 0 and may give the job's result text.
template <class Change>
TVL_HANDLE snapshotJob(Function& fn, TVL_HANDLE hVm, Change change, bool paced = false) {
  return vmJob(fn, hVm, [change, paced](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
    std::string text, uuid;
    // Taking a snapshot saves the VM's state first: a long job, whose
    // snapshot appears only at its end.
    if (paced)
      run.progressOver(TET_JOB_MESSAGE, 0, 100);
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m))
        return failOnVm(run, r, m);
      if (TVL_RESULT r = change(m, &text))
        return run.fail(r, {});
      m.save();
      uuid = m.uuid;
    }
    sendVmEvent(host, uuid, TET_VM_SNAPSHOTS_TREE_CHANGED);
    run.succeed(textResult(text));
  });
}

std::vector<Snapshot>::iterator findSnapshot(VmModel& m, const std::string& id) {
  return std::find_if(m.snapshots.begin(), m.snapshots.end(), [&](const Snapshot& s) { return s.id == id; });
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlVm_CreateSnapshot(TVL_HANDLE hVm, TVL_CONST_STR sName, TVL_CONST_STR sDescription) {
  const std::string name = str(sName), description = str(sDescription);
  return TVLSIM_START(TvlVm_CreateSnapshot, [&] {
    return snapshotJob(TVLSIM_FN(TvlVm_CreateSnapshot), hVm, [name, description](VmModel& m, std::string* id) {
      *id = newUuid();
      m.snapshots.push_back(Snapshot{*id, m.currentSnapshot, name, description});
      m.currentSnapshot = *id;
      return TVL_ERR_SUCCESS;
    }, true);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_SwitchToSnapshot(TVL_HANDLE hVm, TVL_CONST_STR sSnapshotUuid) {
  const std::string id = str(sSnapshotUuid);
  return TVLSIM_START(TvlVm_SwitchToSnapshot, [&] {
    return snapshotJob(TVLSIM_FN(TvlVm_SwitchToSnapshot), hVm, [id](VmModel& m, std::string*) {
      if (findSnapshot(m, id) == m.snapshots.end())
        return TVL_ERR_INVALID_ARG;
      m.currentSnapshot = id;
      return TVL_ERR_SUCCESS;
    });
  });
}

// Deletes the snapshot and, with bChild, its descendants; otherwise its
// children move up to its parent.
TVLSIM_EXPORT TVL_HANDLE TvlVm_DeleteSnapshot(TVL_HANDLE hVm, TVL_CONST_STR sSnapshotUuid, TVL_BOOL bChild) {
  const std::string id = str(sSnapshotUuid);
  const bool withChildren = bChild != 0;
  return TVLSIM_START(TvlVm_DeleteSnapshot, [&] {
    return snapshotJob(TVLSIM_FN(TvlVm_DeleteSnapshot), hVm, [id, withChildren](VmModel& m, std::string*) {
      auto it = findSnapshot(m, id);
      if (it == m.snapshots.end())
        return TVL_ERR_INVALID_ARG;
      const std::string parent = it->parent;
      std::set<std::string> gone{id};
      if (withChildren) {
        for (bool grew = true; grew;) {
          grew = false;
          for (const Snapshot& s : m.snapshots)
            if (gone.count(s.parent) && gone.insert(s.id).second)
              grew = true;
        }
      } else {
        for (Snapshot& s : m.snapshots)
          if (s.parent == id)
            s.parent = parent;
      }
      m.snapshots.erase(std::remove_if(m.snapshots.begin(), m.snapshots.end(),
                                       [&](const Snapshot& s) { return gone.count(s.id) != 0; }),
                        m.snapshots.end());
      if (gone.count(m.currentSnapshot))
        m.currentSnapshot = parent;
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_UpdateSnapshotData(TVL_HANDLE hVm, TVL_CONST_STR sSnapshotUuid, TVL_CONST_STR sNewName,
                                                  TVL_CONST_STR sNewDescription) {
  const std::string id = str(sSnapshotUuid), name = str(sNewName), description = str(sNewDescription);
  return TVLSIM_START(TvlVm_UpdateSnapshotData, [&] {
    return snapshotJob(TVLSIM_FN(TvlVm_UpdateSnapshotData), hVm,
                       [id, name, description](VmModel& m, std::string*) {
                         auto it = findSnapshot(m, id);
                         if (it == m.snapshots.end())
                           return TVL_ERR_INVALID_ARG;
                         it->name = name;
                         it->description = description;
                         return TVL_ERR_SUCCESS;
                       });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_GetSnapshotsTree(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_GetSnapshotsTree, hVm, [](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    std::ostringstream out;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m))
        return failOnVm(run, r, m);
      out << "<SavedStateTree>";
      treeOf(m, "", out);
      out << "</SavedStateTree>";
    }
    run.succeed(textResult(out.str()));
  });
}

// ------------------------------------- VM: copies, registration, removal

// Copies the bundle into a new one, with progress events; the copy is a new
// VM (new uuid, given name), a template with TVL_CLONE_FLAG_CREATE_TEMPLATE.
TVLSIM_EXPORT TVL_HANDLE TvlVm_CloneEx(TVL_HANDLE hVm, TVL_CONST_STR sNewVmName, TVL_CONST_STR sNewVmConfigPath,
                                       TVL_UINT32 nFlags) {
  const std::string name = str(sNewVmName), path = str(sNewVmConfigPath);
  return TVLSIM_VM_JOB(TvlVm_CloneEx, hVm, [name, path, nFlags](JobRun& run, VmObject& vm, VmModel& m,
                                                                  const HostSP& host) {
    if (name.empty() || (!path.empty() && !isCleanAbsolutePath(path)))
      return run.fail(TVL_ERR_INVALID_ARG, {"The clone needs a name and an absolute path."});
    std::string source;
    VmSettings settings;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      // A running or paused VM is copied as it stands on disk, as a host does.
      if (TVL_RESULT r = checkVm(m, {VMS_STOPPED, VMS_SUSPENDED, VMS_RUNNING, VMS_PAUSED}))
        return failOnVm(run, r, m);
      source = m.bundle;
      settings = m.settings;
    }
    uint64_t prefsVersion;
    const std::string parent = path.empty() ? host->server().prefs(&prefsVersion).defaultVmDir : path;
    const std::string target = newBundlePath(parent, name);
    // The copy's bundle is marked until it is registered, so a host that ends
    // mid-copy removes it at its next start.
    if (!host->vms().beginReceiving(target))
      return run.fail(TVL_ERR_FAILURE, {"The files of the virtual machine cannot be copied."});
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      files.push_back(it->path());
    if (ec) {
      fs::remove_all(target, ec);
      return run.failWithParameters(TVL_ERR_VM_DIRECTORY_NOT_EXIST, {settingText(settings, "name")});
    }
    run.progress(TET_VM_COPY_PROGRESS, 0);
    for (size_t i = 0; i < files.size(); ++i) {
      fs::copy(files[i], target / files[i].filename(), fs::copy_options::recursive, ec);
      if (ec) {
        fs::remove_all(target, ec);
        return run.fail(TVL_ERR_FAILURE, {"The files of the virtual machine cannot be copied."});
      }
      run.progressOver(TET_VM_COPY_PROGRESS, static_cast<uint32_t>(i * 100 / files.size()),
                       static_cast<uint32_t>((i + 1) * 100 / files.size()));
    }
    auto copy = std::make_shared<VmModel>(newUuid());
    {
      std::lock_guard<std::mutex> lock(copy->mutex);
      copy->settings = settings;
      copy->settings["uuid"] = copy->uuid;
      copy->settings["name"] = name;
      copy->settings["owner"] = vm.session()->user();
      copy->settings["template"] = (nFlags & TVL_CLONE_FLAG_CREATE_TEMPLATE) ? "1" : "0";
      rebaseDeviceFiles(copy->settings, source, target);  // the copy runs on its own disks
      if (!createBundle(*copy, target)) {
        fs::remove_all(target, ec);
        return run.fail(TVL_ERR_FAILURE, {"The configuration of the copy cannot be written."});
      }
    }
    if (!registerModel(host, copy, vm.session()->user(), TET_VM_ADDED)) {
      fs::remove_all(target, ec);
      return run.fail(TVL_ERR_FAILURE, {});
    }
    host->vms().endReceiving(target);
    passPoint("point:clone-registered");
    run.progress(TET_VM_COPY_PROGRESS, 100);
    run.succeed(resultOf(vm.session()->vm(copy->uuidText())));
  });
}

// Registers a VM: a new one gets its bundle inside sVmParentPath (empty: the
// server's VM directory); one that was unregistered returns from its bundle.
TVLSIM_EXPORT TVL_HANDLE TvlVm_Reg(TVL_HANDLE hVm, TVL_CONST_STR sVmParentPath, TVL_BOOL bNonInteractive) {
  (void)bNonInteractive;
  const std::string parent = str(sVmParentPath);
  return TVLSIM_VM_JOB(TvlVm_Reg, hVm, [parent](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    if (!parent.empty() && !isCleanAbsolutePath(parent))
      return run.fail(TVL_ERR_INVALID_ARG, {"The path of the virtual machine must be absolute: " + parent});
    uint64_t prefsVersion;
    const std::string dir = parent.empty() ? host->server().prefs(&prefsVersion).defaultVmDir : parent;
    // A host makes a new VM's files as a long job and tells how far it is,
    // as it does for a power action; the VM appears only at its end.
    bool creating;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      creating = !m.registered && m.bundle.empty();
    }
    if (creating)
      run.progressOver(TET_JOB_MESSAGE, 0, 100);
    bool isNew;
    std::string home;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (m.registered)
        return run.fail(TVL_ERR_INVALID_ARG, {"The virtual machine is already registered."});
      isNew = m.bundle.empty();
      const std::string name = settingText(m.settings, "name");
      if (isNew)
        stampRegistration(m, host, vm.session()->user());  // so the new bundle's files are written once
      if (isNew) {
        const std::string made = makeBundleDir(dir, name.empty() ? m.uuid : name);
        if (made.empty() || !writeNewBundle(m, made, true)) {
          if (!made.empty())  // writeNewBundle took it as the VM's
            dropNewBundle(m);
          return run.fail(TVL_ERR_FAILURE, {"The virtual machine cannot be created in " + dir});
        }
      }
      home = m.homePath();
    }
    std::error_code ec;
    if (!isNew && !fs::exists(home, ec))
      return run.failWithParameters(TVL_ERR_VM_DIRECTORY_NOT_EXIST, {home});
    if (!registerModel(host, vm.model(), vm.session()->user(), isNew ? TET_VM_CREATED : TET_VM_ADDED, isNew)) {
      if (isNew) {
        std::lock_guard<std::mutex> lock(m.mutex);
        dropNewBundle(m);
      }
      return run.fail(TVL_ERR_INVALID_ARG, {"Another virtual machine with this id is registered."});
    }
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_Unreg(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_Unreg, hVm, [](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_STOPPED, VMS_SUSPENDED}))
        return failOnVm(run, r, m);
    }
    host->vms().removeRegistered(vm.model());
    sendVmEvent(host, m.uuidText(), TET_VM_UNREGISTERED);
    run.succeed(nullptr);
  });
}

// Deletes a stopped VM: it leaves the server's list, the listed paths (each
// inside its bundle, else nothing is deleted) and its own files go.
TVLSIM_EXPORT TVL_HANDLE TvlVm_Delete(TVL_HANDLE hVm, TVL_HANDLE hDevicesList) {
  std::vector<std::string> paths;
  bool listOk = true;
  if (hDevicesList) {
    auto list = sim().find<StringList>(hDevicesList, THT_STRINGS_LIST);
    if (list) {
      std::lock_guard<std::mutex> lock(list->mutex);
      paths = list->items;
    } else {
      listOk = false;
    }
  }
  return TVLSIM_VM_JOB(TvlVm_Delete, hVm, [paths, listOk](JobRun& run, VmObject& vm, VmModel& m,
                                                           const HostSP& host) {
    if (!listOk)
      return run.fail(TVL_ERR_INVALID_HANDLE, {});
    std::string bundle, name;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_STOPPED, VMS_SUSPENDED}))
        return failOnVm(run, r, m);
      bundle = m.bundle;
      name = settingText(m.settings, "name");
    }
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {  // gone already: only the registration remains
      host->vms().removeRegistered(vm.model());
      sendVmEvent(host, m.uuidText(), TET_VM_DELETED);
      return run.failWithParameters(TVL_ERR_VM_DIRECTORY_NOT_EXIST, {name});
    }
    for (const std::string& p : paths)
      if (!isInside(p, bundle))
        return run.fail(TVL_ERR_INVALID_ARG, {"The path is outside the virtual machine: " + p});
    host->vms().removeRegistered(vm.model());
    for (const std::string& p : paths)
      fs::remove_all(p, ec);
    fs::remove(bundle + "/" + VmModel::kConfigFile, ec);
    fs::remove(bundle + "/" + VmModel::kStateFile, ec);
    fs::remove(bundle, ec);  // only when nothing else is left in it
    sendVmEvent(host, m.uuidText(), TET_VM_DELETED);
    run.succeed(nullptr);
  });
}

// ------------------------------------------------ VM: guest tools and VNC

TVLSIM_EXPORT TVL_HANDLE TvlVm_InstallTools(TVL_HANDLE hVm) {
  return TVLSIM_VM_JOB(TvlVm_InstallTools, hVm, [](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
    std::string uuid;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_RUNNING}))
        return failOnVm(run, r, m);
      m.tools = TTS_INSTALLED;
      m.save();
      uuid = m.uuid;
    }
    sendVmEvent(host, uuid, TET_VM_TOOLS_STATE_CHANGED);
    run.succeed(nullptr);
  });
}

namespace {

TVL_HANDLE vncJob(Function& fn, TVL_HANDLE hVm, bool start) {
  return vmJob(fn, hVm, [start](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return failOnVm(run, r, m);
    if (start && m.state != VMS_RUNNING && m.state != VMS_PAUSED)
      return failOnVm(run, TVL_ERR_VM_WRONG_STATE, m);
    if (start && settingU32(m.settings, "vnc_mode") == TRD_DISABLED)
      return run.fail(TVL_ERR_INVALID_ARG, {"Remote display is disabled for the virtual machine."});
    m.vncStarted = start;
    m.save();
    run.succeed(nullptr);
  });
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlVm_StartVncServer(TVL_HANDLE hVm, TVL_UINT32 nReserved) {
  (void)nReserved;
  return TVLSIM_START(TvlVm_StartVncServer, [&] { return vncJob(TVLSIM_FN(TvlVm_StartVncServer), hVm, true); });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_StopVncServer(TVL_HANDLE hVm, TVL_UINT32 nReserved) {
  (void)nReserved;
  return TVLSIM_START(TvlVm_StopVncServer, [&] { return vncJob(TVLSIM_FN(TvlVm_StopVncServer), hVm, false); });
}

// ------------------------------------------------------------ not supported

TVLSIM_UNSUPPORTED_FROM_STRING(TvlVm_FromString, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_SetCpuVtxEnabled, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_CreateAnswerEvent, vmOf(h))
TVLSIM_UNSUPPORTED_VM_JOB(TvlVm_StoreValueByKey)
TVLSIM_UNSUPPORTED_VM_JOB(TvlVm_RunCompressor)
TVLSIM_UNSUPPORTED_VM_JOB(TvlVm_CancelCompressor)
TVLSIM_UNSUPPORTED_VM_JOB(TvlVm_InternalCommand)
