// The guests' performance figures and their periodic TET_VM_PERFSTATS events
// (see perf_feed.h). One thread of its own sends them; it takes the feed's
// lock alone (a VM model's lock is taken before, never inside it) and sends
// outside it.
#include "perf_feed.h"

#include "events.h"
#include "objects.h"
#include "sim.h"
#include "vm_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tvlsim {

namespace {

constexpr uint32_t kDefaultPeriodMs = 2000;
constexpr int kClasses = 16;

// What a running guest has done since it started.
struct Guest {
  bool running = false;
  uint64_t upMs = 0;
  uint64_t cpuTotal = 0, cpuSystem = 0, cpuUser = 0;  // milliseconds
  double load = 0;                                    // 0..1, the last period's
  std::array<uint64_t, kClasses> inBytes{}, outBytes{};
  std::array<uint32_t, kClasses> inPackets{}, outPackets{};
  std::vector<uint64_t> reads, writes;  // per hard disk
};

struct Subscription {
  std::weak_ptr<Host> host;
  std::string uuid;
  uint32_t seed = 0;
  Guest guest;
};

// Every this many periods a visit looks at every subscribed VM (and drops
// the subscriptions of servers that are gone); the periods between visit the
// running guests and those whose VM the server said started running.
constexpr unsigned kAllPeriods = 30;

// What a VM's model says when the feed looks.
struct VmView {
  bool found = false;
  bool running = false;
  uint64_t ramMb = 0;
  size_t disks = 0;
};

// With runningOnly, a stopped VM's memory and disks are not looked at: a
// period's visit makes figures of running guests only, and walking every
// stopped VM's settings for them cost as much as the rest of the period.
VmView viewOf(const HostSP& host, const std::string& uuid, bool runningOnly = false) {
  VmView v;
  VmModelSP m = host->vms().find(uuid);
  if (!m)
    return v;
  std::lock_guard<std::mutex> lock(m->mutex);
  v.found = true;
  v.running = m->state == VMS_RUNNING;
  if (runningOnly && !v.running)
    return v;
  v.ramMb = settingU32(m->settings, "ram", 1024);
  for (const std::string& p : settingParts(m->settings, kDevPrefix))
    if (settingU32(m->settings, p + "type") == TDE_HARD_DISK)
      ++v.disks;
  return v;
}

// A load between 5 % and 60 % that changes every ten seconds of the guest's
// life, the same for the same VM and moment.
double loadAt(uint32_t seed, uint64_t upMs) {
  uint32_t x = seed ^ static_cast<uint32_t>(upMs / 10000) * 2654435761u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return 0.05 + 0.55 * (x % 1000) / 1000.0;
}

void advance(Subscription& s, const VmView& v, uint64_t ms) {
  Guest& g = s.guest;
  if (!v.running || !g.running)  // stopped, or started (again): every counter begins at 0
    g = Guest{};
  g.running = v.running;
  g.reads.resize(v.disks, 0);
  g.writes.resize(v.disks, 0);
  if (!g.running)
    return;
  g.load = loadAt(s.seed, g.upMs);
  g.upMs += ms;
  g.cpuTotal += ms;
  g.cpuSystem += static_cast<uint64_t>(ms * g.load * 0.3);
  g.cpuUser += static_cast<uint64_t>(ms * g.load * 0.7);
  // Class 0 carries most of the traffic, class 1 a tenth of it.
  for (int c = 0; c < 2; ++c) {
    const double scale = c == 0 ? 1.0 : 0.1;
    const uint64_t in = static_cast<uint64_t>(ms * (20 + 400 * g.load) * scale);   // ~20-260 KB/s
    const uint64_t out = static_cast<uint64_t>(ms * (5 + 100 * g.load) * scale);
    g.inBytes[c] += in;
    g.outBytes[c] += out;
    g.inPackets[c] += static_cast<uint32_t>(in / 900 + (in ? 1 : 0));  // 32-bit: wraps as a host's does
    g.outPackets[c] += static_cast<uint32_t>(out / 600 + (out ? 1 : 0));
  }
  for (size_t d = 0; d < v.disks; ++d) {
    g.reads[d] += static_cast<uint64_t>(ms * 300 * g.load) / (d + 1);
    g.writes[d] += static_cast<uint64_t>(ms * 120 * g.load) / (d + 1);
  }
}

void putLE(std::vector<char>& out, uint64_t value, int bytes) {
  for (int b = 0; b < bytes; ++b)
    out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
}

// The event's parameters for the guest as it is now.
std::vector<EventParamSP> paramsOf(const Guest& g, const VmView& v) {
  std::vector<EventParamSP> params;
  auto number = [&params](std::string name, uint64_t value) {
    auto p = std::make_shared<EventParam>();
    p->name = std::move(name);
    p->kind = TPFD_UINT64;
    p->number = static_cast<int64_t>(value);
    params.push_back(std::move(p));
  };
  const uint64_t used = g.running ? static_cast<uint64_t>(v.ramMb * (0.2 + 0.5 * g.load)) : 0;
  number("guest.ram.total", v.ramMb);
  number("guest.ram.usage", used);
  number("guest.ram.cached", g.running ? v.ramMb / 8 : 0);
  number("ws.reclaimable", used / 4);
  auto traffic = std::make_shared<EventParam>();
  traffic->name = "net.classful.traffic";
  traffic->kind = TPFD_BINARY;
  traffic->bytes.reserve(2 * kClasses * (8 + 4));
  for (uint64_t x : g.inBytes) putLE(traffic->bytes, x, 8);
  for (uint64_t x : g.outBytes) putLE(traffic->bytes, x, 8);
  for (uint32_t x : g.inPackets) putLE(traffic->bytes, x, 4);
  for (uint32_t x : g.outPackets) putLE(traffic->bytes, x, 4);
  params.push_back(std::move(traffic));
  for (size_t d = 0; d < g.reads.size(); ++d) {
    number("devices." + std::to_string(d) + ".read_total", g.reads[d]);
    number("devices." + std::to_string(d) + ".write_total", g.writes[d]);
  }
  return params;
}

void send(const HostSP& host, const std::string& uuid, const std::vector<EventParamSP>& params) {
  Simulator::get().hub().send(EventScope{host, nullptr, uuid}, [&](const SessionSP& session, const VmObjectSP& vm) {
    auto e = std::make_shared<Event>();
    e->eventType = TET_VM_PERFSTATS;
    e->issuerType = TIE_VIRTUAL_MACHINE;
    e->issuerId = uuid;
    e->server = session;
    e->vm = vm;
    e->params = params;  // immutable: shared by every receiver's event
    return e;
  });
}

class Feed {
 public:
  void subscribe(const HostSP& host, const std::string& uuid) {
    const VmView view = viewOf(host, uuid);
    std::vector<EventParamSP> params;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Subscription& s = find(host, uuid);
      advance(s, view, 0);
      params = paramsOf(s.guest, view);
      if (s.guest.running)
        active_.insert(uuid);
      if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    }
    send(host, uuid, params);
  }

