#include "object.h"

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
  return reinterpret_cast<TVL_HANDLE>(static_cast<uintptr_t>(0x7e5100000000ull) + n * 16);
}


uint64_t mixed(uintptr_t raw) { return static_cast<uint64_t>(raw) * 0x9E3779B97F4A7C15ull; }
}  // namespace

Object::Object(TVL_HANDLE_TYPE type) : type_(type), raw_(newRawValue()) {}

HandleTable::Shard& HandleTable::shardOf(TVL_HANDLE handle) const {
  // Objects of one kind are allocated at one alignment (often 64 bytes and
  // more), so the address's low bits alone would put them in a few shards:
  // mix every bit into the shard's number.
  return shards_[(mixed(reinterpret_cast<uintptr_t>(handle)) >> 32) % kShards];
}

// ---------------------------------------------------------------- entries

// A shard's slot comes from the top bits of the mixed value, the shard from
// bits 32 and up: they do not overlap below 2^26 slots.
size_t HandleTable::Entries::home(uintptr_t raw) const { return static_cast<size_t>(mixed(raw) >> (64 - bits_)); }

HandleTable::Entry* HandleTable::Entries::find(uintptr_t raw) {
  if (slots_.empty())
    return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(raw);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.raw == raw)
      return &s.entry;
    if (s.raw == 0)
      return nullptr;
  }
}

std::pair<HandleTable::Entry*, bool> HandleTable::Entries::findOrAdd(uintptr_t raw) {
  if ((used_ + 1) * 2 > slots_.size())
    grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(raw);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.raw == raw)
      return {&s.entry, false};
    if (s.raw == 0) {
      s.raw = raw;
      ++used_;
      return {&s.entry, true};
    }
  }
}

void HandleTable::Entries::erase(uintptr_t raw) {
  if (slots_.empty())
    return;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(raw);
  while (slots_[hole].raw != raw) {
    if (slots_[hole].raw == 0)
      return;
    hole = (hole + 1) & mask;
  }
  // Backward shift: every later entry of the run that may live in the hole
  // moves into it, so that no probe meets a gap before its entry.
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

void HandleTable::Entries::grow() {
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

void HandleTable::Entries::clear() {
  slots_.clear();
  used_ = 0;
  bits_ = 0;
}

// ---------------------------------------------------------------- table

StripedCounter& HandleTable::typeCount(TVL_HANDLE_TYPE type) const {
  const uint32_t slot = type - 0x10000000u;
  return slot < kTypeSlots ? perType_[slot] : otherTypes_;
}

TVL_HANDLE HandleTable::ref(const ObjectSP& object) {
  const TVL_HANDLE raw = object->raw();
  Shard& shard = shardOf(raw);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto [entry, inserted] = shard.entries.findOrAdd(reinterpret_cast<uintptr_t>(raw));
  if (!entry->object) {
    // New, or a lately dead handle handed out again: it keeps counting under
    // its raw value (its ring slot no longer names it).
    entry->object = object;
    inserted = true;
  }
  if (inserted) {
    typeCount(object->type()).add(1);
    total_.add(1);
  }
  ++entry->refs;
  return raw;
}

ObjectSP HandleTable::find(TVL_HANDLE handle) const {
  if (!handle)
    return nullptr;
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Entry* entry = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (!entry)
    return nullptr;
  if (!entry->object)
    freedCalls_.fetch_add(1, std::memory_order_relaxed);
  return entry->object;
}

HandleTable::Calls* HandleTable::Shard::callsOf(uintptr_t raw) {
  Entry* entry = entries.find(raw);
  return entry ? &entry->calls : nullptr;
}

void HandleTable::Shard::bury(uintptr_t raw, Entry& entry, ObjectSP* last) {
  *last = std::move(entry.object);
  entry.object.reset();
  entry.burial = deaths;
  // From here `entry` may move: erasing shifts the entries after a hole.
  if (deadRing.size() < kDeadPerShard)
    deadRing.resize(kDeadPerShard, 0);
  uintptr_t& slot = deadRing[deaths % kDeadPerShard];
  // The oldest lately dead goes, unless it was handed out again since or
  // died again later (then a later slot names it).
  if (deaths >= kDeadPerShard) {
    const Entry* oldest = entries.find(slot);
    if (oldest && !oldest->object && oldest->burial == deaths - kDeadPerShard)
      entries.erase(slot);
  }
  slot = raw;
  ++deaths;
}

HandleTable::Calls HandleTable::calls(TVL_HANDLE handle) const {
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Calls* c = shard.callsOf(reinterpret_cast<uintptr_t>(handle));
  return c ? *c : Calls{};
}

HandleTable::Entry* HandleTable::Shard::countCall(uintptr_t raw, uint64_t Calls::*counter,
                                                 std::atomic<uint64_t>& freedCalls) {
  Entry* entry = entries.find(raw);
  if (!entry)
    return nullptr;
  ++(entry->calls.*counter);
  if (entry->object)
    return entry;
  freedCalls.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

TVL_RESULT HandleTable::addRef(TVL_HANDLE handle) {
  if (!handle)
    return TVL_ERR_INVALID_HANDLE;
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  Entry* entry = shard.countCall(reinterpret_cast<uintptr_t>(handle), &Calls::addRefs, freedCalls_);
  if (!entry)
    return TVL_ERR_INVALID_HANDLE;
  ++entry->refs;
  return TVL_ERR_SUCCESS;
}

TVL_RESULT HandleTable::release(TVL_HANDLE handle) {
  if (!handle)
    return TVL_ERR_INVALID_HANDLE;
  ObjectSP last;  // destroyed after the shard lock is let go
  {
    Shard& shard = shardOf(handle);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
    Entry* entry = shard.countCall(raw, &Calls::frees, freedCalls_);
    if (!entry)
      return TVL_ERR_INVALID_HANDLE;
    if (--entry->refs > 0)
      return TVL_ERR_SUCCESS;
    shard.bury(raw, *entry, &last);
  }
  typeCount(last->type()).add(-1);
  total_.add(-1);
  return TVL_ERR_SUCCESS;
}

uint32_t HandleTable::refs(TVL_HANDLE handle) const {
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Entry* entry = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
  return !entry || !entry->object ? 0 : entry->refs;
}

uint32_t HandleTable::count(TVL_HANDLE_TYPE type) const {
  const int64_t n = type == 0 ? total_.sum() : typeCount(type).sum();
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void HandleTable::clear() {
  std::vector<ObjectSP> dropped;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.entries.forEach([&](uintptr_t, Entry& entry) {
      if (!entry.object)
        return;  // lately dead
      typeCount(entry.object->type()).add(-1);
      total_.add(-1);
      dropped.push_back(std::move(entry.object));
    });
    shard.entries.clear();
    shard.deadRing.clear();
    shard.deaths = 0;
  }
  freedCalls_.store(0, std::memory_order_relaxed);
}

}  // namespace tvlsim
