/*
 * Counts and times calls of simulated SDK functions, and lets tests make chosen calls fail or run
 * a hook. FunctionTable maps names to Function records and is built once by functions(), which
 * applies TVLSIM_FAIL and TVLSIM_KILL_AT from the environment before anyone else sees the table.
 * Function::enterWatched runs the hook outside the lock, then, when armed, counts the call under
 * the lock and returns the configured code for calls inside the window. CallTime turns summed
 * clock ticks into nanoseconds, scaling them by a rate measured against the steady clock when the
 * tick clock is an invariant TSC.
 */
#include "calls.h"

#include "tvl_sim_control.h"

#include <cerrno>
#include <chrono>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tvlsim {

namespace {

// Whether the time-stamp counter ticks at one rate whatever the processor's
// speed and sleep states (the "invariant TSC" flag).
bool constantTsc() {
#if defined(__x86_64__) || defined(__i386__)
  // Leaf 0x80000007 is queried only after leaf 0x80000000 reports that it exists; bit 8 of EDX is
  // the invariant-TSC flag.
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000007u && __get_cpuid(0x80000007u, &a, &b, &c, &d))
    return (d & (1u << 8)) != 0;
#endif
  // On other processors, or without the flag, the ticks are taken as nanoseconds already.
  return false;
}

}  // namespace

const bool kCallClockIsTsc = constantTsc();

uint64_t steadyNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// A pair of readings of both clocks, taken when the library loads: the rate
// of the ticks is measured from it to each later reading.
struct ClockOrigin {
  // Both members are read during static initialization, so they mark the library's load time.
  uint64_t ticks = callClock(), ns = steadyNanoseconds();
};
const ClockOrigin kOrigin;

}  // namespace

// Without a TSC the sum is returned as is. Otherwise the rate comes from the span since load, or
// from a fresh 10 ms busy-wait when fewer than 10 ms have passed. Example: 30,000,000 ticks over
// 10,000,000 ns is 3 ticks per ns, so a total of 6,000,000 ticks gives 2,000,000 ns. long double
// keeps total × nsSpan from overflowing 64 bits.
uint64_t CallTime::nanoseconds() {
  const uint64_t total = static_cast<uint64_t>(ticks.sum());
  if (!kCallClockIsTsc)
    return total;
  uint64_t tickSpan = callClock() - kOrigin.ticks, nsSpan = steadyNanoseconds() - kOrigin.ns;
  if (nsSpan < 10000000) {  // too short a span to tell the rate well: measure 10 ms more
    const uint64_t t0 = callClock(), n0 = steadyNanoseconds();
    while (steadyNanoseconds() - n0 < 10000000) {
    }
    tickSpan = callClock() - t0;
    nsSpan = steadyNanoseconds() - n0;
  }
  if (tickSpan == 0)
    return 0;
  return static_cast<uint64_t>(static_cast<long double>(total) * nsSpan / tickSpan);
}

void CallWindow::set(uint32_t firstCall, uint32_t count) {
  seen = 0;
  // Calls are numbered from 1, so a firstCall of 0 means the first call; set(3, 2) gives first 3
  // and last 4, matching calls 3 and 4.
  first = firstCall == 0 ? 1 : firstCall;
  last = count == TVLSIM_ALWAYS ? UINT64_MAX : first + count - 1;
  // A count of 0 disables the window: first 0 makes next() return false without counting.
  if (count == 0)
    first = last = 0;
}

bool CallWindow::next() {
  if (first == 0)
    return false;
  ++seen;
  return seen >= first && seen <= last;
}

TVL_RESULT Function::enterWatched() {
  if (hooked_.load(std::memory_order_acquire)) {
    void (*hook)(void*) = nullptr;
    void* data = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
      data = hookData_;
    }
    if (hook)
      hook(data);  // outside the lock: the hook may call the SDK
  }
  // Calls are counted only while armed, so the window's numbering starts at the first call after
  // failCalls.
  if (!armed_.load(std::memory_order_acquire))
    return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  ++seen_;
  if (seen_ < first_ || seen_ > last_)
    return 0;
  return code_;
}

void Function::failCalls(TVL_RESULT code, uint32_t firstCall, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  CallWindow w;
  w.set(firstCall, count);
  code_ = code;
  // Restarting seen_ makes firstCall count from the next call, not from earlier calls.
  seen_ = 0;
  first_ = w.first;
  last_ = w.last;
  armed_.store(count != 0, std::memory_order_release);
  updateWatched();
}

void Function::updateWatched() {
  // Runs with mutex_ held, after either flag has changed.
  watched_.store(armed_.load(std::memory_order_relaxed) || hooked_.load(std::memory_order_relaxed),
                 std::memory_order_release);
}

