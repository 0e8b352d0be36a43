// The serving core on the agent's Unix socket: a pool of threads that all
// wait in one epoll set holding the listening socket and every client
// connection, each connection registered once, edge-triggered. The thread
// that gets a connection's readiness claims the connection's reading (under
// its state lock) and is its only reader until it lets go: it reads until
// the socket has nothing more (at most READ_TURN bytes), cuts what came into
// frames, lets go of the reading (so the next request of the same client is
// read by another thread meanwhile) and serves the first request itself: it
// decodes it, calls the dispatcher and writes the progress notices and the
// answer to the connection itself. No other agent thread stands between a
// request and its answer, and no system call but the read re-arms anything:
// a readiness that comes while another thread reads only tells that reader
// to read again before it lets go. A reader that used up its turn before the
// socket ran dry asks the epoll set to look at the connection again, so the
// rest is read by whichever thread is free.
//
// Writes: every frame to a client goes out under the connection's send mutex, by
// the thread that has it (the worker for its answer, any thread for a
// progress notice), with a non-blocking send. A request's progress notices
// wait (framed, in its Progress) to leave in the same send as its answer, so
// that its client is woken once; those still there NOTICE_DELAY after the
// first of them was reported are written by the notice flusher, a thread of
// its own, so a request that blocks still shows its progress. What the
// client's socket does not take waits in the connection's output queue,
// which a pool thread writes on when the socket can take more (a dup of the
// descriptor is registered for writing, one-shot, while output waits). So a
// client that stops reading never blocks a thread. Once CLIENT_OUTPUT_BOUND
// bytes wait, the client counts as one that stopped reading: progress
// notices for it are dropped, and an answer for it drops the connection.
//
// At most `workers` requests are served at once; the pool has one thread
// more, so that someone reads even then. Requests read while every worker is
// busy, or read together with the one a thread serves, wait with their
// connection, and the connections with waiting requests wait in line: a
// thread that finishes takes the first request of the first connection,
// which goes to the back of the line while it has more, so one client's
// many requests do not keep the others waiting. An idle thread is woken (an
// eventfd, armed one-shot) while requests wait and a worker is free. A
// connection with CLIENT_REQUESTS_BOUND requests open (waiting or running)
// is read no further (its frames stay in its buffer or socket) until one of
// them ends; the thread that ends it reads on. A frame larger than a read
// gets room of its own size once its header came; such rooms of all
// connections together hold at most ARRIVING_FRAMES_BOUND largest frames,
// and a client whose frame would pass that is refused.
//
// A connection whose client closed it (or broke the stream) is read no more;
// it is closed once its requests were answered and its output written. A
// client that is gone (both ends shut, or broken: EPOLLHUP, EPOLLERR) is
// sent nothing more, and its requests that wait are dropped; it is closed
// once those that run have ended. Only the reader, or the thread that finished
// the connection's last request, removes it, so no event of a removed
// connection is ever served: events name connections by a serial number,
// never by address. The client's end may come in the same readiness as its
// last bytes (a client that half-closes after its requests, or ends inside a
// frame): a readiness that reports the end (EPOLLRDHUP, EPOLLHUP, EPOLLERR)
// marks the connection, and its reader then reads on past a short read until
// the socket says the stream is over, so the end is never taken for "nothing
// more for now". A well-behaved client costs no read more than before.
//
// At most maxClients connections are open at once (each holds two
// descriptors): a client past it is accepted, sent an ANSWER_BUSY answer and
// closed, and the log says so once per burst. A server out of descriptors
// takes a waiting client with a descriptor it keeps spare for this and
// refuses it the same way; without one, it stops accepting until a
// connection closes or ACCEPT_PAUSE_MS passed, so it never spins on a
// listening socket it cannot take from.
#include "QXLAgentHostShared.h"
#include "QXLAgentLocalServer.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace QXLAgent {

