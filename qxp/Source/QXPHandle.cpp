#include "QXPHandle.h"
#include "QXPHandleType.h"

#include "QXPSDK.h"

#include <QXL/QXLBlockCache.h>

#include <boost/make_shared.hpp>

#include <cstddef>
#include <new>

namespace QXP {

namespace {

// The blocks of owners made by create() (an owner with its shared count, all
// of one size) that the thread freed lately, kept for its next owners: one
// read of a VM's record makes and frees some twenty.
thread_local QXL::QXLBlockCache<64> t_ownerBlocks;

template <class T>
struct OwnerAllocator {
    using value_type = T;
    OwnerAllocator() = default;
    template <class U>
    OwnerAllocator(const OwnerAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (void* block = t_ownerBlocks.take(n * sizeof(T)))
            return static_cast<T*>(block);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!t_ownerBlocks.keep(p, n * sizeof(T)))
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
