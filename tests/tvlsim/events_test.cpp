// Events: what readers see of an event, and delivery to registered callbacks
// on the simulator's threads.
#include "server_support.h"
#include "sim_support.h"

#include <map>
#include <vector>

namespace {

using simtest::SimTest;

// Both ids are registered as VMs only by DeliveryTest's SetUp; EventReadTest adds no VMs, so
// naming kOtherVm there is refused with TVL_ERR_VM_UUID_NOT_FOUND.
const char kVm[] = "{0a0b0c0d-1111-2222-3333-444455556666}";
const char kOtherVm[] = "{99999999-1111-2222-3333-444455556666}";

// Builds events straight from a TvlSimEvent description through the control API and reads them
// back through the SDK readers.
class EventReadTest : public SimTest {
 protected:
  // A creation failure is reported with EXPECT rather than ASSERT, so the test keeps running and
  // gets a null handle back.
  TVL_HANDLE make(const TvlSimEvent& spec) {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(ctl.CreateEvent(&spec, &h), 0);
    return h;
  }
  // Each call hands out a parameter handle that the caller frees, which every use in this file
  // does once it has read it.
  TVL_HANDLE param(TVL_HANDLE event, TVL_UINT32 i) {
    TVL_HANDLE p = nullptr;
    EXPECT_EQ(sdk.TvlEvent_GetParam(event, i, &p), 0);
    return p;
  }
};

// Every header field set in the description comes back through its own SDK reader; the reads that
// have no data are refused and write nothing.
TEST_F(EventReadTest, HeaderFieldsReadBack) {
  TvlSimEvent spec{};
  spec.type = TET_VM_MIGRATE_STARTED;
  spec.errCode = TVL_ERR_VM_WRONG_STATE;
  spec.briefText = "Brief";
  spec.fullText = "Full text";
  spec.issuerId = "{12345678-1234-1234-1234-123456789abc}";
  spec.issuerType = TIE_VIRTUAL_MACHINE;
  spec.answerRequired = 1;
  TVL_HANDLE ev = make(spec);

  TVL_EVENT_TYPE type = 0;
  ASSERT_EQ(sdk.TvlEvent_GetType(ev, &type), 0);
  EXPECT_EQ(type, TET_VM_MIGRATE_STARTED);
  TVL_RESULT code = 0;
  ASSERT_EQ(sdk.TvlEvent_GetErrCode(ev, &code), 0);
  EXPECT_EQ(code, TVL_ERR_VM_WRONG_STATE);
  // The first flag picks the brief text (1) or the full text (0) of the same event.
  EXPECT_EQ(text(sdk.TvlEvent_GetErrString, ev, TVL_BOOL(1), TVL_BOOL(0)), "Brief");
  EXPECT_EQ(text(sdk.TvlEvent_GetErrString, ev, TVL_BOOL(0), TVL_BOOL(0)), "Full text");
  EXPECT_EQ(text(sdk.TvlEvent_GetIssuerId, ev), "{12345678-1234-1234-1234-123456789abc}");
  TVL_BOOL flag = 0;
  ASSERT_EQ(sdk.TvlEvent_IsAnswerRequired(ev, &flag), 0);
  EXPECT_EQ(flag, 1u);
  // The same flag variable is reused: an event that requires an answer reads back as one that
  // cannot be ignored.
  ASSERT_EQ(sdk.TvlEvent_CanBeIgnored(ev, &flag), 0);
  EXPECT_EQ(flag, 0u);
  TVL_EVENT_ISSUER_TYPE issuer = 0;
  ASSERT_EQ(sdk.TvlEvent_GetIssuerType(ev, &issuer), 0);
  EXPECT_EQ(issuer, TIE_VIRTUAL_MACHINE);
  // The count starts at 9, so reading back 0 shows the call really wrote it.
  TVL_UINT32 count = 9;
  ASSERT_EQ(sdk.TvlEvent_GetParamsCount(ev, &count), 0);
  EXPECT_EQ(count, 0u);

  // The three refusals below all leave this null, which is checked once after the last of them.
  TVL_HANDLE none = nullptr;
  EXPECT_EQ(sdk.TvlEvent_GetJob(ev, &none), TVL_ERR_NO_DATA);
  EXPECT_EQ(sdk.TvlEvent_GetVm(ev, &none), TVL_ERR_NO_DATA);
  EXPECT_EQ(sdk.TvlEvent_GetServer(ev, &none), TVL_ERR_NO_DATA) << "a created event reached no session";
  EXPECT_EQ(none, nullptr);
  // Index 0 on an event with no parameters is an invalid argument, not TVL_ERR_NO_DATA.
  EXPECT_EQ(sdk.TvlEvent_GetParam(ev, 0, &none), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(ev);
}

// With only the error code set, the brief text falls back to the code's description, and the
// issuer id is still filled in as a 38-character braced id.
TEST_F(EventReadTest, MessageDefaultsToTheDescriptionOfTheCodeAndIssuerToTheServer) {
  TvlSimEvent spec{};
  spec.errCode = TVL_ERR_TIMEOUT;
  TVL_HANDLE ev = make(spec);
  EXPECT_EQ(text(sdk.TvlEvent_GetErrString, ev, TVL_BOOL(1), TVL_BOOL(0)), "Operation timed out.");
  const std::string issuer = text(sdk.TvlEvent_GetIssuerId, ev);
  EXPECT_EQ(issuer.size(), 38u);
  EXPECT_EQ(issuer.front(), '{');
  EXPECT_EQ(issuer.back(), '}');
  sdk.TvlHandle_Free(ev);
}

// Each parameter kind reads back its name, its kind and its text, and the typed readers work on
// the kinds they fit; kinds outside the enumeration (42, -3) are kept as they were given.
TEST_F(EventReadTest, ParametersOfEveryKindReadByIndexAndName) {
  TvlSimEvent inner{};
  inner.type = TET_NESTED_MESSAGE;
  inner.errCode = TVL_ERR_CUSTOM_MESSAGE;
  TVL_HANDLE nested = make(inner);
  // The embedded zero byte is why the buffer is compared with explicit lengths rather than as a C
  // string.
  const char bytes[] = {1, 0, 2, 3};
  // 4000000000 does not fit an int32, so reading it back checks the unsigned path; the boolean is
  // given as 2 and reads as true and 1.
  const TvlSimEventParam params[] = {
      {"u32", TPFD_UINT32, nullptr, 4000000000LL, nullptr, nullptr, 0},
      {"str", TPFD_STRING, "hello", 0, nullptr, nullptr, 0},
      {"i32", TPFD_INT32, nullptr, -5, nullptr, nullptr, 0},
      {"cdata", TPFD_CDATA, "<x>&</x>", 0, nullptr, nullptr, 0},
      {"bool", TPFD_BOOLEAN, nullptr, 2, nullptr, nullptr, 0},
      {"obj", TPFD_HANDLE, nullptr, 0, nested, nullptr, 0},
      {"enum", TPFD_ENUMERATION, nullptr, 6, nullptr, nullptr, 0},
      {"u64", TPFD_UINT64, nullptr, 1LL << 40, nullptr, nullptr, 0},
      {"bin", TPFD_BINARY, nullptr, 0, nullptr, bytes, sizeof bytes},
      {"odd", 42, "strange", 0, nullptr, nullptr, 0},
      {"negative", -3, "minus", 0, nullptr, nullptr, 0},
  };
  TvlSimEvent spec{};
  spec.type = TET_JOB_MESSAGE;
  spec.params = params;
  spec.paramCount = sizeof params / sizeof params[0];
  TVL_HANDLE ev = make(spec);
  // Freeing the creator's reference here shows that the handle parameter keeps the nested event
  // alive until the event goes.
  sdk.TvlHandle_Free(nested);  // the parameter keeps the nested event

  TVL_UINT32 count = 0;
  ASSERT_EQ(sdk.TvlEvent_GetParamsCount(ev, &count), 0);
  ASSERT_EQ(count, spec.paramCount);
  // Expected text by index: the handle kind reads as an empty string, and the binary entry is
  // skipped in the loop because it is checked through GetBuffer.
  const char* asText[] = {"4000000000", "hello", "-5", "<x>&</x>", "true", "", "6",
                          "1099511627776", "(binary)", "strange", "minus"};
  for (TVL_UINT32 i = 0; i < count; ++i) {
    SCOPED_TRACE(params[i].name);
    TVL_HANDLE p = param(ev, i);
    EXPECT_EQ(text(sdk.TvlEvtPrm_GetName, p), params[i].name);
    // Starts at -100 so that a kind left unwritten cannot match any kind in the table.
    TVL_PARAM_FIELD_DATA_TYPE kind = -100;
    ASSERT_EQ(sdk.TvlEvtPrm_GetType(p, &kind), 0);
    EXPECT_EQ(kind, params[i].kind);
    if (params[i].kind != TPFD_BINARY) {
      EXPECT_EQ(text(sdk.TvlEvtPrm_ToString, p), asText[i]);
    }
    TVL_HANDLE h = nullptr;
    // ToHandle succeeds only for the handle kind; for the others h stays null and the block below
    // is skipped.
    EXPECT_EQ(sdk.TvlEvtPrm_ToHandle(p, &h) == 0, params[i].kind == TPFD_HANDLE);
    if (h) {
      // The handle returned is the nested event's own handle value with one more reference, which
      // is given back just below.
      EXPECT_EQ(h, nested) << "the nested event kept its raw value";
      TVL_EVENT_TYPE t = 0;
      sdk.TvlEvent_GetType(h, &t);
      EXPECT_EQ(t, TET_NESTED_MESSAGE);
      sdk.TvlHandle_Free(h);
    }
    sdk.TvlHandle_Free(p);
  }

  // Typed readers, each on the parameter of its kind.
  const auto read = [&](TVL_UINT32 index, auto reader, auto expected) {
    // The out value takes the type of `expected`, so one generic lambda covers the uint32, int32,
    // bool and uint64 readers.
    TVL_HANDLE prm = param(ev, index);
    decltype(expected) value{};
    EXPECT_EQ(reader(prm, &value), 0) << index;
    EXPECT_EQ(value, expected) << index;
    sdk.TvlHandle_Free(prm);
  };
  read(0, sdk.TvlEvtPrm_ToUint32, TVL_UINT32(4000000000u));
  read(2, sdk.TvlEvtPrm_ToInt32, TVL_INT32(-5));
  read(4, sdk.TvlEvtPrm_ToBoolean, TVL_BOOL(1));
  // The enumeration parameter is read through the int32 reader.
  read(6, sdk.TvlEvtPrm_ToInt32, TVL_INT32(6));
  read(7, sdk.TvlEvtPrm_ToUint64, TVL_UINT64(1) << 40);

  // Strings are not numbers; CDATA reads as CDATA.
  TVL_HANDLE p = param(ev, 1);
  // A string parameter refuses the numeric reader even though it has text.
  TVL_UINT32 u = 0;
  EXPECT_EQ(sdk.TvlEvtPrm_ToUint32(p, &u), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(p);
  p = param(ev, 3);
  EXPECT_EQ(text(sdk.TvlEvtPrm_ToCData, p), "<x>&</x>");
  sdk.TvlHandle_Free(p);

  // A buffer in two steps.
  p = param(ev, 8);
  // Two-step read: a null buffer only reports the size, a buffer of exactly that size gets the
  // bytes, and a length of 1 is too small and gives TVL_ERR_BUFFER_OVERRUN.
  TVL_UINT32 len = 0;
  ASSERT_EQ(sdk.TvlEvtPrm_GetBuffer(p, nullptr, &len), 0);
  ASSERT_EQ(len, sizeof bytes);
  std::vector<char> buf(len);
  ASSERT_EQ(sdk.TvlEvtPrm_GetBuffer(p, buf.data(), &len), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(bytes, sizeof bytes));
  len = 1;
  EXPECT_EQ(sdk.TvlEvtPrm_GetBuffer(p, buf.data(), &len), TVL_ERR_BUFFER_OVERRUN);
  sdk.TvlHandle_Free(p);

  // By name; the same parameter object under the same raw value.
  TVL_HANDLE byName = nullptr, byIndex = param(ev, 9);
  // Lookup by name returns the same handle value as lookup by index 9, so the two references are
  // freed separately.
  ASSERT_EQ(sdk.TvlEvent_GetParamByName(ev, "odd", &byName), 0);
  EXPECT_EQ(byName, byIndex);
  EXPECT_EQ(sdk.TvlEvent_GetParamByName(ev, "absent", &p), TVL_ERR_NO_DATA);
  sdk.TvlHandle_Free(byName);
  sdk.TvlHandle_Free(byIndex);
  sdk.TvlHandle_Free(ev);
  // Every parameter, nested and event handle taken above has been given back.
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

// An unknown server, an unknown VM uuid and a handle parameter naming no live handle are each
// refused with their own code, and no handle is written.
TEST_F(EventReadTest, BadDescriptionsAreRefused) {
  TvlSimEvent spec{};
  spec.server = "nowhere";
  TVL_HANDLE h = nullptr;
  EXPECT_EQ(ctl.CreateEvent(&spec, &h), TVL_ERR_INVALID_ARG);
  spec.server = nullptr;
  spec.vmUuid = kOtherVm;
  EXPECT_EQ(ctl.CreateEvent(&spec, &h), TVL_ERR_VM_UUID_NOT_FOUND);
  spec.vmUuid = nullptr;
  const TvlSimEventParam dangling = {"h", TPFD_HANDLE, nullptr, 0, reinterpret_cast<TVL_HANDLE>(0x50), nullptr, 0};
  spec.params = &dangling;
  spec.paramCount = 1;
  EXPECT_EQ(ctl.CreateEvent(&spec, &h), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(h, nullptr);
}

// Records deliveries; frees each event after reading who it was for.
struct Recorder {
  // Keeps both API pointers so the static callback can reach them through its data pointer.
  Recorder(simtest::Sdk* s, tvlsim::Control* c) : sdk(s), ctl(c) {}
  simtest::Sdk* sdk;
  // Guards the containers below, since the callback can run on several simulator threads at once;
  // byType, for example, is filled by 8 emitting threads in
  // ManyEmittersEachDeliveryOneReferenceGivenBack.
  std::mutex mutex;
  std::map<TVL_EVENT_TYPE, int> byType;
  std::vector<TVL_HANDLE> servers, vms;
  // The event's reference count as the callback entered, one entry per delivery.
  std::vector<uint32_t> refsOnEntry;
  tvlsim::Control* ctl;

  // Reads the reference count before making any SDK call of its own on the event, records what the
  // event names, then gives back every handle it got, the event last.
  static TVL_RESULT callback(TVL_HANDLE event, void* data) {
    auto* r = static_cast<Recorder*>(data);
    const uint32_t refs = r->ctl->GetHandleRefs(event);
    TVL_EVENT_TYPE type = 0;
    r->sdk->TvlEvent_GetType(event, &type);
    TVL_HANDLE server = nullptr, vm = nullptr;
    r->sdk->TvlEvent_GetServer(event, &server);
    r->sdk->TvlEvent_GetVm(event, &vm);
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      ++r->byType[type];
      r->servers.push_back(server);
      r->vms.push_back(vm);
      r->refsOnEntry.push_back(refs);
    }
    // server and vm stay null when the event names none, so only the handles actually handed out
    // are freed.
    if (server)
      r->sdk->TvlHandle_Free(server);
    if (vm)
      r->sdk->TvlHandle_Free(vm);
    r->sdk->TvlHandle_Free(event);
    return 0;
  }
};

// Each test starts with both VMs added to the local server (null server name).
class DeliveryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(ctl.AddVm(nullptr, kVm, "vm"), 0);
    ASSERT_EQ(ctl.AddVm(nullptr, kOtherVm, "other"), 0);
  }
  // Emits threads × each events (8 × 250 gives 2000) and waits until the simulator is idle, so
  // every delivery has finished before the caller checks the recorders.
  void emit(TVL_EVENT_TYPE type, const char* vm = nullptr, const char* server = nullptr, uint32_t threads = 1,
            uint32_t each = 1) {
    TvlSimEvent spec{};
    spec.type = type;
    spec.vmUuid = vm;
    spec.server = server;
    ASSERT_EQ(ctl.EmitEvent(&spec, threads, each), 0);
    ASSERT_EQ(ctl.WaitIdle(10000), 0);
  }
  // The default recorder, which most tests register on their first session.
  Recorder recorder{&sdk, &ctl};
};

// Three events: a server alert and a crash of kVm, both reaching the VM handler's VM, and a
// migration of the other VM.
TEST_F(DeliveryTest, SessionHandlersSeeAllEventsOfTheirServerAndVmHandlersThoseOfTheirVm) {
  TVL_HANDLE session = openSession();
  TVL_HANDLE vm = nullptr;
  ASSERT_EQ(ctl.GetVm(session, kVm, &vm), 0);
  Recorder vmRecorder{&sdk, &ctl};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Recorder::callback, &recorder), 0);
  ASSERT_EQ(sdk.TvlVm_RegEventHandler(vm, &Recorder::callback, &vmRecorder), 0);

