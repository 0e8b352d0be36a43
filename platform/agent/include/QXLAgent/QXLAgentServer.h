// The serving core of qxlagent: a ZeroMQ ROUTER on the agent's ipc:// socket
// and a pool of threads that take turns on it: the thread that receives a
// request hands it to a dispatcher and sends its progress and answer itself.
#pragma once

#include <QXLAgent/QXLAgentLocalBounds.h>
#include <QXLAgent/QXLAgentWire.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXLAgent {

// Reports one progress step of the running request to its client. Callable
// from any thread until dispatch() returns; later calls are dropped.
typedef std::function<void(const QXL::QXLRequestProgressData&)> ProgressReporter;

// Where requests go: the seam between the serving core and whatever runs the
// operators (the operator registry of the agent host; a test dispatcher in
// tests). dispatch() runs on a worker thread, several at once, and may block
// for as long as the request takes. It fills answer (id is set already, result
// is an empty message): an operator it does not know gets an error answer with
// ANSWER_UNKNOWN_OPERATOR. An exception it lets out becomes an error answer
// with ANSWER_INTERNAL.
class QXLAgentDispatcher {
public:
    virtual ~QXLAgentDispatcher() = default;
    virtual void dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                          QXLAgentAnswer& answer) = 0;
};

struct QXLAgentServerOptions {
    std::string socketPath;  // the Unix socket file; its folder must exist
    int workers = 8;         // requests served at once (at least MIN_WORKERS); one thread more listens
    static const int MIN_WORKERS = 4;
    static const int MAX_WORKERS = 256;
    // Local clients connected at once; past it a new one is refused (0:
    // DEFAULT_MAX_CLIENTS). Never more than a quarter of the descriptor limit
    // (each takes two). QXLAgentLocalBounds.h names the other bounds.
    size_t maxClients = 0;

    // Serving other agents instead: the tcp:// endpoint (socketPath is then
    // not used), this agent's CURVE secret key (Z85), and the public keys of
    // the peers it accepts. Any other peer fails the handshake and gets
    // nothing; with no key listed, no peer gets in.
    std::string tcpEndpoint;
    std::string secretKey;
    std::vector<std::string> peerKeys;
    // Connections still in their handshake at once (0: 64), never more than
    // a sixteenth of the descriptor limit; a quarter of them from one
    // address. Past either, the oldest still in its handshake is dropped.
    size_t maxHandshakes = 0;
};

class QXLAgentLocalServer;

class QXLAgentServer {
public:
    QXLAgentServer(std::shared_ptr<QXLAgentDispatcher> dispatcher, const QXLAgentServerOptions& options);
    // Stops the server when it still runs.
    ~QXLAgentServer();
    QXLAgentServer(const QXLAgentServer&) = delete;
    QXLAgentServer& operator=(const QXLAgentServer&) = delete;

    // 0 when start() could serve at path now (nothing there, or the file of a
    // socket nobody serves); otherwise -1 with the error text start() would
    // give. Changes nothing: a program checks before its costly start-up.
    static int checkSocket(const std::string& path);

    // Creates the socket file (mode 0600; the process umask is not touched),
    // or binds the tcp:// endpoint, and starts serving. 0, or -1 with the error text: the path is taken by
    // another file or a live agent, too long, or its folder is missing; the
    // endpoint cannot be bound; the keys are not CURVE keys.
    int start();

    // Stops taking requests, answers those not yet started with
    // ANSWER_SHUTTING_DOWN, waits for the running ones to be answered, and
    // removes the socket file (or unbinds the endpoint). Idempotent; call from any thread but a worker.
    void stop();

    // Serving peers: the public keys accepted from the next handshake on
    // (a reload's); handshakes that passed before keep their connection.
    void setPeerKeys(const std::vector<std::string>& keys);

    // Requests received while every worker was busy, waiting for one.
    size_t queuedRequests() const;
    // Local clients: the bytes of answers and notices their sockets have not
    // taken yet, all clients together (0 serving peers).
    size_t unsentBytes() const;

private:
    struct Impl;
    std::unique_ptr<QXLAgentLocalServer> m_local;  // serving local clients
    std::unique_ptr<Impl> m_impl;                  // serving peers (its ZeroMQ context exists only then)
};

}  // namespace QXLAgent
