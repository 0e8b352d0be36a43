#include "object.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace tvlsim {

namespace {
// Raw values look like aligned addresses in a range no allocator hands out,
// and are never used twice in the life of the process. Each thread takes a
// block of numbers at a time and counts up within it, so threads making
// objects at once do not share one counter.
std::atomic<uintptr_t> nextRaw{1};
constexpr uintptr_t kRawBlock = 256;

TVL_HANDLE newRawValue() {
  thread_local uintptr_t next = 0, end = 0;
  if (next == end) {
    next = nextRaw.fetch_add(kRawBlock, std::memory_order_relaxed);
    end = next + kRawBlock;
  }
  const uintptr_t n = next++;
  return reinterpret_cast<TVL_HANDLE>(kRawBase + n * kRawStep);
}

}  // namespace

// ---------------------------------------------------------------- word lock

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one 32-bit word");

void WordLock::lockContended(uint32_t seen) {
  // The lock is held for a few dozen instructions: a holder running on
  // another processor lets go within a microsecond, long before a sleep on
  // the futex and the wake-up would (a syscall each, and the sleeper then
  // waits for a processor of its own). So first watch the word for a while
  // (reading, so that the holder keeps its cache line) and take it as soon
  // as it is free. Only while nobody sleeps: once some do, a newcomer
  // queues behind them instead of spinning.
  for (int spin = 0; spin < kSpins && seen != kWaited; ++spin) {
    pause();
    seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree && state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                                        std::memory_order_relaxed))
      return;
  }
  // From here on the word says somebody may sleep, so that the holder's
  // unlock wakes one; a thread that takes the lock this way keeps it so,
  // since others may still sleep behind it.
  if (seen != kWaited)
    seen = state_.exchange(kWaited, std::memory_order_acquire);
  while (seen != kFree) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
    seen = state_.exchange(kWaited, std::memory_order_acquire);
  }
}

void WordLock::wakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

Object::Object(TVL_HANDLE_TYPE type) : type_(type), raw_(newRawValue()) {}

// ---------------------------------------------------------------- slots

template <class V>
std::pair<V*, bool> HandleTable::Slots<V>::findOrAdd(uintptr_t raw) {
  if ((used_ + 1) * 2 > slots_.size())
    grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(raw);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.raw == raw)
      return {&s.value, false};
    if (s.raw == 0) {
      s.raw = raw;
      ++used_;
      return {&s.value, true};
    }
  }
}