  emit(TET_SERVER_ALERT);
  emit(TET_VM_CRASHED, kVm);
  emit(TET_VM_MIGRATE_STARTED, kOtherVm);

  EXPECT_EQ(recorder.byType, (std::map<TVL_EVENT_TYPE, int>{
                                 {TET_SERVER_ALERT, 1}, {TET_VM_CRASHED, 1}, {TET_VM_MIGRATE_STARTED, 1}}));
  EXPECT_EQ(vmRecorder.byType, (std::map<TVL_EVENT_TYPE, int>{{TET_VM_CRASHED, 1}}));
  ASSERT_EQ(vmRecorder.vms.size(), 1u);
  // The event names the VM by the same handle value GetVm gave this session.
  EXPECT_EQ(vmRecorder.vms[0], vm) << "the event names the VM by the handle its session holds";
  EXPECT_EQ(vmRecorder.servers[0], session);
  for (TVL_HANDLE s : recorder.servers)
    EXPECT_EQ(s, session);

  EXPECT_EQ(sdk.TvlVm_UnregEventHandler(vm, &Recorder::callback, &vmRecorder), 0);
  // A second unregistration of the same pair finds no registration and returns
  // TVL_ERR_INVALID_ARG.
  EXPECT_EQ(sdk.TvlVm_UnregEventHandler(vm, &Recorder::callback, &vmRecorder), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(sdk.TvlSrv_UnregEventHandler(session, &Recorder::callback, &recorder), 0);
  emit(TET_VM_CRASHED, kVm);
  // Both handlers are gone, so the crash emitted after them adds no new type and no new count.
  EXPECT_EQ(recorder.byType.size(), 3u) << "nothing after unregistration";
  EXPECT_EQ(vmRecorder.byType[TET_VM_CRASHED], 1);
  sdk.TvlHandle_Free(vm);
  sdk.TvlHandle_Free(session);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

// A power action's events (its progress sent together when the job is not
// paced) reach every session's handler and the VM's handler, each as its own
// session's event naming that session's VM object; the job's progress only
// reaches the session that started it.
TEST_F(DeliveryTest, APowerActionsEventsReachEverySessionAsItsOwn) {
  // Two sessions on the same local server, each with its own VM handle for kVm.
  TVL_HANDLE first = openSession(), second = openSession();
  TVL_HANDLE vmOfFirst = nullptr, vmOfSecond = nullptr;
  ASSERT_EQ(ctl.GetVm(first, kVm, &vmOfFirst), 0);
  ASSERT_EQ(ctl.GetVm(second, kVm, &vmOfSecond), 0);
  Recorder secondRecorder{&sdk, &ctl}, vmRecorder{&sdk, &ctl};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(first, &Recorder::callback, &recorder), 0);
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(second, &Recorder::callback, &secondRecorder), 0);
  ASSERT_EQ(sdk.TvlVm_RegEventHandler(vmOfSecond, &Recorder::callback, &vmRecorder), 0);

