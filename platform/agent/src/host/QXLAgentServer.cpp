// The serving core for peer agents: a pool of threads that take turns on one
// ZeroMQ ROUTER socket bound to a tcp:// endpoint (leader/follower). Local
// clients are served on a Unix socket by QXLAgentLocalServer instead. One idle thread, the listener, waits on the socket; when
// a request comes it hands the listening to the idle thread that finished
// last (the warmest) and serves the request itself: it decodes it, calls the
// dispatcher and sends the progress notices and the answer on the same
// socket, so no other agent thread stands between a request and its answer.
// A thread that has sent an answer serves the next request already waiting
// before it goes idle.
//
// ZeroMQ sockets are not thread-safe: every receive and send holds
// socketMutex. Its holder does nothing else: messages are built before it is
// taken, and what was received is read and answered after it is let go, so a
// thread preempted there holds up the others as briefly as it can. The
// listener sleeps in poll() on the socket's ZMQ_FD, which
// signals edges only: any receive or send (another thread's too) may consume
// the signal of a message that came meanwhile. So a thread that sends checks
// ZMQ_EVENTS before letting the socket go, and wakes the listener through
// kickFd when input is waiting. And once one message of a connection has
// been read, the next one is not signalled at all: so a thread that becomes
// the listener receives before it sleeps, and always until nothing is left.
//
// At most `workers` requests are served at once; the pool has one thread
// more, so that someone listens even then. Requests received while every
// worker is busy wait in a queue, which a thread that finishes empties first.
//
// The router is a CURVE server, and a thread of its own answers ZeroMQ's
// authentication requests (ZAP) for its context: only the listed public keys
// pass the handshake. The same thread keeps the gate (QXLAgentPeerGate.h):
// connections still in their handshake are bounded per source address and
// in all, and each has PEER_HANDSHAKE_MS for it.
#include <QXLAgent/QXLAgentKeys.h>
#include <QXLAgent/QXLAgentServer.h>

#include "QXLAgentHostShared.h"
#include "QXLAgentLocalServer.h"
#include "QXLAgentPeerGate.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <zmq.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace QXLAgent {

namespace {

// Where ZeroMQ asks its context's authentication handler, and the domain the
// peer socket names.
const char* const ZAP_ENDPOINT = "inproc://zeromq.zap.01";
const char* const ZAP_DOMAIN = "qxlagent";

struct Job {
    std::string peer;    // ROUTER identity of the client
    zmq::message_t text; // the request's text form as received, decoded by the thread that serves it
    std::string sender;  // the authenticated peer's public key (Z85); empty on the local socket
};

// Frees a text handed to ZeroMQ once ZeroMQ is done with it (its I/O thread
// may still be writing it after the sender went on).
void freeText(void* data, void* hint) {
    (void)hint;
    std::free(data);
}

// Texts from this size on are handed to ZeroMQ without a copy; shorter ones
// (progress notices, refusals) are copied into the message, which costs
// little and leaves ZeroMQ's I/O thread, which every request passes, no
// callback to run per message.
const size_t ZERO_COPY_MIN = 4096;

// A message as it goes onto the socket, built before the socket is taken:
// the client's identity, the kind and the text. A long text's buffer is
// handed to ZeroMQ as it is: the message owns it from then on.
struct Outgoing {
    zmq::message_t peer, kind, body;
    Outgoing(const std::string& to, const char* what, QXLAgentText&& text)
        : peer(to.data(), to.size()), kind(what, std::strlen(what)) {
        if (text.size < ZERO_COPY_MIN) {
            body.rebuild(text.data.get(), text.size);
            return;
        }
        body.rebuild(text.data.get(), text.size, freeText, nullptr);
        text.data.release();
        text.size = 0;
    }
};

// Decodes the request text of job.
int decodeJob(const Job& job, QXLAgentRequest& request) {
    return decode(static_cast<const char*>(job.text.data()), job.text.size(), request);
}

// A message as it came off the socket: its first three frames, read after
// the socket was let go.
struct Received {
    zmq::message_t frames[3];
    size_t count = 0;    // frames read (at most three)
    bool extra = false;  // it had more than three; the rest were dropped
};

bool frameIs(const zmq::message_t& frame, const char* text) {
    const size_t size = std::strlen(text);
    return frame.size() == size && std::memcmp(frame.data(), text, size) == 0;
}

// An eventfd: a counter that wakes a poll() until it is read.
int newEventFd() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void clearEventFd(int fd) {
    uint64_t count;
    ssize_t got = ::read(fd, &count, sizeof(count));
    (void)got;
}

}  // namespace

