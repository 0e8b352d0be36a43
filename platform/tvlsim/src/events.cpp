#include "events.h"

#include <mutex>


namespace tvlsim {

namespace {
// The registration whose callback this thread is running, if any.
thread_local const void* runningRegistration = nullptr;
}

TVL_RESULT EventHub::reg(const SessionSP& session, const VmObjectSP& vm, TVL_EVENT_HANDLER_PTR callback,
                         void* userData) {
  if (!callback)
    return TVL_ERR_INVALID_ARG;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const Object* target = vm ? static_cast<const Object*>(vm.get()) : session.get();
  for (const RegistrationSP& r : registrations_)
    if (r->target() == target && r->callback == callback && r->userData == userData)
      return TVL_ERR_SUCCESS;  // already registered: one registration, one delivery per event
  auto r = std::make_shared<Registration>();
  r->callback = callback;
  r->userData = userData;
  r->session = session;
  r->vm = vm;
  registrations_.push_back(std::move(r));
  return TVL_ERR_SUCCESS;
}

TVL_RESULT EventHub::unreg(const Object& target, TVL_EVENT_HANDLER_PTR callback, void* userData) {
  RegistrationSP found;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      if ((*it)->target() == &target && (*it)->callback == callback && (*it)->userData == userData) {
        found = *it;
        registrations_.erase(it);
        break;
      }
    }
  }
  if (!found)
    return TVL_ERR_INVALID_ARG;
  deactivate(*found);
  return TVL_ERR_SUCCESS;
}

void EventHub::deactivate(Registration& reg) {
  std::unique_lock<std::mutex> lock(reg.mutex);
  reg.active = false;
  // A callback that unregisters itself must not wait for its own return.
  const unsigned own = runningRegistration == &reg ? 1 : 0;
  reg.idle.wait(lock, [&] { return reg.running <= own; });
}

void EventHub::send(const EventScope& scope, const EventBuilder& build) {
  std::vector<Executor::Task> deliveries;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // One event per receiving session; a host has few sessions, so a short
    // list finds a session's event sooner than a map would.
    std::vector<std::pair<const Session*, EventSP>> perSession;
    for (const RegistrationSP& r : registrations_) {
      if ((scope.session && r->session != scope.session) || r->session->host() != scope.host)
        continue;
      if (r->vm && r->vm->uuid() != scope.vmUuid)
        continue;
      EventSP* event = nullptr;
      for (auto& built : perSession)
        if (built.first == r->session.get())
          event = &built.second;
      if (!event) {
        perSession.emplace_back(r->session.get(),
                                build(r->session, scope.vmUuid.empty() ? nullptr : r->session->vm(scope.vmUuid)));
        event = &perSession.back().second;
      }
      deliveries.emplace_back([this, reg = r, event = *event] { deliver(reg, event); });
    }
  }
  // In order, under one taking of the pool's lock.
  threads_.postAll(std::move(deliveries));
}

namespace {

// A session's event of sendLazily: built once, by whichever of its
// deliveries runs first.
struct LazyEvent {
  std::shared_ptr<const EventBuilder> build;
  SessionSP session;
  VmObjectSP vm;
  // Not a std::once_flag: glibc ends every call_once with a futex wake-up
  // call to the kernel, one per event.
  std::mutex mutex;
  bool built = false;
  EventSP event;

  const EventSP& get() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!built) {
      event = (*build)(session, vm);
      built = true;
    }
    return event;
  }
};

}  // namespace

void EventHub::sendLazily(const EventScope& scope, EventBuilder build, const void* job) {
  std::vector<EventBuilder> builds;
  builds.push_back(std::move(build));
  sendLazily(scope, std::move(builds), job);
}

