// SDK functions of the simulated host beyond the main request paths: a VM's
// default gateways, hidden host adapters, object texts, the API's process
// settings, and the functions the host answers as not supported (each checks
// its handle first, as every SDK function does).
#include "vm_support.h"

#include <fstream>

namespace {

using simtest::VmSimTest;

using ResultFn = TVL_RESULT (*)(TVL_HANDLE);
using FromStringFn = TVL_RESULT (*)(TVL_HANDLE, TVL_CONST_STR);
using ToStringFn = TVL_RESULT (*)(TVL_HANDLE, TVL_VOID_PTR*);
using JobFn = TVL_HANDLE (*)(TVL_HANDLE);

// Looks up an SDK function by its exported name in the loaded SDK library with dlsym, so tables of
// names can drive the tests; a name that is not exported gives null, which each caller asserts
// against.
template <class F>
F byName(const std::string& name) {
  return reinterpret_cast<F>(::dlsym(simtest::loadedSdk(), name.c_str()));
}

// Each test gets hVm, a VM on kVm1 made by seeded with the name "extras" (the VM text test expects
// name=extras), and TearDown frees it.
class HostExtrasTest : public VmSimTest {
 protected:
  void SetUp() override {
    VmSimTest::SetUp();
    hVm = seeded(kVm1, "extras");
    // The ASSERT in SetUp keeps the test body from running with a null VM.
    ASSERT_TRUE(hVm);
  }
  void TearDown() override {
    // TearDown frees hVm through the SDK, so any test that stops the API must start it again
    // before returning.
    sdk.TvlHandle_Free(hVm);
    VmSimTest::TearDown();
  }

  // The text a ToString hands out (freed here), or the failure code as text.
  std::string toString(ToStringFn fn, TVL_HANDLE h) {
    // Turning a failure into the text "error N" lets each case compare an output and an error code
    // as one string.
    TVL_VOID_PTR buffer = nullptr;
    const TVL_RESULT r = fn(h, &buffer);
    if (r != 0)
      return "error " + std::to_string(r);
    std::string out = static_cast<const char*>(buffer);
    // The buffer belongs to the caller and goes back through TvlBuffer_Free once it has been
    // copied.
    EXPECT_EQ(sdk.TvlBuffer_Free(buffer), 0);
    return out;
  }
  // A handle that was freed to its last reference.
  TVL_HANDLE freedList() {
    // Unlike a value never handed out, this raw value was issued, so calls on it count as
    // freed-handle calls.
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(sdk.TvlApi_CreateStringsList(&h), 0);
    EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
    return h;
  }