namespace {

// Keys of the epoll set: the fixed descriptors, then each connection's
// serial number shifted left by three, plus 1 for its writing registration.
const uint64_t KEY_LISTEN = 1;
const uint64_t KEY_STOP = 2;
const uint64_t KEY_JOBS = 3;
const uint64_t KEY_RESUME = 4;
const int KEY_SHIFT = 3;

// One recv(), and what one thread reads from one connection before it lets
// the others have their turn.
const size_t READ_CHUNK = 65536;
const size_t READ_TURN = size_t(1) << 20;
// A request's progress notices wait to leave in one write with its answer,
// so that a request that reports as it goes wakes its client once, not once
// a notice: at most this long after the first of them was reported (the
// notice flusher looks every half of it), and at most this many bytes of
// them. A client so sees a notice at most 3 ms late.
const std::chrono::microseconds NOTICE_DELAY(2000);
const size_t NOTICE_HOLD_BOUND = 64 * 1024;
// How long the notice flusher keeps looking, every half NOTICE_DELAY, after
// the last notice was held, before it sleeps until one is held again (a
// wake of a sleeping thread per request would cost what holding saves).
const std::chrono::milliseconds NOTICE_LINGER(200);
// Connections one thread accepts before it arms the listening socket again.
const int ACCEPT_TURN = 64;
// Local clients connected at once when the options name no bound.
const size_t DEFAULT_MAX_CLIENTS = 1024;
// Refusals of clients less than this apart are one burst, logged once.
const std::chrono::milliseconds REFUSAL_QUIET(1000);
// How long accepting pauses when the server is out of descriptors and has
// no spare one to refuse a client with (a connection that closes ends it
// sooner).
const long ACCEPT_PAUSE_MS = 100;
// The socket's name in the private folder it is bound in before it is
// linked at its path (scripts/agent-serves knows it).
const char* const STAGED_NAME = "s";

// True when something accepts connections on the Unix socket at path.
bool socketIsLive(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return live;
}

// Makes sure binding at path replaces nothing but a stale socket file, which
// is removed when removeStale is set.
int checkSocketPath(const std::string& path, bool removeStale) {
    if (path.empty() || path.size() >= sizeof(sockaddr_un().sun_path)) {
        QXL::setErrorMessage("The socket path '%s' is empty or longer than %zu characters", path.c_str(),
                             sizeof(sockaddr_un().sun_path) - 1);
        return -1;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    if (!S_ISSOCK(st.st_mode)) {
        QXL::setErrorMessage("The socket path '%s' is taken by a file that is not a socket", path.c_str());
        return -1;
    }
    if (socketIsLive(path)) {
        QXL::setErrorMessage("Another agent serves the socket '%s'", path.c_str());
        return -1;
    }
    if (removeStale)
        ::unlink(path.c_str());
    return 0;
}

// A lock held briefly by threads that mostly run: the pool's (taken three
// times a request for a few dozen instructions: the connection's look-up,
// the queue, the end of serving) and each connection's two. A thread that
// finds it held spins a little first (glibc's adaptive mutex) instead of
// sleeping on a futex and being woken at once, two system calls and a
// context switch each.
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

struct Connection {
    uint64_t serial = 0;
    int fd = -1;     // reads and writes
    int outFd = -1;  // the same socket, registered for writing while output waits
    FrameBuffer in;  // its reader's: one thread at a time

    // The connection's state. Never held across a system call, so the reader
    // of the client's next request does not wait for the writer of the last
    // answer: that send wakes the client, and the writer often loses its
    // processor on the way out of it.
    SpinningMutex mutex;  // guards what follows
    bool reading = false;    // a thread reads the connection (claimed in readable())
    bool readAgain = false;  // readiness came while it read: it reads again before it lets go
    bool readEnded = false;  // the stream ended or broke: nothing more is read
    bool hungUp = false;     // the client's end was reported: its reader reads to the end of the stream
    bool removed = false;
    int inFlight = 0;  // requests read and not answered yet
    bool paused = false;  // CLIENT_REQUESTS_BOUND are open: read on once one ends
    size_t droppedRequests = 0;  // of a client that left, before they started
    // The client is gone (its end and ours are shut): nothing more is read
    // and its requests not started yet are dropped. Set under `mutex`, read
    // also under the pool's.
    std::atomic<bool> left{false};

    // Its reader's: the room of a frame larger than READ_CHUNK, counted in
    // the pool's `arriving`.
    size_t charged = 0;

    // Its requests waiting for a worker (guarded by the pool's mutex), from
    // waitingFrom on; listed: it is in the pool's `ready`.
    std::vector<std::string> waiting;
    size_t waitingFrom = 0;
    bool listed = false;

    // Writing: held by a writer for its send, so frames leave whole and in
    // order. Taken after `mutex` when both are held.
    SpinningMutex sendMutex;  // guards what follows
    std::deque<std::string> out;  // frames the socket did not take yet, the first maybe in part
    size_t outOffset = 0;         // of the first, written already
    size_t outBytes = 0;          // not written yet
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

struct LocalJob {
    ConnectionSP connection;
    std::string text;  // the request's text, decoded by the thread that serves it
};

// Progress of one request: open until its answer is sent. Its notices wait
// here, framed, until they leave together: with the answer, or at once when
// NOTICE_HOLD_BOUND bytes wait, or when the first of them has waited
// NOTICE_DELAY (the notice flusher writes them then).
struct Progress {
    std::mutex mutex;  // held while the notices are written, so they leave in order
    bool answered = false;
    std::weak_ptr<Connection> to;
    std::string held;  // notices not written yet, each with its frame header
    size_t heldCount = 0;
};
typedef std::shared_ptr<Progress> ProgressSP;

}  // namespace

int QXLAgentLocalServer::checkSocket(const std::string& path) { return checkSocketPath(path, false); }

struct QXLAgentLocalServer::Impl {
    std::shared_ptr<QXLAgentDispatcher> dispatcher;
    QXLAgentServerOptions options;

    int listenFd = -1;
    int epollFd = -1;
    int stopFd = -1;  // level-triggered: once signalled, every thread ends
    int jobsFd = -1;  // always readable; armed one-shot, it wakes one thread for the queue
    int resumeFd = -1;  // a timer, armed one-shot: the end of a pause in accepting
    // Kept to take (and refuse) a client when the process is out of
    // descriptors; used by the accepting thread only (the listening socket
    // is armed one-shot). Atomic as the thread-race checker does not see the
    // epoll set hand the accepting over from one thread to the next.
    std::atomic<int> spareFd{-1};

    mutable SpinningMutex mutex;  // guards what follows
    std::unordered_map<uint64_t, ConnectionSP> connections;
    uint64_t nextSerial = 1;
    // The connections whose requests wait for a worker, in turn: the one
    // served last goes to the back while it has more.
    std::deque<ConnectionSP> ready;
    size_t waitingCount = 0;  // requests waiting in all of them
    int serving = 0;        // threads serving a request
    int capacity = 0;       // the worker count: requests served at once
    bool stopping = false;
    size_t frameLimit = 0;  // the message text limit when the server started
    size_t maxClients = 0;  // connections open at once
    // New clients are refused: why, and how many in this burst (it ends
    // when a client is taken again).
    enum class Refusal { None, Full, OutOfDescriptors };
    Refusal refusing = Refusal::None;
    size_t refused = 0;
    std::chrono::steady_clock::time_point lastRefusal;  // of a client, in this burst
    std::chrono::steady_clock::time_point lastFrameRefusal;  // of a frame past arrivingBound
    bool framesRefused = false;
    bool acceptPaused = false;  // the listening socket waits unarmed for a connection to close, or resumeFd
    // ANSWER_BUSY frames (an answer with an empty id) for a refused client.
    std::string fullFrame, outOfDescriptorsFrame;

    // The room of the frames larger than READ_CHUNK that are still arriving,
    // of all connections: at most arrivingBound, ARRIVING_FRAMES_BOUND frames
    // of the largest size.
    std::atomic<size_t> arriving{0};
    size_t arrivingBound = 0;

    std::vector<std::thread> pool;
    bool started = false;  // a server serves once
    bool running = false;
    std::mutex stopMutex;  // one start() or stop() at a time

    ~Impl() {
        stopFlusher();  // a start() that failed after starting it
        for (int fd : {listenFd, epollFd, stopFd, jobsFd, resumeFd, spareFd.load()})
            if (fd >= 0)
                ::close(fd);
    }

    int arm(int op, int fd, uint64_t key, uint32_t events) {
        epoll_event event;
        std::memset(&event, 0, sizeof(event));
        event.events = events;
        event.data.u64 = key;
        return ::epoll_ctl(epollFd, op, fd, &event);
    }
    // A connection's reading registration: edge-triggered, so a readiness is
    // reported once per arrival and nothing is re-armed per request.
    static const uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLET;
    // Makes the epoll set look at c's socket again: what waits there is
    // reported anew (for a reader whose turn ended before the socket ran dry).
    void rearmRead(const Connection& c) { arm(EPOLL_CTL_MOD, c.fd, c.serial << KEY_SHIFT, READ_EVENTS); }
    void armWrite(const Connection& c) {
        arm(EPOLL_CTL_MOD, c.outFd, (c.serial << KEY_SHIFT) | 1, EPOLLOUT | EPOLLONESHOT);
    }
    void wakeForQueue() { arm(EPOLL_CTL_MOD, jobsFd, KEY_JOBS, EPOLLIN | EPOLLONESHOT); }
    void armListen() { arm(EPOLL_CTL_MOD, listenFd, KEY_LISTEN, EPOLLIN | EPOLLONESHOT); }

    ConnectionSP find(uint64_t serial) {
        std::lock_guard<SpinningMutex> lock(mutex);
        auto it = connections.find(serial);
        return it == connections.end() ? ConnectionSP() : it->second;
    }

    // ---- writing (any thread) ----

    // Marks c gone (caller holds c.sendMutex): its output is dropped, and both
    // directions of its socket are shut, so its reader meets the end.
    static void dropLocked(Connection& c) {
        c.gone = true;
        c.out.clear();
        c.outOffset = 0;
        c.outBytes = 0;
        ::shutdown(c.fd, SHUT_RDWR);
    }

    // Sends to c, in order: `notices` (progress frames, framed already,
    // `noticeCount` of them), then the answer's text if any; in one write when
    // nothing waits before them and the socket takes them, queued otherwise
    // (see the bound above). Frames for a client that left are dropped.
    void send(const ConnectionSP& c, const std::string& notices, size_t noticeCount, const QXLAgentText* answer) {
        char header[FRAME_HEADER_SIZE];
        struct iovec parts[3];
        size_t used = 0;
        if (!notices.empty())
            parts[used++] = {const_cast<char*>(notices.data()), notices.size()};
        if (answer != nullptr) {
            putFrameHeader(FRAME_ANSWER, answer->size, header);
            parts[used++] = {header, FRAME_HEADER_SIZE};
            parts[used++] = {answer->data.get(), answer->size};
        }
        size_t total = 0;
        for (size_t i = 0; i < used; ++i)
            total += parts[i].iov_len;
        if (total == 0)
            return;
        bool waitToWrite = false, dropped = false, overflow = false;
        {
            std::lock_guard<SpinningMutex> lock(c->sendMutex);
            if (c->gone)
                return;
            if (c->out.empty()) {
                struct msghdr message;
                std::memset(&message, 0, sizeof(message));
                message.msg_iov = parts;
                message.msg_iovlen = used;
                ssize_t sent;
                do {
                    sent = ::sendmsg(c->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                } while (sent < 0 && errno == EINTR);
                if (sent == static_cast<ssize_t>(total))
                    return;
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    dropLocked(*c);
                    dropped = true;
                } else {
                    // What the socket did not take waits, whole frames and all.
                    size_t skip = sent < 0 ? 0 : static_cast<size_t>(sent);
                    std::string rest;
                    rest.reserve(total - skip);
                    for (size_t i = 0; i < used; ++i) {
                        const size_t take = std::min(skip, parts[i].iov_len);
                        rest.append(static_cast<const char*>(parts[i].iov_base) + take, parts[i].iov_len - take);
                        skip -= take;
                    }
                    c->outBytes += rest.size();
                    c->out.push_back(std::move(rest));
                    waitToWrite = true;
                }
            } else {
                if (!notices.empty()) {
                    if (c->outBytes >= CLIENT_OUTPUT_BOUND) {
                        c->droppedNotices += noticeCount;
                    } else {
                        c->outBytes += notices.size();
                        c->out.push_back(notices);
                    }
                }
                if (answer != nullptr) {
                    if (c->outBytes < CLIENT_OUTPUT_BOUND) {
                        std::string frame;
                        frame.reserve(FRAME_HEADER_SIZE + answer->size);
                        frame.append(header, FRAME_HEADER_SIZE);
                        frame.append(answer->data.get(), answer->size);
                        c->outBytes += frame.size();
                        c->out.push_back(std::move(frame));
                    } else {
                        dropLocked(*c);
                        dropped = overflow = true;
                    }
                }
            }
        }
        if (waitToWrite)
            armWrite(*c);
        if (overflow)
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Dropped a client that read nothing of %zu bytes of answers and notices",
                             CLIENT_OUTPUT_BOUND);
        if (dropped)
            maybeRemove(c);
    }

    // Writes what notices of p wait (the caller holds p.mutex, so they leave
    // in the order reported and before the answer).
    void writeHeld(Progress& p) {
        if (const ConnectionSP to = p.to.lock())
            send(to, p.held, p.heldCount, nullptr);
        p.held.clear();
        p.heldCount = 0;
    }

    // ---- the notice flusher: writes notices that waited NOTICE_DELAY ----

    typedef std::chrono::steady_clock Clock;
    std::mutex holdMutex;  // guards what follows; taken after a Progress's mutex
    std::condition_variable holdWake;
    // Requests whose first notice waits, by the time it is due (the order they
    // were listed in): a request that was answered since is passed over.
    std::deque<std::pair<Clock::time_point, std::weak_ptr<Progress>>> holding;
    Clock::time_point lastHeld;
    bool flusherAsleep = false;  // it waits until a notice is held
    bool flusherStop = false;
    std::thread flusher;

    // Lists p, whose first notice waits now (the caller holds p.mutex).
    void hold(const ProgressSP& p) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            lastHeld = Clock::now();
            holding.emplace_back(lastHeld + NOTICE_DELAY, p);
            wake = flusherAsleep;
            flusherAsleep = false;
        }
        if (wake)
            holdWake.notify_one();
    }

    void flushNotices() {
        std::unique_lock<std::mutex> lock(holdMutex);
        std::vector<ProgressSP> due;
        while (!flusherStop) {
            const Clock::time_point now = Clock::now();
            while (!holding.empty() && holding.front().first <= now) {
                if (ProgressSP p = holding.front().second.lock())
                    due.push_back(std::move(p));
                holding.pop_front();
            }
            if (!due.empty()) {
                lock.unlock();
                for (const ProgressSP& p : due) {
                    std::lock_guard<std::mutex> guard(p->mutex);
                    if (!p->answered && !p->held.empty())
                        writeHeld(*p);
                }
                due.clear();
                lock.lock();
                continue;
            }
            // Woken at most every half NOTICE_DELAY, however many requests
            // are listed.
            const Clock::time_point next = now + NOTICE_DELAY / 2;
            if (!holding.empty()) {
                holdWake.wait_until(lock, std::max(holding.front().first, next));
            } else if (now - lastHeld < NOTICE_LINGER) {
                holdWake.wait_until(lock, next);
            } else {
                flusherAsleep = true;
                holdWake.wait(lock, [this] { return !flusherAsleep || flusherStop; });
                flusherAsleep = false;
            }
        }
    }

    void startFlusher() {
        flusherStop = false;
        flusher = std::thread([this] { flushNotices(); });
    }

    void stopFlusher() {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            flusherStop = true;
        }
        holdWake.notify_all();
        if (flusher.joinable())
            flusher.join();
        holding.clear();
    }

    // Writes on what waits for c (its socket can take more).
    void flush(const ConnectionSP& c) {
        bool again = false;
        {
            std::lock_guard<SpinningMutex> lock(c->sendMutex);
            while (!c->out.empty()) {
                const std::string& first = c->out.front();
                const ssize_t sent = ::send(c->fd, first.data() + c->outOffset, first.size() - c->outOffset,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        again = true;
                    else
                        dropLocked(*c);
                    break;
                }
                c->outOffset += static_cast<size_t>(sent);
                c->outBytes -= static_cast<size_t>(sent);
                if (c->outOffset == first.size()) {
                    c->out.pop_front();
                    c->outOffset = 0;
                }
            }
        }
        if (again)
            armWrite(*c);
        else
            maybeRemove(c);
    }

    // Removes c once nothing more is read from it, none of its requests is
    // open and its output is written (or it is gone).
    void maybeRemove(const ConnectionSP& c) {
        size_t droppedNotices = 0, droppedRequests = 0;
        {
            std::lock_guard<SpinningMutex> lock(c->mutex);
            if (c->removed || !c->readEnded || c->inFlight > 0)
                return;
            {
                std::lock_guard<SpinningMutex> sending(c->sendMutex);
                if (!c->out.empty() && !c->gone)
                    return;
                droppedNotices = c->droppedNotices;
            }
            c->removed = true;
            droppedRequests = c->droppedRequests;
        }
        // Nobody reads it any more: the room of a frame it held is free.
        arriving -= c->charged;
        c->charged = 0;
        if (droppedNotices > 0)
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "%zu progress notices for a client that did not read were dropped",
                             droppedNotices);
        if (droppedRequests > 0)
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "%zu requests of a client that left were dropped before they started",
                             droppedRequests);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->outFd, nullptr);
        ConnectionSP last;
        bool resume = false;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            auto it = connections.find(c->serial);
            if (it != connections.end()) {
                last = std::move(it->second);
                connections.erase(it);
            }
            resume = acceptPaused && !stopping;
            acceptPaused = false;
        }
        if (resume)
            armListen();
    }

    void sendAnswer(const ConnectionSP& c, const QXLAgentAnswer& answer) {
        const QXLAgentText text = encodeAnswer(answer);
        send(c, std::string(), 0, &text);
    }

    // The answer of something that never reaches a dispatcher.
    void refuse(const ConnectionSP& c, const std::string& id, int code, const std::string& text) {
        QXLAgentAnswer answer;
        answer.id = id;
        answer.fail(code, text);
        sendAnswer(c, answer);
    }

    // `count` requests of c ended (answered, refused or dropped). A
    // connection whose reading waited for that reads on.
    void finished(const ConnectionSP& c, int count = 1) {
        bool resume = false;
        {
            std::lock_guard<SpinningMutex> lock(c->mutex);
            c->inFlight -= count;
            if (c->paused && c->inFlight < CLIENT_REQUESTS_BOUND) {
                c->paused = false;
                resume = !c->readEnded;
            }
        }
        if (resume)
            readOn(c);
        maybeRemove(c);
    }

    void refuseUnstarted(const LocalJob& job) {
        QXLAgentRequest request;
        refuse(job.connection, decode(job.text, request) == 0 ? request.id : std::string(), ANSWER_SHUTTING_DOWN,
               "The agent is shutting down");
        finished(job.connection);
    }

    // Requests of c that will not start: its client left.
    void dropUnstarted(const ConnectionSP& c, size_t count) {
        {
            std::lock_guard<SpinningMutex> lock(c->mutex);
            c->droppedRequests += count;
        }
        finished(c, static_cast<int>(count));
    }

    // c's client is gone (both ends of its socket are shut, or it broke):
    // nothing more is read from it, nothing more is written to it, and its
    // requests that wait for a worker are dropped. Those that run go on to
    // their end (an operator has no way to stop them).
    void clientLeft(const ConnectionSP& c) {
        bool ended = false;
        {
            std::lock_guard<SpinningMutex> lock(c->mutex);
            if (c->left)
                return;
            c->left = true;
            c->paused = false;
            // A reader at work ends by itself (readFrames()).
            if (!c->reading && !c->readEnded)
                c->readEnded = ended = true;
        }
        size_t dropped = 0;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            dropped = c->waiting.size() - c->waitingFrom;
            waitingCount -= dropped;
            std::vector<std::string>().swap(c->waiting);
            c->waitingFrom = 0;
            if (c->listed) {
                ready.erase(std::find(ready.begin(), ready.end(), c));
                c->listed = false;
            }
        }
        {
            std::lock_guard<SpinningMutex> lock(c->sendMutex);
            if (!c->gone)
                dropLocked(*c);
        }
        if (dropped > 0)
            dropUnstarted(c, dropped);
        else if (ended)
            maybeRemove(c);
    }

    // ---- reading and serving ----

    // How a read of a connection ended.
    enum class ReadEnd {
        Dry,     // the socket has nothing more for now
        Turn,    // the reader's turn is over, more may wait
        Paused,  // CLIENT_REQUESTS_BOUND requests of the connection are open
        Ended,   // the stream ended or broke, or cannot be cut into frames
    };

    // Counts the room readFrom() would take for c's frame (room over
    // READ_CHUNK is that of a larger frame) in `arriving`, or lets go of
    // what it no longer holds: false when that would pass
    // arrivingBound. The caller is c's reader.
    bool charge(Connection& c, size_t room) {
        const size_t want = room > READ_CHUNK ? room : 0;
        if (want <= c.charged) {
            arriving -= c.charged - want;
            c.charged = want;
            return true;
        }
        const size_t more = want - c.charged;
        if (arriving.fetch_add(more) + more > arrivingBound) {
            arriving -= more;
            return false;
        }
        c.charged = want;
        return true;
    }

    // Logs a frame refused past arrivingBound, once a burst.
    void noteFrameRefused(size_t room) {
        const auto now = std::chrono::steady_clock::now();
        bool first;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            first = !framesRefused || now - lastFrameRefusal >= REFUSAL_QUIET;
            framesRefused = true;
            lastFrameRefusal = now;
        }
        if (first)
            QXL_LOG(LOG).put(QXL::LOG_WARNING,
                             "Refusing local clients whose requests do not fit: one of %zu bytes would pass the "
                             "%zu bytes the agent keeps for requests still arriving",
                             room, arrivingBound);
    }

    // Reads what c's client sent (at most `turn` bytes more) and cuts it into
    // frames: requests go to texts, anything else is answered. The caller is
    // c's only reader. toEnd: the client's end was reported, so the stream
    // is read until the socket tells its end. open: c's requests open before
    // this read; the frames are cut, and the socket read, only while fewer
    // than CLIENT_REQUESTS_BOUND are (open < 0: no bound).
    ReadEnd readSome(const ConnectionSP& c, std::vector<std::string>& texts, size_t& turn, bool toEnd, int open) {
        bool dry = false, ended = false;
        for (;;) {
            FrameView frame;
            int result = 0;
            while ((open < 0 || open + static_cast<int>(texts.size()) < CLIENT_REQUESTS_BOUND) &&
                   (result = c->in.next(frame)) == 1) {
                if (frame.kind == FRAME_REQUEST)
                    texts.emplace_back(frame.text, frame.size);
                else
                    refuse(c, std::string(), ANSWER_BAD_REQUEST, "The frame is not a request");
            }
            c->in.trim(READ_CHUNK);
            if (c->charged > 0)
                charge(*c, c->in.capacity());
            if (result < 0) {
                // The stream cannot be cut into frames any more: what came
                // before is served, the rest is not read.
                const std::string why = QXL::getErrorMessage();
                QXL_LOG(LOG).put(QXL::LOG_WARNING, "Dropping a client: %s", why.c_str());
                refuse(c, std::string(), ANSWER_BAD_REQUEST, why);
                return ReadEnd::Ended;
            }
            if (open >= 0 && open + static_cast<int>(texts.size()) >= CLIENT_REQUESTS_BOUND)
                return ReadEnd::Paused;
            if (ended)
                return ReadEnd::Ended;
            if (dry)
                return ReadEnd::Dry;
            if (turn == 0)
                return ReadEnd::Turn;
            const size_t chunk = std::min(READ_CHUNK, turn);
            const size_t room = c->in.roomFor(chunk);
            if (!charge(*c, room)) {
                noteFrameRefused(room);
                refuse(c, std::string(), ANSWER_BUSY,
                       "The agent holds as many bytes of requests still arriving as it keeps (" +
                           std::to_string(arrivingBound) + "); send this request again once others have arrived");
                return ReadEnd::Ended;
            }
            const ssize_t got = c->in.readFrom(c->fd, chunk);
            if (got > 0) {
                turn -= static_cast<size_t>(got);
                // All there was: the stream socket gave what it held. What
                // comes later is reported anew (edge-triggered), so no read
                // is spent to see the socket empty. (Not so the end: once
                // reported, it is not reported again.)
                dry = static_cast<size_t>(got) < c->in.asked() && !toEnd;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // The end of the stream, or a failed read, or nothing more for now.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                dry = true;
            else
                ended = true;
        }
    }

    // Reads c as its readiness asks, when no other thread does: to its end
    // for now, until the turn is over, or until CLIENT_REQUESTS_BOUND of its
    // requests are open (then a request of it that ends reads on). Another
    // thread's readiness that comes meanwhile has this reader read again.
    // The requests read go to texts, counted as c's open ones. hungUp: the
    // readiness reported the client's end (which stays with the connection,
    // whoever reads it). bounded: false when the server stopped (what is
    // read then is refused at once).
    void readFrames(const ConnectionSP& c, std::vector<std::string>& texts, bool hungUp, bool bounded = true) {
        bool toEnd;
        int open;
        {
            // The previous reader let go of the claim under this lock after
            // its last use of the input: taking it orders this reader after it.
            std::lock_guard<SpinningMutex> lock(c->mutex);
            c->hungUp = c->hungUp || hungUp;
            if (c->readEnded)
                return;
            if (c->reading) {
                c->readAgain = true;
                return;
            }
            if (c->paused && bounded)
                return;
            c->reading = true;
            toEnd = c->hungUp;
            open = bounded ? c->inFlight : -1;
        }
        size_t turn = READ_TURN;
        ReadEnd end;
        for (;;) {
            end = readSome(c, texts, turn, toEnd, open);
            std::lock_guard<SpinningMutex> lock(c->mutex);
            if (c->left) {
                c->droppedRequests += texts.size();
                texts.clear();
                end = ReadEnd::Ended;
            } else if (end == ReadEnd::Paused && c->inFlight + static_cast<int>(texts.size()) < CLIENT_REQUESTS_BOUND) {
                open = c->inFlight;  // some ended meanwhile
                toEnd = c->hungUp;
                continue;
            } else if (end == ReadEnd::Dry && c->readAgain) {
                c->readAgain = false;
                toEnd = c->hungUp;
                if (turn > 0)
                    continue;
                end = ReadEnd::Turn;
            }
            c->reading = c->readAgain = false;
            c->inFlight += static_cast<int>(texts.size());
            if (end == ReadEnd::Paused)
                c->paused = true;
            if (end == ReadEnd::Ended)
                c->readEnded = true;
            break;
        }
        if (end == ReadEnd::Turn)
            rearmRead(*c);
        else if (end == ReadEnd::Ended)
            maybeRemove(c);
    }

    // Lists the requests read from c as waiting for a worker (the caller
    // holds the pool's mutex).
    void enqueueLocked(const ConnectionSP& c, std::vector<std::string>& texts, size_t from) {
        for (size_t i = from; i < texts.size(); ++i)
            c->waiting.push_back(std::move(texts[i]));
        waitingCount += texts.size() - from;
        if (!c->listed && c->waitingFrom < c->waiting.size()) {
            ready.push_back(c);
            c->listed = true;
        }
    }

    // The next request to serve: the first of the connection whose turn it
    // is, which then goes to the back while it has more (the caller holds
    // the pool's mutex; `ready` is not empty).
    LocalJob takeNextLocked() {
        ConnectionSP c = std::move(ready.front());
        ready.pop_front();
        LocalJob job{c, std::move(c->waiting[c->waitingFrom++])};
        --waitingCount;
        if (c->waitingFrom == c->waiting.size()) {
            c->waiting.clear();
            c->waitingFrom = 0;
            c->listed = false;
        } else {
            ready.push_back(std::move(c));
        }
        return job;
    }

    // Takes the requests read from c: when `take` and a worker is free, this
    // thread gets one to serve (in own; true), the first read when nothing
    // waits, else the next in turn; the rest wait, and an idle thread is
    // woken for them while a worker is free.
    bool admit(const ConnectionSP& c, std::vector<std::string>& texts, bool take, LocalJob& own) {
        bool got = false, wake = false, dropped = false;
        std::vector<std::string> unstarted;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            if (stopping) {
                unstarted.swap(texts);
            } else if (c->left) {
                dropped = true;
            } else {
                if (take && serving < capacity && ready.empty()) {
                    own = LocalJob{c, std::move(texts[0])};
                    enqueueLocked(c, texts, 1);
                    got = true;
                } else {
                    enqueueLocked(c, texts, 0);
                    if (take && serving < capacity) {
                        own = takeNextLocked();
                        got = true;
                    }
                }
                if (got)
                    ++serving;
                wake = !ready.empty() && serving < capacity;
            }
        }
        if (wake)
            wakeForQueue();
        for (std::string& text : unstarted)
            refuseUnstarted(LocalJob{c, std::move(text)});
        if (dropped)
            dropUnstarted(c, texts.size());
        return got;
    }

    // A request of c ended while its reading waited: reads on, and lists
    // what it read for the workers.
    void readOn(const ConnectionSP& c) {
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            if (stopping)
                return;  // what the client sent is refused once the pool ended
        }
        std::vector<std::string> texts;
        readFrames(c, texts, false);
        LocalJob none;
        if (!texts.empty())
            admit(c, texts, false, none);
    }

    void readable(const ConnectionSP& c, uint32_t events) {
        if (events & (EPOLLHUP | EPOLLERR))
            clientLeft(c);
        std::vector<std::string> texts;
        readFrames(c, texts, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        if (texts.empty())
            return;
        LocalJob own;
        if (admit(c, texts, true, own))
            serveFrom(own);
    }

    // Serves job, then what waits, in turn, until nothing does.
    void serveFrom(LocalJob& job) {
        for (;;) {
            serve(job);
            std::lock_guard<SpinningMutex> lock(mutex);
            if (stopping || ready.empty()) {
                --serving;
                return;
            }
            job = takeNextLocked();
        }
    }

    // Woken for the waiting requests: takes one when a worker is free.
    void takeQueued() {
        LocalJob job;
        bool got = false, wake = false;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            if (!stopping && !ready.empty() && serving < capacity) {
                job = takeNextLocked();
                ++serving;
                got = true;
            }
            wake = !stopping && !ready.empty() && serving < capacity;
        }
        if (wake)
            wakeForQueue();
        if (got)
            serveFrom(job);
    }

    void serve(LocalJob& job) {
        const ConnectionSP c = job.connection;
        QXLAgentRequest request;
        QXLAgentAnswer answer;
        if (decode(job.text, request) != 0) {
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a request: %s", QXL::getErrorMessage());
            answer.fail(ANSWER_BAD_REQUEST, QXL::getErrorMessage());
            sendAnswer(c, answer);
            finished(c);
            return;
        }
        std::string().swap(job.text);
        // Targets and commands are names, never message bodies, so they may be logged.
        QXL_LOG(LOG).put(QXL::LOG_DEBUG, "Request %s: %s %s", request.id.c_str(), QXL::shownText(request.target).c_str(),
                         QXL::shownText(request.command).c_str());
        const ProgressSP state = std::make_shared<Progress>();
        state->to = c;
        const std::string id = request.id;
        ProgressReporter reporter = [this, state, id](const QXL::QXLRequestProgressData& data) {
            QXLAgentProgress notice;
            notice.id = id;
            notice.data = data;
            QXLAgentText text;
            if (encode(notice, text) != 0)
                return;
            char header[FRAME_HEADER_SIZE];
            putFrameHeader(FRAME_PROGRESS, text.size, header);
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->answered || state->to.expired())
                return;
            const bool first = state->held.empty();
            state->held.append(header, FRAME_HEADER_SIZE);
            state->held.append(text.data.get(), text.size);
            ++state->heldCount;
            if (state->held.size() >= NOTICE_HOLD_BOUND)
                writeHeld(*state);
            else if (first)
                hold(state);
        };

        serveRequest(*dispatcher, request, id, reporter, answer);
        const QXLAgentText text = encodeAnswer(answer);
        std::string held;
        size_t heldCount;
        {
            // Every notice reported so far has been written, or waits here.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->answered = true;
            held.swap(state->held);
            heldCount = state->heldCount;
        }
        send(c, held, heldCount, &text);
        finished(c);
    }

    // Sends a refused client its ANSWER_BUSY answer (a fresh socket takes
    // it whole) and closes it.
    static void refuseClient(int fd, const std::string& frame) {
        const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;  // a client that left already is refused all the same
        ::close(fd);
    }

    // Counts `clients` refused clients in their burst (a pause counts
    // none); the first of a burst (or of a new reason) is logged. A burst
    // lasts until a client is taken REFUSAL_QUIET or more after the last
    // refusal, so clients that come and go at the bound log it once.
    void noteRefused(Refusal why, int error, size_t clients = 1) {
        bool first;
        size_t open;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            first = refusing != why;
            refusing = why;
            refused += clients;
            lastRefusal = now;
            open = connections.size();
        }
        if (!first)
            return;
        if (why == Refusal::Full)
            QXL_LOG(LOG).put(QXL::LOG_WARNING,
                             "Refusing new local clients: %zu are connected, the most this agent takes at once", open);
        else
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refusing new local clients: can't take a connection: %s",
                             std::strerror(error));
    }

    // Out of descriptors or memory, with no spare descriptor: the listening
    // socket stays unarmed until a connection closes or ACCEPT_PAUSE_MS
    // passed, so no thread spins on a client it cannot take.
    void pauseAccepting(int error) {
        noteRefused(Refusal::OutOfDescriptors, error, 0);
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            acceptPaused = true;
        }
        struct itimerspec due;
        std::memset(&due, 0, sizeof(due));
        due.it_value.tv_sec = ACCEPT_PAUSE_MS / 1000;
        due.it_value.tv_nsec = (ACCEPT_PAUSE_MS % 1000) * 1000000;
        ::timerfd_settime(resumeFd, 0, &due, nullptr);
        arm(EPOLL_CTL_MOD, resumeFd, KEY_RESUME, EPOLLIN | EPOLLONESHOT);
    }

    // The pause's time is over: accepting goes on (unless a connection that
    // closed resumed it already).
    void resumeAccepting() {
        uint64_t expirations;
        const ssize_t got = ::read(resumeFd, &expirations, sizeof(expirations));
        (void)got;  // the timer is re-armed (and so emptied) by the next pause
        bool resume;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            resume = acceptPaused && !stopping;
            acceptPaused = false;
        }
        if (resume)
            armListen();
    }

    // Takes the clients that wait (at most ACCEPT_TURN): false when
    // accepting pauses, so the listening socket is not armed again here.
    bool acceptSome() {
        if (spareFd < 0)
            spareFd = ::fcntl(stopFd, F_DUPFD_CLOEXEC, 0);
        for (int i = 0; i < ACCEPT_TURN; ++i) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return true;
                const int error = errno;
                if (spareFd < 0 || (error != EMFILE && error != ENFILE)) {
                    pauseAccepting(error);
                    return false;
                }
                // Out of descriptors: the spare one makes room to take the
                // client and refuse it, then is taken again.
                ::close(spareFd);
                fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    refuseClient(fd, outOfDescriptorsFrame);
                    noteRefused(Refusal::OutOfDescriptors, error);
                }
                spareFd = ::fcntl(stopFd, F_DUPFD_CLOEXEC, 0);
                continue;
            }
            ConnectionSP c = std::make_shared<Connection>();
            c->fd = fd;
            c->outFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (c->outFd < 0) {
                // Taken, but no descriptor for its second one: refused.
                const int error = errno;
                c->fd = -1;
                refuseClient(fd, outOfDescriptorsFrame);
                noteRefused(Refusal::OutOfDescriptors, error);
                continue;
            }
            c->in.setLimit(frameLimit);
            bool full = false, refusalEnded = false;
            size_t refusedBefore = 0;
            {
                std::lock_guard<SpinningMutex> lock(mutex);
                if (stopping)
                    return true;
                full = connections.size() >= maxClients;
                if (!full) {
                    c->serial = nextSerial++;
                    connections.emplace(c->serial, c);
                    if (refusing != Refusal::None &&
                        std::chrono::steady_clock::now() - lastRefusal >= REFUSAL_QUIET) {
                        refusalEnded = true;
                        refusedBefore = refused;
                        refusing = Refusal::None;
                        refused = 0;
                    }
                }
            }
            if (full) {
                c->fd = -1;
                c.reset();  // closes its dup
                refuseClient(fd, fullFrame);
                noteRefused(Refusal::Full, 0);
                continue;
            }
            if (refusalEnded)
                QXL_LOG(LOG).put(QXL::LOG_INFO, "Taking local clients again; %zu were refused", refusedBefore);
            // The writing registration starts disarmed.
            if (arm(EPOLL_CTL_ADD, c->outFd, (c->serial << KEY_SHIFT) | 1, EPOLLONESHOT) != 0 ||
                arm(EPOLL_CTL_ADD, c->fd, c->serial << KEY_SHIFT, READ_EVENTS) != 0) {
                QXL_LOG(LOG).put(QXL::LOG_WARNING, "Can't watch a client's connection: %s", std::strerror(errno));
                {
                    std::lock_guard<SpinningMutex> lock(c->mutex);
                    c->readEnded = true;
                }
                maybeRemove(c);
            }
        }
        return true;
    }

    void threadLoop() {
        for (;;) {
            epoll_event event;
            const int ready = ::epoll_wait(epollFd, &event, 1, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                QXL_LOG(LOG).put(QXL::LOG_ERROR, "Waiting on the agent socket failed: %s", std::strerror(errno));
                beginStop();
                return;
            }
            if (ready == 0)
                continue;
            const uint64_t key = event.data.u64;
            if (key == KEY_STOP) {
                // Wakes the next thread (a waiter may be woken once per signal).
                signalEventFd(stopFd);
                return;
            }
            if (key == KEY_LISTEN) {
                if (acceptSome())
                    armListen();
                continue;
            }
            if (key == KEY_RESUME) {
                resumeAccepting();
                continue;
            }
            if (key == KEY_JOBS) {
                takeQueued();
                continue;
            }
            const ConnectionSP c = find(key >> KEY_SHIFT);
            if (!c)
                continue;
            if (key & 1)
                flush(c);
            else
                readable(c, event.events);
        }
    }

    // Stops taking requests: the queued ones are refused, threads end once
    // they answered what they serve.
    void beginStop() {
        std::vector<LocalJob> unstarted;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            if (stopping)
                return;
            stopping = true;
            for (const ConnectionSP& c : ready) {
                for (size_t i = c->waitingFrom; i < c->waiting.size(); ++i)
                    unstarted.push_back(LocalJob{c, std::move(c->waiting[i])});
                c->waiting.clear();
                c->waitingFrom = 0;
                c->listed = false;
            }
            ready.clear();
            waitingCount = 0;
        }
        signalEventFd(stopFd);
        for (const LocalJob& job : unstarted)
            refuseUnstarted(job);
    }

    // After the pool ended: what clients sent before the stop is refused, and
    // the last answers get up to CLOSE_LINGER_MS to leave.
    void closeConnections() {
        std::vector<ConnectionSP> all;
        {
            std::lock_guard<SpinningMutex> lock(mutex);
            for (auto& entry : connections)
                all.push_back(entry.second);
        }
        for (const ConnectionSP& c : all) {
            bool readOn;
            {
                std::lock_guard<SpinningMutex> lock(c->mutex);
                std::lock_guard<SpinningMutex> sending(c->sendMutex);
                readOn = !c->readEnded && !c->gone;
            }
            std::vector<std::string> texts;
            if (readOn)
                readFrames(c, texts, false, false);
            for (std::string& text : texts)
                refuseUnstarted(LocalJob{c, std::move(text)});
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_LINGER_MS);
        for (const ConnectionSP& c : all) {
            for (;;) {
                {
                    std::lock_guard<SpinningMutex> lock(c->sendMutex);
                    if (c->out.empty() || c->gone)
                        break;
                }
                const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now())
                                                        .count());
                if (left <= 0)
                    break;
                struct pollfd item = {c->fd, POLLOUT, 0};
                if (::poll(&item, 1, static_cast<int>(left)) < 0 && errno != EINTR)
                    break;
                flush(c);
            }
        }
        std::lock_guard<SpinningMutex> lock(mutex);
        connections.clear();
    }

    // Binds and listens inside a folder of its own made beside the socket
    // (".qxlagent.<pid>", mode 0700), where the socket file is made 0600
    // before it listens, then links it at its path: whoever sees the path
    // can connect, there is no moment in which the file exists but refuses,
    // and nobody else can reach the socket before its mode is set. The
    // process umask, which other threads' new files depend on, is never
    // touched. link() never replaces a file, so an agent that started
    // meanwhile keeps its socket. A folder so long that the staged name does
    // not fit in a socket address is bound through /proc/self/fd (the kernel
    // then lists the socket under that name).
    int listenOn() {
        const std::string& path = options.socketPath;
        const size_t slash = path.rfind('/');
        const std::string staging = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                                    ".qxlagent." + std::to_string(::getpid());
        const int folder = makeStagingFolder(staging);
        if (folder < 0) {
            QXL::setErrorMessage("Can't serve the socket '%s': can't make the folder '%s' to bind it in: %s",
                                 path.c_str(), staging.c_str(), std::strerror(errno));
            return -1;
        }
        std::string bindAt = staging + "/" + STAGED_NAME;
        if (bindAt.size() >= sizeof(sockaddr_un().sun_path))
            bindAt = "/proc/self/fd/" + std::to_string(folder) + "/" + STAGED_NAME;
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, bindAt.c_str(), bindAt.size());
        int error = 0;
        bool bound = false;
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            error = errno;
        } else {
            bound = true;
            if (::fchmodat(folder, STAGED_NAME, 0600, 0) != 0 || ::listen(listenFd, SOMAXCONN) != 0 ||
                ::linkat(folder, STAGED_NAME, AT_FDCWD, path.c_str(), 0) != 0)
                error = errno;
        }
        if (bound)
            ::unlinkat(folder, STAGED_NAME, 0);
        ::close(folder);
        ::rmdir(staging.c_str());
        if (error == 0)
            return 0;
        if (error == EEXIST)
            QXL::setErrorMessage("Another agent serves the socket '%s'", path.c_str());
        else
            QXL::setErrorMessage("Can't serve the socket '%s': %s", path.c_str(), std::strerror(error));
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
        return -1;
    }

    // Makes the private folder a socket is bound in: a descriptor of it
    // (O_PATH), or -1 with errno. One left by an agent of this pid that was
    // killed while it started is removed first.
    static int makeStagingFolder(const std::string& staging) {
        if (::mkdir(staging.c_str(), 0700) != 0) {
            if (errno != EEXIST)
                return -1;
            struct stat st;
            const std::string inside = staging + "/" + STAGED_NAME;
            if (::lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                ::unlink(staging.c_str());  // an older agent's passing name
            } else if (::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
                if (::lstat(inside.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                    ::unlink(inside.c_str());
                ::rmdir(staging.c_str());
            }
            if (::mkdir(staging.c_str(), 0700) != 0)
                return -1;
        }
        // The umask only takes bits away: the folder was private from the
        // start; binding in it needs all of the owner's.
        const int folder = ::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0 || ::chmod(staging.c_str(), 0700) != 0) {
            const int error = errno;
            if (folder >= 0)
                ::close(folder);
            ::rmdir(staging.c_str());
            errno = error;
            return -1;
        }
        return folder;
    }

    int setUpEpoll() {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        jobsFd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // never read: always readable
        resumeFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        spareFd = stopFd < 0 ? -1 : ::fcntl(stopFd, F_DUPFD_CLOEXEC, 0);
        if (epollFd < 0 || stopFd < 0 || jobsFd < 0 || resumeFd < 0 || spareFd < 0 ||
            arm(EPOLL_CTL_ADD, listenFd, KEY_LISTEN, EPOLLIN | EPOLLONESHOT) != 0 ||
            arm(EPOLL_CTL_ADD, stopFd, KEY_STOP, EPOLLIN) != 0 ||
            arm(EPOLL_CTL_ADD, jobsFd, KEY_JOBS, EPOLLONESHOT) != 0 ||
            arm(EPOLL_CTL_ADD, resumeFd, KEY_RESUME, EPOLLONESHOT) != 0) {
            QXL::setErrorMessage("Can't set up the agent's socket: %s", std::strerror(errno));
            return -1;
        }
        return 0;
    }

    // The bound of open connections: the options' (or the default), at most
    // a quarter of the descriptor limit, since each takes two.
    size_t clientBound() const {
        size_t bound = options.maxClients > 0 ? options.maxClients : DEFAULT_MAX_CLIENTS;
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            bound = std::min(bound, std::max(size_t(1), static_cast<size_t>(limit.rlim_cur / 4)));
        return bound;
    }

    // An ANSWER_BUSY answer with an empty id, framed.
    static std::string busyFrame(const std::string& why) {
        QXLAgentAnswer answer;
        answer.fail(ANSWER_BUSY, why);
        const QXLAgentText text = encodeAnswer(answer);
        char header[FRAME_HEADER_SIZE];
        putFrameHeader(FRAME_ANSWER, text.size, header);
        return std::string(header, FRAME_HEADER_SIZE) + std::string(text.data.get(), text.size);
    }
};

