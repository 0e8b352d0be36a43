// The VMs of the simulated SDK: lists and lookup, creation and registration,
// bundles on disk across restarts, configuration edits, settings, the power
// state machine, snapshots, copies and removal.
#include "vm_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace {

using simtest::EventLog;
using simtest::JobOutcome;
using simtest::VmSimTest;
namespace fs = std::filesystem;

using VmListTest = VmSimTest;

// Three VMs are seeded in order, and kVm2 is marked a template through the control interface. The
// two list flag values then differ only in whether the template shows up. A lookup by id finds the
// template either way.
TEST_F(VmListTest, ListsInRegistrationOrderAndFindsByIdWithTemplatesOnRequest) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "one"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm2, "two"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm3, "three"), 0);
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm2, "template", "1"), 0);

  // With 0xA800 all three come back in seeding order. With 0x2800 the template kVm2 drops out and
  // the other two keep their order. uuidsOf waits for the job, reads its result and frees both.
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)), (std::vector<std::string>{kVm1, kVm2, kVm3}));
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0x2800)), (std::vector<std::string>{kVm1, kVm3}))
      << "templates only with their flag";

  // By id: templates too; an unknown id is its own result.
  TVL_HANDLE t = vm(kVm2);
  // A lookup by id (vm() passes 0x2800) still returns the template, and its configuration reports
  // the flag as exactly 1.
  TVL_BOOL isTemplate = 0;
  EXPECT_EQ(SIMFN(TvlVmCfg_IsTemplate)(t, &isTemplate), 0);
  EXPECT_EQ(isTemplate, 1u);
  // Seeded with 9 so the check sees that the call actually wrote. An unset "vm_type" setting reads
  // as TVT_VM.
  TVL_VM_TYPE type = 9;
  EXPECT_EQ(SIMFN(TvlVmCfg_GetVmType)(t, &type), 0);
  EXPECT_EQ(type, TVT_VM);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, t), THT_VIRTUAL_MACHINE);
  // An unknown id fails the job with TVL_ERR_VM_UUID_NOT_FOUND; it does not succeed with a null
  // object.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmConfig)(session, "{99999999-0000-0000-0000-000000000009}", 0x2800)),
            TVL_ERR_VM_UUID_NOT_FOUND);

  // The same VM through the same session keeps its handle value.
  TVL_HANDLE again = vm(kVm2);
  // A second lookup through the same session returns the same raw handle value. That value now
  // holds two references, so both frees below are needed before the object dies.
  EXPECT_EQ(again, t);
  sdk.TvlHandle_Free(again);
  sdk.TvlHandle_Free(t);

  // A raw "vm_type" of "1" written straight into the settings reads back as type 1, so the getter
  // follows the stored setting.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm3, "vm_type", "1"), 0);
  TVL_HANDLE c = vm(kVm3);
  EXPECT_EQ(SIMFN(TvlVmCfg_GetVmType)(c, &type), 0);
  EXPECT_EQ(type, 1u);
  sdk.TvlHandle_Free(c);
}

// A session made with TvlSrv_Create but never logged in is refused by both the list and the create
// call. A value that was never a handle gives no job at all.
TEST_F(VmListTest, SessionThatIsNotLoggedInGetsNoList) {
  TVL_HANDLE fresh = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_Create)(&fresh), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmListEx)(fresh, 0xA800)), TVL_ERR_NOT_CONNECTED_TO_SERVER);
  TVL_HANDLE created = nullptr;
  // Create answers at once: the error is the return value and the out handle stays null.
  EXPECT_EQ(SIMFN(TvlSrv_CreateVm)(fresh, &created), TVL_ERR_NOT_CONNECTED_TO_SERVER);
  EXPECT_EQ(created, nullptr);
  // 12345 names no live object, so no job is made and the call returns null instead of a failing
  // job.
  EXPECT_EQ(SIMFN(TvlSrv_GetVmListEx)(reinterpret_cast<TVL_HANDLE>(12345), 0xA800), nullptr);
  sdk.TvlHandle_Free(fresh);
}

// Freeing the session handle does not take the VM object with it. State reads, name reads and a
// start all still succeed on the VM's own handle.
TEST_F(VmListTest, VmKeepsWorkingAfterItsSessionHandleIsFreed) {
  TVL_HANDLE h = seeded(kVm1, "one");
  sdk.TvlHandle_Free(session);
  session = nullptr;
  EXPECT_EQ(state(h), VMS_STOPPED);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), h), "one");
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmListTest, AVmHandleHandedOutAgainAfterItsLastFreeKeepsItsCountsAndCopiesOutliveIt) {
  // Walks one raw handle value through two lives. It is freed to zero references, refused while
  // dead, handed out again by a lookup and freed twice more, while the simulator's counters run on
  // across both lives.
  TVL_HANDLE h = seeded(kVm1, "one");
  // The configuration copy keeps the VM object (and so its raw value) alive.
  TVL_HANDLE copy = config(h);
  ASSERT_EQ(sdk.TvlHandle_Free(h), 0);
  TVL_HANDLE_TYPE type = 0;
  // The call on the dead handle is refused, and it is the first call the simulator counts as
  // naming a freed handle.
  EXPECT_EQ(sdk.TvlHandle_GetType(h, &type), TVL_ERR_INVALID_HANDLE) << "dead until handed out again";
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 1u);

  TVL_HANDLE again = vm(kVm1);
  EXPECT_EQ(again, h) << "the same object under the same raw value";
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, again), THT_VIRTUAL_MACHINE);
  // One reference again, the lookup's. The free counter belongs to the raw value and is not reset
  // by the second life, so after the next free it reads 2 (the frees at 255 and 264).
  EXPECT_EQ(ctl.GetHandleRefs(again), 1u);
  EXPECT_EQ(sdk.TvlHandle_Free(again), 0);
  EXPECT_EQ(ctl.GetFreeCount(h), 2u) << "the counts run on across the second life";
  // The extra free is refused yet still counted. That makes the free count 3 for this value, and
  // the freed-handle calls 2 (the type query at 257 plus this free).
  EXPECT_EQ(sdk.TvlHandle_Free(again), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetFreeCount(h), 3u);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), 2u);

  // The copy still reads its VM with the VM's and the session's handles gone.
  sdk.TvlHandle_Free(session);
  session = nullptr;
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), copy), kVm1);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), copy), "one");
  EXPECT_EQ(sdk.TvlHandle_Free(copy), 0);
  // With the copy gone too, no live handle of any kind is left.
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

// The VM handles of a list job, in order (the caller frees them).
std::vector<TVL_HANDLE> listedVms(simtest::Sdk& sdk, TVL_HANDLE job) {
  // Waits up to 20 s and takes the result. Each listed handle is a reference the caller owns,
  // while the job and result handles are freed here.
  std::vector<TVL_HANDLE> out;
  EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_HANDLE result = nullptr;
  EXPECT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  TVL_UINT32 count = 0;
  EXPECT_EQ(sdk.TvlResult_GetParamsCount(result, &count), 0);
  for (TVL_UINT32 i = 0; i < count; ++i) {
    TVL_HANDLE h = nullptr;
    EXPECT_EQ(sdk.TvlResult_GetParamByIndex(result, i, &h), 0);
    out.push_back(h);
  }
  sdk.TvlHandle_Free(result);
  sdk.TvlHandle_Free(job);
  return out;
}

// A VM the session already holds is returned by a list as that same object with one more
// reference. VMs nobody holds are made fresh for each list.
TEST_F(VmListTest, AListHandsOutTheSessionsObjectOfAHeldVmAndNewObjectsForTheOthers) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "one"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm2, "two"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm3, "three"), 0);
  TVL_HANDLE held = vm(kVm2);

  std::vector<TVL_HANDLE> first = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0x2800));
  ASSERT_EQ(first.size(), 3u);
  // The held handle now carries two references, the one from vm() and the one from the list. The
  // free loop below drops only the list's.
  EXPECT_EQ(first[1], held) << "the VM held through this session is its one object";
  EXPECT_NE(first[0], first[2]);
  EXPECT_NE(first[0], held);
  EXPECT_EQ(ctl.GetHandleRefs(held), 2u);
  const std::vector<std::string> uuids = {kVm1, kVm2, kVm3};
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), first[i]), uuids[i]);
    // A configuration copy is read as a copy (its own settings), not as the VM.
    TVL_HANDLE copy = config(first[i]);
    EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), copy), uuids[i]);
    // Each configuration copy reads its own uuid and a template flag of 0. The flag variable
    // starts at 7, so a call that wrote nothing would show.
    TVL_BOOL isTemplate = 7;
    EXPECT_EQ(SIMFN(TvlVmCfg_IsTemplate)(copy, &isTemplate), 0);
    EXPECT_EQ(isTemplate, 0u);
    sdk.TvlHandle_Free(copy);
  }
  for (TVL_HANDLE h : first)
    sdk.TvlHandle_Free(h);

  // The VMs nobody held died with their handles: the next list makes new
  // objects under new raw values; the held one is still the same.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm3, "template", "1"), 0);
  // kVm3 became a template between the lists, so 0xA800 is used to still get all three. The held
  // kVm2 is handed out as the same object again.
  std::vector<TVL_HANDLE> second = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1], held);
  // first[0] died in the free loop, so its raw value is refused at 332, and the second list's
  // object for kVm1 gets a different value.
  EXPECT_NE(second[0], first[0]) << "a dead object's raw value is never used again";
  EXPECT_NE(second[2], first[2]);
  TVL_HANDLE_TYPE type = 0;
  EXPECT_EQ(sdk.TvlHandle_GetType(first[0], &type), TVL_ERR_INVALID_HANDLE);
  TVL_HANDLE copy = config(second[2]);
  TVL_BOOL isTemplate = 0;
  EXPECT_EQ(SIMFN(TvlVmCfg_IsTemplate)(copy, &isTemplate), 0);
  // A copy reads the template flag from the VM's settings as they are when the copy is made, so
  // the change at 325 shows.
  EXPECT_EQ(isTemplate, 1u) << "a copy made after the change reads the new flag";
  sdk.TvlHandle_Free(copy);
  for (TVL_HANDLE h : second)
    sdk.TvlHandle_Free(h);
  // With kVm3 now a template, 0x2800 returns only kVm1 and kVm2. Afterwards the held handle is
  // back to its single reference.
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0x2800)), (std::vector<std::string>{kVm1, kVm2}));
  EXPECT_EQ(ctl.GetHandleRefs(held), 1u);
  sdk.TvlHandle_Free(held);
}

// Every client of an agent lists through the one session of the agent: many
// threads list at once while others take VMs off the server and register
// them again. Each list holds every VM that stayed, in registration order,
// each VM once; each handle answers its own VM, itself and through a
// configuration copy; afterwards no handle is left live and no call named a
// freed one.
TEST_F(VmListTest, ListsOnManyThreadsStayWholeWhileVmsComeAndGo) {
  // 32 VMs are seeded. Every fourth one (i % 4 == 3, that is indices 3, 7, ..., 31) moves, which
  // gives exactly 8 moving and 24 staying, as the asserts below confirm. Six listers make 80 lists
  // each, and two movers each cycle their half of the moving VMs 30 times.
  constexpr int kStaying = 24, kMoving = 8, kListers = 6, kMovers = 2, kLists = 80, kRounds = 30;
  auto uuidOf = [](int i) {
    char u[64];
    // %012d pads the index into the last uuid group; for example, 5 becomes
    // {22222222-0000-0000-0000-000000000005}.
    std::snprintf(u, sizeof u, "{22222222-0000-0000-0000-%012d}", i);
    return std::string(u);
  };
  std::vector<std::string> staying, moving, bundles;
  for (int i = 0; i < kStaying + kMoving; ++i) {
    const std::string uuid = uuidOf(i);
    ASSERT_EQ(ctl.AddVm(nullptr, uuid.c_str(), ("vm" + std::to_string(i)).c_str()), 0);
    if (i % 4 == 3 && static_cast<int>(moving.size()) < kMoving) {
      moving.push_back(uuid);
      TVL_HANDLE h = vm(uuid.c_str());
      // The bundle folder is the home path (its config file) with the last component dropped. The
      // movers register that folder again after each unregistration.
      bundles.push_back(fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path());
      sdk.TvlHandle_Free(h);
    } else {
      staying.push_back(uuid);
    }
  }
  ASSERT_EQ(static_cast<int>(staying.size()), kStaying);
  ASSERT_EQ(static_cast<int>(moving.size()), kMoving);
  const std::set<std::string> known = [&] {
    std::set<std::string> all(staying.begin(), staying.end());
    all.insert(moving.begin(), moving.end());
    return all;
  }();
  // Taken after the setup lookups were freed, so any handle still live at the end comes from the
  // threads.
  const uint32_t liveBefore = ctl.GetLiveHandles(0);
  const uint64_t freedCallsBefore = ctl.GetFreedHandleCalls();

  std::atomic<int> listsSeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kListers; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < kLists; ++n) {
        // All listers share the fixture's one session, so lists on different threads may hand out
        // the same objects. Each free must therefore drop exactly its own reference.
        std::vector<TVL_HANDLE> listed = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
        std::vector<std::string> uuids, stayed;
        for (TVL_HANDLE h : listed) {
          const std::string uuid = text(SIMFN(TvlVmCfg_GetUuid), h);
          TVL_HANDLE copy = nullptr;
          EXPECT_EQ(SIMFN(TvlVm_GetConfig)(h, &copy), 0);
          EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), copy), uuid);
          TVL_BOOL isTemplate = 7;
          EXPECT_EQ(SIMFN(TvlVmCfg_IsTemplate)(copy, &isTemplate), 0);
          EXPECT_EQ(isTemplate, 0u);
          EXPECT_EQ(sdk.TvlHandle_Free(copy), 0);
          // The copy is freed before the VM handle, and both frees must succeed. A refused free
          // would mean another thread's reference had been dropped.
          EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
          EXPECT_TRUE(known.count(uuid)) << uuid;
          uuids.push_back(uuid);
          if (std::find(staying.begin(), staying.end(), uuid) != staying.end())
            stayed.push_back(uuid);
        }
        // Duplicates are found by comparing the set's size with the list's size.
        EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), uuids.size()) << "a VM listed twice";
        // Filtering down to the staying VMs must give exactly the staying list, in registration
        // order, however the moving VMs are interleaved.
        EXPECT_EQ(stayed, staying) << "the VMs that stayed, in registration order";
        // Each mover has at most one of its VMs off the server at a time, so at most kMovers VMs
        // are missing. A list therefore holds at least 24 + 8 - 2 = 30 entries.
        EXPECT_GE(uuids.size(), staying.size() + kMoving - kMovers);
        ++listsSeen;
      }
    });
  for (int t = 0; t < kMovers; ++t)
    threads.emplace_back([&, t] {
      // Mover t takes moving VMs t, t+2, t+4 and t+6, so the two movers never touch the same VM.
      for (int round = 0; round < kRounds; ++round)
        for (int i = t; i < kMoving; i += kMovers) {
          // The lookup goes through the shared session. Unregistering the VM keeps the object
          // alive until the free below.
          TVL_HANDLE h = vm(moving[i].c_str());
          ASSERT_NE(h, nullptr);
          EXPECT_EQ(retOf(SIMFN(TvlVm_Unreg)(h)), 0);
          EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
          // Registering again appends the VM at the end of the server's list, which is why only
          // the staying VMs keep a fixed order.
          JobOutcome reg = finish(SIMFN(TvlSrv_RegisterVm)(session, bundles[i].c_str(), 1));
          EXPECT_EQ(reg.ret, 0) << bundles[i];
          if (reg.object) {
            EXPECT_EQ(sdk.TvlHandle_Free(reg.object), 0);
          }
        }
    });
  for (std::thread& t : threads)
    t.join();

  // 6 × 80 = 480 lists must have completed.
  EXPECT_EQ(listsSeen.load(), kListers * kLists);
  EXPECT_EQ(ctl.GetLiveHandles(0), liveBefore) << "every handle the lists gave out went";
  EXPECT_EQ(ctl.GetFreedHandleCalls(), freedCallsBefore) << "no call named a freed handle";
  // Once the movers finish, every moving VM is registered again, so the set is back to all 32. The
  // first 24 entries are the staying VMs, because re-registered ones land after them.
  const std::vector<std::string> last = uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  EXPECT_EQ(std::set<std::string>(last.begin(), last.end()), known);
  EXPECT_EQ(std::vector<std::string>(last.begin(), last.begin() + kStaying), staying);
}