  TVL_HANDLE hVm = nullptr;
};

TEST_F(HostExtrasTest, DefaultGatewaysTakeAnAddressOfTheirFamilyOrNothing) {
  struct Case {
    bool ipv6;
    const char* value;  // null: no text
    TVL_RESULT expected;
    const char* readBack;
  };
  const Case cases[] = {
      {false, "10.0.0.1", 0, "10.0.0.1"},
      {false, "fe80::1", TVL_ERR_INVALID_ARG, "10.0.0.1"},
      {false, "gw.example", TVL_ERR_INVALID_ARG, "10.0.0.1"},
      {false, "10.0.0.256", TVL_ERR_INVALID_ARG, "10.0.0.1"},
      {false, nullptr, TVL_ERR_INVALID_ARG, "10.0.0.1"},
      {false, "", 0, ""},
      {true, "fe80::1", 0, "fe80::1"},
      {true, "10.0.0.1", TVL_ERR_INVALID_ARG, "fe80::1"},
      {true, "", 0, ""},
  };
  // cfg takes sets directly, without an edit, unlike hVm below.
  TVL_HANDLE cfg = config(hVm);
  for (const Case& c : cases) {
    auto set = c.ipv6 ? SIMFN(TvlVmCfg_SetDefaultGatewayIPv6) : SIMFN(TvlVmCfg_SetDefaultGateway);
    auto get = c.ipv6 ? SIMFN(TvlVmCfg_GetDefaultGatewayIPv6) : SIMFN(TvlVmCfg_GetDefaultGateway);
    EXPECT_EQ(set(cfg, c.value), c.expected) << (c.value ? c.value : "(null)");
    TVL_UINT32 length = 0;
    // A null buffer only asks for the length, and that must succeed even when the value is empty.
    ASSERT_EQ(get(cfg, nullptr, &length), 0);
    EXPECT_EQ(text(get, cfg), std::string(c.readBack)) << (c.value ? c.value : "(null)");
  }

  // A registered VM changes only through an edit, and the edit's commit keeps it.
  EXPECT_EQ(SIMFN(TvlVmCfg_SetDefaultGateway)(hVm, "10.1.1.1"), TVL_ERR_EDIT_NOT_STARTED);
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  EXPECT_EQ(SIMFN(TvlVmCfg_SetDefaultGateway)(hVm, "10.1.1.1"), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  // setting reads kVm1's stored value, which shows that the commit kept the gateway.
  EXPECT_EQ(setting(kVm1, "default_gateway"), "10.1.1.1");

  // A freed configuration fails cleanly, and the call is counted.
  const uint64_t freedBefore = ctl.GetFreedHandleCalls();
  sdk.TvlHandle_Free(cfg);
  EXPECT_EQ(SIMFN(TvlVmCfg_SetDefaultGateway)(cfg, "10.0.0.2"), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), freedBefore + 1);
}

TEST_F(HostExtrasTest, HiddenHostAdapterIsKeptAcrossARestart) {
  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetCommonPrefs), session);
  TVL_HANDLE a = nullptr;
  ASSERT_EQ(SIMFN(TvlDispCfg_CreateDispNet)(cfg, &a), 0);
  // IsHidden starts at 0, and SetHidden with 3 reads back as 1, so any nonzero value is stored as
  // true.
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlDispNet_IsHidden), a), 0u);
  EXPECT_EQ(SIMFN(TvlDispNet_SetHidden)(a, 3), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlDispNet_IsHidden), a), 1u);
  EXPECT_EQ(SIMFN(TvlDispNet_IsHidden)(a, nullptr), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlDispNet_SetSysName)(a, "vnic5"), 0);
  // The adapter becomes part of the host only once this job succeeds; freeing a and cfg afterwards
  // drops only the local handles.
  ASSERT_EQ(retOf(SIMFN(TvlSrv_AddNetAdapter)(session, a)), 0);
  sdk.TvlHandle_Free(a);
  sdk.TvlHandle_Free(cfg);

  restart();
  cfg = fetch(SIMFN(TvlSrv_GetCommonPrefs), session);
  // After the restart the host holds two adapters, one there from before and vnic5; vnic5 must
  // still be hidden and the other must not.
  ASSERT_EQ(value<TVL_UINT32>(SIMFN(TvlDispCfg_GetDispNetCount), cfg), 2u);
  for (TVL_UINT32 i = 0; i < 2; ++i) {
    ASSERT_EQ(SIMFN(TvlDispCfg_GetDispNet)(cfg, i, &a), 0);
    const bool mine = text(SIMFN(TvlDispNet_GetSysName), a) == "vnic5";
    EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlDispNet_IsHidden), a), mine ? 1u : 0u) << i;
    if (mine) {
      // A removed adapter's handle is invalid for the new functions too.
      ASSERT_EQ(SIMFN(TvlDispNet_Remove)(a), 0);
      TVL_BOOL hidden = 0;
      EXPECT_EQ(SIMFN(TvlDispNet_IsHidden)(a, &hidden), TVL_ERR_INVALID_HANDLE);
      EXPECT_EQ(SIMFN(TvlDispNet_SetHidden)(a, 0), TVL_ERR_INVALID_HANDLE);
    }
    // The removed adapter is freed too, and the result of that Free is not checked.
    sdk.TvlHandle_Free(a);
  }
  sdk.TvlHandle_Free(cfg);
}

