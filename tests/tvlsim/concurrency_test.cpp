// Races: reference counts under concurrent AddRef/Free, deliveries running at
// once, unregistration against running deliveries, waits that never depend
// on the event threads.
#include "sim_support.h"

#include <set>
#include <vector>

namespace {

using simtest::SimTest;

class RacesTest : public SimTest {
 protected:
  void runThreads(int n, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back(body, i);
    for (std::thread& t : threads)
      t.join();
  }
};

TEST_F(RacesTest, ReferenceCountsStayExactUnderConcurrentAddRefAndFree) {
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  runThreads(8, [&](int) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(sdk.TvlHandle_AddRef(list), 0);
      ASSERT_EQ(sdk.TvlHandle_Free(list), 0);
    }
  });
  EXPECT_EQ(ctl.GetHandleRefs(list), 1u);
  EXPECT_EQ(ctl.GetAddRefCount(list), 4000u);
  EXPECT_EQ(ctl.GetFreeCount(list), 4000u);

  // Eight references given back by eight threads at once: the object goes exactly once.
  for (int i = 0; i < 7; ++i)
    sdk.TvlHandle_AddRef(list);
  std::atomic<int> failures{0};
  runThreads(8, [&](int) { failures += sdk.TvlHandle_Free(list) != 0; });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(list), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