  // The VM is started through the first session, so only that session starts the job whose
  // progress it receives.
  TVL_HANDLE job = SIMFN(TvlVm_Start)(vmOfFirst);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  sdk.TvlHandle_Free(job);
  ASSERT_EQ(ctl.WaitIdle(10000), 0);

  // Each receiver sees two state changes and one started event; the first session also sees the
  // job's 10 progress messages.
  const std::map<TVL_EVENT_TYPE, int> seen{{TET_VM_STATE_CHANGED, 2}, {TET_VM_STARTED, 1}};
  std::map<TVL_EVENT_TYPE, int> seenWithProgress = seen;
  seenWithProgress[TET_JOB_MESSAGE] = 10;
  const struct {
    Recorder* recorder;
    TVL_HANDLE session, vm;
    const std::map<TVL_EVENT_TYPE, int>& expected;
  } receivers[] = {{&recorder, first, vmOfFirst, seenWithProgress},
                   {&secondRecorder, second, vmOfSecond, seen},
                   {&vmRecorder, second, vmOfSecond, seen}};
  // Every event a receiver got names its own session and that session's VM handle, not the other
  // session's.
  for (const auto& r : receivers) {
    EXPECT_EQ(r.recorder->byType, r.expected);
    for (TVL_HANDLE s : r.recorder->servers)
      EXPECT_EQ(s, r.session);
    for (TVL_HANDLE v : r.recorder->vms)
      EXPECT_EQ(v, r.vm);
  }

