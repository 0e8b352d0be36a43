// Exported functions of the editable server settings: the dispatcher
// configuration (server-wide preferences) and the session user's profile.
// Each is fetched as an editable copy, changed with setters and stored by a
// commit of the session that began an edit; a commit fails when nothing was
// begun or when another session committed since.
#include "api_util.h"

#include <sstream>

using namespace tvlsim;

namespace {

// Runs the commit of an edit that `take` ends, with the copy behind hConfig.
template <class T, class Take, class Store>
TVL_HANDLE startCommit(Function& fn, TVL_HANDLE hServer, TVL_HANDLE hConfig, Take take, Store store) {
  // The copy is looked up before any job starts. A handle that is not a live copy of type T
  // returns a null job handle. In that case `take` never runs, so the session's begun edit stays
  // open and a later commit can still use it.
  std::shared_ptr<T> config = lookup<T>(hConfig);
  if (!config)
    return nullptr;
  // The job captures the copy's shared pointer, `take` and `store` by value. The copy therefore
  // stays alive for the whole job even if the caller releases its handle in the meantime.
  return connectedJob(fn, hServer, [config, take, store](JobRun& run, Session& session, const HostSP& host) {
    uint64_t version = 0;
    // `take` runs first and hands back the version recorded by the matching BeginEdit. It returns
    // false when this session began no edit of this kind. Because it runs before `store`, the edit
    // is used up even when the store then fails, so a retry needs a new BeginEdit.
    if (!take(session, &version))
      return run.fail(TVL_ERR_EDIT_NOT_STARTED, {});
    // `store` gets a snapshot of the copy's current data and the begin-time version. Any nonzero
    // result, such as a refused version or access, becomes the job's failure code unchanged.
    if (TVL_RESULT r = store(session, *host, config->snapshot(), version))
      return run.fail(r, {});
    // A successful commit yields no result object.
    run.succeed(nullptr);
  });
}

}  // namespace

// Setters of one field of an editable copy (`p` is the copy's data, `v` the
// value); a value that fails `valid` is refused.
#define EDIT_SETTER(Name, Obj, ValueType, valid, assignment)                      \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, ValueType v) {                     \
    return TVLSIM_CALL(Name, [&] {                                               \
      return update<Obj>(h, [&](Obj* o) {                                        \
        auto& p = o->data;                                                       \
        if (!(valid))                                                            \
          return TVL_ERR_INVALID_ARG;                                            \
        assignment;                                                              \
        return TVL_ERR_SUCCESS;                                                  \
      });                                                                        \
    });                                                                          \
  }
// Text preference: the getter reads a snapshot of the copy. The setter refuses only a null
// pointer, so an empty string is accepted.
#define PREFS_TEXT(Get, Set, field)                                              \
  TVLSIM_TEXT_GETTER(Get, DispConfig, o.snapshot().field)                        \
  EDIT_SETTER(Set, DispConfig, TVL_CONST_STR, v != nullptr, p.field = v)
// Memory preference in MB: the setter refuses only zero. No value is checked against the other
// limits, so for example a minimum above the maximum is accepted here.
#define PREFS_MB(Get, Set, field)                                                \
  TVLSIM_VALUE_GETTER(Get, DispConfig, TVL_UINT32, o.snapshot().field)           \
  EDIT_SETTER(Set, DispConfig, TVL_UINT32, v > 0, p.field = v)
// Text field of the user profile, with the same rule as PREFS_TEXT: only a null pointer is
// refused.
#define PROFILE_TEXT(Get, Set, field)                                            \
  TVLSIM_TEXT_GETTER(Get, UserProfileObject, o.snapshot().field)                 \
  EDIT_SETTER(Set, UserProfileObject, TVL_CONST_STR, v != nullptr, p.field = v)

