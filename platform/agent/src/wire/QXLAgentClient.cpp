// The client of an agent: a connection to the agent's Unix socket, or a CURVE
// client (a ZeroMQ DEALER) on a peer agent's tcp:// endpoint, with a socket
// monitor so that a vanished or refusing peer ends the wait instead of
// hanging it. Every peer client of the process shares one ZeroMQ context,
// made once with its threads and their descriptors (startPeerCalls): ZeroMQ
// aborts the process when a context it starts gets no descriptor, while a
// socket that gets none is an error a call can answer.
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLError.h>

#include <zmq.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace QXLAgent {

namespace {

// Each peer client's monitor has an endpoint of its own in the shared context.
std::string newMonitorEndpoint() {
    static std::atomic<unsigned long long> clients{0};
    return "inproc://qxlagent-client-monitor-" + std::to_string(++clients);
}

// The descriptors a ZeroMQ context takes when it starts (its I/O and reaper
// threads' pollers and mailboxes, the first socket's mailbox), with room to
// spare: a start that would not find them is refused before ZeroMQ tries.
const int PEER_CONTEXT_DESCRIPTORS = 16;

std::mutex& peerContextMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
// Made once and never ended: a context ends only once every socket of it
// closed, and a peer call of another thread may still run as the process exits.
zmq::context_t* g_peerContext = nullptr;

// True when the process can open `count` more descriptors now.
bool descriptorsFree(int count) {
    std::vector<int> taken;
    for (int i = 0; i < count; ++i) {
        const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            const int fd2 = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd2 < 0)
                break;
            taken.push_back(fd2);
            continue;
        }
        taken.push_back(fd);
    }
    const bool enough = taken.size() == static_cast<size_t>(count);
    const int why = errno;
    for (int fd : taken)
        ::close(fd);
    errno = why;
    return enough;
}

// The context of every peer call, started; null with the error text when it
// cannot be made.
zmq::context_t* peerContext() {
    std::lock_guard<std::mutex> lock(peerContextMutex());
    if (g_peerContext != nullptr)
        return g_peerContext;
    if (!descriptorsFree(PEER_CONTEXT_DESCRIPTORS)) {
        QXL::setErrorMessage("Can't make the connection to peer agents: %s", std::strerror(errno));
        return nullptr;
    }
    try {
        std::unique_ptr<zmq::context_t> context(new zmq::context_t(1));
        // A first socket starts the context's threads now.
        zmq::socket_t(*context, zmq::socket_type::dealer).close();
        g_peerContext = context.release();
    } catch (const zmq::error_t& e) {
        QXL::setErrorMessage("Can't make the connection to peer agents: %s", e.what());
        return nullptr;
    }
    return g_peerContext;
}

// A peer that stops answering heartbeats for this long counts as gone.
const int PEER_HEARTBEAT_MS = 5000;
const int PEER_HEARTBEAT_TIMEOUT_MS = 20000;

// A connect refused before the first connection is tried again for this long
// before the agent counts as unreachable: an agent's socket file exists a
// moment before it listens, and a busy agent's full backlog refuses a connect
// for a moment too.
const std::chrono::milliseconds FIRST_CONNECT_GRACE(2000);

// Receives every frame of one ZeroMQ message (blocking: the caller polled).
bool receiveAll(zmq::socket_t& socket, std::vector<zmq::message_t>& frames) {
    frames.clear();
    do {
        frames.emplace_back();
        if (!socket.recv(frames.back(), zmq::recv_flags::dontwait))
            return false;
    } while (frames.back().more());
    return true;
}

bool frameIs(const zmq::message_t& frame, const char* text) {
    const size_t size = std::strlen(text);
    return frame.size() == size && std::memcmp(frame.data(), text, size) == 0;
}

// The event number of a monitor message (0 for a malformed one).
int eventOf(const std::vector<zmq::message_t>& frames) {
    uint16_t event = 0;
    if (!frames.empty() && frames[0].size() >= sizeof(event))
        std::memcpy(&event, frames[0].data(), sizeof(event));
    return event;
}

