#include "QXPEventWaiter.h"

#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

namespace QXP {

namespace {


// Guards the registry's map; see the lock rule in the header. Never
// destroyed: the SDK's delivery threads may still call in while the process
// exits.
QXL::QXLLock& handlersLock = *new QXL::QXLLock;

// How long a thread that met a busy handler lock waits before it tries again
// when no delivery ends meanwhile (the lock's owner holds it outside any
// delivery). Ends of deliveries wake it at once.
const std::chrono::milliseconds BUSY_RETRY(1);

void logNotRegistered(QXPEventHandler* handler) {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler is not registered: %p",
                               static_cast<void*>(handler));
}

// What lock() answers for a shared handler: never locked by anybody, it only
// tells unlock() that a delivery count goes down.
QXL::QXLLock& sharedDelivery = *new QXL::QXLLock;

// The shared handlers whose deliveries run on this thread, innermost last
// (an unregistration from inside its own delivery must not wait for itself).
thread_local std::vector<QXPEventHandler*> sharedDeliveries;

}  // namespace

// ---------------------------------------------------------------------------
// EventHandlersSet

EventHandlersSet* getHandlersSet() {
    // Never destroyed, for the same reason as its lock.
    static EventHandlersSet* const set = new EventHandlersSet;
    return set;
}

unsigned long long EventHandlersSet::releases() {
    std::lock_guard<std::mutex> guard(m_releaseMutex);
    return m_releases;
}

void EventHandlersSet::waitForRelease(unsigned long long seen) {
    std::unique_lock<std::mutex> guard(m_releaseMutex);
    m_released.wait_for(guard, BUSY_RETRY, [&] { return m_releases != seen; });
}

void EventHandlersSet::noteRelease() {
    {
        std::lock_guard<std::mutex> guard(m_releaseMutex);
        ++m_releases;
    }
    m_released.notify_all();
}

void EventHandlersSet::reg(QXPEventHandler* handler, QXL::QXLLock* lock) {
    {
        QXL::QXLGuard guard(handlersLock);
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Registering event handler: %p",
                                   static_cast<void*>(handler));
        m_handlers[handler] = Entry{lock, false, false, 0, std::thread::id(), 0, {}};
    }
    noteRelease();
}

bool EventHandlersSet::idle(QXPEventHandler* handler, const Entry& entry) {
    const unsigned own =
        static_cast<unsigned>(std::count(sharedDeliveries.begin(), sharedDeliveries.end(), handler));
    return entry.running <= own;
}

TVL_RESULT EventHandlersSet::regShared(const QXPServer& server, QXPEventHandler* handler) {
    {
        QXL::QXLGuard guard(handlersLock);
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Registering event handler: %p",
                                   static_cast<void*>(handler));
        m_handlers[handler] = Entry{nullptr, false, true, 0, std::thread::id(), 0, {}};
    }
    noteRelease();
    return server.registerEventHandler(*handler);
}

void EventHandlersSet::unreg(QXPEventHandler* handler) {
    for (;;) {
        unsigned long long seen;
        {
            QXL::QXLGuard guard(handlersLock);
            auto entry = m_handlers.find(handler);
            if (entry == m_handlers.end()) {
                logNotRegistered(handler);
                return;
            }
            QXL::QXLLock* lock = entry->second.lock;
            // A shared handler goes once no other thread delivers to it. A
            // lock succeeds at once on the thread that delivers to the
            // handler or otherwise holds it: the lock is recursive.
            const bool free = entry->second.shared ? idle(handler, entry->second)
                                                   : lock == nullptr || lock->tryLock();
            if (free) {
                if (lock != nullptr)
                    lock->unlock();
                m_handlers.erase(entry);
                break;
            }
            entry->second.closing = true;
            seen = releases();
        }
        waitForRelease(seen);
    }
    // Callbacks waiting for this handler find it gone.
    noteRelease();
}

bool EventHandlersSet::close(QXPEventHandler* handler) {
    QXL::QXLGuard guard(handlersLock);
    auto entry = m_handlers.find(handler);
    if (entry == m_handlers.end()) {
        logNotRegistered(handler);
        return false;
    }
    entry->second.closing = true;
    return true;
}