int QXLAgentServer::checkSocket(const std::string& path) { return QXLAgentLocalServer::checkSocket(path); }

struct QXLAgentServer::Impl {
    std::shared_ptr<QXLAgentDispatcher> dispatcher;
    QXLAgentServerOptions options;
    zmq::context_t context{1};
    zmq::socket_t router{context, zmq::socket_type::router};
    std::unique_ptr<zmq::socket_t> zap;  // the authentication handler, serving peers only
    QXLAgentPeerGate gate;               // bounds the connections in their handshake; kept by the authenticator
    std::mutex peerKeysMutex;
    std::set<std::string> peerKeys;      // public keys (Z85) of the peers accepted; under peerKeysMutex

    // What the logs call this server's socket.
    const std::string& where() const { return options.tcpEndpoint; }

    // Held by every use of the router (receive, send, ZMQ_EVENTS) while the
    // pool runs: the socket passes from thread to thread behind it.
    std::mutex socketMutex;
    int routerFd = -1;  // the router's ZMQ_FD
    int kickFd = -1;    // wakes the listener: input its descriptor may not signal, or the end
    int zapStopFd = -1; // ends the authentication thread

    // A thread of the pool, woken by name when it is to listen.
    struct Member {
        std::condition_variable wake;
        bool listen = false;
    };

    mutable std::mutex mutex;  // guards everything below, and the members' flags
    std::vector<std::unique_ptr<Member>> members;
    std::vector<Member*> idle;  // idle threads, the one that finished last at the back
    std::deque<Job> queue;      // received while every worker was busy
    bool hasListener = false;
    int serving = 0;            // threads serving a request
    int capacity = 0;           // the worker count: requests served at once
    bool stopping = false;      // no new requests; threads end once they sent their answers
    std::atomic<bool> closing{false};  // stopping, read by threads that hold only socketMutex

    std::vector<std::thread> pool;
    std::thread authenticator;
    bool started = false;  // a server serves once: stop() closes its socket for good
    bool running = false;
    std::mutex stopMutex;  // one stop() at a time

    ~Impl() {
        for (int fd : {kickFd, zapStopFd})
            if (fd >= 0)
                ::close(fd);
    }

    // ---- the socket (callers hold socketMutex) ----

    // Sends one message; a client that went away loses it. 0, or the error
    // number, which the caller logs once it let go of the socket.
    int sendLocked(Outgoing& out) {
        try {
            router.send(out.peer, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            router.send(out.kind, zmq::send_flags::sndmore);
            router.send(out.body, zmq::send_flags::none);
        } catch (const zmq::error_t& e) {
            return e.num();
        }
        return 0;
    }

    static void noteDropped(const Outgoing& out, int error) {
        if (error != 0)
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "A %s for a client that left was dropped: %s",
                             std::string(static_cast<const char*>(out.kind.data()), out.kind.size()).c_str(),
                             zmq_strerror(error));
    }

    // Sends one message, taking the socket for the send alone.
    void send(Outgoing& out) {
        int error;
        {
            std::lock_guard<std::mutex> socketLock(socketMutex);
            error = sendLocked(out);
        }
        noteDropped(out, error);
    }

    // After a send by a thread that will not receive: the send may have taken
    // the descriptor's signal of a request that came meanwhile, so the
    // listener is woken when one is waiting.
    void checkInputLocked() {
        try {
            if (router.get(zmq::sockopt::events) & ZMQ_POLLIN)
                signalEventFd(kickFd);
        } catch (const zmq::error_t&) {
            signalEventFd(kickFd);
        }
    }

