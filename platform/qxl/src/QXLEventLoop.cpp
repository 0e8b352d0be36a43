#include <QXL/QXLEventLoop.h>

#include <QXL/QXLLog.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>
#include <memory>

namespace QXL {

namespace {

std::mutex clockMutex;
std::shared_ptr<const QXLClock> clockSlot;

}  // namespace

long qxlNow()
{
    std::shared_ptr<const QXLClock> clock;
    {
        std::lock_guard<std::mutex> guard(clockMutex);
        clock = clockSlot;
    }
    return clock ? (*clock)() : static_cast<long>(time(nullptr));
}

QXLClock setClock(QXLClock clock)
{
    std::shared_ptr<const QXLClock> next = clock ? std::make_shared<const QXLClock>(std::move(clock)) : nullptr;
    std::lock_guard<std::mutex> guard(clockMutex);
    std::shared_ptr<const QXLClock> previous = clockSlot;
    clockSlot = next;
    return previous ? *previous : QXLClock();
}

void QXLTimeoutHandlerPrototype::set(long period, long start)
{
    m_period = static_cast<unsigned int>(period);
    if (start != 0) {
        m_start = start;
        m_next = start;
    } else {
        m_next = qxlNow() + period;
    }
}

QXLEventLoopPrototype::~QXLEventLoopPrototype()
{
    stop();
}

void QXLEventLoopPrototype::addHandler(const QXLTimeoutHandlerSP& handler)
{
    if (!handler)
        return;
    // A once-handler without a start runs as soon as the loop gets to it, in
    // the order of addition: the clock has no say, so a clock stepped back
    // cannot reorder what was queued (events handed to the loop rely on it).
    bool immediate = false;
    if (handler->getNext() == 0) {
        long start = handler->getStart();
        immediate = start == 0 && handler->getPeriod() == 0;
        handler->setNext(start != 0 ? start : qxlNow() + handler->getPeriod());
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        eraseEntry(handler.get());
        pushEntry(Entry{handler, m_order++, immediate});
    }
    // After the lock is let go: woken under it, the loop would only wait for
    // it again (each event handed to the loop woke it twice).
    m_changed.notify_all();
}

void QXLEventLoopPrototype::pushEntry(Entry entry)
{
    QXLTimeoutHandlerPrototype* key = entry.handler.get();
    std::list<Entry>& list = entry.immediate ? m_immediate : m_timed;
    list.push_back(std::move(entry));
    m_where[key] = std::prev(list.end());
}

bool QXLEventLoopPrototype::eraseEntry(QXLTimeoutHandlerPrototype* handler)
{
    auto found = m_where.find(handler);
    if (found == m_where.end())
        return false;
    std::list<Entry>::iterator it = found->second;
    m_where.erase(found);
    (it->immediate ? m_immediate : m_timed).erase(it);
    return true;
}

int QXLEventLoopPrototype::delHandler(const QXLTimeoutHandlerSP& handler)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    bool found = handler && eraseEntry(handler.get());
    if (handler && m_running == handler.get()) {
        found = true;
        m_removedWhileRunning = true;
        if (m_runner != std::this_thread::get_id())
            m_changed.wait(lock, [&] { return m_running != handler.get(); });
    }
    return found ? 0 : -1;
}

size_t QXLEventLoopPrototype::handlerCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_where.size() + (m_running != nullptr && !m_removedWhileRunning ? 1 : 0);
}

QXLEventLoopPrototype::Entry* QXLEventLoopPrototype::dueEntry(long now)
{
    // The earliest due timer by due time, then order of addition.
    Entry* best = nullptr;
    for (Entry& entry : m_timed) {
        long next = entry.handler->getNext();
        if (next > now)
            continue;
        if (best == nullptr || next < best->handler->getNext() ||
            (next == best->handler->getNext() && entry.order < best->order))
            best = &entry;
    }
    // The earliest added immediate entry goes first unless that timer was added before it.
    Entry* first = m_immediate.empty() ? nullptr : &m_immediate.front();
    if (first != nullptr && (best == nullptr || first->order < best->order))
        return first;
    return best;
}

// The earliest due time of the timers, 0 when there is none. Immediate entries
// are always due, so the loop only waits when there is none of them.
long QXLEventLoopPrototype::nextDue() const
{
    long earliest = 0;
    for (const Entry& entry : m_timed) {
        long next = entry.handler->getNext();
        if (earliest == 0 || next < earliest)
            earliest = next;
    }
    return earliest;
}

// Runs the earliest due handler, unlocked; false when none is due.
bool QXLEventLoopPrototype::runOne(std::unique_lock<std::mutex>& lock)
{
    m_changed.wait(lock, [&] { return m_running == nullptr; });
    long now = qxlNow();
    Entry* entry = dueEntry(now);
    if (entry == nullptr)
        return false;
    QXLTimeoutHandlerSP handler = entry->handler;
    eraseEntry(handler.get());
    long due = handler->getNext();
    m_running = handler.get();
    m_runner = std::this_thread::get_id();
    m_removedWhileRunning = false;
    lock.unlock();
    try {
        handler->timeoutEvent(now, static_cast<unsigned int>(now - due));
    } catch (const std::exception& e) {
        QXL_LOG("QXL").put(LOG_ERROR, "A timer handler failed: %s", e.what());
    } catch (...) {
        QXL_LOG("QXL").put(LOG_ERROR, "A timer handler failed");
    }
    lock.lock();
    const bool readded = m_where.count(handler.get()) != 0;
    if (!readded && !m_removedWhileRunning) {
        long next = handler->getNext();
        unsigned int period = handler->getPeriod();
        if (next != due) {
            pushEntry(Entry{handler, m_order++, false});  // set() during the run
        } else if (period != 0) {
            next = due + period;
            handler->setNext(next > now ? next : now + period);
            pushEntry(Entry{handler, m_order++, false});
        }
    }
    m_running = nullptr;
    m_runner = std::thread::id();
    m_changed.notify_all();
    // The loop's reference goes here, unlocked: a handler's destructor may use the loop.
    lock.unlock();
    handler.reset();
    lock.lock();
    return true;
}

int QXLEventLoopPrototype::runDue()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int ran = 0;
    while (runOne(lock))
        ++ran;
    return ran;
}

void QXLEventLoopPrototype::start()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_thread = std::thread([this] { threadMain(); });
}

void QXLEventLoopPrototype::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void QXLEventLoopPrototype::threadMain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (runOne(lock))
            continue;
        // Wake when a handler is added or removed, or at the next due time; at
        // least once a second, so that a replaced clock is followed.
        long next = nextDue();
        long wait = next == 0 ? 1 : next - qxlNow();
        if (wait > 1)
            wait = 1;
        if (wait > 0)
            m_changed.wait_for(lock, std::chrono::seconds(wait));
    }
}

}  // namespace QXL