TEST_F(HostExtrasTest, ObjectTextsNameTheirSettingsAndKeepSecretsOut) {
  TVL_HANDLE cfg = config(hVm);
  TVL_HANDLE disk = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(cfg, TDE_HARD_DISK, &disk), 0);
  ASSERT_EQ(SIMFN(TvlVmDev_SetSysName)(disk, "disk0.hdd"), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetVNCPassword)(cfg, "vnc-secret"), 0);
  TVL_HANDLE prefs = fetch(SIMFN(TvlSrv_GetCommonPrefs), session);
  TVL_HANDLE profile = fetch(SIMFN(TvlSrv_GetUserProfile), session);
  TVL_HANDLE login = nullptr;
  TVL_HANDLE server = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_Create)(&server), 0);
  // The login's session UUID is kept so the login text can be checked not to contain it.
  simtest::JobOutcome o = finish(SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4));
  ASSERT_EQ(o.ret, 0);
  login = o.object;
  const std::string sessionUuid = text(SIMFN(TvlLoginResponse_GetSessionUuid), login);
  ASSERT_NE(sessionUuid, "<error>");

  struct Case {
    const char* what;
    TVL_HANDLE h;
    ToStringFn own;
    std::string present, absent;
  };
  // Each row names text that must appear and text that must not: the VNC password, device keys
  // starting with "dev.", any password, and the session UUID.
  const Case cases[] = {
      {"VM", cfg, SIMFN(TvlVm_ToString), "name=extras\n", "vnc-secret"},
      {"device", disk, SIMFN(TvlVmDev_ToString), "sys_name=disk0.hdd\n", "dev."},
      {"dispatcher", prefs, SIMFN(TvlDispCfg_ToString), "vnc_base_port=5900\n", "password"},
      {"profile", profile, SIMFN(TvlUsrCfg_ToString), "can_use_mng_console=1\n", "password"},
      {"login", login, SIMFN(TvlLoginResponse_ToString), "product_version=", sessionUuid},
  };
  for (const Case& c : cases) {
    const std::string own = toString(c.own, c.h);
    EXPECT_NE(own.find(c.present), std::string::npos) << c.what << ": " << own;
    EXPECT_EQ(own.find(c.absent), std::string::npos) << c.what << ": " << own;
    // The generic TvlHandle_ToString must give exactly the kind's own text.
    EXPECT_EQ(toString(SIMFN(TvlHandle_ToString), c.h), own) << c.what;
    EXPECT_EQ(c.own(c.h, nullptr), TVL_ERR_INVALID_ARG) << c.what;
    // The wrong kind of object is an invalid handle to the kind's own function.
    EXPECT_EQ(toString(c.own, c.h == prefs ? profile : prefs), "error " + std::to_string(TVL_ERR_INVALID_HANDLE))
        << c.what;
  }
  // Types without a text of their own; a freed handle.
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  // Strings lists and sessions have no text of their own, so they answer unsupported rather than
  // invalid; once freed, the list answers invalid instead.
  EXPECT_EQ(toString(SIMFN(TvlHandle_ToString), list), "error " + std::to_string(TVL_ERR_UNSUPPORTED_OPERATION));
  EXPECT_EQ(toString(SIMFN(TvlHandle_ToString), session), "error " + std::to_string(TVL_ERR_UNSUPPORTED_OPERATION));
  sdk.TvlHandle_Free(list);
  EXPECT_EQ(toString(SIMFN(TvlHandle_ToString), list), "error " + std::to_string(TVL_ERR_INVALID_HANDLE));
  // A removed device is gone for its text too.
  ASSERT_EQ(SIMFN(TvlVmDev_Remove)(disk), 0);
  EXPECT_EQ(toString(SIMFN(TvlVmDev_ToString), disk), "error " + std::to_string(TVL_ERR_INVALID_HANDLE));
  // The removed disk is freed as well, with its result ignored.
  for (TVL_HANDLE h : {cfg, disk, prefs, profile, login, server})
    sdk.TvlHandle_Free(h);
}

TEST_F(HostExtrasTest, ApiProcessSettings) {
  TVL_BOOL guest = 7;
  // On this simulated host the guest-OS flag is written as 0 over the sentinel 7.
  EXPECT_EQ(SIMFN(TvlApi_IsGuestOs)(&guest), 0);
  EXPECT_EQ(guest, 0u);
  EXPECT_EQ(SIMFN(TvlApi_IsGuestOs)(nullptr), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlApi_SwitchConsoleLogging)(1), 0);

  // A regular file in dir(), for the case showing that a log path must be a directory.
  const std::string file = dir() + "/plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    bool isNull;
    TVL_RESULT expected;
  };
  // Only an existing absolute directory is accepted; a relative path, a missing directory, a
  // regular file, an empty text and null all fail.
  const Case cases[] = {
      {dir(), false, 0},
      {"relative/dir", false, TVL_ERR_INVALID_ARG},
      {dir() + "/missing", false, TVL_ERR_INVALID_ARG},
      {file, false, TVL_ERR_INVALID_ARG},
      {"", false, TVL_ERR_INVALID_ARG},
      {"", true, TVL_ERR_INVALID_ARG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SIMFN(TvlApi_SetLogPath)(c.isNull ? nullptr : c.path.c_str()), c.expected) << c.path;

  // Like every function, they need the API started.
  ASSERT_EQ(sdk.TvlApi_Deinit(), 0);
  EXPECT_EQ(SIMFN(TvlApi_IsGuestOs)(&guest), TVL_ERR_API_WASNT_INITIALIZED);
  EXPECT_EQ(SIMFN(TvlApi_SetLogPath)(dir().c_str()), TVL_ERR_API_WASNT_INITIALIZED);
  ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
}