    // The answer of a request that never reaches a dispatcher.
    static Outgoing refusal(const std::string& peer, const std::string& id, int code, const std::string& text) {
        QXLAgentAnswer answer;
        answer.id = id;
        answer.fail(code, text);
        return Outgoing(peer, KIND_ANSWER, encodeAnswer(answer));
    }

    static Outgoing unstartedRefusal(const Job& job) {
        QXLAgentRequest request;
        return refusal(job.peer, decodeJob(job, request) == 0 ? request.id : std::string(), ANSWER_SHUTTING_DOWN,
                       "The agent is shutting down");
    }

    static Outgoing badMessageRefusal(const Received& in) {
        return refusal(in.frames[0].to_string(), std::string(), ANSWER_BAD_REQUEST,
                       "The request is not a request message");
    }

    // Takes the next message waiting on the socket into in. False when none
    // is waiting (ZeroMQ's descriptor then signals the next one). Throws on a
    // socket failure.
    bool receiveLocked(Received& in) {
        in.count = 0;
        in.extra = false;
        zmq::message_t rest;
        for (;;) {
            zmq::message_t& frame = in.count < 3 ? in.frames[in.count] : rest;
            if (!router.recv(frame, zmq::recv_flags::dontwait))
                return in.count > 0;  // parts of one message come together; a cut one is never seen
            if (in.count < 3)
                ++in.count;
            else
                in.extra = true;
            if (!frame.more())
                return true;
        }
    }

    // Reads a received message (the socket let go): true with job when it is
    // a request; false when it is not, and it is then to be refused.
    bool requestOf(Received& in, Job& job) const {
        if (in.count != 3 || in.extra || !frameIs(in.frames[1], KIND_REQUEST))
            return false;
        // Serving peers, the handshake's user id is the peer's key (authenticate).
        std::string sender;
        if (zap) {
            try {
                const char* userId = in.frames[2].gets("User-Id");
                sender = userId != nullptr ? userId : "";
            } catch (const zmq::error_t&) {
                // No user id: the request is refused as from an unknown peer.
            }
        }
        job.peer = in.frames[0].to_string();
        job.text.move(in.frames[2]);
        job.sender = std::move(sender);
        return true;
    }

    // Takes a request waiting on the socket into job: true with one, false
    // when none waits or the server stops (the listener then refuses what
    // waits). Messages that are not requests are answered here.
    bool receive(Job& job) {
        Received in;
        for (;;) {
            bool got;
            {
                std::lock_guard<std::mutex> socketLock(socketMutex);
                if (closing) {
                    checkInputLocked();
                    return false;
                }
                got = receiveLocked(in);
            }
            if (!got)
                return false;
            if (requestOf(in, job))
                return true;
            Outgoing out = badMessageRefusal(in);
            send(out);
        }
    }

    // ---- the pool ----

    // The listener took a request: the idle thread that finished last listens
    // next; the caller wakes it once it has let go of mutex, which it holds.
    Member* handOverListening() {
        if (idle.empty()) {
            hasListener = false;  // the next thread that finishes listens
            return nullptr;
        }
        Member* next = idle.back();
        idle.pop_back();
        next->listen = true;
        return next;
    }

