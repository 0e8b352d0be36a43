// A client's connection to the agent's Unix socket, as the parts of the
// serving core share it (QXLAgentLocalServer.cpp says how they work
// together): its fields are grouped by who may touch them, and each part
// keeps to its own.
#pragma once

#include <QXLAgent/QXLAgentWire.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace QXLAgent {
namespace local {

// A lock held briefly by threads that mostly run: the scheduler's (taken
// three times a request for a few dozen instructions: the connection's
// look-up, the queue, the end of serving) and each connection's two. A
// thread that finds it held spins a little first (glibc's adaptive mutex)
// instead of sleeping on a futex and being woken at once, two system calls
// and a context switch each.
class SpinningMutex {
public:
    SpinningMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~SpinningMutex() { pthread_mutex_destroy(&m_mutex); }
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Milliseconds of the coarse monotonic clock (a few ms of resolution, read
// without a system call): when connections began what they do now.
inline int64_t coarseNowMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Refusals (and closings) less than this apart are one burst, logged once.
const int64_t REFUSAL_QUIET_MS = 1000;

// True for the first of a burst: `last` (-1 at first) was set at least
// REFUSAL_QUIET_MS before now, which it becomes.
inline bool firstOfBurst(std::atomic<int64_t>& last, int64_t now) {
    const int64_t before = last.exchange(now);
    return before < 0 || now - before >= REFUSAL_QUIET_MS;
}

struct Connection {
    uint64_t serial = 0;
    int fd = -1;     // reads and writes
    int outFd = -1;  // the same socket, registered for writing while output waits

    // Its reader's: one thread at a time (see `reading`), or whoever finds it
    // read no more (readEnded) and no reader at work, under `mutex`.
    FrameBuffer in;
    size_t charged = 0;  // the room of a frame larger than a read, in the budgets' arriving bytes

    // The connection's state. Never held across a system call, so the reader
    // of the client's next request does not wait for the writer of the last
    // answer: that send wakes the client, and the writer often loses its
    // processor on the way out of it.
    SpinningMutex mutex;  // guards what follows
    bool reading = false;    // a thread reads the connection (claimed in readFrames())
    bool readAgain = false;  // readiness came while it read: it reads again before it lets go
    bool readEnded = false;  // the stream ended or broke: nothing more is read
    bool hungUp = false;     // the client's end was reported: its reader reads to the end of the stream
    bool removed = false;
    int inFlight = 0;        // requests read and not answered yet
    bool paused = false;     // CLIENT_REQUESTS_BOUND are open: read on once one ends
    // Its next request does not fit the waiting budgets, or the room of
    // frames arriving: read on once requests (its own, or any) started, or
    // frames arrived, and it fits. Set under `mutex`, read also without it.
    std::atomic<bool> pausedForBytes{false};
    size_t wanted = 0;  // then: the text size of that request
    size_t droppedRequests = 0;  // of a client that left, before they started
    // The client is gone (its end and ours are shut): nothing more is read
    // and its requests not started yet are dropped. Set under `mutex`, read
    // also under the scheduler's.
    std::atomic<bool> left{false};
    // When it began what it does now (coarseNowMs()): it was taken, sent a
    // whole frame, sent the first bytes of one, or was read on after a pause.
    std::atomic<int64_t> since{0};

    // The scheduler's (under its mutex): its requests waiting for a worker,
    // from waitingFrom on; listed: it is in the line of connections whose
    // requests are taken in turn; running: its requests being served.
    std::vector<std::string> waiting;
    size_t waitingFrom = 0;
    bool listed = false;
    int running = 0;

    // The table's (under its mutex): it left while requests of it still ran,
    // and its place was given up already.
    bool placeFreed = false;

    // The budgets': the bytes of its requests' texts read and not started.
    std::atomic<size_t> waitingBytes{0};

    // Writing: held by a writer for its send, so frames leave whole and in
    // order. Taken after `mutex` when both are held.
    SpinningMutex sendMutex;  // guards what follows
    std::deque<std::string> out;  // frames the socket did not take yet, the first maybe in part
    size_t outOffset = 0;         // of the first, written already
    std::atomic<size_t> outBytes{0};  // not written yet (read without the lock by the budgets)
    bool gone = false;  // nothing more is written: the client left, or was dropped
    size_t droppedNotices = 0;

    ~Connection() {
        if (outFd >= 0)
            ::close(outFd);
        if (fd >= 0)
            ::close(fd);
    }
};
typedef std::shared_ptr<Connection> ConnectionSP;

// A request read from a connection, until a worker serves it.
struct LocalJob {
    ConnectionSP connection;
    std::string text;  // the request's text, decoded by the thread that serves it
};

}  // namespace local
}  // namespace QXLAgent