// A list result is freed and then used. Each later call on it is refused and counted once as a
// call on a freed handle, whatever else is wrong with its arguments.
TEST_F(VmListTest, AListResultFreedIsRefusedAndEachCallOnItCountsOnce) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "one"), 0);
  TVL_HANDLE job = SIMFN(TvlSrv_GetVmListEx)(session, 0x2800);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_HANDLE result = nullptr;
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  sdk.TvlHandle_Free(job);
  ASSERT_EQ(sdk.TvlHandle_Free(result), 0);

  const uint64_t before = ctl.GetFreedHandleCalls();
  TVL_HANDLE item = nullptr;
  // The refused call leaves the out handle null.
  EXPECT_EQ(sdk.TvlResult_GetParamByIndex(result, 0, &item), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), before + 1) << "one call on freed memory, one count";
  // A null out pointer gives TVL_ERR_INVALID_ARG, yet the call is still counted. The counter
  // reaches before+3 after three calls, one each at 446, 449 and 451.
  EXPECT_EQ(sdk.TvlResult_GetParamByIndex(result, 0, nullptr), TVL_ERR_INVALID_ARG);
  TVL_UINT32 count = 9;
  EXPECT_EQ(sdk.TvlResult_GetParamsCount(result, &count), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), before + 3);
}

// A list's handles held across a later list and across a VM leaving the
// server and coming back: a handle stays the caller's until it frees it,
// whatever happened meanwhile, and one it freed is refused, even after a
// later list handed out the VM again.
TEST_F(VmListTest, ListedHandlesStayTheCallersAcrossLaterListsAndAVmLeavingTheServer) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "one"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm2, "two"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm3, "three"), 0);
  // Baselines taken before the first list. The end checks that every reference given out was
  // dropped and that exactly three calls named freed handles.
  const uint32_t liveBefore = ctl.GetLiveHandles(0);
  const uint64_t freedBefore = ctl.GetFreedHandleCalls();
  std::vector<TVL_HANDLE> first = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  ASSERT_EQ(first.size(), 3u);
  // kVm2's bundle path, read while the VM is still registered, so it can be registered again
  // later.
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), first[1])).parent_path();

  // kVm2 leaves the server while its handle is held; kVm3's is freed.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Unreg)(first[1])), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(first[2]), 0);
  std::vector<TVL_HANDLE> second = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  ASSERT_EQ(second.size(), 2u);
  // kVm1 has been held since the first list, so the second list gives its object. kVm3's first
  // handle was freed, so a new object under a new raw value stands for it.
  EXPECT_EQ(second[0], first[0]) << "a VM held through the session is its one object";
  EXPECT_NE(second[1], first[2]) << "a freed handle is not handed out again";
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), second[1]), kVm3);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), first[1]), kVm2) << "the handle of the VM that left still answers";
  TVL_HANDLE_TYPE type = 0;
  // The type query on the unregistered VM's handle succeeds. On the freed handle it is refused and
  // counted.
  EXPECT_EQ(sdk.TvlHandle_GetType(first[1], &type), 0);
  EXPECT_EQ(sdk.TvlHandle_GetType(first[2], &type), TVL_ERR_INVALID_HANDLE);

  // The first list's handle of kVm1 freed after the second list handed the
  // VM out again: the second list's reference still holds, until freed.
  EXPECT_EQ(ctl.GetHandleRefs(first[0]), 2u);
  EXPECT_EQ(sdk.TvlHandle_Free(first[0]), 0);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), second[0]), kVm1);
  EXPECT_EQ(sdk.TvlHandle_Free(second[0]), 0);
  // After both frees the raw value is dead. This refused query is the second counted call.
  EXPECT_EQ(sdk.TvlHandle_GetType(second[0], &type), TVL_ERR_INVALID_HANDLE);

  // Registered again, kVm2 is listed last, as the object its held handle names.
  JobOutcome reg = finish(SIMFN(TvlSrv_RegisterVm)(session, bundle.c_str(), 1));
  EXPECT_EQ(reg.ret, 0) << bundle;
  if (reg.object) {
    EXPECT_EQ(sdk.TvlHandle_Free(reg.object), 0);
  }
  // third[2] is the held first[1], now registered again, and third[1] is the still-held second[1].
  // kVm1 gets a new object, since both its references were dropped.
  std::vector<TVL_HANDLE> third = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[2], first[1]);
  EXPECT_EQ(third[1], second[1]);
  const std::vector<std::string> uuids = {kVm1, kVm3, kVm2};
  for (size_t i = 0; i < third.size(); ++i) {
    EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), third[i]), uuids[i]);
    EXPECT_EQ(sdk.TvlHandle_Free(third[i]), 0);
  }
  // first[1] had two references, from the first and third lists. The loop above dropped one and
  // this drops the other, so the free at 507 is refused and becomes the third counted call.
  EXPECT_EQ(sdk.TvlHandle_Free(first[1]), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(second[1]), 0);
  EXPECT_EQ(sdk.TvlHandle_Free(first[1]), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(ctl.GetLiveHandles(0), liveBefore);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), freedBefore + 3) << "the two type queries and the free on freed handles";
}

// Two sessions list the same VMs at once, each on its own thread, holding a
// list's handles across the next one every other time: a session hands out
// its own objects only (never another session's handle), the same ones
// while they are held, and every handle answers its own VM. Afterwards no
// handle is left and no call named a freed one.
TEST_F(VmListTest, TwoSessionsListingAtOnceEachHandOutTheirOwnObjects) {
  // 40 VMs, listed 30 times per session. Every even list is held until the next one.
  constexpr int kVms = 40, kLists = 30;
  std::vector<std::string> uuids;
  for (int i = 0; i < kVms; ++i) {
    char u[64];
    std::snprintf(u, sizeof u, "{33333333-0000-0000-0000-%012d}", i);
    uuids.push_back(u);
    ASSERT_EQ(ctl.AddVm(nullptr, u, ("vm" + std::to_string(i)).c_str()), 0);
  }
  TVL_HANDLE other = openSession();
  ASSERT_NE(other, nullptr);
  const uint32_t liveBefore = ctl.GetLiveHandles(0);
  const uint64_t freedBefore = ctl.GetFreedHandleCalls();

  std::set<TVL_HANDLE> seen[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // Thread 0 lists through the fixture's session, thread 1 through the second one.
      const TVL_HANDLE own = t == 0 ? session : other;
      std::vector<TVL_HANDLE> held;
      for (int n = 0; n < kLists; ++n) {
        std::vector<TVL_HANDLE> listed = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(own, 0xA800));
        EXPECT_EQ(listed.size(), uuids.size());
        for (size_t i = 0; i < listed.size() && i < uuids.size(); ++i) {
          EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), listed[i]), uuids[i]);
          TVL_HANDLE copy = nullptr;
          EXPECT_EQ(SIMFN(TvlVm_GetConfig)(listed[i], &copy), 0);
          EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), copy), uuids[i]);
          EXPECT_EQ(sdk.TvlHandle_Free(copy), 0);
        }
        if (!held.empty()) {
          // Each odd list follows a held even list, so it must return exactly the held handles in
          // order. The held references are then dropped, and after the odd list's own free loop
          // these objects die.
          EXPECT_EQ(listed, held) << "a held VM is handed out as the same object";
          for (TVL_HANDLE h : held)
            EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
          held.clear();
        }
        // Every handle the session ever gave out, kept to check at the end that no handle came
        // from both sessions.
        seen[t].insert(listed.begin(), listed.end());
        if (n % 2 == 0) {
          held = listed;
        } else {
          for (TVL_HANDLE h : listed)
            EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
        }
      }
      for (TVL_HANDLE h : held)
        EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
    });
  for (std::thread& t : threads)
    t.join();

  for (TVL_HANDLE h : seen[0])
    EXPECT_EQ(seen[1].count(h), 0u) << "a handle of both sessions";
  // New objects appear only on the even lists (0, 2, ..., 28), since each odd list returns the
  // held ones. That gives 15 lists × 40 VMs = 600 distinct handles per session.
  EXPECT_EQ(seen[0].size(), static_cast<size_t>(kVms) * ((kLists + 1) / 2)) << "new objects once a list's are freed";
  EXPECT_EQ(ctl.GetLiveHandles(0), liveBefore);
  EXPECT_EQ(ctl.GetFreedHandleCalls(), freedBefore);
  sdk.TvlHandle_Free(other);
}

// Runs the std::function<void()> at `data` (a hook of TvlSim_SetCallHook).
void runChange(void* data) { (*static_cast<std::function<void()>*>(data))(); }

// The registered VMs change during a list (after it took the host's VMs,
// at its point "point:vms-taken") and between lists, through either of
// two sessions. A list under way when its VMs change answers them as they
// were when it took them; the next list of each session answers the change;
// the handles of the first list, held all along, stay the caller's.
TEST_F(VmListTest, VmsRegisteredOrUnregisteredDuringOrBetweenListsShowInTheNextListOfEachSession) {
  // Five steps change the registered VMs. lister names the session whose list is under way when
  // the change comes, or is null for a change made between lists.
  constexpr const char* kVm4 = "{11111111-0000-0000-0000-000000000004}";
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "one"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm2, "two"), 0);
  TVL_HANDLE other = openSession();
  ASSERT_NE(other, nullptr);
  const uint32_t liveBefore = ctl.GetLiveHandles(0);
  const std::vector<TVL_HANDLE> held = listedVms(sdk, SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  ASSERT_EQ(held.size(), 2u);
  const std::string bundle2 = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), held[1])).parent_path();

  struct Step {
    const char* what;
    TVL_HANDLE lister;  // the session whose list the change comes in (null: between lists)
    std::function<void()> change;
    std::vector<std::string> after;
  };
  // Each step's after list is the order expected from then on. A registered VM goes last, an
  // unregistered one drops out, and kVm2, registered again, lands after kVm3.
  const Step steps[] = {
      {"kVm3 registered during a list", session, [&] { EXPECT_EQ(ctl.AddVm(nullptr, kVm3, "three"), 0); },
       {kVm1, kVm2, kVm3}},
      {"kVm2 unregistered during another session's list", other,
       [&] { EXPECT_EQ(SIMFN(TvlSim_RemoveVm)(nullptr, kVm2), 0); }, {kVm1, kVm3}},
      {"kVm2 registered again between lists", nullptr,
       [&] { EXPECT_EQ(retOf(SIMFN(TvlSrv_RegisterVm)(other, bundle2.c_str(), 1)), 0); }, {kVm1, kVm3, kVm2}},
      {"kVm1 unregistered between lists", nullptr, [&] { EXPECT_EQ(SIMFN(TvlSim_RemoveVm)(nullptr, kVm1), 0); },
       {kVm3, kVm2}},
      {"kVm4 registered during a list", other, [&] { EXPECT_EQ(ctl.AddVm(nullptr, kVm4, "four"), 0); },
       {kVm3, kVm2, kVm4}},
  };
  // The list under way must still answer the VMs as they stood before the step, so before carries
  // the previous step's after list.
  std::vector<std::string> before = {kVm1, kVm2};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.lister) {
      int changes = 0;
      // The guard runs the change only on the first pass through the hook point, even if the point
      // is reached again. The check at 624 then requires that the point was reached at all.
      std::function<void()> once = [&] {
        if (changes++ == 0)
          step.change();
      };
      // The hook gets the address of once, which runChange calls. The hook is cleared right after
      // this list, so the follow-up lists run without it.
      ASSERT_EQ(ctl.SetCallHook("point:vms-taken", &runChange, &once), 0);
      EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(step.lister, 0xA800)), before) << "the list under way";
      ASSERT_EQ(ctl.SetCallHook("point:vms-taken", nullptr, nullptr), 0);
      EXPECT_EQ(changes, 1);
    } else {
      step.change();
    }
    // Both sessions, and then the first one again, must all see the change in their next lists,
    // whichever session's list it came in.
    for (TVL_HANDLE lister : {session, other, session})
      EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(lister, 0xA800)), step.after);
    before = step.after;
  }
  // The handles of the very first list still read their own VMs. This holds after kVm1 and kVm2
  // were each taken off the server, and kVm2 was registered anew.
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), held[0]), kVm1);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), held[1]), kVm2);
  for (TVL_HANDLE h : held)
    EXPECT_EQ(sdk.TvlHandle_Free(h), 0);
  EXPECT_EQ(ctl.GetLiveHandles(0), liveBefore);
  sdk.TvlHandle_Free(other);
}

