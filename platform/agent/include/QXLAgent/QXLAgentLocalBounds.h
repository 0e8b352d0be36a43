// Every bound the agent keeps on what its local clients (the Unix socket)
// can make it hold: connections, workers, requests, bytes and time. The
// serving core takes each of them from QXLAgentLocalBounds, made once when it
// starts; docs/agent-host.md (section 1, "What clients can make the agent
// hold") quotes this file.
//
// Sizes are in frames of the largest size: the message text limit when the
// agent started (64 MiB) and the frame's 5-byte header. What paces the work
// without bounding what is held (READ_TURN, ACCEPT_TURN, ACCEPT_PAUSE_MS,
// NOTICE_DELAY) stays with the code it paces.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace QXLAgent {

// Local clients connected at once when the options name no bound; never more
// than a quarter of the descriptor limit (each connection takes two).
const size_t DEFAULT_MAX_CLIENTS = 1024;

// What one read takes from a connection, and the room each connection reads
// into: a frame up to this size comes in it, a larger one gets room of its
// own size once its header came (counted in ARRIVING_FRAMES_BOUND).
const size_t CLIENT_READ_ROOM = 65536;

// Requests of one connection read and not answered yet (waiting or running),
// from which on the connection is read no further until one of them ends.
const int CLIENT_REQUESTS_BOUND = 64;

// The room of frames larger than CLIENT_READ_ROOM still arriving, of all
// connections together, in largest frames. A client whose frame would pass
// it (once stalled connections were closed) is read no further until a
// frame arriving was taken.
const size_t ARRIVING_FRAMES_BOUND = 4;

// The texts of requests read and not started yet. One connection holds at
// most one largest text of them; all connections together at most this many
// largest texts beyond CLIENT_READ_ROOM each. A connection whose next
// request does not fit is read no further (what it sends stays in its
// socket) until some of them started.
const size_t WAITING_FRAMES_BOUND = 4;

// Frames written to a client that its socket did not take yet. Past
// CLIENT_OUTPUT_BOUND a client counts as one that stopped reading: progress
// notices for it are dropped and its next answer drops it. All clients
// together hold at most OUTPUT_FRAMES_BOUND largest frames: past it the
// client that holds most is dropped, then the next, until they fit.
const size_t CLIENT_OUTPUT_BOUND = size_t(16) << 20;
const size_t OUTPUT_FRAMES_BOUND = 2;

// The progress notices of a running request that wait to leave with its
// answer: at this many bytes they are written at once.
const size_t NOTICE_HOLD_BOUND = 64 * 1024;

// A connection that has sent no whole frame for this long while it holds a
// place (nothing of it open, or a frame begun) or the room of a frame still
// arriving is closed when a new client finds every place taken, or when a
// frame finds the arriving room taken: the one that has waited longest
// first.
const std::chrono::seconds STALLED_CLIENT_TIME(10);

struct QXLAgentLocalBounds {
    int workers = 0;            // requests served at once
    int clientWorkers = 0;      // of them, requests of one connection: half
    int clientRequests = 0;     // CLIENT_REQUESTS_BOUND
    size_t clients = 0;         // connections open at once
    size_t frame = 0;           // the largest frame: the text limit and the header
    size_t readRoom = 0;        // CLIENT_READ_ROOM, each connection's
    size_t arrivingBytes = 0;   // ARRIVING_FRAMES_BOUND largest frames, all connections
    size_t clientWaitingBytes = 0;  // one largest text, one connection
    size_t waitingBytes = 0;    // WAITING_FRAMES_BOUND largest texts, all connections (beyond readRoom each)
    size_t clientOutputBytes = 0;   // CLIENT_OUTPUT_BOUND
    size_t outputBytes = 0;     // OUTPUT_FRAMES_BOUND largest frames, all connections
    std::chrono::milliseconds stalledAfter{0};  // STALLED_CLIENT_TIME

    // The bounds of a server with `workers` workers (as it runs them),
    // maxClients connections (0: DEFAULT_MAX_CLIENTS), texts of at most
    // textLimit bytes, and the process's descriptor limit (0: none).
    static QXLAgentLocalBounds of(int workers, size_t maxClients, size_t textLimit, size_t descriptorLimit) {
        const size_t header = 5;  // FRAME_HEADER_SIZE
        QXLAgentLocalBounds b;
        b.workers = workers;
        b.clientWorkers = std::max(1, workers / 2);
        b.clientRequests = CLIENT_REQUESTS_BOUND;
        b.clients = maxClients > 0 ? maxClients : DEFAULT_MAX_CLIENTS;
        if (descriptorLimit > 0)
            b.clients = std::min(b.clients, std::max(size_t(1), descriptorLimit / 4));
        b.frame = textLimit + header;
        b.readRoom = CLIENT_READ_ROOM;
        b.arrivingBytes = ARRIVING_FRAMES_BOUND * b.frame;
        b.clientWaitingBytes = textLimit;
        b.waitingBytes = WAITING_FRAMES_BOUND * textLimit;
        b.clientOutputBytes = CLIENT_OUTPUT_BOUND;
        b.outputBytes = OUTPUT_FRAMES_BOUND * b.frame;
        b.stalledAfter = STALLED_CLIENT_TIME;
        return b;
    }
};

}  // namespace QXLAgent
