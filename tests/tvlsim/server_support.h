// Test support for the server family of the simulated SDK: functions resolved
// by name from the loaded library, job waits and the two-step text reads.
#pragma once

#include "sim_support.h"

#include <dlfcn.h>

#include <string>
#include <utility>

namespace simtest {

// The simulated SDK that Library::get() loaded.
inline void* loadedSdk() {
  Library::get();
  static void* lib = ::dlopen(tvlsim::defaultLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  return lib;
}

// An SDK function of the loaded library by name, typed by its prototype.
#define SIMFN(name)                                                                                \
  ([]() -> decltype(&::name) {                                                                     \
    static const auto fn = reinterpret_cast<decltype(&::name)>(::dlsym(::simtest::loadedSdk(), #name)); \
    return fn;                                                                                     \
  }())

// The outcome of a finished job: its return code and the object of its result.
struct JobOutcome {
  TVL_RESULT wait = -1;
  TVL_RESULT ret = -1;
  TVL_HANDLE object = nullptr;  // a reference of the caller's, or null
};

class ServerSimTest : public SimTest {
 protected:
  // Waits for the job (bounded), reads its outcome and frees the job.
  JobOutcome finish(TVL_HANDLE job) {
    JobOutcome out;
    if (!job) {
      ADD_FAILURE() << "no job handle";
      return out;
    }
    out.wait = sdk.TvlJob_Wait(job, 20000);
    if (out.wait == 0 && sdk.TvlJob_GetRetCode(job, &out.ret) == 0 && out.ret >= 0) {
      TVL_HANDLE result = nullptr;
      if (sdk.TvlJob_GetResult(job, &result) == 0) {
        TVL_UINT32 count = 0;
        if (sdk.TvlResult_GetParamsCount(result, &count) == 0 && count > 0)
          sdk.TvlResult_GetParam(result, &out.object);
        sdk.TvlHandle_Free(result);
      }
    }
    sdk.TvlHandle_Free(job);
    return out;
  }
  // The job's return code alone (its object freed).
  TVL_RESULT retOf(TVL_HANDLE job) {
    JobOutcome o = finish(job);
    if (o.object)
      sdk.TvlHandle_Free(o.object);
    return o.wait < 0 ? o.wait : o.ret;
  }
  // Waits for the job (bounded): its return code, its progress, and when it
  // succeeded its result text at index; frees the job.
  TVL_RESULT finishWithText(TVL_HANDLE job, uint32_t index, std::string* text, uint32_t* progress = nullptr) {
    TVL_RESULT ret = -1;
    EXPECT_EQ(sdk.TvlJob_Wait(job, 60000), 0);
    EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
    if (progress) {
      EXPECT_EQ(sdk.TvlJob_GetProgress(job, progress), 0);
    }
    if (ret == 0) {
      TVL_HANDLE result = nullptr;
      EXPECT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
      *text = this->text(sdk.TvlResult_GetParamByIndexAsString, result, index);
      sdk.TvlHandle_Free(result);
    }
    sdk.TvlHandle_Free(job);
    return ret;
  }
  // Waits for a job that fails (bounded): its return code and the first
  // parameter of its error event (the text a code's message is filled with);
  // frees the job.
  std::pair<TVL_RESULT, std::string> failureOf(TVL_HANDLE job) {
    std::pair<TVL_RESULT, std::string> out{0, ""};
    EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &out.first), 0);
    TVL_HANDLE error = nullptr, param = nullptr;
    EXPECT_EQ(sdk.TvlJob_GetError(job, &error), 0);
    if (error && sdk.TvlEvent_GetParam(error, 0, &param) == 0)
      out.second = text(sdk.TvlEvtPrm_ToString, param);
    else
      ADD_FAILURE() << "the job's error has no parameter";
    for (TVL_HANDLE x : {param, error, job})
      if (x)
        sdk.TvlHandle_Free(x);
    return out;
  }
  // A server handle logged in locally through the SDK.
  TVL_HANDLE loginLocal() {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(SIMFN(TvlSrv_Create)(&h), 0);
    EXPECT_EQ(retOf(SIMFN(TvlSrv_LoginLocalEx)(h, "", 0, 2, 4)), 0);
    return h;
  }
  TVL_HANDLE loginRemote(const char* server, const char* user, const char* password, TVL_RESULT* ret) {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(SIMFN(TvlSrv_Create)(&h), 0);
    *ret = retOf(SIMFN(TvlSrv_LoginEx)(h, server, user, password, "", 0, 0, 2, 4));
    return h;
  }
  // The object a server job yields (the caller frees it).
  TVL_HANDLE fetch(TVL_HANDLE (*start)(TVL_HANDLE), TVL_HANDLE server) {
    JobOutcome o = finish(start(server));
    EXPECT_EQ(o.ret, 0);
    return o.object;
  }
  std::pair<bool, bool> connection(TVL_HANDLE server) {
    TVL_BOOL connected = 7, local = 7;
    EXPECT_EQ(SIMFN(TvlSrv_IsConnected)(server, &connected, &local), 0);
    return {connected != 0, local != 0};
  }
  template <class T, class Getter>
  T value(Getter getter, TVL_HANDLE h) {
    T v{};
    EXPECT_EQ(getter(h, &v), 0);
    return v;
  }
};

}  // namespace simtest
