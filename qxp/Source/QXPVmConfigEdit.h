// The one way to change a VM's configuration: a scoped edit that holds the
// VM's change gate for as long as it lives.
#pragma once

#include <QXL/QXLGUID.h>

#include "QXPVirtualMachine.h"

#include <QXL/QXLUtils.h>

#include <functional>
#include <string>

namespace QXP {

class QXPJobProgressReporter;

// Serialises the configuration changes of one VM among the threads of this
// process. The server keeps one configuration edit per session and VM, and
// the server's lock of a VM (QXPVmLock) belongs to a session too; every
// request of the agent uses the one local session, so two requests editing a
// VM would share one edit and commit each other's half-made changes. The gate
// is process-wide, keyed by the VM's uuid, and re-entrant: a thread may enter
// the gate of a VM it already holds. A VM whose uuid cannot be read passes
// ungated (it was never registered, so no other request can reach it).
//
// Every edit takes it (QXPVmConfigEdit); an operation that reads the
// configuration, decides and then edits takes it around the whole operation
// so that no other change comes between its read and its write.
//
// Reading the uuid costs a configuration snapshot. A caller that found the VM
// by its id (the server answered this VM for it) passes the id instead; an
// empty id is read from the VM as if none were passed.
class QXPVmChangeGate : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPVmChangeGate(const QXPVirtualMachine& vm);
    QXPVmChangeGate(const QXPVirtualMachine& vm, const QXL::QXLGUIDBase& uuid);
    // Enters only when no other thread holds the VM's gate, never waiting:
    // busy() tells that another thread held it and nothing was entered.
    enum NoWait { noWait };
    QXPVmChangeGate(const QXPVirtualMachine& vm, NoWait);
    ~QXPVmChangeGate();

    bool busy() const { return m_busy; }
    // The VM's id the gate was taken for (empty when it could not be read).
    const QXL::QXLGUID& uuid() const { return m_uuid; }

    // Calls a function after each release of any VM's gate (on the releasing
    // thread, outside the gates' lock), from its making to its end: a thread
    // that found a gate busy waits for a release with it, not for the gate.
    // The function must not enter or release a gate itself.
    class ReleaseNotice : private QXL::noncopyable_::noncopyable {
    public:
        explicit ReleaseNotice(std::function<void()> released);
        ~ReleaseNotice();  // returns once no call of the function runs

    private:
        friend class QXPVmChangeGate;
        std::function<void()> m_released;
    };

private:
    void enter(bool wait);

    QXL::QXLGUID m_uuid;
    bool m_gated = false;  // false: the uuid could not be read, or busy
    bool m_busy = false;
};

// One configuration edit of a VM: the gate is taken when the object is made,
// begin() opens the server's edit, commit() stores it. An edit that was begun
// and not committed (any failure on the way, or a failed commit) is dropped
// when the object goes: the server rereads the stored configuration, so
// nothing of it shows in later reads or reaches a later commit. The gate is
// released last.
class QXPVmConfigEdit : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPVmConfigEdit(QXPVirtualMachine& vm);
    ~QXPVmConfigEdit();

    // Opens the server's edit (the VM's beginConfigEdit).
    TVL_RESULT begin(QXPJobProgressReporter* reporter);
    // Stores the edit; the edit is over whatever the result, a failed one is
    // dropped. 0x80000009 when no edit is open.
    TVL_RESULT commit(QXPJobProgressReporter* reporter);
    // Ends an open edit without storing it; the thread's error text is kept.
    void drop();

    QXPVirtualMachine& vm() const { return m_vm; }

private:
    QXPVirtualMachine& m_vm;
    QXPVmChangeGate m_gate;
    bool m_open = false;
};

}  // namespace QXP
