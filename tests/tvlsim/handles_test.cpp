// Handles: reference counting, one raw value per object, clean failure for
// freed and unknown handles, live counts per type, API start.
#include "server_support.h"
#include "sim_support.h"

#include <vector>

namespace {

using simtest::SimTest;

class HandlesTest : public SimTest {
 protected:
  // Returns a new list holding one reference, or null after a recorded failure; it uses EXPECT
  // rather than ASSERT because gtest's ASSERT macros only work in functions that return void.
  TVL_HANDLE newList() {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(sdk.TvlApi_CreateStringsList(&h), 0);
    return h;
  }
};

// Counters on ctl record every AddRef and Free call on the handle, whether it succeeds or not,
// while GetFreedHandleCalls counts only calls made after the last reference is gone.
TEST_F(HandlesTest, EveryReferenceIsGivenBackOnceAndThenTheHandleIsDead) {
  TVL_HANDLE list = newList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ctl.GetHandleRefs(list), 1u);
  EXPECT_EQ(sdk.TvlHandle_AddRef(list), 0);
  EXPECT_EQ(ctl.GetHandleRefs(list), 2u);

  // This Free lowers the count from 2 to 1, so the handle must still answer with its type.
  EXPECT_EQ(sdk.TvlHandle_Free(list), 0);
  TVL_HANDLE_TYPE type = 0;
  EXPECT_EQ(sdk.TvlHandle_GetType(list, &type), 0) << "one reference is left";
  EXPECT_EQ(type, THT_STRINGS_LIST);

