// Exported functions of the server session: creation, local and remote
// login, logoff, connection state, server information, the server lookup,
// answers to questions and shutdown.
#include "api_util.h"
#include "tvl_sim_control.h"

#include <cstring>
#include <thread>

using namespace tvlsim;

namespace {

bool isLoopbackName(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// The server a remote login names: a simulated server by its name, or the
// local one by a loopback name.
HostSP hostNamed(const std::string& name) {
  if (isLoopbackName(name))
    return sim().host(nullptr);
  if (!isValidServerName(name))
    return nullptr;
  return sim().host(name.c_str());
}

// Fails the login when the server does not serve: away (or no such server),
// its stored state cannot be read (the caller gets why, the read's own
// text), or the local server was not made because its default state folder
// was refused (the caller gets why). True when the login failed.
bool refuseLogin(JobRun& run, const HostSP& host) {
  if (!host && !sim().stateRootError().empty()) {
    const std::string why = sim().stateRootError();
    run.failWithParameters(TVL_ERR_CUSTOM_MESSAGE, {why}, {why});
    return true;
  }
  if (!host || !host->online()) {
    run.fail(TVL_ERR_CANT_CONNECT_TO_SERVER, {});
    return true;
  }
  const std::string& why = host->startError();
  if (why.empty())
    return false;
  run.failWithParameters(TVL_ERR_CUSTOM_MESSAGE, {why}, {why});
  return true;
}

void finishLogin(JobRun& run, Session& session, const HostSP& host, const std::string& user, bool admin,
                 bool local) {
  if (TVL_RESULT r = session.login(host, user, admin, local))
    return run.fail(r, {});
  auto response = std::make_shared<LoginResponse>();
  const HostHardware hw = host->server().hardware();
  response->sessionId = session.sessionId();
  response->serverUuid = host->id();
  response->hostOsVersion = hw.osName;
  response->productVersion = hw.productVersion;
  run.succeed(resultOf(response));
}

// Starts a login job of the session; `login` runs on the job thread.
template <class Login>
TVL_HANDLE startLogin(Function& fn, TVL_HANDLE hServer, Login login) {
  SessionSP s = sim().find<Session>(hServer, THT_SERVER);
  if (!s)
    return nullptr;
  return sim().startJob(fn, EventScope{s->host(), s, ""}, [s, login](JobRun& run) { login(run, *s); });
}

}  // namespace

TVLSIM_EXPORT TVL_RESULT TvlApi_GetVersion(TVL_UINT32* pVersion) {
  return TVLSIM_CALL(TvlApi_GetVersion, [&] {
    if (!pVersion)
      return TVL_ERR_INVALID_ARG;
    *pVersion = TVL_API_VER_5;
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSrv_Create(TVL_HANDLE* phServer) {
  return TVLSIM_CALL(TvlSrv_Create, [&] {
    if (!phServer)
      return TVL_ERR_INVALID_ARG;
    sim().handOut(std::make_shared<Session>(), phServer);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_LoginLocalEx(TVL_HANDLE hServer, TVL_CONST_STR /*sPrevSessionUuid*/,
                                             TVL_UINT32 /*nPort*/, TVL_UINT32 /*nSecurityLevel*/,
                                             TVL_UINT32 /*nFlags*/) {
  return TVLSIM_START(TvlSrv_LoginLocalEx, [&] {
    return startLogin(TVLSIM_FN(TvlSrv_LoginLocalEx), hServer, [](JobRun& run, Session& session) {
      HostSP host = sim().host(nullptr);
      if (refuseLogin(run, host))
        return;
      // The process's own user: the local administrator.
      finishLogin(run, session, host, Session::localUser(), true, true);
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_LoginEx(TVL_HANDLE hServer, TVL_CONST_STR sHostOrIp, TVL_CONST_STR sUser,
                                        TVL_CONST_STR sPassword, TVL_CONST_STR /*sPrevSessionUuid*/,
                                        TVL_UINT32 /*nPort*/, TVL_UINT32 /*nTimeout*/,
                                        TVL_UINT32 /*nSecurityLevel*/, TVL_UINT32 /*nFlags*/) {
  return TVLSIM_START(TvlSrv_LoginEx, [&]() -> TVL_HANDLE {
    if (!sHostOrIp || !sUser)
      return nullptr;
    const std::string target = sHostOrIp, user = sUser, password = str(sPassword);
    return startLogin(TVLSIM_FN(TvlSrv_LoginEx), hServer, [target, user, password](JobRun& run, Session& session) {
      HostSP host = hostNamed(target);
      if (refuseLogin(run, host))
        return;
      bool admin = false;
      if (!host->server().checkAccount(user, password, &admin))
        return run.fail(TVL_ERR_AUTHENTICATION_FAILED, {});
      finishLogin(run, session, host, user, admin, false);
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_Logoff(TVL_HANDLE hServer) {
  return TVLSIM_SESSION_JOB(TvlSrv_Logoff, hServer, [](JobRun& run, Session& session, const HostSP&) {
    session.logoff();
    run.succeed(nullptr);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSrv_IsConnected(TVL_HANDLE hServer, TVL_BOOL* pbConnected, TVL_BOOL* pbIsLocal) {
  return TVLSIM_CALL(TvlSrv_IsConnected, [&] {
    if (!pbConnected || !pbIsLocal)
      return TVL_ERR_INVALID_ARG;
    SessionSP s = sim().find<Session>(hServer, THT_SERVER);
    if (!s)
      return TVL_ERR_INVALID_HANDLE;
    const bool connected = s->connectedHost() != nullptr;
    *pbConnected = connected;
    *pbIsLocal = connected && s->isLocal();
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_SetNonInteractiveSession(TVL_HANDLE hServer, TVL_BOOL bNonInteractive,
                                                         TVL_UINT32 /*nFlags*/) {
  return TVLSIM_SESSION_JOB(TvlSrv_SetNonInteractiveSession, hServer,
                            [value = bNonInteractive != 0](JobRun& run, Session& session, const HostSP&) {
                              session.setNonInteractive(value);
                              run.succeed(nullptr);
                            });
}

TVLSIM_EXPORT TVL_RESULT TvlSrv_IsNonInteractiveSession(TVL_HANDLE hServer, TVL_BOOL* pbNonInteractive) {
  return TVLSIM_CALL(TvlSrv_IsNonInteractiveSession, [&] {
    if (!pbNonInteractive)
      return TVL_ERR_INVALID_ARG;
    SessionSP s = sim().find<Session>(hServer, THT_SERVER);
    if (!s)
      return TVL_ERR_INVALID_HANDLE;
    *pbNonInteractive = s->nonInteractive();
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSrv_GetServerInfo(TVL_HANDLE hServer, TVL_HANDLE* phServerInfo) {
  return TVLSIM_CALL(TvlSrv_GetServerInfo, [&] {
    if (!phServerInfo)
      return TVL_ERR_INVALID_ARG;
    SessionSP s = sim().find<Session>(hServer, THT_SERVER);
    if (!s)
      return TVL_ERR_INVALID_HANDLE;
    HostSP host = s->connectedHost();
    if (!host)
      return TVL_ERR_NOT_CONNECTED_TO_SERVER;
    sim().handOut(makeServerInfo(*host), phServerInfo);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_TEXT_GETTER(TvlSrvInfo_GetHostName, ServerInfo, o.hostName)
TVLSIM_TEXT_GETTER(TvlSrvInfo_GetOsVersion, ServerInfo, o.osVersion)
TVLSIM_TEXT_GETTER(TvlSrvInfo_GetProductVersion, ServerInfo, o.productVersion)
TVLSIM_TEXT_GETTER(TvlSrvInfo_GetServerUuid, ServerInfo, o.serverUuid)
TVLSIM_VALUE_GETTER(TvlSrvInfo_GetCmdPort, ServerInfo, TVL_UINT32, o.cmdPort)

TVLSIM_TEXT_GETTER(TvlLoginResponse_GetSessionUuid, LoginResponse, o.sessionId)
TVLSIM_TEXT_GETTER(TvlLoginResponse_GetServerUuid, LoginResponse, o.serverUuid)
TVLSIM_TEXT_GETTER(TvlLoginResponse_GetHostOsVersion, LoginResponse, o.hostOsVersion)
TVLSIM_TEXT_GETTER(TvlLoginResponse_GetProductVersion, LoginResponse, o.productVersion)
TVLSIM_VALUE_GETTER(TvlLoginResponse_GetRunningTaskCount, LoginResponse, TVL_UINT32, o.runningTasks)

TVLSIM_EXPORT TVL_HANDLE TvlSrv_LookupTalvaneServers(TVL_UINT32 nTimeout, TVL_EVENT_HANDLER_PTR handler,
                                                     TVL_VOID_PTR pUserData) {
  return TVLSIM_START(TvlSrv_LookupTalvaneServers, [&]() -> TVL_HANDLE {
    if (!handler)
      return nullptr;
    const LookupAnswers answers = lookupAnswers();
    const EventScope scope{sim().host(nullptr), nullptr, ""};
    if (answers.delayMs == TVLSIM_ALWAYS && !answers.honourTimeout) {
      JobScript never;  // a faulty host: no answer and no end
      never.durationMs = UINT32_MAX;
      return sim().startScripted(scope, never);
    }
    // Every server that is up answers after the answer delay; the lookup ends
    // with its time-out at the latest, unless the host ignores it. The
    // callback owns one reference to each answer and runs on the job's
    // thread, outside every simulator lock.
    return sim().startJob(TVLSIM_FN(TvlSrv_LookupTalvaneServers), scope,
                          [handler, pUserData, answers, nTimeout](JobRun& run) {
                            const bool inTime = !answers.honourTimeout || answers.delayMs <= nTimeout;
                            std::this_thread::sleep_for(
                                std::chrono::milliseconds(inTime ? answers.delayMs : nTimeout));
                            if (!inTime)
                              return run.succeed(nullptr);
                            for (const HostSP& host : sim().hosts()) {
                              if (!host->online())
                                continue;
                              TVL_HANDLE info = sim().handles.ref(makeServerInfo(*host));
                              handler(info, pUserData);
                            }
                            run.succeed(nullptr);
                          });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_SendAnswer(TVL_HANDLE hServer, TVL_HANDLE hAnswer) {
  return TVLSIM_START(TvlSrv_SendAnswer, [&]() -> TVL_HANDLE {
    if (!sim().find<Event>(hAnswer, THT_EVENT))
      return nullptr;
    return connectedJob(TVLSIM_FN(TvlSrv_SendAnswer), hServer,
                        [](JobRun& run, Session&, const HostSP&) { run.succeed(nullptr); });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlSrv_Shutdown(TVL_HANDLE hServer, TVL_BOOL /*bSuspendVmsAndStopFail*/) {
  return TVLSIM_SESSION_JOB(TvlSrv_Shutdown, hServer, [](JobRun& run, Session& session, const HostSP& host) {
    if (!session.admin())
      return run.fail(TVL_ERR_ACCESS_DENIED, {});
    sim().setHostOnline(host, false);
    run.succeed(nullptr);
  });
}

// The login response as text; the session id is left out, as it is what lets a
// peer act as this session.
TVLSIM_EXPORT TVL_RESULT TvlLoginResponse_ToString(TVL_HANDLE hLoginResp, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlLoginResponse_ToString, [&] {
    std::shared_ptr<LoginResponse> o = lookup<LoginResponse>(hLoginResp);
    if (!o)
      return TVL_ERR_INVALID_HANDLE;
    return textBuffer("server_uuid=" + o->serverUuid + "\nhost_os_version=" + o->hostOsVersion +
                          "\nproduct_version=" + o->productVersion +
                          "\nrunning_tasks=" + std::to_string(o->runningTasks) + "\n",
                      pBuffer);
  });
}

// ------------------------------------------------------------ not supported
// Host power notifications, disk conversion, runtime information, stored
// values, client statistics, USB associations and the list of host users.

TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_StartConvertHdd)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_SmcGetRuntimeInfo)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_GetAllHostUsers)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_PrepareForHibernate)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_AfterHostResume)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_StoreValueByKey)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_SendClientStatistics)
TVLSIM_UNSUPPORTED_SESSION_JOB(TvlSrv_UpdateUsbDevicesAssociationsList)
