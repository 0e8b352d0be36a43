// One virtual machine of a server session.
#pragma once

#include "QXPHandle.h"
#include "QXPServer.h"

#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

namespace QXP {

class QXPEventHandler;

// Binds one SDK VM handle to the server session it came from.
class QXPVirtualMachine : private QXL::noncopyable_::noncopyable {
public:
    // Keeps both pointers; an empty server pointer is accepted. A valid handle
    // must be a VM handle (fatal assertion otherwise): callers that got the
    // handle from outside check its type first.
    QXPVirtualMachine(QXPHandleSP handle, QXPServerSP server);
    ~QXPVirtualMachine();

    // The raw SDK VM handle; a handle object must be present.
    TVL_HANDLE handle() const;
    const QXPServerSP& server() const { return m_server; }

    // Registers (unregisters) the SDK callback with the handler's address as
    // user data on this VM; the result passes the usual SDK check.
    TVL_RESULT registerEventHandler(QXPEventHandler& handler) const;
    TVL_RESULT unregisterEventHandler(QXPEventHandler& handler) const;

private:
    QXPHandleSP m_handle;
    QXPServerSP m_server;
};

typedef boost::shared_ptr<QXPVirtualMachine> QXPVirtualMachineSP;

}  // namespace QXP
