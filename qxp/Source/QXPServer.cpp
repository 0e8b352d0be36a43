#include "QXPServer.h"

#include "QXPEvent.h"
#include "QXPSDK.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLLog.h>

namespace QXP {

QXPServer::QXPServer(QXPHandleSP handle) : m_handle(handle), m_loggedIn(true) {}

QXPServer::~QXPServer() = default;

TVL_HANDLE QXPServer::handle() const {
    QXL_CHECK("QXPCommon", m_handle);
    return m_handle->handle();
}

TVL_RESULT QXPServer::registerEventHandler(QXPEventHandler& handler) const {
    QXL_LOG("QXPCommon").put(QXL::LOG_DEBUG, "[QXPServer::registerEventHandler] %p",
                             static_cast<void*>(&handler));
    return SDK.TvlSrv_RegEventHandler(handle(), &QXPEventHandler::eventCallback, &handler);
}

TVL_RESULT QXPServer::unregisterEventHandler(QXPEventHandler& handler) const {
    QXL_LOG("QXPCommon").put(QXL::LOG_DEBUG, "[QXPServer::unregisterEventHandler] %p",
                             static_cast<void*>(&handler));
    if (!m_handle || !m_handle->isValid())
        return 0;
    return SDK.TvlSrv_UnregEventHandler(m_handle->handle(), &QXPEventHandler::eventCallback,
                                        &handler);
}

}  // namespace QXP
