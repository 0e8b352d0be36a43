// Test support for the VM family of the simulated SDK: a fixture with a state
// directory of its own per test, a logged-in session and VM helpers.
#pragma once

#include "server_support.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

namespace simtest {

// Records the events a callback receives: type, issuer id and job.
struct EventLog {
  struct Entry {
    TVL_EVENT_TYPE type;
    std::string issuer;
    TVL_HANDLE job;
    uint32_t state;  // "vminfo_vm_state" of TET_VM_STATE_CHANGED
    int64_t progress = -1;  // the "progress" parameter of a progress event, -1 without
  };
  std::mutex mutex;
  std::vector<Entry> entries;

  static TVL_RESULT callback(TVL_HANDLE event, void* self) {
    auto& sdk = Library::get().sdk;
    Entry e{};
    sdk.TvlEvent_GetType(event, &e.type);
    char issuer[64] = {};
    TVL_UINT32 len = sizeof issuer;
    if (sdk.TvlEvent_GetIssuerId(event, issuer, &len) == 0)
      e.issuer = issuer;
    TVL_HANDLE job = nullptr;
    if (sdk.TvlEvent_GetJob(event, &job) == 0 && job) {
      e.job = job;
      sdk.TvlHandle_Free(job);
    }
    TVL_HANDLE p = nullptr;
    if (sdk.TvlEvent_GetParamByName(event, "vminfo_vm_state", &p) == 0) {
      sdk.TvlEvtPrm_ToUint32(p, &e.state);
      sdk.TvlHandle_Free(p);
    }
    if (sdk.TvlEvent_GetParamByName(event, "progress", &p) == 0) {
      TVL_UINT32 percent = 0;
      if (sdk.TvlEvtPrm_ToUint32(p, &percent) == 0)
        e.progress = percent;
      sdk.TvlHandle_Free(p);
    }
    auto* log = static_cast<EventLog*>(self);
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->entries.push_back(e);
    }
    sdk.TvlHandle_Free(event);
    return 0;
  }
  std::vector<Entry> of(TVL_EVENT_TYPE type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Entry> out;
    for (const Entry& e : entries)
      if (e.type == type)
        out.push_back(e);
    return out;
  }
};

class VmSimTest : public ServerSimTest {
 protected:
  static constexpr const char* kVm1 = "{11111111-0000-0000-0000-000000000001}";
  static constexpr const char* kVm2 = "{11111111-0000-0000-0000-000000000002}";
  static constexpr const char* kVm3 = "{11111111-0000-0000-0000-000000000003}";

  void SetUp() override {
    ServerSimTest::SetUp();
    // A state directory per test: VMs persist, and must not leak between tests.
    dir_ = stateRoot() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(ctl.SetStateRoot(dir_.c_str()), 0);
    restart();
  }
  void TearDown() override {
    ServerSimTest::TearDown();
    ctl.SetStateRoot(stateRoot().c_str());
  }

  // What a restart of the loading process does: every object goes, the
  // servers come back from their state directories.
  void restart() {
    ctl.Reset();
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
    session = openSession();
  }

  const std::string& dir() const { return dir_; }

  // A registered VM's handle through the session (the caller frees it).
  TVL_HANDLE vm(const char* uuid, TVL_HANDLE server = nullptr) {
    JobOutcome o = finish(SIMFN(TvlSrv_GetVmConfig)(server ? server : session, uuid, 0x2800));
    EXPECT_EQ(o.ret, 0) << uuid;
    return o.object;
  }
  TVL_HANDLE seeded(const char* uuid, const char* name) {
    EXPECT_EQ(ctl.AddVm(nullptr, uuid, name), 0);
    return vm(uuid);
  }
  // A new VM of the session with that id and name, not registered yet (the
  // caller frees it); null when it cannot be made.
  TVL_HANDLE unregistered(const char* uuid, const char* name) {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(SIMFN(TvlSrv_CreateVm)(session, &h), 0);
    if (h == nullptr)
      return nullptr;
    TVL_HANDLE cfg = config(h);
    const bool set = SIMFN(TvlVmCfg_SetName)(cfg, name) == 0 && SIMFN(TvlVmCfg_SetUuid)(cfg, uuid) == 0 &&
                     SIMFN(TvlVm_SetConfig)(h, cfg) == 0;
    EXPECT_TRUE(set) << uuid;
    sdk.TvlHandle_Free(cfg);
    if (!set) {
      sdk.TvlHandle_Free(h);
      return nullptr;
    }
    return h;
  }
  VIRTUAL_MACHINE_STATE state(TVL_HANDLE hVm) {
    JobOutcome o = finish(SIMFN(TvlVm_GetState)(hVm));
    VIRTUAL_MACHINE_STATE s = 0;
    EXPECT_EQ(SIMFN(TvlVmInfo_GetState)(o.object, &s), 0);
    sdk.TvlHandle_Free(o.object);
    return s;
  }
  std::string setting(const char* uuid, const char* key) {
    char buf[512] = {};
    uint32_t len = sizeof buf;
    EXPECT_EQ(ctl.GetVmSetting(nullptr, uuid, key, buf, &len), 0);
    return buf;
  }
  // The uuids of a job's VM results, in order.
  std::vector<std::string> uuidsOf(TVL_HANDLE job) {
    std::vector<std::string> out;
    EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    TVL_HANDLE result = nullptr;
    EXPECT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
    TVL_UINT32 count = 0;
    sdk.TvlResult_GetParamsCount(result, &count);
    for (TVL_UINT32 i = 0; i < count; ++i) {
      TVL_HANDLE h = nullptr;
      EXPECT_EQ(sdk.TvlResult_GetParamByIndex(result, i, &h), 0);
      out.push_back(text(SIMFN(TvlVmCfg_GetUuid), h));
      sdk.TvlHandle_Free(h);
    }
    sdk.TvlHandle_Free(result);
    sdk.TvlHandle_Free(job);
    return out;
  }
  TVL_HANDLE config(TVL_HANDLE hVm) {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(SIMFN(TvlVm_GetConfig)(hVm, &h), 0);
    return h;
  }

  TVL_HANDLE session = nullptr;

 private:
  std::string dir_;
};

}  // namespace simtest
