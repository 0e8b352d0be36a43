// The serving core. One I/O thread owns the ROUTER socket (ZeroMQ sockets are
// not shared between threads): it reads requests into the work queue and sends
// what the workers post to the outgoing queue, woken by an eventfd. Workers
// decode and dispatch; a request's progress notices and its answer go out in
// the order they were posted, so progress always precedes the answer.
//
// Serving peers (tcp://), the router is a CURVE server, and the same I/O
// thread answers ZeroMQ's authentication requests (ZAP) for its context:
// only the listed public keys pass the handshake.
#include <QXLAgent/QXLAgentKeys.h>
#include <QXLAgent/QXLAgentServer.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <zmq.hpp>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace QXLAgent {

namespace {

const char* const LOG = "qxlagent";

// Time the closing socket may take to hand the last answers to their clients.
const int CLOSE_LINGER_MS = 2000;

// Where ZeroMQ asks its context's authentication handler, and the domain the
// peer socket names.
const char* const ZAP_ENDPOINT = "inproc://zeromq.zap.01";
const char* const ZAP_DOMAIN = "qxlagent";

struct Outgoing {
    std::string peer;  // ROUTER identity of the client
    const char* kind;
    std::string text;
};

struct Job {
    std::string peer;
    std::string text;    // the request's text form, decoded by the worker
    std::string sender;  // the authenticated peer's public key (Z85); empty on the local socket
};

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

}  // namespace

int QXLAgentServer::checkSocket(const std::string& path) { return checkSocketPath(path, false); }

struct QXLAgentServer::Impl {
    std::shared_ptr<QXLAgentDispatcher> dispatcher;
    QXLAgentServerOptions options;

    zmq::context_t context{1};
    zmq::socket_t router{context, zmq::socket_type::router};
    std::unique_ptr<zmq::socket_t> zap;  // the authentication handler, serving peers only
    std::set<std::string> peerKeys;      // public keys (Z85) of the peers accepted
    int wakeFd = -1;

    bool servesPeers() const { return !options.tcpEndpoint.empty(); }
    // What the logs call this server's socket.
    const std::string& where() const { return servesPeers() ? options.tcpEndpoint : options.socketPath; }

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable workAvailable;
    std::deque<Job> work;
    std::deque<Outgoing> outgoing;
    bool stopping = false;  // no new requests; workers end when the queue is empty
    int liveWorkers = 0;

    std::thread io;
    std::vector<std::thread> workers;
    bool started = false;  // a server serves once: stop() closes its socket for good
    bool running = false;
    std::mutex stopMutex;  // one stop() at a time

    ~Impl() {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void wake() {
        const uint64_t one = 1;
        // A full counter already means "wake up"; nothing else can fail here.
        ssize_t written = ::write(wakeFd, &one, sizeof(one));
        (void)written;
    }

    void post(const std::string& peer, const char* kind, std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            outgoing.push_back(Outgoing{peer, kind, std::move(text)});
        }
        wake();
    }

    void postAnswer(const std::string& peer, const QXLAgentAnswer& answer) {
        std::string text;
        if (encode(answer, text) != 0) {
            // The result tree could not be written: the client still gets an answer.
            QXLAgentAnswer failed;
            failed.id = answer.id;
            failed.fail(ANSWER_INTERNAL, "The answer could not be written");
            encode(failed, text);
        }
        post(peer, KIND_ANSWER, std::move(text));
    }

    // A request that never reaches a dispatcher.
    void refuse(const std::string& peer, const std::string& id, int code, const std::string& text) {
        QXLAgentAnswer answer;
        answer.id = id;
        answer.fail(code, text);
        postAnswer(peer, answer);
    }