  // Every SDK call so far was on a live handle, so the freed-call counter is still zero.
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 0u) << "calls on a live handle";
  EXPECT_EQ(sdk.TvlHandle_Free(list), 0);
  // ctl queries are not SDK calls: reading the refs of the now dead handle gives 0 and adds
  // nothing to the freed-call count, as the total of 4 below shows.
  EXPECT_EQ(ctl.GetHandleRefs(list), 0u);
  // From here every SDK call is refused, and these four calls (Free, AddRef, GetType, AddItem)
  // make up the 4 checked at the end.
  EXPECT_EQ(sdk.TvlHandle_Free(list), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(sdk.TvlHandle_AddRef(list), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(sdk.TvlHandle_GetType(list, &type), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(sdk.TvlStrList_AddItem(list, "x"), TVL_ERR_INVALID_HANDLE);

  // The two AddRefs are the one that succeeded and the refused one; the three Frees are the two
  // that succeeded plus the refused one.
  EXPECT_EQ(ctl.GetAddRefCount(list), 2u) << "failed calls count too";
  EXPECT_EQ(ctl.GetFreeCount(list), 3u);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 4u) << "each call after the last free is a call on freed memory";
}

TEST_F(HandlesTest, ManyHandlesFreedInAnyOrderLeaveEveryOtherOneLive) {
  // Thousands of handles, freed in an order that tears holes all over the
  // table: the ones left stay live with their type and references, the freed
  // ones fail and count as freed.
  std::vector<TVL_HANDLE> lists(5000);
  for (TVL_HANDLE& h : lists)
    h = newList();
  std::vector<bool> freed(lists.size());
  // Step 3 frees indices 1, 4, 7, …, step 7 frees 3, 10, 17, … and step 2 frees every odd index;
  // for example 0, 2, 6 and 8 survive, while 10 is reached by both step 3 and step 7.
  for (size_t step : {3u, 7u, 2u})
    for (size_t i = step / 2; i < lists.size(); i += step)
      if (!freed[i]) {
        ASSERT_EQ(sdk.TvlHandle_Free(lists[i]), 0) << i;
        freed[i] = true;
      }
  // Exactly one freed-handle call is expected for each GetType on a freed index, and none for the
  // survivors.
  uint64_t freedCalls = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    TVL_HANDLE_TYPE type = 0;
    if (freed[i]) {
      EXPECT_EQ(sdk.TvlHandle_GetType(lists[i], &type), TVL_ERR_INVALID_HANDLE) << i;
      ++freedCalls;
    } else {
      EXPECT_EQ(sdk.TvlHandle_GetType(lists[i], &type), 0) << i;
      EXPECT_EQ(type, THT_STRINGS_LIST) << i;
      EXPECT_EQ(ctl.GetHandleRefs(lists[i]), 1u) << i;
    }
  }
  EXPECT_EQ(ctl.GetFreedHandleCalls(), freedCalls);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!freed[i]) {
      EXPECT_EQ(sdk.TvlHandle_Free(lists[i]), 0) << i;
    }
  }
  // Type 0 counts handles of every type, as the 3 lists plus 1 session adding up to 4 in the
  // live-count test shows.
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(HandlesTest, ALongDeadHandleIsForgottenOnceManyOthersDiedAfterIt) {
  // The lately dead are kept for a while, not for ever: after enough later
  // deaths a call on the old handle is still refused but no longer known.
  TVL_HANDLE old = newList();
  ASSERT_EQ(sdk.TvlHandle_Free(old), 0);
  TVL_HANDLE_TYPE type = 0;
  // While the death is still remembered, the call is both refused and counted.
  EXPECT_EQ(sdk.TvlHandle_GetType(old, &type), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 1u);
  // Each pass makes one list and frees it; the count only has to exceed however many deaths the
  // simulator remembers.
  for (int i = 0; i < 200000; ++i)
    ASSERT_EQ(sdk.TvlHandle_Free(newList()), 0);
  EXPECT_EQ(sdk.TvlHandle_GetType(old, &type), TVL_ERR_INVALID_HANDLE);
  // The same call is now refused but no longer counted, and the old handle's free count has
  // dropped back to 0.
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 1u);
  EXPECT_EQ(ctl.GetFreeCount(old), 0u);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(HandlesTest, AnObjectHandedOutAgainKeepsItsCountsUntilItsDeathIsForgotten) {
  // A VM object lives on while a device made on it holds it; handed out
  // again, its handle is the one that died, with the counts of its earlier
  // life, and calls on it are calls on a live handle again.
  const char* uuid = "{11111111-2222-3333-4444-555555555555}";
  ASSERT_EQ(ctl.AddVm(nullptr, uuid, "vm"), 0);
  TVL_HANDLE session = openSession();
  TVL_HANDLE vm = nullptr, dev = nullptr;
  ASSERT_EQ(ctl.GetVm(session, uuid, &vm), 0);
  // The device below is made on vm inside an edit, so the edit job must finish with code 0 first.
  TVL_HANDLE edit = SIMFN(TvlVm_BeginEdit)(vm);
  TVL_RESULT opened = -1;
  ASSERT_EQ(sdk.TvlJob_Wait(edit, 20000), 0);
  ASSERT_EQ(sdk.TvlJob_GetRetCode(edit, &opened), 0);
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(sdk.TvlHandle_Free(edit), 0);
  // The device holds the VM object, and that keeps the object alive when vm's own references run
  // out below.
  ASSERT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(vm, TDE_HARD_DISK, &dev), 0);
  // References go 1, 2, 1, 0, which leaves the free count at 2 before the refused Free.
  ASSERT_EQ(sdk.TvlHandle_AddRef(vm), 0);
  ASSERT_EQ(sdk.TvlHandle_Free(vm), 0);
  ASSERT_EQ(sdk.TvlHandle_Free(vm), 0);
  TVL_HANDLE_TYPE type = 0;
  // Both refused calls are on a dead handle that is still remembered, hence 2 freed-handle calls;
  // the refused Free raises the free count to 3.
  EXPECT_EQ(sdk.TvlHandle_GetType(vm, &type), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(sdk.TvlHandle_Free(vm), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 2u);

  // Each new hand-out revives the same raw value with its old counts: 3 frees in the first life, 4
  // in the second after the first life's Free, and 5 after the loop.
  for (int life = 0; life < 2; ++life) {
    TVL_HANDLE again = nullptr;
    ASSERT_EQ(ctl.GetVm(session, uuid, &again), 0);
    ASSERT_EQ(again, vm) << "the object kept its raw value";
    EXPECT_EQ(sdk.TvlHandle_GetType(again, &type), 0);
    EXPECT_EQ(type, THT_VIRTUAL_MACHINE);
    // The AddRef count stays at 1, because handing the object out again adds a reference without
    // counting as an AddRef call.
    EXPECT_EQ(ctl.GetAddRefCount(vm), 1u);
    EXPECT_EQ(ctl.GetFreeCount(vm), 3u + life) << "counts of the earlier lives";
    ASSERT_EQ(sdk.TvlHandle_Free(again), 0);
  }
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 2u) << "no call on a live handle is a freed one";
  EXPECT_EQ(ctl.GetFreeCount(vm), 5u);

  // Once enough later deaths pushed its death out, a new life counts anew.
  for (int i = 0; i < 200000; ++i)
    ASSERT_EQ(sdk.TvlHandle_Free(newList()), 0);
  // Pushing the death out clears the counters, so the next life starts at 0 frees and its one Free
  // makes 1.
  EXPECT_EQ(ctl.GetFreeCount(vm), 0u);
  TVL_HANDLE later = nullptr;
  ASSERT_EQ(ctl.GetVm(session, uuid, &later), 0);
  ASSERT_EQ(later, vm);
  EXPECT_EQ(ctl.GetFreeCount(vm), 0u);
  EXPECT_EQ(sdk.TvlHandle_Free(later), 0);
  EXPECT_EQ(ctl.GetFreeCount(vm), 1u);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 2u);
  // The device is the VM object's last holder; the session goes after it, so nothing is left live.
  EXPECT_EQ(sdk.TvlHandle_Free(dev), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(session), 0);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(HandlesTest, UnknownNullAndWrongTypeHandlesFailWithoutTouchingOutputs) {
  // The three values are null, a small number and a value just below the top of the address space,
  // none of them ever handed out.
  const TVL_HANDLE bogus[] = {nullptr, reinterpret_cast<TVL_HANDLE>(0x1234),
                              reinterpret_cast<TVL_HANDLE>(~uintptr_t(0) - 15)};
  for (TVL_HANDLE h : bogus) {
    // The sentinels 77 and 5 show that a failing call leaves its output untouched.
    TVL_HANDLE_TYPE type = 77;
    EXPECT_EQ(sdk.TvlHandle_GetType(h, &type), TVL_ERR_INVALID_HANDLE);
    EXPECT_EQ(type, 77u);
    EXPECT_EQ(sdk.TvlHandle_Free(h), TVL_ERR_INVALID_HANDLE);
    EXPECT_EQ(sdk.TvlJob_Wait(h, 0), TVL_ERR_INVALID_HANDLE);
  }
  TVL_HANDLE list = newList();
  TVL_JOB_STATUS status = 5;
  // A real handle of the wrong kind is refused as an invalid handle, not as a bad argument.
  EXPECT_EQ(sdk.TvlJob_GetStatus(list, &status), TVL_ERR_INVALID_HANDLE) << "a list is no job";
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(sdk.TvlHandle_Free(list), 0);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 0u) << "never-issued and wrong-type handles are not freed ones";
}

