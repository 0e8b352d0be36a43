#include "object.h"

#include <vector>

namespace tvlsim {

namespace {
// Raw values look like aligned addresses in a range no allocator hands out,
// and count up for the life of the process.
std::atomic<uintptr_t> nextRaw{1};

TVL_HANDLE newRawValue() {
  const uintptr_t n = nextRaw.fetch_add(1, std::memory_order_relaxed);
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

std::atomic<int32_t>& HandleTable::typeCount(TVL_HANDLE_TYPE type) const {
  const uint32_t slot = type - 0x10000000u;
  return slot < kTypeSlots ? perType_[slot] : otherTypes_;
}

TVL_HANDLE HandleTable::ref(const ObjectSP& object) {
  const TVL_HANDLE raw = object->raw();
  Shard& shard = shardOf(raw);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const uintptr_t key = reinterpret_cast<uintptr_t>(raw);
  auto [it, inserted] = shard.entries.try_emplace(key, Entry{object, 0, {}});
  if (inserted) {
    // An object handed out again keeps counting under its raw value.
    if (auto gone = shard.dead.find(key); gone != shard.dead.end()) {
      it->second.calls = gone->second;
      shard.dead.erase(gone);
    }
    typeCount(object->type()).fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(1, std::memory_order_relaxed);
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
  if (it != shard.entries.end())
    return it->second.object;
  if (shard.dead.count(key))
    freedCalls_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

HandleTable::Calls* HandleTable::Shard::callsOf(uintptr_t raw) {
  auto live = entries.find(raw);
  if (live != entries.end())
    return &live->second.calls;
  auto gone = dead.find(raw);
  return gone == dead.end() ? nullptr : &gone->second;
}

void HandleTable::Shard::bury(uintptr_t raw, const Calls& calls) {
  if (dead.size() >= kDeadPerShard) {
    dead.erase(deadOrder.front());
    deadOrder.pop_front();
  }
  if (dead.emplace(raw, calls).second)
    deadOrder.push_back(raw);
}

HandleTable::Calls HandleTable::calls(TVL_HANDLE handle) const {
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Calls* c = shard.callsOf(reinterpret_cast<uintptr_t>(handle));
  return c ? *c : Calls{};
}

HandleTable::Entry* HandleTable::Shard::countCall(uintptr_t raw, uint64_t Calls::*counter,
                                                 std::atomic<uint64_t>& freedCalls) {
  auto live = entries.find(raw);
  if (live != entries.end()) {
    ++(live->second.calls.*counter);
    return &live->second;
  }
  if (auto gone = dead.find(raw); gone != dead.end()) {
    ++(gone->second.*counter);
    freedCalls.fetch_add(1, std::memory_order_relaxed);
  }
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
    last = std::move(entry->object);
    shard.bury(raw, entry->calls);
    shard.entries.erase(raw);
  }
  typeCount(last->type()).fetch_sub(1, std::memory_order_relaxed);
  total_.fetch_sub(1, std::memory_order_relaxed);
  return TVL_ERR_SUCCESS;
}

uint32_t HandleTable::refs(TVL_HANDLE handle) const {
  Shard& shard = shardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
  return it == shard.entries.end() ? 0 : it->second.refs;
}

uint32_t HandleTable::count(TVL_HANDLE_TYPE type) const {
  const int32_t n = type == 0 ? total_.load() : typeCount(type).load();
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void HandleTable::clear() {
  std::vector<ObjectSP> dropped;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [raw, entry] : shard.entries) {
      typeCount(entry.object->type()).fetch_sub(1, std::memory_order_relaxed);
      total_.fetch_sub(1, std::memory_order_relaxed);
      dropped.push_back(std::move(entry.object));
    }
    shard.entries.clear();
    shard.dead.clear();
    shard.deadOrder.clear();
  }
  freedCalls_.store(0, std::memory_order_relaxed);
}

}  // namespace tvlsim