    // Stops taking requests (stop(), or the socket failed): the queued ones
    // are refused, idle threads and the listener end, serving ones end after
    // their answers. Caller holds no lock.
    void beginStop() {
        std::deque<Job> unstarted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            closing = true;
            unstarted.swap(queue);
            for (const std::unique_ptr<Member>& member : members)
                member->wake.notify_all();
        }
        signalEventFd(kickFd);
        for (const Job& job : unstarted) {
            Outgoing out = unstartedRefusal(job);
            send(out);
        }
    }

    void threadLoop(Member& me) {
        Job job;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (stopping)
                    return;
                if (!hasListener) {
                    hasListener = true;
                } else {
                    idle.push_back(&me);
                    me.wake.wait(lock, [&] { return me.listen || stopping; });
                    if (!me.listen) {
                        idle.erase(std::find(idle.begin(), idle.end(), &me));
                        return;
                    }
                    me.listen = false;
                }
            }
            if (!listen(job))
                return;
            while (serve(job)) {
            }
        }
    }

    // This thread listens until it takes a request it serves itself (true,
    // the listening handed on) or the server stops (false).
    bool listen(Job& job) {
        Received in;
        for (;;) {
            int got = 0;  // 1: a message; -1: the server stops; -2: the socket failed
            int error = 0;
            if (closing) {
                // What came before the stop is refused, not left unread.
                got = -1;
                try {
                    for (;;) {
                        {
                            std::lock_guard<std::mutex> socketLock(socketMutex);
                            if (!receiveLocked(in))
                                break;
                        }
                        Outgoing out = requestOf(in, job) ? unstartedRefusal(job) : badMessageRefusal(in);
                        send(out);
                    }
                } catch (const zmq::error_t& e) {
                    error = e.num();
                    got = -2;
                }
            } else {
                std::lock_guard<std::mutex> socketLock(socketMutex);
                try {
                    got = receiveLocked(in) ? 1 : 0;
                } catch (const zmq::error_t& e) {
                    error = e.num();
                    got = -2;
                }
            }
            if (got == -2) {
                QXL_LOG(LOG).put(QXL::LOG_ERROR, "Reading the agent socket failed: %s", zmq_strerror(error));
                beginStop();
            }
            if (got < 0) {
                std::lock_guard<std::mutex> lock(mutex);
                hasListener = false;
                return false;
            }
            if (got > 0 && !requestOf(in, job)) {
                Outgoing out = badMessageRefusal(in);
                send(out);
                continue;
            }
            if (got > 0) {
                bool serveIt = false, refuseIt = false;
                Member* next = nullptr;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stopping) {
                        refuseIt = true;  // stopped meanwhile: it never started
                    } else if (serving < capacity) {
                        ++serving;
                        serveIt = true;
                        next = handOverListening();
                    } else {
                        queue.push_back(std::move(job));
                    }
                }
                // Members live as long as the server: waking one unlocked is safe.
                if (next != nullptr)
                    next->wake.notify_one();
                if (serveIt)
                    return true;
                if (refuseIt) {
                    Outgoing out = unstartedRefusal(job);
                    send(out);
                }
                continue;
            }
            struct pollfd fds[2] = {{routerFd, POLLIN, 0}, {kickFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                QXL_LOG(LOG).put(QXL::LOG_ERROR, "Polling the agent socket failed: %s", std::strerror(errno));
                beginStop();
                continue;
            }
            if (fds[1].revents & POLLIN)
                clearEventFd(kickFd);
        }
    }

    // Progress of one request: open until its answer is sent.
    struct Progress {
        std::mutex mutex;
        bool answered = false;
    };

    // Serves job on this thread and sends its answer; true with the next
    // request to serve (queued, or waiting on the socket), false when this
    // thread is done serving.
    bool serve(Job& job) {
        QXLAgentRequest request;
        QXLAgentAnswer answer;
        if (decodeJob(job, request) != 0) {
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a request: %s", QXL::getErrorMessage());
            answer.fail(ANSWER_BAD_REQUEST, QXL::getErrorMessage());
            return answered(job, encodeAnswer(answer));
        }
        // Only the handshake tells who sent it, never the message.
        request.senderKey = job.sender;
        // Targets and commands are names, never message bodies, so they may be logged.
        QXL_LOG(LOG).put(QXL::LOG_DEBUG, "Request %s: %s %s", request.id.c_str(), QXL::shownText(request.target).c_str(),
                         QXL::shownText(request.command).c_str());
        std::shared_ptr<Progress> state = std::make_shared<Progress>();
        const std::string peer = job.peer;
        const std::string id = request.id;
        ProgressReporter reporter = [this, state, peer, id](const QXL::QXLRequestProgressData& data) {
            QXLAgentProgress notice;
            notice.id = id;
            notice.data = data;
            QXLAgentText text;
            if (encode(notice, text) != 0)
                return;
            Outgoing out(peer, KIND_PROGRESS, std::move(text));
            int error;
            {
                // Held while sending, so notices leave in the order reported and
                // none after the answer.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->answered)
                    return;
                std::lock_guard<std::mutex> socketLock(socketMutex);
                error = sendLocked(out);
                checkInputLocked();
            }
            noteDropped(out, error);
        };

        serveRequest(*dispatcher, request, id, reporter, answer);
        QXLAgentText text = encodeAnswer(answer);
        {
            // Every notice reported so far has been sent.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->answered = true;
        }
        return answered(job, std::move(text));
    }

    // A request that waits for a free worker, into job. Caller holds mutex.
    bool takeQueuedLocked(Job& job) {
        if (queue.empty() || stopping)
            return false;
        job = std::move(queue.front());
        queue.pop_front();
        return true;
    }

    // Sends the answer of job's request and takes the next request this
    // thread serves: a queued one first, else one waiting on the socket.
    bool answered(Job& job, QXLAgentText&& text) {
        Outgoing out(job.peer, KIND_ANSWER, std::move(text));
        Received in;
        bool next = false, got = false;
        int error;
        {
            std::lock_guard<std::mutex> socketLock(socketMutex);
            error = sendLocked(out);
            {
                std::lock_guard<std::mutex> lock(mutex);
                next = takeQueuedLocked(job);
            }
            if (next || closing) {
                checkInputLocked();
            } else {
                try {
                    got = receiveLocked(in);
                } catch (const zmq::error_t&) {
                    // The listener meets the failure too and stops the server.
                    signalEventFd(kickFd);
                }
            }
        }
        noteDropped(out, error);
        if (got) {
            if (requestOf(in, job))
                return true;
            // Not a request: answered, and the next one is looked for as the
            // listener would (its descriptor may not signal it).
            Outgoing refused = badMessageRefusal(in);
            send(refused);
            try {
                if (receive(job))
                    return true;
            } catch (const zmq::error_t&) {
                signalEventFd(kickFd);
            }
        }
        if (next)
            return true;
        std::lock_guard<std::mutex> lock(mutex);
        if (takeQueuedLocked(job))
            return true;
        --serving;
        return false;
    }

    // Serves the authentication handler and keeps the gate until stop() ends it.
    void authenticationLoop() {
        for (;;) {
            zmq::pollitem_t items[] = {{zap->handle(), 0, ZMQ_POLLIN, 0},
                                       {nullptr, zapStopFd, ZMQ_POLLIN, 0},
                                       {gate.socket(), 0, ZMQ_POLLIN, 0}};
            try {
                zmq::poll(items, 3, gate.pollLimit());
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR)
                    continue;
                // Handshakes now wait unanswered: nobody gets in.
                QXL_LOG(LOG).put(QXL::LOG_ERROR, "Polling the peers' authentication failed: %s", e.what());
                beginStop();
                return;
            }
            if (items[1].revents & ZMQ_POLLIN)
                return;
            if (items[2].revents & ZMQ_POLLIN)
                gate.readEvents();
            if (items[0].revents & ZMQ_POLLIN)
                authenticate();
            gate.tick();
        }
    }

    // Answers one authentication request: a CURVE client whose public key is
    // listed passes (200), any other is refused (400) and never reaches the
    // router. Request frames: version, request id, domain, address, routing
    // id, mechanism, credentials (the client's 32-byte public key).
    void authenticate() {
        std::vector<zmq::message_t> frames;
        do {
            frames.emplace_back();
            if (!zap->recv(frames.back(), zmq::recv_flags::dontwait))
                return;
        } while (frames.back().more());
        const bool wellFormed = frames.size() >= 6 && frames[0].to_string() == "1.0";
        const std::string mechanism = wellFormed ? frames[5].to_string() : std::string();
        const std::string key =
            mechanism == "CURVE" && frames.size() >= 7 ? curveKeyText(frames[6].to_string()) : std::string();
        const std::string address = wellFormed ? frames[3].to_string() : std::string("?");
        const bool accepted = !key.empty() && acceptsKey(key);
        if (accepted)
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "Accepted the peer at %s with the key %s", address.c_str(), key.c_str());
        else
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a peer at %s: %s", address.c_str(),
                             key.empty() ? "it offered no CURVE key" : ("its key " + key + " is not listed").c_str());
        const std::string requestId = frames.size() >= 2 ? frames[1].to_string() : std::string();
        // The user id (the peer's key) comes with each of its requests.
        const std::string reply[] = {"1.0", requestId, accepted ? "200" : "400",
                                     accepted ? "OK" : "Not a listed peer", accepted ? key : "", ""};
        try {
            for (size_t i = 0; i < 6; ++i)
                zap->send(zmq::buffer(reply[i]), i + 1 < 6 ? zmq::send_flags::sndmore : zmq::send_flags::none);
        } catch (const zmq::error_t& e) {
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Can't answer an authentication request: %s", e.what());
        }
    }

    bool acceptsKey(const std::string& key) {
        std::lock_guard<std::mutex> guard(peerKeysMutex);
        return peerKeys.count(key) != 0;
    }

    // Sets the keys accepted from the next handshake on; false when none is.
    bool setPeerKeys(const std::vector<std::string>& keys) {
        std::set<std::string> accepted;
        for (const std::string& key : keys)
            if (isCurveKey(key))
                accepted.insert(key);
        std::lock_guard<std::mutex> guard(peerKeysMutex);
        peerKeys.swap(accepted);
        return !peerKeys.empty();
    }

    // The handler is bound before the router, so no handshake ever runs
    // without it (ZeroMQ would let every CURVE client in); the gate watches
    // the router before it binds, so it sees every connection.
    int bindPeers() {
        const bool anyKey = setPeerKeys(options.peerKeys);
        struct rlimit limit;
        const unsigned long long descriptors =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1ULL << 20;
        const QXLAgentPeerGate::Bounds bounds = QXLAgentPeerGate::boundsFor(options.maxHandshakes, descriptors);
        try {
            zap.reset(new zmq::socket_t(context, zmq::socket_type::rep));
            zap->bind(ZAP_ENDPOINT);
            router.set(zmq::sockopt::curve_server, 1);
            router.set(zmq::sockopt::curve_secretkey, options.secretKey);
            router.set(zmq::sockopt::zap_domain, ZAP_DOMAIN);
            router.set(zmq::sockopt::handshake_ivl, PEER_HANDSHAKE_MS);
            if (gate.watch(context, router, options.tcpEndpoint, bounds) != 0)
                throw std::runtime_error(QXL::getErrorMessage());
            router.bind(options.tcpEndpoint);
        } catch (const std::exception& e) {
            QXL::setErrorMessage("Can't serve peers at '%s': %s", options.tcpEndpoint.c_str(), e.what());
            zap.reset();
            return -1;
        }
        if (!anyKey)
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "No peer key is listed: no peer can connect at '%s'",
                             options.tcpEndpoint.c_str());
        return 0;
    }

};