TEST_F(HandlesTest, AnObjectKeepsOneRawValueWhileAnyoneHoldsIt) {
  ASSERT_EQ(ctl.AddVm(nullptr, "{11111111-2222-3333-4444-555555555555}", "vm"), 0);
  TVL_HANDLE session = openSession();
  TVL_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(ctl.GetVm(session, "{11111111-2222-3333-4444-555555555555}", &a), 0);
  ASSERT_EQ(ctl.GetVm(session, "{11111111-2222-3333-4444-555555555555}", &b), 0);
  // Two hand-outs of the same VM give one raw value that carries both references.
  EXPECT_EQ(a, b);
  EXPECT_EQ(ctl.GetHandleRefs(a), 2u) << "each hand-out is a new reference";
  EXPECT_EQ(sdk.TvlHandle_Free(a), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(b), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(session), 0);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(HandlesTest, LiveCountsPerTypeFollowCreationAndRelease) {
  TVL_HANDLE lists[3] = {newList(), newList(), newList()};
  // The session is counted under THT_SERVER.
  TVL_HANDLE session = openSession();
  TVL_UINT32 n = 99;
  ASSERT_EQ(sdk.TvlDbg_GetHandlesNum(&n, THT_STRINGS_LIST), 0);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(sdk.TvlDbg_GetHandlesNum(&n, THT_SERVER), 0);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(sdk.TvlDbg_GetHandlesNum(&n, 0), 0);
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(sdk.TvlDbg_GetHandlesNum(&n, THT_VIRTUAL_MACHINE), 0);
  EXPECT_EQ(n, 0u);
  for (TVL_HANDLE h : lists)
    sdk.TvlHandle_Free(h);
  sdk.TvlHandle_Free(session);
  ASSERT_EQ(sdk.TvlDbg_GetHandlesNum(&n, 0), 0);
  EXPECT_EQ(n, 0u);
  // A null output pointer is an argument error.
  EXPECT_EQ(sdk.TvlDbg_GetHandlesNum(nullptr, 0), TVL_ERR_INVALID_ARG);
}

TEST_F(HandlesTest, ResetInvalidatesEveryEarlierHandle) {
  TVL_HANDLE list = newList();
  // Reset stops the API, so Init must run again before any SDK call; the old list's raw value is
  // then unknown to the new table.
  ctl.Reset();
  ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(list), TVL_ERR_INVALID_HANDLE);
  TVL_HANDLE fresh = newList();
  EXPECT_NE(fresh, list) << "raw values are never reused";
  sdk.TvlHandle_Free(fresh);
}