typedef std::chrono::steady_clock Clock;

// When a call's wait ends: the whole call's limit and the no-progress limit.
class CallClock {
public:
    CallClock(int timeoutMs, int idleMs)
        : m_timeoutMs(timeoutMs), m_idleMs(idleMs),
          m_deadline(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)),
          m_lastHeard(Clock::now()) {}

    // Progress of the request restarts the no-progress limit.
    void heard() { m_lastHeard = Clock::now(); }

    // Milliseconds left to wait (-1: no limit), or -2 with the error text when
    // a limit passed.
    long left() const {
        long wait = -1;
        const Clock::time_point now = Clock::now();
        if (m_timeoutMs >= 0) {
            wait = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - now).count());
            if (wait <= 0) {
                QXL::setErrorMessage("No answer from the agent within %d ms", m_timeoutMs);
                return -2;
            }
        }
        if (m_idleMs >= 0) {
            const long idle = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    m_lastHeard + std::chrono::milliseconds(m_idleMs) - now)
                                                    .count());
            if (idle <= 0) {
                QXL::setErrorMessage("Neither progress nor an answer from the agent for %d ms", m_idleMs);
                return -2;
            }
            if (wait < 0 || idle < wait)
                wait = idle;
        }
        return wait;
    }

private:
    int m_timeoutMs, m_idleMs;
    Clock::time_point m_deadline, m_lastHeard;
};

// What the client does, to the local agent or to a peer.
struct Connection {
    virtual ~Connection() = default;
    virtual int call(QXLAgentRequest& request, QXLAgentAnswer& answer, const ProgressHandler& progress,
                     int timeoutMs, int idleMs) = 0;
};

// A client of the agent's Unix socket.
struct LocalClient : Connection {
    std::string path;
    int fd = -1;
    bool broken = false;  // the connection failed or dropped; the client is done
    FrameBuffer in;
    std::string refusal;  // the text of an error answer with no id (the agent refused the connection)

    explicit LocalClient(const std::string& socketPath) : path(socketPath) {}
    ~LocalClient() override {
        if (fd >= 0)
            ::close(fd);
    }

    int fail(const char* why) {
        broken = true;
        QXL::setErrorMessage("%s", why);
        return -1;
    }

