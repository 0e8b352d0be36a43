// The gate of the peers' endpoint (QXLAgentPeerGate.h says how it works).
#include "QXLAgentPeerGate.h"

#include "QXLAgentHostShared.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace QXLAgent {

namespace {

// What ZeroMQ writes on a connection before its CURVE handshake ends: the
// greeting (64 bytes) and the WELCOME command (168 bytes in a frame of 2).
// At its end it writes READY (or ERROR): a connection that was written more
// has finished its handshake.
const uint64_t GATE_HANDSHAKE_WRITES = 64 + 170;

// A burst of drops ends once a second passed without one.
const std::chrono::milliseconds GATE_BURST_END(1000);

typedef std::chrono::steady_clock GateClock;

std::string gateAddressText(const struct sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

// Whether local, a connection's own address, belongs to the listening
// socket listen: the same port, and the same address unless it listens on
// every address.
bool gateListensFor(const struct sockaddr_storage& listen, const struct sockaddr_storage& local) {
    if (listen.ss_family != local.ss_family)
        return false;
    if (listen.ss_family == AF_INET) {
        const sockaddr_in& l = reinterpret_cast<const sockaddr_in&>(listen);
        const sockaddr_in& c = reinterpret_cast<const sockaddr_in&>(local);
        return l.sin_port == c.sin_port &&
               (l.sin_addr.s_addr == htonl(INADDR_ANY) || l.sin_addr.s_addr == c.sin_addr.s_addr);
    }
    if (listen.ss_family == AF_INET6) {
        const sockaddr_in6& l = reinterpret_cast<const sockaddr_in6&>(listen);
        const sockaddr_in6& c = reinterpret_cast<const sockaddr_in6&>(local);
        return l.sin6_port == c.sin6_port &&
               (IN6_IS_ADDR_UNSPECIFIED(&l.sin6_addr) || IN6_ARE_ADDR_EQUAL(&l.sin6_addr, &c.sin6_addr));
    }
    return false;
}

}  // namespace

QXLAgentPeerGate::Bounds QXLAgentPeerGate::boundsFor(size_t wanted, unsigned long long descriptorLimit) {
    Bounds bounds;
    bounds.total = std::min(wanted > 0 ? wanted : DEFAULT_BOUND,
                            std::max<size_t>(1, static_cast<size_t>(std::min<unsigned long long>(
                                                    descriptorLimit / 16, DEFAULT_BOUND * 1024))));
    bounds.perAddress = std::max<size_t>(1, bounds.total / 4);
    return bounds;
}

QXLAgentPeerGate::~QXLAgentPeerGate() {
    for (int fd : {m_slot, m_null})
        if (fd >= 0)
            ::close(fd);
}

int QXLAgentPeerGate::watch(zmq::context_t& context, zmq::socket_t& router, const std::string& where,
                            const Bounds& bounds) {
    m_where = where;
    m_bounds = bounds;
    if (m_null < 0)
        m_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_null >= 0 && m_slot < 0)
        m_slot = ::fcntl(m_null, F_DUPFD_CLOEXEC, 0);
    if (m_null < 0 || m_slot < 0) {
        QXL::setErrorMessage("Can't watch the peers' connections at '%s': %s", where.c_str(), std::strerror(errno));
        return -1;
    }
    static std::atomic<unsigned> gates{0};
    m_monitorEndpoint = "inproc://qxlagent-peer-gate-" + std::to_string(++gates);
    // The reader connects first (in process, the connection waits for the
    // monitor's bind): a monitor that runs without its reader would hold
    // ZeroMQ at its first event.
    try {
        m_monitor = zmq::socket_t(context, zmq::socket_type::pair);
        m_monitor.connect(m_monitorEndpoint);
    } catch (const zmq::error_t& e) {
        QXL::setErrorMessage("Can't watch the peers' connections at '%s': %s", where.c_str(), e.what());
        return -1;
    }
    if (zmq_socket_monitor(router.handle(), m_monitorEndpoint.c_str(),
                           ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_MONITOR_STOPPED) != 0) {
        QXL::setErrorMessage("Can't watch the peers' connections at '%s': %s", where.c_str(),
                             zmq_strerror(zmq_errno()));
        m_monitor.close();
        return -1;
    }
    return 0;
}

