// Delivery of SDK events to registered handlers, and the job event handler
// that turns a job's events into progress for the waiting request.
//
// Lock rule of the handler registry
// ---------------------------------
// The registry's lock (handlersLock) is taken before any handler's lock, never
// the other way round, and no thread ever blocks on a handler's lock while it
// holds the registry's lock. lock() and unreg() only try a handler's lock
// under the registry's lock; when it is busy they let the registry's lock go,
// wait until some delivery ends (or briefly, for a lock its owner holds), and
// try again. So:
//  - a handler's owner may hold its own handler lock while it calls reg(),
//    unreg() or anything else of the registry, and deliveries to other
//    handlers go on while one handler is busy;
//  - deliveries to one handler never overlap: handleEvent runs holding that
//    handler's lock (which is recursive: a handler may unregister itself from
//    inside its own delivery);
//  - unreg() returns only after a running delivery to the handler has ended,
//    and once unreg() has begun no new delivery to the handler starts; after it
//    returned nothing is delivered to the handler.
// Whoever registers a handler keeps the handler and its lock alive until
// unreg() of that handler has returned.
#pragma once

#include "QXPEvent.h"
#include "QXPJob.h"

#include <QXL/QXLLock.h>

#include <tvl_sdk.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace QXP {

class QXPServer;
class QXPVirtualMachine;

// The process-wide set of registered event handlers and their locks.
class EventHandlersSet {
public:
    // Enters the handler with its lock (null allowed: such a handler receives
    // nothing), or replaces the lock of a registered one.
    void reg(QXPEventHandler* handler, QXL::QXLLock* lock);
    // Waits for a running delivery to the handler, then removes it.
    void unreg(QXPEventHandler* handler);
    // The handler's lock, locked by the caller's thread, or null when the
    // handler is not registered (logged as an error), is being unregistered
    // (a debug line), or has no lock. The caller gives the lock back with unlock().
    QXL::QXLLock* lock(QXPEventHandler* handler);
    // Unlocks a lock that lock() returned and wakes threads waiting for it.
    void unlock(QXL::QXLLock* lock);
    // As lock(handler) for the delivery of one event; but while the
    // handler's lock is held by a delivery running on another thread, the
    // event is queued for the handler instead of holding up this (SDK) thread
    // until that delivery ends, and null is answered: the running delivery
    // hands the handler its queued events, in order, before it gives the lock
    // back (see unlock(handler, lock)). Queued events go when the handler is
    // unregistered.
    QXL::QXLLock* lock(QXPEventHandler* handler, const QXPEvent& event);
    // Ends a delivery to the handler that lock() let begin: a shared
    // handler's delivery count goes down; for a delivery begun by
    // lock(handler, event), the events queued meanwhile are handed to the
    // handler first (each under the same lock; a handler that throws is
    // logged as the callback logs it); then the lock is unlocked.
    void unlock(QXPEventHandler* handler, QXL::QXLLock* lock);

    // A shared handler: deliveries to it may run at once on several threads
    // (it keeps its own order), and none is delivered under a lock of the
    // registry's. lock() lets a delivery begin while the handler is
    // registered and not closing, and answers a lock that is never locked;
    // unreg() waits until every running delivery to it has ended (except
    // the calling thread's own). The entry first, then the SDK registration
    // on the server; the SDK's result.
    TVL_RESULT regShared(const QXPServer& server, QXPEventHandler* handler);

    // The entry first, then the SDK registration on the server or VM; the
    // SDK's result.
    TVL_RESULT reg(const QXPServer& server, QXPEventHandler* handler, QXL::QXLLock* lock);
    TVL_RESULT reg(const QXPVirtualMachine& vm, QXPEventHandler* handler, QXL::QXLLock* lock);
    // The entry is closed first (no delivery starts after it), then the SDK
    // unregistration runs, then the entry goes as unreg(handler) takes it;
    // the SDK's result.
    TVL_RESULT unreg(const QXPServer& server, QXPEventHandler* handler);
    TVL_RESULT unreg(const QXPVirtualMachine& vm, QXPEventHandler* handler);

private:
    // Marks the handler's entry closing; false (logged) when it has none.
    bool close(QXPEventHandler* handler);
    // Hands the events queued for the handler to it, on the thread whose
    // delivery holds its lock, until none is left or it is closing; the lock
    // is let go and taken again between two of them. True when the thread
    // still holds the lock on return.
    bool handOverPending(QXPEventHandler* handler, QXL::QXLLock* lock);

