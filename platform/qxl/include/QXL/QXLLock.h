// Locks of the framework.
//
// QXLLock is recursive: the thread that holds it may lock it again. This matters
// for event delivery, where a handler runs under its own lock and may unregister
// itself (which takes the same lock) from inside that delivery.
#pragma once

#include <mutex>

namespace QXL {

class QXLLock {
public:
    QXLLock() = default;
    QXLLock(const QXLLock&) = delete;
    QXLLock& operator=(const QXLLock&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Scoped guard over any type with lock() and unlock().
template <class L>
class QXLGuardT {
public:
    explicit QXLGuardT(L& l) : m_lock(l) { m_lock.lock(); }
    ~QXLGuardT() { m_lock.unlock(); }
    QXLGuardT(const QXLGuardT&) = delete;
    QXLGuardT& operator=(const QXLGuardT&) = delete;

private:
    L& m_lock;
};

typedef QXLGuardT<QXLLock> QXLGuard;

}  // namespace QXL