    void workerLoop() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workAvailable.wait(lock, [this] { return !work.empty() || stopping; });
                if (work.empty()) {
                    --liveWorkers;
                    break;
                }
                job = std::move(work.front());
                work.pop_front();
            }
            serve(job);
        }
        wake();
    }

    // Progress of one request: open until its answer is posted.
    struct Progress {
        std::mutex mutex;
        bool answered = false;
    };

    void serve(const Job& job) {
        QXLAgentRequest request;
        request.senderKey = job.sender;
        if (decode(job.text, request) != 0) {
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "Refused a request: %s", QXL::getErrorMessage());
            refuse(job.peer, std::string(), ANSWER_BAD_REQUEST, QXL::getErrorMessage());
            return;
        }
        // Targets and commands are names, never message bodies, so they may be logged.
        QXL_LOG(LOG).put(QXL::LOG_DEBUG, "Request %s: %s %s", request.id.c_str(), request.target.c_str(),
                         request.command.c_str());
        std::shared_ptr<Progress> state = std::make_shared<Progress>();
        const std::string peer = job.peer;
        const std::string id = request.id;
        ProgressReporter reporter = [this, state, peer, id](const QXL::QXLRequestProgressData& data) {
            QXLAgentProgress notice;
            notice.id = id;
            notice.data = data;
            std::string text;
            if (encode(notice, text) != 0)
                return;
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->answered)
                post(peer, KIND_PROGRESS, std::move(text));
        };

        QXLAgentAnswer answer;
        answer.id = id;
        answer.result = newMessage();
        try {
            dispatcher->dispatch(request, reporter, answer);
        } catch (const std::exception&) {
            answer.fail(ANSWER_INTERNAL, "The request failed unexpectedly");
        } catch (...) {
            answer.fail(ANSWER_INTERNAL, "The request failed unexpectedly");
        }
        answer.id = id;
        if (!answer.result)
            answer.result = newMessage();
        if (answer.error)
            QXL_LOG(LOG).put(QXL::LOG_INFO, "Request %s (%s %s) failed with code %d", id.c_str(),
                             request.target.c_str(), request.command.c_str(), answer.code);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->answered = true;
        postAnswer(peer, answer);
    }

    // Sends one message; a client that went away loses it.
    void send(const Outgoing& out) {
        try {
            router.send(zmq::buffer(out.peer), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            router.send(zmq::buffer(out.kind, std::strlen(out.kind)), zmq::send_flags::sndmore);
            router.send(zmq::buffer(out.text), zmq::send_flags::none);
        } catch (const zmq::error_t& e) {
            QXL_LOG(LOG).put(QXL::LOG_DEBUG, "A %s for a client that left was dropped: %s", out.kind, e.what());
        }
    }

    void flush() {
        std::deque<Outgoing> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(outgoing);
        }
        for (const Outgoing& out : batch)
            send(out);
    }

    // Reads every request waiting on the socket.
    void receive() {
        for (;;) {
            std::vector<zmq::message_t> frames;
            do {
                frames.emplace_back();
                if (!router.recv(frames.back(), zmq::recv_flags::dontwait))
                    return;
            } while (frames.back().more());
            const std::string peer = frames[0].to_string();
            if (frames.size() != 3 || frames[1].to_string() != KIND_REQUEST) {
                refuse(peer, std::string(), ANSWER_BAD_REQUEST, "The request is not a request message");
                continue;
            }
            // Serving peers, the handshake's user id is the peer's key (authenticate).
            std::string sender;
            if (zap) {
                try {
                    const char* userId = frames[2].gets("User-Id");
                    sender = userId != nullptr ? userId : "";
                } catch (const zmq::error_t&) {
                    // No user id: the request is refused as from an unknown peer.
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                work.push_back(Job{peer, frames[2].to_string(), sender});
            }
            workAvailable.notify_one();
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
        const bool accepted = !key.empty() && peerKeys.count(key) != 0;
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

    void ioLoop() {
        bool reading = true;
        for (;;) {
            // The authentication handler is served until the router closes.
            zmq::pollitem_t items[] = {{nullptr, wakeFd, ZMQ_POLLIN, 0},
                                       {zap ? zap->handle() : nullptr, zap ? 0 : -1, short(zap ? ZMQ_POLLIN : 0), 0},
                                       {router.handle(), 0, ZMQ_POLLIN, 0}};
            try {
                zmq::poll(items, reading ? 3 : 2, std::chrono::milliseconds(-1));
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR)
                    continue;
                QXL_LOG(LOG).put(QXL::LOG_ERROR, "Polling the agent socket failed: %s", e.what());
                abort_();
                reading = false;
            }
            if (items[0].revents & ZMQ_POLLIN) {
                uint64_t count;
                ssize_t got = ::read(wakeFd, &count, sizeof(count));
                (void)got;
            }
            bool done = false;
            std::deque<Job> unstarted;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping && reading) {
                    reading = false;
                    unstarted.swap(work);
                }
                done = stopping && liveWorkers == 0;
            }
            for (const Job& job : unstarted) {
                QXLAgentRequest request;
                refuse(job.peer, decode(job.text, request) == 0 ? request.id : std::string(), ANSWER_SHUTTING_DOWN,
                       "The agent is shutting down");
            }
            if (items[1].revents & ZMQ_POLLIN)
                authenticate();
            if (reading && (items[2].revents & ZMQ_POLLIN))
                receive();
            flush();
            if (done)
                break;
        }
        router.set(zmq::sockopt::linger, CLOSE_LINGER_MS);
        router.close();
        if (zap)
            zap->close();
        // Waits for the last answers to leave and for the listener, with its
        // socket file, to go away.
        context.close();
    }

    int bindSocketFile() {
        const std::string& path = options.socketPath;
        // The socket file is created 0600 from the start: nobody else can
        // connect in the moment between binding and a later chmod.
        const mode_t previous = ::umask(0177);
        try {
            router.bind("ipc://" + path);
        } catch (const zmq::error_t& e) {
            ::umask(previous);
            QXL::setErrorMessage("Can't serve the socket '%s': %s", path.c_str(), e.what());
            return -1;
        }
        ::umask(previous);
        ::chmod(path.c_str(), 0600);
        return 0;
    }

    // The handler is bound before the router, so no handshake ever runs
    // without it (ZeroMQ would let every CURVE client in).
    int bindPeers() {
        peerKeys.clear();
        for (const std::string& key : options.peerKeys)
            if (isCurveKey(key))
                peerKeys.insert(key);
        try {
            zap.reset(new zmq::socket_t(context, zmq::socket_type::rep));
            zap->bind(ZAP_ENDPOINT);
            router.set(zmq::sockopt::curve_server, 1);
            router.set(zmq::sockopt::curve_secretkey, options.secretKey);
            router.set(zmq::sockopt::zap_domain, ZAP_DOMAIN);
            router.bind(options.tcpEndpoint);
        } catch (const zmq::error_t& e) {
            QXL::setErrorMessage("Can't serve peers at '%s': %s", options.tcpEndpoint.c_str(), e.what());
            zap.reset();
            return -1;
        }
        if (peerKeys.empty())
            QXL_LOG(LOG).put(QXL::LOG_WARNING, "No peer key is listed: no peer can connect at '%s'",
                             options.tcpEndpoint.c_str());
        return 0;
    }

    // Stops taking requests after a socket failure; workers finish their own.
    void abort_() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workAvailable.notify_all();
    }
};

