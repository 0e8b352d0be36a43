// Scope-bound helpers over a VM: the server's exclusive lock of the VM, and a
// session inside its guest operating system. Each is used by one thread for
// one scope.
#pragma once

#include "QXPHandle.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

namespace QXP {

// Takes the server's lock of a VM with lock() and releases it when it goes
// out of scope. Only a lock this object took is released: a lock object
// that never locked, or whose lock() failed, sends no unlock (another client
// may hold the VM's lock).
class QXPVmLock : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPVmLock(QXPVirtualMachineSP vm);
    ~QXPVmLock();

    // 0x80000009 without a VM; a failure drops the VM. A second call after a
    // successful one does nothing and returns 0.
    TVL_RESULT lock();

private:
    QXPVirtualMachineSP m_vm;
    bool m_locked = false;
};

// A session in a VM's guest, opened with the SDK's privileged guest identity
// (no account credentials are involved) and closed when it goes out of scope.
class QXPVmGuestSession : private QXL::noncopyable_::noncopyable {
public:
    QXPVmGuestSession();
    ~QXPVmGuestSession();

    // 0x80000009 when the login yields no session.
    TVL_RESULT login(QXPHandleSP vm);
    TVL_HANDLE handle() const { return m_session->handle(); }

private:
    QXPHandleSP m_session;
};

}  // namespace QXP