QXL::QXLLock* EventHandlersSet::lock(QXPEventHandler* handler) {
    for (;;) {
        unsigned long long seen;
        {
            QXL::QXLGuard guard(handlersLock);
            auto entry = m_handlers.find(handler);
            if (entry == m_handlers.end()) {
                logNotRegistered(handler);
                return nullptr;
            }
            // An event the SDK delivers while its owner unregisters the
            // handler is no fault: it is dropped without an error line.
            if (entry->second.closing) {
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Event handler is being unregistered: %p",
                                           static_cast<void*>(handler));
                return nullptr;
            }
            if (entry->second.shared) {
                ++entry->second.running;
                sharedDeliveries.push_back(handler);
                return &sharedDelivery;
            }
            QXL::QXLLock* lock = entry->second.lock;
            if (lock == nullptr || lock->tryLock())
                return lock;
            seen = releases();
        }
        waitForRelease(seen);
    }
}

QXL::QXLLock* EventHandlersSet::lock(QXPEventHandler* handler, const QXPEvent& event) {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        unsigned long long seen;
        {
            QXL::QXLGuard guard(handlersLock);
            auto entry = m_handlers.find(handler);
            if (entry == m_handlers.end() || entry->second.closing || entry->second.shared ||
                entry->second.lock == nullptr)
                return lock(handler);  // answered at once, as lock(handler) answers it
            Entry& e = entry->second;
            if (e.lock->tryLock()) {
                if (e.deliverer == self) {
                    ++e.depth;  // a delivery inside this thread's own delivery
                    return e.lock;
                }
                if (e.deliverer == std::thread::id()) {
                    e.deliverer = self;
                    e.depth = 1;
                    return e.lock;
                }
                // Another thread hands queued events over and let the lock
                // go between two of them: this one queues behind them.
                e.lock->unlock();
                e.pending.push_back(event);
                return nullptr;
            }
            if (e.deliverer != std::thread::id()) {
                e.pending.push_back(event);  // the running delivery hands it over
                return nullptr;
            }
            // Its owner holds the lock outside any delivery: wait for it.
            seen = releases();
        }
        waitForRelease(seen);
    }
}

void EventHandlersSet::unlock(QXL::QXLLock* lock) {
    lock->unlock();
    noteRelease();
}

void EventHandlersSet::unlock(QXPEventHandler* handler, QXL::QXLLock* lock) {
    if (lock != &sharedDelivery) {
        if (handOverPending(handler, lock))
            unlock(lock);
        return;
    }
    {
        QXL::QXLGuard guard(handlersLock);
        const auto own = std::find(sharedDeliveries.rbegin(), sharedDeliveries.rend(), handler);
        if (own != sharedDeliveries.rend())
            sharedDeliveries.erase(std::next(own).base());
        // The entry stays until its running deliveries have ended.
        const auto entry = m_handlers.find(handler);
        if (entry != m_handlers.end() && entry->second.shared && entry->second.running > 0)
            --entry->second.running;
    }
    noteRelease();
}

bool EventHandlersSet::handOverPending(QXPEventHandler* handler, QXL::QXLLock* lock) {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        std::unique_ptr<QXPEvent> next;
        {
            QXL::QXLGuard guard(handlersLock);
            const auto entry = m_handlers.find(handler);
            // Gone (the handler unregistered itself in its delivery), or a
            // delivery this thread did not begin through lock(handler, event).
            if (entry == m_handlers.end() || entry->second.lock != lock || entry->second.deliverer != self)
                return true;
            Entry& e = entry->second;
            if (e.depth > 1) {
                --e.depth;
                return true;
            }
            if (e.closing || e.pending.empty()) {
                e.pending.clear();
                e.deliverer = std::thread::id();
                e.depth = 0;
                return true;
            }
            next.reset(new QXPEvent(e.pending.front()));
            e.pending.pop_front();
        }
        try {
            handler->handleEvent(*next);
        } catch (const std::exception& e) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler failed: %s", e.what());
        } catch (...) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler failed");
        }
        // The lock is let go between two events, so that a steady flow of
        // them never keeps its owner out; events that come meanwhile still
        // queue behind the others (this thread stays the deliverer).
        unlock(lock);
        for (;;) {
            unsigned long long seen;
            {
                QXL::QXLGuard guard(handlersLock);
                const auto entry = m_handlers.find(handler);
                if (entry == m_handlers.end() || entry->second.deliverer != self)
                    return false;
                if (entry->second.closing) {
                    entry->second.pending.clear();
                    entry->second.deliverer = std::thread::id();
                    entry->second.depth = 0;
                    return false;
                }
                if (lock->tryLock())
                    break;
                seen = releases();
            }
            waitForRelease(seen);
        }
    }
}

