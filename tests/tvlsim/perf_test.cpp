// The guests' performance figures of the simulated SDK: what a subscription
// sends at once, how the figures move while a guest runs and start again
// when it starts again, the periodic events, and the CPU times a VM's
// statistics snapshot shows.
#include "vm_support.h"

#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace simtest;

// The TET_VM_PERFSTATS events a callback receives, each as its numbers by
// name and its traffic buffer.
struct PerfLog {
  // One event: its numeric parameters by name, and the raw bytes of "net.classful.traffic".
  struct Entry {
    std::map<std::string, uint64_t> numbers;
    std::vector<unsigned char> traffic;
  };
  // Guards `entries`: the callback appends under it, and size(), last() and the test read under
  // it.
  std::mutex mutex;
  std::vector<Entry> entries;

  // Events of other types are only freed. For a TET_VM_PERFSTATS event, each parameter is read by
  // name: the traffic parameter as a buffer, every other one through ToUint64. The SDK comes from
  // Library::get(), and `self` is the PerfLog.
  static TVL_RESULT callback(TVL_HANDLE event, void* self) {
    auto& sdk = Library::get().sdk;
    TVL_EVENT_TYPE type = 0;
    sdk.TvlEvent_GetType(event, &type);
    if (type == TET_VM_PERFSTATS) {
      Entry e;
      TVL_UINT32 count = 0;
      sdk.TvlEvent_GetParamsCount(event, &count);
      for (TVL_UINT32 i = 0; i < count; ++i) {
        TVL_HANDLE p = nullptr;
        // A parameter that cannot be fetched is skipped and recorded under no name.
        if (sdk.TvlEvent_GetParam(event, i, &p) != 0)
          continue;
        char name[128] = {};
        TVL_UINT32 len = sizeof name;
        sdk.TvlEvtPrm_GetName(p, name, &len);
        if (std::string(name) == "net.classful.traffic") {
          TVL_UINT32 size = 0;
          // The first call, with a null buffer, only asks for the size; the second fills the
          // resized vector.
          sdk.TvlEvtPrm_GetBuffer(p, nullptr, &size);
          e.traffic.resize(size);
          sdk.TvlEvtPrm_GetBuffer(p, e.traffic.data(), &size);
        } else {
          TVL_UINT64 value = 0;
          sdk.TvlEvtPrm_ToUint64(p, &value);
          e.numbers[name] = value;
        }
        sdk.TvlHandle_Free(p);
      }
      auto* log = static_cast<PerfLog*>(self);
      std::lock_guard<std::mutex> lock(log->mutex);
      log->entries.push_back(std::move(e));
    }
    // Every event is freed, whatever its type.
    sdk.TvlHandle_Free(event);
    return 0;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
  }
  // Returns a copy, usable once the lock is released. If nothing has arrived, the Entry is empty.
  Entry last() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.empty() ? Entry{} : entries.back();
  }
};

// Reads `bytes` bytes at `offset` as a little-endian number: byte i is shifted left by 8 × i. For
// example, bytes {0x01, 0x02} with width 2 give 1 | 2 << 8 = 513.
uint64_t le(const std::vector<unsigned char>& b, size_t offset, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= uint64_t(b[offset + i]) << (8 * i);
  return v;
}

// The fixture seeds VM kVm1 with 2048 of RAM and one hard disk, and registers the log's callback
// on it. TearDown unregisters before freeing the handle, while `log` still exists.
class PerfFeedTest : public VmSimTest {
 protected:
  void SetUp() override {
    VmSimTest::SetUp();
    ASSERT_EQ(ctl.SetPerfStatsPeriod(0), 0);  // events only when a test asks
    h = seeded(kVm1, "guest");
    ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "ram", "2048"), 0);
    // A hard disk with its image in the bundle, as a guest that starts has.
    const std::filesystem::path home = text(SIMFN(TvlVmCfg_GetHomePath), h);
    // The image goes into the parent directory of the home path; the setting below names it by
    // file name only.
    std::ofstream(home.parent_path() / "harddisk.hdd") << "disk";
    ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000900.sys_name", "harddisk.hdd"), 0);
    // The device type goes in as a decimal string, under the same device key as sys_name.
    ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000900.type", std::to_string(TDE_HARD_DISK).c_str()), 0);
    ASSERT_EQ(sdk.TvlVm_RegEventHandler(h, &PerfLog::callback, &log), 0);
  }
  void TearDown() override {
    sdk.TvlVm_UnregEventHandler(h, &PerfLog::callback, &log);
    sdk.TvlHandle_Free(h);
    VmSimTest::TearDown();
  }
  // Moves the guest `seconds` ahead and waits for idle. It expects exactly one new event, which it
  // returns. AdvanceGuest is refused before a subscription, so a test must subscribe first.
  PerfLog::Entry advance(uint32_t seconds) {
    const size_t before = log.size();
    EXPECT_EQ(ctl.AdvanceGuest(nullptr, kVm1, seconds), 0);
    ctl.WaitIdle(10000);
    EXPECT_EQ(before + 1, log.size());
    return log.last();
  }
  struct Cpu {
    TVL_UINT64 totalTime = 0, systemTime = 0, userTime = 0;
  };
  // Runs a statistics job for the VM and reads the times of CPU 0 from the snapshot it returns,
  // freeing both handles.
  Cpu cpu() {
    JobOutcome o = finish(SIMFN(TvlVm_GetStatistics)(h));
    Cpu c;
    TVL_HANDLE item = nullptr;
    EXPECT_EQ(SIMFN(TvlStat_GetCpuStat)(o.object, 0, &item), 0);
    SIMFN(TvlStatCpu_GetTotalTime)(item, &c.totalTime);
    SIMFN(TvlStatCpu_GetSystemTime)(item, &c.systemTime);
    SIMFN(TvlStatCpu_GetUserTime)(item, &c.userTime);
    sdk.TvlHandle_Free(item);
    sdk.TvlHandle_Free(o.object);
    return c;
  }

  TVL_HANDLE h = nullptr;
  PerfLog log;
};

