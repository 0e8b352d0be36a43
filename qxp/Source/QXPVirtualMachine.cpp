#include "QXPVirtualMachine.h"

#include "QXPEvent.h"
#include "QXPSDK.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLLog.h>

namespace QXP {

QXPVirtualMachine::QXPVirtualMachine(QXPHandleSP handle, QXPServerSP server)
    : m_handle(handle), m_server(server) {
    QXL_CHECK("QXPCommon", !m_handle->isValid() || m_handle->type() == THT_VIRTUAL_MACHINE);
}

QXPVirtualMachine::~QXPVirtualMachine() = default;

TVL_HANDLE QXPVirtualMachine::handle() const {
    QXL_CHECK("QXPCommon", m_handle);
    return m_handle->handle();
}

TVL_RESULT QXPVirtualMachine::registerEventHandler(QXPEventHandler& handler) const {
    QXL_LOG("QXPCommon").put(QXL::LOG_DEBUG, "[QXPVirtualMachine::registerEventHandler] %p",
                             static_cast<void*>(&handler));
    return checkTvlResult(
        SDK.TvlVm_RegEventHandler(handle(), &QXPEventHandler::eventCallback, &handler),
        "Can't register virtual machine event handler");
}

TVL_RESULT QXPVirtualMachine::unregisterEventHandler(QXPEventHandler& handler) const {
    QXL_LOG("QXPCommon").put(QXL::LOG_DEBUG, "[QXPVirtualMachine::unregisterEventHandler] %p",
                             static_cast<void*>(&handler));
    return checkTvlResult(
        SDK.TvlVm_UnregEventHandler(handle(), &QXPEventHandler::eventCallback, &handler),
        "Can't unregister virtual machine event handler");
}

}  // namespace QXP
