// The connections of the agent's Unix socket by serial number (events name
// connections by serial, never by address), and their places: at most
// `clients` connections hold one at once. A client past it is refused, once
// a connection that stalled was closed if one had (QXLAgentLocalBounds.h:
// STALLED_CLIENT_TIME); refusals less than a second apart are one burst,
// whose first and end are logged once. A client that left lets go of its
// place at once, though its connection stays until its running requests end.
#pragma once

#include "QXLAgentLocalConnection.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace QXLAgent {
namespace local {

class ConnectionTable {
public:
    void start(size_t clients);
    size_t bound() const { return m_clients; }

    enum class Taken { Yes, Full, Stopping };
    // Gives c a serial number and a place. burstEnded: this ends a burst of
    // refusals, of refusedBefore clients.
    Taken take(const ConnectionSP& c, bool& burstEnded, size_t& refusedBefore);
    ConnectionSP find(uint64_t serial) const;
    // Removes c: true when accepting paused and should go on.
    bool remove(Connection& c);
    // c left: its place is free for a new client.
    void letGoPlace(Connection& c);
    std::vector<ConnectionSP> all() const;
    // No client is taken from now on.
    void stop();
    void clear();

    // What a stalled connection holds, for which it is closed.
    enum class Holding {
        Place,         // a place: nothing of it open, or a frame begun
        ArrivingRoom,  // the room of a frame larger than a read
    };
    // The connections that have held it for `after` ms or more (coarse
    // clock) without a whole frame, nobody reading them: the longest first.
    std::vector<ConnectionSP> stalled(Holding what, int64_t now, int64_t after) const;

    enum class Refusal { None, Full, OutOfDescriptors };
    // Counts `clients` refused clients in their burst: true when this is
    // the first of the burst (or of a new reason); open: the connections held.
    bool noteRefused(Refusal why, size_t clients, size_t& open);
    // A stalled connection was closed: true for the first of a burst.
    bool noteClosed(Holding what);

    // Accepting pauses (out of descriptors) until a connection is removed or resume() is called.
    void pauseAccepting();
    // True when accepting paused and should go on now.
    bool resumeAccepting();

private:
    mutable SpinningMutex m_mutex;  // guards what follows and the connections' placeFreed
    std::unordered_map<uint64_t, ConnectionSP> m_connections;
    uint64_t m_nextSerial = 1;
    size_t m_clients = 0;
    size_t m_placesFreed = 0;  // connections still here whose place is free
    bool m_stopping = false;
    // New clients are refused: why, and how many in this burst (it ends
    // when a client is taken REFUSAL_QUIET_MS or more after the last).
    Refusal m_refusing = Refusal::None;
    size_t m_refused = 0;
    int64_t m_lastRefusal = 0;
    bool m_acceptPaused = false;  // the listening socket waits unarmed
    std::atomic<int64_t> m_lastPlaceClosed{-1}, m_lastRoomClosed{-1};
};

}  // namespace local
}  // namespace QXLAgent
