// The gate of the peers' endpoint: it bounds the TCP connections that have
// not finished their CURVE handshake, so that whoever reaches the port
// without a key holds a few of the agent's descriptors, for a short time,
// and never those its local clients and listed peers need.
//
// ZeroMQ accepts every connection itself and keeps it until its handshake
// ends or its handshake time (PEER_HANDSHAKE_MS) runs out. A socket monitor
// on the router reports the descriptor of each connection ZeroMQ accepted
// (ZMQ_EVENT_ACCEPTED) and of each it dropped (ZMQ_EVENT_DISCONNECTED), in
// the order its I/O thread did them. Which connections are still in their
// handshake the kernel tells: until a CURVE handshake ends ZeroMQ writes
// nothing but its 64-byte greeting and the 170-byte WELCOME command; READY
// (or ERROR) comes only at the end. Past a bound, per source address or in
// all, the oldest connection still in its handshake is shut down (ZeroMQ
// sees its end, drops it and closes its descriptor); connections that
// finished their handshake are never touched.
//
// The descriptor numbers of the events were ZeroMQ's when it sent them and
// may have been closed and used again by the time an event is read. So a
// connection is known by its socket's inode, read when its event is read,
// and a descriptor is only ever touched through a copy in a slot of the
// gate's own (dup3) whose inode is checked first: the gate never shuts a
// socket that is not the one it means.
#pragma once

#include <zmq.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>

namespace QXLAgent {

// The time a peer has for its whole handshake (ZMQ_HANDSHAKE_IVL of the
// peers' endpoint).
const int PEER_HANDSHAKE_MS = 5000;

class QXLAgentPeerGate {
public:
    // Connections in their handshake at once: in all, and from one source
    // address.
    struct Bounds {
        size_t total = 0;
        size_t perAddress = 0;
    };
    // The bounds in a process of descriptorLimit descriptors: `wanted` in
    // all (0: DEFAULT_BOUND), never more than a sixteenth of the limit; a
    // quarter of that (at least one) from one address.
    static constexpr size_t DEFAULT_BOUND = 64;
    static Bounds boundsFor(size_t wanted, unsigned long long descriptorLimit);

    QXLAgentPeerGate() = default;
    ~QXLAgentPeerGate();
    QXLAgentPeerGate(const QXLAgentPeerGate&) = delete;
    QXLAgentPeerGate& operator=(const QXLAgentPeerGate&) = delete;

    // Watches the connections of router, before it binds. where: the
    // endpoint, for the log. 0, or -1 with the error text.
    int watch(zmq::context_t& context, zmq::socket_t& router, const std::string& where, const Bounds& bounds);
    // The socket whose input says that events wait (for zmq::poll).
    void* socket() { return m_monitor.handle(); }
    // Reads every event waiting and applies the bounds. One thread calls
    // socket()'s poll, readEvents and tick.
    void readEvents();
    // The longest the caller's poll may wait before it calls tick()
    // (-1: as long as it likes).
    std::chrono::milliseconds pollLimit() const;
    // Logs the end of a burst of dropped connections once it is over (or
    // the gate is ending).
    void tick(bool ending = false);
    // Stops watching router (by the thread that owns it now, once the
    // thread that read the events has ended) and reads the events left.
    void stop(zmq::socket_t& router);

    const Bounds& bounds() const { return m_bounds; }
    // Connections dropped since watch().
    unsigned long long dropped() const { return m_droppedAll; }

private:
    // A connection accepted and not known to have finished its handshake.
    struct Pending {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        std::string address;  // the peer's address, without its port
        std::chrono::steady_clock::time_point since;
    };
    enum class Stage { Gone, Handshaking, Done };

    void accepted(int fd);
    void disconnected(int fd);
    void listening(int fd);
    // The slot holds the socket of fd, when it is the socket known as
    // (device, inode); false otherwise (the slot then holds nothing).
    bool take(int fd, dev_t device, ino_t inode);
    bool take(int fd);
    void release();
    Stage stageOf(const Pending& connection);
    // Drops the oldest connection of address ("": of any) when it is still
    // in its handshake, and forgets it either way; false when none is known.
    bool dropOldest(const std::string& address);
    void forget(std::deque<Pending>::iterator at);
    void forgetOld();

    zmq::socket_t m_monitor;
    std::string m_monitorEndpoint;
    std::string m_where;
    Bounds m_bounds;
    int m_null = -1;  // /dev/null, put back into the slot after each use
    int m_slot = -1;  // a copy of the descriptor the gate looks at
    // The listening socket's address (ZMQ_EVENT_LISTENING): accepted
    // connections have its port, and its address unless it is a wildcard.
    struct sockaddr_storage m_listen {};
    bool m_listenKnown = false;
    std::deque<Pending> m_pending;  // oldest first
    std::map<std::string, size_t> m_perAddress;
    // The burst of drops under way: its first drop was logged, its end is
    // logged once a second passed without one.
    unsigned long long m_droppedAll = 0, m_droppedInBurst = 0;
    std::chrono::steady_clock::time_point m_lastDrop;
};

}  // namespace QXLAgent