using VmRegistrationTest = VmSimTest;

TEST_F(VmRegistrationTest, NewVmTakesItsSettingsAndGetsABundleWhereAsked) {
  // A VM made by TvlSrv_CreateVm takes its name, uuid and password through a copy applied with
  // TvlVm_SetConfig. It is not on the server until TvlVm_Reg.
  TVL_HANDLE h = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_CreateVm)(session, &h), 0);
  TVL_HANDLE cfg = config(h);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetName)(cfg, "fresh"), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetUuid)(cfg, kVm1), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetVNCPassword)(cfg, "vnc-secret"), 0);
  ASSERT_EQ(SIMFN(TvlVm_SetConfig)(h, cfg), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmConfig)(session, kVm1, 0x2800)), TVL_ERR_VM_UUID_NOT_FOUND)
      << "not registered yet";

  const std::string parent = dir() + "/place";
  // Registration needs an absolute parent folder without any ".." component. Each form of "..",
  // including doubled slashes or a trailing slash, is refused.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Reg)(h, "relative/dir", 1)), TVL_ERR_INVALID_ARG);
  for (const std::string& up : {parent + "/../elsewhere", parent + "/..", parent + "//..//x", parent + "/../",
                                 std::string("/..")})
    EXPECT_EQ(retOf(SIMFN(TvlVm_Reg)(h, up.c_str(), 1)), TVL_ERR_INVALID_ARG) << up;
  // The same VM cannot be registered twice.
  ASSERT_EQ(retOf(SIMFN(TvlVm_Reg)(h, parent.c_str(), 1)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Reg)(h, parent.c_str(), 1)), TVL_ERR_INVALID_ARG) << "registered already";

  const std::string home = text(SIMFN(TvlVmCfg_GetHomePath), h);
  // The bundle folder is the VM's name plus ".tvm" inside the given parent, and the home path
  // names the config.tvs file in it.
  EXPECT_EQ(home, parent + "/fresh.tvm/config.tvs");
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds passwords";
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), h), kVm1);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetServerHost), h), "local");

  TVL_HANDLE found = vm(kVm1);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), found), "fresh");
  sdk.TvlHandle_Free(found);
  sdk.TvlHandle_Free(cfg);
  sdk.TvlHandle_Free(h);
}

// The two files of a bundle, as the stored format has them: one setting a
// line (key, tab, value, in key order) and the run state's records, with
// backslash, tab, line feed and carriage return escaped inside fields.
TEST_F(VmRegistrationTest, NewBundlesFilesHoldEscapedFieldsAndReadBackAfterARestart) {
  // The control characters and the backslash are each stored as a backslash pair: tab as \t, line
  // feed as \n, carriage return as \r and backslash as \\.
  const std::string awkward = "tab\there\nline\\slash\rend";
  const std::string stored = "tab\\there\\nline\\\\slash\\rend";
  TVL_HANDLE h = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_CreateVm)(session, &h), 0);
  TVL_HANDLE cfg = config(h);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetName)(cfg, "escaped"), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetUuid)(cfg, kVm1), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetDescription)(cfg, awkward.c_str()), 0);
  ASSERT_EQ(SIMFN(TvlVm_SetConfig)(h, cfg), 0);
  const std::string parent = dir() + "/place";
  ASSERT_EQ(retOf(SIMFN(TvlVm_Reg)(h, parent.c_str(), 1)), 0);
  const std::string bundle = parent + "/escaped.tvm";

  auto fileText = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(bundle))
    names.insert(entry.path().filename().string());
  // A bundle holds exactly these two files.
  EXPECT_EQ(names, (std::set<std::string>{"config.tvs", "state.tvs"})) << "no temporary file beside them";

  const std::string config = fileText(bundle + "/config.tvs");
  // Searching with a line feed on both sides proves the description is one whole line and not the
  // file's first.
  EXPECT_NE(config.find("\ndescription\t" + stored + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\nname\tescaped\n"), std::string::npos) << config;
  std::vector<std::string> keys;
  // Walks the file line by line. Each line must end in a line feed and hold exactly one tab, so
  // any raw tab or line feed inside a value would break the check.
  for (size_t at = 0; at < config.size();) {
    const size_t end = config.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every line ends";
    const std::string line = config.substr(at, end - at);
    ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
    keys.push_back(line.substr(0, line.find('\t')));
    at = end + 1;
  }
  // The keys are in sorted order, and more than three are stored.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_GT(keys.size(), 3u);

  const std::string records = fileText(bundle + "/state.tvs");
  // The run state file starts with fixed records for state, vnc, tools and disabled, followed by a
  // version record.
  const std::string head = "state\t" + std::to_string(VMS_STOPPED) + "\nvnc\t0\ntools\t" +
                           std::to_string(TTS_NOT_INSTALLED) + "\ndisabled\t0\nversion\t";
  EXPECT_EQ(records.compare(0, head.size(), head), 0) << records;
  const size_t digits = records.find('\n', head.size());
  ASSERT_NE(digits, std::string::npos) << records;
  EXPECT_GT(digits, head.size()) << records;
  // The version field is one or more digits: the first non-digit after head is the line feed found
  // at digits. After it only an empty current record remains.
  EXPECT_EQ(records.find_first_not_of("0123456789", head.size()), digits) << records;
  EXPECT_EQ(records.substr(digits), "\ncurrent\t\n");

  sdk.TvlHandle_Free(cfg);
  sdk.TvlHandle_Free(h);
  // The handles are freed before restart(), which resets every object. After the restart the
  // escaped description reads back unescaped.
  restart();
  h = vm(kVm1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetDescription), h), awkward);
  EXPECT_EQ(state(h), VMS_STOPPED);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmRegistrationTest, StateSurvivesARestartAndUnregisteredBundlesComeBackByPath) {
  // Edits a registered VM's RAM, starts it and restarts the process. Both the setting and the
  // running state come back from the bundle.
  TVL_HANDLE h = seeded(kVm1, "kept");
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(h, 4096), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path();
  sdk.TvlHandle_Free(h);

  restart();
  h = vm(kVm1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(state(h), VMS_RUNNING);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), h), 4096u);
  // Unregistration refuses a running VM. Stopping it first lets the unregistration through and
  // leaves the list empty.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Unreg)(h)), TVL_ERR_VM_WRONG_STATE) << "a running VM stays";
  ASSERT_EQ(retOf(SIMFN(TvlVm_Stop)(h, 0)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Unreg)(h)), 0);
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)), std::vector<std::string>{});
  sdk.TvlHandle_Free(h);

  restart();
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmConfig)(session, kVm1, 0x2800)), TVL_ERR_VM_UUID_NOT_FOUND);
  // Registering by path needs an absolute folder that exists. The unregistered VM's bundle folder
  // is accepted once and then refused as already registered.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_RegisterVm)(session, "not/absolute", 1)), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_RegisterVm)(session, (dir() + "/none").c_str(), 1)),
            TVL_ERR_VM_DIRECTORY_NOT_EXIST);
  JobOutcome reg = finish(SIMFN(TvlSrv_RegisterVm)(session, bundle.c_str(), 1));
  ASSERT_EQ(reg.ret, 0);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), reg.object), "kept");
  EXPECT_EQ(retOf(SIMFN(TvlSrv_RegisterVm)(session, bundle.c_str(), 1)), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(reg.object);
}

TEST_F(VmRegistrationTest, RegistrationsAfterAnUnregistrationSurviveARestartInOrder) {
  // Registrations append to the stored list and an unregistration rewrites
  // it: after a restart exactly the registered VMs come back, in order.
  TVL_HANDLE b = seeded(kVm2, "two");
  // kVm2 is registered first, then taken off and registered again after kVm1 and kVm3, so it ends
  // up last.
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), b)).parent_path();
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "one"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, kVm3, "three"), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Unreg)(b)), 0);
  sdk.TvlHandle_Free(b);
  JobOutcome reg = finish(SIMFN(TvlSrv_RegisterVm)(session, bundle.c_str(), 1));
  ASSERT_EQ(reg.ret, 0);
  sdk.TvlHandle_Free(reg.object);
  const std::vector<std::string> order{kVm1, kVm3, kVm2};
  // The order after a restart must match the one before it, so the stored list has to reflect both
  // the rewrite on unregistration and the later append.
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)), order);

  restart();
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)), order);
}

TEST_F(VmRegistrationTest, VmsOfOneNameMadeAtOnceEachGetABundleAndAllSurviveARestart) {
  // Each new VM takes its bundle folder by making it: made at once, VMs of
  // one name must never share one (the later would write over the former's
  // files, and a restart would find one VM where there were several).
  constexpr int kCount = 8;
  // Eight threads each make an unregistered VM named twin with its own uuid, and all register it
  // in the same parent folder at once.
  std::vector<std::string> uuids(kCount), homes(kCount);
  std::vector<TVL_RESULT> results(kCount, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "{6a1c0f00-0000-4000-8000-%012d}", i);
    uuids[i] = uuid;
    threads.emplace_back([&, i] {
      // A thread whose VM could not be made returns early, leaving results[i] at -1, so the assert
      // below fails.
      TVL_HANDLE h = unregistered(uuids[i].c_str(), "twin");
      if (h == nullptr)
        return;
      results[i] = retOf(SIMFN(TvlVm_Reg)(h, dir().c_str(), 1));
      homes[i] = text(SIMFN(TvlVmCfg_GetHomePath), h);
      sdk.TvlHandle_Free(h);
    });
  }
  for (std::thread& t : threads)
    t.join();
  std::set<std::string> bundles;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(results[i], 0) << uuids[i];
    bundles.insert(fs::path(homes[i]).parent_path().string());
    std::ifstream in(homes[i]);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each home file must hold its own uuid line. Two VMs writing into one folder would leave the
    // same uuid in both.
    EXPECT_NE(file.find("uuid\t" + uuids[i] + "\n"), std::string::npos) << homes[i] << " holds another VM";
  }
  EXPECT_EQ(bundles.size(), static_cast<size_t>(kCount));
  // Eight distinct folders, one of them the plain twin.tvm. The test does not fix the names of the
  // others.
  EXPECT_EQ(bundles.count(dir() + "/twin.tvm"), 1u);

  restart();
  std::vector<std::string> listed = uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
  std::sort(listed.begin(), listed.end());
  // After the restart all eight come back. The list is sorted because the order of concurrent
  // registrations is not fixed, and the uuids were made in sorted order.
  EXPECT_EQ(listed, uuids);
}

TEST_F(VmRegistrationTest, RegistrationsAndUnregistrationsOnManyThreadsLeaveTheStoredListAsTheServers) {
  // Registrations and unregistrations at once on eight threads: the stored
  // list must come back after a restart as the server listed it before, the
  // same VMs in the same order (a write that lands out of turn brings back a
  // VM taken off, or loses one). A race shows in some rounds only, so there
  // are several; VMs registered beforehand make each rewrite of the list
  // take longer, as on a host with many.
  constexpr int kRounds = 40, kThreads = 8, kEach = 12, kStanding = 100;
  // 100 standing VMs are registered first, so each rewrite of the stored list handles at least 100
  // entries.
  std::vector<std::string> standing;
  for (int i = 0; i < kStanding; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "{7b2d1e00-0000-4000-9000-%012d}", i);
    ASSERT_EQ(ctl.AddVm(nullptr, uuid, ("standing-" + std::to_string(i)).c_str()), 0);
    standing.push_back(uuid);
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<std::string>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread makes 12 VMs per round. The uuids encode round, thread and index with %04d
        // each, so no two in the test coincide.
        for (int i = 0; i < kEach; ++i) {
          char uuid[40], name[24];
          std::snprintf(uuid, sizeof uuid, "{7b2d1e00-0000-4000-8000-%04d%04d%04d}", round, t, i);
          std::snprintf(name, sizeof name, "vm-%d-%d-%d", round, t, i);
          TVL_HANDLE h = unregistered(uuid, name);
          if (h == nullptr)
            return;
          EXPECT_EQ(retOf(SIMFN(TvlVm_Reg)(h, dir().c_str(), 1)), 0) << uuid;
          // Every other one leaves again: the list is rewritten between appends.
          if (i % 2 == 1)
            EXPECT_EQ(retOf(SIMFN(TvlVm_Unreg)(h)), 0) << uuid;
          else
            kept[t].push_back(uuid);
          // The handle is freed whether the VM stays or left. An unregistered VM's handle stays
          // valid until this free.
          sdk.TvlHandle_Free(h);
        }
      });
    for (std::thread& t : threads)
      t.join();

    // The server's list after the round. expected starts as its set; each standing and kept uuid
    // must erase exactly one entry, and anything left over is a VM that should have gone.
    const std::vector<std::string> before = uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800));
    std::set<std::string> expected(before.begin(), before.end());
    for (const std::string& uuid : standing)
      EXPECT_EQ(expected.erase(uuid), 1u) << uuid << " is not listed";
    for (const auto& each : kept)
      for (const std::string& uuid : each)
        EXPECT_EQ(expected.erase(uuid), 1u) << uuid << " is not listed";
    EXPECT_TRUE(expected.empty()) << "a VM taken off is listed";

    restart();
    // The stored list must come back identical, in the same order, not merely as the same set.
    ASSERT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)), before);
    // The next round starts from the standing VMs alone again.
    for (const auto& each : kept)
      for (const std::string& uuid : each) {
        // Kept VMs are unregistered so that every round starts from the 100 standing ones.
        TVL_HANDLE h = vm(uuid.c_str());
        EXPECT_EQ(retOf(SIMFN(TvlVm_Unreg)(h)), 0) << uuid;
        sdk.TvlHandle_Free(h);
      }
  }
}

using VmEditTest = VmSimTest;

