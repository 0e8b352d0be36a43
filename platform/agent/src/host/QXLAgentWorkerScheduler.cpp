// The worker scheduler of the agent's Unix socket (QXLAgentWorkerScheduler.h).
#include "QXLAgentWorkerScheduler.h"

#include <algorithm>
#include <mutex>

namespace QXLAgent {
namespace local {

// Clears m_stopping, so requests can start again after stop(); m_serving and the queues are left
// as they are.
void WorkerScheduler::start(int workers, int clientWorkers) {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    m_workers = workers;
    m_clientWorkers = clientWorkers;
    m_stopping = false;
}

// Puts c in line when it has waiting requests and may run one.
void WorkerScheduler::listLocked(const ConnectionSP& c) {
    // The listed flag keeps a connection in m_ready at most once, and only while it has unserved
    // requests and is under its share.
    if (!c->listed && c->waitingFrom < c->waiting.size() && mayRunLocked(*c)) {
        m_ready.push_back(c);
        c->listed = true;
    }
}

// Only texts from index from on are queued and counted; with from 1, texts[0] has gone to the
// caller.
void WorkerScheduler::enqueueLocked(const ConnectionSP& c, std::vector<std::string>& texts, size_t from) {
    for (size_t i = from; i < texts.size(); ++i)
        c->waiting.push_back(std::move(texts[i]));
    m_waiting += texts.size() - from;
    listLocked(c);
}

// The first request of the connection whose turn it is, which then goes to
// the back while it has more and may run another (m_ready is not empty).
LocalJob WorkerScheduler::takeNextLocked() {
    // Requires m_ready to be non-empty.
    ConnectionSP c = std::move(m_ready.front());
    m_ready.pop_front();
    c->listed = false;
    // waitingFrom moves forward as a cursor instead of erasing the vector's front.
    LocalJob job{c, std::move(c->waiting[c->waitingFrom++])};
    --m_waiting;
    // running goes up before listLocked, so the new count decides re-listing: with clientWorkers 2
    // and running 1, it becomes 2 and the connection stays out of line.
    ++c->running;
    if (c->waitingFrom == c->waiting.size()) {
        c->waiting.clear();
        c->waitingFrom = 0;
    } else {
        listLocked(c);
    }
    return job;
}

WorkerScheduler::Admitted WorkerScheduler::admit(const ConnectionSP& c, std::vector<std::string>& texts, bool take,
                                                 LocalJob& own, bool& wake) {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    wake = false;
    if (m_stopping)
        return Admitted::Stopping;
    if (c->left)
        return Admitted::Left;
    Admitted admitted = Admitted::Queued;
    // texts[0] is read here, so with take, texts must hold at least one request; the caller serves
    // its own read directly only when no connection waits in line.
    if (take && m_serving < m_workers && m_ready.empty() && mayRunLocked(*c)) {
        own = LocalJob{c, std::move(texts[0])};
        ++c->running;
        enqueueLocked(c, texts, 1);
        admitted = Admitted::Own;
    } else {
        enqueueLocked(c, texts, 0);
        // Otherwise the caller serves the request whose turn it is, which may belong to another
        // connection.
        if (take && m_serving < m_workers && !m_ready.empty()) {
            own = takeNextLocked();
            admitted = Admitted::Own;
        }
    }
    if (admitted == Admitted::Own)
        ++m_serving;
    wake = wakeLocked();
    return admitted;
}

bool WorkerScheduler::next(LocalJob& job, bool& wake) {
    // The finished connection is moved out before locking, and job is reused for the next request.
    const ConnectionSP done = std::move(job.connection);
    std::lock_guard<SpinningMutex> lock(m_mutex);
    --done->running;
    // Lowering running may bring the connection back into line under its share.
    listLocked(done);
    wake = false;
    if (m_stopping || m_ready.empty()) {
        // A thread that finds nothing ready, or finds the server stopping, stops counting as
        // serving.
        --m_serving;
        return false;
    }
    job = takeNextLocked();
    wake = wakeLocked();
    return true;
}

bool WorkerScheduler::takeWaiting(LocalJob& job, bool& wake) {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    bool got = false;
    // A woken thread checks again, because another thread may already have taken the work or
    // filled the free slot.
    if (!m_stopping && !m_ready.empty() && m_serving < m_workers) {
        job = takeNextLocked();
        ++m_serving;
        got = true;
    }
    wake = !m_stopping && wakeLocked();
    return got;
}

size_t WorkerScheduler::dropWaiting(Connection& c, size_t& bytes) {
    // Declared before the lock, so the dropped strings are destroyed after the lock is released.
    std::vector<std::string> dropped;  // freed once the lock is let go
    size_t count = 0;
    bytes = 0;
    std::lock_guard<SpinningMutex> lock(m_mutex);
    count = c.waiting.size() - c.waitingFrom;
    for (size_t i = c.waitingFrom; i < c.waiting.size(); ++i)
        bytes += c.waiting[i].size();
    m_waiting -= count;
    dropped.swap(c.waiting);
    c.waitingFrom = 0;
    if (c.listed) {
        // A listed connection is always in m_ready, so find_if does not return end.
        m_ready.erase(std::find_if(m_ready.begin(), m_ready.end(),
                                   [&c](const ConnectionSP& listed) { return listed.get() == &c; }));
        c.listed = false;
    }
    return count;
}

bool WorkerScheduler::stop() {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    const bool was = m_stopping;
    m_stopping = true;
    // True only on the first call.
    return !was;
}

std::vector<LocalJob> WorkerScheduler::takeAllWaiting(const std::vector<ConnectionSP>& connections) {
    std::vector<LocalJob> unstarted;
    std::lock_guard<SpinningMutex> lock(m_mutex);
    for (const ConnectionSP& c : connections) {
        for (size_t i = c->waitingFrom; i < c->waiting.size(); ++i)
            unstarted.push_back(LocalJob{c, std::move(c->waiting[i])});
        c->waiting.clear();
        c->waitingFrom = 0;
        c->listed = false;
    }
    // Clears the whole line; running counts and m_serving are left untouched.
    m_ready.clear();
    m_waiting = 0;
    return unstarted;
}

bool WorkerScheduler::stopping() const {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    return m_stopping;
}

size_t WorkerScheduler::waiting() const {
    std::lock_guard<SpinningMutex> lock(m_mutex);
    return m_waiting;
}

}  // namespace local
}  // namespace QXLAgent
