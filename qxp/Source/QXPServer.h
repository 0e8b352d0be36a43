// The session object of the virtualisation server.
#pragma once

#include "QXPHandle.h"

#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

namespace QXP {

class QXPEventHandler;

// One session to the virtualisation server. It holds the SDK server handle
// through a shared QXPHandle, so several session objects (a VM's, an event's)
// may share one SDK handle.
class QXPServer : private QXL::noncopyable_::noncopyable {
public:
    // Wraps an existing SDK server handle (for instance the one an SDK event
    // names): no SDK call, no type check, and the object counts as logged in.
    // Destroying it drops the handle without a logoff.
    explicit QXPServer(QXPHandleSP handle);
    ~QXPServer();

    // The raw SDK server handle; a handle object must be present.
    TVL_HANDLE handle() const;
    bool loggedIn() const { return m_loggedIn; }

    // Registers the SDK callback with the handler's address as user data on
    // this server; the SDK's result unchanged, no error text.
    TVL_RESULT registerEventHandler(QXPEventHandler& handler) const;
    // The reverse; 0 without an SDK call when the server holds no SDK handle.
    TVL_RESULT unregisterEventHandler(QXPEventHandler& handler) const;

private:
    QXPHandleSP m_handle;
    bool m_loggedIn;
};

typedef boost::shared_ptr<QXPServer> QXPServerSP;

}  // namespace QXP