  sdk.TvlVm_UnregEventHandler(vmOfSecond, &Recorder::callback, &vmRecorder);
  sdk.TvlSrv_UnregEventHandler(first, &Recorder::callback, &recorder);
  sdk.TvlSrv_UnregEventHandler(second, &Recorder::callback, &secondRecorder);
  sdk.TvlHandle_Free(vmOfFirst);
  sdk.TvlHandle_Free(vmOfSecond);
  sdk.TvlHandle_Free(first);
  sdk.TvlHandle_Free(second);
}

// Records each VM's job progress as its handler sees it. The first progress
// of a VM holds its delivery thread until another VM's progress arrives, so
// the other deliveries of the held job would overtake it if they could run.
struct ProgressByJob {
  // The progress callback is registered once for a session that starts two VMs.
  explicit ProgressByJob(simtest::Sdk* s) : sdk(s) {}
  simtest::Sdk* sdk;
  std::mutex mutex;
  std::condition_variable cv;
  // Keyed by the VM handle that the event names, so each job's progress is kept in its own list.
  std::map<TVL_HANDLE, std::vector<TVL_UINT32>> percents;  // by the event's VM
  std::map<TVL_HANDLE, int> inside, maxInside;
  bool otherJobMetHeld = false;

  static TVL_RESULT callback(TVL_HANDLE event, void* data) {
    auto* self = static_cast<ProgressByJob*>(data);
    TVL_EVENT_TYPE type = 0;
    TVL_HANDLE vm = nullptr, param = nullptr;
    TVL_UINT32 percent = 0;
    if (self->sdk->TvlEvent_GetType(event, &type) == 0 && type == TET_JOB_MESSAGE &&
        self->sdk->TvlEvent_GetVm(event, &vm) == 0 &&
        self->sdk->TvlEvent_GetParamByName(event, "progress", &param) == 0) {
      self->sdk->TvlEvtPrm_ToUint32(param, &percent);
      self->sdk->TvlHandle_Free(param);
      std::unique_lock<std::mutex> lock(self->mutex);
      // The first progress of a VM waits until a second VM has any progress, holding this delivery
      // thread and, if per-job order is kept, that job's later progress too.
      const bool first = self->percents[vm].empty();
      self->percents[vm].push_back(percent);
      // inside counts that VM's deliveries running at this moment; a maximum of 1 shows its
      // deliveries never overlapped.
      self->maxInside[vm] = std::max(self->maxInside[vm], ++self->inside[vm]);
      // Set when another VM's delivery is in progress while this one runs, proving two jobs'
      // progress ran side by side.
      for (const auto& [other, n] : self->inside)
        if (other != vm && n > 0)
          self->otherJobMetHeld = true;
      self->cv.notify_all();
      if (first)  // bounded, so a hub that serialises all deliveries fails instead of hanging
        self->cv.wait_for(lock, std::chrono::seconds(10), [&] { return self->percents.size() > 1; });
      // Decremented under the lock before the VM handle is given back outside it.
      --self->inside[vm];
      lock.unlock();
      self->sdk->TvlHandle_Free(vm);
    }
    // The event is freed on every path, including events that are not job progress.
    self->sdk->TvlHandle_Free(event);
    return 0;
  }
};

