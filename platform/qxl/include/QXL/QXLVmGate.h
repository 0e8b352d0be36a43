// The gate of each VM: what a command does to the VMs its request names, as
// its method-table row declares it (QXLOpVm), and the holds the operator frame
// takes from that declaration before the command's handler runs
// (QXLOperatorFunctionalPrototype::handleIncoming), so that no command can
// run without it (docs/operator-frame.md, "The VM gate").
//
// - A reader (reads its disks whole or runs the VM) shares the VM with other
//   readers; a replacer (changes its disks or configuration, or takes it
//   away) runs alone. The second request waits for the gate at most its
//   bound, then is refused with "the VM is busy: <what runs>". A reader
//   that comes while a replacer waits for the VM waits behind it (and a
//   refusal names that replacer too), so readers that overlap never keep a
//   replacer out.
// - A request's holds go when its handler returns. A transfer's stage keeps
//   its holds in the transfer (QXLVmHolds::Keep): they go with the
//   transfer's party on this node (its last stage, "haul_finish", its
//   release), and lapse when no stage or keep-alive of it came for its lease
//   (the stage operator's idle limit) while none of its stages runs: a dead
//   control holds no VM for ever.
// - A request served under holds of a VM on one thread (a transfer's stage to
//   this node runs on the thread that sends it) passes that VM's gate again.
// The gate is process-wide, keyed by the VM's id.
#pragma once

#include <QXL/QXLGUID.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXL {

// What a command does to the VMs its request names: the last part of its
// method-table row (QXLOperatorFunctionalPrototype::QXLOpArguments).
struct QXLOpVm {
    enum Use : unsigned char {
        // The row says nothing: every command of the product's operators
        // declares (tests/opframe's declaration test fails on this).
        undeclared = 0,
        // Changes no VM and needs none unchanged beyond a read of a moment
        // (lists, information, the host, the storage side of a transfer).
        none,
        // Needs the VM's disks and configuration unchanged while it runs: it
        // reads them whole (export, backup, clone) or runs the VM (start,
        // stop). Shares the VM with other readers.
        reads,
        // Replaces or changes the VM's disks or configuration, or takes the
        // VM away (restore, reinstall, destroy, set, a migration's move).
        // Runs alone.
        replaces,
        // Runs a transfer: its stages on the VM's node declare what they do
        // there and take the gate.
        stages,
    };
    // The element of the request's top element that names the VM (every
    // element of that id given), or kTransfer: the VM the transfer's
    // parameters name (QXLHaulSerializerBaseParams::namedVm).
    enum { kTransfer = -1 };

    Use use = undeclared;
    int element = 0;
};

// The word of a use ("none", "reads", ...), as docs and tests name it.
const char* vmUseName(QXLOpVm::Use use);

// The holds of one request or one transfer on the VMs' gates.
class QXLVmHolds {
public:
    typedef std::chrono::steady_clock Clock;

    QXLVmHolds();
    ~QXLVmHolds();  // lets go of every VM held
    QXLVmHolds(const QXLVmHolds&) = delete;
    QXLVmHolds& operator=(const QXLVmHolds&) = delete;

    // Holds vm for use (reads or replaces) on behalf of what (the operator
    // and command, as a refusal names it), waiting at most wait for the
    // holders it cannot share with. True when held (now, or already by these
    // holds with that use or a stronger one, or by holds this thread serves
    // under); false with busy "the VM is busy: <what runs>", nothing held.
    // waiting (when given) is called with that text once, when the wait
    // begins, outside the gate's lock.
    bool enter(const QXLEID& vm, QXLOpVm::Use use, const std::string& what, Clock::duration wait,
               std::string& busy, const std::function<void(const std::string&)>& waiting = nullptr);
    // Lets go of every VM held.
    void release();
    // Whether these holds hold vm (a lapsed hold is let go: false).
    bool holds(const QXLEID& vm) const;

    // Holds kept between requests (a transfer's) lapse once none of their
    // requests ran for lease (0, the default: never); touch() starts it again.
    void setLease(std::chrono::seconds lease);
    void touch();

    // Marks the holds in use by this thread for its scope: they do not lapse,
    // and a request this thread serves meanwhile passes the gates they hold.
    class Running {
    public:
        explicit Running(QXLVmHolds& holds);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        QXLVmHolds& m_holds;
    };

    // For its scope, the holds the next request this thread serves keeps its
    // gates in (a transfer's stage), instead of holds of its own.
    class Keep {
    public:
        explicit Keep(QXLVmHolds* holds);
        ~Keep();
        Keep(const Keep&) = delete;
        Keep& operator=(const Keep&) = delete;

    private:
        QXLVmHolds* m_previous;
    };
    // The holds a Keep of this thread names, once (null when none).
    static QXLVmHolds* takeKept();

    // The clock leases are measured with (tests step it); null: the steady clock.
    static void setClock(std::function<Clock::time_point()> clock);

    struct Entry;

private:
    friend struct GateAccess;
    std::vector<std::unique_ptr<Entry>> m_entries;  // under the gate's lock
    Clock::duration m_lease{0};
    Clock::time_point m_lastUsed;
    int m_running = 0;
};

typedef std::shared_ptr<QXLVmHolds> QXLVmHoldsSP;

}  // namespace QXL