TEST_F(PerfFeedTest, ASubscriptionSendsTheWholeParameterSetAtOnce) {
  // With no subscription the guest cannot be advanced.
  EXPECT_EQ(ctl.AdvanceGuest(nullptr, kVm1, 5), TVL_ERR_INVALID_ARG) << "not subscribed yet";
  // "*" subscribes to every parameter, and the subscription at once sends one event holding them
  // all.
  ASSERT_EQ(retOf(SIMFN(TvlVm_SubscribeToPerfStats)(h, "*")), 0);
  ctl.WaitIdle(10000);
  ASSERT_EQ(log.size(), 1u);
  const PerfLog::Entry e = log.last();
  // The RAM total is the 2048 seeded in SetUp.
  EXPECT_EQ(e.numbers.at("guest.ram.total"), 2048u);
  for (const char* name : {"guest.ram.usage", "guest.ram.cached", "ws.reclaimable", "devices.0.read_total",
                           "devices.0.write_total"})
    EXPECT_EQ(e.numbers.at(name), 0u) << name << ": a stopped guest has done nothing";
  // Only device 0 reports, since SetUp seeded a single hard disk.
  EXPECT_EQ(e.numbers.count("devices.1.read_total"), 0u) << "one hard disk";
  // The traffic buffer already has its full 384 bytes while the guest is stopped.
  EXPECT_EQ(e.traffic.size(), 384u);
}

TEST_F(PerfFeedTest, ARunningGuestsFiguresGrowAndBeginAgainWhenItStartsAgain) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_SubscribeToPerfStats)(h, "*")), 0);
  ctl.WaitIdle(10000);
  // The subscription's own event is in by now, so advance() counts only the event caused by the
  // step.
  const PerfLog::Entry first = advance(30);
  const Cpu cpuFirst = cpu();
  const PerfLog::Entry second = advance(30);
  const Cpu cpuSecond = cpu();

  EXPECT_GT(first.numbers.at("guest.ram.usage"), 0u);
  EXPECT_LE(first.numbers.at("guest.ram.usage"), 2048u);
  for (const char* name : {"devices.0.read_total", "devices.0.write_total"}) {
    EXPECT_GT(first.numbers.at(name), 0u) << name;
    EXPECT_GT(second.numbers.at(name), first.numbers.at(name)) << name;
  }
  ASSERT_EQ(second.traffic.size(), 384u);
  for (size_t offset : {size_t(0), size_t(8), size_t(128), size_t(136)})  // bytes of classes 0 and 1
    EXPECT_GT(le(second.traffic, offset, 8), le(first.traffic, offset, 8)) << offset;
  for (size_t offset : {size_t(256), size_t(320)})  // packets of class 0
    EXPECT_GT(le(second.traffic, offset, 4), le(first.traffic, offset, 4)) << offset;
  // Offset 8 × 15 = 120 is read as an 8-byte field and must stay 0.
  EXPECT_EQ(le(second.traffic, 8 * 15, 8), 0u) << "class 15 carries nothing";
  // CPU time: 30 s of guest time per step, part of it busy.
  EXPECT_EQ(cpuFirst.totalTime, 30000u);
  EXPECT_EQ(cpuSecond.totalTime, 60000u);
  EXPECT_GT(cpuSecond.systemTime, cpuFirst.systemTime);
  EXPECT_GT(cpuSecond.userTime, cpuFirst.userTime);
  EXPECT_LT(cpuSecond.systemTime + cpuSecond.userTime, cpuSecond.totalTime);

  ASSERT_EQ(retOf(SIMFN(TvlVm_Stop)(h, 0)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  // After a stop and start, 10 s of running gives smaller totals than the 60 s before. The CPU
  // total is 10 × 1000 = 10000.
  const PerfLog::Entry restarted = advance(10);
  EXPECT_LT(restarted.numbers.at("devices.0.read_total"), second.numbers.at("devices.0.read_total"));
  EXPECT_LT(le(restarted.traffic, 0, 8), le(second.traffic, 0, 8));
  EXPECT_EQ(cpu().totalTime, 10000u) << "the CPU times began again";
}

TEST_F(PerfFeedTest, SeededStatisticsAreReportedAsSeeded) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_SubscribeToPerfStats)(h, "*")), 0);
  ctl.WaitIdle(10000);
  // The getters below read these fields as usage 7, total 1000, system 100 and user 50.
  TvlSimCpuStat seeded{7, 1000, 100, 50};
  TvlSimStatistics stats{};
  stats.cpuCount = 1;
  stats.cpus = &seeded;
  ASSERT_EQ(ctl.SetStatistics(nullptr, kVm1, &stats), 0);
  // Advancing the guest does not overwrite the seeded CPU times: the snapshot still shows them.
  advance(30);
  const Cpu c = cpu();
  EXPECT_EQ(c.totalTime, 1000u);
  EXPECT_EQ(c.systemTime, 100u);
  EXPECT_EQ(c.userTime, 50u);
}

