// Progress notices of requests on the agent's Unix socket wait to leave in
// one write with their answer, so that a request that reports as it goes
// wakes its client once, not once a notice. The notice flusher, a thread of
// its own, writes those that waited NOTICE_DELAY, so that a request that
// blocks still shows its progress.
#pragma once

#include "QXLAgentLocalConnection.h"

#include <QXLAgent/QXLAgentLocalBounds.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace QXLAgent {
namespace local {

// At most this long after the first of a request's notices was reported
// (the flusher looks every half of it), and at most NOTICE_HOLD_BOUND bytes
// of them (QXLAgentLocalBounds.h), notices wait. A client so sees a notice
// at most 3 ms late.
const std::chrono::microseconds NOTICE_DELAY(2000);
// How long the flusher keeps looking, every half NOTICE_DELAY, after the
// last notice was held, before it sleeps until one is held again (a wake of
// a sleeping thread per request would cost what holding saves).
const std::chrono::milliseconds NOTICE_LINGER(200);

// Progress of one request: open until its answer is sent. Its notices wait
// here, framed, until they leave together: with the answer, or at once when
// NOTICE_HOLD_BOUND bytes wait, or when the first of them has waited
// NOTICE_DELAY (the flusher writes them then).
struct Progress {
    std::mutex mutex;  // held while the notices are written, so they leave in order
    bool answered = false;
    std::weak_ptr<Connection> to;
    std::string held;  // notices not written yet, each with its frame header
    size_t heldCount = 0;
};
typedef std::shared_ptr<Progress> ProgressSP;

class NoticeFlusher {
public:
    // Writes what notices of a request wait (its mutex held).
    typedef std::function<void(Progress&)> Write;

    ~NoticeFlusher() { stop(); }
    void start(Write write);
    void stop();
    // Lists p, whose first notice waits now (the caller holds p.mutex).
    void hold(const ProgressSP& p);

private:
    typedef std::chrono::steady_clock Clock;
    void run();

    Write m_write;
    std::mutex m_mutex;  // guards what follows; taken after a Progress's mutex
    std::condition_variable m_wake;
    // Requests whose first notice waits, by the time it is due (the order they
    // were listed in): a request that was answered since is passed over.
    std::deque<std::pair<Clock::time_point, std::weak_ptr<Progress>>> m_holding;
    Clock::time_point m_lastHeld;
    bool m_asleep = false;  // it waits until a notice is held
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace local
}  // namespace QXLAgent
