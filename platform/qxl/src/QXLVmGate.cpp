// The VMs' gates (QXLVmGate.h). One lock guards every VM's holders and every
// holds' entries: a request takes it once to enter and once to leave, and
// nothing else runs under it but logging.
#include <QXL/QXLVmGate.h>

#include <QXL/QXLLog.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace QXL {

struct QXLVmHolds::Entry {
    QXLVmHolds* owner;
    QXLEID vm;
    QXLOpVm::Use use;
    std::string what;
};

const char* vmUseName(QXLOpVm::Use use)
{
    switch (use) {
    case QXLOpVm::none:
        return "none";
    case QXLOpVm::reads:
        return "reads";
    case QXLOpVm::replaces:
        return "replaces";
    case QXLOpVm::stages:
        return "stages";
    case QXLOpVm::undeclared:
        break;
    }
    return "undeclared";
}

namespace {

typedef QXLVmHolds::Clock Clock;

// A replacer waiting for a VM: readers that come after it wait behind it, so
// a stream of readers never keeps it out.
struct Waiter {
    const QXLVmHolds* owner;
    std::string what;
};

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<QXLEID, std::vector<QXLVmHolds::Entry*>, QXLEnvIDComparator> held;
    std::map<QXLEID, std::vector<const Waiter*>, QXLEnvIDComparator> waiting;
    std::function<Clock::time_point()> clock;
};

Gate& gate()
{
    static Gate* instance = new Gate;  // never destroyed: requests may run at exit
    return *instance;
}

Clock::time_point nowLocked(const Gate& g) { return g.clock ? g.clock() : Clock::now(); }

// The holds this thread serves requests under, innermost last.
thread_local std::vector<const QXLVmHolds*> t_running;
thread_local QXLVmHolds* t_kept = nullptr;

}  // namespace

// What the gate reads and changes of the holds, under its lock.
struct GateAccess {
    static bool holdsLocked(const QXLVmHolds& h, const QXLEID& vm, QXLOpVm::Use use)
    {
        for (const auto& e : h.m_entries)
            if (e->vm == vm && (use == QXLOpVm::reads || e->use == QXLOpVm::replaces))
                return true;
        return false;
    }

    // When the holds lapse (Clock::time_point::max(): never).
    static Clock::time_point lapseAt(const QXLVmHolds& h)
    {
        if (h.m_lease == Clock::duration::zero() || h.m_running > 0)
            return Clock::time_point::max();
        return h.m_lastUsed + h.m_lease;
    }

    // Removes an entry from its VM's holders and from its owner.
    static void dropLocked(Gate& g, QXLVmHolds::Entry* e)
    {
        auto at = g.held.find(e->vm);
        if (at != g.held.end()) {
            at->second.erase(std::remove(at->second.begin(), at->second.end(), e), at->second.end());
            if (at->second.empty())
                g.held.erase(at);
        }
        auto& own = e->owner->m_entries;
        own.erase(std::remove_if(own.begin(), own.end(),
                                 [e](const std::unique_ptr<QXLVmHolds::Entry>& p) { return p.get() == e; }),
                  own.end());
    }

