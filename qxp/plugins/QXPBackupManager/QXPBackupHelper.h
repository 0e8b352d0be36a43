// The backups the local virtualisation server keeps, listed as backup records
// and removed one at a time: what the operator "qxpbackupm" answers its
// clients with. A helper serves one request.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLTransferTypes.h>

#include <string>
#include <vector>

namespace QXP {

class QXPBackupHelper {
public:
    // Brings the SDK up through the library's one count (QXPBackupSdk) when it
    // is not loaded; a failure is logged and the helper is made all the same
    // (its operations then fail at the server). Nothing is given back when
    // the helper goes: the count stays the library's until its fini.
    QXPBackupHelper();
    ~QXPBackupHelper();

    // Appends the local server's backups to records (kept as they are): 0, or
    // -1 with the error text (no login, no backup tree from the server, a
    // tree that does not parse).
    int list(std::vector<QXL::QXLBackup>& records);
    // Has the local server remove the backup backupId of the VM vm (a full
    // backup takes its partial ones along): 0, or -1 with the error text.
    int removeObject(const QXL::QXLEID& vm, const std::string& backupId);
};

// The records of a backup-tree text, appended to records in document order
// (each full backup after its partial ones): 0, or -1 with the error text
// and records unchanged. A record is named "<vm id>@<backup id>" with the
// VM id in the form every other part of the agent names it.
int backupRecords(const std::string& tree, std::vector<QXL::QXLBackup>& records);

}  // namespace QXP