    // Whoever listens on a socket file receives what is sent to it, and a
    // socket in a folder others can write may be anybody's: before a byte
    // is sent, the process at the other end (its credentials as the kernel
    // took them when it listened) must run as this user or as root.
    int checkListener(int s) {
        struct ucred peer;
        socklen_t size = sizeof(peer);
        if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
            QXL::setErrorMessage("Can't tell who listens on the socket '%s': %s; nothing was sent", path.c_str(),
                                 std::strerror(errno));
            return -1;
        }
        const uid_t own = ::geteuid();
        if (peer.uid == own || peer.uid == 0)
            return 0;
        QXL::setErrorMessage("The socket '%s' is served by uid %u, neither this user (uid %u) nor root: "
                             "it is not this user's agent, and nothing was sent to it",
                             path.c_str(), static_cast<unsigned>(peer.uid), static_cast<unsigned>(own));
        return -1;
    }

    // Connects; a refused connect is tried again for a moment (an agent's
    // socket file exists a moment before it listens, and a busy agent's full
    // backlog refuses a connect for a moment too), within the call's limit.
    int connect(const CallClock& clock) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            QXL::setErrorMessage("No agent socket at '%s'", path.c_str());
            return -1;
        }
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) {
            QXL::setErrorMessage("The socket path '%s' is too long", path.c_str());
            return -1;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size());
        const Clock::time_point giveUp = Clock::now() + FIRST_CONNECT_GRACE;
        for (;;) {
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) {
                QXL::setErrorMessage("Can't connect to the agent at '%s': %s", path.c_str(), std::strerror(errno));
                return -1;
            }
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                if (checkListener(s) != 0) {
                    ::close(s);
                    broken = true;
                    return -1;
                }
                fd = s;
                return 0;
            }
            const int error = errno;
            ::close(s);
            if (error == EINTR)
                continue;
            const bool refused = error == ECONNREFUSED || error == EAGAIN || error == ENOENT;
            if (!refused || Clock::now() >= giveUp) {
                QXL::setErrorMessage("Can't reach the agent at '%s': %s", path.c_str(), std::strerror(error));
                broken = true;
                return -1;
            }
            if (clock.left() == -2) {
                broken = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Writes the whole frame, waiting within the call's limit.
    int send(const std::string& text, const CallClock& clock) {
        char header[FRAME_HEADER_SIZE];
        putFrameHeader(FRAME_REQUEST, text.size(), header);
        struct iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(text.data()), text.size()}};
        size_t done = 0;
        const size_t total = sizeof(header) + text.size();
        while (done < total) {
            struct iovec rest[2];
            int count = 0;
            size_t skip = done;
            for (const struct iovec& part : parts) {
                if (skip >= part.iov_len) {
                    skip -= part.iov_len;
                    continue;
                }
                rest[count].iov_base = static_cast<char*>(part.iov_base) + skip;
                rest[count].iov_len = part.iov_len - skip;
                skip = 0;
                ++count;
            }
            struct msghdr message;
            std::memset(&message, 0, sizeof(message));
            message.msg_iov = rest;
            message.msg_iovlen = static_cast<size_t>(count);
            const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return closed();
            const long wait = clock.left();
            if (wait == -2)
                return -1;
            struct pollfd item = {fd, POLLOUT, 0};
            if (::poll(&item, 1, static_cast<int>(wait)) < 0 && errno != EINTR) {
                QXL::setErrorMessage("Waiting for the agent failed: %s", std::strerror(errno));
                return -1;
            }
        }
        return 0;
    }

    // The connection ended. What the agent sent before it closed is read
    // first: an answer with no id there says why (a refused client).
    int closed() {
        broken = true;
        if (refusal.empty() && fd >= 0) {
            while (in.readFrom(fd, 65536) > 0) {
            }
            FrameView frame;
            while (in.next(frame) == 1) {
                QXLAgentAnswer out;
                if (frame.kind == FRAME_ANSWER && decode(frame.text, frame.size, out) == 0 && out.id.empty() &&
                    out.error)
                    refusal = out.text.substr(0, 512);
            }
        }
        if (refusal.empty())
            QXL::setErrorMessage("The agent at '%s' closed the connection", path.c_str());
        else
            QXL::setErrorMessage("The agent at '%s' closed the connection: %s", path.c_str(), refusal.c_str());
        return -1;
    }

    // Reads the frames received: 1 when one was the answer of request id (in
    // answer), -1 with the error text when one was unreadable or too large (the
    // connection is then done), 0 otherwise.
    int take(const std::string& id, QXLAgentAnswer& answer, const ProgressHandler& progress) {
        FrameView frame;
        for (;;) {
            const int got = in.next(frame);
            if (got == 0)
                return 0;
            if (got < 0) {
                broken = true;
                return -1;
            }
            if (frame.kind == FRAME_PROGRESS) {
                QXLAgentProgress notice;
                if (decode(frame.text, frame.size, notice) != 0)
                    return -1;
                if (notice.id == id && progress)
                    progress(notice);
            } else if (frame.kind == FRAME_ANSWER) {
                QXLAgentAnswer out;
                if (decode(frame.text, frame.size, out) != 0)
                    return -1;
                if (out.id == id) {
                    answer = std::move(out);
                    return 1;
                }
                if (out.id.empty() && out.error)
                    refusal = out.text.substr(0, 512);
            } else {
                broken = true;
                QXL::setErrorMessage("The agent sent a frame of unknown kind");
                return -1;
            }
        }
    }

    int call(QXLAgentRequest& request, QXLAgentAnswer& answer, const ProgressHandler& progress, int timeoutMs,
             int idleMs) override {
        if (broken) {
            QXL::setErrorMessage("The connection to the agent at '%s' is lost", path.c_str());
            return -1;
        }
        CallClock clock(timeoutMs, idleMs);
        if (fd < 0 && connect(clock) != 0)
            return -1;
        if (request.id.empty())
            request.id = QXL::QXLMessage::generateID();
        std::string text;
        if (encode(request, text) != 0)
            return -1;
        if (text.size() > maxFrameTextSize()) {
            QXL::setErrorMessage("The request is larger than %zu bytes", maxFrameTextSize());
            return -1;
        }
        if (send(text, clock) != 0)
            return -1;
        const ProgressHandler heard = [&clock, &progress](const QXLAgentProgress& notice) {
            clock.heard();
            if (progress)
                progress(notice);
        };
        for (;;) {
            // Frames that came with an earlier read first.
            const int taken = take(request.id, answer, heard);
            if (taken != 0)
                return taken > 0 ? 0 : -1;
            const long wait = clock.left();
            if (wait == -2)
                return -1;
            if (wait < 0) {
                // No limit: one blocking read instead of a poll and a read.
                const ssize_t got = in.readFrom(fd, 65536, true);
                if (got > 0 || (got < 0 && errno == EINTR))
                    continue;
                return closed();
            }
            struct pollfd item = {fd, POLLIN, 0};
            const int ready = ::poll(&item, 1, static_cast<int>(wait));
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                QXL::setErrorMessage("Waiting for the agent failed: %s", std::strerror(errno));
                return -1;
            }
            if (ready == 0)
                continue;
            const ssize_t got = in.readFrom(fd, 65536);
            if (got > 0)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            // The end of the stream: what came before it was read above.
            return closed();
        }
    }
};

