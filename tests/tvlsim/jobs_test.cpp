// Jobs and results: scripted outcomes, wait time-outs, failed jobs' error
// events, and progress events that name their job.
#include "sim_support.h"

#include <set>
#include <vector>

namespace {

using simtest::SimTest;

class JobsTest : public SimTest {
 protected:
  // Starts a scripted job through the control interface and returns its handle, which the caller
  // frees. It uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a
  // function that returns a value. If the start fails, the returned handle stays nullptr.
  TVL_HANDLE start(const TvlSimJobScript& script, TVL_HANDLE session = nullptr) {
    TVL_HANDLE job = nullptr;
    EXPECT_EQ(ctl.StartJob(session, &script, &job), 0);
    return job;
  }
  // Fetches the job's result object in the same way: a failure is recorded and nullptr comes back.
  // The caller frees the result.
  TVL_HANDLE result(TVL_HANDLE job) {
    TVL_HANDLE r = nullptr;
    EXPECT_EQ(sdk.TvlJob_GetResult(job, &r), 0);
    return r;
  }
};

// The script carries one object and two texts. The result lists the object first at index 0 and
// the texts after it at 1 and 2, which is why the count is 3.
TEST_F(JobsTest, SucceededJobYieldsItsObjectsAndTexts) {
  TVL_HANDLE list = nullptr;
  // The list is only an object for the job to hand back. The test owns it and frees it at the end.
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  const char* texts[] = {"alpha", "beta"};
  TvlSimJobScript script{};
  script.durationMs = 20;
  script.resultTexts = texts;
  script.resultTextCount = 2;
  script.resultHandles = &list;
  script.resultHandleCount = 1;
  TVL_HANDLE job = start(script);

  TVL_HANDLE_TYPE type = 0;
  ASSERT_EQ(sdk.TvlHandle_GetType(job, &type), 0);
  EXPECT_EQ(type, THT_JOB);
  ASSERT_EQ(sdk.TvlJob_Wait(job, TVL_WAIT_INFINITE), 0);
  TVL_JOB_STATUS status = 0;
  ASSERT_EQ(sdk.TvlJob_GetStatus(job, &status), 0);
  EXPECT_EQ(status, 0xd0000002u);
  TVL_RESULT ret = -1;
  ASSERT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
  EXPECT_EQ(ret, 0);
  TVL_UINT32 progress = 0;
  ASSERT_EQ(sdk.TvlJob_GetProgress(job, &progress), 0);
  // A finished job reports progress 100.
  EXPECT_EQ(progress, 100u);
  TVL_HANDLE error = nullptr;
  // A succeeded job carries no error object.
  EXPECT_EQ(sdk.TvlJob_GetError(job, &error), TVL_ERR_NO_DATA);

  TVL_HANDLE res = result(job);
  TVL_UINT32 count = 0;
  ASSERT_EQ(sdk.TvlResult_GetParamsCount(res, &count), 0);
  EXPECT_EQ(count, 3u);
  TVL_HANDLE first = nullptr;
  ASSERT_EQ(sdk.TvlResult_GetParam(res, &first), 0);
  // `first` and `list` are the same raw value, yet both are freed below. The result therefore
  // hands out a reference of its own, not the test's.
  EXPECT_EQ(first, list) << "the result hands out the object under its own raw value";
  EXPECT_EQ(text(sdk.TvlResult_GetParamByIndexAsString, res, 1u), "alpha");
  EXPECT_EQ(text(sdk.TvlResult_GetParamByIndexAsString, res, 2u), "beta");
  TVL_HANDLE none = nullptr;
  // Index 1 holds a text, so the object getter refuses it; index 3 is one past the last of three
  // params. Neither call writes `none`.
  EXPECT_EQ(sdk.TvlResult_GetParamByIndex(res, 1, &none), TVL_ERR_INVALID_ARG) << "a text is no object";
  EXPECT_EQ(sdk.TvlResult_GetParamByIndex(res, 3, &none), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(none, nullptr);
  TVL_UINT32 len = 0;
  // Even the size query with a null buffer is refused, because param 0 is an object, not a text.
  EXPECT_EQ(sdk.TvlResult_GetParamAsString(res, nullptr, &len), TVL_ERR_INVALID_ARG) << "param 0 is an object";

  // Each Free gives back one reference, including two on the same raw value. A live-handle count
  // of zero afterwards shows that nothing taken in the test was kept.
  for (TVL_HANDLE h : {first, res, job, list})
    EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(JobsTest, WaitTimesOutOnARunningJobAndWaitsWithoutLimitOnRequest) {
  TvlSimJobScript slow{};
  slow.durationMs = 60000;
  TVL_HANDLE job = start(slow);
  // A zero time-out only polls. Thirty milliseconds is far short of the scripted 60 000 ms, so
  // both waits time out.
  EXPECT_EQ(sdk.TvlJob_Wait(job, 0), TVL_ERR_TIMEOUT);
  EXPECT_EQ(sdk.TvlJob_Wait(job, 30), TVL_ERR_TIMEOUT);
  TVL_JOB_STATUS status = 0;
  ASSERT_EQ(sdk.TvlJob_GetStatus(job, &status), 0);
  EXPECT_NE(status, 0xd0000002u);
  TVL_RESULT ret = 1234;
  // While the job runs, neither the return code nor the result is available. `ret` keeps 1234, so
  // the out value is not written on this failure.
  EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), TVL_ERR_JOB_NOT_FINISHED);
  EXPECT_EQ(ret, 1234);
  TVL_HANDLE res = nullptr;
  EXPECT_EQ(sdk.TvlJob_GetResult(job, &res), TVL_ERR_JOB_NOT_FINISHED);
  // The still-running job is freed without waiting for it to end.
  sdk.TvlHandle_Free(job);

  TvlSimJobScript quick{};
  quick.durationMs = 50;
  job = start(quick);
  EXPECT_EQ(sdk.TvlJob_Wait(job, TVL_WAIT_INFINITE), 0);
  sdk.TvlHandle_Free(job);
}

// A job scripted with a non-zero retCode fails. Its result texts come back as event objects, and
// GetError gives an event with the code and either the scripted errorText or, when that is
// nullptr, a default message for the code.
TEST_F(JobsTest, FailedJobReportsItsErrorsAsEvents) {
  // Each case pairs the errorText put in the script with the message GetError is expected to show.
  // The second case shows the default message chosen when no text is given.
  struct Case {
    const char* errorText;
    const char* expectedMessage;
  } cases[] = {
      {"Configuration is inconsistent", "Configuration is inconsistent"},
      {nullptr, "The configuration of the virtual machine is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedMessage);
    const char* texts[] = {"disk 1 missing", "too many CPUs"};
    TvlSimJobScript script{};
    script.retCode = TVL_ERR_INVALID_VM_CONFIG;
    script.errorText = c.errorText;
    script.resultTexts = texts;
    script.resultTextCount = 2;
    TVL_HANDLE job = start(script);
    // Wait reports how the waiting went, not how the job ended; the outcome comes from GetRetCode
    // below.
    ASSERT_EQ(sdk.TvlJob_Wait(job, TVL_WAIT_INFINITE), 0) << "the wait succeeds; the job failed";
    TVL_RESULT ret = 0;
    ASSERT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
    EXPECT_EQ(ret, TVL_ERR_INVALID_VM_CONFIG);

    TVL_HANDLE res = result(job);
    TVL_UINT32 count = 0;
    ASSERT_EQ(sdk.TvlResult_GetParamsCount(res, &count), 0);
    // The failed job's result holds exactly its two texts, now as event objects, with no extra
    // entry.
    ASSERT_EQ(count, 2u);
    for (TVL_UINT32 i = 0; i < count; ++i) {
      TVL_HANDLE ev = nullptr;
      ASSERT_EQ(sdk.TvlResult_GetParamByIndex(res, i, &ev), 0);
      TVL_HANDLE_TYPE type = 0;
      sdk.TvlHandle_GetType(ev, &type);
      EXPECT_EQ(type, THT_EVENT);
      // The events keep the script's order: event i carries texts[i].
      EXPECT_EQ(text(sdk.TvlEvent_GetErrString, ev, TVL_BOOL(0), TVL_BOOL(0)), texts[i]);
      sdk.TvlHandle_Free(ev);
    }

    TVL_HANDLE error = nullptr;
    ASSERT_EQ(sdk.TvlJob_GetError(job, &error), 0);
    TVL_RESULT code = 0;
    ASSERT_EQ(sdk.TvlEvent_GetErrCode(error, &code), 0);
    EXPECT_EQ(code, TVL_ERR_INVALID_VM_CONFIG);
    EXPECT_EQ(text(sdk.TvlEvent_GetErrString, error, TVL_BOOL(0), TVL_BOOL(0)), c.expectedMessage);
    for (TVL_HANDLE h : {error, res, job})
      sdk.TvlHandle_Free(h);
  }
  // Checked after both cases, so every event taken by index and every error event has been freed.
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

// The default script sets no duration. The job still reaches TJS_FINISHED with no Wait on it, as
// the repeated status polls show.
TEST_F(JobsTest, AJobNobodyWaitsForStillRuns) {
  TvlSimJobScript script{};
  TVL_HANDLE job = start(script);
  EXPECT_TRUE(simtest::eventually([&] {
    TVL_JOB_STATUS status = 0;
    return sdk.TvlJob_GetStatus(job, &status) == 0 && status == TJS_FINISHED;
  }));
  sdk.TvlHandle_Free(job);
}

// Collects what progress events say about their job.
struct ProgressLog {
  // Guards the three collections: the callback appends under it, and the test reads them under it
  // once delivery is over.
  std::mutex mutex;
  std::vector<TVL_HANDLE> jobs;
  // A multiset, because only which percents arrived, with repeats counted, is checked, not the
  // order they came in.
  std::multiset<std::string> percents;
  std::vector<TVL_EVENT_TYPE> types;
  // Must be set before the callback is registered, since the callback dereferences it unguarded.
  simtest::Sdk* sdk = nullptr;
  // The event parameter read as the percent; the test sets it to match script.progressParamIndex.
  uint32_t paramIndex = 0;

  // Records each event's type, job and percent, then frees the event and job references it was
  // given. If the parameter is absent or ToString fails, the percent is recorded as "<missing>",
  // so the mismatch shows in the multiset comparison.
  static TVL_RESULT callback(TVL_HANDLE event, void* data) {
    auto* log = static_cast<ProgressLog*>(data);
    simtest::Sdk& sdk = *log->sdk;
    TVL_EVENT_TYPE type = 0;
    sdk.TvlEvent_GetType(event, &type);
    TVL_HANDLE job = nullptr;
    sdk.TvlEvent_GetJob(event, &job);
    TVL_HANDLE param = nullptr;
    std::string percent = "<missing>";
    if (sdk.TvlEvent_GetParam(event, log->paramIndex, &param) == 0) {
      char buf[16] = {};
      // An in/out length: the capacity of buf goes in.
      TVL_UINT32 len = sizeof buf;
      if (sdk.TvlEvtPrm_ToString(param, buf, &len) == 0)
        percent = buf;
      sdk.TvlHandle_Free(param);
    }
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      // Only the raw value is kept. The job reference is freed below, and the test compares values
      // without using them as handles.
      log->jobs.push_back(job);
      log->percents.insert(percent);
      log->types.push_back(type);
    }
    sdk.TvlHandle_Free(job);
    sdk.TvlHandle_Free(event);
    return 0;
  }
};

TEST_F(JobsTest, ProgressEventsNameTheJobWhoseHandleWasReturned) {
  // Runs once with the percent as parameter 0 and once as parameter 1.
  for (uint32_t paramIndex : {0u, 1u}) {
    SCOPED_TRACE(paramIndex);
    ProgressLog log;
    log.sdk = &sdk;
    log.paramIndex = paramIndex;
    TVL_HANDLE session = openSession();
    // `&log` is the callback's data, so the log must outlive the registration. It is unregistered
    // before it leaves scope at the end of each pass.
    ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &ProgressLog::callback, &log), 0);

    TvlSimJobScript script{};
    script.durationMs = 40;
    // Four events in even steps: k × 100 / 4 for k = 1..4 gives the expected 25, 50, 75 and 100.
    script.progressEvents = 4;
    script.progressEventType = TET_VM_BACKUP_PROGRESS;
    script.progressParamIndex = paramIndex;
    std::atomic<TVL_HANDLE> returned{nullptr};
    TVL_HANDLE job = start(script, session);
    returned = job;
    ASSERT_EQ(sdk.TvlJob_Wait(job, TVL_WAIT_INFINITE), 0);
    // The job ending does not mean its events were all delivered. Waiting for idle lets the last
    // callbacks run before the log is read.
    ASSERT_EQ(ctl.WaitIdle(10000), 0);

    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.jobs.size(), 4u);
    for (TVL_HANDLE j : log.jobs)
      EXPECT_EQ(j, returned.load());
    for (TVL_EVENT_TYPE t : log.types)
      EXPECT_EQ(t, TET_VM_BACKUP_PROGRESS);
    EXPECT_EQ(log.percents, (std::multiset<std::string>{"25", "50", "75", "100"}));
    EXPECT_EQ(sdk.TvlSrv_UnregEventHandler(session, &ProgressLog::callback, &log), 0);
    sdk.TvlHandle_Free(job);
    sdk.TvlHandle_Free(session);
  }
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u) << "every delivered reference was given back";
}

}  // namespace
