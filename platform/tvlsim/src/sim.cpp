#include "sim.h"
#include "perf_feed.h"

#include "faults.h"
#include "texts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>

namespace tvlsim {

namespace {

const std::vector<uint32_t> kDefaultVersions = {TVL_API_VER_5, TVL_API_VER_4, TVL_API_VER_3, TVL_API_VER_2};
const char kLocalHost[] = "local";
// A job that nobody waits for starts this long after its handle was returned.
constexpr std::chrono::milliseconds kUnwaitedJobDelay(100);
// The timer that launches them fires no more often than this: jobs come due
// one after another (each is started by a request), and a timer per due job
// woke the job threads a few thousand times a second under load.
constexpr std::chrono::milliseconds kUnwaitedJobBatch(10);

// TVLSIM_STATE_DIR, else the user's state directory, else one under /tmp
// (*underTmp set).
std::string defaultStateRoot(bool* underTmp) {
  *underTmp = false;
  if (const char* dir = std::getenv("TVLSIM_STATE_DIR"); dir && *dir)
    return dir;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
    return std::string(xdg) + "/tvlsim";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/state/tvlsim";
  *underTmp = true;
  return "/tmp/tvlsim-" + std::to_string(::geteuid());
}

// The state root under /tmp, where every user may make a name first: made
// (0700) when absent, and used only when it is a folder of this user, not a
// link, that nobody else may enter. Empty when it is; else why not.
std::string refusedTmpRoot(const std::string& root) {
  const bool made = ::mkdir(root.c_str(), 0700) == 0;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0)
    return "its state folder '" + root + "' can't be made: " + std::strerror(errno);
  std::string wrong;
  if (S_ISLNK(st.st_mode))
    wrong = "is a link";
  else if (!S_ISDIR(st.st_mode))
    wrong = "is not a folder";
  else if (st.st_uid != ::geteuid())
    wrong = "belongs to uid " + std::to_string(st.st_uid);
  else if ((st.st_mode & 07777) != 0700 && !(made && ::chmod(root.c_str(), 0700) == 0)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    wrong = std::string("has mode ") + mode;
  }
  if (wrong.empty())
    return {};
  return "The server cannot start: its state folder '" + root + "' " + wrong +
         ", and only a folder of this user (uid " + std::to_string(::geteuid()) +
         ") of mode 0700 is used there; set TVLSIM_STATE_DIR to name another";
}

EventSP progressEvent(const JobSP& job, TVL_EVENT_TYPE type, uint32_t percent, uint32_t paramIndex,
                      const SessionSP& session, const VmObjectSP& vm) {
  auto e = std::make_shared<Event>();
  e->eventType = type;
  e->issuerType = TIE_JOB;
  e->server = session;
  e->vm = vm;
  e->job = job;
  e->issuerId = session->host()->id();
  for (uint32_t i = 0; i <= paramIndex; ++i) {
    auto p = std::make_shared<EventParam>();
    if (i == paramIndex) {
      p->name = "progress";
      p->kind = TPFD_UINT32;
      p->number = percent;
    }
    e->params.push_back(std::move(p));
  }
  return e;
}

// Runs a job's work to its end (a work that did not finish the job succeeds).
// A work that throws fails its job, so no waiter waits for it in vain.
void runWork(const JobSP& job, const EventScope& scope, const JobWork& work) {
  JobRun run(job, scope);
  try {
    work(run);
  } catch (const std::bad_alloc&) {
    run.fail(TVL_ERR_OUT_OF_MEMORY, {});
  } catch (...) {
    run.fail(TVL_ERR_FAILURE, {});
  }
  // A work that finished its job (nearly every one) leaves nothing to do: no
  // empty result is made for finish to drop.
  if (!job->finished())
    job->finish(TVL_ERR_SUCCESS, std::make_shared<Result>(), nullptr);  // no-op when finished meanwhile
}

// Jobs whose work only reads or changes the host's state in memory and in
// its files: neither a peer, a transfer, a guest nor another job holds them
// up, so the thread that waits for one may as well run it (a host's own
// threads would be as quick), sparing two thread hand-offs per job. The
// caller still holds the job's handle before the work starts, and a job
// nobody waits for still starts on the job threads. Power actions are among
// them: their pacing (jobsPaced) keeps them on the job threads when set.
bool isQuick(const std::string& function) {
  static const std::unordered_set<std::string> quick = {
      "TvlVm_GetState", "TvlVm_GetToolsState", "TvlVm_BeginEdit", "TvlVm_CommitEx", "TvlVm_RefreshConfig",
      "TvlVm_RefreshConfigEx", "TvlVm_Start", "TvlVm_Stop", "TvlVm_Pause", "TvlVm_Suspend", "TvlVm_Resume",
      "TvlVm_Reset", "TvlVm_Restart", "TvlVm_DropSuspendedState", "TvlVm_Reg", "TvlVm_Unreg",
      "TvlVm_UpdateSecurity", "TvlVm_GetSnapshotsTree", "TvlVm_GenerateVmDevFilename", "TvlVm_GetStatistics",
      "TvlSrv_GetVmListEx", "TvlSrv_GetVmConfig", "TvlSrv_RegisterVm", "TvlSrv_GetSrvConfig",
      "TvlSrv_GetCommonPrefs", "TvlSrv_GetUserProfile", "TvlSrv_GetStatistics", "TvlVm_Lock", "TvlVm_Unlock",
      "TvlVm_SubscribeToPerfStats"};
  return quick.count(function) != 0;
}

// isQuick of the function, asked once per function.
bool runsOnWaiter(Function& fn) {
  int known = fn.runsOnWaiter.load(std::memory_order_relaxed);
  if (known < 0) {
    known = isQuick(fn.name()) ? 1 : 0;
    fn.runsOnWaiter.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

// The milliseconds of a variable's text (at most 10 minutes); 0 for none or
// for a text that is not a number.
std::chrono::milliseconds millisecondsOf(const char* text) {
  if (!text || !*text)
    return std::chrono::milliseconds(0);
  char* end = nullptr;
  errno = 0;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-')
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min<unsigned long long>(ms, 600000));
}

// The value of `name` in an item of the environment ("name=value"), or null.
const char* valueIn(const char* item, std::string_view name) {
  return std::strncmp(item, name.data(), name.size()) == 0 && item[name.size()] == '=' ? item + name.size() + 1
                                                                                         : nullptr;
}

}  // namespace

bool jobsPaced() {
  // Every job's waiter asks: both variables are found in one walk of the
  // environment, each as getenv finds it (its first item), rather than in a
  // walk each.
  const std::string_view prefix = "TVLSIM_";
  const char* job = nullptr;
  const char* transition = nullptr;
  for (char** item = environ; item && *item && !(job && transition); ++item) {
    // Most items differ in their first two letters: those are compared in
    // place, the rest of the name only where they match.
    if ((*item)[0] != 'T' || (*item)[1] != 'V' || std::strncmp(*item, prefix.data(), prefix.size()) != 0)
      continue;
    const char* rest = *item + prefix.size();
    if (!job)
      job = valueIn(rest, "JOB_MS");
    if (!transition)
      transition = valueIn(rest, "TRANSITION_MS");
  }
  return millisecondsOf(job).count() > 0 || millisecondsOf(transition).count() > 0;
}

bool apiStarted() { return Simulator::get().apiStarted(); }

TVL_RESULT copyText(const std::string& text, TVL_CHAR* buffer, TVL_UINT32* length) {
  if (!length)
    return TVL_ERR_INVALID_ARG;
  const TVL_UINT32 needed = static_cast<TVL_UINT32>(text.size() + 1);
  if (!buffer) {
    *length = needed;
    return TVL_ERR_SUCCESS;
  }
  const TVL_UINT32 room = *length;
  *length = needed;
  if (room == 0)
    return TVL_ERR_BUFFER_OVERRUN;
  const size_t n = std::min<size_t>(text.size(), room - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size() ? TVL_ERR_SUCCESS : TVL_ERR_BUFFER_OVERRUN;
}

// ------------------------------------------------------------------ JobRun

JobRun::JobRun(JobSP job, const EventScope& scope) : job_(std::move(job)), scope_(scope) {}

EventBuilder JobRun::progressBuilder(TVL_EVENT_TYPE type, uint32_t percent, uint32_t paramIndex) const {
  return [job = job_, type, percent, paramIndex](const SessionSP& session, const VmObjectSP& vm) {
    return progressEvent(job, type, percent, paramIndex, session, vm);
  };
}

void JobRun::progress(TVL_EVENT_TYPE type, uint32_t percent, uint32_t paramIndex) {
  job_->setProgress(percent);
  // Built on the delivery threads: a power action's ten reports cost its
  // waiting caller only their queueing.
  Simulator::get().hub().sendLazily(scope_, progressBuilder(type, percent, paramIndex), job_.get());
}

std::chrono::milliseconds longJobTime() { return millisecondsFromEnvironment("TVLSIM_JOB_MS"); }

std::chrono::milliseconds millisecondsFromEnvironment(const char* name) {
  return millisecondsOf(std::getenv(name));
}

void JobRun::progressOver(TVL_EVENT_TYPE type, uint32_t fromPercent, uint32_t toPercent, uint32_t paramIndex) {
  const std::chrono::milliseconds total = longJobTime();
  toPercent = std::min<uint32_t>(toPercent, 100);
  if (total.count() == 0) {
    // An unpaced job reports every step at once: the same reports, in the
    // same order, queued together.
    std::vector<EventBuilder> reports;
    for (uint32_t percent = fromPercent; percent < toPercent;) {
      percent = std::min<uint32_t>(toPercent, (percent / 10 + 1) * 10);
      job_->setProgress(percent);
      reports.emplace_back(progressBuilder(type, percent, paramIndex));
    }
    Simulator::get().hub().sendLazily(scope_, std::move(reports), job_.get());
    return;
  }
  for (uint32_t percent = fromPercent; percent < toPercent;) {
    const uint32_t next = std::min<uint32_t>(toPercent, (percent / 10 + 1) * 10);
    if (total.count() > 0)
      std::this_thread::sleep_for(total * (next - percent) / 100);
    percent = next;
    progress(type, percent, paramIndex);
    // A paced job's progress reaches its receivers in order and before the
    // job can be seen to end, as a host's events come on its connection.
    if (total.count() > 0)
      Simulator::get().waitDeliveries(1000);
  }
}

void JobRun::succeed(ResultSP result) {
  job_->finish(TVL_ERR_SUCCESS, result ? std::move(result) : std::make_shared<Result>(), nullptr);
}

void JobRun::fail(TVL_RESULT code, const std::vector<std::string>& texts, const std::string& errorText) {
  auto result = std::make_shared<Result>();
  for (const std::string& t : texts)
    result->params.push_back(Result::Param{makeErrorEvent(code, t), {}});
  job_->finish(code, std::move(result), makeErrorEvent(code, errorText));
}

void JobRun::failWithParameters(TVL_RESULT code, const std::vector<std::string>& parameters,
                                const std::vector<std::string>& texts) {
  auto result = std::make_shared<Result>();
  for (const std::string& t : texts)
    result->params.push_back(Result::Param{makeErrorEvent(code, t), {}});
  job_->finish(code, std::move(result), makeErrorEvent(code, {}, parameters));
}

// --------------------------------------------------------------- Simulator

Simulator& Simulator::make() {
  // Never destroyed: its threads may still run while the process exits.
  static Simulator* sim = new Simulator;
  instance_.store(sim, std::memory_order_release);
  return *sim;
}

Simulator::Simulator() : versions_(kDefaultVersions), stateRoot_(defaultStateRoot(&tmpRoot_)) {
  createHost(kLocalHost, "");
  localHost_ = kLocalHost;
  // The environment's failure rules are in place already (functions()): the
  // simulator is made inside the first call, after that call was counted.
  applyScriptsFromEnvironment(*this);
}

TVL_RESULT Simulator::apiInit(uint32_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(versions_.begin(), versions_.end(), version) == versions_.end())
    return TVL_ERR_UNSUPPORTED_OPERATION;
  initCount_.fetch_add(1, std::memory_order_acq_rel);
  return TVL_ERR_SUCCESS;
}

TVL_RESULT Simulator::apiDeinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initCount_.load() <= 0)
    return TVL_ERR_API_WASNT_INITIALIZED;
  initCount_.fetch_sub(1, std::memory_order_acq_rel);
  return TVL_ERR_SUCCESS;
}