// Functions the host does not support answer so for a live handle of their
// kind, and fail with an invalid handle for anything else, a freed handle
// counted as such.
TEST_F(HostExtrasTest, UnsupportedFunctionsCheckTheirHandleFirst) {
  TVL_HANDLE cfg = config(hVm);
  TVL_HANDLE device = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(cfg, TDE_OPTICAL_DISK, &device), 0);
  TVL_HANDLE prefs = fetch(SIMFN(TvlSrv_GetCommonPrefs), session);
  TVL_HANDLE profile = fetch(SIMFN(TvlSrv_GetUserProfile), session);
  TVL_HANDLE adapter = nullptr;
  ASSERT_EQ(SIMFN(TvlDispCfg_GetDispNet)(prefs, 0, &adapter), 0);
  // A finished job's result gives a result handle, the kind the TvlResult functions take.
  TVL_HANDLE job = SIMFN(TvlSrv_GetCommonPrefs)(session);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_HANDLE result = nullptr;
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  // The event comes from the simulator control, with only its type set.
  TvlSimEvent spec{};
  spec.type = TET_JOB_MESSAGE;
  TVL_HANDLE event = nullptr;
  ASSERT_EQ(ctl.CreateEvent(&spec, &event), 0);
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);

  struct Case {
    const char* name;
    TVL_HANDLE live;  // null: the host never hands out an object of the kind
  };
  // Rows with a null live handle have no object of their kind to try, so only the refusals run for
  // them.
  const Case plain[] = {
      {"TvlResult_GetError", result},
      {"TvlResult_GetParamToken", result},
      {"TvlUsr_GetClientConfig", profile},
      {"TvlVm_SendToolsGeneralCommand", hVm},
      {"TvlVm_SetCpuVtxEnabled", cfg},
      {"TvlVm_CreateAnswerEvent", hVm},
      {"TvlVm_TisGetEmitter", hVm},
      {"TvlVm_RegisterTool", hVm},
      {"TvlVm_ToolsEmptyRecycleBin", hVm},
      {"TvlVm_ToolsSetTaskBarVisibility", hVm},
      {"TvlVm_ToolsWindowsShellToggleDesktop", hVm},
      {"TvlVm_ToolsMoveTaskBar", hVm},
      {"TvlVm_ToolsShowRecycleBin", hVm},
      {"TvlVm_ToolsChangeScreenSaverState", hVm},
      {"TvlVm_ToolsAdjustWorkingArea", hVm},
      {"TvlTools_SendUtilityCommand", hVm},
      {"TvlDevSIA_SendSIAData", hVm},
      {"TvlDevDisplay_SyncSetScreenSurface", hVm},
      {"TvlTisEmitter_GetUid", nullptr},
      {"TvlTisEmitter_RegCallback", nullptr},
      {"TvlTisEmitter_UnregCallback", nullptr},
      {"TvlTool_SendData", nullptr},
      {"TvlTool_FreeBuffer", nullptr},
      {"TvlTool_Unregister", nullptr},
  };
  const Case fromString[] = {
      {"TvlHandle_FromString", list},   {"TvlDispCfg_FromString", prefs},
      {"TvlDispNet_PortForwardingFromString", adapter},
      {"TvlEvent_FromString", event},   {"TvlResult_FromString", result},
      {"TvlVm_FromString", hVm},        {"TvlVmDev_FromString", device},
      {"TvlUsrCfg_FromString", profile},
  };
  // One freed handle serves every row, and each call on it must add exactly one to the freed-call
  // count.
  const TVL_HANDLE freed = freedList();
  for (const Case& c : plain) {
    auto fn = byName<ResultFn>(c.name);
    ASSERT_TRUE(fn) << c.name;
    if (c.live) {
      EXPECT_EQ(fn(c.live), TVL_ERR_UNSUPPORTED_OPERATION) << c.name;
    }
    // Another kind of object (the VM's kind for the VM-less functions).
    EXPECT_EQ(fn(c.live == hVm || c.live == cfg ? list : hVm), TVL_ERR_INVALID_HANDLE) << c.name;
    const uint64_t before = ctl.GetFreedHandleCalls();
    EXPECT_EQ(fn(freed), TVL_ERR_INVALID_HANDLE) << c.name;
    EXPECT_EQ(ctl.GetFreedHandleCalls(), before + 1) << c.name;
  }
  for (const Case& c : fromString) {
    auto fn = byName<FromStringFn>(c.name);
    ASSERT_TRUE(fn) << c.name;
    // With a live handle, a null text is refused as an argument error, so that check runs before
    // the unsupported answer.
    EXPECT_EQ(fn(c.live, "key=value\n"), TVL_ERR_UNSUPPORTED_OPERATION) << c.name;
    EXPECT_EQ(fn(c.live, nullptr), TVL_ERR_INVALID_ARG) << c.name;
    const uint64_t before = ctl.GetFreedHandleCalls();
    EXPECT_EQ(fn(freed, "key=value\n"), TVL_ERR_INVALID_HANDLE) << c.name;
    EXPECT_EQ(ctl.GetFreedHandleCalls(), before + 1) << c.name;
  }
  TVL_VOID_PTR buffer = nullptr;
  // On failure the output buffer stays null.
  EXPECT_EQ(SIMFN(TvlDispNet_PortForwardingToString)(adapter, &buffer), TVL_ERR_UNSUPPORTED_OPERATION);
  EXPECT_EQ(SIMFN(TvlDispNet_PortForwardingToString)(list, &buffer), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(buffer, nullptr);
  for (TVL_HANDLE h : {cfg, device, prefs, profile, adapter, job, result, event, list})
    sdk.TvlHandle_Free(h);
}

