// Host misbehaviour a test can ask for: getters reporting false counts and
// lengths, the server lookup answering late or never, and jobs scripted from
// the environment of a child process.
#pragma once

#include "calls.h"

#include <chrono>
#include <cstdint>

namespace tvlsim {

class Simulator;

// The count or length a count getter reports: the false one a test set for
// this call (TvlSim_SetFalseCount), else the real one.
uint32_t reportedCount(Function& countGetter, uint32_t real);
// The index an item getter reads while the list's count getter reports a
// false count: such a list answers every index with its items over again
// (index modulo the real size), so a reader that trusts the count reads as
// many items as it claims. Otherwise the index as given.
uint32_t itemIndex(Function& countGetter, uint32_t index, uint32_t real);
void setFalseCount(const char* countGetter, uint32_t value, uint32_t firstCall, uint32_t count);

// How servers answer a lookup (TvlSim_SetLookupAnswers).
struct LookupAnswers {
  uint32_t delayMs = 0;        // UINT32_MAX: never
  bool honourTimeout = true;   // false: the lookup ends only after its answers
};
LookupAnswers lookupAnswers();
void setLookupAnswers(const LookupAnswers& answers);

// Installs the job scripts of the environment variable TVLSIM_SCRIPT, so that
// a program run as a child process meets the jobs a test chose for it: items
// "Name:durationMs:code:first:count" separated by ",", durationMs a number or
// "never", code in decimal or 0x hex, count a number or "always". An item
// that does not parse is reported on standard error and left out.
void applyScriptsFromEnvironment(Simulator& sim);

// Back to a host that behaves (on reset).
void clearFaults();

}  // namespace tvlsim