TVL_RESULT EventHandlersSet::reg(const QXPServer& server, QXPEventHandler* handler, QXL::QXLLock* lock) {
    reg(handler, lock);
    return server.registerEventHandler(*handler);
}

TVL_RESULT EventHandlersSet::reg(const QXPVirtualMachine& vm, QXPEventHandler* handler,
                                 QXL::QXLLock* lock) {
    reg(handler, lock);
    return vm.registerEventHandler(*handler);
}

// No delivery to the handler starts once it is closed; the SDK's own
// unregistration comes next, and the entry goes last, so that an event the
// SDK still delivers in between finds the handler closing, not absent.
TVL_RESULT EventHandlersSet::unreg(const QXPServer& server, QXPEventHandler* handler) {
    const bool entered = close(handler);
    const TVL_RESULT result = server.unregisterEventHandler(*handler);
    if (entered)
        unreg(handler);
    return result;
}

TVL_RESULT EventHandlersSet::unreg(const QXPVirtualMachine& vm, QXPEventHandler* handler) {
    const bool entered = close(handler);
    const TVL_RESULT result = vm.unregisterEventHandler(*handler);
    if (entered)
        unreg(handler);
    return result;
}

// ---------------------------------------------------------------------------
// QXPEventReporter

namespace {

typedef std::map<int, std::string> EventMessages;
typedef std::map<int, ProgressMessageParam> ProgressMessages;

const QXL::scalarPair<EventMessages, int, const char*> EVENT_MESSAGE_ROWS[] = {
    {100023, "Virtual Machine has been crashed"},
    {100030, "Migrating Virtual Machine has started"},
    {100031, "Migrating Virtual Machine has cancelled"},
    {100032, "Migrating Virtual Machine has finished"},
    {100047, "Backing up Virtual Machine has started"},
    {100048, "Backing up Virtual Machine has cancelled"},
    {100049, "Backing up Virtual Machine has finished"},
    {0, ""},
};

const QXL::scalarPair<ProgressMessages> PROGRESS_MESSAGE_ROWS[] = {
    {100511, {"Suspending Virtual Machine", 1}},
    {100512, {"Resuming Virtual Machine", 1}},
    {100509, {"Creating Hard Disk device", 0}},
    {100055, {"Resizing Hard Disk device", 0}},
    {100510, {"Copying Virtual Machine files", 0}},
    {100033, {"Migrating Virtual Machine", 0}},
    {100050, {"Backing up Virtual Machine", 0}},
    {100052, {"Restoring Virtual Machine", 0}},
    {100062, {"Converting Hard Disk device", 0}},
    {0, {"", 0}},
};

const EventMessages eventMessages(std::begin(EVENT_MESSAGE_ROWS), std::end(EVENT_MESSAGE_ROWS));
const ProgressMessages progressMessages(std::begin(PROGRESS_MESSAGE_ROWS),
                                        std::end(PROGRESS_MESSAGE_ROWS));

}  // namespace

// A message event whose code has no text of its own (a success, for one)
// processes to the code's SDK name, which tells the requester nothing.
static bool isBareCodeName(const QXPEvent& event, const std::string& text) {
    TVL_RESULT code = 0;
    return event.errorCode(&code) >= 0 && text == tvlResultToStringSimple(code);
}

