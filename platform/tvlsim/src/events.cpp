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
  std::once_flag once;
  EventSP event;

  const EventSP& get() {
    std::call_once(once, [this] { event = (*build)(session, vm); });
    return event;
  }
};

}  // namespace

void EventHub::sendLazily(const EventScope& scope, EventBuilder build) {
  auto shared = std::make_shared<const EventBuilder>(std::move(build));
  std::vector<Executor::Task> deliveries;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<std::shared_ptr<LazyEvent>> perSession;
    for (const RegistrationSP& r : registrations_) {
      if ((scope.session && r->session != scope.session) || r->session->host() != scope.host)
        continue;
      if (r->vm && r->vm->uuid() != scope.vmUuid)
        continue;
      std::shared_ptr<LazyEvent> lazy;
      for (const auto& pending : perSession)
        if (pending->session == r->session)
          lazy = pending;
      if (!lazy) {
        lazy = std::make_shared<LazyEvent>();
        lazy->build = shared;
        lazy->session = r->session;
        lazy->vm = scope.vmUuid.empty() ? nullptr : r->session->vm(scope.vmUuid);
        perSession.push_back(lazy);
      }
      deliveries.emplace_back([this, reg = r, lazy] { deliverWith(reg, [&]() -> const EventSP& { return lazy->get(); }); });
    }
  }
  threads_.postAll(std::move(deliveries));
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
