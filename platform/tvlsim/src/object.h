// Base of every object the simulated SDK hands out as a handle, and the table
// of live handles.
#pragma once

#include "striped.h"
#include "tvl_sdk.h"
#include "word_lock.h"

#include <atomic>
#include <cstdint>
#include <vector>
#include <memory>
#include <mutex>
#include <utility>

namespace tvlsim {

// An SDK object. Its raw handle value is fixed at construction and never
// reused, so a freed or stale handle can never reach a newer object.
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(TVL_HANDLE_TYPE type);
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  TVL_HANDLE_TYPE type() const { return type_; }
  TVL_HANDLE raw() const { return raw_; }
  // Asks the processor to fetch ahead what the object's destruction will
  // read beside the object itself (the reference counts of what it holds),
  // where that is known without a lock: the handle table calls it for the
  // next handle of a page while freeing one, as a list frees its handles
  // in the order they were made.
  virtual void prefetchParts() {}

 private:
  friend class HandleTable;
  const TVL_HANDLE_TYPE type_;
  const TVL_HANDLE raw_;
  // It was handed out before (so it may have died lately), and the death
  // number of its handle's last death in its shard: under the lock of its
  // handle's shard.
  bool handedOut_ = false;
  uint64_t burial_ = 0;
};

using ObjectSP = std::shared_ptr<Object>;

// Raw handle values: kRawBase + n * kRawStep for the object made n-th.
inline constexpr uintptr_t kRawBase = 0x7e5100000000ull, kRawStep = 16;
// The bits the handle table's shards and slots are chosen by.
inline uint64_t mixedBits(uintptr_t raw) { return static_cast<uint64_t>(raw) * 0x9E3779B97F4A7C15ull; }

// The live handles: raw value -> object and its reference count. The value is
// only ever a key here; nothing dereferences a caller's handle. A handle is
// live from its first reference to its last free; the object itself may live
// on inside the host model and is entered again, under the same raw value,
// the next time it is handed out.
class HandleTable {
 public:
  // Adds one reference and returns the raw handle (entering the object when
  // it is not live).
  TVL_HANDLE ref(const ObjectSP& object);
  // The object of a live handle, or null. Inline, as nearly every SDK call
  // makes one.
  ObjectSP find(TVL_HANDLE handle) const {
    return withLive(handle, [](const Entry& entry) { return entry.object; });
  }
  // The object of a live handle of that type, or null; its pointer is
  // copied once, already of its type.
  template <class T>
  std::shared_ptr<T> find(TVL_HANDLE handle, TVL_HANDLE_TYPE type) const {
    return withLive(handle, [type](const Entry& entry) -> std::shared_ptr<T> {
      if (entry.object->type() != type)
        return nullptr;
      return std::shared_ptr<T>(entry.object, static_cast<T*>(entry.object.get()));
    });
  }
  // The type of a live handle into *type (no copy of the object's pointer,
  // so threads asking about one object do not all write its reference
  // count); false when the handle is not live (a lately dead one counts as
  // a call on freed memory, as in find).
  bool typeOf(TVL_HANDLE handle, TVL_HANDLE_TYPE* type) const;
  // The callers' TvlHandle_AddRef and TvlHandle_Free: counted per raw value,
  // failed calls included, while the handle lives and for a while after.
  TVL_RESULT addRef(TVL_HANDLE handle);
  TVL_RESULT release(TVL_HANDLE handle);
  uint32_t refs(TVL_HANDLE handle) const;
  uint64_t addRefCalls(TVL_HANDLE handle) const { return calls(handle).addRefs; }
  uint64_t freeCalls(TVL_HANDLE handle) const { return calls(handle).frees; }
  // Live handles of a type, 0 for all types.
  uint32_t count(TVL_HANDLE_TYPE type) const;
  // Calls that named a handle after its last free (the lately dead ones):
  // on a host such a call would use freed memory.
  uint64_t freedHandleCalls() const { return freedCalls_.load(std::memory_order_relaxed); }
  // Forgets every handle; the objects go once nothing else holds them.
  void clear();

