// The bytes local clients make the agent hold, counted against the bounds
// of QXLAgentLocalBounds: the room of frames still arriving, the texts of
// requests read and not started, and the frames written that clients did
// not take yet. Each count is an atomic of its own, touched only by what
// passes a bound: a client of small requests that reads its answers
// changes none of the shared counts.
#pragma once

#include "QXLAgentLocalConnection.h"

#include <QXLAgent/QXLAgentLocalBounds.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QXLAgent {
namespace local {

class ByteBudgets {
public:
    void start(const QXLAgentLocalBounds& bounds);

    // ---- frames still arriving ----

    // Counts the room c's buffer reads into (room over the read room is that
    // of a larger frame) or lets go of what it no longer holds: false when
    // that would pass the bound. The caller is c's reader, or c is read no
    // more and the caller holds its state lock.
    bool charge(Connection& c, size_t room);
    size_t arrivingBound() const { return m_bounds.arrivingBytes; }
    // Whether charge(c, room) would succeed now.
    bool roomFits(const Connection& c, size_t room) const;
    // A frame waits for the room: true for the first of a burst.
    bool noteFrameWaits();

    // ---- requests read and not started ----

    // Whether a request of `size` bytes would fit c's share and the bound of
    // all connections now.
    bool fitsWaiting(const Connection& c, size_t size) const;
    // Counts a request of c read: false (nothing counted) when it does not fit.
    bool takeWaiting(Connection& c, size_t size);
    // Counts it whatever the bounds (the server stopped: it is refused at once).
    void addWaiting(Connection& c, size_t size);
    // A request of c started, or will never start: true when connections
    // read no further for these budgets should be read on (wakePaused()).
    bool releaseWaiting(Connection& c, size_t size);
    // c is read no further until requests started (its pausedForBytes is set).
    void pause(const ConnectionSP& c);
    // c is read no more at all.
    void forget(const Connection& c);
    // The connections paused, in the order they paused, listed no more.
    std::vector<ConnectionSP> takePaused();
    bool anyPaused() const { return m_pausedCount.load() > 0; }

    // ---- output not written yet ----

    // bytes of c's frames wait for its socket, or left (written, or dropped).
    // The caller holds c.sendMutex.
    void queued(Connection& c, size_t bytes);
    void written(Connection& c, size_t bytes);
    bool outputOver() const { return m_output.load() > m_bounds.outputBytes; }
    size_t outputBytes() const { return m_output.load(); }
    // Of these connections, the one that holds the most output, counting of
    // `sender` what it held before its last `justQueued` bytes; the sender
    // itself when nobody else holds any. Null when nobody holds any.
    static ConnectionSP largestHolder(const std::vector<ConnectionSP>& connections, const Connection& sender,
                                      size_t justQueued);
    // A client was dropped for the output bound: true for the first of a burst.
    bool noteOutputDrop();

private:
    // What c's waiting texts hold beyond its read room, the part counted
    // against the bound of all connections.
    size_t overRoom(size_t bytes) const { return bytes > m_bounds.readRoom ? bytes - m_bounds.readRoom : 0; }
    // Adds bytes to c's waiting bytes (or takes them away), and what that
    // changes to the shared count, which it returns.
    int64_t adjustWaiting(Connection& c, size_t bytes, bool add);

    QXLAgentLocalBounds m_bounds;
    std::atomic<size_t> m_arriving{0};
    std::atomic<int64_t> m_waiting{0};  // sum of overRoom() of every connection's waiting bytes
    std::atomic<size_t> m_output{0};

    std::mutex m_pausedMutex;  // guards m_paused
    std::vector<ConnectionSP> m_paused;
    std::atomic<size_t> m_pausedCount{0};

    std::atomic<int64_t> m_lastFrameWait{-1}, m_lastOutputDrop{-1};
};

}  // namespace local
}  // namespace QXLAgent