void Simulator::setApiVersions(std::vector<uint32_t> versions) {
  std::lock_guard<std::mutex> lock(mutex_);
  versions_ = std::move(versions);
}

HostSP Simulator::host(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hosts_.find(name ? std::string(name) : localHost_);
  return it == hosts_.end() ? nullptr : it->second;
}

TVL_RESULT Simulator::createHost(const std::string& name, const std::string& stateDir) {
  if (!isValidServerName(name))
    return TVL_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (hosts_.count(name))
    return TVL_ERR_INVALID_ARG;
  if (stateDir.empty() && tmpRoot_) {
    stateRootError_ = refusedTmpRoot(stateRoot_);
    if (!stateRootError_.empty())
      return TVL_ERR_FAILURE;
  }
  const std::string dir = stateDir.empty() ? stateRoot_ + "/" + name : stateDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return TVL_ERR_FAILURE;
  hosts_.emplace(name, std::make_shared<Host>(name, dir));
  return TVL_ERR_SUCCESS;
}

TVL_RESULT Simulator::setLocalHost(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hosts_.count(name))
    return TVL_ERR_INVALID_ARG;
  localHost_ = name;
  return TVL_ERR_SUCCESS;
}

std::string Simulator::stateRoot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stateRoot_;
}

TVL_RESULT Simulator::setStateRoot(const std::string& dir) {
  if (dir.empty())
    return TVL_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  stateRoot_ = dir;
  tmpRoot_ = false;
  stateRootError_.clear();
  return TVL_ERR_SUCCESS;
}

