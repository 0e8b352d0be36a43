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
// Three parts keep the bounds of QXLAgentLocalBounds.h, each in a file of
// its own: the connection table (QXLAgentConnectionTable: places, serial
// numbers, refusals, stalled connections), the worker scheduler
// (QXLAgentWorkerScheduler: which request runs next, at most half of the
// workers for one connection) and the byte budgets (QXLAgentByteBudgets:
// frames still arriving, requests waiting, output not written). The socket
// file (QXLAgentLocalSocket) and the notice flusher (QXLAgentNoticeFlusher)
// are files of their own too; this one reads, serves, writes and accepts.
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
// Once the output of all clients passes its bound, the clients that hold
// most are dropped until it fits.
//
// Reading: a connection with CLIENT_REQUESTS_BOUND requests open (waiting or
// running) is read no further (its frames stay in its buffer or socket)
// until one of them ends; the thread that ends it reads on. So is a
// connection whose next request does not fit the waiting budgets, until
// requests started. A frame larger than a read gets room of its own size
// once its header came, and only when it would fit the waiting budgets once
// whole; such rooms of all connections together hold at most
// ARRIVING_FRAMES_BOUND largest frames: past it, connections that stalled
// inside a frame are closed, and a client whose frame still does not fit
// is read no further until a frame arriving was taken (or its holders
// stalled: a timer looks again STALLED_CLIENT_TIME later). Connections read
// no further for bytes are read on in the order they stopped, each with the
// room of its frame kept for it.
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
// Accepting: a client past the table's bound is accepted, sent an
// ANSWER_BUSY answer and closed (once a connection that stalled was closed,
// if one had), and the log says so once per burst. A server out of
// descriptors takes a waiting client with a descriptor it keeps spare for
// this and refuses it the same way; without one, it stops accepting until a
// connection closes or ACCEPT_PAUSE_MS passed, so it never spins on a
// listening socket it cannot take from.
#include "QXLAgentHostShared.h"
#include "QXLAgentLocalServer.h"

#include "QXLAgentByteBudgets.h"
#include "QXLAgentConnectionTable.h"
#include "QXLAgentLocalConnection.h"
#include "QXLAgentLocalSocket.h"
#include "QXLAgentNoticeFlusher.h"
#include "QXLAgentWorkerScheduler.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace QXLAgent {

using local::ByteBudgets;
using local::Connection;
using local::ConnectionSP;
using local::ConnectionTable;
using local::LocalJob;
using local::NoticeFlusher;
using local::Progress;
using local::ProgressSP;
using local::SpinningMutex;
using local::WorkerScheduler;

namespace {

// Keys of the epoll set: the fixed descriptors, then each connection's
// serial number shifted left by three, plus 1 for its writing registration.
const uint64_t KEY_LISTEN = 1;
const uint64_t KEY_STOP = 2;
const uint64_t KEY_JOBS = 3;
const uint64_t KEY_RESUME = 4;
const uint64_t KEY_BYTES = 5;
const uint64_t KEY_ROOM = 6;
const int KEY_SHIFT = 3;

// What one thread reads from one connection before it lets the others have
// their turn (one recv() takes CLIENT_READ_ROOM at most).
const size_t READ_TURN = size_t(1) << 20;
// Connections one thread accepts before it arms the listening socket again.
const int ACCEPT_TURN = 64;
// How long accepting pauses when the server is out of descriptors and has
// no spare one to refuse a client with (a connection that closes ends it
// sooner).
const long ACCEPT_PAUSE_MS = 100;

// The bytes of the texts.
size_t bytesOf(const std::vector<std::string>& texts) {
    size_t bytes = 0;
    for (const std::string& text : texts)
        bytes += text.size();
    return bytes;
}

}  // namespace

int QXLAgentLocalServer::checkSocket(const std::string& path) { return local::checkSocketPath(path, false); }

struct QXLAgentLocalServer::Impl {
    std::shared_ptr<QXLAgentDispatcher> dispatcher;
    QXLAgentServerOptions options;
    QXLAgentLocalBounds bounds;