QXLAgentServer::QXLAgentServer(std::shared_ptr<QXLAgentDispatcher> dispatcher, const QXLAgentServerOptions& options)
    : m_impl(new Impl) {
    m_impl->dispatcher = std::move(dispatcher);
    m_impl->options = options;
}

QXLAgentServer::~QXLAgentServer() { stop(); }

int QXLAgentServer::start() {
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
    if (!d.servesPeers() && checkSocketPath(d.options.socketPath, true) != 0)
        return -1;
    if (d.servesPeers() && !isCurveKey(d.options.secretKey)) {
        QXL::setErrorMessage("Serving peers at '%s' needs this agent's secret key", d.options.tcpEndpoint.c_str());
        return -1;
    }
    if (d.wakeFd < 0)
        d.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wakeFd < 0) {
        QXL::setErrorMessage("Can't create the agent's wake-up descriptor: %s", std::strerror(errno));
        return -1;
    }
    try {
        d.router.set(zmq::sockopt::maxmsgsize, maxWireMessageSize());
        // A client that left is dropped instead of buffering its answers.
        d.router.set(zmq::sockopt::router_mandatory, 1);
        // Answers of clients that read slowly are kept, never dropped.
        d.router.set(zmq::sockopt::sndhwm, 0);
    } catch (const zmq::error_t& e) {
        QXL::setErrorMessage("Can't set up the agent's socket: %s", e.what());
        return -1;
    }
    if (d.servesPeers() ? d.bindPeers() != 0 : d.bindSocketFile() != 0)
        return -1;

    const int count = std::min(std::max(d.options.workers, int(QXLAgentServerOptions::MIN_WORKERS)),
                               int(QXLAgentServerOptions::MAX_WORKERS));
    d.stopping = false;
    d.liveWorkers = count;
    for (int i = 0; i < count; ++i)
        d.workers.emplace_back([&d] { d.workerLoop(); });
    d.io = std::thread([&d] { d.ioLoop(); });
    d.started = true;
    d.running = true;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Serving %s on '%s' with %d workers", d.servesPeers() ? "peers" : "requests",
                     d.where().c_str(), count);
    return 0;
}

void QXLAgentServer::stop() {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.stopMutex);
    if (!d.running)
        return;
    d.abort_();
    d.wake();
    for (std::thread& worker : d.workers)
        worker.join();
    d.workers.clear();
    d.io.join();
    d.running = false;
    // ZeroMQ removes the file as it closes; a leftover one would look stale.
    struct stat st;
    const std::string& path = d.options.socketPath;
    if (!d.servesPeers() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !socketIsLive(path))
        ::unlink(path.c_str());
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Stopped serving '%s'", d.where().c_str());
}

size_t QXLAgentServer::queuedRequests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->work.size();
}

}  // namespace QXLAgent
