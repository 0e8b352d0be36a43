// The simulator: the one process-wide state behind every exported function.
#pragma once

#include "calls.h"
#include "events.h"
#include "executor.h"
#include "host.h"
#include "object.h"
#include "objects.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvlsim {

// What a scripted job does (see TvlSimJobScript).
struct JobScript {
  uint32_t durationMs = 0;
  uint32_t progressEvents = 0;
  TVL_EVENT_TYPE progressEventType = 0;
  uint32_t progressParamIndex = 0;
  TVL_RESULT retCode = 0;
  std::string errorText;
  std::vector<std::string> resultTexts;
  std::vector<ObjectSP> resultObjects;
};

// The running side of a job, handed to the work that a job-starting
// function runs on a worker thread.
class JobRun {
 public:
  // The scope must outlive the run (it is the job's own, kept by its launcher).
  JobRun(JobSP job, const EventScope& scope);
  const JobSP& job() const { return job_; }
  const EventScope& scope() const { return scope_; }
  // Sets the progress and sends a progress event of the type carrying it.
  void progress(TVL_EVENT_TYPE type, uint32_t percent, uint32_t paramIndex = 0);
  // The part of a long job from one percentage to another: spends that share
  // of longJobTime() and reports the progress on every tenth passed.
  void progressOver(TVL_EVENT_TYPE type, uint32_t fromPercent, uint32_t toPercent, uint32_t paramIndex = 0);
  void succeed(ResultSP result);
  // Fails with the code; each text becomes an error event in the result.
  void fail(TVL_RESULT code, const std::vector<std::string>& texts, const std::string& errorText = {});
  // Fails with the code and an error event that carries the failure's
  // parameters, as a host hands them over: the SDK's description of the code
  // keeps its placeholders (%1, %2, ...) and the caller fills them.
  // Each of texts (when given) becomes an error event in the result, as with fail.
  void failWithParameters(TVL_RESULT code, const std::vector<std::string>& parameters,
                          const std::vector<std::string>& texts = {});

 private:
  // The builder of one progress event of this job (built on delivery).
  EventBuilder progressBuilder(TVL_EVENT_TYPE type, uint32_t percent, uint32_t paramIndex) const;

  JobSP job_;
  const EventScope& scope_;
};
using JobWork = std::function<void(JobRun&)>;

// How long a long job (a power action, a copy, an image, a backup, a
// migration) takes: $TVLSIM_JOB_MS milliseconds (at most 10 minutes); at
// once when it is unset or not a number.
std::chrono::milliseconds longJobTime();
// True when simulated work takes time: $TVLSIM_JOB_MS or
// $TVLSIM_TRANSITION_MS holds a duration. No job then runs on the thread of
// its waiter, so a wait's time-out and the pacing of its events hold.
bool jobsPaced();
// The milliseconds an environment variable holds (at most 10 minutes); 0 when
// it is unset or not a number.
std::chrono::milliseconds millisecondsFromEnvironment(const char* name);

class Simulator {
 public:
  // The one simulator, made on first use. Inline: every SDK call asks for it
  // several times, and once made it is one load.
  static Simulator& get() {
    Simulator* made = instance_.load(std::memory_order_acquire);
    return made ? *made : make();
  }

  HandleTable handles;

  // --- API start
  TVL_RESULT apiInit(uint32_t version);
  TVL_RESULT apiDeinit();
  bool apiStarted() const { return initCount_.load(std::memory_order_acquire) > 0; }
  int32_t apiInitCount() const { return initCount_.load(); }
  void setApiVersions(std::vector<uint32_t> versions);

  // --- hosts
  HostSP host(const char* name);  // null name: the local host
  TVL_RESULT createHost(const std::string& name, const std::string& stateDir);
  TVL_RESULT setLocalHost(const std::string& name);
  std::string stateRoot() const;
  TVL_RESULT setStateRoot(const std::string& dir);
  // Why the servers under the default state root under /tmp are not made
  // (it is not this user's own 0700 folder); empty when they are.
  std::string stateRootError() const;
  // A new logged-in session of the host; null when the host cannot serve
  // (Host::startError).
  SessionSP openSession(const HostSP& host);
  std::vector<HostSP> hosts() const;
  // Takes a host away or brings it back; going away cuts off its sessions,
  // whose handlers receive TET_SERVER_CONNECTION_LOST.
  void setHostOnline(const HostSP& host, bool online);

