/*
 * Keeps the process-wide host faults a test sets: false counts per count getter and the lookup
 * answer settings, all under one mutex. An atomic flag tells the count paths whether any false
 * count exists, so they skip the lock while none does. It also reads TVLSIM_SCRIPT into job
 * scripts on a simulator.
 */
#include "faults.h"

#include "sim.h"
#include "tvl_sim_control.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

namespace {

// For each call, the window's next() decides whether that call reports value or the real count.
struct FalseCount {
  uint32_t value = 0;
  CallWindow window;
};

std::mutex faultsMutex;
std::map<std::string, FalseCount> falseCounts;  // by count getter; guarded by faultsMutex
std::atomic<bool> anyFalseCount{false};          // no lookup while nothing is set
LookupAnswers lookups;                           // guarded by faultsMutex

}  // namespace

uint32_t reportedCount(Function& countGetter, uint32_t real) {
  // Acquire pairs with the release stores in setFalseCount and clearFaults, so a set flag means
  // the map change is visible.
  if (!anyFalseCount.load(std::memory_order_acquire))
    return real;
  std::lock_guard<std::mutex> lock(faultsMutex);
  auto it = falseCounts.find(countGetter.name());
  if (it == falseCounts.end() || !it->second.window.next())
    return real;
  return it->second.value;
}

uint32_t itemIndex(Function& countGetter, uint32_t index, uint32_t real) {
  // Only indexes at or past the real size are remapped, and only while the getter has an entry,
  // whatever its window says. Example: real 3, index 7 reads item 1.
  if (real == 0 || index < real || !anyFalseCount.load(std::memory_order_acquire))
    return index;
  std::lock_guard<std::mutex> lock(faultsMutex);
  return falseCounts.count(countGetter.name()) ? index % real : index;
}

void setFalseCount(const char* countGetter, uint32_t value, uint32_t firstCall, uint32_t count) {
  std::lock_guard<std::mutex> lock(faultsMutex);
  // A count of 0 removes the getter's false count.
  if (count == 0)
    falseCounts.erase(countGetter);
  else {
    FalseCount& f = falseCounts[countGetter];
    f.value = value;
    f.window.set(firstCall, count);
  }
  // Recomputed on every change, so removing the last entry puts reportedCount back on its
  // lock-free path.
  anyFalseCount.store(!falseCounts.empty(), std::memory_order_release);
}

LookupAnswers lookupAnswers() {
  std::lock_guard<std::mutex> lock(faultsMutex);
  return lookups;
}

void setLookupAnswers(const LookupAnswers& answers) {
  std::lock_guard<std::mutex> lock(faultsMutex);
  lookups = answers;
}

void clearFaults() {
  std::lock_guard<std::mutex> lock(faultsMutex);
  falseCounts.clear();
  anyFalseCount.store(false, std::memory_order_release);
  lookups = LookupAnswers{};
}

void applyScriptsFromEnvironment(Simulator& sim) {
  for (const auto& [item, fields] : environmentItems("TVLSIM_SCRIPT")) {
    uint64_t duration = 0, code = 0, first = 0, count = 0;
    // Duration stops at UINT32_MAX - 1, so UINT32_MAX comes only from "never".
    const bool ok = fields.size() == 5 && !fields[0].empty() &&
                    (fields[1] == "never" ? (duration = UINT32_MAX, true)
                                          : parseNumber(fields[1], UINT32_MAX - 1, duration)) &&
                    parseNumber(fields[2], UINT32_MAX, code) && parseNumber(fields[3], UINT32_MAX, first) &&
                    (fields[4] == "always" ? (count = TVLSIM_ALWAYS, true)
                                           : parseNumber(fields[4], UINT32_MAX - 1, count));
    if (!ok) {
      std::fprintf(stderr, "tvlsim: TVLSIM_SCRIPT item \"%s\" is not Name:durationMs:code:first:count; left out\n",
                   item.c_str());
      continue;
    }
    JobScript script;
    script.durationMs = static_cast<uint32_t>(duration);
    script.retCode = static_cast<TVL_RESULT>(static_cast<uint32_t>(code));
    sim.scriptJobs(fields[0], script, static_cast<uint32_t>(first), static_cast<uint32_t>(count));
  }
}

}  // namespace tvlsim