TEST_F(VmEditTest, CommitStoresTheSetConfigurationAndReportsAsTheVm) {
  // A registered VM needs BeginEdit before its setters or a commit. The edit is made on a copy,
  // applied with SetConfig and stored by the commit job.
  TVL_HANDLE h = seeded(kVm1, "edited");
  EventLog log;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &EventLog::callback, &log), 0);

  // Setting on the VM's own handle without an edit is refused, and so is a commit.
  EXPECT_EQ(SIMFN(TvlVmCfg_SetCpuCount)(h, 4), TVL_ERR_EDIT_NOT_STARTED) << "a registered VM needs an edit";
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), TVL_ERR_EDIT_NOT_STARTED);

  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
  TVL_HANDLE cfg = config(h);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetCpuCount)(cfg, 4), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetDescription)(cfg, "four cpus"), 0);
  // Before the commit the stored settings still read the seeded cpu count of 1.
  EXPECT_EQ(setting(kVm1, "cpu_count"), "1") << "nothing stored before the commit";
  ASSERT_EQ(SIMFN(TvlVm_SetConfig)(h, cfg), 0);
  TVL_HANDLE job = SIMFN(TvlVm_CommitEx)(h, 0x1000);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_RESULT ret = -1;
  ASSERT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
  EXPECT_EQ(ret, 0);
  // Waits for the simulator's background work, so every event delivery has reached the log before
  // it is read.
  ctl.WaitIdle(10000);

  EXPECT_EQ(setting(kVm1, "cpu_count"), "4");
  EXPECT_EQ(setting(kVm1, "description"), "four cpus");
  EXPECT_FALSE(setting(kVm1, "last_modified").empty());
  // Every job message of the commit must name the VM's uuid as issuer and the commit job as its
  // job.
  const auto messages = log.of(TET_JOB_MESSAGE);
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) {
    EXPECT_EQ(m.issuer, kVm1);
    EXPECT_EQ(m.job, job);
  }
  // The commit reports exactly one config-changed event.
  EXPECT_EQ(log.of(TET_VM_CONFIG_CHANGED).size(), 1u);
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), TVL_ERR_EDIT_NOT_STARTED) << "the commit ended the edit";

  sdk.TvlHandle_Free(job);
  sdk.TvlSrv_UnregEventHandler(session, &EventLog::callback, &log);
  sdk.TvlHandle_Free(cfg);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmEditTest, SecondCommitOfConcurrentEditsIsRefused) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "shared"), 0);
  TVL_HANDLE other = openSession();
  // Each session gets its own VM object for the same uuid, with its own edit.
  TVL_HANDLE a = vm(kVm1), b = vm(kVm1, other);
  ASSERT_NE(a, b) << "one VM object per session";
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(a)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(b)), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(a, 2048), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(b, 8192), 0);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), a), 2048u) << "each session sees its own edit";
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(a, 0x1000)), 0);
  // The first commit wins. The second, begun from the same stored state, is refused with
  // TVL_ERR_CONFIG_CHANGED, and the stored RAM stays 2048.
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(b, 0x1000)), TVL_ERR_CONFIG_CHANGED);
  EXPECT_EQ(setting(kVm1, "ram"), "2048");

  // A changed id of a registered VM is refused, not dropped silently.
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(a)), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetUuid)(a, kVm2), 0);
  // A uuid changed during an edit of a registered VM fails the commit, and the stored uuid stays
  // kVm1.
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(a, 0x1000)), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(setting(kVm1, "uuid"), kVm1);
  sdk.TvlHandle_Free(a);
  sdk.TvlHandle_Free(b);
  sdk.TvlHandle_Free(other);
}

TEST_F(VmEditTest, ARefreshDropsOnlyTheCallingSessionsEdit) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "shared"), 0);
  TVL_HANDLE other = openSession();
  TVL_HANDLE a = vm(kVm1), b = vm(kVm1, other);
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(a)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(b)), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(a, 2048), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(b, 8192), 0);
  // RefreshConfig rereads the stored settings for session a only and ends its edit. Session b's
  // edit keeps its 8192.
  ASSERT_EQ(retOf(SIMFN(TvlVm_RefreshConfig)(a)), 0);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), a), 1024u) << "the stored value reads again";
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(a, 0x1000)), TVL_ERR_EDIT_NOT_STARTED) << "the edit ended";
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), b), 8192u) << "the other session keeps its edit";
  EXPECT_EQ(setting(kVm1, "ram"), "1024");
  sdk.TvlHandle_Free(a);
  sdk.TvlHandle_Free(b);
  sdk.TvlHandle_Free(other);
}

TEST_F(VmEditTest, ConfigurationCopiesStandApartFromTheVmAndFromEachOther) {
  // Copies share the VM's settings until one side writes: no write may show
  // through another copy or the VM, and no later change of the VM in a copy.
  TVL_HANDLE h = seeded(kVm1, "shared");
  // Two copies of one VM. Writes to the first (a cpu count and a new disk) must show in neither
  // the second copy nor the stored settings.
  TVL_HANDLE first = config(h), second = config(h);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetCpuCount)(first, 4), 0);
  TVL_HANDLE disk = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(first, TDE_HARD_DISK, &disk), 0);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetCpuCount), first), 4u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetCpuCount), second), 1u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetDevsCount), second), 0u);
  EXPECT_EQ(setting(kVm1, "cpu_count"), "1");

  // A change to the stored setting made after the copies exist reaches only copies made later,
  // such as third.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "description", "changed"), 0);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetDescription), second), "") << "a copy keeps what the VM had";
  TVL_HANDLE third = config(h);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetDescription), third), "changed");
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetDevsCount), third), 0u);
  for (TVL_HANDLE x : {disk, first, second, third, h})
    sdk.TvlHandle_Free(x);
}

TEST_F(VmEditTest, TheUuidAndTemplateFlagFollowEveryWriteAndCopiesKeepTheirs) {
  // Lists read these two from a small copy beside the settings: it must follow
  // writes to the VM, to a copy and to an edit, and a copy keeps what it had.
  TVL_HANDLE h = seeded(kVm1, "hot");
  // A copy taken before the template flag changes, to check later that it keeps the old flag.
  TVL_HANDLE before = config(h);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), before), 0u);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), before), kVm1);
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0x2800)), (std::vector<std::string>{kVm1}));

  // The VM's handle follows the changed setting at once, and 0x2800 lists now leave the VM out.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "template", "1"), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), h), 1u);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), before), 0u) << "a copy keeps what the VM had";
  EXPECT_TRUE(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0x2800)).empty());

  // A copy's own write, read back before and after.
  TVL_HANDLE copy = config(h);
  // A copy made after the change starts with the flag set. It then clears the flag on its own
  // without touching the VM.
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), copy), 1u);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetTemplateSign)(copy, 0), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), copy), 0u);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), h), 1u);

  // An edit's settings, then its commit.
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
  // During an edit the VM's own handle reads the edit's value. After the commit the stored value
  // matches, and 0x2800 lists the VM again.
  ASSERT_EQ(SIMFN(TvlVmCfg_SetTemplateSign)(h, 0), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), h), 0u);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), h), 0u);
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0x2800)), (std::vector<std::string>{kVm1}));

  // A VM that was never registered takes a new uuid by a direct write.
  TVL_HANDLE fresh = nullptr;
  // A fresh VM has a uuid of its own, different from kVm2. Since it is not registered, it takes
  // kVm2 by a direct write.
  ASSERT_EQ(SIMFN(TvlSrv_CreateVm)(session, &fresh), 0);
  const std::string first = text(SIMFN(TvlVmCfg_GetUuid), fresh);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetUuid)(fresh, kVm2), 0);
  EXPECT_NE(first, kVm2);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetUuid), fresh), kVm2);
  for (TVL_HANDLE x : {fresh, copy, before, h})
    sdk.TvlHandle_Free(x);
}

TEST_F(VmEditTest, ARefreshOfUnchangedFilesReportsNothingAndAChangedFileIsRead) {
  // A refresh with the file unchanged sends no config-changed event.
  TVL_HANDLE h = seeded(kVm1, "same");
  EventLog log;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &EventLog::callback, &log), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_RefreshConfig)(h)), 0);
  ctl.WaitIdle(10000);
  EXPECT_TRUE(log.of(TET_VM_CONFIG_CHANGED).empty()) << "nothing changed";

  // The same size, written at once after the last save: a time stamp alone
  // might not tell, the text does.
  const std::string home = text(SIMFN(TvlVmCfg_GetHomePath), h);
  // Reads the config file, swaps "same" for "some" (a change of the same length) and writes it
  // back at once. Only the contents can then show the change.
  std::string config;
  {
    std::ifstream in(home);
    config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = config.find("name\tsame\n");
  ASSERT_NE(at, std::string::npos) << config;
  // 10 is the length of "name\tsame\n": four letters, a tab, four letters and a line feed.
  config.replace(at, 10, "name\tsome\n");
  std::ofstream(home) << config;
  ASSERT_EQ(retOf(SIMFN(TvlVm_RefreshConfig)(h)), 0);
  ctl.WaitIdle(10000);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), h), "some");
  // The changed file is read, and exactly one event is reported.
  EXPECT_EQ(log.of(TET_VM_CONFIG_CHANGED).size(), 1u);
  sdk.TvlSrv_UnregEventHandler(session, &EventLog::callback, &log);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmEditTest, InjectedCommitFailureStoresNothing) {
  // The injected failure makes the next CommitEx return no job at all. Nothing is stored and the
  // edit stays open, so a second commit stores 512.
  TVL_HANDLE h = seeded(kVm1, "vm");
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(h, 512), 0);
  ASSERT_EQ(ctl.FailFunction("TvlVm_CommitEx", TVL_ERR_FAILURE, 1, 1), 0);
  EXPECT_EQ(SIMFN(TvlVm_CommitEx)(h, 0x1000), nullptr);
  EXPECT_EQ(setting(kVm1, "ram"), "1024");
  EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), 0) << "the edit is still open";
  EXPECT_EQ(setting(kVm1, "ram"), "512");
  sdk.TvlHandle_Free(h);
}

TEST_F(VmEditTest, EachCommitReplacesTheConfigurationFileWholeAndLeavesNothingBesideIt) {
  // A commit writes the whole configuration file anew in the place of the
  // former one; a reader must find one whole text or the other, and nothing
  // of the write may stay in the bundle.
  TVL_HANDLE h = unregistered(kVm1, "rewritten");
  // The VM is made and registered here rather than seeded, so its config file is written by the
  // simulator's own registration.
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Reg)(h, dir().c_str(), 1)), 0);
  const std::string home = text(SIMFN(TvlVmCfg_GetHomePath), h);
  const std::string bundle = home.substr(0, home.rfind('/'));

  auto fileText = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::atomic<bool> done{false};
  std::string torn;
  // A reader thread rereads the file until the commits end. Any read that is empty, lacks a final
  // line feed or lacks the uuid line is recorded as torn.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = fileText(home);
      if (text.empty() || text.back() != '\n' || text.find("uuid\t" + std::string(kVm1)) == std::string::npos)
        torn = "a configuration file of " + std::to_string(text.size()) + " bytes without its whole text";
    }
  });
  // Twenty edit-and-commit passes, each checked right after to have stored its own description.
  for (int i = 1; i <= 20; ++i) {
    const std::string description = "pass " + std::to_string(i);
    ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
    ASSERT_EQ(SIMFN(TvlVmCfg_SetDescription)(h, description.c_str()), 0);
    ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), 0);
    EXPECT_NE(fileText(home).find("description\t" + description + "\n"), std::string::npos) << description;
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, "");

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(bundle))
    names.insert(entry.path().filename().string());
  // No leftover of the writes stays beside the two files, and the file mode is still 0600 after
  // all the rewrites.
  EXPECT_EQ(names, (std::set<std::string>{"config.tvs", "state.tvs"}));
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds passwords";

  // Where a folder stands in the file's place the commit fails, the
  // folder stays as it was and the VM keeps the settings it had.
  const std::string modified = setting(kVm1, "last_modified");
  // The config file is replaced by a folder of the same name, so the commit cannot write it.
  ASSERT_EQ(::unlink(home.c_str()), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetDescription)(h, "over a folder"), 0);
  // The commit fails with some error. The stored description and last_modified stay those of pass
  // 20, and the VM's handle reads pass 20 rather than the edit's text.
  EXPECT_NE(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), 0);
  EXPECT_EQ(setting(kVm1, "description"), "pass 20");
  EXPECT_EQ(setting(kVm1, "last_modified"), modified);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetDescription), h), "pass 20");
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  names.clear();
  for (const auto& entry : std::filesystem::directory_iterator(bundle))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.tvs", "state.tvs"}));
  sdk.TvlHandle_Free(h);
}

using VmSettingsTest = VmSimTest;

