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
}  // namespace

Object::Object(TVL_HANDLE_TYPE type) : type_(type), raw_(newRawValue()) {}

HandleTable::Shard& HandleTable::shardOf(TVL_HANDLE handle) const {
  // Objects of one kind are allocated at one alignment (often 64 bytes and
  // more), so the address's low bits alone would put them in a few shards:
  // mix every bit into the shard's number.
  const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) * 0x9E3779B97F4A7C15ull;
  return shards_[(mixed >> 32) % kShards];
}

StripedCounter& HandleTable::typeCount(TVL_HANDLE_TYPE type) const {
  const uint32_t slot = type - 0x10000000u;
  return slot < kTypeSlots ? perType_[slot] : otherTypes_;
}

TVL_HANDLE HandleTable::ref(const ObjectSP& object) {
  const TVL_HANDLE raw = object->raw();
  Shard& shard = shardOf(raw);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const uintptr_t key = reinterpret_cast<uintptr_t>(raw);
  auto [it, inserted] = shard.entries.try_emplace(key, Entry{object, 0, {}});
  if (!it->second.object) {
    // A lately dead handle handed out again: it keeps counting under its raw
    // value (its ring slot no longer names it).
    it->second.object = object;
    inserted = true;
  }
  if (inserted) {
    typeCount(object->type()).add(1);
    total_.add(1);
  }
  ++it->second.refs;
  return raw;
}

ObjectSP HandleTable::find(TVL_HANDLE handle) const {
  if (!handle)
    return nullptr;
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const uintptr_t key = reinterpret_cast<uintptr_t>(handle);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end())
    return nullptr;
  if (!it->second.object)
    freedCalls_.fetch_add(1, std::memory_order_relaxed);
  return it->second.object;
}

HandleTable::Calls* HandleTable::Shard::callsOf(uintptr_t raw) {
  auto it = entries.find(raw);
  return it == entries.end() ? nullptr : &it->second.calls;
}

void HandleTable::Shard::bury(std::unordered_map<uintptr_t, Entry>::iterator entry, ObjectSP* last) {
  *last = std::move(entry->second.object);
  entry->second.object.reset();
  if (deadRing.size() < kDeadPerShard)
    deadRing.resize(kDeadPerShard, 0);
  uintptr_t& slot = deadRing[deaths % kDeadPerShard];
  // The oldest lately dead goes, unless it was handed out again since or
  // died again later (then a later slot names it).
  if (deaths >= kDeadPerShard) {
    auto oldest = entries.find(slot);
    if (oldest != entries.end() && !oldest->second.object && oldest->second.burial == deaths - kDeadPerShard)
      entries.erase(oldest);
  }
  slot = entry->first;
  entry->second.burial = deaths++;
}

HandleTable::Calls HandleTable::calls(TVL_HANDLE handle) const {
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Calls* c = shard.callsOf(reinterpret_cast<uintptr_t>(handle));
  return c ? *c : Calls{};
}

HandleTable::Entry* HandleTable::Shard::countCall(uintptr_t raw, uint64_t Calls::*counter,
                                                 std::atomic<uint64_t>& freedCalls) {
  auto it = entries.find(raw);
  if (it == entries.end())
    return nullptr;
  ++(it->second.calls.*counter);
  if (it->second.object)
    return &it->second;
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
    shard.bury(shard.entries.find(raw), &last);
  }
  typeCount(last->type()).add(-1);
  total_.add(-1);
  return TVL_ERR_SUCCESS;
}

uint32_t HandleTable::refs(TVL_HANDLE handle) const {
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
  return it == shard.entries.end() || !it->second.object ? 0 : it->second.refs;
}

uint32_t HandleTable::count(TVL_HANDLE_TYPE type) const {
  const int64_t n = type == 0 ? total_.sum() : typeCount(type).sum();
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void HandleTable::clear() {
  std::vector<ObjectSP> dropped;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [raw, entry] : shard.entries) {
      if (!entry.object)
        continue;  // lately dead
      typeCount(entry.object->type()).add(-1);
      total_.add(-1);
      dropped.push_back(std::move(entry.object));
    }
    shard.entries.clear();
    shard.deadRing.clear();
    shard.deaths = 0;
  }
  freedCalls_.store(0, std::memory_order_relaxed);
}

}  // namespace tvlsim