template <class V>
void HandleTable::Slots<V>::erase(uintptr_t raw) {
  if (slots_.empty())
    return;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(raw);
  while (slots_[hole].raw != raw) {
    if (slots_[hole].raw == 0)
      return;
    hole = (hole + 1) & mask;
  }
  // Backward shift: every later slot of the run whose home allows it moves
  // into the hole, so that no probe meets a gap before its slot.
  for (size_t next = (hole + 1) & mask; slots_[next].raw != 0; next = (next + 1) & mask) {
    const size_t want = home(slots_[next].raw);
    const bool staysPut = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (staysPut)
      continue;
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  slots_[hole] = Slot{};
  --used_;
}

template <class V>
void HandleTable::Slots<V>::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  bits_ = bits_ == 0 ? 6 : bits_ + 1;
  slots_.resize(size_t{1} << bits_);
  const size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (!s.raw)
      continue;
    size_t i = home(s.raw);
    while (slots_[i].raw != 0)
      i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

template <class V>
void HandleTable::Slots<V>::clear() {
  slots_.clear();
  used_ = 0;
  bits_ = 0;
}

// ---------------------------------------------------------------- table

StripedCounter& HandleTable::typeCount(TVL_HANDLE_TYPE type) const {
  const uint32_t slot = type - 0x10000000u;
  return slot < kTypeSlots ? perType_[slot] : otherTypes_;
}

[[gnu::always_inline]] inline HandleTable::Page& HandleTable::Shard::pageFor(uintptr_t n) {
  const uintptr_t key = pageKey(n);
  if (Page* page = findPage(key))
    return *page;
  PageSP& page = *pages.findOrAdd(key).first;
  page = spare ? std::move(spare) : std::make_unique<Page>();
  lastKey = key;
  lastPage = page.get();
  return *lastPage;
}

TVL_HANDLE HandleTable::ref(const ObjectSP& object) {
  const TVL_HANDLE raw = object->raw();
  uintptr_t n = 0;
  rawIndex(raw, &n);  // every object's raw value has a number
  Shard& shard = shardOf(n);
  std::lock_guard<WordLock> lock(shard.mutex);
  Page& page = shard.pageFor(n);
  Entry& entry = page.entries[n % kPageSize];
  if (!entry.object) {
    entry.object = object;
    ++page.live;
    if (object->handedOut_)
      shard.revive(*object, entry);  // a new object has no dead past to look up
    object->handedOut_ = true;
    typeCount(object->type()).add(1);
    total_.add(1);
  }
  ++entry.refs;
  return raw;
}

void HandleTable::notLive(Shard& shard, TVL_HANDLE handle) const {
  if (shard.findDead(reinterpret_cast<uintptr_t>(handle)))
    freedCalls_.fetch_add(1, std::memory_order_relaxed);
}

bool HandleTable::typeOf(TVL_HANDLE handle, TVL_HANDLE_TYPE* type) const {
  return withLive(handle, [type](const Entry& entry) {
    *type = entry.object->type();
    return true;
  });
}

HandleTable::Dead* HandleTable::Shard::findDead(uintptr_t raw) {
  for (Dead& d : dead)
    if (d.raw == raw)
      return &d;
  return nullptr;
}

HandleTable::Calls* HandleTable::Shard::callsOf(uintptr_t raw, uintptr_t n) {
  if (Entry* entry = live(n))
    return &entry->calls;
  Dead* gone = findDead(raw);
  return gone ? &gone->calls : nullptr;
}

void HandleTable::Shard::revive(Object& object, Entry& entry) {
  // Its slot still names it unless kDeadPerShard later deaths (or a clear)
  // passed over it; raw values are never used twice, so a slot naming it is
  // its own.
  if (dead.empty())
    return;
  Dead& slot = dead[object.burial_ % kDeadPerShard];
  if (slot.raw != reinterpret_cast<uintptr_t>(object.raw()))
    return;
  entry.calls = slot.calls;
  slot.raw = 0;
}

void HandleTable::Shard::bury(uintptr_t raw, uintptr_t n, Page& page, Entry* entry, ObjectSP* last) {
  if (dead.empty())
    dead.resize(kDeadPerShard);
  entry->object->burial_ = deaths;
  Dead& slot = dead[deaths++ % kDeadPerShard];  // the oldest lately dead goes
  slot.raw = raw;
  slot.calls = entry->calls;
  *last = std::move(entry->object);
  entry->object = nullptr;
  entry->refs = 0;
  entry->calls = Calls{};
  if (--page.live == 0) {
    // Every entry of an empty page is as new: it may serve as the next page.
    const uintptr_t key = pageKey(n);
    if (!spare)
      spare = std::move(*pages.find(key));
    pages.erase(key);
    if (lastKey == key) {
      lastKey = 0;
      lastPage = nullptr;
    }
  }
}

void HandleTable::Shard::prefetchAfter(Page& page, uintptr_t n) {
  const size_t slot = n % kPageSize;
  // The one after next: its object; the next (whose object was fetched a
  // free before): what the object holds.
  if (slot + 2 < kPageSize)
    if (const Object* later = page.entries[slot + 2].object.get())
      __builtin_prefetch(later);
  if (slot + 1 < kPageSize)
    if (Object* next = page.entries[slot + 1].object.get())
      next->prefetchParts();
}

HandleTable::Calls HandleTable::calls(TVL_HANDLE handle) const {
  uintptr_t n = 0;
  if (!rawIndex(handle, &n))
    return Calls{};
  Shard& shard = shardOf(n);
  std::lock_guard<WordLock> lock(shard.mutex);
  const Calls* c = shard.callsOf(reinterpret_cast<uintptr_t>(handle), n);
  return c ? *c : Calls{};
}

HandleTable::Entry* HandleTable::Shard::countCall(uintptr_t raw, uintptr_t n, uint64_t Calls::*counter,
                                                 std::atomic<uint64_t>& freedCalls, Page** in) {
  if (Entry* entry = live(n, in)) {
    ++(entry->calls.*counter);
    return entry;
  }
  if (Dead* gone = findDead(raw)) {
    ++(gone->calls.*counter);
    freedCalls.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

TVL_RESULT HandleTable::addRef(TVL_HANDLE handle) {
  uintptr_t n = 0;
  if (!rawIndex(handle, &n))
    return TVL_ERR_INVALID_HANDLE;
  Shard& shard = shardOf(n);
  std::lock_guard<WordLock> lock(shard.mutex);
  Entry* entry = shard.countCall(reinterpret_cast<uintptr_t>(handle), n, &Calls::addRefs, freedCalls_);
  if (!entry)
    return TVL_ERR_INVALID_HANDLE;
  ++entry->refs;
  return TVL_ERR_SUCCESS;
}

TVL_RESULT HandleTable::release(TVL_HANDLE handle) {
  uintptr_t n = 0;
  if (!rawIndex(handle, &n))
    return TVL_ERR_INVALID_HANDLE;
  ObjectSP last;  // destroyed after the shard lock is let go
  {
    Shard& shard = shardOf(n);
    std::lock_guard<WordLock> lock(shard.mutex);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
    Page* page = nullptr;
    Entry* entry = shard.countCall(raw, n, &Calls::frees, freedCalls_, &page);
    if (!entry)
      return TVL_ERR_INVALID_HANDLE;
    if (--entry->refs > 0)
      return TVL_ERR_SUCCESS;
    Shard::prefetchAfter(*page, n);
    shard.bury(raw, n, *page, entry, &last);
  }
  typeCount(last->type()).add(-1);
  total_.add(-1);
  return TVL_ERR_SUCCESS;
}

uint32_t HandleTable::refs(TVL_HANDLE handle) const {
  uintptr_t n = 0;
  if (!rawIndex(handle, &n))
    return 0;
  Shard& shard = shardOf(n);
  std::lock_guard<WordLock> lock(shard.mutex);
  const Entry* entry = shard.live(n);
  return entry ? entry->refs : 0;
}

uint32_t HandleTable::count(TVL_HANDLE_TYPE type) const {
  const int64_t n = type == 0 ? total_.sum() : typeCount(type).sum();
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void HandleTable::clear() {
  std::vector<ObjectSP> dropped;
  for (Shard& shard : shards_) {
    std::lock_guard<WordLock> lock(shard.mutex);
    shard.pages.forEach([&](uintptr_t, PageSP& page) {
      for (Entry& entry : page->entries) {
        if (!entry.object)
          continue;
        typeCount(entry.object->type()).add(-1);
        total_.add(-1);
        dropped.push_back(std::move(entry.object));
      }
    });
    shard.pages.clear();
    shard.spare.reset();
    shard.lastKey = 0;
    shard.lastPage = nullptr;
    shard.dead.clear();
    shard.deaths = 0;
  }
  freedCalls_.store(0, std::memory_order_relaxed);
}

}  // namespace tvlsim