TEST_F(VmSettingsTest, EverySettingKindRoundTripsOnACopy) {
  // Each setter is tested on a configuration copy. The name check at the end shows the VM itself
  // was untouched.
  TVL_HANDLE h = seeded(kVm1, "vm");
  TVL_HANDLE cfg = config(h);

  // Flags keep the value written: callers that count only 1 as true see 2 as such.
  ASSERT_EQ(SIMFN(TvlVmCfg_SetEfiEnabled)(cfg, 2), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsEfiEnabled), cfg), 2u);
  // The VNC mode and the custom property (an XML text) read back as written. A null name and a
  // malformed uuid are refused.
  ASSERT_EQ(SIMFN(TvlVmCfg_SetVNCMode)(cfg, TRD_MANUAL), 0);
  EXPECT_EQ(value<TVL_VM_REMOTE_DISPLAY_MODE>(SIMFN(TvlVmCfg_GetVNCMode), cfg), TRD_MANUAL);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetCustomProperty)(cfg, "<m><root><disabled>1</disabled></root></m>"), 0);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetCustomProperty), cfg), "<m><root><disabled>1</disabled></root></m>");
  EXPECT_EQ(SIMFN(TvlVmCfg_SetName)(cfg, nullptr), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlVmCfg_SetUuid)(cfg, "not-a-uuid"), TVL_ERR_INVALID_ARG);

  // A CPU limit of 50 with type TCL_PERCENTS, read back field by field.
  TVL_CPULIMIT_DATA cpu{50, TCL_PERCENTS};
  ASSERT_EQ(SIMFN(TvlVmCfg_SetCpuLimitEx)(cfg, &cpu), 0);
  TVL_CPULIMIT_DATA cpuBack{};
  ASSERT_EQ(SIMFN(TvlVmCfg_GetCpuLimitEx)(cfg, &cpuBack), 0);
  EXPECT_EQ(cpuBack.value, 50u);
  EXPECT_EQ(cpuBack.type, TCL_PERCENTS);
  // The I/O limit {1000, 1} is accepted and {1, 7} is refused for its second field. The refused
  // write leaves the value at 1000.
  TVL_IOLIMIT_DATA io{1000, 1}, bad{1, 7};
  ASSERT_EQ(SIMFN(TvlVmCfg_SetIoLimit)(cfg, &io), 0);
  EXPECT_EQ(SIMFN(TvlVmCfg_SetIoLimit)(cfg, &bad), TVL_ERR_INVALID_ARG);
  TVL_IOLIMIT_DATA ioBack{};
  ASSERT_EQ(SIMFN(TvlVmCfg_GetIoLimit)(cfg, &ioBack), 0);
  EXPECT_EQ(ioBack.value, 1000u);

  // Offline services and network rates travel as lists.
  TVL_HANDLE services = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&services), 0);
  // One item holds a tab, to check that list items round-trip with it.
  sdk.TvlStrList_AddItem(services, "ssh");
  sdk.TvlStrList_AddItem(services, "tab\there");
  ASSERT_EQ(SIMFN(TvlVmCfg_SetOfflineServices)(cfg, services), 0);
  TVL_HANDLE back = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetOfflineServices)(cfg, &back), 0);
  EXPECT_EQ(value<TVL_UINT32>(sdk.TvlStrList_GetItemsCount, back), 2u);
  EXPECT_EQ(text(sdk.TvlStrList_GetItem, back, 1u), "tab\there");

  TVL_HANDLE rates = nullptr, rate = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateHandlesList(&rates), 0);
  // Class 3 with a rate of 4000000000, which still fits in 32 unsigned bits.
  ASSERT_EQ(SIMFN(TvlNetworkRate_Create)(3, 4000000000u, &rate), 0);
  ASSERT_EQ(sdk.TvlHndlList_AddItem(rates, rate), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetNetworkRateList)(cfg, rates), 0);
  // A strings list where a handles list is expected is refused with TVL_ERR_INVALID_HANDLE.
  EXPECT_EQ(SIMFN(TvlVmCfg_SetNetworkRateList)(cfg, services), TVL_ERR_INVALID_HANDLE);
  TVL_HANDLE ratesBack = nullptr, first = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetNetworkRateList)(cfg, &ratesBack), 0);
  ASSERT_EQ(sdk.TvlHndlList_GetItem(ratesBack, 0, &first), 0);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlNetworkRate_GetClassId), first), 3u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlNetworkRate_GetRate), first), 4000000000u);

  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), h), "vm") << "the copy changed, not the VM";
  for (TVL_HANDLE x : {services, back, rates, rate, ratesBack, first, cfg, h})
    sdk.TvlHandle_Free(x);
}

// Settings read often get an index of their keys; every write after such
// reads must show in the next read: a changed value and a key set for the
// first time, on a copy that shared the VM's map and on the copy's own map.
TEST_F(VmSettingsTest, WritesShowAfterManyReads) {
  // Three passes of 300 reads each. The first runs on the map shared with the VM, the second on
  // the copy's own map after its first write, and the third after a second write and a key set for
  // the first time.
  TVL_HANDLE h = seeded(kVm1, "vm");
  TVL_HANDLE cfg = config(h);
  const auto readOften = [&](TVL_UINT32 ram, const std::string& description) {
    for (int i = 0; i < 300; ++i) {  // past the reads after which the index is made
      ASSERT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), cfg), ram) << i;
      ASSERT_EQ(text(SIMFN(TvlVmCfg_GetDescription), cfg), description) << i;
    }
  };
  readOften(1024, "");  // the map the copy shares with the VM
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(cfg, 2048), 0);
  readOften(2048, "");  // the copy's own map from here on
  ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(cfg, 4096), 0);
  ASSERT_EQ(SIMFN(TvlVmCfg_SetDescription)(cfg, "written"), 0);
  readOften(4096, "written");
  // The VM still reads the seeded 1024 and an empty description.
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), h), 1024u) << "the copy changed, not the VM";
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetDescription), h), "");
  sdk.TvlHandle_Free(cfg);
  sdk.TvlHandle_Free(h);
}

// Copies of one configuration share its map, each under its own lock: threads
// reading their copies at once meet in the making of the map's index.
TEST_F(VmSettingsTest, CopiesReadAtOnceWhileTheirSharedIndexIsMade) {
  // Eight copies of one configuration share its map. Each thread reads its own copy 100 times.
  TVL_HANDLE h = seeded(kVm1, "vm");
  std::vector<TVL_HANDLE> copies;
  for (int i = 0; i < 8; ++i)
    copies.push_back(config(h));
  std::atomic<size_t> waiting{copies.size()};
  std::vector<std::thread> threads;
  for (TVL_HANDLE cfg : copies)
    threads.emplace_back([&, cfg] {
      // A spin barrier: each thread counts itself in and waits until all eight have, so the first
      // reads happen together.
      --waiting;
      while (waiting.load() > 0)  // all start reading at once
        std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), cfg), 1024u);
        ASSERT_EQ(text(SIMFN(TvlVmCfg_GetName), cfg), "vm");
      }
    });
  for (auto& t : threads)
    t.join();
  for (TVL_HANDLE cfg : copies)
    sdk.TvlHandle_Free(cfg);
  sdk.TvlHandle_Free(h);
}

// A number setting reads as the host's configuration parser reads it: the
// digits at its start, after blanks and a sign; a text without them or a
// value beyond 32 bits reads as 0.
TEST_F(VmSettingsTest, NumberSettingsReadAsTheParserReadsThem) {
  // Each text is written raw into the "ram" setting and read back through the RAM getter of the
  // same handle.
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "vm"), 0);
  TVL_HANDLE h = vm(kVm1);
  // For example, "12abc" reads 12 from its leading digits. "4294967295" is the largest 32-bit
  // value and reads whole, while "4294967296", one past it, reads 0. "-1" and "0x1F" also read 0.
  const struct {
    const char* text;
    TVL_UINT32 ram;
  } cases[] = {
      {"1024", 1024},         {"000000012", 12},  {"999999999", 999999999}, {"4294967295", 4294967295u},
      {"4294967296", 0},      {"12abc", 12},      {" 7", 7},                {"+5", 5},
      {"-1", 0},              {"", 0},            {"abc", 0},               {"0x1F", 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "ram", c.text), 0);
    EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlVmCfg_GetRamSize), h), c.ram) << '"' << c.text << '"';
  }
  sdk.TvlHandle_Free(h);
}

TEST_F(VmSettingsTest, AccessRightsFollowOwnerAndLevel) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "vm"), 0);
  // The owner is another user name, so the session is not the owner, yet TAC_VM_DELETE still comes
  // back allowed as 1.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "owner", "somebody-else"), 0);
  TVL_HANDLE h = vm(kVm1);
  TVL_HANDLE acl = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetAccessRights)(h, &acl), 0);
  EXPECT_EQ(text(SIMFN(TvlAcl_GetOwnerName), acl), "somebody-else");
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlAcl_IsCurrentSessionOwner), acl), 0u);
  TVL_BOOL allowed = 7;
  ASSERT_EQ(SIMFN(TvlAcl_IsAllowed)(acl, TAC_VM_DELETE, &allowed), 0);
  EXPECT_EQ(allowed, 1u) << "the local user is an administrator";
  // 9 is refused as an access level. TAO_VM_VIEW_AND_RUN is accepted and, after UpdateSecurity,
  // stored as "2".
  EXPECT_EQ(SIMFN(TvlAcl_SetAccessForOthers)(acl, 9), TVL_ERR_INVALID_ARG);
  ASSERT_EQ(SIMFN(TvlAcl_SetAccessForOthers)(acl, TAO_VM_VIEW_AND_RUN), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_UpdateSecurity)(h, acl)), 0);
  EXPECT_EQ(setting(kVm1, "access_for_others"), "2");
  sdk.TvlHandle_Free(acl);
  sdk.TvlHandle_Free(h);
}

using VmPowerTest = VmSimTest;

// Power actions report their progress on every tenth, up to 100: suspends
// and resumes in their own event types, the others in job messages.
TEST_F(VmPowerTest, ActionsReportEveryTenthUpToAHundred) {
  // Start, suspend and resume must each report progress 10, 20, ..., 100 exactly once for their
  // own job, in the event type given per case.
  TVL_HANDLE h = seeded(kVm1, "vm");
  EventLog log;
  // Registered on the VM handle, so the log receives the VM's events.
  ASSERT_EQ(sdk.TvlVm_RegEventHandler(h, &EventLog::callback, &log), 0);
  const std::multiset<int64_t> tenths = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  struct Case {
    const char* what;
    TVL_HANDLE (*start)(TVL_HANDLE);
    TVL_EVENT_TYPE type;
  };
  const Case cases[] = {
      {"start", SIMFN(TvlVm_Start), TET_JOB_MESSAGE},
      {"suspend", SIMFN(TvlVm_Suspend), TET_VM_SUSPEND_PROGRESS},
      {"resume", SIMFN(TvlVm_Resume), TET_VM_RESUME_PROGRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVL_HANDLE job = c.start(h);
    ASSERT_NE(job, nullptr);
    // After the wait the job reports 100 percent. WaitIdle then lets all deliveries reach the log.
    ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    TVL_UINT32 percent = 0;
    EXPECT_EQ(sdk.TvlJob_GetProgress(job, &percent), 0);
    EXPECT_EQ(percent, 100u);
    ASSERT_EQ(ctl.WaitIdle(10000), 0);
    std::multiset<int64_t> reported;
    // Only entries for this job count, since earlier cases' events stay in the log. A multiset
    // keeps duplicates, so a repeated tenth would fail the comparison.
    for (const auto& e : log.of(c.type))
      if (e.job == job)
        reported.insert(e.progress);
    EXPECT_EQ(reported, tenths);
    sdk.TvlHandle_Free(job);
  }
  sdk.TvlVm_UnregEventHandler(h, &EventLog::callback, &log);
}

// A quick job (a power action, a state read) runs in its first wait, so even
// a wait that allows no time sees it done; paced by TVLSIM_JOB_MS it runs on
// the simulator's threads, and a short wait times out while it goes on. A
// job nobody waits for still runs, once.
TEST_F(VmPowerTest, QuickJobsRunInTheirFirstWaitUnlessPaced) {
  // A start waited on with a zero timeout still finishes inside that wait, and the VM is running
  // afterwards.
  TVL_HANDLE h = seeded(kVm1, "vm");
  TVL_HANDLE job = SIMFN(TvlVm_Start)(h);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(sdk.TvlJob_Wait(job, 0), 0);
  TVL_JOB_STATUS status = 0;
  EXPECT_EQ(sdk.TvlJob_GetStatus(job, &status), 0);
  EXPECT_EQ(status, TJS_FINISHED);
  EXPECT_EQ(state(h), VMS_RUNNING);
  sdk.TvlHandle_Free(job);

  ::setenv("TVLSIM_JOB_MS", "300", 1);
  // With TVLSIM_JOB_MS at 300 the stop runs elsewhere, so a zero wait times out and a 20 s wait
  // succeeds. The variable is unset right after, so later jobs are quick again.
  job = SIMFN(TvlVm_Stop)(h, 0);
  EXPECT_EQ(sdk.TvlJob_Wait(job, 0), TVL_ERR_TIMEOUT);
  EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  ::unsetenv("TVLSIM_JOB_MS");
  TVL_RESULT ret = -1;
  EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
  EXPECT_EQ(ret, 0);
  sdk.TvlHandle_Free(job);
  EXPECT_EQ(state(h), VMS_STOPPED);

  // Unwaited: handles freed at once; the start runs once, the second is refused.
  std::vector<TVL_HANDLE> unwaited{SIMFN(TvlVm_Start)(h), SIMFN(TvlVm_GetState)(h), SIMFN(TvlVm_GetState)(h)};
  // The three jobs are freed without a wait. The start still runs once, so the state eventually
  // reads running and another start is refused.
  for (TVL_HANDLE j : unwaited) {
    ASSERT_NE(j, nullptr);
    sdk.TvlHandle_Free(j);
  }
  EXPECT_TRUE(simtest::eventually([&] { return state(h) == VMS_RUNNING; }));
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(h)), TVL_ERR_VM_WRONG_STATE);
  sdk.TvlHandle_Free(h);
}

// Only TVLSIM_JOB_MS and TVLSIM_TRANSITION_MS holding a duration pace the
// jobs, read afresh by every job: names that only begin or end alike, or
// values that are no duration, leave a quick job to its first wait.
TEST_F(VmPowerTest, OnlyAPacingVariableWithADurationKeepsJobsOffTheirWaiter) {
  // Each case lists the variables to set and whether a job should be paced. A case counts as paced
  // when either variable holds a duration, as in the case where JOB_MS is "0" but TRANSITION_MS is
  // "300".
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    bool paced;
  } cases[] = {
      {{}, false},
      {{{"TVLSIM_JOB_MS", "300"}}, true},
      {{{"TVLSIM_TRANSITION_MS", "300"}}, true},
      {{{"TVLSIM_JOB_MS", "0"}, {"TVLSIM_TRANSITION_MS", "300"}}, true},
      {{{"TVLSIM_JOB_MS", "300"}, {"TVLSIM_TRANSITION_MS", "x"}}, true},
      {{{"TVLSIM_JOB_MSX", "300"}}, false},
      {{{"TVLSIM_JOB_M", "300"}}, false},
      {{{"XTVLSIM_JOB_MS", "300"}}, false},
      {{{"TVLSIM_TRANSITION_MS_", "300"}}, false},
      {{{"TVLSIM_JOB_MS", "3s"}}, false},
      {{{"TVLSIM_JOB_MS", "-300"}, {"TVLSIM_TRANSITION_MS", ""}}, false},
  };
  TVL_HANDLE h = seeded(kVm1, "vm");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    for (const auto& [name, value] : cases[i].set)
      ::setenv(name, value, 1);
    // The VM alternates between running and stopped. Each case therefore starts or stops it, and
    // the check at the end expects the other state.
    const bool running = state(h) == VMS_RUNNING;
    TVL_HANDLE job = running ? SIMFN(TvlVm_Stop)(h, 0) : SIMFN(TvlVm_Start)(h);
    ASSERT_NE(job, nullptr);
    // Paced cases time out in the zero wait, while unpaced ones finish in it. The variables are
    // unset only after the long wait.
    EXPECT_EQ(sdk.TvlJob_Wait(job, 0), cases[i].paced ? TVL_ERR_TIMEOUT : 0);
    EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    for (const auto& [name, value] : cases[i].set)
      ::unsetenv(name);
    TVL_RESULT ret = -1;
    EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
    EXPECT_EQ(ret, 0);
    sdk.TvlHandle_Free(job);
    EXPECT_EQ(state(h), running ? VMS_STOPPED : VMS_RUNNING);
  }
  sdk.TvlHandle_Free(h);
}