QXLAgentLocalServer::QXLAgentLocalServer(std::shared_ptr<QXLAgentDispatcher> dispatcher,
                                         const QXLAgentServerOptions& options)
    : m_impl(new Impl) {
    m_impl->dispatcher = std::move(dispatcher);
    m_impl->options = options;
}

QXLAgentLocalServer::~QXLAgentLocalServer() { stop(); }

int QXLAgentLocalServer::start() {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.stopMutex);
    if (d.started) {
        QXL::setErrorMessage("The agent server was started already");
        return -1;
    }
    if (!d.dispatcher) {
        QXL::setErrorMessage("The agent server has no dispatcher");
        return -1;
    }
    if (checkSocketPath(d.options.socketPath, true) != 0 || d.listenOn() != 0)
        return -1;
    if (d.setUpEpoll() != 0) {
        ::unlink(d.options.socketPath.c_str());
        return -1;
    }
    const int count = std::min(std::max(d.options.workers, int(QXLAgentServerOptions::MIN_WORKERS)),
                               int(QXLAgentServerOptions::MAX_WORKERS));
    d.capacity = count;
    d.stopping = false;
    d.frameLimit = maxFrameTextSize();
    d.arrivingBound = ARRIVING_FRAMES_BOUND * (d.frameLimit + FRAME_HEADER_SIZE);
    d.maxClients = d.clientBound();
    d.fullFrame = Impl::busyFrame("The agent has as many local clients as it takes at once (" +
                                  std::to_string(d.maxClients) + "); try again once one has closed");
    d.outOfDescriptorsFrame = Impl::busyFrame("The agent is out of file descriptors; try again later");
    d.startFlusher();
    for (int i = 0; i <= count; ++i)
        d.pool.emplace_back([&d] { d.threadLoop(); });
    d.started = true;
    d.running = true;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Serving requests on '%s' with %d workers, at most %zu clients at once",
                     d.options.socketPath.c_str(), count, d.maxClients);
    return 0;
}

void QXLAgentLocalServer::stop() {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.stopMutex);
    if (!d.running)
        return;
    d.beginStop();
    for (std::thread& thread : d.pool)
        thread.join();
    d.pool.clear();
    // Every request was answered, with the notices it reported.
    d.stopFlusher();
    // Every thread is gone: the connections are this thread's now. Nobody
    // new connects from here on.
    ::unlink(d.options.socketPath.c_str());
    ::close(d.listenFd);
    d.listenFd = -1;
    d.closeConnections();
    d.running = false;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopped serving '%s'", d.options.socketPath.c_str());
}

size_t QXLAgentLocalServer::queuedRequests() const {
    std::lock_guard<SpinningMutex> lock(m_impl->mutex);
    return m_impl->waitingCount;
}

}  // namespace QXLAgent