 private:
  struct Calls {
    uint64_t addRefs = 0, frees = 0;
  };
  // A handle's entry: its object (null while the handle is not live), its
  // references and call counts.
  struct Entry {
    ObjectSP object;
    uint32_t refs = 0;
    Calls calls;
  };
  // A handle that died lately: its call counts are kept until kDeadPerShard
  // later deaths of its shard push it out (raw 0: a free slot, or a handle
  // handed out again).
  struct Dead {
    uintptr_t raw = 0;
    Calls calls;
  };
  // Key -> V: an open-addressed table (linear probing, backward-shift
  // erase), so that a lookup touches one or two cache lines instead of a
  // bucket and a node. 0 marks a free slot (no key is 0).
  template <class V>
  class Slots {
   public:
    V* find(uintptr_t raw) {
      if (slots_.empty())
        return nullptr;
      const size_t mask = slots_.size() - 1;
      for (size_t i = home(raw);; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.raw == raw)
          return &s.value;
        if (s.raw == 0)
          return nullptr;
      }
    }
    // The value of raw, made (value-initialised) when there is none.
    std::pair<V*, bool> findOrAdd(uintptr_t raw);
    void erase(uintptr_t raw);
    template <class Fn>
    void forEach(Fn fn) {
      for (Slot& s : slots_)
        if (s.raw)
          fn(s.raw, s.value);
    }
    void clear();