    ConnectionTable table;
    WorkerScheduler workers;
    ByteBudgets budgets;
    NoticeFlusher notices;

    int listenFd = -1;
    int epollFd = -1;
    int stopFd = -1;  // level-triggered: once signalled, every thread ends
    int jobsFd = -1;  // always readable; armed one-shot, it wakes one thread for the queue
    int resumeFd = -1;  // a timer, armed one-shot: the end of a pause in accepting
    int bytesFd = -1;  // always readable; armed one-shot, it wakes one thread for connections paused for bytes
    // A timer, armed one-shot while connections wait for the room of frames
    // arriving: when it fires, those that hold such room may have stalled.
    int roomFd = -1;
    // Kept to take (and refuse) a client when the process is out of
    // descriptors; used by the accepting thread only (the listening socket
    // is armed one-shot). Atomic as the thread-race checker does not see the
    // epoll set hand the accepting over from one thread to the next.
    std::atomic<int> spareFd{-1};
    // ANSWER_BUSY frames (an answer with an empty id) for a refused client.
    std::string fullFrame, outOfDescriptorsFrame;

    std::vector<std::thread> pool;
    bool started = false;  // a server serves once
    bool running = false;
    std::mutex stopMutex;  // one start() or stop() at a time

    ~Impl() {
        notices.stop();  // a start() that failed after starting it
        for (int fd : {listenFd, epollFd, stopFd, jobsFd, resumeFd, bytesFd, roomFd, spareFd.load()})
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
    // Has a thread look at the connections paused for bytes (resumePaused()).
    void wakeForBytes() { arm(EPOLL_CTL_MOD, bytesFd, KEY_BYTES, EPOLLIN | EPOLLONESHOT); }
    // Looks at the connections paused for bytes once holders of arriving
    // room may have stalled (unless it will already).
    void wakeForStalledRoom() {
        struct itimerspec due;
        if (::timerfd_gettime(roomFd, &due) == 0 && (due.it_value.tv_sec != 0 || due.it_value.tv_nsec != 0))
            return;
        std::memset(&due, 0, sizeof(due));
        due.it_value.tv_sec = static_cast<time_t>(bounds.stalledAfter.count() / 1000);
        due.it_value.tv_nsec = static_cast<long>(bounds.stalledAfter.count() % 1000) * 1000000;
        ::timerfd_settime(roomFd, 0, &due, nullptr);
        arm(EPOLL_CTL_MOD, roomFd, KEY_ROOM, EPOLLIN | EPOLLONESHOT);
    }
    void armListen() { arm(EPOLL_CTL_MOD, listenFd, KEY_LISTEN, EPOLLIN | EPOLLONESHOT); }

    // ---- writing (any thread) ----

    // Marks c gone (caller holds c.sendMutex): its output is dropped, and both
    // directions of its socket are shut, so its reader meets the end.
    void dropLocked(Connection& c) {
        c.gone = true;
        c.out.clear();
        c.outOffset = 0;
        budgets.written(c, c.outBytes.load());
        ::shutdown(c.fd, SHUT_RDWR);
    }

    // Sends to c, in order: `notices` (progress frames, framed already,
    // `noticeCount` of them), then the answer's text if any; in one write when
    // nothing waits before them and the socket takes them, queued otherwise
    // (see the bounds above). Frames for a client that left are dropped.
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
        size_t queued = 0;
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
                    queued = rest.size();
                    c->out.push_back(std::move(rest));
                    waitToWrite = true;
                }
            } else {
                if (!notices.empty()) {
                    if (c->outBytes.load() >= bounds.clientOutputBytes) {
                        c->droppedNotices += noticeCount;
                    } else {
                        queued += notices.size();
                        c->out.push_back(notices);
                    }
                }
                if (answer != nullptr) {
                    if (c->outBytes.load() < bounds.clientOutputBytes) {
                        std::string frame;
                        frame.reserve(FRAME_HEADER_SIZE + answer->size);
                        frame.append(header, FRAME_HEADER_SIZE);
                        frame.append(answer->data.get(), answer->size);
                        queued += frame.size();
                        c->out.push_back(std::move(frame));
                    } else {
                        dropLocked(*c);
                        dropped = overflow = true;
                    }
                }
            }
            if (queued > 0 && !c->gone)
                budgets.queued(*c, queued);
        }
        if (waitToWrite)
            armWrite(*c);
        if (overflow)
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Dropped a client that read nothing of %zu bytes of answers and notices",
                             bounds.clientOutputBytes);
        if (dropped)
            maybeRemove(c);
        if (queued > 0 && budgets.outputOver())
            shedOutput(*c, queued);
    }

    // The output of all clients passed its bound (c just queued `queued`
    // bytes): the clients that hold most are dropped until it fits, c too
    // when it held most before.
    void shedOutput(const Connection& c, size_t queued) {
        while (budgets.outputOver()) {
            const ConnectionSP victim = ByteBudgets::largestHolder(table.all(), c, queued);
            if (!victim)
                return;
            size_t held = 0;
            {
                std::lock_guard<SpinningMutex> lock(victim->sendMutex);
                held = victim->outBytes.load();
                if (!victim->gone)
                    dropLocked(*victim);
            }
            if (budgets.noteOutputDrop())
                QXL_LOG(LOG).put(QXL::LOG_WARNING,
                                 "Dropped a client that had not read %zu bytes of answers and notices: the agent "
                                 "keeps at most %zu bytes of them for all its clients, and it held the most",
                                 held, bounds.outputBytes);
            maybeRemove(victim);
        }
    }

    // Writes what notices of p wait (the caller holds p.mutex, so they leave
    // in the order reported and before the answer).
    void writeHeld(Progress& p) {
        if (const ConnectionSP to = p.to.lock())
            send(to, p.held, p.heldCount, nullptr);
        p.held.clear();
        p.heldCount = 0;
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
                budgets.written(*c, static_cast<size_t>(sent));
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
            // Nobody reads it any more: the room of a frame it held is free.
            letGoOfRoom(*c);
        }
        budgets.forget(*c);
        if (droppedNotices > 0)
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "%zu progress notices for a client that did not read were dropped",
                             droppedNotices);
        if (droppedRequests > 0)
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "%zu requests of a client that left were dropped before they started",
                             droppedRequests);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->outFd, nullptr);
        if (table.remove(*c))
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
            if (c->paused && c->inFlight < bounds.clientRequests) {
                c->paused = false;
                resume = !c->readEnded;
            }
        }
        if (resume) {
            c->since = local::coarseNowMs();
            readOn(c);
        }
        maybeRemove(c);
    }

    // `bytes` of c's requests' texts are held no more (they started, or never
    // will): connections paused for bytes are looked at again.
    void released(const ConnectionSP& c, size_t bytes) {
        if (budgets.releaseWaiting(*c, bytes))
            wakeForBytes();
    }

    // Lets go of the room of a frame c held (the caller is its reader, or c
    // is read no more): connections paused for bytes are looked at again.
    void letGoOfRoom(Connection& c) {
        if (c.charged > 0 && budgets.charge(c, 0) && budgets.anyPaused())
            wakeForBytes();
    }

    // Reads on the connections paused for bytes whose next request fits now,
    // in the order they paused, each with the room of its frame kept for it
    // (so those read on together do not stop each other for that room;
    // connections that stalled holding such room are closed when it is
    // short); the others stay paused, in order.
    void resumePaused() {
        std::vector<ConnectionSP> still;
        bool noneStalled = false, roomShort = false;  // in this pass
        for (const ConnectionSP& p : budgets.takePaused()) {
            const size_t room = p->wanted + FRAME_HEADER_SIZE;
            bool resume = false;
            for (int look = 0; look < 2; ++look) {
                bool fits = false;
                {
                    std::lock_guard<SpinningMutex> lock(p->mutex);
                    if (!p->pausedForBytes || !budgets.fitsWaiting(*p, p->wanted))
                        break;  // it left, or its request does not fit yet
                    fits = budgets.roomFits(*p, room);
                    resume = fits && (room <= std::max(p->charged, bounds.readRoom) || budgets.charge(*p, room));
                    if (resume)
                        p->pausedForBytes = false;
                }
                if (resume || fits || look > 0 || noneStalled) {
                    roomShort = roomShort || (!resume && !fits);
                    break;
                }
                noneStalled = !closeStalled(ConnectionTable::Holding::ArrivingRoom, p.get(),
                                            [&] { return budgets.roomFits(*p, room); });
            }
            if (!resume) {
                still.push_back(p);
                continue;
            }
            p->since = local::coarseNowMs();
            readOn(p);
        }
        // Listed again, then looked at again: what was let go meanwhile (while
        // they were listed nowhere) is seen here.
        bool fits = false;
        for (const ConnectionSP& p : still) {
            budgets.pause(p);
            std::lock_guard<SpinningMutex> lock(p->mutex);
            fits = fits || (p->pausedForBytes && budgets.fitsWaiting(*p, p->wanted) &&
                            budgets.roomFits(*p, p->wanted + FRAME_HEADER_SIZE));
        }
        if (fits)
            wakeForBytes();
        if (roomShort)
            wakeForStalledRoom();
    }

    void refuseUnstarted(const LocalJob& job) {
        QXLAgentRequest request;
        refuse(job.connection, decode(job.text, request) == 0 ? request.id : std::string(), ANSWER_SHUTTING_DOWN,
               "The agent is shutting down");
        released(job.connection, job.text.size());
        finished(job.connection);
    }

    // Requests of c that will not start: its client left.
    void dropUnstarted(const ConnectionSP& c, size_t count, size_t bytes) {
        {
            std::lock_guard<SpinningMutex> lock(c->mutex);
            c->droppedRequests += count;
        }
        released(c, bytes);
        finished(c, static_cast<int>(count));
    }

    // c's client is gone (both ends of its socket are shut, or it broke; or
    // the server closed it): nothing more is read from it, nothing more is
    // written to it, its requests that wait for a worker are dropped and its
    // place is free. Those that run go on to their end (an operator has no
    // way to stop them).
    void clientLeft(const ConnectionSP& c) {
        bool ended = false;
        FrameBuffer unread;  // freed once the lock is let go
        {
            std::lock_guard<SpinningMutex> lock(c->mutex);
            if (c->left)
                return;
            c->left = true;
            c->paused = false;
            c->pausedForBytes = false;
            // A reader at work ends by itself (readFrames()); otherwise what
            // came of a frame, and its room, are let go now.
            if (!c->reading && !c->readEnded) {
                c->readEnded = ended = true;
                letGoOfRoom(*c);
                std::swap(unread, c->in);
            }
        }
        table.letGoPlace(*c);
        budgets.forget(*c);
        size_t bytes = 0;
        const size_t dropped = workers.dropWaiting(*c, bytes);
        {
            std::lock_guard<SpinningMutex> lock(c->sendMutex);
            if (!c->gone)
                dropLocked(*c);
        }
        if (dropped > 0)
            dropUnstarted(c, dropped, bytes);
        else if (ended)
            maybeRemove(c);
    }

    // Closes the connections that stalled holding `what` (the longest first),
    // until fits() (or all of them): true when it closed any.
    template <class Fits>
    bool closeStalled(ConnectionTable::Holding what, const Connection* reader, Fits fits) {
        bool closed = false;
        for (const ConnectionSP& s :
             table.stalled(what, local::coarseNowMs(), static_cast<int64_t>(bounds.stalledAfter.count()))) {
            if (s.get() == reader)
                continue;
            clientLeft(s);
            closed = true;
            if (fits())
                break;
        }
        if (closed && table.noteClosed(what)) {
            if (what == ConnectionTable::Holding::Place)
                QXL_LOG(LOG).put(QXL::LOG_WARNING,
                                 "Closing local clients that sent no whole request for %lld s: the agent has as "
                                 "many clients as it takes at once (%zu)",
                                 static_cast<long long>(bounds.stalledAfter.count() / 1000), bounds.clients);
            else
                QXL_LOG(LOG).put(QXL::LOG_WARNING,
                                 "Closing local clients that sent no whole request for %lld s: their requests hold "
                                 "the %zu bytes the agent keeps for requests still arriving",
                                 static_cast<long long>(bounds.stalledAfter.count() / 1000), bounds.arrivingBytes);
        }
        return closed;
    }

    // ---- reading and serving ----

    // How a read of a connection ended.
    enum class ReadEnd {
        Dry,     // the socket has nothing more for now
        Turn,    // the reader's turn is over, more may wait
        Paused,  // CLIENT_REQUESTS_BOUND requests of the connection are open
        Full,    // its next request does not fit the waiting budgets
        Ended,   // the stream ended or broke, or cannot be cut into frames
    };

    // Counts the room c's next read takes in the arriving budget, closing
    // connections that stalled inside a frame when it is full. The caller is
    // c's reader.
    bool chargeRoom(Connection& c, size_t room) {
        if (budgets.charge(c, room))
            return true;
        bool fits = false;
        closeStalled(ConnectionTable::Holding::ArrivingRoom, &c, [&] { return fits = budgets.charge(c, room); });
        return fits;
    }

    // Logs a frame that waits for the arriving room, once a burst.
    void noteFrameWaits(size_t room) {
        if (budgets.noteFrameWaits())
            QXL_LOG(LOG).put(QXL::LOG_WARNING,
                             "Reading local clients no further for now: a request of %zu bytes would pass the %zu "
                             "bytes the agent keeps for requests still arriving",
                             room, budgets.arrivingBound());
    }

    // Reads what c's client sent (at most `turn` bytes more) and cuts it into
    // frames: requests go to texts, anything else is answered. The caller is
    // c's only reader. toEnd: the client's end was reported, so the stream
    // is read until the socket tells its end. open: c's requests open before
    // this read; the frames are cut, and the socket read, only while fewer
    // than CLIENT_REQUESTS_BOUND are and the waiting budgets take them
    // (open < 0: no bound, the server stopped). cut: a whole frame came.
    // wanted: the text size of the request that did not fit (ReadEnd::Full);
    // forRoom: it did not fit the room of frames arriving.
    ReadEnd readSome(const ConnectionSP& c, std::vector<std::string>& texts, size_t& turn, bool toEnd, int open,
                     bool& cut, size_t& wanted, bool& forRoom) {
        const bool bounded = open >= 0;
        bool dry = false, ended = false;
        for (;;) {
            FrameView frame;
            int result = 0;
            bool full = false;
            while (!bounded || open + static_cast<int>(texts.size()) < bounds.clientRequests) {
                result = c->in.peek(frame);
                if (result == 1 && frame.kind == FRAME_REQUEST) {
                    if (!bounded) {
                        budgets.addWaiting(*c, frame.size);
                    } else if (!budgets.takeWaiting(*c, frame.size)) {
                        wanted = frame.size;
                        full = true;
                        break;
                    }
                }
                if ((result = c->in.next(frame)) != 1)
                    break;
                cut = true;
                if (frame.kind == FRAME_REQUEST)
                    texts.emplace_back(frame.text, frame.size);
                else
                    refuse(c, std::string(), ANSWER_BAD_REQUEST, "The frame is not a request");
            }
            // A frame that had room of its own was taken (its room held it
            // alone): the room goes, and the next frame is weighed afresh.
            c->in.trim(bounds.readRoom);
            if (c->charged > 0 && c->in.pending() == 0)
                letGoOfRoom(*c);
            if (result < 0) {
                // The stream cannot be cut into frames any more: what came
                // before is served, the rest is not read.
                const std::string why = QXL::getErrorMessage();
                QXL_LOG(LOG).put(QXL::LOG_WARNING, "Dropping a client: %s", why.c_str());
                refuse(c, std::string(), ANSWER_BAD_REQUEST, why);
                return ReadEnd::Ended;
            }
            if (full)
                return ReadEnd::Full;
            if (bounded && open + static_cast<int>(texts.size()) >= bounds.clientRequests)
                return ReadEnd::Paused;
            if (ended)
                return ReadEnd::Ended;
            if (dry)
                return ReadEnd::Dry;
            if (turn == 0)
                return ReadEnd::Turn;
            const size_t chunk = std::min(bounds.readRoom, turn);
            const size_t room = c->in.roomFor(chunk);
            // A larger frame gets its room only when it fits the waiting
            // budgets once whole, so no whole frame holds room while it waits.
            size_t size = 0;
            if (bounded && room > bounds.readRoom && room > c->charged && c->in.announced(size) &&
                !budgets.fitsWaiting(*c, size)) {
                wanted = size;
                return ReadEnd::Full;
            }
            if (!chargeRoom(*c, room)) {
                if (!bounded || !c->in.announced(size))
                    return ReadEnd::Ended;  // the server stopped: what did not come is not read
                noteFrameWaits(room);
                wanted = size;
                forRoom = true;
                return ReadEnd::Full;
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
    // requests are open or its next one does not fit the waiting budgets
    // (then a request of it that ends, or any that starts, reads on). Another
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
            if ((c->paused || c->pausedForBytes) && bounded)
                return;
            c->reading = true;
            toEnd = c->hungUp;
            open = bounded ? c->inFlight : -1;
        }
        const bool idle = c->in.pending() == 0;
        size_t turn = READ_TURN;
        ReadEnd end;
        size_t wanted = 0, dropped = 0;
        bool cut = false, forRoom = false;
        for (;;) {
            end = readSome(c, texts, turn, toEnd, open, cut, wanted, forRoom);
            // It sent a whole frame, or began one after none: what it does
            // now began now.
            if (cut || (idle && c->in.pending() > 0))
                c->since = local::coarseNowMs();
            std::lock_guard<SpinningMutex> lock(c->mutex);
            if (c->left) {
                c->droppedRequests += texts.size();
                dropped = bytesOf(texts);
                texts.clear();
                end = ReadEnd::Ended;
            } else if (end == ReadEnd::Paused &&
                       c->inFlight + static_cast<int>(texts.size()) < bounds.clientRequests) {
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
            if (end == ReadEnd::Full) {
                c->pausedForBytes = true;
                c->wanted = wanted;
            }
            if (end == ReadEnd::Ended)
                c->readEnded = true;
            break;
        }
        if (dropped > 0)
            released(c, dropped);
        if (end == ReadEnd::Turn) {
            rearmRead(*c);
        } else if (end == ReadEnd::Ended) {
            maybeRemove(c);
        } else if (end == ReadEnd::Full) {
            // Listed first, then looked at again: a request that started
            // meanwhile has either seen it listed or left room seen here.
            budgets.pause(c);
            if (forRoom)
                wakeForStalledRoom();
            if (budgets.fitsWaiting(*c, wanted) && (!forRoom || budgets.roomFits(*c, wanted + FRAME_HEADER_SIZE)))
                wakeForBytes();
        }
    }

    // Takes the requests read from c: when `take` and a worker is free for
    // c, this thread gets one to serve (in own; true); the rest wait, and an
    // idle thread is woken for them while a worker is free.
    bool admit(const ConnectionSP& c, std::vector<std::string>& texts, bool take, LocalJob& own) {
        bool wake = false;
        const WorkerScheduler::Admitted admitted = workers.admit(c, texts, take, own, wake);
        if (wake)
            wakeForQueue();
        if (admitted == WorkerScheduler::Admitted::Stopping)
            for (std::string& text : texts)
                refuseUnstarted(LocalJob{c, std::move(text)});
        else if (admitted == WorkerScheduler::Admitted::Left)
            dropUnstarted(c, texts.size(), bytesOf(texts));
        return admitted == WorkerScheduler::Admitted::Own;
    }

    // A request of c ended, or started, while its reading waited: reads on,
    // and lists what it read for the workers.
    void readOn(const ConnectionSP& c) {
        if (workers.stopping())
            return;  // what the client sent is refused once the pool ended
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
            bool wake = false;
            const bool more = workers.next(job, wake);
            if (wake)
                wakeForQueue();
            if (!more)
                return;
        }
    }

    // Woken for the waiting requests: takes one when a worker is free.
    void takeQueued() {
        LocalJob job;
        bool wake = false;
        const bool got = workers.takeWaiting(job, wake);
        if (wake)
            wakeForQueue();
        if (got)
            serveFrom(job);
    }

    void serve(LocalJob& job) {
        const ConnectionSP c = job.connection;
        QXLAgentRequest request;
        QXLAgentAnswer answer;
        const bool read = decode(job.text, request) == 0;
        if (!read)
            answer.fail(ANSWER_BAD_REQUEST, QXL::getErrorMessage());
        const size_t bytes = job.text.size();
        std::string().swap(job.text);
        released(c, bytes);
        if (!read) {
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a request: %s", answer.text.c_str());
            sendAnswer(c, answer);
            finished(c);
            return;
        }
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
                notices.hold(state);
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

    // ---- accepting ----

    // Sends a refused client its ANSWER_BUSY answer (a fresh socket takes
    // it whole) and closes it.
    static void refuseClient(int fd, const std::string& frame) {
        const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;  // a client that left already is refused all the same
        ::close(fd);
    }

    // Counts `clients` refused clients in their burst (a pause counts
    // none); the first of a burst (or of a new reason) is logged. A burst
    // lasts until a client is taken REFUSAL_QUIET_MS or more after the last
    // refusal, so clients that come and go at the bound log it once.
    void noteRefused(ConnectionTable::Refusal why, int error, size_t clients = 1) {
        size_t open = 0;
        if (!table.noteRefused(why, clients, open))
            return;
        if (why == ConnectionTable::Refusal::Full)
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
        noteRefused(ConnectionTable::Refusal::OutOfDescriptors, error, 0);
        table.pauseAccepting();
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
        if (table.resumeAccepting())
            armListen();
    }

    // Gives the client c a place, once a stalled one was closed when every
    // place is taken; a client refused is answered and closed.
    ConnectionTable::Taken place(ConnectionSP& c, int fd) {
        bool burstEnded = false;
        size_t refusedBefore = 0;
        ConnectionTable::Taken taken = table.take(c, burstEnded, refusedBefore);
        if (taken == ConnectionTable::Taken::Full &&
            closeStalled(ConnectionTable::Holding::Place, nullptr, [] { return true; }))
            taken = table.take(c, burstEnded, refusedBefore);
        if (taken == ConnectionTable::Taken::Full) {
            c->fd = -1;
            c.reset();  // closes its dup
            refuseClient(fd, fullFrame);
            noteRefused(ConnectionTable::Refusal::Full, 0);
        } else if (burstEnded) {
            QXL_LOG(LOG).put(QXL::LOG_INFO, "Taking local clients again; %zu were refused", refusedBefore);
        }
        return taken;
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
                    noteRefused(ConnectionTable::Refusal::OutOfDescriptors, error);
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
                noteRefused(ConnectionTable::Refusal::OutOfDescriptors, error);
                continue;
            }
            c->in.setLimit(bounds.frame - FRAME_HEADER_SIZE);
            const ConnectionTable::Taken taken = place(c, fd);
            if (taken == ConnectionTable::Taken::Stopping)
                return true;  // c closes its descriptors
            if (taken == ConnectionTable::Taken::Full)
                continue;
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
            if (key == KEY_BYTES) {
                resumePaused();
                continue;
            }
            if (key == KEY_ROOM) {
                uint64_t expirations;
                const ssize_t got = ::read(roomFd, &expirations, sizeof(expirations));
                (void)got;  // the timer is armed anew when it is needed again
                resumePaused();
                continue;
            }
            const ConnectionSP c = table.find(key >> KEY_SHIFT);
            if (!c)
                continue;
            if (key & 1)
                flush(c);
            else
                readable(c, event.events);
        }
    }

    // ---- starting and stopping ----

    // Stops taking requests: the waiting ones are refused, threads end once
    // they answered what they serve.
    void beginStop() {
        if (!workers.stop())
            return;  // stopping already
        table.stop();
        // Every connection with waiting requests is in the table: it stays
        // there while any request of it is open.
        const std::vector<LocalJob> unstarted = workers.takeAllWaiting(table.all());
        signalEventFd(stopFd);
        for (const LocalJob& job : unstarted)
            refuseUnstarted(job);
    }

    // After the pool ended: what clients sent before the stop is refused, and
    // the last answers get up to CLOSE_LINGER_MS to leave.
    void closeConnections() {
        budgets.takePaused();
        const std::vector<ConnectionSP> all = table.all();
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
        table.clear();
    }

    int setUpEpoll() {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        jobsFd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // never read: always readable
        resumeFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        bytesFd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // never read: always readable
        roomFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        spareFd = stopFd < 0 ? -1 : ::fcntl(stopFd, F_DUPFD_CLOEXEC, 0);
        if (epollFd < 0 || stopFd < 0 || jobsFd < 0 || resumeFd < 0 || bytesFd < 0 || roomFd < 0 || spareFd < 0 ||
            arm(EPOLL_CTL_ADD, listenFd, KEY_LISTEN, EPOLLIN | EPOLLONESHOT) != 0 ||
            arm(EPOLL_CTL_ADD, stopFd, KEY_STOP, EPOLLIN) != 0 ||
            arm(EPOLL_CTL_ADD, jobsFd, KEY_JOBS, EPOLLONESHOT) != 0 ||
            arm(EPOLL_CTL_ADD, resumeFd, KEY_RESUME, EPOLLONESHOT) != 0 ||
            arm(EPOLL_CTL_ADD, bytesFd, KEY_BYTES, EPOLLONESHOT) != 0 ||
            arm(EPOLL_CTL_ADD, roomFd, KEY_ROOM, EPOLLONESHOT) != 0) {
            QXL::setErrorMessage("Can't set up the agent's socket: %s", std::strerror(errno));
            return -1;
        }
        return 0;
    }

    // The bounds of this server: its options', the message text limit now
    // and the process's descriptor limit.
    QXLAgentLocalBounds boundsNow(int workerCount) const {
        struct rlimit limit;
        size_t descriptors = 0;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            descriptors = std::max(size_t(1), static_cast<size_t>(limit.rlim_cur));
        return QXLAgentLocalBounds::of(workerCount, options.maxClients, maxFrameTextSize(), descriptors);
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
    if (local::checkSocketPath(d.options.socketPath, true) != 0 ||
        (d.listenFd = local::listenOnSocket(d.options.socketPath)) < 0)
        return -1;
    if (d.setUpEpoll() != 0) {
        ::unlink(d.options.socketPath.c_str());
        return -1;
    }
    const int count = std::min(std::max(d.options.workers, int(QXLAgentServerOptions::MIN_WORKERS)),
                               int(QXLAgentServerOptions::MAX_WORKERS));
    d.bounds = d.boundsNow(count);
    d.table.start(d.bounds.clients);
    d.workers.start(d.bounds.workers, d.bounds.clientWorkers);
    d.budgets.start(d.bounds);
    d.fullFrame = Impl::busyFrame("The agent has as many local clients as it takes at once (" +
                                  std::to_string(d.bounds.clients) + "); try again once one has closed");
    d.outOfDescriptorsFrame = Impl::busyFrame("The agent is out of file descriptors; try again later");
    d.notices.start([&d](Progress& p) { d.writeHeld(p); });
    for (int i = 0; i <= count; ++i)
        d.pool.emplace_back([&d] { d.threadLoop(); });
    d.started = true;
    d.running = true;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Serving requests on '%s' with %d workers, at most %zu clients at once",
                     d.options.socketPath.c_str(), count, d.bounds.clients);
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
    d.notices.stop();
    // Every thread is gone: the connections are this thread's now. Nobody
    // new connects from here on.
    ::unlink(d.options.socketPath.c_str());
    ::close(d.listenFd);
    d.listenFd = -1;
    d.closeConnections();
    d.running = false;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopped serving '%s'", d.options.socketPath.c_str());
}

size_t QXLAgentLocalServer::queuedRequests() const { return m_impl->workers.waiting(); }

size_t QXLAgentLocalServer::unsentBytes() const { return m_impl->budgets.outputBytes(); }

}  // namespace QXLAgent
