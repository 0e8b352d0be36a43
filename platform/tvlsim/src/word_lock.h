// A mutex of one word for locks held a few instructions long and taken on
// every SDK call (the handle table's shards) or on every getter of an object
// (a configuration copy's settings): taking and letting go of it
// when no other thread holds it is one atomic instruction each, inline,
// where a pthread mutex costs two calls and some 55 instructions a round
// trip. A thread that finds it held watches it for a short while (a holder
// on another processor lets go within that) and then sleeps on a futex, so a
// holder that is preempted costs the waiters little spinning.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvlsim {

class WordLock {
 public:
  WordLock() = default;
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;

  void lock() {
    uint32_t seen = kFree;
    if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      lockContended(seen);
  }
  // Takes the lock only when it is free; never waits.
  bool try_lock() {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited)
      wakeOne();
  }

 private:
  // Free; held, nobody asleep; held, maybe somebody asleep (a wake is due).
  static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;
  // Reads of a held word before sleeping: a microsecond or a few.
  static constexpr int kSpins = 100;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void lockContended(uint32_t seen);
  void wakeOne();
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace tvlsim