// Jobs the host does not support: a job that fails with the code (after the
// login check), the null handle for a handle of another kind.
TEST_F(HostExtrasTest, UnsupportedJobsFailAsJobs) {
  TVL_HANDLE cfg = config(hVm);
  TVL_HANDLE device = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(cfg, TDE_HARD_DISK, &device), 0);
  struct Case {
    const char* name;
    TVL_HANDLE on;
  };
  // Each row pairs a job function with a handle of its kind: the session, the VM or a device.
  const Case cases[] = {
      {"TvlSrv_StartConvertHdd", session},
      {"TvlSrv_SmcGetRuntimeInfo", session},
      {"TvlSrv_GetAllHostUsers", session},
      {"TvlSrv_PrepareForHibernate", session},
      {"TvlSrv_AfterHostResume", session},
      {"TvlSrv_StoreValueByKey", session},
      {"TvlSrv_SendClientStatistics", session},
      {"TvlSrv_UpdateUsbDevicesAssociationsList", session},
      {"TvlSrv_RestartNetworkShaping", session},
      {"TvlSrv_UpdateNetworkShapingList", session},
      {"TvlSrv_GetNetworkShapingList", session},
      {"TvlVm_SendClipboardRequest", hVm},
      {"TvlVm_UpdateToolsSection", hVm},
      {"TvlVm_StoreValueByKey", hVm},
      {"TvlVm_RunCompressor", hVm},
      {"TvlVm_CancelCompressor", hVm},
      {"TvlVm_InternalCommand", hVm},
      {"TvlVmDev_UpdateInfo", device},
  };
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  for (const Case& c : cases) {
    auto fn = byName<JobFn>(c.name);
    ASSERT_TRUE(fn) << c.name;
    // retOf gives the job's return code; a handle of another kind gets no job at all, only null.
    EXPECT_EQ(retOf(fn(c.on)), TVL_ERR_UNSUPPORTED_OPERATION) << c.name;
    EXPECT_EQ(fn(list), nullptr) << c.name;
  }
  // A session that logged off gets the login failure first.
  ASSERT_EQ(retOf(SIMFN(TvlSrv_Logoff)(session)), 0);
  for (const Case& c : cases)
    EXPECT_EQ(retOf(byName<JobFn>(c.name)(c.on)), TVL_ERR_NOT_CONNECTED_TO_SERVER) << c.name;
  for (TVL_HANDLE h : {cfg, device, list})
    sdk.TvlHandle_Free(h);
}

}  // namespace