    struct Entry {
        QXL::QXLLock* lock;
        bool closing;  // unreg() waits for a delivery; none may start
        bool shared;   // regShared: deliveries counted, not locked
        unsigned running;  // deliveries to a shared handler under way
        // The thread whose delivery (begun by lock(handler, event)) holds the
        // lock, its nesting depth, and the events that came meanwhile.
        std::thread::id deliverer;
        unsigned depth;
        std::deque<QXPEvent> pending;
    };

    // Whether a shared entry may go: no delivery runs but the calling thread's.
    static bool idle(QXPEventHandler* handler, const Entry& entry);

    unsigned long long releases();
    void waitForRelease(unsigned long long seen);
    void noteRelease();

    std::map<QXPEventHandler*, Entry> m_handlers;  // guarded by handlersLock

    std::mutex m_releaseMutex;
    std::condition_variable m_released;
    unsigned long long m_releases = 0;
};

// The one registry of the process, built on first use.
EventHandlersSet* getHandlersSet();

// The message of a progress event type, and the index of the event parameter
// that carries its percentage.
class ProgressMessageParam {
public:
    ProgressMessageParam() : paramIndex(0) {}
    ProgressMessageParam(const char* text, int index) : message(text), paramIndex(index) {}

    std::string message;
    int paramIndex;
};

// The event types whose own processed message is reported.
std::set<TVL_EVENT_TYPE> generateMessageEvents();

// Turns one event into a progress message or percentage.
class QXPEventReporter {
public:
    explicit QXPEventReporter(QXPJobProgressReporter& reporter) : m_reporter(reporter) {}
    void report(const QXPEvent& event);

private:
    QXPJobProgressReporter& m_reporter;
};

// Tells the subscribers of an event's type that such an event arrived.
// subscribe() and publish() may run on different threads at once.
class QXPEventPublisher {
public:
    QXPEventPublisher() {}
    QXPEventPublisher(const QXPEventPublisher&) = delete;
    QXPEventPublisher& operator=(const QXPEventPublisher&) = delete;

    // Appends the subscriber (not owned) to the type's list.
    void subscribe(QXPEventSubscriber* subscriber, TVL_EVENT_TYPE type);
    // Tells every subscriber of the event's type, in subscription order.
    void publish(const QXPEvent& event);

private:
    std::mutex m_mutex;
    std::map<TVL_EVENT_TYPE, std::list<QXPEventSubscriber*>> m_subscribers;
};

namespace Event {
namespace Filter {

// Accepts the events that belong to one job (compared by raw SDK handle).
class Job {
public:
    explicit Job(const QXPJob& job) : jobHandle(job.handle()) {}
    bool operator()(const QXPEvent& event) const;
    // The raw handle of the job whose events it accepts; null without one.
    TVL_HANDLE job() const;

private:
    QXPHandleSP jobHandle;
};

}  // namespace Filter

namespace Handler {

// One session's job events for the handlers waiting for them: registered
// once with the SDK (shared: deliveries run at once on the SDK's threads),
// it hands each event of the session to the attached handlers it concerns,
// each under that handler's own lock: a handler attached for a job receives
// only the events of that job, one attached without a job every event. The
// session's server objects share one (see QXPServer::jobEvents); it stays
// registered until the session's handle is dropped or the last of them goes.
//
// Per attached handler the registry's guarantees hold: deliveries to it never
// overlap; detach() returns only after a running delivery to it has ended,
// none starts once detach() has begun, and after it returned nothing reaches
// the handler. Events that reach the session while no handler is attached
// (a job that ended before its wait began) are dropped without a log line.
class SessionEvents : public QXPEventHandler {
public:
    SessionEvents() = default;
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;
    // Unregisters from the SDK (leave()).
    ~SessionEvents() override;