TEST_F(PerfFeedTest, EventsComeEveryPeriodWhileTheGuestRuns) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_SubscribeToPerfStats)(h, "*")), 0);
  ASSERT_EQ(ctl.SetPerfStatsPeriod(5), 0);
  // Polls every 5 ms, up to 2000 times (10 s), until four events have come.
  for (int i = 0; i < 2000 && log.size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The period goes back to 0 before the checks so that no further events arrive. WaitIdle then
  // lets delivery finish.
  ASSERT_EQ(ctl.SetPerfStatsPeriod(0), 0);
  ctl.WaitIdle(10000);
  ASSERT_GE(log.size(), 4u);
  std::lock_guard<std::mutex> lock(log.mutex);
  // entries[0] is the subscription's own event, so the first periodic event, entries[1], is
  // compared with the last. The read total does not fall while the guest runs.
  EXPECT_GE(log.entries.back().numbers.at("devices.0.read_total"), log.entries[1].numbers.at("devices.0.read_total"));
}

}  // namespace

namespace {

// Stopped VMs are looked at only now and then: one that starts running
// without a start job (the server's own change, with its state event)
// reports from the next period on, and goes quiet when it stops again.
TEST_F(PerfFeedTest, AGuestReportsOnlyWhileItRunsWhicheverWayItsStateChanged) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_SubscribeToPerfStats)(h, "*")), 0);
  ctl.WaitIdle(10000);
  ASSERT_EQ(1u, log.size()) << "the subscription's own event";
  ASSERT_EQ(ctl.SetPerfStatsPeriod(5), 0);
  // Sleeps n periods of 5 ms each.
  auto periods = [](int n) { std::this_thread::sleep_for(std::chrono::milliseconds(5 * n)); };
  // Polls for up to 10 s until `count` events are logged, and returns the count reached.
  auto waitFor = [this](size_t count) {
    for (int i = 0; i < 2000 && log.size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return log.size();
  };
  periods(10);
  ctl.WaitIdle(10000);
  EXPECT_EQ(1u, log.size()) << "a stopped guest sends nothing";

  // SetVmState changes the state directly, with no start job.
  ASSERT_EQ(ctl.SetVmState(nullptr, kVm1, VMS_RUNNING), 0);
  EXPECT_GE(waitFor(4), 4u) << "running: an event every period";

  ASSERT_EQ(ctl.SetVmState(nullptr, kVm1, VMS_STOPPED), 0);
  periods(4);  // a period that was under way may still send
  ctl.WaitIdle(10000);
  // The count once the stop has settled; it must not grow during the ten quiet periods that
  // follow.
  const size_t stopped = log.size();
  periods(10);
  ctl.WaitIdle(10000);
  EXPECT_EQ(stopped, log.size()) << "stopped again: quiet";

  ASSERT_EQ(ctl.SetVmState(nullptr, kVm1, VMS_RUNNING), 0);
  EXPECT_GE(waitFor(stopped + 3), stopped + 3) << "and running once more";
  // Periodic events are switched off before TearDown unregisters the callback.
  ASSERT_EQ(ctl.SetPerfStatsPeriod(0), 0);
  ctl.WaitIdle(10000);
}

}  // namespace