void QXLAgentPeerGate::readEvents() {
    for (;;) {
        zmq::message_t head, rest;
        try {
            if (!m_monitor.recv(head, zmq::recv_flags::dontwait))
                break;
            // The second part (the endpoint) comes with the first.
            bool more = head.more();
            while (more) {
                if (!m_monitor.recv(rest, zmq::recv_flags::dontwait))
                    break;
                more = rest.more();
            }
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR)
                continue;
            break;
        }
        uint16_t event = 0;
        uint32_t value = 0;
        if (head.size() < sizeof(event) + sizeof(value))
            continue;
        std::memcpy(&event, head.data(), sizeof(event));
        std::memcpy(&value, static_cast<const char*>(head.data()) + sizeof(event), sizeof(value));
        const int fd = static_cast<int>(value);
        if (event == ZMQ_EVENT_LISTENING)
            listening(fd);
        else if (event == ZMQ_EVENT_ACCEPTED)
            accepted(fd);
        else if (event == ZMQ_EVENT_DISCONNECTED)
            disconnected(fd);
    }
    forgetOld();
}

bool QXLAgentPeerGate::take(int fd) {
    struct stat st;
    if (fd < 0 || fd == m_slot || fd == m_null || ::dup3(fd, m_slot, O_CLOEXEC) < 0)
        return false;
    if (::fstat(m_slot, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        release();
        return false;
    }
    return true;
}

bool QXLAgentPeerGate::take(int fd, dev_t device, ino_t inode) {
    struct stat st;
    if (!take(fd))
        return false;
    if (::fstat(m_slot, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
        release();
        return false;
    }
    return true;
}

void QXLAgentPeerGate::release() {
    // The slot lets go of the socket: only ZeroMQ's descriptor holds it again.
    ::dup3(m_null, m_slot, O_CLOEXEC);
}

void QXLAgentPeerGate::listening(int fd) {
    if (!take(fd))
        return;
    socklen_t size = sizeof m_listen;
    m_listenKnown = ::getsockname(m_slot, reinterpret_cast<sockaddr*>(&m_listen), &size) == 0;
    release();
}

void QXLAgentPeerGate::accepted(int fd) {
    // A connection whose descriptor number was ZeroMQ's before and is known
    // still was dropped without an event seen (never in order): forgotten.
    disconnected(fd);
    if (!m_listenKnown || !take(fd))
        return;
    struct stat st;
    struct sockaddr_storage local {}, peer {};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    const bool known = ::fstat(m_slot, &st) == 0 &&
                       ::getsockname(m_slot, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
                       ::getpeername(m_slot, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
                       gateListensFor(m_listen, local);
    release();
    // Not a connection of this endpoint: the descriptor was closed and used
    // again meanwhile (its own event comes later).
    if (!known)
        return;
    Pending connection;
    connection.fd = fd;
    connection.device = st.st_dev;
    connection.inode = st.st_ino;
    connection.address = gateAddressText(peer);
    connection.since = GateClock::now();
    const std::string address = connection.address;
    m_pending.push_back(std::move(connection));
    ++m_perAddress[address];
    for (;;) {
        const auto count = m_perAddress.find(address);
        if (count == m_perAddress.end() || count->second <= m_bounds.perAddress || !dropOldest(address))
            break;
    }
    while (m_pending.size() > m_bounds.total && dropOldest(std::string())) {
    }
}

void QXLAgentPeerGate::disconnected(int fd) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->fd == fd) {
            forget(it);
            return;
        }
}

QXLAgentPeerGate::Stage QXLAgentPeerGate::stageOf(const Pending& connection) {
    if (!take(connection.fd, connection.device, connection.inode))
        return Stage::Gone;
    // What ZeroMQ wrote: what the peer acknowledged and what waits to go.
    struct tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t size = sizeof info;
    int waiting = 0;
    if (::getsockopt(m_slot, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked) ||
        ::ioctl(m_slot, SIOCOUTQ, &waiting) != 0) {
        release();
        return Stage::Gone;
    }
    const uint64_t written = info.tcpi_bytes_acked + static_cast<uint64_t>(std::max(waiting, 0));
    if (written > GATE_HANDSHAKE_WRITES) {
        release();
        return Stage::Done;
    }
    return Stage::Handshaking;  // the slot holds it
}

bool QXLAgentPeerGate::dropOldest(const std::string& address) {
    auto oldest = m_pending.begin();
    if (!address.empty())
        oldest = std::find_if(m_pending.begin(), m_pending.end(),
                              [&address](const Pending& connection) { return connection.address == address; });
    if (oldest == m_pending.end())
        return false;
    if (stageOf(*oldest) == Stage::Handshaking) {
        ::shutdown(m_slot, SHUT_RDWR);
        release();
        if (m_droppedInBurst++ == 0)
            QXL_LOG(LOG).put(QXL::LOG_WARNING,
                             "Dropping connections to the peers' endpoint '%s' that did not finish their handshake: "
                             "%s holds more than the agent keeps (%zu from one address, %zu in all, each for at most "
                             "%d ms); the oldest go first",
                             m_where.c_str(), address.empty() ? "all addresses together" : address.c_str(),
                             m_bounds.perAddress, m_bounds.total, PEER_HANDSHAKE_MS);
        ++m_droppedAll;
        m_lastDrop = GateClock::now();
    }
    forget(oldest);
    return true;
}

void QXLAgentPeerGate::forget(std::deque<Pending>::iterator at) {
    const auto count = m_perAddress.find(at->address);
    if (count != m_perAddress.end() && --count->second == 0)
        m_perAddress.erase(count);
    m_pending.erase(at);
}

void QXLAgentPeerGate::forgetOld() {
    // ZeroMQ has dropped a connection whose handshake time ran out: what is
    // older has finished its handshake, or its end is on its way.
    const GateClock::time_point before =
        GateClock::now() - std::chrono::milliseconds(PEER_HANDSHAKE_MS) - GATE_BURST_END;
    while (!m_pending.empty() && m_pending.front().since < before)
        forget(m_pending.begin());
}

std::chrono::milliseconds QXLAgentPeerGate::pollLimit() const {
    if (m_droppedInBurst == 0)
        return std::chrono::milliseconds(-1);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_lastDrop + GATE_BURST_END - GateClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

void QXLAgentPeerGate::tick(bool ending) {
    if (m_droppedInBurst == 0 || (!ending && GateClock::now() - m_lastDrop < GATE_BURST_END))
        return;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "Dropped %llu connections to the peers' endpoint '%s' that did not finish their "
                     "handshake", m_droppedInBurst, m_where.c_str());
    m_droppedInBurst = 0;
}

void QXLAgentPeerGate::stop(zmq::socket_t& router) {
    if (!m_monitor)
        return;
    zmq_socket_monitor(router.handle(), nullptr, 0);
    // Events left unread would be lost memory once the sockets close.
    for (;;) {
        zmq::pollitem_t item = {m_monitor.handle(), 0, ZMQ_POLLIN, 0};
        zmq::message_t head, rest;
        try {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(1000)) != 1 ||
                !m_monitor.recv(head, zmq::recv_flags::dontwait))
                break;
            while (head.more() && m_monitor.recv(rest, zmq::recv_flags::dontwait) && rest.more()) {
            }
        } catch (const zmq::error_t&) {
            break;
        }
        uint16_t event = 0;
        if (head.size() >= sizeof(event))
            std::memcpy(&event, head.data(), sizeof(event));
        if (event == ZMQ_EVENT_MONITOR_STOPPED)
            break;
    }
    m_monitor.close();
    tick(true);
}

}  // namespace QXLAgent