  // --- objects reached from handles
  template <class T>
  std::shared_ptr<T> find(TVL_HANDLE h, TVL_HANDLE_TYPE type) const { return handles.find<T>(h, type); }
  // Stores a new reference to the object into *out (null object: null handle).
  void handOut(const ObjectSP& object, TVL_HANDLE* out) { *out = object ? handles.ref(object) : nullptr; }

  // --- events
  EventHub& hub() { return hub_; }

  // --- jobs
  // Starts a job running the script of `fn` when the control API scripted
  // one for this call, else `work`; returns its new handle. The work starts
  // when the caller first waits for the job (or shortly after the start
  // when nobody waits), so its events never precede the returned handle.
  TVL_HANDLE startJob(Function& fn, EventScope scope, JobWork work);
  TVL_HANDLE startScripted(const EventScope& scope, const JobScript& script);
  void scriptJobs(const std::string& fn, const JobScript& script, uint32_t firstCall, uint32_t count);

  // --- buffers handed to callers, given back with TvlBuffer_Free
  void* allocBuffer(size_t size);
  bool freeBuffer(void* buffer);

  bool waitIdle(uint32_t timeoutMs);
  // A job its first waiter launched leaves the list of unwaited jobs.
  void launchedByWaiter(const Job& job) { forgetUnwaited(job); }
  // Waits (at most timeoutMs) until the event deliveries queued so far ran.
  bool waitDeliveries(uint32_t timeoutMs);
  void reset();

 private:
  static inline std::atomic<Simulator*> instance_{nullptr};
  static Simulator& make();
  Simulator();
  std::optional<JobScript> takeScript(const std::string& fn);
  // Registers the job's handle, then has `launch` run on its first wait or
  // after a short delay, whichever comes first.
  TVL_HANDLE launchLater(const JobSP& job, bool quick, Job::Launcher launch);
  // Launches the jobs nobody waited for within the delay.
  void launchUnwaited();
  // Queues step `step` of a scripted job started at `start` (sim.cpp).
  void scriptStep(const std::weak_ptr<Job>& weak, const EventScope& scope,
                  const std::shared_ptr<const JobScript>& script, Executor::Clock::time_point start, uint32_t step);

  Executor jobThreads_{4};
  Executor eventThreads_{4};
  EventHub hub_{handles, eventThreads_};

  std::atomic<int32_t> initCount_{0};
  mutable std::mutex mutex_;  // guards everything below
  std::vector<uint32_t> versions_;
  std::map<std::string, HostSP> hosts_;
  std::string localHost_;
  bool tmpRoot_ = false;        // stateRoot_ is the default under /tmp, checked before each use (set by its initialiser)
  std::string stateRoot_;
  std::string stateRootError_;  // why it was refused at its last use
  struct Scripted {
    JobScript script;
    CallWindow window;
  };
  std::map<std::string, Scripted> scripts_;
  std::atomic<bool> anyScripts_{false};  // !scripts_.empty(), read without the lock
  std::set<void*> buffers_;

  // Jobs not yet waited for, in the order of their launch times (the delay
  // is fixed): one timed task at a time launches those that are due. Entry
  // number n (counted over the life of the process) sits at n - unwaitedFront_;
  // a job launched by its waiter drops its entry at once, so the job goes
  // with its caller's last reference, not on the job threads 100 ms later.
  void forgetUnwaited(const Job& job);
  std::mutex unwaitedMutex_;
  std::deque<std::pair<Executor::Clock::time_point, JobSP>> unwaited_;
  uint64_t unwaitedFront_ = 0;
  bool unwaitedTimer_ = false;
};

// Text getter in two steps: a null buffer asks for the length (NUL included);
// a short buffer gets what fits and TVL_ERR_BUFFER_OVERRUN.
TVL_RESULT copyText(const std::string& text, TVL_CHAR* buffer, TVL_UINT32* length);

// The one simulator, as the exported functions reach it.
inline Simulator& sim() { return Simulator::get(); }

// A text argument of an exported function; a null one is empty.
inline std::string str(TVL_CONST_STR s) { return s ? s : ""; }

}  // namespace tvlsim

#define TVLSIM_EXPORT extern "C" TVL_SDK_EXPORT