// The last free of a handle races calls on it from other threads (the list
// dies with it: the handle table holds its only owner): each call is served
// whole or refused, none reads the list once it is gone (the sanitizer
// builds tell), a call begun after the free returned is refused, and every
// refused call counts as one on a freed handle.
TEST_F(RacesTest, CallsRacingTheLastFreeAreServedWholeOrRefused) {
  const uint64_t freedBefore = ctl.GetFreedHandleCalls();
  int refusedInAll = 0;
  for (int round = 0; round < 100; ++round) {
    TVL_HANDLE list = nullptr;
    ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
    ASSERT_EQ(sdk.TvlStrList_AddItem(list, "first"), 0);
    ASSERT_EQ(sdk.TvlStrList_AddItem(list, "second"), 0);
    std::atomic<bool> freed{false};
    std::atomic<int> refused{0}, wrong{0};
    runThreads(4, [&](int i) {
      if (i == 0) {
        std::this_thread::yield();
        EXPECT_EQ(sdk.TvlHandle_Free(list), 0);
        freed = true;
        return;
      }
      for (int k = 0; k < 50; ++k) {
        const bool afterFree = freed.load();
        TVL_UINT32 count = 0;
        char item[16] = {};
        TVL_UINT32 length = sizeof item;
        const TVL_RESULT counted = sdk.TvlStrList_GetItemsCount(list, &count);
        const TVL_RESULT read = sdk.TvlStrList_GetItem(list, 1, item, &length);
        for (const TVL_RESULT r : {counted, read})
          refused += r == TVL_ERR_INVALID_HANDLE;
        const bool whole = counted == 0 ? count == 2 : counted == TVL_ERR_INVALID_HANDLE;
        const bool itemWhole = read == 0 ? std::string(item) == "second" : read == TVL_ERR_INVALID_HANDLE;
        wrong += !whole || !itemWhole || (afterFree && (counted == 0 || read == 0));
      }
    });
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    TVL_UINT32 count = 0;
    EXPECT_EQ(sdk.TvlStrList_GetItemsCount(list, &count), TVL_ERR_INVALID_HANDLE);
    refusedInAll += refused.load() + 1;
  }
  EXPECT_EQ(ctl.GetFreedHandleCalls() - freedBefore, static_cast<uint64_t>(refusedInAll));
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(RacesTest, HandlesMadeOnManyThreadsAreDistinct) {
  std::mutex mutex;
  std::set<TVL_HANDLE> seen;
  runThreads(8, [&](int) {
    for (int i = 0; i < 200; ++i) {
      TVL_HANDLE h = nullptr;
      ASSERT_EQ(sdk.TvlApi_CreateHandlesList(&h), 0);
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(seen.insert(h).second);
    }
  });
  EXPECT_EQ(ctl.GetLiveHandles(THT_HANDLES_LIST), 1600u);
  for (TVL_HANDLE h : seen)
    sdk.TvlHandle_Free(h);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(RacesTest, JobsStartedAndWaitedOnManyThreads) {
  runThreads(8, [&](int t) {
    for (int i = 0; i < 25; ++i) {
      TvlSimJobScript script{};
      script.durationMs = static_cast<uint32_t>((t + i) % 3);
      script.retCode = i % 2 ? TVL_ERR_FAILURE : 0;
      TVL_HANDLE job = nullptr;
      ASSERT_EQ(ctl.StartJob(nullptr, &script, &job), 0);
      ASSERT_EQ(sdk.TvlJob_Wait(job, TVL_WAIT_INFINITE), 0);
      TVL_RESULT ret = 0;
      ASSERT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
      EXPECT_EQ(ret, script.retCode);
      sdk.TvlHandle_Free(job);
    }
  });
  EXPECT_EQ(ctl.GetLiveHandles(THT_JOB), 0u);
}

// A callback that holds every delivery thread until the test lets go.
struct Gate {
  explicit Gate(simtest::Sdk* s) : sdk(s) {}
  simtest::Sdk* sdk;
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, maxInside = 0, calls = 0;
  bool calledAfterUnreg = false;
  std::atomic<bool> unregistered{false};

  static TVL_RESULT callback(TVL_HANDLE event, void* data) {
    auto* g = static_cast<Gate*>(data);
    if (g->unregistered)
      g->calledAfterUnreg = true;
    {
      std::unique_lock<std::mutex> lock(g->mutex);
      ++g->calls;
      g->maxInside = std::max(g->maxInside, ++g->inside);
      g->cv.notify_all();
      g->cv.wait_for(lock, std::chrono::seconds(10), [&] { return g->open; });
      --g->inside;
    }
    g->sdk->TvlHandle_Free(event);
    return 0;
  }
  bool waitInside(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class DeliveryRacesTest : public RacesTest {
 protected:
  void emit(uint32_t count) {
    TvlSimEvent spec{};
    spec.type = TET_SERVER_ALERT;
    ASSERT_EQ(ctl.EmitEvent(&spec, 1, count), 0);
  }
  // Unregisters the gate, closes the session: no event handle is left.
  void closeGated(TVL_HANDLE session, Gate& gate) {
    sdk.TvlSrv_UnregEventHandler(session, &Gate::callback, &gate);
    sdk.TvlHandle_Free(session);
    EXPECT_EQ(ctl.GetLiveHandles(THT_EVENT), 0u);
  }
};

TEST_F(DeliveryRacesTest, DeliveriesRunSeveralAtOnceAndWaitsDoNotDependOnThem) {
  TVL_HANDLE session = openSession();
  Gate gate{&sdk};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Gate::callback, &gate), 0);
  emit(16);
  ASSERT_TRUE(gate.waitInside(2)) << "deliveries run on several threads at once";

  // Every delivery thread may now be blocked in the callback; a job still finishes.
  TvlSimJobScript script{};
  script.durationMs = 5;
  script.progressEvents = 3;
  script.progressEventType = TET_VM_COPY_PROGRESS;
  TVL_HANDLE job = nullptr;
  ASSERT_EQ(ctl.StartJob(session, &script, &job), 0);
  EXPECT_EQ(sdk.TvlJob_Wait(job, 10000), 0);
  sdk.TvlHandle_Free(job);

  gate.release();
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_EQ(gate.calls, 16 + 3);
  EXPECT_GE(gate.maxInside, 2);
  closeGated(session, gate);
}

// A scripted job's progress reports all come before its end, whichever way
// the job threads take its due steps: a waiter that frees the job as soon as
// its wait returns still gets every report. (With every step due at once,
// four job threads ran a report and the end side by side, and a report that
// ran after the waiter let the job go was lost.)
TEST_F(DeliveryRacesTest, AScriptedJobReportsAllItsProgressBeforeItEnds) {
  TVL_HANDLE session = openSession();
  struct Counter {
    simtest::Sdk* sdk;
    std::atomic<int> reports{0};
    static TVL_RESULT callback(TVL_HANDLE event, void* data) {
      auto* c = static_cast<Counter*>(data);
      TVL_EVENT_TYPE type = 0;
      c->sdk->TvlEvent_GetType(event, &type);
      if (type == TET_VM_COPY_PROGRESS)
        ++c->reports;
      c->sdk->TvlHandle_Free(event);
      return 0;
    }
  } counter{&sdk};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Counter::callback, &counter), 0);
  constexpr int kRounds = 200, kReports = 3;
  for (int round = 0; round < kRounds; ++round) {
    TvlSimJobScript script{};
    script.durationMs = 0;  // every step due at once
    script.progressEvents = kReports;
    script.progressEventType = TET_VM_COPY_PROGRESS;
    TVL_HANDLE job = nullptr;
    ASSERT_EQ(ctl.StartJob(session, &script, &job), 0);
    ASSERT_EQ(sdk.TvlJob_Wait(job, 10000), 0);
    sdk.TvlHandle_Free(job);
  }
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_EQ(counter.reports.load(), kRounds * kReports);
  sdk.TvlSrv_UnregEventHandler(session, &Counter::callback, &counter);
  sdk.TvlHandle_Free(session);
}

