// Backup list and removal on the local server (QXPBackupHelper). Each
// operation opens a server session of its own and logs it off before it is
// released, so no request leaves a login behind on the server.
#include "QXPBackupHelper.h"

#include "QXPBackupManagerLocal.h"
#include "QXPBackupTree.h"
#include "QXPServer.h"

#include <QXPFunctionality/QXPEnvConfig.h>

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <algorithm>

namespace QXP {

namespace {


// A session of the local server for one operation: logged in by open(),
// logged off and released when it goes.
class OwnSession {
public:
    ~OwnSession()
    {
        m_server.logoff();
        m_server.release();
    }
    // 0 when logged in; otherwise -1 with the error text logged.
    int open()
    {
        if (!QXPBackupSdk::instance().isLoaded()) {
            QXL::setErrorMessage("Failed to load Talvane SDK");
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
            return -1;
        }
        if (m_server.create() < 0 || m_server.loginLocal() < 0 || !m_server.loggedIn()) {
            if (QXL::getErrorMessage()[0] == '\0')
                QXL::setErrorMessage("Can't login to local Talvane Server");
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
            return -1;
        }
        return 0;
    }
    QXPServer& server() { return m_server; }

private:
    QXPServer m_server;
};

// The title of this node: its record's name in the agent's environment cache,
// else its id as text.
std::string localTitle(const QXL::QXLEID& local)
{
    if (QXL::QXLEnvCache* cache = QXL::envCache())
        if (QXL::QXLEnvSP env = cache->getEnvCopy(local))
            if (env->getConfig()) {
                QXL::QXLOptionalProperty<std::string> name;
                if (env->getConfig()->getName(name) == 0 && name.isSpecified() && !name.get().empty())
                    return name.get();
            }
    return local.toString();
}

QXL::QXLInfo parameter(const std::string& name, const std::string& value)
{
    return QXL::QXLInfo(value, name, true);
}

// The record of one backup of the tree (the parameters in the order every
// reader of backup records expects).
QXL::QXLBackup recordOf(const QXPServerBackup& backup, const QXL::QXLEID& local, const std::string& title)
{
    QXL::QXLBackup record;
    record.name = backup.name();
    record.vmId = backup.vm;
    record.size = backup.size;
    record.description = backup.description;
    record.type = backup.type;
    record.time = backup.time;
    record.storageId = local;
    record.storageType = QXPEnv::type;
    record.storageTitle = title;
    record.parameters.addParameter(parameter("title", backup.vmName));
    record.parameters.addParameter(parameter("type", QXPEnv::type));
    QXL::QXLInfo os = parameter("os", "");
    os.addParameter(parameter("platform", "Linux"));
    record.parameters.addParameter(os);
    record.parameters.addParameter(parameter("parent_eid", local.toString()));
    if (!backup.baseId.empty())
        record.parameters.addParameter(parameter("base", backup.vm.toString() + "@" + backup.baseId));
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Found VM backup: vmUuid=%s, name=%s, backupId=%s, size=%lld, type=%d",
                               backup.vm.toString().c_str(), backup.vmName.c_str(), record.name.c_str(),
                               static_cast<long long>(record.size), record.type);
    return record;
}

// The backups the server of a session keeps; none when it gives no readable list.
std::vector<QXPServerBackup> serverBackups(QXPServer& server)
{
    std::vector<QXPServerBackup> backups;
    std::string tree;
    if (server.getBackups(tree) < 0 || parseBackupTree(tree, backups) != 0)
        backups.clear();
    return backups;
}

}  // namespace

int backupRecords(const std::string& tree, std::vector<QXL::QXLBackup>& records)
{
    std::vector<QXPServerBackup> backups;
    if (parseBackupTree(tree, backups) != 0) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return -1;
    }
    const QXL::QXLEID local = QXL::QXLConfiguration::getLocalEID();
    const std::string title = localTitle(local);
    for (const QXPServerBackup& backup : backups)
        records.push_back(recordOf(backup, local, title));
    return 0;
}

QXPBackupHelper::QXPBackupHelper()
{
    QXPBackupSdk& sdk = QXPBackupSdk::instance();
    if (!sdk.isLoaded() && sdk.init() != 0)
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
}

QXPBackupHelper::~QXPBackupHelper() {}

int QXPBackupHelper::list(std::vector<QXL::QXLBackup>& records)
{
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Looking for VM backups");
    QXL::clearErrorMessage();
    OwnSession session;
    if (session.open() != 0)
        return -1;
    std::string tree;
    if (session.server().getBackups(tree) < 0) {
        if (QXL::getErrorMessage()[0] == '\0')
            QXL::setErrorMessage("Can't get VM backup list");
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return -1;
    }
    return backupRecords(tree, records);
}

int QXPBackupHelper::removeObject(const QXL::QXLEID& vm, const std::string& backupId)
{
    QXL::clearErrorMessage();
    if (!QXL::isSafeBackupId(backupId)) {
        QXL::setErrorMessage("Invalid backup id: %s", QXL::shownText(backupId).c_str());
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return -1;
    }
    OwnSession session;
    if (session.open() != 0)
        return -1;
    // The backups that depend on this one: the server may remove them with it.
    std::vector<std::string> gone = {backupId};
    for (const QXPServerBackup& b : serverBackups(session.server()))
        if (b.vm == vm && b.baseId == backupId)
            gone.push_back(b.id);
    if (session.server().removeBackup(vm, backupId, nullptr) != 0) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return -1;
    }
    // The stored metadata of what went goes with it: left behind it would
    // name a backup that no longer exists. The removal succeeded either way.
    const std::vector<QXPServerBackup> left = serverBackups(session.server());
    QXL::QXLBackupStorageMLocal storage{QXL::QXLAccessProviderSP()};
    for (const std::string& id : gone) {
        const bool kept = std::any_of(left.begin(), left.end(),
                                      [&](const QXPServerBackup& b) { return b.vm == vm && b.id == id; });
        const std::string name = vm.toString() + "@" + id;
        if ((id == backupId || !kept) && QXL::isSafeBackupId(id) && storage.removeObjectInfo(name, nullptr) != 0)
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "The metadata of the removed backup %s stays: %s",
                                       name.c_str(), QXL::getErrorMessage());
    }
    QXL::clearErrorMessage();
    return 0;
}

}  // namespace QXP
