// Intrusive reference count shared by the framework's counted objects: access
// providers, request handlers, request contexts, connections and operators.
// They are held by boost::intrusive_ptr, whose hooks are defined here.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace QXL {

class QXLRefCounter {
public:
    QXLRefCounter() : count(0) {}
    QXLRefCounter(const QXLRefCounter&) = delete;
    QXLRefCounter& operator=(const QXLRefCounter&) = delete;
    virtual ~QXLRefCounter() = default;

    void addRef() { count.fetch_add(1, std::memory_order_relaxed); }

    // The thread that takes the count from 1 to 0 deletes the object, once.
    void release()
    {
        if (count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // The current count; meant for diagnostics, it may change at once.
    int32_t refCount() const { return count.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> count;
};

inline void intrusive_ptr_add_ref(QXLRefCounter* object) { object->addRef(); }
inline void intrusive_ptr_release(QXLRefCounter* object) { object->release(); }

}  // namespace QXL