// A CURVE client of a peer agent, in the process's peer context. Its
// sockets are made by its first call, so a call that finds no descriptor
// for them fails as an error.
struct PeerClient : Connection {
    std::string path;  // the peer's endpoint
    QXLAgentPeerEndpoint keys;
    zmq::socket_t socket;
    zmq::socket_t monitor;
    bool connected = false;  // the monitor saw the connection made
    bool broken = false;     // the connection failed or dropped; the client is done
    bool started = false;
    bool retried = false;    // a first connect was refused, at firstRefusal
    std::chrono::steady_clock::time_point firstRefusal;
    std::chrono::steady_clock::time_point startedAt, connectedAt;  // connecting began; the monitor saw it made
    std::chrono::milliseconds handshakeLimit{0};        // ZeroMQ's time for a handshake

    explicit PeerClient(const QXLAgentPeerEndpoint& peer) : path(peer.endpoint), keys(peer) {}

    // Events left unread in the monitor's pipe would be lost memory when the
    // sockets close: stop the monitor and read everything up to its last event.
    ~PeerClient() override {
        if (!started)
            return;
        zmq_socket_monitor(socket.handle(), nullptr, 0);
        try {
            for (;;) {
                zmq::pollitem_t item = {monitor.handle(), 0, ZMQ_POLLIN, 0};
                std::vector<zmq::message_t> frames;
                if (zmq::poll(&item, 1, std::chrono::milliseconds(1000)) != 1 || !receiveAll(monitor, frames))
                    break;
                if (eventOf(frames) == ZMQ_EVENT_MONITOR_STOPPED)
                    break;
            }
        } catch (const zmq::error_t&) {
            // Nothing more to read.
        }
    }

