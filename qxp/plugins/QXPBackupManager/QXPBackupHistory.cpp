#include "QXPBackupHistory.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace QXP {

namespace {


// The full-backup predicate every search applies.
struct IsFull {
    bool operator()(const QXL::QXLBackup& record) const { return record.type == 0; }
};

// A record with where it stands in its chain: the chain's full backup id,
// its number in the chain (the full backup -1, an incremental the number
// after the last '.' of its id), and its place in the order the storage
// stored the records (0 for a record stored before the storage kept it).
struct Ordered {
    QXL::QXLBackup record;
    std::string chain;
    long long number;
    unsigned long long sequence;
};


std::string chainOf(const QXPServerBackup& backup)
{
    return backup.baseId.empty() ? backup.id : backup.baseId;
}

long long numberOf(const QXPServerBackup& backup)
{
    if (backup.baseId.empty())
        return -1;
    const size_t dot = backup.id.rfind('.');
    const std::string digits = dot == std::string::npos ? std::string() : backup.id.substr(dot + 1);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(digits);
}

}  // namespace

QXPBackupHistory::QXPBackupHistory(const QXL::QXLEID& vm, const QXL::QXLDSLocation* location,
                                   QXL::QXLBackupStorageMLocal& storage,
                                   const std::vector<QXPServerBackup>* serverBackups)
{
    if (serverBackups == nullptr)
        return;
    std::vector<std::string> names;
    if (storage.getList(vm.toString(), names, true, location) != 0)
        return;
    std::map<std::string, const QXPServerBackup*> facts;
    for (const QXPServerBackup& backup : *serverBackups)
        if (backup.vm == vm)
            facts[backup.name()] = &backup;
    std::vector<Ordered> ordered;
    for (const std::string& name : names) {
        QXL::QXLBackup record;
        if (storage.getObjectInfo(name, record, location) != 0)
            continue;
        const auto fact = facts.find(name);
        if (fact == facts.end())
            continue;  // the server no longer keeps that backup
        record.name = name;
        record.vmId = vm;
        record.type = fact->second->type;
        record.time = fact->second->time;
        record.size = fact->second->size;
        const unsigned long long sequence = QXL::QXLBackupStorageMLocal::sequenceOf(record.parameters);
        ordered.push_back(Ordered{record, chainOf(*fact->second), numberOf(*fact->second), sequence});
    }
    // Newest first. Stamps are whole seconds, so backups may share one. Within
    // a second the records the storage numbered go first (stored after every
    // record it did not number), the later stored first; among the others,
    // within a chain the later backup comes first (an incremental before its
    // full, ".10" before ".9"), different chains by their full backup's id,
    // and what is left by name.
    std::sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
        if (a.record.time != b.record.time)
            return a.record.time > b.record.time;
        if ((a.sequence != 0) != (b.sequence != 0))
            return a.sequence != 0;
        if (a.sequence != b.sequence)
            return a.sequence > b.sequence;
        if (a.chain != b.chain)
            return a.chain < b.chain;
        if (a.number != b.number)
            return a.number > b.number;
        return a.record.name < b.record.name;
    });
    for (Ordered& o : ordered)
        m_records.push_back(std::move(o.record));
    m_hasList = true;
}

bool QXPBackupHistory::isBadChain(const QXL::QXLBackupOperationStuff& settings) const
{
    const auto full = std::find_if(m_records.begin(), m_records.end(), IsFull());
    if (full == m_records.end()) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "No full backup is found");
        return true;
    }
    const int incrementals = static_cast<int>(
        std::count_if(m_records.begin(), full, [](const QXL::QXLBackup& r) { return r.type == 1; }));
    if (settings.longChain(incrementals + 1)) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Incremental chain is too long");
        return true;
    }
    if (settings.oldChain(full->time)) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Chain is too old, forcing new backup.");
        return true;
    }
    return false;
}

QXPBackupHistory readBackupHistory(const QXL::QXLEID& vm, const QXL::QXLDSLocation* location,
                                   QXL::QXLAccessProviderSP access)
{
    QXL::QXLBackupStorageMLocal storage(access);
    std::vector<QXPServerBackup> server;
    const bool listed = readLocalServerBackups(server) == 0;
    return QXPBackupHistory(vm, location, storage, listed ? &server : nullptr);
}

bool needsFullBackup(const QXPBackupHistory& history, const QXL::QXLBackupOperationStuff& settings)
{
    if (!settings.backupType.isSpecified() || settings.backupType.get() == 0)
        return true;
    if (!settings.maxChainLength.isSpecified() && !settings.maxChainAge.isSpecified())
        return true;
    if (!history.hasList())
        return true;
    return history.isBadChain(settings);
}

int comingBackupType(const QXPBackupHistory& history, const QXL::QXLBackupOperationStuff& settings)
{
    if (!settings.backupType.isSpecified())
        return 0;
    if (settings.backupType.get() != 1)
        return settings.backupType.get();
    return needsFullBackup(history, settings) ? 0 : 1;
}

int collectObsoleteBackups(const QXPBackupHistory& history, std::vector<std::string>& obsolete,
                           const QXL::QXLBackupOptions& options)
{
    if (!history.hasList())
        return 1;
    std::vector<const QXL::QXLBackup*> fulls;
    for (const QXL::QXLBackup& record : history.records())
        if (IsFull()(record))
            fulls.push_back(&record);
    const bool comingIsFull = isFullKind(comingBackupType(history, options.operation));
    size_t next = 0;
    // A coming backup that joins the newest chain keeps that chain (and its
    // full backup, which the new backup is based on).
    if (!comingIsFull && next < fulls.size())
        ++next;
    const int keep = options.operation.keepCount.isSpecified() ? options.operation.keepCount.get() : 0;
    bool appended = false;
    if (keep > 0) {
        const size_t skip = static_cast<size_t>(keep - 1);
        next = std::min(fulls.size(), next + skip);
        for (; next < fulls.size(); ++next) {
            obsolete.push_back(fulls[next]->name);
            appended = true;
        }
    }
    if (!appended && options.replace && comingIsFull && !fulls.empty())
        obsolete.push_back(fulls.front()->name);
    return 0;
}

int checkRenewTarget(const QXPBackupHistory& history, const std::string& id)
{
    if (!history.hasList()) {
        QXL::setErrorMessage("Cannot get information about backup %s", QXL::shownBackupName(id).c_str());
        return -1;
    }
    for (const QXL::QXLBackup& record : history.records())
        if (record.name == id)
            return 0;
    QXL::setErrorMessage("Attempt to renew backup of a different Virtual Machine");
    return -1;
}

}  // namespace QXP