TEST_F(VmPowerTest, AGracefulStopNeedsRunningGuestToolsAndThePowerFlagsAreVisible) {
  TVL_HANDLE h = seeded(kVm1, "vm");
  // Reads the graceful and ACPI flags the simulator kept from the last stop and pause. Each output
  // is seeded with 7 so an unwritten one would show.
  auto flags = [&] {
    int32_t graceful = 7, acpi = 7;
    EXPECT_EQ(ctl.GetVmPowerFlags(nullptr, kVm1, &graceful, &acpi), 0);
    return std::make_pair(graceful, acpi);
  };
  EXPECT_EQ(flags(), std::make_pair(-1, -1)) << "no stop or pause yet";
  struct Step {
    const char* what;
    std::function<TVL_HANDLE()> start;
    TVL_RESULT ret;
    VIRTUAL_MACHINE_STATE after;
    std::pair<int32_t, int32_t> flagsAfter;
  };
  // Each step gives the action, its return code, the state after and the flags after. A stop sets
  // the first flag to its graceful argument and a pause sets the second to its ACPI argument; a
  // refused graceful stop still records 1.
  const Step steps[] = {
      {"start", [h] { return SIMFN(TvlVm_Start)(h); }, 0, VMS_RUNNING, {-1, -1}},
      {"graceful stop without tools", [h] { return SIMFN(TvlVm_Stop)(h, 1); }, TVL_ERR_GUEST_TOOLS_MESSAGE,
       VMS_RUNNING, {1, -1}},
      {"pause by ACPI", [h] { return SIMFN(TvlVm_Pause)(h, 1); }, 0, VMS_PAUSED, {1, 1}},
      {"continue", [h] { return SIMFN(TvlVm_Resume)(h); }, 0, VMS_RUNNING, {1, 1}},
      {"install tools", [h] { return SIMFN(TvlVm_InstallTools)(h); }, 0, VMS_RUNNING, {1, 1}},
      {"plain pause", [h] { return SIMFN(TvlVm_Pause)(h, 0); }, 0, VMS_PAUSED, {1, 0}},
      {"graceful stop of a paused guest", [h] { return SIMFN(TvlVm_Stop)(h, 1); }, TVL_ERR_GUEST_TOOLS_MESSAGE,
       VMS_PAUSED, {1, 0}},
      {"hard stop", [h] { return SIMFN(TvlVm_Stop)(h, 0); }, 0, VMS_STOPPED, {0, 0}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(retOf(s.start()), s.ret) << s.what;
    EXPECT_EQ(state(h), s.after) << s.what;
    EXPECT_EQ(flags(), s.flagsAfter) << s.what;
  }
  // With running tools the guest stops itself.
  ASSERT_EQ(SIMFN(TvlSim_SetVmRunState)(nullptr, kVm1, VMS_RUNNING, TTS_INSTALLED), 0);
  // With the run state set to running and tools installed, a graceful stop succeeds. It records 1
  // for graceful and keeps the last pause's 0.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Stop)(h, 1)), 0);
  EXPECT_EQ(state(h), VMS_STOPPED);
  EXPECT_EQ(flags(), std::make_pair(1, 0));
  sdk.TvlHandle_Free(h);
}

TEST_F(VmPowerTest, ActionsFollowTheStateMachine) {
  // The steps cover refused actions in wrong states and the suspend, resume, reset, restart and
  // tools-shutdown paths. Each step is checked for its return code and the state it leaves.
  TVL_HANDLE h = seeded(kVm1, "vm");
  EventLog log;
  ASSERT_EQ(sdk.TvlVm_RegEventHandler(h, &EventLog::callback, &log), 0);
  using Start = TVL_HANDLE (*)(TVL_HANDLE);
  struct Step {
    const char* what;
    std::function<TVL_HANDLE()> start;
    TVL_RESULT ret;
    VIRTUAL_MACHINE_STATE after;
  };
  // Wraps a one-argument action into a starter with no arguments, bound to h.
  auto call = [h](Start f) { return [h, f] { return f(h); }; };
  const Step steps[] = {
      {"pause a stopped VM", [h] { return SIMFN(TvlVm_Pause)(h, 0); }, TVL_ERR_VM_WRONG_STATE, VMS_STOPPED},
      {"start", call(SIMFN(TvlVm_Start)), 0, VMS_RUNNING},
      {"start again", call(SIMFN(TvlVm_Start)), TVL_ERR_VM_WRONG_STATE, VMS_RUNNING},
      {"pause", [h] { return SIMFN(TvlVm_Pause)(h, 0); }, 0, VMS_PAUSED},
      {"continue", call(SIMFN(TvlVm_Resume)), 0, VMS_RUNNING},
      {"suspend", call(SIMFN(TvlVm_Suspend)), 0, VMS_SUSPENDED},
      {"reset a suspended VM", call(SIMFN(TvlVm_Reset)), TVL_ERR_VM_WRONG_STATE, VMS_SUSPENDED},
      {"resume", call(SIMFN(TvlVm_Resume)), 0, VMS_RUNNING},
      {"reset", call(SIMFN(TvlVm_Reset)), 0, VMS_RUNNING},
      {"restart", call(SIMFN(TvlVm_Restart)), 0, VMS_RUNNING},
      {"shutdown without tools", [h] { return SIMFN(TvlVm_ToolsSendShutdown)(h, TSK_SHUTDOWN); },
       TVL_ERR_GUEST_TOOLS_MESSAGE, VMS_RUNNING},
      {"suspend", call(SIMFN(TvlVm_Suspend)), 0, VMS_SUSPENDED},
      {"drop the suspended state", call(SIMFN(TvlVm_DropSuspendedState)), 0, VMS_STOPPED},
      {"start", call(SIMFN(TvlVm_Start)), 0, VMS_RUNNING},
      {"install tools", call(SIMFN(TvlVm_InstallTools)), 0, VMS_RUNNING},
      {"shutdown through the tools", [h] { return SIMFN(TvlVm_ToolsSendShutdown)(h, TSK_SHUTDOWN); }, 0,
       VMS_STOPPED},
      {"stop a stopped VM", [h] { return SIMFN(TvlVm_Stop)(h, 1); }, TVL_ERR_VM_WRONG_STATE, VMS_STOPPED},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(retOf(s.start()), s.ret) << s.what;
    EXPECT_EQ(state(h), s.after) << s.what;
  }
  ctl.WaitIdle(10000);

  // Each settled action passed through its own state (deliveries run on
  // several threads, so their order is not fixed).
  std::multiset<uint32_t> passed;
  for (const auto& change : log.of(TET_VM_STATE_CHANGED)) {
    passed.insert(change.state);
    EXPECT_EQ(change.issuer, kVm1);
  }
  // Tallies from the successful steps: two starts, one pause, one continue, one resume, two
  // suspends, two resets (reset and restart) and two stops for the two actions that end stopped.
  // RUNNING counts 6 (start, continue, resume, reset, restart, start); installing tools adds none.
  EXPECT_EQ(passed.count(VMS_STARTING), 2u);
  EXPECT_EQ(passed.count(VMS_PAUSING), 1u);
  EXPECT_EQ(passed.count(VMS_CONTINUING), 1u);
  EXPECT_EQ(passed.count(VMS_RESUMING), 1u);
  EXPECT_EQ(passed.count(VMS_SUSPENDING), 2u);
  EXPECT_EQ(passed.count(VMS_RESETTING), 2u);
  EXPECT_EQ(passed.count(VMS_STOPPING), 2u);
  EXPECT_EQ(passed.count(VMS_RUNNING), 6u);
  EXPECT_EQ(log.of(TET_VM_STARTED).size(), 2u);
  EXPECT_EQ(log.of(TET_VM_STOPPED).size(), 2u);

  // Installing tools earlier leaves the tools state at TTS_INSTALLED.
  JobOutcome tools = finish(SIMFN(TvlVm_GetToolsState)(h));
  EXPECT_EQ(value<TVL_VM_TOOLS_STATE>(SIMFN(TvlVmToolsInfo_GetState), tools.object), TTS_INSTALLED);
  sdk.TvlHandle_Free(tools.object);
  sdk.TvlVm_UnregEventHandler(h, &EventLog::callback, &log);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmPowerTest, DisabledVmIsRefusedAndUnregisteredVmHasNoPower) {
  // A disabled VM refuses to start and stays stopped. Once enabled again, it starts.
  TVL_HANDLE h = seeded(kVm1, "vm");
  ASSERT_EQ(ctl.SetVmDisabled(nullptr, kVm1, 1), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(h)), TVL_ERR_VM_IS_DISABLED);
  EXPECT_EQ(state(h), VMS_STOPPED);
  ASSERT_EQ(ctl.SetVmDisabled(nullptr, kVm1, 0), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);

  TVL_HANDLE fresh = nullptr;
  // A VM that was never registered cannot start, and its state reads VMS_UNKNOWN.
  ASSERT_EQ(SIMFN(TvlSrv_CreateVm)(session, &fresh), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(fresh)), TVL_ERR_VM_NOT_REGISTERED);
  EXPECT_EQ(state(fresh), VMS_UNKNOWN);
  sdk.TvlHandle_Free(fresh);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmPowerTest, ConcurrentStartsStartTheVmOnce) {
  // Eight threads start the same VM at once. Exactly one succeeds and the other seven get
  // TVL_ERR_VM_WRONG_STATE; any other code counts as a failure.
  TVL_HANDLE h = seeded(kVm1, "vm");
  std::atomic<int> ok{0}, wrongState{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      TVL_RESULT r = retOf(SIMFN(TvlVm_Start)(h));
      (r == 0 ? ok : wrongState)++;
      if (r != 0 && r != TVL_ERR_VM_WRONG_STATE)
        ADD_FAILURE() << std::hex << r;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(wrongState, 7);
  EXPECT_EQ(state(h), VMS_RUNNING);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmPowerTest, EditsFromManySessionsCommitOneAtATime) {
  ASSERT_EQ(ctl.AddVm(nullptr, kVm1, "busy"), 0);
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread opens its own session and VM object, then makes ten edits writing 1000 × (t +
      // 1) + i; for example, 3005 for t 2 and i 5.
      TVL_HANDLE own = openSession();
      TVL_HANDLE h = vm(kVm1, own);
      for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
        ASSERT_EQ(SIMFN(TvlVmCfg_SetRamSize)(h, 1000 * (t + 1) + i), 0);
        const TVL_RESULT r = retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000));
        // A commit may lose to another session's and be refused with TVL_ERR_CONFIG_CHANGED. The
        // next BeginEdit must still succeed.
        ASSERT_TRUE(r == 0 || r == TVL_ERR_CONFIG_CHANGED) << std::hex << r;
        committed += r == 0;
        EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(own, 0xA800)).size(), 1u);
      }
      sdk.TvlHandle_Free(h);
      sdk.TvlHandle_Free(own);
    });
  for (auto& t : threads)
    t.join();
  EXPECT_GE(committed, 1);
  const uint32_t ram = std::stoul(setting(kVm1, "ram"));
  // Whichever commit landed last, the stored value is one of those written: between 1000 and 4009,
  // with its last three digits below 10.
  EXPECT_TRUE(ram >= 1000 && ram < 5000 && ram % 1000 < 10) << ram;
}

using VmFilesTest = VmSimTest;

TEST_F(VmFilesTest, DeleteRemovesOnlyListedPathsInsideTheBundle) {
  // A delete list that names anything outside the bundle, a relative path or the parent folder is
  // refused whole, even when its other item is a valid file in the bundle.
  TVL_HANDLE h = seeded(kVm1, "doomed");
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path();
  const std::string outside = dir() + "/precious.txt";
  std::ofstream(outside) << "keep";
  std::ofstream(bundle + "/harddisk.hdd") << "disk";

  auto listOf = [&](std::vector<std::string> paths) {
    TVL_HANDLE list = nullptr;
    EXPECT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
    for (const auto& p : paths)
      sdk.TvlStrList_AddItem(list, p.c_str());
    return list;
  };
  for (const std::string& bad : {outside, bundle + "/../precious.txt", std::string("relative.hdd"), dir()}) {
    TVL_HANDLE list = listOf({bundle + "/harddisk.hdd", bad});
    EXPECT_EQ(retOf(SIMFN(TvlVm_Delete)(h, list)), TVL_ERR_INVALID_ARG) << bad;
    sdk.TvlHandle_Free(list);
  }
  EXPECT_TRUE(fs::exists(bundle + "/harddisk.hdd")) << "a refused list deletes nothing";
  EXPECT_TRUE(fs::exists(outside));

  // The bundle path with a trailing slash deletes the whole bundle folder and takes the VM off the
  // server. The file outside stays.
  TVL_HANDLE list = listOf({bundle + "/harddisk.hdd", bundle + "/"});
  ASSERT_EQ(retOf(SIMFN(TvlVm_Delete)(h, list)), 0);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmConfig)(session, kVm1, 0x2800)), TVL_ERR_VM_UUID_NOT_FOUND);
  sdk.TvlHandle_Free(list);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmFilesTest, DeleteOfAVmWhoseBundleIsGoneUnregistersIt) {
  // With the bundle removed by hand, Delete with no list reports TVL_ERR_VM_DIRECTORY_NOT_EXIST
  // yet still takes the VM off the server.
  TVL_HANDLE h = seeded(kVm1, "gone");
  fs::remove_all(fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path());
  EXPECT_EQ(retOf(SIMFN(TvlVm_Delete)(h, nullptr)), TVL_ERR_VM_DIRECTORY_NOT_EXIST);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmConfig)(session, kVm1, 0x2800)), TVL_ERR_VM_UUID_NOT_FOUND);
  sdk.TvlHandle_Free(h);
}