TEST_F(HandlesTest, ApiStartIsCountedAndHonoursTheAcceptedVersions) {
  ctl.Reset();
  TVL_HANDLE h = nullptr;
  // A call made before Init fails with its own code and leaves the output null.
  EXPECT_EQ(sdk.TvlApi_CreateStringsList(&h), TVL_ERR_API_WASNT_INITIALIZED);
  EXPECT_EQ(h, nullptr);

  const TVL_UINT32 only3[] = {TVL_API_VER_3};
  ASSERT_EQ(ctl.SetApiVersions(only3, 1), 0);
  // With only version 3 accepted, asking for 5 or 4 fails with a negative code and does not count
  // as a start.
  EXPECT_LT(sdk.TvlApi_Init(TVL_API_VER_5), 0);
  EXPECT_LT(sdk.TvlApi_Init(TVL_API_VER_4), 0);
  EXPECT_EQ(ctl.GetApiInitCount(), 0);
  EXPECT_EQ(sdk.TvlApi_Init(TVL_API_VER_3), 0);
  EXPECT_EQ(sdk.TvlApi_Init(TVL_API_VER_3), 0);
  EXPECT_EQ(ctl.GetApiInitCount(), 2);

  // Starts nest: two Inits need two Deinits, and after the first Deinit the API still works.
  EXPECT_EQ(sdk.TvlApi_Deinit(), 0);
  EXPECT_EQ(sdk.TvlApi_CreateStringsList(&h), 0) << "still started once";
  sdk.TvlHandle_Free(h);
  EXPECT_EQ(sdk.TvlApi_Deinit(), 0);
  // A third Deinit finds nothing left to stop.
  EXPECT_EQ(sdk.TvlApi_Deinit(), TVL_ERR_API_WASNT_INITIALIZED);
  // The start check comes before both the handle and the output checks: h is freed and the output
  // pointer is null, yet the answer is the not-initialized code.
  EXPECT_EQ(sdk.TvlHandle_GetType(h, nullptr), TVL_ERR_API_WASNT_INITIALIZED);
}

}  // namespace
