// Blocking waits of the framework, replaceable in tests.
//
// Every QXLWaiter sleeps through one process-wide sleep function. Tests replace
// it (QXLWaiterFake, or setSleep) so that code which waits for minutes runs at
// once, and can see how long it would have waited.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace QXL {

class QXLWaiter {
public:
    typedef std::function<void(unsigned int milliseconds)> Sleep;

    // Blocks the calling thread for `milliseconds` (0 returns at once).
    void wait(unsigned int milliseconds) const;

    // Replaces the sleep used by every waiter of the process and returns the
    // previous one; a null function restores the real sleep. Safe to call while
    // other threads wait: a wait that began keeps the sleep it started with.
    static Sleep setSleep(Sleep sleep);
};

// For tests: while it lives, every wait returns at once and is recorded, and a
// virtual clock moves on by the time waited. `onWait`, when given, runs on the
// waiting thread at each wait (a test can change the world there).
class QXLWaiterFake {
public:
    explicit QXLWaiterFake(std::function<void(unsigned int)> onWait = {});
    ~QXLWaiterFake();
    QXLWaiterFake(const QXLWaiterFake&) = delete;
    QXLWaiterFake& operator=(const QXLWaiterFake&) = delete;

    // The waits in the order they happened.
    std::vector<unsigned int> waits() const;
    // Milliseconds of virtual time: the sum of all waits.
    unsigned long long elapsed() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    QXLWaiter::Sleep m_previous;
};

}  // namespace QXL
