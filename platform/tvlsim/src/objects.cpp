/*
 * Builds events and error events, renders event parameter values as text, and keeps a job's
 * one-time launch and its completion state under one mutex. `release` or `launchForWaiter` takes
 * the launcher out once. `finish` records the outcome once and wakes every `wait`.
 */
#include "objects.h"

#include "texts.h"

namespace tvlsim {

// The numeric kinds are those whose value is kept in `number`.
bool EventParam::isNumeric() const {
  switch (kind) {
    case TPFD_UINT32:
    case TPFD_INT32:
    case TPFD_BOOLEAN:
    case TPFD_ENUMERATION:
    case TPFD_UINT64:
    case TPFD_INT64:
      return true;
    default:
      return false;
  }
}

std::string EventParam::asText() const {
  switch (kind) {
    case TPFD_UINT32:
      // The cast narrows the 64-bit store to the kind's width, e.g. a `number` of -1 as
      // TPFD_UINT32 prints 4294967295.
      return std::to_string(static_cast<uint32_t>(number));
    case TPFD_UINT64:
      return std::to_string(static_cast<uint64_t>(number));
    case TPFD_INT32:
    case TPFD_ENUMERATION:
      return std::to_string(static_cast<int32_t>(number));
    case TPFD_INT64:
      return std::to_string(number);
    case TPFD_BOOLEAN:
      return number ? "true" : "false";
    case TPFD_BINARY:
      return std::string(bytes.begin(), bytes.end());
    default:
      return text;
  }
}

EventParamSP Event::param(const std::string& paramName) const {
  for (const EventParamSP& p : params)
    if (p->name == paramName)
      return p;
  return nullptr;
}

EventSP makeErrorEvent(TVL_RESULT code, const std::string& text, const std::vector<std::string>& parameters) {
  auto e = std::make_shared<Event>();
  e->eventType = TET_JOB_ERROR;
  e->errCode = code;
  e->issuerType = TIE_JOB;
  for (const std::string& value : parameters) {
    auto p = std::make_shared<EventParam>();
    // Names come from the count before each push: param1, param2, and so on.
    p->name = "param" + std::to_string(e->params.size() + 1);
    p->text = value;
    e->params.push_back(std::move(p));
  }
  // Given text wins, else the result table's texts; with neither, both texts stay empty.
  if (!text.empty()) {
    e->briefText = e->fullText = text;
  } else if (const ResultText* r = findResult(code)) {
    e->briefText = r->brief;
    e->fullText = r->full;
  }
  return e;
}

void Job::setLauncher(Launcher launch, bool quick) {
  std::lock_guard<std::mutex> lock(mutex_);
  launch_ = std::move(launch);
  quick_ = quick;
}

void Job::release() { launchForWaiter(nullptr); }

bool Job::launchForWaiter(bool (*mayRunHere)()) {
  Launcher launch;
  bool quick;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties `launch_` under the lock, so only one caller gets the launcher; later calls
    // find it empty and return false.
    launch.swap(launch_);
    quick = quick_;
  }
  if (!launch)
    return false;
  // `mayRunHere` is called only for a quick job with a non-null callback; the launcher runs
  // outside the lock.
  launch(quick && mayRunHere && mayRunHere());
  return true;
}

void Job::setProgress(uint32_t percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!finished_)
    progress_ = percent > 100 ? 100 : percent;
}

void Job::finish(TVL_RESULT retCode, ResultSP result, EventSP error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_)
      return;
    finished_ = true;
    progress_ = 100;
    retCode_ = retCode;
    result_ = std::move(result);
    error_ = std::move(error);
  }
  // Notified after the lock is released; waiters recheck `finished_` through their predicates.
  done_.notify_all();
}

bool Job::wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs == TVL_WAIT_INFINITE) {
    done_.wait(lock, [this] { return finished_; });
    return true;
  }
  // Returns the predicate's value, so a job that finishes right at the timeout still counts as
  // finished.
  return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
}

bool Job::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}
uint32_t Job::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}
TVL_RESULT Job::retCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retCode_;
}
ResultSP Job::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}
EventSP Job::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace tvlsim
