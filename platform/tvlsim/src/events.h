// Event handler registrations and event delivery on the simulator's threads.
#pragma once

#include "executor.h"
#include "host.h"
#include "object.h"
#include "objects.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tvlsim {

class HandleTable;

// Where an event goes: the sessions of a host (or one of them), and the VM it
// concerns, whose own registrations receive it too.
struct EventScope {
  HostSP host;
  SessionSP session;   // null: every session of the host
  std::string vmUuid;  // empty: no VM
};

// Builds the event one session receives (each session gets its own event
// object, whose server is that session).
using EventBuilder = std::function<EventSP(const SessionSP& session, const VmObjectSP& vm)>;

class EventHub {
 public:
  EventHub(HandleTable& handles, Executor& threads) : handles_(handles), threads_(threads) {}

  // A callback and user data registered on a session, or on a VM of it.
  TVL_RESULT reg(const SessionSP& session, const VmObjectSP& vm, TVL_EVENT_HANDLER_PTR callback, void* userData);
  // Removes the registration; once this returns no delivery to it runs or
  // starts, except the one the calling thread may itself be running.
  TVL_RESULT unreg(const Object& target, TVL_EVENT_HANDLER_PTR callback, void* userData);
  // Queues one delivery per matching registration; each passes the callback
  // one new reference to its event.
  void send(const EventScope& scope, const EventBuilder& build);
  // As send, with the same deliveries queued now and in the same order, but
  // each session's event is built by the first of its deliveries that runs
  // (on the delivery threads), not by the sender, and not at all when every
  // registration of the session went before its delivery. `build` must own
  // what it uses; the VM object it gets is looked up now, as send does.
  // Events sent with the same non-null `job` (a job's progress) reach each
  // registration one at a time and in the order they were sent, as a host
  // hands a job's events over in order; other events, and other jobs' events,
  // may still run at once on the delivery threads.
  void sendLazily(const EventScope& scope, EventBuilder build, const void* job = nullptr);
  // As sendLazily for each of `builds` in turn, the same deliveries in the
  // same order, with the receivers and the VM object looked up once for all
  // of them and every delivery queued under one taking of the pool's lock.
  void sendLazily(const EventScope& scope, std::vector<EventBuilder> builds, const void* job = nullptr);

  uint64_t deliveries() const { return deliveries_.load(std::memory_order_relaxed); }
  // Drops every registration (waiting for running deliveries) and the counter.
  void clear();

 private:
  struct Registration {
    TVL_EVENT_HANDLER_PTR callback;
    void* userData;
    SessionSP session;
    VmObjectSP vm;  // set for a VM registration
    const Object* target() const { return vm ? static_cast<const Object*>(vm.get()) : session.get(); }

    std::mutex mutex;
    std::condition_variable idle;
    unsigned running = 0;
    bool active = true;
    // Per job: its deliveries not yet run, in sent order, and whether a
    // delivery thread is running them (under `mutex`). One task on the
    // delivery threads runs a queue until it is empty; a delivery queued
    // while the queue waits or runs adds no task. A delivery is given
    // its registration when it runs and holds none itself: a registration
    // dropped while deliveries still wait (its tasks never run) is freed
    // with them.
    struct JobQueue {
      std::deque<std::function<void(const std::shared_ptr<Registration>&)>> pending;
      bool draining = false;
    };
    std::map<const void*, JobQueue> jobs;
  };
  using RegistrationSP = std::shared_ptr<Registration>;

  void deliver(const RegistrationSP& reg, const EventSP& event);
  // deliver, with the event made by `get` once the registration is known active.
  template <class GetEvent>
  void deliverWith(const RegistrationSP& reg, GetEvent&& get);
  // Runs the registration's queued deliveries of the job in order, unless
  // another delivery thread already does.
  static void drainJob(const RegistrationSP& reg, const void* job);
  static void deactivate(Registration& reg);

  HandleTable& handles_;
  Executor& threads_;
  mutable std::shared_mutex mutex_;
  std::vector<RegistrationSP> registrations_;
  std::atomic<uint64_t> deliveries_{0};
};

}  // namespace tvlsim
