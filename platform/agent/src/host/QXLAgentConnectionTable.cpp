// The connection table of the agent's Unix socket (QXLAgentConnectionTable.h).
#include "QXLAgentConnectionTable.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace QXLAgent {
namespace local {

// Only the bound and the stopping flag are reset, so connections, serial numbers and refusal
// counts from before a stop stay as they were.
void ConnectionTable::start(size_t clients) {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    m_clients = clients;
    m_stopping = false;
}

ConnectionTable::Taken ConnectionTable::take(const ConnectionSP& c, bool& burstEnded, size_t& refusedBefore) {
    burstEnded = false;
    refusedBefore = 0;
    std::lock_guard<SpinningMutex> lock(m_mutex);
    if (m_stopping)
        return Taken::Stopping;
    // Held places are connections still here minus those whose client left: with 5 connections, 2
    // freed and a bound of 3, 3 ≥ 3 gives Full; a bound of 0 refuses everyone.
    if (m_connections.size() - m_placesFreed >= m_clients)
        return Taken::Full;
    // Serials start at 1 and grow under the lock, so the emplace never meets an existing key.
    c->serial = m_nextSerial++;
    c->since = coarseNowMs();
    m_connections.emplace(c->serial, c);
    // A client taken less than REFUSAL_QUIET_MS after the last refusal leaves the burst open, so
    // its count keeps growing.
    if (m_refusing != Refusal::None && c->since - m_lastRefusal >= REFUSAL_QUIET_MS) {
        burstEnded = true;
        refusedBefore = m_refused;
        m_refusing = Refusal::None;
        m_refused = 0;
    }
    return Taken::Yes;
}

ConnectionSP ConnectionTable::find(uint64_t serial) const {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    auto it = m_connections.find(serial);
    return it == m_connections.end() ? ConnectionSP() : it->second;
}

bool ConnectionTable::remove(Connection& c) {
    ConnectionSP last;  // freed once the lock is let go
    std::lock_guard<SpinningMutex> lock(m_mutex);
    auto it = m_connections.find(c.serial);
    if (it != m_connections.end()) {
        last = std::move(it->second);
        m_connections.erase(it);
        // placeFreed is read under the table's lock, which guards it, so m_placesFreed only counts
        // connections still in the map.
        if (c.placeFreed)
            --m_placesFreed;
    }
    // Removing frees a place, so paused accepting may go on; the flag is cleared even while
    // stopping, so only one caller sees true.
    const bool resume = m_acceptPaused && !m_stopping;
    m_acceptPaused = false;
    return resume;
}

void ConnectionTable::letGoPlace(Connection& c) {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    // Skipping one already freed or already removed keeps each connection counted at most once,
    // and only while remove() can still subtract it.
    if (c.placeFreed || m_connections.count(c.serial) == 0)
        return;
    c.placeFreed = true;
    ++m_placesFreed;
}

std::vector<ConnectionSP> ConnectionTable::all() const {
    std::vector<ConnectionSP> connections;
    std::lock_guard<SpinningMutex> lock(m_mutex);
    // Copies the shared pointers under the lock, so callers iterate without holding it.
    connections.reserve(m_connections.size());
    for (const auto& entry : m_connections)
        connections.push_back(entry.second);
    return connections;
}

void ConnectionTable::stop() {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    m_stopping = true;
}

void ConnectionTable::clear() {
    std::unordered_map<uint64_t, ConnectionSP> connections;  // freed once the lock is let go
    std::lock_guard<SpinningMutex> lock(m_mutex);
    connections.swap(m_connections);
    // Serials are not reset, so they stay unique across a clear.
    m_placesFreed = 0;
}

std::vector<ConnectionSP> ConnectionTable::stalled(Holding what, int64_t now, int64_t after) const {
    std::vector<std::pair<int64_t, ConnectionSP>> found;
    // Iterates a copy, so the table's lock is never held while a connection's own lock is taken.
    for (ConnectionSP& c : all()) {
        const int64_t since = c->since.load();
        // With now 10000, since 4000 and after 5000, 6000 ≥ 5000 and the connection is looked at.
        if (now - since < after)
            continue;
        // Its reader's fields are read only while nobody reads it: the last
        // reader let go of them under this lock.
        std::lock_guard<SpinningMutex> lock(c->mutex);
        if (c->reading || c->readEnded || c->left || c->paused || c->pausedForBytes)
            continue;
        // A place is held when no request is in flight or a frame has bytes pending; room is held
        // while bytes are charged.
        const bool holds =
            what == Holding::Place ? c->inFlight == 0 || c->in.pending() > 0 : c->charged > 0;
        if (holds)
            found.emplace_back(since, std::move(c));
    }
    // The coarse clock gives many the same time: those taken first come first.
    std::sort(found.begin(), found.end(),
              [](const std::pair<int64_t, ConnectionSP>& a, const std::pair<int64_t, ConnectionSP>& b) {
                  // Serials grow in take order, so equal times keep the order in which connections
                  // were taken.
                  return a.first != b.first ? a.first < b.first : a.second->serial < b.second->serial;
              });
    std::vector<ConnectionSP> oldestFirst;
    for (auto& entry : found)
        oldestFirst.push_back(std::move(entry.second));
    return oldestFirst;
}

bool ConnectionTable::noteRefused(Refusal why, size_t clients, size_t& open) {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    // A change of reason, such as Full to OutOfDescriptors, also counts as a first, though
    // m_refused keeps adding across it.
    const bool first = m_refusing != why;
    m_refusing = why;
    m_refused += clients;
    m_lastRefusal = coarseNowMs();
    // Uses the same count of held places as take().
    open = m_connections.size() - m_placesFreed;
    return first;
}

bool ConnectionTable::noteClosed(Holding what) {
    // Takes no table lock: each kind's last time is an atomic handed to firstOfBurst.
    return firstOfBurst(what == Holding::Place ? m_lastPlaceClosed : m_lastRoomClosed, coarseNowMs());
}

void ConnectionTable::pauseAccepting() {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    m_acceptPaused = true;
}

bool ConnectionTable::resumeAccepting() {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    const bool resume = m_acceptPaused && !m_stopping;
    m_acceptPaused = false;
    return resume;
}

}  // namespace local
}  // namespace QXLAgent
