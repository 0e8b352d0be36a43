// The VMs this process is creating, from just before their registration until
// their creation ends (made, or deleted again), and the work held back until
// then. The configuration operator holds its read of a new VM this way, so a
// VM being created is read once, complete, instead of once per event its
// creation sends (registration, then the commit of its devices).
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLGUID.h>

#include <chrono>
#include <functional>

namespace QXP {

class QXPCreationHold {
public:
    // The new VM's record as the creation read it last, and when that read
    // began: it shows every change made before then. The record is the
    // creation's own (its answer): work held for the creation reads it while
    // it runs (on the creation's thread, see end()) and keeps a copy only.
    struct Made {
        QXL::QXLEnvSP record;  // null: none offered
        std::chrono::steady_clock::time_point readFrom;
    };

    // This process begins to create the VM `id`.
    static void begin(const QXL::QXLEID& id);

    // The creation of `id` ended: the work held for it runs now, on the
    // calling thread, in the order it was held, each given the record offered
    // (if any).
    static void end(const QXL::QXLEID& id);

    // Holds `release` until the creation of `id` ends and answers true; false
    // (nothing held) when no creation of `id` is under way.
    static bool hold(const QXL::QXLEID& id, std::function<void(const Made&)> release);

    // The record the creation of `id` read of its VM, handed to the work held
    // when the creation ends; nothing when no creation of `id` is under way.
    static void offer(const QXL::QXLEID& id, Made made);
};

// Marks a creation for the life of the object: the end runs however the
// creation ends.
class QXPCreationHoldScope {
public:
    QXPCreationHoldScope() = default;
    QXPCreationHoldScope(const QXPCreationHoldScope&) = delete;
    QXPCreationHoldScope& operator=(const QXPCreationHoldScope&) = delete;
    ~QXPCreationHoldScope() { release(); }

    void begin(const QXL::QXLEID& id)
    {
        release();
        m_id = id;
        m_active = true;
        QXPCreationHold::begin(id);
    }

    void release()
    {
        if (!m_active)
            return;
        m_active = false;
        QXPCreationHold::end(m_id);
    }

private:
    QXL::QXLEID m_id;
    bool m_active = false;
};

}  // namespace QXP