    // Lets go of the holders of vm whose holds lapsed.
    static void breakLapsedLocked(Gate& g, const QXLEID& vm, Clock::time_point now)
    {
        auto at = g.held.find(vm);
        if (at == g.held.end())
            return;
        std::vector<QXLVmHolds::Entry*> lapsed;
        for (QXLVmHolds::Entry* e : at->second)
            if (lapseAt(*e->owner) < now)
                lapsed.push_back(e);
        for (QXLVmHolds::Entry* e : lapsed) {
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - e->owner->m_lastUsed);
            QXL_LOG("QXL").put(LOG_WARNING, "The hold of VM %s by %s is let go: nothing of it ran for %lld s",
                               vm.toString().c_str(), e->what.c_str(), static_cast<long long>(idle.count()));
            dropLocked(g, e);
        }
    }

    static bool enter(QXLVmHolds& self, const QXLEID& vm, QXLOpVm::Use use, const std::string& what,
                      Clock::duration wait, std::string& busy, const std::function<void(const std::string&)>& waiting)
    {
        bool told = false;
        busy.clear();
        Gate& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        Clock::time_point now = nowLocked(g);
        breakLapsedLocked(g, vm, now);
        if (holdsLocked(self, vm, use))
            return true;
        for (const QXLVmHolds* running : t_running)
            if (running != &self && holdsLocked(*running, vm, QXLOpVm::reads))
                return true;  // a request of the one this thread serves: it runs under its holds
        const Clock::time_point deadline = now + wait;
        // A replacer that waits is seen by the readers that come after it;
        // it is taken off when it enters or gives up.
        const Waiter waiter{&self, what};
        struct Queued {
            Gate& g;
            const QXLEID& vm;
            const Waiter* waiter = nullptr;
            ~Queued()
            {
                if (waiter == nullptr)
                    return;
                auto at = g.waiting.find(vm);
                at->second.erase(std::find(at->second.begin(), at->second.end(), waiter));
                if (at->second.empty())
                    g.waiting.erase(at);
                g.changed.notify_all();  // the readers behind it look again
            }
        } queued{g, vm};
        for (;;) {
            // What keeps this request out, each named once.
            std::vector<std::string> names;
            const auto blockedBy = [&names](const std::string& name) {
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            };
            Clock::time_point lapse = Clock::time_point::max();
            auto at = g.held.find(vm);
            if (at != g.held.end())
                for (const QXLVmHolds::Entry* e : at->second)
                    if (e->owner != &self && (use == QXLOpVm::replaces || e->use == QXLOpVm::replaces)) {
                        blockedBy(e->what);
                        lapse = std::min(lapse, lapseAt(*e->owner));
                    }
            auto ahead = g.waiting.find(vm);
            if (use == QXLOpVm::reads && ahead != g.waiting.end())
                for (const Waiter* w : ahead->second)
                    if (w->owner != &self)
                        blockedBy(w->what);
            if (names.empty()) {
                self.m_entries.emplace_back(new QXLVmHolds::Entry{&self, vm, use, what});
                g.held[vm].push_back(self.m_entries.back().get());
                return true;
            }
            if (use == QXLOpVm::replaces && queued.waiter == nullptr && now < deadline) {
                queued.waiter = &waiter;
                g.waiting[vm].push_back(&waiter);
            }
            busy = "the VM is busy: ";
            for (size_t i = 0; i < names.size(); ++i)
                busy += (i ? ", " : "") + names[i];
            if (now >= deadline)
                return false;
            if (waiting && !told) {
                told = true;
                lock.unlock();
                try {
                    waiting(busy);
                } catch (...) {
                    lock.lock();  // the queue is left under the lock
                    throw;
                }
                lock.lock();
                now = nowLocked(g);
                breakLapsedLocked(g, vm, now);
                continue;  // what changed meanwhile is looked at again
            }
            // Wakes at a release, at the deadline, or when a blocker lapses.
            const Clock::time_point until = std::min(deadline, lapse == Clock::time_point::max() ? deadline : lapse);
            g.changed.wait_for(lock, std::max(until - now, Clock::duration(std::chrono::milliseconds(1))));
            now = nowLocked(g);
            breakLapsedLocked(g, vm, now);
        }
    }

    static void release(QXLVmHolds& self)
    {
        Gate& g = gate();
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (self.m_entries.empty())
                return;
            while (!self.m_entries.empty())
                dropLocked(g, self.m_entries.back().get());
        }
        g.changed.notify_all();
    }

    static bool holds(const QXLVmHolds& self, const QXLEID& vm)
    {
        Gate& g = gate();
        std::lock_guard<std::mutex> lock(g.mutex);
        breakLapsedLocked(g, vm, nowLocked(g));
        return holdsLocked(self, vm, QXLOpVm::reads);
    }

    static void setLease(QXLVmHolds& self, std::chrono::seconds lease)
    {
        Gate& g = gate();
        std::lock_guard<std::mutex> lock(g.mutex);
        self.m_lease = lease;
        self.m_lastUsed = nowLocked(g);
    }

    static void touch(QXLVmHolds& self)
    {
        Gate& g = gate();
        std::lock_guard<std::mutex> lock(g.mutex);
        self.m_lastUsed = nowLocked(g);
    }

    static void run(QXLVmHolds& self, int step)
    {
        Gate& g = gate();
        std::lock_guard<std::mutex> lock(g.mutex);
        self.m_running += step;
        self.m_lastUsed = nowLocked(g);
    }
};

QXLVmHolds::QXLVmHolds() = default;

QXLVmHolds::~QXLVmHolds() { release(); }

bool QXLVmHolds::enter(const QXLEID& vm, QXLOpVm::Use use, const std::string& what, Clock::duration wait,
                       std::string& busy, const std::function<void(const std::string&)>& waiting)
{
    if (use != QXLOpVm::reads && use != QXLOpVm::replaces)
        return true;
    return GateAccess::enter(*this, vm, use, what, std::min(wait, Clock::duration(std::chrono::hours(24))), busy,
                             waiting);
}

void QXLVmHolds::release() { GateAccess::release(*this); }

bool QXLVmHolds::holds(const QXLEID& vm) const { return GateAccess::holds(*this, vm); }

void QXLVmHolds::setLease(std::chrono::seconds lease) { GateAccess::setLease(*this, lease); }

void QXLVmHolds::touch() { GateAccess::touch(*this); }

QXLVmHolds::Running::Running(QXLVmHolds& holds) : m_holds(holds)
{
    GateAccess::run(m_holds, 1);
    t_running.push_back(&m_holds);
}

QXLVmHolds::Running::~Running()
{
    t_running.pop_back();
    GateAccess::run(m_holds, -1);
}

QXLVmHolds::Keep::Keep(QXLVmHolds* holds) : m_previous(t_kept) { t_kept = holds; }

QXLVmHolds::Keep::~Keep() { t_kept = m_previous; }

QXLVmHolds* QXLVmHolds::takeKept()
{
    QXLVmHolds* kept = t_kept;
    t_kept = nullptr;
    return kept;
}

void QXLVmHolds::setClock(std::function<Clock::time_point()> clock)
{
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.clock = std::move(clock);
}

}  // namespace QXL