QXLAgentServer::QXLAgentServer(std::shared_ptr<QXLAgentDispatcher> dispatcher, const QXLAgentServerOptions& options) {
    if (options.tcpEndpoint.empty()) {
        m_local.reset(new QXLAgentLocalServer(std::move(dispatcher), options));
        return;
    }
    m_impl.reset(new Impl);
    m_impl->dispatcher = std::move(dispatcher);
    m_impl->options = options;
}

QXLAgentServer::~QXLAgentServer() { stop(); }

int QXLAgentServer::start() {
    if (m_local)
        return m_local->start();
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
    if (!isCurveKey(d.options.secretKey)) {
        QXL::setErrorMessage("Serving peers at '%s' needs this agent's secret key", d.options.tcpEndpoint.c_str());
        return -1;
    }
    if (d.kickFd < 0)
        d.kickFd = newEventFd();
    if (d.zapStopFd < 0)
        d.zapStopFd = newEventFd();
    if (d.kickFd < 0 || d.zapStopFd < 0) {
        QXL::setErrorMessage("Can't create the agent's wake-up descriptor: %s", std::strerror(errno));
        return -1;
    }
    try {
        d.router.set(zmq::sockopt::maxmsgsize, maxWireMessageSize());
        // A client that left is dropped instead of buffering its answers.
        d.router.set(zmq::sockopt::router_mandatory, 1);
        // Answers of clients that read slowly are kept, never dropped; and a
        // send never blocks the thread (and the socket) on a slow reader.
        d.router.set(zmq::sockopt::sndhwm, 0);
    } catch (const zmq::error_t& e) {
        QXL::setErrorMessage("Can't set up the agent's socket: %s", e.what());
        return -1;
    }
    if (d.bindPeers() != 0)
        return -1;
    try {
        d.routerFd = d.router.get(zmq::sockopt::fd);
    } catch (const zmq::error_t& e) {
        QXL::setErrorMessage("Can't set up the agent's socket: %s", e.what());
        return -1;
    }

    const int count = std::min(std::max(d.options.workers, int(QXLAgentServerOptions::MIN_WORKERS)),
                               int(QXLAgentServerOptions::MAX_WORKERS));
    d.stopping = false;
    d.closing = false;
    d.capacity = count;
    for (int i = 0; i <= count; ++i)
        d.members.emplace_back(new Impl::Member);
    for (const std::unique_ptr<Impl::Member>& member : d.members) {
        Impl::Member* m = member.get();
        d.pool.emplace_back([&d, m] { d.threadLoop(*m); });
    }
    if (d.zap)
        d.authenticator = std::thread([&d] { d.authenticationLoop(); });
    d.started = true;
    d.running = true;
    QXL_LOG(LOG).put(QXL::LOG_INFO,
                     "Serving peers on '%s' with %d workers, at most %zu connections in their handshake at once (%zu "
                     "from one address)",
                     d.where().c_str(), count, d.gate.bounds().total, d.gate.bounds().perAddress);
    return 0;
}