std::string Simulator::stateRootError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stateRootError_;
}

SessionSP Simulator::openSession(const HostSP& host) {
  if (!host->startError().empty())
    return nullptr;
  auto session = std::make_shared<Session>(host);
  host->addSession(session->sessionId(), session);
  return session;
}

std::vector<HostSP> Simulator::hosts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostSP> all;
  for (const auto& [name, host] : hosts_)
    all.push_back(host);
  return all;
}

void Simulator::setHostOnline(const HostSP& host, bool online) {
  if (!host->setOnline(online))
    return;
  hub_.send(EventScope{host, nullptr, ""}, [&](const SessionSP& session, const VmObjectSP&) {
    auto e = std::make_shared<Event>();
    e->eventType = TET_SERVER_CONNECTION_LOST;
    e->errCode = TVL_ERR_NOT_CONNECTED_TO_SERVER;
    if (const ResultText* r = findResult(e->errCode)) {
      e->briefText = r->brief;
      e->fullText = r->full;
    }
    e->issuerType = TIE_SERVER;
    e->issuerId = host->id();
    e->server = session;
    return e;
  });
}

void Simulator::scriptJobs(const std::string& fn, const JobScript& script, uint32_t firstCall, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count == 0) {
    scripts_.erase(fn);
    anyScripts_.store(!scripts_.empty(), std::memory_order_release);
    return;
  }
  Scripted& s = scripts_[fn];
  s.script = script;
  s.window.set(firstCall, count);
  anyScripts_.store(true, std::memory_order_release);
}

