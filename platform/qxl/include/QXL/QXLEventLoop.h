// Timer handlers and the event loop that runs them.
//
// Time is whole seconds since the epoch, read through one process-wide clock
// (qxlNow). Tests replace it with setClock and drive the loop with runDue(),
// so that nothing waits for real time.
#pragma once

#include <QXL/QXLRefCounter.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace QXL {

typedef std::function<long()> QXLClock;

// The current time in seconds since the epoch, by the process's clock.
long qxlNow();
// Replaces the clock and returns the previous one; an empty function restores
// the system clock (time(nullptr)).
QXLClock setClock(QXLClock clock);

// A handler of the event loop: due at its next due time, then again every
// period seconds; a handler with period 0 runs once. Its fields may be changed
// from any thread, also from within its own timeoutEvent.
class QXLTimeoutHandlerPrototype : public virtual QXLRefCounter {
public:
    // Flag true, period 0, start 0, value 0.
    QXLTimeoutHandlerPrototype() : QXLTimeoutHandlerPrototype(0, 0, 0, true) {}
    // Stores the four values; the next due time stays unset (0), so the loop
    // makes the handler due at start, or a period after it is added when start
    // is 0.
    QXLTimeoutHandlerPrototype(unsigned int period, long start, int value, bool flag)
        : m_flag(flag), m_next(0), m_start(start), m_period(period), m_value(value)
    {
    }
    ~QXLTimeoutHandlerPrototype() override = default;

    // Runs on the event-loop thread when the handler is due. now is the loop's
    // time, late the seconds by which the call comes after the due time.
    virtual void timeoutEvent(long now, unsigned int late) = 0;

    unsigned int getPeriod() const { return m_period.load(); }
    // Stores the period. A start that is not 0 becomes both the start time and
    // the next due time; a start of 0 makes the handler due a period from now
    // and leaves the start time as it was.
    void set(long period, long start);

    long getNext() const { return m_next.load(); }
    void setNext(long next) { m_next = next; }
    long getStart() const { return m_start.load(); }
    bool getFlag() const { return m_flag.load(); }
    void setFlag(bool flag) { m_flag = flag; }
    int getValue() const { return m_value.load(); }
    void setValue(int value) { m_value = value; }

private:
    std::atomic<bool> m_flag;
    std::atomic<long> m_next;
    std::atomic<long> m_start;
    std::atomic<unsigned int> m_period;
    std::atomic<int> m_value;
};

typedef boost::intrusive_ptr<QXLTimeoutHandlerPrototype> QXLTimeoutHandlerSP;

// Runs timer handlers when they are due, on its own thread once started (or on
// the thread that calls runDue). Handlers due at the same second run in the
// order they were added; a handler with period 0 runs once and is released.
// Once-handlers added without a start are due at once and run in the order of
// addition whatever the clock does.
// The loop holds a reference to each handler until it is removed. Its owner
// stops it (stop()) before letting it go; handlers that hold the loop (the
// operators) are removed by their disconnect.
class QXLEventLoopPrototype : public QXLRefCounter {
public:
    QXLEventLoopPrototype() = default;
    ~QXLEventLoopPrototype() override;

    // Adds the handler (again: it is moved to the end of its second). A handler
    // whose next due time is unset becomes due at its start time, or a period
    // from now when the start is 0 (a period 0 handler: at once).
    void addHandler(const QXLTimeoutHandlerSP& handler);
    // Removes the handler; when it is running on another thread, waits until that
    // run has returned. From within its own run it only stops it from coming back.
    // 0 when the handler was in the loop, -1 otherwise.
    int delHandler(const QXLTimeoutHandlerSP& handler);
    size_t handlerCount() const;

    // Runs, on the calling thread, every handler that is due by the clock,
    // earliest first; returns how many ran.
    int runDue();

    // Starts and stops the loop's own thread; stop waits for a running handler.
    void start();
    void stop();

private:
    struct Entry {
        QXLTimeoutHandlerSP handler;
        uint64_t order;
        bool immediate;  // a once-handler added without start or due time: due at once
    };
    // Immediate entries are queued in the order of addition, so the earliest
    // is the front; the timers (few: ticks, collectors, monitors) are scanned
    // by their live due times. Each handler's entry is found through m_where,
    // so adding, removing and taking an immediate entry do not depend on how
    // many entries wait.
    Entry* dueEntry(long now);
    void pushEntry(Entry entry);
    bool eraseEntry(QXLTimeoutHandlerPrototype* handler);
    long nextDue() const;
    bool runOne(std::unique_lock<std::mutex>& lock);
    void threadMain();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Entry> m_immediate;
    std::list<Entry> m_timed;
    std::unordered_map<QXLTimeoutHandlerPrototype*, std::list<Entry>::iterator> m_where;
    uint64_t m_order = 0;
    QXLTimeoutHandlerPrototype* m_running = nullptr;
    std::thread::id m_runner;
    bool m_removedWhileRunning = false;
    bool m_stop = false;
    std::thread m_thread;
};

typedef boost::intrusive_ptr<QXLEventLoopPrototype> QXLEventLoopSP;

}  // namespace QXL
