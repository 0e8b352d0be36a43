// The local halves of a restore: the serializer on the storage node hands out
// its server's session id and command port; the deserializer on the VM's node
// has its server fetch the backup from there.
#include "QXPBackupManagerLocal.h"

#include "QXPEnvMLocal.h"
#include "QXPServer.h"
#include "QXPLocalEndpoint.h"
#include "QXPTransferStages.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLUtils.h>

namespace QXP {

QXPRestoreSerializerLocalPrototype::QXPRestoreSerializerLocalPrototype(QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseLocalPrototype(access)
{
}

QXPRestoreSerializerLocalPrototype::~QXPRestoreSerializerLocalPrototype() {}

// Both stages are answered by the shared helpers of QXPTransferStages, so this serializer replies
// as every other receiving party does.
int QXPRestoreSerializerLocalPrototype::getSession(std::string* session) { return sessionStage(*this, session); }

int QXPRestoreSerializerLocalPrototype::getPort(int* port) { return portStage(*this, port); }

QXPRestoreDeserializerLocalPrototype::QXPRestoreDeserializerLocalPrototype(QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseLocalPrototype(access)
{
}

QXPRestoreDeserializerLocalPrototype::~QXPRestoreDeserializerLocalPrototype() {}

QXL::QXLRestoreDeserializerParams* QXPRestoreDeserializerLocalPrototype::params()
{
    // Null when the parameters are absent or of another type; restore() checks for this before
    // using them.
    return dynamic_cast<QXL::QXLRestoreDeserializerParams*>(getParams().get());
}

int QXPRestoreDeserializerLocalPrototype::restore(const QXPRestoreOptions& options)
{
    int result;
    // When beginStage refuses, `result` holds the value to return and nothing else runs; otherwise
    // every path below reaches endStage.
    if (!beginStage(QXPBackupSdk::instance(), -1, result))
        return result;
    int code = -1;
    const QXL::QXLRestoreDeserializerParams* p = params();
    // An empty id when the parameters are missing, so the log lines can still be written.
    const std::string backupId = p != nullptr ? p->backupId : std::string();
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Restore VM backupID=%s, session uuid=%s, port=%d",
                               QXL::shownBackupName(backupId).c_str(),
                               maskedSessionId(options.session).c_str(), options.port);
    QXL::QXLEID vm;
    std::string uuid;
    if (p == nullptr) {
        QXL::setErrorMessage("Invalid transfer parameters");
    } else if (splitBackupId(backupId, vm, uuid) == 0) {
        // The local server fetches the backup from the target address, port and session that the
        // storage node's serializer handed out, with this party passed along; any non-negative
        // result counts as success.
        if (QXPEnvMLocal::localServer().restore(vm, uuid, options.targetAddress, options.port, options.session,
                                                this) >= 0)
            code = 0;
    }
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Finished VM restore with result=%d, backupID=%s", code,
                               QXL::shownBackupName(backupId).c_str());
    // The stage ends with the outcome, 0 or -1, which is also what restore() returns.
    return endStage(code);
}

}  // namespace QXP