    // Attaches the handler with its lock, for the events of the job (raw
    // handle) or, when null, for every event; first registers with the SDK on
    // the server's handle when not registered there yet. A failed SDK
    // registration leaves the handler attached without events (the next
    // attach tries again).
    void attach(const QXPServer& server, QXPEventHandler* handler, QXL::QXLLock* lock,
                TVL_HANDLE job = nullptr);
    // Detaches the handler; waits for a delivery to it on another thread.
    void detach(QXPEventHandler* handler);
    // Unregisters from the SDK on the handle it registered on, if any; the
    // attached handlers stay attached (and receive nothing until an attach
    // registers it again).
    void leave();

    TVL_RESULT handleEvent(const QXPEvent& event) override;

private:
    struct Slot {
        QXPEventHandler* handler;
        QXL::QXLLock* lock;
        unsigned running = 0;  // deliveries inside it now; guarded by m_mutex
        std::atomic<bool> closed{false};  // detached: no delivery starts
    };
    typedef std::shared_ptr<Slot> SlotSP;
    typedef std::vector<SlotSP> Slots;

    // Delivers the event to each of the slots in turn, each under its lock.
    void deliver(const Slots& targets, const QXPEvent& event);

    std::mutex m_registration;  // one SDK (un)registration at a time; before m_mutex
    QXPHandleSP m_registeredOn;  // the session handle it is registered on; guarded by m_registration

    // Guards the slots; no thread waits for anything else while it holds it.
    std::mutex m_mutex;
    std::condition_variable m_idle;  // a running delivery to a closed slot ended
    Slots m_anyJob;  // attached without a job, in attach order
    std::unordered_map<TVL_HANDLE, Slots> m_byJob;  // attached for a job, by its handle
};

// Registered for a server's events for exactly its own lifetime, with a lock
// of its own; forwards each event to the inner handler: only the events of
// the job (raw handle) when one is named, else every event of the session.
// It is attached to the server session's SessionEvents rather than
// registered with the SDK itself.
class Enrolment : public QXPEventHandler {
public:
    Enrolment(const QXPServer& server, QXPEventHandler& handler, TVL_HANDLE job = nullptr);
    ~Enrolment() override;
    TVL_RESULT handleEvent(const QXPEvent& event) override;

private:
    const QXPServer& m_server;
    QXL::QXLLock m_lock;
    QXPEventHandler& m_handler;
    std::shared_ptr<SessionEvents> m_events;
};

// The job whose events alone a filter may accept, for an enrolment to name:
// null for a filter that may accept events of any job or of none.
template <class F>
TVL_HANDLE acceptedJob(const F&) {
    return nullptr;
}
inline TVL_HANDLE acceptedJob(const Filter::Job& filter) { return filter.job(); }

// The event handler an operation builds around its job for the time of its
// wait: each event its filter accepts goes to the progress reporter, then to
// the subscribers of its type. Destroy it before the job, the reporter and
// the server; its destruction waits for a delivery in progress.
template <class F>
class FilterT : public QXPEventReporter, public QXPEventPublisher, public QXPEventHandler {
public:
    FilterT(const QXPServer& server, QXPJobProgressReporter& reporter, F eventFilter)
        : QXPEventReporter(reporter), filter(eventFilter), routed(acceptedJob(filter) != nullptr) {
        enrolment.reset(new Enrolment(server, *this, acceptedJob(filter)));
    }
    ~FilterT() override { enrolment.reset(); }

    TVL_RESULT handleEvent(const QXPEvent& event) override {
        // Enrolled for the one job the filter accepts, it receives that job's
        // events alone: the filter has none left to refuse.
        if (routed || filter(event)) {
            report(event);
            publish(event);
        }
        return 0;
    }

    F filter;
    const bool routed;  // enrolled for the filter's job
    std::unique_ptr<Enrolment> enrolment;
};

}  // namespace Handler
}  // namespace Event

}  // namespace QXP