    int start() {
        zmq::context_t* context = peerContext();
        if (context == nullptr) {
            const std::string why = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't connect to the agent at '%s': %s", path.c_str(), why.c_str());
            return -1;
        }
        const std::string monitorEndpoint = newMonitorEndpoint();
        try {
            // The monitor's reader connects first (in process, the
            // connection waits for the monitor's bind): a monitor that runs
            // without its reader would hold ZeroMQ at its first event.
            socket = zmq::socket_t(*context, zmq::socket_type::dealer);
            monitor = zmq::socket_t(*context, zmq::socket_type::pair);
            monitor.connect(monitorEndpoint);
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::maxmsgsize, maxWireMessageSize());
            socket.set(zmq::sockopt::curve_serverkey, keys.serverKey);
            socket.set(zmq::sockopt::curve_publickey, keys.publicKey);
            socket.set(zmq::sockopt::curve_secretkey, keys.secretKey);
            socket.set(zmq::sockopt::heartbeat_ivl, PEER_HEARTBEAT_MS);
            socket.set(zmq::sockopt::heartbeat_timeout, PEER_HEARTBEAT_TIMEOUT_MS);
            // Reconnecting stays on (without it ZeroMQ drops what arrived just
            // before the agent closed), but a dropped connection ends the
            // client: call() gives up at the first disconnection event.
            if (zmq_socket_monitor(socket.handle(), monitorEndpoint.c_str(),
                                   ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED |
                                       ZMQ_EVENT_CLOSED | ZMQ_EVENT_MONITOR_STOPPED |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0)
                throw zmq::error_t();
            started = true;
            handshakeLimit = std::chrono::milliseconds(socket.get(zmq::sockopt::handshake_ivl));
            socket.connect(path);
        } catch (const zmq::error_t& e) {
            QXL::setErrorMessage("Can't connect to the agent at '%s': %s", path.c_str(), e.what());
            broken = true;
            return -1;
        }
        startedAt = std::chrono::steady_clock::now();
        return 0;
    }

    bool pending = false;  // take() read a message: more may be waiting
    std::vector<zmq::message_t> frames;  // the message take() reads, its room kept between calls

    // Reads one message from the agent without waiting. 1 when it was the
    // answer of request id (stored in answer), -1 with the error text when it
    // was unreadable, 0 otherwise (nothing waiting, progress passed on, or the
    // late answer of an earlier request).
    int take(const std::string& id, QXLAgentAnswer& answer, const ProgressHandler& progress) {
        pending = receiveAll(socket, frames);
        if (!pending)
            return 0;
        if (frames.size() != 2) {
            QXL::setErrorMessage("The agent sent a message of %zu frames", frames.size());
            return -1;
        }
        // Both frames are read where ZeroMQ received them.
        const zmq::message_t& kind = frames[0];
        const char* const body = static_cast<const char*>(frames[1].data());
        const size_t bodySize = frames[1].size();
        if (frameIs(kind, KIND_PROGRESS)) {
            QXLAgentProgress notice;
            if (decode(body, bodySize, notice) != 0)
                return -1;
            if (notice.id == id && progress)
                progress(notice);
            return 0;
        }
        if (frameIs(kind, KIND_ANSWER)) {
            QXLAgentAnswer out;
            if (decode(body, bodySize, out) != 0)
                return -1;
            if (out.id != id)
                return 0;
            answer = std::move(out);
            return 1;
        }
        QXL::setErrorMessage("The agent sent a message of unknown kind");
        return -1;
    }

