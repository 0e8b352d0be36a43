#include "QXPHandle.h"
#include "QXPHandleType.h"

#include "QXPSDK.h"

#include <boost/make_shared.hpp>

#include <cstddef>
#include <new>

namespace QXP {

namespace {

// The blocks of owners made by create() (an owner with its shared count, all
// of one size) that the thread freed lately, kept for its next owners: one
// read of a VM's record makes and frees some twenty. Bounded; under the
// sanitizers none is kept, so a use after free is still seen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kKeptBlocks = 0;
#else
constexpr std::size_t kKeptBlocks = 64;
#endif

struct OwnerBlocks {
    struct Free {
        Free* next;
    };
    Free* head = nullptr;
    std::size_t count = 0;
    std::size_t size = 0;  // of the blocks kept
    ~OwnerBlocks() {
        while (head != nullptr) {
            Free* next = head->next;
            ::operator delete(head);
            head = next;
        }
        // Blocks freed later in the thread's exit go to the allocator.
        count = kKeptBlocks;
    }
};

thread_local OwnerBlocks t_ownerBlocks;

template <class T>
struct OwnerAllocator {
    using value_type = T;
    OwnerAllocator() = default;
    template <class U>
    OwnerAllocator(const OwnerAllocator<U>&) {}

    T* allocate(std::size_t n) {
        const std::size_t size = n * sizeof(T);
        OwnerBlocks& kept = t_ownerBlocks;
        if (kept.head != nullptr && kept.size == size) {
            OwnerBlocks::Free* block = kept.head;
            kept.head = block->next;
            --kept.count;
            return reinterpret_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(size));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t size = n * sizeof(T);
        OwnerBlocks& kept = t_ownerBlocks;
        if (kept.count < kKeptBlocks && (kept.count == 0 || kept.size == size) && size >= sizeof(OwnerBlocks::Free)) {
            OwnerBlocks::Free* block = reinterpret_cast<OwnerBlocks::Free*>(p);
            block->next = kept.head;
            kept.head = block;
            kept.size = size;
            ++kept.count;
            return;
        }
        ::operator delete(p);
    }
};

template <class T, class U>
bool operator==(const OwnerAllocator<T>&, const OwnerAllocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const OwnerAllocator<T>&, const OwnerAllocator<U>&) {
    return false;
}

}  // namespace

QXPHandleSP QXPHandle::create(TVL_HANDLE handle, bool addRef) {
    if (addRef &&
        checkTvlResult(SDK.TvlHandle_AddRef(handle), "Can't add reference to Talvane SDK handle") < 0) {
        // Owning a reference that was never taken would free another owner's.
        handle = nullptr;
    }
    return boost::allocate_shared<QXPHandle>(OwnerAllocator<QXPHandle>(), Key(), handle);
}

QXPHandle::~QXPHandle() { release(); }

TVL_HANDLE_TYPE QXPHandle::type() const {
    if (!isValid())
        return static_cast<TVL_HANDLE_TYPE>(0);
    TVL_HANDLE_TYPE type = static_cast<TVL_HANDLE_TYPE>(0);
    if (SDK.TvlHandle_GetType(m_handle, &type) < 0)
        return static_cast<TVL_HANDLE_TYPE>(0);
    m_type.store(type, std::memory_order_relaxed);
    return type;
}

bool handleMayBe(const QXPHandle& handle, TVL_HANDLE_TYPE expected) {
    if (!handle.isValid())
        return true;
    // A type the SDK already told this owner (a caller's check just before)
    // is not asked again.
    TVL_HANDLE_TYPE type = handle.knownType();
    if (type == 0)
        type = handle.type();
    return type == 0 || type == expected;  // 0: the SDK can't tell
}

TVL_RESULT QXPHandle::getType(TVL_HANDLE_TYPE* type) const {
    TVL_HANDLE_TYPE value = static_cast<TVL_HANDLE_TYPE>(0);
    const TVL_RESULT result = checkTvlResult(
        isValid() ? SDK.TvlHandle_GetType(m_handle, &value) : TVL_ERR_INVALID_HANDLE, "Can't get handle type");
    if (result >= 0) {
        *type = value;
        m_type.store(value, std::memory_order_relaxed);
    }
    return result;
}

void QXPHandle::release() {
    if (!isValid())
        return;
    const TVL_HANDLE kept = m_handle;
    m_handle = nullptr;
    m_type.store(0, std::memory_order_relaxed);
    checkTvlResult(SDK.TvlHandle_Free(kept), "Can't free Talvane SDK handle");
}

TVL_HANDLE* QXPHandle::handlePtr() {
    release();
    return &m_handle;
}

int QXPHandle::getHandlesCount(TVL_HANDLE_TYPE type) {
    TVL_UINT32 count = 0;
    if (SDK.TvlDbg_GetHandlesNum(&count, type) < 0)
        return -1;
    return static_cast<int>(count);
}

}  // namespace QXP