   private:
    struct Slot {
      uintptr_t raw = 0;
      V value;
    };
    // A page's slot in its shard's table comes from the top bits of the
    // mixed page number, the shard from bits 32 and up: they do not overlap
    // below 2^26 slots.
    size_t home(uintptr_t raw) const { return static_cast<size_t>(mixedBits(raw) >> (64 - bits_)); }
    void grow();
    std::vector<Slot> slots_;
    size_t used_ = 0;
    unsigned bits_ = 0;
  };
  // Raw values are numbered in the order they are made (rawIndex; a thread
  // takes a run of numbers at a time), and the live handles are kept in pages
  // of kPageSize consecutive numbers: the entry of number n is slot
  // n % kPageSize of page n / kPageSize. The objects a list makes one after
  // another (its VMs, then the configuration copies the caller asks for) so
  // lie side by side, and the list's walks over them (each hand-out, each
  // read, each free, in the list's order) read the entries in order, a
  // cache line for every one or two handles that the processor fetches
  // ahead, instead of one line at a random place each. A page lives while
  // one of its handles does.
  static constexpr unsigned kPageBits = 5;
  static constexpr size_t kPageSize = size_t{1} << kPageBits;
  struct Page {
    uint32_t live = 0;
    Entry entries[kPageSize];
  };
  using PageSP = std::unique_ptr<Page>;
  // The key of number n's page in a shard's table (0 is no key).
  static uintptr_t pageKey(uintptr_t n) { return (n >> kPageBits) + 1; }
  // The live handles and the lately dead apart: a call on a live handle
  // (nearly every call) looks only among the live, a page found in a small
  // and warm table. The lately dead are a ring in order of death: a death
  // writes one slot, the next in turn, over the oldest; no table is kept
  // for them, as only a call on a handle that is not live (a caller's
  // fault) searches them, and an object handed out again finds its slot by
  // its death number.
  struct alignas(64) Shard {
    mutable WordLock mutex;
    Slots<PageSP> pages;  // by pageKey
    PageSP spare;         // the last page emptied, for the next one needed
    // The page found last and its key (0: none): a list's calls come back
    // to the same page of a shard again and again.
    uintptr_t lastKey = 0;
    Page* lastPage = nullptr;
    Page* findPage(uintptr_t key) {
      if (key == lastKey)
        return lastPage;
      PageSP* page = pages.find(key);
      if (!page)
        return nullptr;
      lastKey = key;
      lastPage = page->get();
      return lastPage;
    }
    // Slot n % kDeadPerShard holds the handle that died as number n, until
    // number n + kDeadPerShard dies.
    std::vector<Dead> dead;
    uint64_t deaths = 0;
    // The entry of number n when the handle is live, else null; its page
    // into *in when asked.
    Entry* live(uintptr_t n, Page** in = nullptr) {
      Page* page = findPage(pageKey(n));
      if (!page)
        return nullptr;
      Entry& entry = page->entries[n % kPageSize];
      if (in)
        *in = page;
      return entry.object ? &entry : nullptr;
    }
    // The page of number n, made when there is none (a new page's entries
    // have no object).
    Page& pageFor(uintptr_t n);
    Calls* callsOf(uintptr_t raw, uintptr_t n);  // null when neither live nor lately dead
    Dead* findDead(uintptr_t raw);  // null when not lately dead
    // Counts a caller's call on the handle; its entry (and its page into
    // *in) when it is live.
    Entry* countCall(uintptr_t raw, uintptr_t n, uint64_t Calls::*counter, std::atomic<uint64_t>& freedCalls,
                     Page** in = nullptr);
    // The live entry of raw (number n, entry as found in page) dies: its
    // object goes to *last, its counts stay.
    void bury(uintptr_t raw, uintptr_t n, Page& page, Entry* entry, ObjectSP* last);
    // A lately dead handle handed out again takes back its counts.
    void revive(Object& object, Entry& entry);
    // Fetches ahead the objects of the handles after number n in its page
    // (a list frees them next).
    static void prefetchAfter(Page& page, uintptr_t n);
  };
  // Threads listing many VMs at once meet in a shard less often when there
  // are many; the lately dead kept in all shards stay about 64 k.
  static constexpr size_t kShards = 256;
  static constexpr size_t kTypeSlots = 128;
  static constexpr size_t kDeadPerShard = 256;

  // The number of a raw value; false for a value no object ever had (not
  // one of the made values' form), which no shard holds.
  static bool rawIndex(TVL_HANDLE handle, uintptr_t* n) {
    const uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
    if (raw < kRawBase || raw % kRawStep != 0)
      return false;
    *n = (raw - kRawBase) / kRawStep;
    return true;
  }
  Shard& shardOf(uintptr_t n) const {
    // A page's handles share its shard; pages made one after another are
    // spread over the shards.
    return shards_[(mixedBits(n >> kPageBits) >> 32) % kShards];
  }
  // What take(entry) makes of a live handle's entry, under its shard's lock;
  // an empty value (null, false) when the handle is not live (a lately dead
  // one counts as a call on freed memory, out of line).
  template <class Take>
  auto withLive(TVL_HANDLE handle, Take take) const -> decltype(take(std::declval<const Entry&>())) {
    uintptr_t n = 0;
    if (!rawIndex(handle, &n))
      return {};
    Shard& shard = shardOf(n);
    std::lock_guard<WordLock> lock(shard.mutex);
    const Entry* entry = shard.live(n);
    if (__builtin_expect(entry == nullptr, 0)) {
      notLive(shard, handle);
      return {};
    }
    return take(*entry);
  }
  [[gnu::cold]] void notLive(Shard& shard, TVL_HANDLE handle) const;
  Calls calls(TVL_HANDLE handle) const;
  StripedCounter& typeCount(TVL_HANDLE_TYPE type) const;

  mutable Shard shards_[kShards];
  // Live handles per type and in all: every thread that enters or frees a
  // handle counts, so each counts in a slot of its own.
  mutable StripedCounter perType_[kTypeSlots];
  mutable StripedCounter otherTypes_;
  StripedCounter total_;
  mutable std::atomic<uint64_t> freedCalls_{0};
};

}  // namespace tvlsim