void QXLAgentServer::stop() {
    if (m_local) {
        m_local->stop();
        return;
    }
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.stopMutex);
    if (!d.running)
        return;
    d.beginStop();
    for (std::thread& thread : d.pool)
        thread.join();
    d.pool.clear();
    if (d.authenticator.joinable()) {
        signalEventFd(d.zapStopFd);
        d.authenticator.join();
    }
    // Every thread is gone: the sockets are this thread's now.
    d.gate.stop(d.router);
    d.router.set(zmq::sockopt::linger, CLOSE_LINGER_MS);
    d.router.close();
    if (d.zap)
        d.zap->close();
    // Waits for the last answers to leave.
    d.context.close();
    d.running = false;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopped serving '%s'", d.where().c_str());
}

void QXLAgentServer::setPeerKeys(const std::vector<std::string>& keys) {
    if (m_impl)
        m_impl->setPeerKeys(keys);
}

size_t QXLAgentServer::queuedRequests() const {
    if (m_local)
        return m_local->queuedRequests();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->queue.size();
}

size_t QXLAgentServer::unsentBytes() const { return m_local ? m_local->unsentBytes() : 0; }

void serveRequest(QXLAgentDispatcher& dispatcher, const QXLAgentRequest& request, const std::string& id,
                  const ProgressReporter& progress, QXLAgentAnswer& answer)
{
    answer.id = id;
    answer.result = newMessage();
    try {
        dispatcher.dispatch(request, progress, answer);
    } catch (const std::exception&) {
        answer.fail(ANSWER_INTERNAL, "The request failed unexpectedly");
    } catch (...) {
        answer.fail(ANSWER_INTERNAL, "The request failed unexpectedly");
    }
    answer.id = id;
    if (!answer.result)
        answer.result = newMessage();
    if (answer.error)
        QXL_LOG(LOG).put(QXL::LOG_DEBUG, "Request %s (%s %s) failed with code %d", id.c_str(),
                         QXL::shownText(request.target).c_str(), QXL::shownText(request.command).c_str(), answer.code);
}

QXLAgentText encodeAnswer(const QXLAgentAnswer& answer)
{
    QXLAgentText text;
    if (encode(answer, text) != 0) {
        QXLAgentAnswer failed;
        failed.id = answer.id;
        failed.fail(ANSWER_INTERNAL, "The answer could not be written");
        encode(failed, text);
    }
    return text;
}

}  // namespace QXLAgent
