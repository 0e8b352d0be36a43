#include <QXL/QXLWaiter.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace QXL {

namespace {

std::mutex g_sleepMutex;
std::shared_ptr<const QXLWaiter::Sleep> g_sleep;  // null: the real sleep

void realSleep(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

void QXLWaiter::wait(unsigned int milliseconds) const {
    std::shared_ptr<const Sleep> sleep;
    {
        std::lock_guard<std::mutex> guard(g_sleepMutex);
        sleep = g_sleep;
    }
    if (sleep)
        (*sleep)(milliseconds);
    else
        realSleep(milliseconds);
}

QXLWaiter::Sleep QXLWaiter::setSleep(Sleep sleep) {
    std::shared_ptr<const Sleep> next;
    if (sleep) next = std::make_shared<const Sleep>(std::move(sleep));
    std::lock_guard<std::mutex> guard(g_sleepMutex);
    std::shared_ptr<const Sleep> previous = g_sleep;
    g_sleep = next;
    return previous ? *previous : Sleep();
}

struct QXLWaiterFake::State {
    mutable std::mutex mutex;
    std::vector<unsigned int> waits;
    unsigned long long elapsed = 0;
    std::function<void(unsigned int)> onWait;
};

QXLWaiterFake::QXLWaiterFake(std::function<void(unsigned int)> onWait) : m_state(std::make_shared<State>()) {
    m_state->onWait = std::move(onWait);
    std::shared_ptr<State> state = m_state;  // a wait in flight keeps the state alive
    m_previous = QXLWaiter::setSleep([state](unsigned int milliseconds) {
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->waits.push_back(milliseconds);
            state->elapsed += milliseconds;
        }
        if (state->onWait) state->onWait(milliseconds);
    });
}

QXLWaiterFake::~QXLWaiterFake() { QXLWaiter::setSleep(std::move(m_previous)); }

std::vector<unsigned int> QXLWaiterFake::waits() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->waits;
}

unsigned long long QXLWaiterFake::elapsed() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->elapsed;
}

}  // namespace QXL
