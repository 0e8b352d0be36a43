// The byte budgets of the agent's Unix socket (QXLAgentByteBudgets.h).
//
// The waiting texts: each connection counts its own (waitingBytes), and the
// shared count holds what they hold beyond each one's read room. Every
// change of a connection's count is one atomic step, and the shared count
// is changed by what that step moved past the read room, so the shared count
// is always the sum, whatever threads change a connection's at once (its
// reader adds, the threads that start its requests take away).
//
// Pausing: a reader whose request does not fit sets the connection's
// pausedForBytes, lists it, then looks at the budgets again; a thread that
// lets go of bytes looks at the list after. So one of them sees the other,
// and no paused connection waits for room that is free.
#include "QXLAgentByteBudgets.h"

#include <algorithm>

namespace QXLAgent {
namespace local {

void ByteBudgets::start(const QXLAgentLocalBounds& bounds) { m_bounds = bounds; }

bool ByteBudgets::charge(Connection& c, size_t room) {
    const size_t want = room > m_bounds.readRoom ? room : 0;
    if (want <= c.charged) {
        m_arriving -= c.charged - want;
        c.charged = want;
        return true;
    }
    const size_t more = want - c.charged;
    if (m_arriving.fetch_add(more) + more > m_bounds.arrivingBytes) {
        m_arriving -= more;
        return false;
    }
    c.charged = want;
    return true;
}

bool ByteBudgets::roomFits(const Connection& c, size_t room) const {
    return room <= std::max(c.charged, m_bounds.readRoom) ||
           m_arriving.load() + (room - c.charged) <= m_bounds.arrivingBytes;
}

bool ByteBudgets::noteFrameWaits() { return firstOfBurst(m_lastFrameWait, coarseNowMs()); }

int64_t ByteBudgets::adjustWaiting(Connection& c, size_t bytes, bool add) {
    const size_t before = add ? c.waitingBytes.fetch_add(bytes) : c.waitingBytes.fetch_sub(bytes);
    const size_t after = add ? before + bytes : before - bytes;
    const int64_t change = static_cast<int64_t>(overRoom(after)) - static_cast<int64_t>(overRoom(before));
    if (change != 0)
        m_waiting.fetch_add(change);
    return change;
}

bool ByteBudgets::fitsWaiting(const Connection& c, size_t size) const {
    const size_t before = c.waitingBytes.load();
    const size_t after = before + size;
    if (after > m_bounds.clientWaitingBytes)
        return false;
    const int64_t more = static_cast<int64_t>(overRoom(after)) - static_cast<int64_t>(overRoom(before));
    return more == 0 || m_waiting.load() + more <= static_cast<int64_t>(m_bounds.waitingBytes);
}

bool ByteBudgets::takeWaiting(Connection& c, size_t size) {
    const size_t before = c.waitingBytes.fetch_add(size);
    const int64_t more = static_cast<int64_t>(overRoom(before + size)) - static_cast<int64_t>(overRoom(before));
    const int64_t shared = more == 0 ? 0 : m_waiting.fetch_add(more) + more;
    if (before + size <= m_bounds.clientWaitingBytes && shared <= static_cast<int64_t>(m_bounds.waitingBytes))
        return true;
    adjustWaiting(c, size, false);  // given back the same way, so the shared count stays the sum
    return false;
}

void ByteBudgets::addWaiting(Connection& c, size_t size) { adjustWaiting(c, size, true); }

bool ByteBudgets::releaseWaiting(Connection& c, size_t size) {
    const int64_t change = adjustWaiting(c, size, false);
    return m_pausedCount.load() > 0 && (change < 0 || c.pausedForBytes.load());
}

void ByteBudgets::pause(const ConnectionSP& c) {
    std::lock_guard<std::mutex> lock(m_pausedMutex);
    m_paused.push_back(c);
    m_pausedCount = m_paused.size();
}

void ByteBudgets::forget(const Connection& c) {
    if (!c.pausedForBytes.load() && m_pausedCount.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(m_pausedMutex);
    m_paused.erase(std::remove_if(m_paused.begin(), m_paused.end(),
                                  [&c](const ConnectionSP& paused) { return paused.get() == &c; }),
                   m_paused.end());
    m_pausedCount = m_paused.size();
}

std::vector<ConnectionSP> ByteBudgets::takePaused() {
    std::vector<ConnectionSP> paused;
    std::lock_guard<std::mutex> lock(m_pausedMutex);
    paused.swap(m_paused);
    m_pausedCount = 0;
    return paused;
}

void ByteBudgets::queued(Connection& c, size_t bytes) {
    c.outBytes.store(c.outBytes.load() + bytes);
    m_output += bytes;
}

void ByteBudgets::written(Connection& c, size_t bytes) {
    c.outBytes.store(c.outBytes.load() - bytes);
    m_output -= bytes;
}

ConnectionSP ByteBudgets::largestHolder(const std::vector<ConnectionSP>& connections, const Connection& sender,
                                        size_t justQueued) {
    ConnectionSP largest, own;
    size_t most = 0;
    for (const ConnectionSP& c : connections) {
        size_t held = c->outBytes.load();
        if (c.get() == &sender) {
            if (held > 0)
                own = c;
            held = held > justQueued ? held - justQueued : 0;
        }
        if (held > most) {
            most = held;
            largest = c;
        }
    }
    return largest ? largest : own;
}

bool ByteBudgets::noteOutputDrop() { return firstOfBurst(m_lastOutputDrop, coarseNowMs()); }

}  // namespace local
}  // namespace QXLAgent
