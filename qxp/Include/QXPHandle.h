// Ownership of one SDK handle reference.
#pragma once

#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <atomic>

namespace QXP {

class QXPHandle;
typedef boost::shared_ptr<QXPHandle> QXPHandleSP;

// Owns one reference to an SDK handle and gives it back exactly once, by
// TvlHandle_Free, when released or destroyed. Made by create() and shared
// through QXPHandleSP, or kept inside the one object that uses it (empty(): one
// allocation for both). Takes no lock: one thread at a time per object.
class QXPHandle : private QXL::noncopyable_::noncopyable {
public:
    // Wraps `handle` (null allowed). With addRef false the object takes over a
    // reference the caller holds; with addRef true it takes one of its own by
    // TvlHandle_AddRef, and when that fails it holds nothing.
    static QXPHandleSP create(TVL_HANDLE handle, bool addRef);
    // An owner holding nothing, for a member of the object that uses the
    // handle (filled through handlePtr()); it is neither copied nor moved.
    static QXPHandle empty() { return QXPHandle(Key(), nullptr); }

    ~QXPHandle();

    TVL_HANDLE handle() const { return m_handle; }
    bool isValid() const { return m_handle != nullptr; }
    // The SDK's type of the handle; 0 when empty or when the SDK can't tell.
    TVL_HANDLE_TYPE type() const;
    // The type the SDK last told through type() or getType() for the
    // reference held now (a handle's type never changes), without asking;
    // 0 when it was never told.
    TVL_HANDLE_TYPE knownType() const { return isValid() ? m_type.load(std::memory_order_relaxed) : 0; }
    // The SDK's type of the handle with the SDK's result: a failure (an empty
    // handle included) sets the error text "Can't get handle type : <SDK's
    // text>". A failed query is SDK data: callers answer it, never abort on it.
    TVL_RESULT getType(TVL_HANDLE_TYPE* type) const;
    // Gives the reference back; nothing when empty.
    void release();
    // Releases the held reference and lends the field to an SDK function that
    // returns a new handle through an out argument; the object then owns it.
    TVL_HANDLE* handlePtr();

    // Live SDK handles of one type (0: all types), or -1 when the SDK can't say.
    static int getHandlesCount(TVL_HANDLE_TYPE type);

    // Only create() and empty() can name the key, so only they construct.
    class Key {
        friend class QXPHandle;
        Key() {}
    };
    QXPHandle(Key, TVL_HANDLE handle) : m_handle(handle) {}

private:

    TVL_HANDLE m_handle;
    // The type of m_handle once the SDK told it, 0 until then; atomic, as a
    // shared handle (the session's) may be asked on several threads.
    mutable std::atomic<TVL_HANDLE_TYPE> m_type{0};
};

}  // namespace QXP
