#include "executor.h"

#include "calls.h"

namespace tvlsim {

namespace {
thread_local const Executor* currentPool = nullptr;
}

Executor::Executor(unsigned threads) : sleepsUntil_(threads, Clock::time_point::max()) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, i] { work(i); });
}

bool Executor::sleeperWakesBy(Clock::time_point when) const {
  for (const Clock::time_point& t : sleepsUntil_)
    if (t <= when)
      return true;
  return false;
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_)
    t.join();
}

void Executor::postAt(Clock::time_point when, Task task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t seq = seq_++;
    queue_.push(Item{when, seq, std::move(task)});
    // Busy workers look at the queue before they sleep again, and sleeping
    // ones wake for the earliest task anyway; only a new earliest task needs
    // a sleeping worker woken, unless one already sleeps until its time.
    wake = sleeping_ > 0 && waking_ == 0 && queue_.top().seq == seq && !sleeperWakesBy(when);
    waking_ += wake ? 1 : 0;
  }
  if (wake)
    wake_.notify_one();
}

void Executor::postAll(std::vector<Task> tasks) {
  if (tasks.empty())
    return;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    const uint64_t first = seq_;
    for (Task& task : tasks)
      queue_.push(Item{now, seq_++, std::move(task)});
    // As postAt: a sleeping worker is needed when these lead the queue; a
    // worker that takes one wakes another while more are due.
    wake = sleeping_ > 0 && waking_ == 0 && queue_.top().seq >= first;
    waking_ += wake ? 1 : 0;
  }
  if (wake)
    wake_.notify_one();
}

bool Executor::waitIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

void Executor::clear() {
  decltype(queue_) dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
    if (running_ == 0)
      idle_.notify_all();
  }
}

bool Executor::onWorker() const { return currentPool == this; }

void Executor::work(size_t index) {
  currentPool = this;
  CallTime::onSimulatorThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_)
      return;
    if (queue_.empty()) {
      ++sleeping_;
      wake_.wait(lock);
      --sleeping_;
      wokeUp();
      continue;
    }
    const Clock::time_point when = queue_.top().when;
    const Clock::time_point now = Clock::now();
    if (when > now) {
      ++sleeping_;
      sleepsUntil_[index] = when;
      wake_.wait_until(lock, when);
      sleepsUntil_[index] = Clock::time_point::max();
      --sleeping_;
      wokeUp();
      continue;
    }
    Task task = std::move(const_cast<Item&>(queue_.top()).task);
    queue_.pop();
    ++running_;
    // Another task may be due as well, or the next one needs a worker that
    // waits for its time: let a sleeping worker look, unless one already
    // sleeps until that time (a timer far ahead woke a worker per task).
    // It is woken once the lock is let go, so it does not wake only to wait
    // for the lock this thread still holds.
    const bool wakeOther = !queue_.empty() && sleeping_ > 0 && waking_ == 0 &&
                           (queue_.top().when <= now || !sleeperWakesBy(queue_.top().when));
    waking_ += wakeOther ? 1 : 0;
    lock.unlock();
    if (wakeOther)
      wake_.notify_one();
    try {
      task();
    } catch (...) {
      // A task must not take the pool down; its job or delivery reports for itself.
    }
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0)
      idle_.notify_all();
  }
}

}  // namespace tvlsim