    // Reads one monitor event; false when it means the connection is gone.
    bool readEvent() {
        std::vector<zmq::message_t> frames;
        if (!receiveAll(monitor, frames))
            return true;
        const int event = eventOf(frames);
        if (event == 0 || event == ZMQ_EVENT_MONITOR_STOPPED)
            return true;
        if (event == ZMQ_EVENT_CONNECTED) {
            connected = true;
            connectedAt = std::chrono::steady_clock::now();
            return true;
        }
        // A refused connect closes its descriptor, then schedules the retry.
        if (!connected && (event == ZMQ_EVENT_CLOSED || event == ZMQ_EVENT_CONNECT_RETRIED)) {
            const auto now = std::chrono::steady_clock::now();
            if (!retried) {
                retried = true;
                firstRefusal = now;
            }
            if (now - firstRefusal < FIRST_CONNECT_GRACE)
                return true;  // ZeroMQ connects again by itself
        }
        broken = true;
        // A refused key comes back as an authentication failure; a peer that
        // hangs (stopped, not gone) lets the handshake run out of time. A peer
        // that drops the handshake before then could not read it: it holds
        // another key than the one listed for it here.
        if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH || event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
            QXL::setErrorMessage("The agent at '%s' did not accept this agent's key", path.c_str());
        else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && droppedEarly())
            QXL::setErrorMessage("The agent at '%s' did not complete the handshake: the key listed for %s may not be "
                                 "its key", path.c_str(), keys.node.empty() ? "it" : keys.node.c_str());
        else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
            QXL::setErrorMessage("The agent at '%s' did not answer within the time limit", path.c_str());
        else if (connected)
            QXL::setErrorMessage("The agent at '%s' closed the connection", path.c_str());
        else if (!descriptorsFree(1))
            QXL::setErrorMessage("Can't reach the agent at '%s': this process is out of file descriptors",
                                 path.c_str());
        else
            QXL::setErrorMessage("Can't reach the agent at '%s'", path.c_str());
        return false;
    }

    // The handshake ended well before ZeroMQ's time for it ran out.
    bool droppedEarly() const {
        const auto since = connected ? connectedAt : startedAt;
        return std::chrono::steady_clock::now() - since < handshakeLimit / 2;
    }

    int call(QXLAgentRequest& request, QXLAgentAnswer& answer, const ProgressHandler& progress, int timeoutMs,
             int idleMs) override {
        PeerClient& d = *this;
        if (d.broken) {
            QXL::setErrorMessage("The connection to the agent at '%s' is lost", d.path.c_str());
            return -1;
        }
        if (!d.started && d.start() != 0)
            return -1;
        if (request.id.empty())
            request.id = QXL::QXLMessage::generateID();
        std::string text;
        if (encode(request, text) != 0)
            return -1;
        try {
            d.socket.send(zmq::buffer(KIND_REQUEST, std::strlen(KIND_REQUEST)), zmq::send_flags::sndmore);
            d.socket.send(zmq::buffer(text), zmq::send_flags::none);
        } catch (const zmq::error_t& e) {
            QXL::setErrorMessage("Can't send the request to the agent: %s", e.what());
            return -1;
        }

        CallClock clock(timeoutMs, idleMs);
        const ProgressHandler heard = [&clock, &progress](const QXLAgentProgress& notice) {
            clock.heard();
            if (progress)
                progress(notice);
        };
        for (;;) {
            const long wait = clock.left();
            if (wait == -2)
                return -1;
            zmq::pollitem_t items[] = {{d.socket.handle(), 0, ZMQ_POLLIN, 0}, {d.monitor.handle(), 0, ZMQ_POLLIN, 0}};
            try {
                zmq::poll(items, 2, std::chrono::milliseconds(wait));
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR)
                    continue;
                QXL::setErrorMessage("Waiting for the agent failed: %s", e.what());
                return -1;
            }
            if (items[0].revents & ZMQ_POLLIN) {
                const int taken = d.take(request.id, answer, heard);
                if (taken != 0)
                    return taken > 0 ? 0 : -1;
            }
            if ((items[1].revents & ZMQ_POLLIN) && !d.readEvent()) {
                // The agent may have sent the answer just before it closed: the
                // messages of the connection are queued before the event is sent.
                const std::string why = QXL::getErrorMessage();
                for (;;) {
                    const int taken = d.take(request.id, answer, heard);
                    if (taken > 0)
                        return 0;
                    if (taken < 0 || !d.pending)
                        break;
                }
                QXL::setErrorMessage("%s", why.c_str());
                return -1;
            }
        }
    }
};

}  // namespace

struct QXLAgentClient::Impl {
    std::unique_ptr<Connection> connection;
};

QXLAgentClient::QXLAgentClient(const std::string& socketPath) : m_impl(new Impl) {
    m_impl->connection.reset(new LocalClient(socketPath));
}

QXLAgentClient::QXLAgentClient(const QXLAgentPeerEndpoint& peer) : m_impl(new Impl) {
    m_impl->connection.reset(new PeerClient(peer));
}

QXLAgentClient::~QXLAgentClient() = default;

int startPeerCalls() { return peerContext() != nullptr ? 0 : -1; }

int QXLAgentClient::call(QXLAgentRequest& request, QXLAgentAnswer& answer, const ProgressHandler& progress,
                         int timeoutMs, int idleMs) {
    return m_impl->connection->call(request, answer, progress, timeoutMs, idleMs);
}

}  // namespace QXLAgent