// Two VMs started from one session: each job's progress reaches the one
// registration in the order it was sent, one delivery at a time, while the
// other job's progress is delivered beside it.
TEST_F(DeliveryTest, AJobsProgressReachesARegistrationInOrderBesideOtherJobs) {
  // VMs of this test alone: stopped, whatever the others left running.
  const char* const uuids[2] = {"{5e0a0001-1111-2222-3333-444455556666}", "{5e0a0002-1111-2222-3333-444455556666}"};
  // Fresh VMs named by their own uuids, so the start jobs do not depend on VM states other tests
  // left.
  TVL_HANDLE session = openSession();
  TVL_HANDLE vms[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ctl.AddVm(nullptr, uuids[i], uuids[i]), 0);
    ASSERT_EQ(ctl.GetVm(session, uuids[i], &vms[i]), 0);
  }
  ProgressByJob progress{&sdk};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &ProgressByJob::callback, &progress), 0);

  // Both jobs are started before either is waited on, so their progress can overlap.
  TVL_HANDLE jobs[2] = {SIMFN(TvlVm_Start)(vms[0]), SIMFN(TvlVm_Start)(vms[1])};
  for (TVL_HANDLE job : jobs) {
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    TVL_RESULT ret = -1;
    EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
    EXPECT_EQ(ret, 0);
    sdk.TvlHandle_Free(job);
  }
  // Waiting for idle before unregistering ensures every queued progress has been delivered before
  // the checks below.
  ASSERT_EQ(ctl.WaitIdle(20000), 0);
  sdk.TvlSrv_UnregEventHandler(session, &ProgressByJob::callback, &progress);

  // Ten reports per job, 10 to 100 in steps of 10, expected in exactly this order.
  const std::vector<TVL_UINT32> steps{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  for (TVL_HANDLE vm : vms) {
    EXPECT_EQ(progress.percents[vm], steps) << "one job's progress in sent order";
    EXPECT_EQ(progress.maxInside[vm], 1) << "one job's deliveries one at a time";
  }
  EXPECT_TRUE(progress.otherJobMetHeld) << "another job's progress ran beside a held one";
  for (TVL_HANDLE vm : vms)
    sdk.TvlHandle_Free(vm);
  sdk.TvlHandle_Free(session);
}

