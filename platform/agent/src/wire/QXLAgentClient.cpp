// The client of an agent: a DEALER on the agent's ipc:// socket, or a CURVE
// client on a peer agent's tcp:// endpoint, with a socket monitor so that a
// vanished or refusing agent ends the wait instead of hanging it.
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLError.h>

#include <zmq.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace QXLAgent {

namespace {

const char* const MONITOR_ENDPOINT = "inproc://qxlagent-client-monitor";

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

}  // namespace

struct QXLAgentClient::Impl {
    std::string path;  // the socket file, or the peer's endpoint
    bool peer = false;
    QXLAgentPeerEndpoint keys;
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::dealer};
    zmq::socket_t monitor{context, zmq::socket_type::pair};
    bool connected = false;  // the monitor saw the connection made
    bool broken = false;     // the connection failed or dropped; the client is done
    bool started = false;
    bool retried = false;    // a first connect was refused, at firstRefusal
    std::chrono::steady_clock::time_point firstRefusal;

    // Events left unread in the monitor's pipe would be lost memory when the
    // sockets close: stop the monitor and read everything up to its last event.
    ~Impl() {
        if (!started)
            return;
        zmq_socket_monitor(socket.handle(), nullptr, 0);
        for (;;) {
            zmq::pollitem_t item = {monitor.handle(), 0, ZMQ_POLLIN, 0};
            std::vector<zmq::message_t> frames;
            if (zmq::poll(&item, 1, std::chrono::milliseconds(1000)) != 1 || !receiveAll(monitor, frames))
                break;
            if (eventOf(frames) == ZMQ_EVENT_MONITOR_STOPPED)
                break;
        }
    }

    int start() {
        struct stat st;
        if (!peer && (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))) {
            QXL::setErrorMessage("No agent socket at '%s'", path.c_str());
            return -1;
        }
        try {
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::maxmsgsize, maxWireMessageSize());
            if (peer) {
                socket.set(zmq::sockopt::curve_serverkey, keys.serverKey);
                socket.set(zmq::sockopt::curve_publickey, keys.publicKey);
                socket.set(zmq::sockopt::curve_secretkey, keys.secretKey);
                socket.set(zmq::sockopt::heartbeat_ivl, PEER_HEARTBEAT_MS);
                socket.set(zmq::sockopt::heartbeat_timeout, PEER_HEARTBEAT_TIMEOUT_MS);
            }
            // Reconnecting stays on (without it ZeroMQ drops what arrived just
            // before the agent closed), but a dropped connection ends the
            // client: call() gives up at the first disconnection event.
            if (zmq_socket_monitor(socket.handle(), MONITOR_ENDPOINT,
                                   ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED |
                                       ZMQ_EVENT_CLOSED | ZMQ_EVENT_MONITOR_STOPPED |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0)
                throw zmq::error_t();
            monitor.connect(MONITOR_ENDPOINT);
            socket.connect(peer ? path : "ipc://" + path);
        } catch (const zmq::error_t& e) {
            QXL::setErrorMessage("Can't connect to the agent at '%s': %s", path.c_str(), e.what());
            return -1;
        }
        started = true;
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
        // hangs (stopped, not gone) lets the handshake run out of time.
        if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH || event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
            QXL::setErrorMessage("The agent at '%s' did not accept this agent's key", path.c_str());
        else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
            QXL::setErrorMessage("The agent at '%s' did not answer within the time limit", path.c_str());
        else if (connected)
            QXL::setErrorMessage("The agent at '%s' closed the connection", path.c_str());
        else
            QXL::setErrorMessage("Can't reach the agent at '%s'", path.c_str());
        return false;
    }
};

QXLAgentClient::QXLAgentClient(const std::string& socketPath) : m_impl(new Impl) { m_impl->path = socketPath; }

QXLAgentClient::QXLAgentClient(const QXLAgentPeerEndpoint& peer) : m_impl(new Impl) {
    m_impl->path = peer.endpoint;
    m_impl->peer = true;
    m_impl->keys = peer;
}

QXLAgentClient::~QXLAgentClient() = default;

int QXLAgentClient::call(QXLAgentRequest& request, QXLAgentAnswer& answer, const ProgressHandler& progress,
                         int timeoutMs, int idleMs) {
    Impl& d = *m_impl;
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

    typedef std::chrono::steady_clock Clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    Clock::time_point lastHeard = Clock::now();
    // Progress of this request restarts the no-progress limit.
    const ProgressHandler heard = [&lastHeard, &progress](const QXLAgentProgress& notice) {
        lastHeard = Clock::now();
        if (progress)
            progress(notice);
    };
    for (;;) {
        long wait = -1;
        const Clock::time_point now = Clock::now();
        if (timeoutMs >= 0) {
            wait = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            if (wait <= 0) {
                QXL::setErrorMessage("No answer from the agent within %d ms", timeoutMs);
                return -1;
            }
        }
        if (idleMs >= 0) {
            const long idle = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(lastHeard + std::chrono::milliseconds(idleMs) - now)
                    .count());
            if (idle <= 0) {
                QXL::setErrorMessage("Neither progress nor an answer from the agent for %d ms", idleMs);
                return -1;
            }
            if (wait < 0 || idle < wait)
                wait = idle;
        }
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

}  // namespace QXLAgent
