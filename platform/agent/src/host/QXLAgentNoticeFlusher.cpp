// The notice flusher of the agent's Unix socket (QXLAgentNoticeFlusher.h).
#include "QXLAgentNoticeFlusher.h"

#include <algorithm>
#include <vector>

namespace QXLAgent {
namespace local {

void NoticeFlusher::start(Write write) {
    m_write = std::move(write);
    m_stop = false;
    // The thread starts only after m_write and m_stop are set, and stop() resets nothing else, so
    // start() may follow a stop() that has joined.
    m_thread = std::thread([this] { run(); });
}

void NoticeFlusher::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Cleared only after the join, once no thread reads the list; the entries hold weak pointers
    // and keep no Progress alive.
    m_holding.clear();
}

void NoticeFlusher::hold(const ProgressSP& p) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastHeld = Clock::now();
        m_holding.emplace_back(m_lastHeld + NOTICE_DELAY, p);
        // The flusher is woken only when it sleeps with no time limit; during a timed wait it
        // finds the new entry when that wait ends. Clearing m_asleep here satisfies the wait at
        // 284.
        wake = m_asleep;
        m_asleep = false;
    }
    if (wake)
        m_wake.notify_one();
}

void NoticeFlusher::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<ProgressSP> due;
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        // Every due time is its listing time plus NOTICE_DELAY, so the deque is in due order and
        // the scan can stop at the first entry not yet due.
        while (!m_holding.empty() && m_holding.front().first <= now) {
            if (ProgressSP p = m_holding.front().second.lock())
                due.push_back(std::move(p));
            m_holding.pop_front();
        }
        if (!due.empty()) {
            // m_mutex is released before any Progress mutex is taken, because hold() takes them
            // the other way round and holding both here could deadlock.
            lock.unlock();
            for (const ProgressSP& p : due) {
                std::lock_guard<std::mutex> guard(p->mutex);
                // A request that was answered meanwhile, or whose notices already left, is
                // skipped.
                if (!p->answered && !p->held.empty())
                    m_write(*p);
            }
            due.clear();
            lock.lock();
            continue;
        }
        // Woken at most every half NOTICE_DELAY, however many requests are
        // listed.
        const Clock::time_point next = now + NOTICE_DELAY / 2;
        if (!m_holding.empty()) {
            // The wait never ends sooner than half NOTICE_DELAY from now: with the front due in
            // 0.3 ms it waits 1 ms, which is where the 3 ms bound comes from.
            m_wake.wait_until(lock, std::max(m_holding.front().first, next));
        } else if (now - m_lastHeld < NOTICE_LINGER) {
            m_wake.wait_until(lock, next);
        } else {
            m_asleep = true;
            m_wake.wait(lock, [this] { return !m_asleep || m_stop; });
            m_asleep = false;
        }
    }
}

}  // namespace local
}  // namespace QXLAgent