std::set<TVL_EVENT_TYPE> generateMessageEvents() { return std::set<TVL_EVENT_TYPE>{100502}; }

void QXPEventReporter::report(const QXPEvent& event) {
    const TVL_EVENT_TYPE type = event.type();
    const int key = static_cast<int>(type);

    const auto message = eventMessages.find(key);
    if (message != eventMessages.end()) {
        m_reporter.reportMessage(message->second);
        return;
    }

    const auto progress = progressMessages.find(key);
    if (progress != progressMessages.end() && event.paramsCount() > progress->second.paramIndex) {
        // A parameter the SDK does not give after all yields no percentage.
        const QXPEventParamSP param = event.param(progress->second.paramIndex);
        if (param) {
            m_reporter.reportProgressPercentage(progress->second.message,
                                                QXL::strToInt(param->stringValue()));
            return;
        }
    }

    static const std::set<TVL_EVENT_TYPE> messageEvents = generateMessageEvents();
    if (messageEvents.count(type) != 0) {
        std::string text = event.processMessage();
        if (isBareCodeName(event, text))
            text.clear();
        // A job message with a "progress" parameter (how a power action tells
        // how far it is) is a percentage, with whatever text it has.
        const int count = std::min(event.paramsCount(), 16);
        for (int index = 0; index < count; ++index) {
            const QXPEventParamSP param = event.param(index);
            if (param && param->name() == "progress") {
                m_reporter.reportProgressPercentage(text, QXL::strToInt(param->stringValue()));
                return;
            }
        }
        if (!text.empty())
            m_reporter.reportMessage(text);
    }
}

// ---------------------------------------------------------------------------
// QXPEventPublisher

void QXPEventPublisher::subscribe(QXPEventSubscriber* subscriber, TVL_EVENT_TYPE type) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_subscribers[type].push_back(subscriber);
}

void QXPEventPublisher::publish(const QXPEvent& event) {
    const TVL_EVENT_TYPE type = event.type();
    std::list<QXPEventSubscriber*> subscribers;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto list = m_subscribers.find(type);
        if (list == m_subscribers.end())
            return;
        subscribers = list->second;
    }
    for (QXPEventSubscriber* subscriber : subscribers)
        subscriber->handleEvent(type);
}

// ---------------------------------------------------------------------------
// Event::Filter::Job and Event::Handler::Enrolment

namespace Event {
namespace Filter {

bool Job::operator()(const QXPEvent& event) const {
    // A filter without a job accepts nothing, job-less events included.
    if (!jobHandle || !jobHandle->isValid())
        return false;
    const QXPHandleSP job = event.job();
    return job && job->isValid() && job->handle() == jobHandle->handle();
}

TVL_HANDLE Job::job() const { return jobHandle ? jobHandle->handle() : nullptr; }

}  // namespace Filter

namespace Handler {

namespace {

// The attached handler whose delivery runs on this thread, if any (a handler
// detached from inside its own delivery must not wait for itself).
thread_local const void* deliveringSlot = nullptr;

}  // namespace

SessionEvents::~SessionEvents() { leave(); }

void SessionEvents::attach(const QXPServer& server, QXPEventHandler* handler, QXL::QXLLock* lock,
                           TVL_HANDLE job) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const SlotSP slot = std::make_shared<Slot>();
        slot->handler = handler;
        slot->lock = lock;
        (job != nullptr ? m_byJob[job] : m_anyJob).push_back(slot);
    }
    const QXPHandleSP session = server.handleObject();
    std::lock_guard<std::mutex> guard(m_registration);
    if (m_registeredOn && m_registeredOn->isValid() && m_registeredOn->handle() == session->handle())
        return;
    if (m_registeredOn) {
        // The server's session changed: the old one's registration goes.
        QXPServer previous(m_registeredOn);
        getHandlersSet()->unreg(previous, this);
        m_registeredOn.reset();
    }
    QXPServer current(session);
    if (getHandlersSet()->regShared(current, this) >= 0)
        m_registeredOn = session;
    else
        getHandlersSet()->unreg(this);  // no events come; the next attach tries again
}