std::optional<JobScript> Simulator::takeScript(const std::string& fn) {
  if (!anyScripts_.load(std::memory_order_acquire))
    return std::nullopt;  // the usual case: no job start looks anything up
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find(fn);
  if (it == scripts_.end() || !it->second.window.next())
    return std::nullopt;
  return it->second.script;
}

TVL_HANDLE Simulator::startJob(Function& fn, EventScope scope, JobWork work) {
  if (std::optional<JobScript> script = takeScript(fn.name()))
    return startScripted(scope, *script);
  auto job = std::make_shared<Job>();
  std::weak_ptr<Job> weak = job;
  return launchLater(job, runsOnWaiter(fn), [this, weak, scope = std::move(scope), work = std::move(work)](bool onCaller) {
    JobSP job = weak.lock();  // alive: the launch runs on a holder of the job
    if (!job)
      return;
    if (onCaller)
      return runWork(job, scope, work);
    // The work runs even when the caller frees the job handle meanwhile.
    jobThreads_.post([job, scope, work] { runWork(job, scope, work); });
  });
}

TVL_HANDLE Simulator::launchLater(const JobSP& job, bool quick, Job::Launcher launch) {
  const auto due = Executor::Clock::now() + kUnwaitedJobDelay;
  bool arm = false;
  job->setLauncher(std::move(launch), quick);
  {
    std::lock_guard<std::mutex> lock(unwaitedMutex_);
    job->unwaitedEntry = unwaitedFront_ + unwaited_.size();
    unwaited_.emplace_back(due, job);
    arm = !unwaitedTimer_;
    unwaitedTimer_ = true;
  }
  const TVL_HANDLE raw = handles.ref(job);
  if (arm)
    jobThreads_.postAt(due, [this] { launchUnwaited(); });
  return raw;
}

void Simulator::forgetUnwaited(const Job& job) {
  JobSP dropped;  // goes after the lock; the launching caller still holds the job
  std::lock_guard<std::mutex> lock(unwaitedMutex_);
  const uint64_t entry = job.unwaitedEntry;
  if (entry >= unwaitedFront_ && entry - unwaitedFront_ < unwaited_.size())
    dropped.swap(unwaited_[entry - unwaitedFront_].second);
}

