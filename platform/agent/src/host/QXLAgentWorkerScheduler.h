// Which request a worker serves next, on the agent's Unix socket: at most
// `workers` requests run at once, and at most `clientWorkers` (half of them)
// of one connection, so that another client's request always finds a worker
// once a request of anybody else ends, however many a client sends. The
// requests read while no worker may take them wait with their connection,
// and the connections with waiting requests wait in line: a worker that
// finishes takes the first request of the first connection, which goes to
// the back of the line while it has more. A connection that runs its share
// leaves the line until one of its requests ends.
#pragma once

#include "QXLAgentLocalConnection.h"

#include <deque>
#include <string>
#include <vector>

namespace QXLAgent {
namespace local {

class WorkerScheduler {
public:
    void start(int workers, int clientWorkers);

    enum class Admitted {
        Own,      // the caller serves `own` now; the rest wait
        Queued,   // all wait
        Stopping, // the server stops: texts are left to the caller to refuse
        Left,     // the client left: texts are left to the caller to drop
    };
    // Takes the requests read from c: when `take` and a worker is free for
    // c, the caller gets one to serve (the first read when nothing waits,
    // else the next in turn); the rest wait. wake: an idle thread should be
    // woken for what waits.
    Admitted admit(const ConnectionSP& c, std::vector<std::string>& texts, bool take, LocalJob& own, bool& wake);

    // The request of `job` was answered: true with the next request to
    // serve in job, false when the caller goes idle. wake as for admit().
    bool next(LocalJob& job, bool& wake);
    // A thread woken for waiting requests: true with one to serve.
    bool takeWaiting(LocalJob& job, bool& wake);

    // The client of c left: its waiting requests are dropped; their count,
    // and their texts' bytes in `bytes`.
    size_t dropWaiting(Connection& c, size_t& bytes);

    // No request starts any more from now on: false when that was so already.
    bool stop();
    // After stop(): the requests that wait, of these connections (every
    // connection with waiting requests is among them).
    std::vector<LocalJob> takeAllWaiting(const std::vector<ConnectionSP>& connections);

    bool stopping() const;
    size_t waiting() const;

private:
    bool mayRunLocked(const Connection& c) const { return c.running < m_clientWorkers; }
    void enqueueLocked(const ConnectionSP& c, std::vector<std::string>& texts, size_t from);
    void listLocked(const ConnectionSP& c);
    LocalJob takeNextLocked();
    bool wakeLocked() const { return !m_ready.empty() && m_serving < m_workers; }

    mutable SpinningMutex m_mutex;  // guards what follows and the connections' scheduler fields
    std::deque<ConnectionSP> m_ready;  // connections with waiting requests that may run one, in turn
    size_t m_waiting = 0;  // requests waiting in all connections
    int m_serving = 0;     // threads serving a request
    int m_workers = 0;
    int m_clientWorkers = 0;
    bool m_stopping = false;
};

}  // namespace local
}  // namespace QXLAgent
