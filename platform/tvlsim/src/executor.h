// A pool of the simulator's own threads running queued and timed tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace tvlsim {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit Executor(unsigned threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void post(Task task) { postAt(Clock::now(), std::move(task)); }
  void postAt(Clock::time_point when, Task task);
  // Posts the tasks to run now, in their order.
  void postAll(std::vector<Task> tasks);
  // Waits until nothing is queued or running; false when the deadline passed.
  bool waitIdle(Clock::time_point deadline);
  // Drops every task that has not started yet.
  void clear();
  // True on one of this pool's threads.
  bool onWorker() const;

 private:
  struct Item {
    Clock::time_point when;
    uint64_t seq;
    Task task;
    bool operator>(const Item& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  void work(size_t index);
  // True when a worker sleeps until `when` or earlier: it will look at a task
  // due then, so no other needs waking for it. Under mutex_.
  bool sleeperWakesBy(Clock::time_point when) const;

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  uint64_t seq_ = 0;
  unsigned running_ = 0;
  unsigned sleeping_ = 0;  // workers waiting for work
  // Wakes sent and not yet taken up by a sleeping worker. While one is on
  // its way no other is sent: the woken worker looks at the queue's front
  // and, taking a task, wakes the next while more are due, so tasks posted
  // meanwhile still find a worker (a burst of deliveries woke a worker per
  // event, most of which found the tasks taken by those awake already).
  unsigned waking_ = 0;
  // A worker returned from its wait (woken, timed out or spuriously): a wake
  // on its way counts as taken up. Under mutex_.
  void wokeUp() { waking_ -= waking_ > 0 ? 1 : 0; }
  // Per worker, the time it sleeps until (time_point::max(): not in a timed sleep).
  std::vector<Clock::time_point> sleepsUntil_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tvlsim