// An alert emitted on the peer server reaches the peer session's handler and not the local one's.
TEST_F(DeliveryTest, EventsStayOnTheirServer) {
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  TVL_HANDLE local = openSession();
  TVL_HANDLE peer = openSession("peer");
  Recorder peerRecorder{&sdk, &ctl};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(local, &Recorder::callback, &recorder), 0);
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(peer, &Recorder::callback, &peerRecorder), 0);
  emit(TET_SERVER_ALERT, nullptr, "peer");
  EXPECT_TRUE(recorder.byType.empty());
  EXPECT_EQ(peerRecorder.byType[TET_SERVER_ALERT], 1);
  sdk.TvlSrv_UnregEventHandler(local, &Recorder::callback, &recorder);
  sdk.TvlSrv_UnregEventHandler(peer, &Recorder::callback, &peerRecorder);
  sdk.TvlHandle_Free(local);
  sdk.TvlHandle_Free(peer);
}

// spec.session narrows delivery to the second session: three emitted alerts reach it and none
// reaches the first.
TEST_F(DeliveryTest, AnEventForOneSessionReachesOnlyThatSession) {
  TVL_HANDLE first = openSession(), second = openSession();
  Recorder secondRecorder{&sdk, &ctl};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(first, &Recorder::callback, &recorder), 0);
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(second, &Recorder::callback, &secondRecorder), 0);
  TvlSimEvent spec{};
  spec.type = TET_SERVER_ALERT;
  spec.session = second;
  spec.vmUuid = kVm;
  ASSERT_EQ(ctl.EmitEvent(&spec, 1, 3), 0);
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_TRUE(recorder.byType.empty());
  EXPECT_EQ(secondRecorder.byType[TET_SERVER_ALERT], 3);

  // A created event names the session as its server, and that session's VM.
  TVL_HANDLE ev = nullptr, server = nullptr, vm = nullptr, expectedVm = nullptr;
  // The same description is reused for CreateEvent; the event's server is the second session and
  // its VM is the handle GetVm returns for that session.
  ASSERT_EQ(ctl.CreateEvent(&spec, &ev), 0);
  ASSERT_EQ(sdk.TvlEvent_GetServer(ev, &server), 0);
  EXPECT_EQ(server, second);
  ASSERT_EQ(sdk.TvlEvent_GetVm(ev, &vm), 0);
  ASSERT_EQ(ctl.GetVm(second, kVm, &expectedVm), 0);
  EXPECT_EQ(vm, expectedVm);
  // Naming another server while keeping a session of the local server makes the description
  // contradict itself, so it is refused.
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  spec.server = "peer";
  TVL_HANDLE refused = nullptr;
  EXPECT_EQ(ctl.CreateEvent(&spec, &refused), TVL_ERR_INVALID_ARG) << "the session is not on that server";

  // vm and expectedVm are the same handle value with one reference each, so freeing both gives
  // back both references.
  for (TVL_HANDLE h : {ev, server, vm, expectedVm})
    sdk.TvlHandle_Free(h);
  sdk.TvlSrv_UnregEventHandler(first, &Recorder::callback, &recorder);
  sdk.TvlSrv_UnregEventHandler(second, &Recorder::callback, &secondRecorder);
  sdk.TvlHandle_Free(first);
  sdk.TvlHandle_Free(second);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

