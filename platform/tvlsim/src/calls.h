// Per-function call counters and failure injection, and the entry wrapper
// every exported SDK function runs its body through.
#pragma once

#include "striped.h"
#include "tvl_sdk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <unordered_map>

namespace tvlsim {

// One exported SDK function as the control API sees it.
class Function {
 public:
  explicit Function(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Counts the call; returns the injected failure for it, or 0. A function
  // with neither a rule nor a hook costs the count and one flag's load.
  TVL_RESULT enter() {
    calls_.add(1);
    if (__builtin_expect(!watched_.load(std::memory_order_acquire), 1))
      return 0;
    return enterWatched();
  }
  uint64_t calls() const { return static_cast<uint64_t>(calls_.sum()); }
  void failCalls(TVL_RESULT code, uint32_t firstCall, uint32_t count);
  // A test's function run at the start of every call (null: none), before the
  // body looks at its arguments.
  void setHook(void (*hook)(void*), void* data);
  void reset();  // counter, rule and hook

  // Whether the jobs this function starts may run on their waiter's thread
  // (sim.cpp, runsOnWaiter): -1 until the first job start asks.
  std::atomic<int> runsOnWaiter{-1};

 private:
  // The hook and the rule of a call; under mutex_ apart from the flags.
  TVL_RESULT enterWatched();
  // Sets watched_ from armed_ and hooked_; under mutex_.
  void updateWatched();

  const std::string name_;
  StripedCounter calls_;  // threads calling one function at once share no cache line
  std::atomic<bool> watched_{false};  // armed_ or hooked_
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  TVL_RESULT code_ = 0;
  uint64_t seen_ = 0, first_ = 0, last_ = 0;  // call numbers since the rule was set
  std::atomic<bool> hooked_{false};
  void (*hook_)(void*) = nullptr;
  void* hookData_ = nullptr;
};

// Every function the simulator knows by name, created on first use.
class FunctionTable {
 public:
  Function& get(const char* name);
  Function* find(const char* name);
  void clearFailures();
  void reset();

 private:
  std::mutex mutex_;
  std::deque<Function> functions_;  // stable addresses
  std::unordered_map<std::string, Function*> byName_;
};

FunctionTable& functions();

// A named point inside a job's work ("point:..."), counted like a call of
// that name, where a test's hook (TvlSim_SetCallHook with the point's name)
// runs on the job's thread: e.g. to copy the state folders as a process that
// ended at that point would leave them. A failure rule on it has no effect.
void passPoint(const char* name);

// Installs the failure rules of the environment variable TVLSIM_FAIL, so that
// a program run as a child process meets the failures a test chose for it:
// items "Name:code:first:count" separated by ",", code in decimal or 0x hex,
// count a number or "always" (as TvlSim_FailFunction). An item that does not
// parse is reported on standard error and left out. functions() installs them
// into the table as it builds it; Simulator::reset installs them again.
void applyFailuresFromEnvironment();
void applyFailuresFromEnvironment(FunctionTable& table);
// The items of an environment variable's rules (split at ","), each with its
// fields (split at ":").
std::vector<std::pair<std::string, std::vector<std::string>>> environmentItems(const char* variable);
// A whole number of the text (base 10, or 16 after "0x"), within limit.
bool parseNumber(const std::string& text, uint64_t limit, uint64_t& out);

// Calls numbered firstCall .. firstCall + count - 1 among those that follow
// a rule's installation; TVLSIM_ALWAYS as count never ends.
struct CallWindow {
  uint64_t first = 0, last = 0, seen = 0;
  void set(uint32_t firstCall, uint32_t count);
  // Counts one call and tells whether it lies in the window.
  bool next();
};

// Runs the body of an exported function: counts the call, applies injected
// failures, refuses calls before TvlApi_Init (unless allowed) and turns an
// escaping exception into a result, since nothing may cross the C boundary.
template <class Body>
TVL_RESULT run(Function& fn, bool needsInit, Body&& body);
bool apiStarted();

}  // namespace tvlsim

// The body of an exported function returning TVL_RESULT.
// The Function of an exported name, looked up once per call site.
#define TVLSIM_FN(name)                                                               \
  ([]() -> ::tvlsim::Function& {                                                      \
    static ::tvlsim::Function& fn = ::tvlsim::functions().get(#name);                 \
    return fn;                                                                        \
  }())
#define TVLSIM_CALL(name, ...) ::tvlsim::run(TVLSIM_FN(name), true, __VA_ARGS__)
#define TVLSIM_CALL_NOINIT(name, ...) ::tvlsim::run(TVLSIM_FN(name), false, __VA_ARGS__)
// The body of an exported function that returns a handle (a job starter):
// an injected failure, a stopped API or an exception give a null handle.
#define TVLSIM_START(name, ...) ::tvlsim::runStart(TVLSIM_FN(name), __VA_ARGS__)

namespace tvlsim {

// Runs a body whose exceptions must become results.
template <class Body>
TVL_RESULT guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TVL_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return TVL_ERR_FAILURE;
  }
}

// Wall time the callers spend inside exported functions (waits included),
// counted at the outermost entry of each thread, so that benchmarks can tell
// the simulator's share of a request from the caller's (TvlSim_GetCallTime).
// Calls that event callbacks make on the simulator's own threads are not
// counted: no caller waits in them.
// The time is counted in ticks of callClock(): the processor's time-stamp
// counter where it runs at a constant rate (reading it costs a few
// instructions, where the system clock costs a call), else nanoseconds;
// TvlSim_GetCallTime turns ticks into nanoseconds.
struct CallTime {
  static inline StripedCounter ticks, calls;  // every caller adds: one slot per thread
  // Calls of the thread under way; a simulator thread starts at one, so that
  // none of its calls is the outermost.
  static inline thread_local int depth = 0;
  static void onSimulatorThread() { depth = 1; }
  // Nanoseconds of the ticks counted so far.
  static uint64_t nanoseconds();
};

// Whether callClock() reads the time-stamp counter; set as the library loads.
extern const bool kCallClockIsTsc;
uint64_t steadyNanoseconds();

// Read in place at both ends of every outermost call: the counter is one
// instruction, not a call into the library.
inline uint64_t callClock() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_expect(kCallClockIsTsc, 1))
    return __builtin_ia32_rdtsc();
#endif
  return steadyNanoseconds();
}

class CallTimer {
 public:
  CallTimer() : outer_(CallTime::depth++ == 0) {
    if (outer_)
      start_ = callClock();
  }
  ~CallTimer() {
    --CallTime::depth;
    if (!outer_)
      return;
    const uint64_t ticks = callClock() - start_;
    // Both counts go to the thread's one slot, looked up once.
    const size_t slot = StripedCounter::slot();
    CallTime::ticks.addAt(slot, static_cast<int64_t>(ticks));
    CallTime::calls.addAt(slot, 1);
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  const bool outer_;
  uint64_t start_ = 0;
};

template <class Body>
TVL_RESULT run(Function& fn, bool needsInit, Body&& body) {
  CallTimer timer;
  if (TVL_RESULT injected = fn.enter())
    return injected;
  if (needsInit && !apiStarted())
    return TVL_ERR_API_WASNT_INITIALIZED;
  return guarded(std::forward<Body>(body));
}

template <class Body>
TVL_HANDLE runStart(Function& fn, Body&& body) {
  CallTimer timer;
  if (fn.enter() || !apiStarted())
    return nullptr;
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tvlsim