// The delivery threads wake one another in turn (one wake on its way at a
// time): while each delivery blocks, the next due one still wakes a sleeping
// thread, until all four run at once; bursts sent meanwhile are delivered.
TEST_F(DeliveryRacesTest, BlockedDeliveriesStillWakeEveryDeliveryThreadInTurn) {
  TVL_HANDLE session = openSession();
  Gate gate{&sdk};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Gate::callback, &gate), 0);
  for (int burst = 0; burst < 4; ++burst)
    emit(4);
  EXPECT_TRUE(gate.waitInside(4)) << "four delivery threads, each in a blocked delivery";
  emit(4);  // while every thread is held
  gate.release();
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_EQ(gate.calls, 20);
  EXPECT_EQ(gate.maxInside, 4);
  closeGated(session, gate);
}

TEST_F(DeliveryRacesTest, UnregistrationWaitsForRunningDeliveriesAndStopsLaterOnes) {
  TVL_HANDLE session = openSession();
  Gate gate{&sdk};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &Gate::callback, &gate), 0);
  emit(64);
  ASSERT_TRUE(gate.waitInside(1));

  std::atomic<bool> unregReturned{false};
  std::thread unreg([&] {
    EXPECT_EQ(sdk.TvlSrv_UnregEventHandler(session, &Gate::callback, &gate), 0);
    gate.unregistered = true;
    unregReturned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unregReturned.load()) << "a delivery is still running";
  gate.release();
  unreg.join();
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_FALSE(gate.calledAfterUnreg);
  EXPECT_LT(gate.calls, 64) << "queued deliveries were dropped";
  EXPECT_EQ(ctl.GetLiveHandles(THT_EVENT), 0u) << "dropped deliveries made no handle";
  sdk.TvlHandle_Free(session);
}

// A handler that unregisters itself from inside its callback.
struct SelfRemover {
  SelfRemover(simtest::Sdk* s, TVL_HANDLE h) : sdk(s), session(h) {}
  simtest::Sdk* sdk;
  TVL_HANDLE session;
  std::atomic<int> calls{0};
  std::atomic<TVL_RESULT> unregResult{1};
  static TVL_RESULT callback(TVL_HANDLE event, void* data) {
    auto* s = static_cast<SelfRemover*>(data);
    if (s->calls++ == 0)
      s->unregResult = s->sdk->TvlSrv_UnregEventHandler(s->session, &SelfRemover::callback, s);
    s->sdk->TvlHandle_Free(event);
    return 0;
  }
};

TEST_F(DeliveryRacesTest, AHandlerMayUnregisterItselfFromItsCallback) {
  TVL_HANDLE session = openSession();
  SelfRemover remover{&sdk, session};
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &SelfRemover::callback, &remover), 0);
  emit(1);
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_EQ(remover.calls.load(), 1);
  EXPECT_EQ(remover.unregResult.load(), 0);
  emit(5);
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  EXPECT_EQ(remover.calls.load(), 1);
  sdk.TvlHandle_Free(session);
}

}  // namespace