void EventHub::sendLazily(const EventScope& scope, std::vector<EventBuilder> builds, const void* job) {
  if (builds.empty())
    return;
  std::vector<Executor::Task> deliveries;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // The receivers, and each receiving session with its VM object (a host
    // has few sessions, so a short list finds one sooner than a map would).
    std::vector<std::pair<RegistrationSP, size_t>> receivers;  // registration, its session's place
    std::vector<std::pair<SessionSP, VmObjectSP>> sessions;
    for (const RegistrationSP& r : registrations_) {
      if ((scope.session && r->session != scope.session) || r->session->host() != scope.host)
        continue;
      if (r->vm && r->vm->uuid() != scope.vmUuid)
        continue;
      size_t place = 0;
      while (place < sessions.size() && sessions[place].first != r->session)
        ++place;
      if (place == sessions.size())
        sessions.emplace_back(r->session, scope.vmUuid.empty() ? nullptr : r->session->vm(scope.vmUuid));
      receivers.emplace_back(r, place);
    }
    deliveries.reserve(receivers.size() * builds.size());
    std::vector<std::shared_ptr<LazyEvent>> perSession(sessions.size());
    for (EventBuilder& build : builds) {
      auto shared = std::make_shared<const EventBuilder>(std::move(build));
      for (size_t i = 0; i < sessions.size(); ++i) {
        perSession[i] = std::make_shared<LazyEvent>();
        perSession[i]->build = shared;
        perSession[i]->session = sessions[i].first;
        perSession[i]->vm = sessions[i].second;
      }
      for (const auto& [r, place] : receivers) {
        auto delivery = [this, lazy = perSession[place]](const RegistrationSP& reg) {
          deliverWith(reg, [&]() -> const EventSP& { return lazy->get(); });
        };
        if (!job) {
          deliveries.emplace_back([delivery, reg = r] { delivery(reg); });
          continue;
        }
        // Queued on the registration now, in sent order. A task runs the
        // job's queue from its front until it is empty, so only a queue that
        // was idle needs one: a queue with deliveries waiting has its task
        // queued already, and one being run is run on by its thread (a task
        // per delivery woke the delivery threads to find nothing to do).
        bool idle;
        {
          std::lock_guard<std::mutex> regLock(r->mutex);
          Registration::JobQueue& queue = r->jobs[job];
          idle = queue.pending.empty() && !queue.draining;
          queue.pending.push_back(std::move(delivery));
        }
        if (idle)
          deliveries.emplace_back([reg = r, job] { drainJob(reg, job); });
      }
    }
  }
  threads_.postAll(std::move(deliveries));
}

void EventHub::drainJob(const RegistrationSP& reg, const void* job) {
  std::unique_lock<std::mutex> lock(reg->mutex);
  auto it = reg->jobs.find(job);
  if (it == reg->jobs.end() || it->second.draining)
    return;
  it->second.draining = true;
  while (!it->second.pending.empty()) {
    auto next = std::move(it->second.pending.front());
    it->second.pending.pop_front();
    lock.unlock();
    next(reg);  // takes the registration's lock itself
    lock.lock();
  }
  reg->jobs.erase(it);  // map iterators stay valid while other jobs come and go
}

void EventHub::deliver(const RegistrationSP& reg, const EventSP& event) {
  deliverWith(reg, [&]() -> const EventSP& { return event; });
}

template <class GetEvent>
void EventHub::deliverWith(const RegistrationSP& reg, GetEvent&& get) {
  {
    std::lock_guard<std::mutex> lock(reg->mutex);
    if (!reg->active)
      return;
    ++reg->running;
  }
  const EventSP* made = nullptr;
  try {
    made = &get();
  } catch (...) {
    made = nullptr;
  }
  if (!made || !*made) {  // nothing to deliver (the event could not be made)
    {
      std::lock_guard<std::mutex> lock(reg->mutex);
      --reg->running;
    }
    reg->idle.notify_all();
    return;
  }
  const EventSP& event = *made;
  const TVL_HANDLE handle = handles_.ref(event);  // the callback's reference
  runningRegistration = reg.get();
  reg->callback(handle, reg->userData);
  runningRegistration = nullptr;
  deliveries_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(reg->mutex);
    --reg->running;
  }
  reg->idle.notify_all();
}

void EventHub::clear() {
  std::vector<RegistrationSP> dropped;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    dropped.swap(registrations_);
  }
  for (const RegistrationSP& r : dropped)
    deactivate(*r);
  deliveries_.store(0, std::memory_order_relaxed);
}

}  // namespace tvlsim