  void setPeriod(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    periodMs_ = ms;
    changed_.notify_all();
  }

  TVL_RESULT advanceNow(const HostSP& host, const std::string& uuid, uint32_t seconds) {
    const VmView view = viewOf(host, uuid);
    std::vector<EventParamSP> params;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Subscription* s = findExisting(host, uuid);
      if (!s)
        return TVL_ERR_INVALID_ARG;
      advance(*s, view, uint64_t(seconds) * 1000);
      params = paramsOf(s->guest, view);
    }
    send(host, uuid, params);
    return TVL_ERR_SUCCESS;
  }

  void overlay(const HostSP& host, const std::string& uuid, Statistics& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    Subscription* s = findExisting(host, uuid);
    if (!s || !s->guest.running)
      return;
    const Guest& g = s->guest;
    if (stats.cpus.empty())
      stats.cpus.resize(1);
    stats.cpus[0].usage = static_cast<uint32_t>(g.load * 100);
    stats.cpus[0].totalTime = g.cpuTotal;
    stats.cpus[0].systemTime = g.cpuSystem;
    stats.cpus[0].userTime = g.cpuUser;
    stats.osUptime = g.upMs / 1000;
  }

  void booted(const HostSP& host, const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Subscription* s = findExisting(host, uuid)) {
      s->guest = Guest{};
      s->guest.running = true;
      active_.insert(uuid);
    }
  }

  void running(const HostSP& host, const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findExisting(host, uuid))
      active_.insert(uuid);
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    subs_.clear();
    order_.clear();
    active_.clear();
    periodMs_ = kDefaultPeriodMs;
    changed_.notify_all();
  }

 private:
  // A VM's subscriptions are found by its uuid (one per host that has a VM
  // with it), so a lookup costs the same with 10 or 10,000 subscribed VMs.
  Subscription* findExisting(const HostSP& host, const std::string& uuid) {
    auto it = subs_.find(uuid);
    if (it == subs_.end())
      return nullptr;
    for (Subscription& s : it->second)
      if (s.host.lock() == host)
        return &s;
    return nullptr;
  }

  Subscription& find(const HostSP& host, const std::string& uuid) {
    if (Subscription* s = findExisting(host, uuid))
      return *s;
    Subscription s;
    s.host = host;
    s.uuid = uuid;
    s.seed = static_cast<uint32_t>(std::hash<std::string>()(uuid));
    std::vector<Subscription>& same = subs_[uuid];
    if (same.empty())
      order_.push_back(uuid);
    same.push_back(std::move(s));
    return same.back();
  }

  // Drops the subscriptions of servers that are gone. Under the lock.
  void dropExpired() {
    std::vector<std::string> kept;
    kept.reserve(order_.size());
    for (std::string& uuid : order_) {
      auto it = subs_.find(uuid);
      if (it == subs_.end())
        continue;
      std::vector<Subscription>& same = it->second;
      same.erase(std::remove_if(same.begin(), same.end(), [](const Subscription& s) { return s.host.expired(); }),
                 same.end());
      if (same.empty())
        subs_.erase(it);
      else
        kept.push_back(std::move(uuid));
    }
    order_.swap(kept);
  }

  // Every period: each running guest moves on and its event goes out. A
  // stopped VM is looked at only every kAllPeriods periods, or at once when
  // the server says it runs (perfGuestRunning): an idle host of many stopped
  // VMs costs little.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (unsigned periods = 0;; ++periods) {
      if (periodMs_ == 0) {
        changed_.wait(lock);
        continue;
      }
      const uint32_t period = periodMs_;
      if (changed_.wait_for(lock, std::chrono::milliseconds(period)) == std::cv_status::no_timeout)
        continue;  // woken by a change: wait a whole (new) period
      // Take a copy of who to visit, so the models' locks are taken outside
      // the feed's.
      const bool all = periods % kAllPeriods == 0;
      std::vector<std::pair<HostSP, std::string>> visits;
      if (all) {
        dropExpired();
        visits.reserve(order_.size());
        for (const std::string& uuid : order_)
          for (const Subscription& s : subs_[uuid])
            if (HostSP h = s.host.lock())
              visits.emplace_back(h, s.uuid);
      } else {
        for (const std::string& uuid : active_) {
          auto it = subs_.find(uuid);
          if (it != subs_.end())
            for (const Subscription& s : it->second)
              if (HostSP h = s.host.lock())
                visits.emplace_back(h, s.uuid);
        }
      }
      lock.unlock();
      for (const auto& visit : visits) {
        const VmView view = viewOf(visit.first, visit.second, true);
        std::vector<EventParamSP> params;
        bool running = false;
        {
          std::lock_guard<std::mutex> relock(mutex_);
          Subscription* s = findExisting(visit.first, visit.second);
          if (!s || !view.found) {
            active_.erase(visit.second);
            continue;
          }
          advance(*s, view, period);
          running = s->guest.running;
          if (running)  // only a running guest reports, so only its figures are made
            params = paramsOf(s->guest, view);
          if (running)
            active_.insert(visit.second);
          else
            active_.erase(visit.second);
        }
        if (running)  // a stopped guest reports nothing
          send(visit.first, visit.second, params);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::vector<Subscription>> subs_;  // by VM uuid
  std::vector<std::string> order_;  // the subscribed uuids, in the order of their first subscription
  std::unordered_set<std::string> active_;  // uuids visited every period: running, or said to run
  uint32_t periodMs_ = kDefaultPeriodMs;
  std::thread thread_;  // runs for the life of the process, as the simulator's other threads
};

// Never destroyed: its thread may run while the process exits.
Feed& feed() {
  static Feed* f = new Feed;
  return *f;
}

}  // namespace

void perfSubscribe(const HostSP& host, const std::string& uuid) { feed().subscribe(host, uuid); }
void perfSetPeriod(uint32_t ms) { feed().setPeriod(ms); }
TVL_RESULT perfAdvance(const HostSP& host, const std::string& uuid, uint32_t seconds) {
  return feed().advanceNow(host, uuid, seconds);
}
void perfOverlay(const HostSP& host, const std::string& uuid, Statistics& stats) {
  feed().overlay(host, uuid, stats);
}
void perfGuestStarted(const HostSP& host, const std::string& uuid) { feed().booted(host, uuid); }
void perfGuestRunning(const HostSP& host, const std::string& uuid) { feed().running(host, uuid); }
void perfReset() { feed().reset(); }

}  // namespace tvlsim