// Checks the handle's type before the callback: a null callback is an invalid argument, a session
// given to the VM registration is an invalid handle, and unregistering what was never registered
// is an invalid argument.
TEST_F(DeliveryTest, RegistrationNeedsALiveHandleOfTheRightTypeAndACallback) {
  TVL_HANDLE session = openSession();
  EXPECT_EQ(sdk.TvlSrv_RegEventHandler(session, nullptr, &recorder), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(sdk.TvlVm_RegEventHandler(session, &Recorder::callback, &recorder), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(sdk.TvlSrv_UnregEventHandler(session, &Recorder::callback, &recorder), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(session);
  // Once the session is freed, registration on it is refused as an invalid handle.
  EXPECT_EQ(sdk.TvlSrv_RegEventHandler(session, &Recorder::callback, &recorder), TVL_ERR_INVALID_HANDLE);
}

TEST_F(DeliveryTest, ManyEmittersEachDeliveryOneReferenceGivenBack) {
  TVL_HANDLE session = openSession();
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Recorder::callback, &recorder), 0);
  // Registering the same callback and data twice leaves one registration, so the 8 × 250 events
  // make 2000 deliveries, not 4000.
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Recorder::callback, &recorder), 0) << "a repeat is one registration";
  const uint64_t before = ctl.GetDeliveryCount();
  emit(TET_VM_PERFSTATS, nullptr, nullptr, 8, 250);
  EXPECT_EQ(ctl.GetDeliveryCount() - before, 2000u);
  EXPECT_EQ(recorder.byType[TET_VM_PERFSTATS], 2000);
  // Each delivery enters with exactly one reference, which the callback gives back, so no event
  // handle is left afterwards.
  for (uint32_t refs : recorder.refsOnEntry)
    ASSERT_EQ(refs, 1u);
  EXPECT_EQ(ctl.GetLiveHandles(THT_EVENT), 0u);
  sdk.TvlSrv_UnregEventHandler(session, &Recorder::callback, &recorder);
  sdk.TvlHandle_Free(session);
}

}  // namespace
