// Test support: loads the simulated SDK at run time, as the product does, and
// resolves its SDK and control functions. Tests never link the simulator.
#pragma once

#include "tvl_sim_control.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include "../support/test_dirs.h"

namespace simtest {

// Each entry is expanded by the caller's X macro, once into Sdk members and once into dlsym
// lookups in Library, so a name added here gets both a member and its resolution. Every name must
// be a declared global function, because both expansions take decltype(&::name).
#define SIMTEST_SDK_FUNCTIONS(X)                                                                        \
  X(TvlApi_Init) X(TvlApi_Deinit) X(TvlApi_GetResultDescription) X(TvlApi_CreateStringsList)            \
  X(TvlApi_CreateHandlesList) X(TvlApi_CreateOpTypeList) X(TvlApi_GetSupportedOsesTypes)                \
  X(TvlApi_GetSupportedOsesVersions) X(TvlBuffer_Free) X(TvlDbg_GetHandlesNum)                          \
  X(TvlDbg_TvlResultToString) X(TvlDbg_HandleTypeToString) X(TvlDbg_EventTypeToString)                  \
  X(TvlStrList_GetItemsCount) X(TvlStrList_AddItem) X(TvlStrList_GetItem) X(TvlStrList_RemoveItem)      \
  X(TvlHndlList_GetItemsCount) X(TvlHndlList_AddItem) X(TvlHndlList_GetItem) X(TvlHndlList_RemoveItem)  \
  X(TvlOpTypeList_GetItemsCount) X(TvlOpTypeList_AddItem) X(TvlOpTypeList_GetItem)                      \
  X(TvlOpTypeList_RemoveItem) X(TvlOpTypeList_GetTypeSize) X(TvlHandle_AddRef) X(TvlHandle_Free)        \
  X(TvlHandle_GetType) X(TvlJob_Wait) X(TvlJob_GetStatus) X(TvlJob_GetProgress) X(TvlJob_GetRetCode)    \
  X(TvlJob_GetResult) X(TvlJob_GetError) X(TvlResult_GetParamsCount) X(TvlResult_GetParamByIndex)       \
  X(TvlResult_GetParam) X(TvlResult_GetParamByIndexAsString) X(TvlResult_GetParamAsString)              \
  X(TvlEvent_GetType) X(TvlEvent_GetServer) X(TvlEvent_GetVm) X(TvlEvent_GetJob)                        \
  X(TvlEvent_GetParamsCount) X(TvlEvent_GetParam) X(TvlEvent_GetParamByName) X(TvlEvent_GetErrCode)     \
  X(TvlEvent_GetErrString) X(TvlEvent_CanBeIgnored) X(TvlEvent_IsAnswerRequired)                        \
  X(TvlEvent_GetIssuerType) X(TvlEvent_GetIssuerId) X(TvlEvtPrm_GetName) X(TvlEvtPrm_GetType)           \
  X(TvlEvtPrm_ToString) X(TvlEvtPrm_ToCData) X(TvlEvtPrm_ToUint32) X(TvlEvtPrm_ToInt32)                 \
  X(TvlEvtPrm_ToUint64) X(TvlEvtPrm_ToInt64) X(TvlEvtPrm_ToBoolean) X(TvlEvtPrm_ToHandle)               \
  X(TvlEvtPrm_GetBuffer) X(TvlSrv_RegEventHandler) X(TvlSrv_UnregEventHandler) X(TvlVm_RegEventHandler) \
  X(TvlVm_UnregEventHandler)

// The SDK functions of one loaded copy of the library.
struct Sdk {
// Each member has the exact pointer type of the declared prototype and stays null until Library
// resolves it.
#define SIMTEST_MEMBER(name) decltype(&::name) name = nullptr;
  SIMTEST_SDK_FUNCTIONS(SIMTEST_MEMBER)
#undef SIMTEST_MEMBER
};

// Loads the simulated SDK once per process (never unloaded, as the product
// does) and resolves everything.
struct Library {
  Sdk sdk;
  tvlsim::Control ctl;

  // The function-local static is built on the first call and shared by every fixture afterwards,
  // so the library is opened once per process.
  static Library& get() {
    static Library lib;
    return lib;
  }

 private:
  Library() {
    const std::string path = tvlsim::defaultLibraryPath();
    // A load failure is recorded as a test failure rather than aborting, so construction still
    // finishes, with null function pointers.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h)
      ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
// The h check keeps a failed load from passing a null handle to dlsym, which on glibc would search
// the global scope instead.
#define SIMTEST_RESOLVE(name) sdk.name = h ? reinterpret_cast<decltype(&::name)>(::dlsym(h, #name)) : nullptr;
    SIMTEST_SDK_FUNCTIONS(SIMTEST_RESOLVE)
#undef SIMTEST_RESOLVE
    ctl = tvlsim::Control::resolve(path);
  }
};

// Each test starts from a reset simulator with the API started, and state
// under a directory of its own.
class SimTest : public ::testing::Test {
 protected:
  // One unique folder serves every test of the suite through the shared stateRoot(); the ASSERT
  // ends setup early when the folder cannot be made.
  static void SetUpTestSuite() {
    std::string error;
    stateRoot() = qxptest::makeUniqueFolder(qxptest::programStateFolder(), "sim-", &error);
    ASSERT_NE("", stateRoot()) << error;
  }
  // The error_code overload keeps a failed removal from throwing out of suite teardown.
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(stateRoot(), ec);
  }
  // A function-local static gives a header-only class shared state without an out-of-line
  // definition.
  static std::string& stateRoot() {
    static std::string root;
    return root;
  }

  // The steps run in order: check the control API, point it at the suite folder, reset, then start
  // the API. A failing ASSERT returns from SetUp, and gtest then skips the test body.
  void SetUp() override {
    ASSERT_TRUE(ctl.complete) << "control API not found";
    ASSERT_EQ(ctl.SetStateRoot(stateRoot().c_str()), 0);
    ctl.Reset();
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
  }
  void TearDown() override { ctl.Reset(); }

  TVL_HANDLE openSession(const char* server = nullptr) {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(ctl.OpenSession(server, &h), 0);
    return h;
  }

  // The zero-filled 64-byte buffer makes a failed call yield an empty string, because the return
  // stops at the first NUL.
  std::string sessionId(TVL_HANDLE session) {
    char buf[64] = {};
    TVL_UINT32 len = sizeof buf;
    EXPECT_EQ(ctl.GetSessionId(session, buf, &len), 0);
    return buf;
  }

  // A text read in two steps, the way callers read SDK texts.
  template <class Getter, class... Args>
  std::string text(Getter getter, Args... args) {
    // The first call passes a null buffer to learn the length, which counts the NUL. A negative
    // result or a zero length yields "<error>".
    TVL_UINT32 len = 0;
    if (getter(args..., nullptr, &len) < 0 || len == 0)
      return "<error>";
    std::string buf(len, '\0');
    if (getter(args..., buf.data(), &len) < 0)
      return "<error>";
    // Rebuilding from c_str() drops the terminator and anything after it. For "Invalid argument."
    // the length is 18, the buffer holds 18 chars, and the result has 17.
    return std::string(buf.c_str());
  }

  // Binding these references constructs Library on first use, so the first fixture ever made
  // triggers the load.
  Sdk& sdk = Library::get().sdk;
  tvlsim::Control& ctl = Library::get().ctl;
};

// Waits (bounded) until the predicate holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The steady clock ignores wall-clock changes. The predicate runs at least once even with a zero
  // limit, and false comes only after the deadline passes with it still false.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace simtest