namespace {

// Takes the handler's slot out of the list; null when it has none there.
template <class SlotSP>
SlotSP takeSlot(std::vector<SlotSP>& slots, QXPEventHandler* handler) {
    const auto found = std::find_if(slots.begin(), slots.end(),
                                    [handler](const SlotSP& slot) { return slot->handler == handler; });
    if (found == slots.end())
        return SlotSP();
    const SlotSP slot = *found;
    slots.erase(found);
    return slot;
}

}  // namespace

void SessionEvents::detach(QXPEventHandler* handler) {
    std::unique_lock<std::mutex> guard(m_mutex);
    SlotSP slot = takeSlot(m_anyJob, handler);
    for (auto job = m_byJob.begin(); !slot && job != m_byJob.end(); ++job) {
        slot = takeSlot(job->second, handler);
        if (slot && job->second.empty()) {
            m_byJob.erase(job);  // the job's last waiter
            break;
        }
    }
    if (!slot)
        return;
    slot->closed.store(true);
    const unsigned own = deliveringSlot == slot.get() ? 1 : 0;
    m_idle.wait(guard, [&] { return slot->running <= own; });
}

void SessionEvents::leave() {
    std::lock_guard<std::mutex> guard(m_registration);
    if (!m_registeredOn)
        return;
    if (SDK.isLoaded()) {
        QXPServer registered(m_registeredOn);
        getHandlersSet()->unreg(registered, this);
    } else {
        // The SDK stopped first (its registrations went with it): only the
        // entry remains to go.
        getHandlersSet()->unreg(this);
    }
    m_registeredOn.reset();
}

TVL_RESULT SessionEvents::handleEvent(const QXPEvent& event) {
    Slots targets;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_byJob.empty()) {
            if (m_anyJob.empty())
                return 0;
            targets = m_anyJob;
        }
    }
    if (targets.empty()) {
        // Some handler waits for a job: the event goes to the waiters of its
        // own job, if it names one, and to those of every event. The job is
        // asked for outside the lock (an SDK call).
        const QXPHandleSP named = event.job();
        const TVL_HANDLE job = named && named->isValid() ? named->handle() : nullptr;
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto waiters = job != nullptr ? m_byJob.find(job) : m_byJob.end();
        if (waiters != m_byJob.end())
            targets = waiters->second;
        targets.insert(targets.end(), m_anyJob.begin(), m_anyJob.end());
    }
    deliver(targets, event);
    return 0;
}

void SessionEvents::deliver(const Slots& targets, const QXPEvent& event) {
    for (const SlotSP& slot : targets) {
        // A slot counts as running from here only: a handler detached
        // meanwhile waits for its own delivery, never for the ones before it
        // in the list (each behind another handler's lock).
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (slot->closed.load())
                continue;
            ++slot->running;
        }
        {
            QXL::QXLGuard hold(*slot->lock);
            if (!slot->closed.load()) {
                const void* outer = deliveringSlot;
                deliveringSlot = slot.get();
                try {
                    slot->handler->handleEvent(event);
                } catch (const std::exception& e) {
                    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler failed: %s", e.what());
                } catch (...) {
                    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler failed");
                }
                deliveringSlot = outer;
            }
        }
        bool waitedFor;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            --slot->running;
            // Only detach() waits for a delivery, and only to a closed slot.
            waitedFor = slot->closed.load();
        }
        if (waitedFor)
            m_idle.notify_all();
    }
}

Enrolment::Enrolment(const QXPServer& server, QXPEventHandler& handler, TVL_HANDLE job)
    : m_server(server), m_handler(handler), m_events(server.jobEvents()) {
    m_events->attach(m_server, this, &m_lock, job);
}

Enrolment::~Enrolment() { m_events->detach(this); }

TVL_RESULT Enrolment::handleEvent(const QXPEvent& event) { return m_handler.handleEvent(event); }

}  // namespace Handler
}  // namespace Event

}  // namespace QXP