void Simulator::launchUnwaited() {
  std::vector<JobSP> due;
  Executor::Clock::time_point next{};
  {
    std::lock_guard<std::mutex> lock(unwaitedMutex_);
    const auto now = Executor::Clock::now();
    while (!unwaited_.empty() && unwaited_.front().first <= now) {
      if (unwaited_.front().second)  // else launched by its waiter meanwhile
        due.push_back(std::move(unwaited_.front().second));
      unwaited_.pop_front();
      ++unwaitedFront_;
    }
    unwaitedTimer_ = !unwaited_.empty();
    if (unwaitedTimer_)
      next = std::max(unwaited_.front().first, now + kUnwaitedJobBatch);
  }
  for (const JobSP& job : due)
    job->release();
  if (next != Executor::Clock::time_point{})
    jobThreads_.postAt(next, [this] { launchUnwaited(); });
}

TVL_HANDLE Simulator::startScripted(const EventScope& scope, const JobScript& script) {
  auto job = std::make_shared<Job>();
  std::weak_ptr<Job> weak = job;
  auto steps = std::make_shared<const JobScript>(script);
  return launchLater(job, false, [this, weak, scope, steps](bool) {
    if (steps->durationMs == UINT32_MAX)
      return;  // never finishes: nothing is queued, so waiting for the simulator to be idle still ends
    scriptStep(weak, scope, steps, Executor::Clock::now(), 1);
  });
}

// Step `step` of a scripted job: its progress reports are steps 1 to n, its
// end step n + 1, each due at its share of the duration from `start`. Each
// step queues the next once it ran, so the job threads, which may take due
// tasks in any order, never report progress after the end.
void Simulator::scriptStep(const std::weak_ptr<Job>& weak, const EventScope& scope,
                           const std::shared_ptr<const JobScript>& script, Executor::Clock::time_point start,
                           uint32_t step) {
  const uint32_t n = script->progressEvents;
  const uint64_t dueMs = step <= n ? uint64_t(script->durationMs) * step / (n + 1) : script->durationMs;
  jobThreads_.postAt(start + std::chrono::milliseconds(dueMs), [this, weak, scope, script, start, step, n] {
    JobSP job = weak.lock();
    if (!job)
      return;
    JobRun run(job, scope);
    if (step <= n) {
      run.progress(script->progressEventType, step * 100 / n, script->progressParamIndex);
      scriptStep(weak, scope, script, start, step + 1);
      return;
    }
    if (script->retCode < 0) {
      run.fail(script->retCode, script->resultTexts, script->errorText);
      return;
    }
    auto result = std::make_shared<Result>();
    for (const ObjectSP& o : script->resultObjects)
      result->params.push_back(Result::Param{o, {}});
    for (const std::string& t : script->resultTexts)
      result->params.push_back(Result::Param{nullptr, t});
    job->finish(script->retCode, std::move(result), nullptr);
  });
}

void* Simulator::allocBuffer(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p)
    return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_.insert(p);
  return p;
}

bool Simulator::freeBuffer(void* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffers_.erase(buffer))
      return false;
  }
  std::free(buffer);
  return true;
}

bool Simulator::waitIdle(uint32_t timeoutMs) {
  const auto deadline = Executor::Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A job step may queue deliveries and a delivery may start a job, so look
  // until both pools are idle at once.
  for (;;) {
    if (!jobThreads_.waitIdle(deadline) || !eventThreads_.waitIdle(deadline))
      return false;
    if (jobThreads_.waitIdle(Executor::Clock::now()))
      return true;
  }
}

bool Simulator::waitDeliveries(uint32_t timeoutMs) {
  return eventThreads_.waitIdle(Executor::Clock::now() + std::chrono::milliseconds(timeoutMs));
}

void Simulator::reset() {
  hub_.clear();
  jobThreads_.clear();
  jobThreads_.waitIdle(Executor::Clock::time_point::max());
  {
    std::lock_guard<std::mutex> lock(unwaitedMutex_);
    unwaitedFront_ += unwaited_.size();  // entry numbers are never used twice
    unwaited_.clear();
    unwaitedTimer_ = false;  // its timed task was dropped with the queue
  }
  eventThreads_.clear();
  eventThreads_.waitIdle(Executor::Clock::time_point::max());
  handles.clear();
  functions().reset();
  std::set<void*> buffers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.clear();
    scripts_.clear();
    anyScripts_.store(false, std::memory_order_release);
    buffers.swap(buffers_);
    versions_ = kDefaultVersions;
    initCount_.store(0);
  }
  for (void* b : buffers)
    std::free(b);
  createHost(kLocalHost, "");
  setLocalHost(kLocalHost);
  clearFaults();
  applyFailuresFromEnvironment();
  applyScriptsFromEnvironment(*this);
  perfReset();
}

}  // namespace tvlsim