void Function::setHook(void (*hook)(void*), void* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = hook;
  hookData_ = data;
  hooked_.store(hook != nullptr, std::memory_order_release);
  updateWatched();
}

void Function::reset() {
  // Clears the failure window, the hook and the call counts together.
  failCalls(0, 0, 0);
  setHook(nullptr, nullptr);
  calls_.reset();
}

Function& FunctionTable::get(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byName_.find(name);
  if (it != byName_.end())
    return *it->second;
  // byName_ is keyed on the name stored in the record, not on the caller's pointer, which may not
  // outlive this call.
  Function& f = functions_.emplace_back(name);
  byName_.emplace(f.name(), &f);
  return f;
}

// Unlike get, an unknown name adds nothing and returns null.
Function* FunctionTable::find(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

void FunctionTable::clearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Failure windows are cleared while hooks stay in place; each failCalls takes the function's own
  // mutex under the table's.
  for (Function& f : functions_)
    f.failCalls(0, 0, 0);
}

void FunctionTable::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Function& f : functions_)
    f.reset();
}

FunctionTable& functions() {
  // Lives until the process ends. The environment's rules are installed as the
  // table is built, before the first call of the process counts, so that call
  // can fail too.
  static FunctionTable* table = [] {
    auto* t = new FunctionTable;
    // The rules are applied to t directly, because functions() is still building the table and
    // calling it here would re-enter that initialization.
    applyFailuresFromEnvironment(*t);
    // TVLSIM_KILL_AT: the process ends (SIGKILL) as it enters that function
    // or passes that point, as a host killed there would.
    if (const char* at = std::getenv("TVLSIM_KILL_AT"); at && *at)
      t->get(at).setHook([](void*) { ::raise(SIGKILL); }, nullptr);
    return t;
  }();
  return *table;
}

// Counts a named point as a call of that name and drops its failure code, so only hooks such as
// the TVLSIM_KILL_AT one act here.
void passPoint(const char* name) { (void)functions().get(name).enter(); }

// strtoull with base 0 also takes "0x10" as 16 and "010" as 8. Signs are refused up front because
// strtoull would wrap "-1" to the maximum; overflow sets errno, and trailing text leaves *end
// non-zero.
bool parseNumber(const std::string& text, uint64_t limit, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+')
    return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > limit)
    return false;
  out = value;
  return true;
}

// "A:1:2:3,B:4:5:always" yields two items, each with its raw text for messages and four fields; an
// unset or empty variable yields none.
std::vector<std::pair<std::string, std::vector<std::string>>> environmentItems(const char* variable) {
  std::vector<std::pair<std::string, std::vector<std::string>>> all;
  const char* text = std::getenv(variable);
  if (!text || !*text)
    return all;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::vector<std::string> fields;
    std::stringstream parts(item);
    std::string field;
    while (std::getline(parts, field, ':'))
      fields.push_back(field);
    all.emplace_back(item, std::move(fields));
  }
  return all;
}

void applyFailuresFromEnvironment() { applyFailuresFromEnvironment(functions()); }

void applyFailuresFromEnvironment(FunctionTable& table) {
  for (const auto& [item, fields] : environmentItems("TVLSIM_FAIL")) {
    uint64_t code = 0, first = 0, count = 0;
    // Numeric counts stop one below UINT32_MAX, and "always" selects TVLSIM_ALWAYS. For example
    // "Foo:7:3:2" makes calls 3 and 4 of Foo return code 7.
    const bool ok = fields.size() == 4 && !fields[0].empty() && parseNumber(fields[1], UINT32_MAX, code) &&
                    parseNumber(fields[2], UINT32_MAX, first) &&
                    (fields[3] == "always" ? (count = TVLSIM_ALWAYS, true)
                                           : parseNumber(fields[3], UINT32_MAX - 1, count));
    // A bad item is reported and skipped; the remaining items still apply.
    if (!ok) {
      std::fprintf(stderr, "tvlsim: TVLSIM_FAIL item \"%s\" is not Name:code:first:count; left out\n",
                   item.c_str());
      continue;
    }
    table.get(fields[0].c_str())
        .failCalls(static_cast<TVL_RESULT>(static_cast<uint32_t>(code)), static_cast<uint32_t>(first),
                   static_cast<uint32_t>(count));
  }
}

}  // namespace tvlsim

// Either pointer may be null to skip that value.
extern "C" TVL_SDK_EXPORT void TvlSim_GetCallTime(uint64_t* nanoseconds, uint64_t* calls) {
  if (nanoseconds)
    *nanoseconds = tvlsim::CallTime::nanoseconds();
  if (calls)
    *calls = static_cast<uint64_t>(tvlsim::CallTime::calls.sum());
}