TEST_F(VmFilesTest, RefreshRereadsTheConfigurationFileAndEachFunctionStandsAlone) {
  TVL_HANDLE h = seeded(kVm1, "before");
  const std::string home = text(SIMFN(TvlVmCfg_GetHomePath), h);
  std::ifstream in(home);
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t at = config.find("name\tbefore\n");
  ASSERT_NE(at, std::string::npos) << config;
  // 12 is the length of "name\tbefore\n"; the replacement is one byte shorter.
  config.replace(at, 12, "name\tafter\n");
  std::ofstream(home) << config;

  // With TvlVm_RefreshConfigEx made to fail, TvlVm_RefreshConfig still succeeds and reads the new
  // name.
  ASSERT_EQ(ctl.FailFunction("TvlVm_RefreshConfigEx", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS), 0);
  EXPECT_EQ(SIMFN(TvlVm_RefreshConfigEx)(h, 0x2000), nullptr);
  ASSERT_EQ(retOf(SIMFN(TvlVm_RefreshConfig)(h)), 0) << "the older function does not go through the newer";
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), h), "after");

  // Removing the config file makes a refresh fail with TVL_ERR_VM_DIRECTORY_NOT_EXIST.
  fs::remove(home);
  EXPECT_EQ(retOf(SIMFN(TvlVm_RefreshConfig)(h)), TVL_ERR_VM_DIRECTORY_NOT_EXIST);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), h), "after") << "a failed refresh keeps the settings";
  sdk.TvlHandle_Free(h);
}

TEST_F(VmFilesTest, CloneCopiesTheBundleWithProgressAndMakesTemplates) {
  TVL_HANDLE h = seeded(kVm1, "source");
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path();
  std::ofstream(bundle + "/harddisk.hdd") << "disk";
  EventLog log;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &EventLog::callback, &log), 0);

  // A clone with an empty target folder gets its bundle beside the source's. It copies the disk
  // file, gets a new uuid and the given name, and is not a template.
  JobOutcome copy = finish(SIMFN(TvlVm_CloneEx)(h, "copy", "", 4));
  ASSERT_EQ(copy.ret, 0);
  const std::string copyHome = text(SIMFN(TvlVmCfg_GetHomePath), copy.object);
  EXPECT_TRUE(fs::exists(fs::path(copyHome).parent_path() / "harddisk.hdd"));
  EXPECT_NE(text(SIMFN(TvlVmCfg_GetUuid), copy.object), kVm1);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), copy.object), "copy");
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), copy.object), 0u);

  // With 0x804 instead of 4 the clone comes out a template, and its bundle goes into the given
  // folder.
  JobOutcome tpl = finish(SIMFN(TvlVm_CloneEx)(h, "tpl", (dir() + "/templates").c_str(), 0x804));
  ASSERT_EQ(tpl.ret, 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlVmCfg_IsTemplate), tpl.object), 1u);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetHomePath), tpl.object), dir() + "/templates/tpl.tvm/config.tvs");
  // An empty name is refused.
  EXPECT_EQ(retOf(SIMFN(TvlVm_CloneEx)(h, "", "", 4)), TVL_ERR_INVALID_ARG);
  ctl.WaitIdle(10000);
  // The copy progress events of both clones together number at least four. The 0xA800 list then
  // holds the source, the copy and the template.
  EXPECT_GE(log.of(TET_VM_COPY_PROGRESS).size(), 4u);
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)).size(), 3u);

  sdk.TvlSrv_UnregEventHandler(session, &EventLog::callback, &log);
  for (TVL_HANDLE x : {copy.object, tpl.object, h})
    sdk.TvlHandle_Free(x);
}

// A VM with three hard disks: one named absolutely inside its bundle, one
// relatively (inside too) and one outside it, each image holding its own text.
class VmDisksTest : public VmSimTest {
 protected:
  // sysName is the path as written into the setting, either absolute or relative to the bundle.
  struct Disk {
    const char* id;
    std::string sysName;  // as stored
  };
  // Seeds the VM, stores three disk devices with indices 0 to 2 directly in its settings, and
  // writes a distinct text into each image. The handle is looked up again at the end so its
  // settings include the disks.
  TVL_HANDLE seededWithDisks(const char* uuid, const char* name) {
    TVL_HANDLE h = seeded(uuid, name);
    bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path();
    outside = dir() + "/images/shared.hdd";
    fs::create_directories(dir() + "/images");
    disks = {{"000001", bundle + "/harddisk.hdd"}, {"000002", "relative.hdd"}, {"000003", outside}};
    int index = 0;
    for (const Disk& d : disks) {
      const std::string p = std::string("dev.") + d.id + ".";
      for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
               {"index", std::to_string(index++)}, {"enabled", "1"}, {"sys_name", d.sysName}, {"type", "6"}})
        EXPECT_EQ(ctl.SetVmSetting(nullptr, uuid, (p + key).c_str(), value.c_str()), 0);
    }
    std::ofstream(bundle + "/harddisk.hdd") << "inside";
    std::ofstream(bundle + "/relative.hdd") << "relative";
    std::ofstream(outside) << "outside";
    return vm(uuid);  // a handle that sees the disks
  }
  // The stored system name of a disk of a VM, through a configuration handle.
  std::string sysName(TVL_HANDLE h, size_t disk) {
    // Lists at most eight devices, and count comes back as the number filled in. All device
    // handles are freed, and an index past the end gives an empty name.
    TVL_HANDLE devs[8] = {};
    TVL_UINT32 count = 8;
    EXPECT_EQ(SIMFN(TvlVmCfg_GetDevsList)(h, devs, &count), 0);
    std::string name;
    if (disk < count)
      name = text(SIMFN(TvlVmDev_GetSysName), devs[disk]);
    for (TVL_UINT32 i = 0; i < count; ++i)
      sdk.TvlHandle_Free(devs[i]);
    return name;
  }
  // Reads the whole file in binary; a missing file reads as empty.
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Set by seededWithDisks: the bundle folder, the outside image's path and the three stored
  // disks.
  std::string bundle, outside;
  std::vector<Disk> disks;
};

TEST_F(VmDisksTest, AStartOrAResumeNeedsEveryEnabledDisksImage) {
  TVL_HANDLE h = seededWithDisks(kVm1, "runner");
  // Each image in turn is moved away. The start then fails with TVL_ERR_HDD_IMAGE_NOT_FOUND naming
  // that disk's index, the VM stays stopped, and the image is put back.
  const std::vector<std::string> images = {bundle + "/harddisk.hdd", bundle + "/relative.hdd", outside};
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string& missing = images[i];
    SCOPED_TRACE(missing);
    fs::rename(missing, missing + ".away");
    // The error names the disk by its index, the parameter of the code's message.
    EXPECT_EQ(failureOf(SIMFN(TvlVm_Start)(h)), std::make_pair(TVL_ERR_HDD_IMAGE_NOT_FOUND, std::to_string(i)));
    EXPECT_EQ(state(h), VMS_STOPPED);
    fs::rename(missing + ".away", missing);
  }
  // A disabled disk is not opened.
  fs::remove(outside);
  // With the outside disk disabled, its missing image no longer blocks the start. A fresh lookup
  // sees the changed setting.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000003.enabled", "0"), 0);
  TVL_HANDLE fresh = vm(kVm1);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(fresh)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Suspend)(fresh)), 0);
  fs::remove(bundle + "/harddisk.hdd");
  // A resume checks the images too: with the inside image gone it fails, and the VM stays
  // suspended.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Resume)(fresh)), TVL_ERR_HDD_IMAGE_NOT_FOUND);
  EXPECT_EQ(state(fresh), VMS_SUSPENDED);
  for (TVL_HANDLE x : {h, fresh})
    sdk.TvlHandle_Free(x);
}

TEST_F(VmDisksTest, ACloneRunsOnItsOwnCopiesOfTheDisksInsideTheSourcesBundle) {
  TVL_HANDLE h = seededWithDisks(kVm1, "source");
  JobOutcome copy = finish(SIMFN(TvlVm_CloneEx)(h, "copy", (dir() + "/copies").c_str(), 4));
  ASSERT_EQ(copy.ret, 0);
  const std::string copyBundle = dir() + "/copies/copy.tvm";
  // The clone's absolute in-bundle disk now points into the clone's own bundle, the relative one
  // stays relative, and the outside one is shared as it is.
  EXPECT_EQ(sysName(copy.object, 0), copyBundle + "/harddisk.hdd");
  EXPECT_EQ(sysName(copy.object, 1), "relative.hdd");
  EXPECT_EQ(sysName(copy.object, 2), outside) << "a disk outside the bundle is not copied: both VMs name it";
  EXPECT_EQ(sysName(h, 0), bundle + "/harddisk.hdd") << "the source keeps its own";
  EXPECT_EQ(content(copyBundle + "/harddisk.hdd"), "inside");
  std::ofstream(copyBundle + "/harddisk.hdd") << "written by the copy";
  // Writing the copy's image leaves the source's image untouched, so each VM has its own file.
  EXPECT_EQ(content(bundle + "/harddisk.hdd"), "inside");

  // The copy starts from its own disks even when the source's are gone.
  fs::remove(bundle + "/harddisk.hdd");
  // With the source's inside image removed, the copy starts on its own image while the source
  // refuses to start.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(copy.object)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(h)), TVL_ERR_HDD_IMAGE_NOT_FOUND);

  // A bundle moved by hand and registered again takes its disks along too.
  ASSERT_EQ(retOf(SIMFN(TvlVm_Stop)(copy.object, 0)), 0);
  // The copy is stopped, unregistered, its bundle renamed by hand and registered from the new
  // path. The in-bundle disk then names the new folder, while the outside one is unchanged.
  ASSERT_EQ(retOf(SIMFN(TvlVm_Unreg)(copy.object)), 0);
  fs::rename(copyBundle, dir() + "/by-hand.tvm");
  JobOutcome reg = finish(SIMFN(TvlSrv_RegisterVm)(session, (dir() + "/by-hand.tvm").c_str(), 1));
  ASSERT_EQ(reg.ret, 0);
  EXPECT_EQ(sysName(reg.object, 0), dir() + "/by-hand.tvm/harddisk.hdd");
  EXPECT_EQ(sysName(reg.object, 2), outside);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(reg.object)), 0);
  for (TVL_HANDLE x : {copy.object, reg.object, h})
    sdk.TvlHandle_Free(x);
}

TEST_F(VmFilesTest, SnapshotTreeDeviceNamesTextAndDirectoryListing) {
  TVL_HANDLE h = seeded(kVm1, "snap");
  // The first snapshot's description holds an ampersand, to check escaping in the tree text. The
  // second snapshot's id comes back as the job result's string.
  JobOutcome first = finish(SIMFN(TvlVm_CreateSnapshot)(h, "first", "one & only"));
  ASSERT_EQ(first.ret, 0);
  TVL_HANDLE job = SIMFN(TvlVm_CreateSnapshot)(h, "second", "");
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_HANDLE result = nullptr;
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  const std::string secondId = text(sdk.TvlResult_GetParamAsString, result);
  sdk.TvlHandle_Free(result);
  sdk.TvlHandle_Free(job);

  auto tree = [&] {
    TVL_HANDLE j = SIMFN(TvlVm_GetSnapshotsTree)(h);
    sdk.TvlJob_Wait(j, 20000);
    TVL_HANDLE r = nullptr;
    sdk.TvlJob_GetResult(j, &r);
    const std::string t = text(sdk.TvlResult_GetParamAsString, r);
    sdk.TvlHandle_Free(r);
    sdk.TvlHandle_Free(j);
    return t;
  };
  const std::string nested = tree();
  // The tree is XML: the ampersand is written as &amp;, and the second snapshot is nested inside
  // the first and marked current.
  EXPECT_NE(nested.find("description=\"one &amp; only\""), std::string::npos) << nested;
  EXPECT_NE(nested.find("name=\"second\" description=\"\" current=\"yes\"></SavedStateItem></SavedStateItem>"),
            std::string::npos)
      << nested;
  // Takes the first guid attribute: the offset 6 skips guid=" and 38 is the length of a braced
  // uuid, 36 characters plus two braces.
  const std::string firstId = nested.substr(nested.find("guid=\"") + 6, 38);
  // Deleting the first snapshot leaves the second at the top, and switching to the deleted one is
  // refused.
  ASSERT_EQ(retOf(SIMFN(TvlVm_DeleteSnapshot)(h, firstId.c_str(), 0)), 0);
  EXPECT_EQ(tree(), "<SavedStateTree><SavedStateItem guid=\"" + secondId +
                        "\" name=\"second\" description=\"\" current=\"yes\"></SavedStateItem></SavedStateTree>");
  EXPECT_EQ(retOf(SIMFN(TvlVm_SwitchToSnapshot)(h, firstId.c_str())), TVL_ERR_INVALID_ARG);

  // Device names are free names in the bundle.
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path();
  // With harddisk.hdd present, the name generated for prefix harddisk and suffix .hdd is
  // harddisk1.hdd.
  std::ofstream(bundle + "/harddisk.hdd") << "";
  job = SIMFN(TvlVm_GenerateVmDevFilename)(h, "harddisk", ".hdd", "");
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  EXPECT_EQ(text(sdk.TvlResult_GetParamAsString, result), "harddisk1.hdd");
  sdk.TvlHandle_Free(result);
  sdk.TvlHandle_Free(job);

  // The text form leaves the secrets out and is freed with TvlBuffer_Free.
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(h)), 0);
  // A VNC password committed through an edit must not appear in the ToString text, which still
  // names the VM. The buffer is released with TvlBuffer_Free.
  ASSERT_EQ(SIMFN(TvlVmCfg_SetVNCPassword)(h, "hush"), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(h, 0x1000)), 0);
  TVL_VOID_PTR buffer = nullptr;
  ASSERT_EQ(SIMFN(TvlVm_ToString)(h, &buffer), 0);
  const std::string described = static_cast<const char*>(buffer);
  EXPECT_NE(described.find("name=snap"), std::string::npos);
  EXPECT_EQ(described.find("hush"), std::string::npos);
  EXPECT_EQ(sdk.TvlBuffer_Free(buffer), 0);

  // The server's file system, one level, by absolute path.
  JobOutcome listing = finish(SIMFN(TvlSrv_FsGetDirEntries)(session, bundle.c_str()));
  // Lists one level of the bundle folder by absolute path and collects each entry's absolute path.
  // A relative path is refused.
  ASSERT_EQ(listing.ret, 0);
  std::set<std::string> paths;
  const TVL_UINT32 count = value<TVL_UINT32>(SIMFN(TvlFsInfo_GetChildEntriesCount), listing.object);
  for (TVL_UINT32 i = 0; i < count; ++i) {
    TVL_HANDLE entry = nullptr;
    ASSERT_EQ(SIMFN(TvlFsInfo_GetChildEntry)(listing.object, i, &entry), 0);
    paths.insert(text(SIMFN(TvlFsEntry_GetAbsolutePath), entry));
    sdk.TvlHandle_Free(entry);
  }
  EXPECT_EQ(paths.count(bundle + "/harddisk.hdd"), 1u);
  EXPECT_EQ(paths.count(bundle + "/config.tvs"), 1u);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_FsGetDirEntries)(session, "relative")), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(listing.object);
  sdk.TvlHandle_Free(first.object);
  sdk.TvlHandle_Free(h);
}

}  // namespace

