// A counter that many threads change at once without sharing a cache line:
// each thread adds into a slot of its own (threads are spread over the slots
// in turn), and a read adds the slots up. The sum is exact once the writers
// are done; while they run it is some value the counter went through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tvlsim {

class StripedCounter {
 public:
  static constexpr size_t kSlots = 16;

  void add(int64_t n) { addAt(slot(), n); }
  // add() into a slot the caller took from slot() already.
  void addAt(size_t slot, int64_t n) { slots_[slot].value.fetch_add(n, std::memory_order_relaxed); }
  int64_t sum() const {
    int64_t total = 0;
    for (const Slot& s : slots_)
      total += s.value.load(std::memory_order_relaxed);
    return total;
  }
  void reset() {
    for (Slot& s : slots_)
      s.value.store(0, std::memory_order_relaxed);
  }

  // The calling thread's slot, given on its first add (a constant-initialised
  // thread-local: no guard to test on every add).
  static size_t slot() {
    thread_local size_t mine = kNoSlot;
    if (__builtin_expect(mine == kNoSlot, 0))
      mine = nextSlot();
    return mine;
  }

 private:
  static constexpr size_t kNoSlot = ~size_t{0};
  static size_t nextSlot() {
    static std::atomic<size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  }

  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  Slot slots_[kSlots];
};

}  // namespace tvlsim
