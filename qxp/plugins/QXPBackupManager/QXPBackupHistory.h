// The backup history of one VM in one backup location, and the decisions made
// on it: whether a coming backup must be full, which older backups it makes
// obsolete, whether a backup to renew belongs to the VM.
//
// The storage keeps only the metadata of each backup; a record's type, time
// stamp and size come from the server's entry of the same "<vm>@<id>", and a
// record whose server backup is gone is left out. Records are sorted newest
// first; within one second by the order the storage stored them (its
// sequence), and records without a sequence as before (chain, number, name),
// so every run decides the same.
#pragma once

#include "QXPBackupTree.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLTransferTypes.h>

#include <string>
#include <vector>

namespace QXP {

class QXPBackupHistory {
public:
    // Reads the VM's records from storage at location (null: the default
    // one), with the facts of serverBackups; without the server's list (null)
    // or when the storage cannot list, the history has no list.
    QXPBackupHistory(const QXL::QXLEID& vm, const QXL::QXLDSLocation* location, QXL::QXLBackupStorageMLocal& storage,
                     const std::vector<QXPServerBackup>* serverBackups);

    bool hasList() const { return m_hasList; }
    // Newest first.
    const std::vector<QXL::QXLBackup>& records() const { return m_records; }

    // The chain the coming incremental backup would join is unusable (no full
    // backup, too long, too old); logs why at level 4.
    bool isBadChain(const QXL::QXLBackupOperationStuff& settings) const;

private:
    bool m_hasList = false;
    std::vector<QXL::QXLBackup> m_records;
};

// The history of the VM read the way the stages do: the node's storage and
// the local server's backup list.
QXPBackupHistory readBackupHistory(const QXL::QXLEID& vm, const QXL::QXLDSLocation* location,
                                   QXL::QXLAccessProviderSP access);

// True when the backup kind was not given or is 0; else when neither chain
// limit was given; else when the history has no list; else isBadChain.
bool needsFullBackup(const QXPBackupHistory& history, const QXL::QXLBackupOperationStuff& settings);
// The kind get_backup_type answers: not given 0; given and not 1 as given;
// 1 becomes 0 when needsFullBackup, else stays 1.
int comingBackupType(const QXPBackupHistory& history, const QXL::QXLBackupOperationStuff& settings);
// Whether the backup of that kind is a full one (the backup stage makes a
// full backup of every kind but 1 and 2).
inline bool isFullKind(int kind) { return kind != 1 && kind != 2; }

// Appends the names of the full backups the coming backup makes obsolete,
// newest first: past the keep count (the newest chain counts as kept when the
// coming backup joins it), or, with the replace flag and nothing else
// collected, the newest full backup when the coming backup is full itself.
// 1 without a history list (nothing collected), else 0.
int collectObsoleteBackups(const QXPBackupHistory& history, std::vector<std::string>& obsolete,
                           const QXL::QXLBackupOptions& options);
// 0 when id names one of the history's records; else -1 with the error text
// ("Cannot get information about backup %s" without a list, "Attempt to
// renew backup of a different Virtual Machine" otherwise).
int checkRenewTarget(const QXPBackupHistory& history, const std::string& id);

}  // namespace QXP