// ------------------------------------------------------ dispatcher configuration

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetCommonPrefs(TVL_HANDLE hServer) {
  // `prefs(nullptr)` asks for no version, so fetching a copy records nothing in the session.
  // Committing it still needs a BeginEdit in the same session.
  return TVLSIM_SESSION_JOB(TvlSrv_GetCommonPrefs, hServer, [](JobRun& run, Session&, const HostSP& host) {
    run.succeed(resultOf(std::make_shared<DispConfig>(host->server().prefs(nullptr))));
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_CommonPrefsBeginEdit(TVL_HANDLE hServer) {
  return TVLSIM_SESSION_JOB(TvlSrv_CommonPrefsBeginEdit, hServer,
                            [](JobRun& run, Session& session, const HostSP& host) {
                              uint64_t version = 0;
                              // The preferences are read here only for their current version; the
                              // data returned is dropped. That version is what the later commit is
                              // checked against.
                              host->server().prefs(&version);
                              // The edit is recorded on the session, not on any copy. A copy
                              // fetched before or after this call can therefore be committed.
                              session.beginEdit(Session::Edit::Prefs, version);
                              run.succeed(nullptr);
                            });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_CommonPrefsCommit(TVL_HANDLE hServer, TVL_HANDLE hDispCfg) {
  return TVLSIM_START(TvlSrv_CommonPrefsCommit, [&] {
    return startCommit<DispConfig>(
        TVLSIM_FN(TvlSrv_CommonPrefsCommit), hServer, hDispCfg,
        [](Session& s, uint64_t* version) { return s.takeEdit(Session::Edit::Prefs, version); },
        [](Session& s, Host& host, const DispatcherPrefs& prefs, uint64_t version) {
          // The admin check sits inside `store`, after `take`. A non-admin's commit still ends the
          // begun edit before it fails with access denied.
          if (!s.admin())
            return TVL_ERR_ACCESS_DENIED;
          // The server compares `version` with its own to refuse the commit when the preferences
          // changed since BeginEdit.
          return host.server().commitPrefs(prefs, version);
        });
  });
}

// The default VM folder has a getter only: no setter exists for it, so it cannot be changed
// through an editable copy.
TVLSIM_TEXT_GETTER(TvlDispCfg_GetDefaultVmDir, DispConfig, o.snapshot().defaultVmDir)
PREFS_MB(TvlDispCfg_GetReservedMemLimit, TvlDispCfg_SetReservedMemLimit, reservedMemLimit)
PREFS_MB(TvlDispCfg_GetMinVmMem, TvlDispCfg_SetMinVmMem, minVmMem)
PREFS_MB(TvlDispCfg_GetMaxVmMem, TvlDispCfg_SetMaxVmMem, maxVmMem)
PREFS_MB(TvlDispCfg_GetRecommendMaxVmMem, TvlDispCfg_SetRecommendMaxVmMem, recommendMaxVmMem)
PREFS_MB(TvlDispCfg_GetMaxReservMemLimit, TvlDispCfg_SetMaxReservMemLimit, maxReservMemLimit)
PREFS_MB(TvlDispCfg_GetMinReservMemLimit, TvlDispCfg_SetMinReservMemLimit, minReservMemLimit)
TVLSIM_VALUE_GETTER(TvlDispCfg_IsAdjustMemAuto, DispConfig, TVL_BOOL, o.snapshot().adjustMemAuto)
EDIT_SETTER(TvlDispCfg_SetAdjustMemAuto, DispConfig, TVL_BOOL, true, p.adjustMemAuto = v != 0)
PREFS_TEXT(TvlDispCfg_GetDefaultVNCHostName, TvlDispCfg_SetDefaultVNCHostName, vncHostName)
TVLSIM_VALUE_GETTER(TvlDispCfg_GetVNCBasePort, DispConfig, TVL_UINT32, o.snapshot().vncBasePort)
EDIT_SETTER(TvlDispCfg_SetVNCBasePort, DispConfig, TVL_UINT32, v > 0 && v <= 65535, p.vncBasePort = v)
PREFS_TEXT(TvlDispCfg_GetDefaultBackupDirectory, TvlDispCfg_SetDefaultBackupDirectory, backupDir)

// ---------------------------------------------------------------- user profile

TVLSIM_EXPORT TVL_HANDLE TvlSrv_GetUserProfile(TVL_HANDLE hServer) {
  // The profile is read for the session's own user and admin flag, without asking for a version.
  return TVLSIM_SESSION_JOB(TvlSrv_GetUserProfile, hServer, [](JobRun& run, Session& session, const HostSP& host) {
    run.succeed(resultOf(
        std::make_shared<UserProfileObject>(host->server().profile(session.user(), session.admin(), nullptr))));
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_UserProfileBeginEdit(TVL_HANDLE hServer) {
  return TVLSIM_SESSION_JOB(TvlSrv_UserProfileBeginEdit, hServer,
                            [](JobRun& run, Session& session, const HostSP& host) {
                              uint64_t version = 0;
                              // As with the preferences, the profile is read only for its version
                              // at this moment, and that version is kept on the session.
                              host->server().profile(session.user(), session.admin(), &version);
                              session.beginEdit(Session::Edit::Profile, version);
                              run.succeed(nullptr);
                            });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_UserProfileCommit(TVL_HANDLE hServer, TVL_HANDLE hUserProfile) {
  return TVLSIM_START(TvlSrv_UserProfileCommit, [&] {
    return startCommit<UserProfileObject>(
        TVLSIM_FN(TvlSrv_UserProfileCommit), hServer, hUserProfile,
        [](Session& s, uint64_t* version) { return s.takeEdit(Session::Edit::Profile, version); },
        [](Session& s, Host& host, const UserProfile& profile, uint64_t version) {
          // No admin check here: the commit always targets the session's own user. Its result,
          // including a version refusal, is passed on as the job's result.
          return host.server().commitProfile(s.user(), profile, version);
        });
  });
}

// Only the two text fields can be set. The three permission flags below are read-only through a
// copy.
PROFILE_TEXT(TvlUsrCfg_GetVmDirUuid, TvlUsrCfg_SetVmDirUuid, vmDirUuid)
PROFILE_TEXT(TvlUsrCfg_GetDefaultVmFolder, TvlUsrCfg_SetDefaultVmFolder, defaultVmFolder)
TVLSIM_VALUE_GETTER(TvlUsrCfg_CanUseMngConsole, UserProfileObject, TVL_BOOL, o.snapshot().canUseMngConsole)
TVLSIM_VALUE_GETTER(TvlUsrCfg_CanChangeSrvSets, UserProfileObject, TVL_BOOL, o.snapshot().canChangeSrvSets)
TVLSIM_VALUE_GETTER(TvlUsrCfg_IsLocalAdministrator, UserProfileObject, TVL_BOOL, o.snapshot().localAdmin)

// ------------------------------------------------------------ texts

TVLSIM_EXPORT TVL_RESULT TvlDispCfg_ToString(TVL_HANDLE hDispCfg, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlDispCfg_ToString, [&] {
    std::shared_ptr<DispConfig> o = lookup<DispConfig>(hDispCfg);
    if (!o)
      return TVL_ERR_INVALID_HANDLE;
    // One snapshot is taken so that every line of the text comes from the same state of the copy.
    const DispatcherPrefs p = o->snapshot();
    // Lines are `key=value` and end in a newline. Booleans print as 0 or 1, because the stream has
    // no boolalpha set.
    std::ostringstream out;
    out << "default_vm_dir=" << p.defaultVmDir << "\nbackup_dir=" << p.backupDir
        << "\nvnc_host=" << p.vncHostName << "\nvnc_base_port=" << p.vncBasePort
        << "\nreserved_mem_limit=" << p.reservedMemLimit << "\nmin_vm_mem=" << p.minVmMem
        << "\nmax_vm_mem=" << p.maxVmMem << "\nrecommend_max_vm_mem=" << p.recommendMaxVmMem
        << "\nmax_reserv_mem_limit=" << p.maxReservMemLimit << "\nmin_reserv_mem_limit=" << p.minReservMemLimit
        << "\nadjust_mem_auto=" << p.adjustMemAuto << '\n';
    // One line is added per network adapter, such as `net_adapter.0=<uuid> eth0` for an adapter
    // with index 0 and system name eth0. An empty adapter list adds no lines.
    for (const DispNetAdapter& a : p.netAdapters)
      out << "net_adapter." << a.index << '=' << a.uuid << ' ' << a.sysName << '\n';
    // `textBuffer` turns the built text into the buffer handed back through `pBuffer`.
    return textBuffer(out.str(), pBuffer);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlUsrCfg_ToString(TVL_HANDLE hUsrCfg, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlUsrCfg_ToString, [&] {
    std::shared_ptr<UserProfileObject> o = lookup<UserProfileObject>(hUsrCfg);
    if (!o)
      return TVL_ERR_INVALID_HANDLE;
    // The profile text follows the same `key=value` format, with the permission flags printed as 0
    // or 1.
    const UserProfile p = o->snapshot();
    std::ostringstream out;
    out << "vm_dir_uuid=" << p.vmDirUuid << "\ndefault_vm_folder=" << p.defaultVmFolder
        << "\ncan_use_mng_console=" << p.canUseMngConsole << "\ncan_change_srv_sets=" << p.canChangeSrvSets
        << "\nlocal_administrator=" << p.localAdmin << '\n';
    return textBuffer(out.str(), pBuffer);
  });
}

// ------------------------------------------------------------ not supported
// Loading preferences from text and a client's configuration.

TVLSIM_UNSUPPORTED_FROM_STRING(TvlDispCfg_FromString, isLive(h, THT_DISP_CONFIG))
TVLSIM_UNSUPPORTED_FROM_STRING(TvlUsrCfg_FromString, isLive(h, THT_USER_PROFILE))
TVLSIM_UNSUPPORTED(TvlUsr_GetClientConfig, isLive(h, THT_USER_PROFILE))