namespace {

using VmGuestTest = simtest::VmSimTest;

// Reads the four bytes at at as an unsigned big-endian number. The uint8_t casts stop sign
// extension of char bytes.
uint32_t bigEndian(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST_F(VmGuestTest, ScreenCapturesArePngPicturesOfTheAskedSize) {
  TVL_HANDLE h = seeded(kVm1, "screen");
  const std::string file = dir() + "/shot.png", thumb = dir() + "/thumb.png";
  TVL_IO_SCREEN_SIZE size{};
  // A stopped VM has no screen. A running one needs TvlDevDisplay_ConnectToVm before a capture,
  // and then reports 1024 by 768.
  EXPECT_EQ(SIMFN(TvlDevDisplay_GetScreenSize)(h, &size), TVL_ERR_VM_WRONG_STATE) << "a stopped VM has no screen";
  EXPECT_EQ(SIMFN(TvlDevDisplay_SyncCaptureScreenRegionToFile)(h, file.c_str(), TIF_PNG, -1, 0, 0, -1, -1),
            TVL_ERR_VM_WRONG_STATE);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  EXPECT_EQ(SIMFN(TvlDevDisplay_SyncCaptureScreenRegionToFile)(h, file.c_str(), TIF_PNG, -1, 0, 0, -1, -1),
            TVL_ERR_FAILURE)
      << "a capture needs the display connected first";
  // The refused capture wrote no file.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(retOf(SIMFN(TvlDevDisplay_ConnectToVm)(h, 0x40001)), 0);
  ASSERT_EQ(SIMFN(TvlDevDisplay_GetScreenSize)(h, &size), 0);
  EXPECT_EQ(size.nWidth, 1024u);
  EXPECT_EQ(size.nHeight, 768u);

  struct Case {
    std::string path;
    TVL_RESULT ret;
    uint32_t width, height;
    bool scaled;
    TVL_INT32 x, w;
  };
  // The rows are: the whole screen; a region from x 1000 to the right edge, 1024 - 1000 = 24 wide;
  // a scaled capture of 160 by 120; a relative path, refused; and x 2000, past the 1024 width,
  // refused.
  const Case cases[] = {
      {file, 0, 1024, 768, false, 0, -1},
      {file, 0, 24, 768, false, 1000, -1},
      {thumb, 0, 160, 120, true, 0, -1},
      {"relative.png", TVL_ERR_INVALID_ARG, 0, 0, false, 0, -1},
      {file, TVL_ERR_INVALID_ARG, 0, 0, false, 2000, -1},
  };
  for (const Case& c : cases) {
    const TVL_RESULT r =
        c.scaled ? SIMFN(TvlDevDisplay_SyncCaptureScaledScreenRegionToFile)(h, c.path.c_str(), TIF_PNG, -1, c.x, 0,
                                                                             c.w, -1, c.width, c.height)
                 : SIMFN(TvlDevDisplay_SyncCaptureScreenRegionToFile)(h, c.path.c_str(), TIF_PNG, -1, c.x, 0, c.w,
                                                                      -1);
    ASSERT_EQ(r, c.ret) << c.path << " " << c.x;
    if (r)
      continue;
    std::ifstream in(c.path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 33 bytes is the 8-byte signature plus the 25-byte IHDR chunk (length, type, 13 data bytes,
    // CRC). Width and height sit at offsets 16 and 20.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian(png, 16), c.width);
    EXPECT_EQ(bigEndian(png, 20), c.height);
    // The IEND type sits 8 bytes from the end, followed only by its 4-byte CRC.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
  // After disconnecting, captures fail again.
  EXPECT_EQ(SIMFN(TvlDevDisplay_DisconnectFromVm)(h), 0);
  EXPECT_EQ(SIMFN(TvlDevDisplay_SyncCaptureScreenRegionToFile)(h, file.c_str(), TIF_PNG, -1, 0, 0, -1, -1),
            TVL_ERR_FAILURE)
      << "nor after it was disconnected";
  sdk.TvlHandle_Free(h);
}

TEST_F(VmGuestTest, GuestAccountsAreCheckedOnARunningVmWithTools) {
  TVL_HANDLE h = seeded(kVm1, "guest");
  // A guest account is added to kVm1. Authentication is refused while the VM is stopped, and again
  // while it runs without tools; once tools are installed, only the exact user and password pair
  // passes.
  ASSERT_EQ(ctl.AddGuestUser(nullptr, kVm1, "ann", "pw"), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_AuthWithGuestSecurityDb)(h, "ann", "pw", 0)), TVL_ERR_VM_WRONG_STATE);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_AuthWithGuestSecurityDb)(h, "ann", "pw", 0)), TVL_ERR_GUEST_TOOLS_MESSAGE);
  ASSERT_EQ(retOf(SIMFN(TvlVm_InstallTools)(h)), 0);
  struct Case {
    const char *user, *password;
    TVL_RESULT ret;
  } cases[] = {{"ann", "pw", 0}, {"ann", "PW", TVL_ERR_AUTHENTICATION_FAILED},
               {"bob", "pw", TVL_ERR_AUTHENTICATION_FAILED}, {"", "", TVL_ERR_AUTHENTICATION_FAILED}};
  // A password in the wrong case, an unknown user and empty strings all fail with
  // TVL_ERR_AUTHENTICATION_FAILED.
  for (const Case& c : cases)
    EXPECT_EQ(retOf(SIMFN(TvlVm_AuthWithGuestSecurityDb)(h, c.user, c.password, 0)), c.ret) << c.user;

  // A subscription to the VM's performance figures answers with one of them.
  simtest::EventLog log;
  ASSERT_EQ(sdk.TvlVm_RegEventHandler(h, &simtest::EventLog::callback, &log), 0);
  // The subscription with "*" yields exactly one perf-stats event, issued by the VM.
  EXPECT_EQ(retOf(SIMFN(TvlVm_SubscribeToPerfStats)(h, "*")), 0);
  ctl.WaitIdle(10000);
  ASSERT_EQ(log.of(TET_VM_PERFSTATS).size(), 1u);
  EXPECT_EQ(log.of(TET_VM_PERFSTATS)[0].issuer, kVm1);
  sdk.TvlVm_UnregEventHandler(h, &simtest::EventLog::callback, &log);
  sdk.TvlHandle_Free(h);
}

}  // namespace

namespace {

using VmMigrationTest = simtest::VmSimTest;

TEST_F(VmMigrationTest, BundleMovesToTheTargetsCommandPortAndBackByServerHandle) {
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  TVL_HANDLE peer = openSession("peer");
  uint16_t port = 0;
  ASSERT_EQ(ctl.GetServerPort("peer", &port), 0);
  TVL_HANDLE h = seeded(kVm1, "traveller");
  const std::string bundle = fs::path(text(SIMFN(TvlVmCfg_GetHomePath), h)).parent_path();
  std::string disk;
  // 5000 bytes stepping by 7 through the byte range, written in binary, so the copy at the target
  // must match byte for byte.
  for (int i = 0; i < 5000; ++i)
    disk += static_cast<char>(i * 7);
  std::ofstream(bundle + "/harddisk.hdd", std::ios::binary) << disk;
  EventLog log, peerLog;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &EventLog::callback, &log), 0);
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(peer, &EventLog::callback, &peerLog), 0);

  struct Refusal {
    const char* host;
    std::string session, path;
    TVL_RESULT ret;
  } refusals[] = {
      {"127.0.0.1", "{00000000-0000-0000-0000-000000000000}", "", TVL_ERR_AUTHENTICATION_FAILED},
      {"10.1.2.3", sessionId(peer), "", TVL_ERR_CANT_CONNECT_TO_SERVER},
      {"127.0.0.1", sessionId(peer), "relative", TVL_ERR_INVALID_ARG},
      {"127.0.0.1", sessionId(peer), dir() + "/a/../b", TVL_ERR_INVALID_ARG},
  };
  // Each refusal leaves the VM stopped and its bundle in place: an id that is not the peer's
  // session, another host address, a relative path, and a path with "..".
  for (const Refusal& r : refusals) {
    EXPECT_EQ(retOf(SIMFN(TvlVm_MigrateEx)(h, r.host, port, r.session.c_str(), r.path.c_str(), 2, 0, 0)), r.ret)
        << r.host << " " << r.path;
    EXPECT_EQ(state(h), VMS_STOPPED);
    EXPECT_TRUE(fs::exists(bundle + "/config.tvs"));
  }

  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  const std::string moved = dir() + "/moved";
  // With the last argument 0 a running VM is refused; with 1 the move goes ahead.
  EXPECT_EQ(retOf(SIMFN(TvlVm_MigrateEx)(h, "127.0.0.1", port, sessionId(peer).c_str(), moved.c_str(), 2, 0, 0)),
            TVL_ERR_VM_WRONG_STATE)
      << "a running VM moves only when forced";
  ASSERT_EQ(retOf(SIMFN(TvlVm_MigrateEx)(h, "127.0.0.1", port, sessionId(peer).c_str(), moved.c_str(), 2, 0, 1)), 0);
  ctl.WaitIdle(10000);

  // The source bundle is gone and the local list is empty. The source log holds at least two
  // migrate progress events, and the peer announces one added VM.
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(uuidsOf(SIMFN(TvlSrv_GetVmListEx)(session, 0xA800)), std::vector<std::string>{});
  EXPECT_GE(log.of(TET_VM_MIGRATE_PROGRESS).size(), 2u);
  EXPECT_EQ(peerLog.of(TET_VM_ADDED).size(), 1u) << "the target announces its new VM";
  TVL_HANDLE there = vm(kVm1, peer);
  ASSERT_NE(there, nullptr);
  // On the peer the VM is still running and reports host "peer". It lives in the target folder
  // under its name plus ".tvm", and its disk file is byte-identical.
  EXPECT_EQ(state(there), VMS_RUNNING);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetServerHost), there), "peer");
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetHomePath), there), moved + "/traveller.tvm/config.tvs");
  std::ifstream in(moved + "/traveller.tvm/harddisk.hdd", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), disk);

  // Back to the local server by its session handle, into its VM directory.
  ASSERT_EQ(retOf(SIMFN(TvlVm_Migrate)(there, session, "", 2, 0, 1)), 0);
  // Migrate by server handle with an empty path brings the VM back into the local server's VM
  // directory and removes it from the peer.
  TVL_HANDLE back = vm(kVm1);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), back), "traveller");
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetVmConfig)(peer, kVm1, 0x2800)), TVL_ERR_VM_UUID_NOT_FOUND);

  sdk.TvlSrv_UnregEventHandler(session, &EventLog::callback, &log);
  sdk.TvlSrv_UnregEventHandler(peer, &EventLog::callback, &peerLog);
  for (TVL_HANDLE x : {back, there, h, peer})
    sdk.TvlHandle_Free(x);
}

}  // namespace

namespace {

TEST_F(VmDisksTest, AMigratedVmRunsOnTheCopyOfItsDisksInTheTargetsBundle) {
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  TVL_HANDLE peer = openSession("peer");
  uint16_t port = 0;
  ASSERT_EQ(ctl.GetServerPort("peer", &port), 0);
  // A stopped VM with the three disks migrates without the force argument, and the source bundle
  // is removed.
  TVL_HANDLE h = seededWithDisks(kVm1, "traveller");
  const std::string moved = dir() + "/moved";
  ASSERT_EQ(retOf(SIMFN(TvlVm_MigrateEx)(h, "127.0.0.1", port, sessionId(peer).c_str(), moved.c_str(), 2, 0, 0)), 0);
  EXPECT_FALSE(fs::exists(bundle));
  TVL_HANDLE there = vm(kVm1, peer);
  ASSERT_NE(there, nullptr);
  const std::string arrived = moved + "/traveller.tvm";
  // In the target, the in-bundle disk points into the arrived bundle, the relative one stays
  // relative, and the outside one is unchanged. Both in-bundle images came along.
  EXPECT_EQ(sysName(there, 0), arrived + "/harddisk.hdd");
  EXPECT_EQ(sysName(there, 1), "relative.hdd");
  EXPECT_EQ(sysName(there, 2), outside);
  EXPECT_EQ(content(arrived + "/harddisk.hdd"), "inside");
  EXPECT_EQ(content(arrived + "/relative.hdd"), "relative");
  std::ifstream stored(arrived + "/config.tvs");
  const std::string config((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  // The stored configuration must not mention the source bundle's path anywhere.
  EXPECT_EQ(config.find(bundle), std::string::npos) << "nothing names the source's bundle: " << config;
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(there)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Stop)(there, 0)), 0);
  // The VM starts and stops at the target. With the arrived inside image removed it refuses to
  // start, so it runs on its own copy and not on the source's.
  fs::remove(arrived + "/harddisk.hdd");
  EXPECT_EQ(retOf(SIMFN(TvlVm_Start)(there)), TVL_ERR_HDD_IMAGE_NOT_FOUND);
  for (TVL_HANDLE x : {there, h, peer})
    sdk.TvlHandle_Free(x);
}

}  // namespace
