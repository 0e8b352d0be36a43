// The backup tree the local server answers (QXPServer::getBackups) read into
// one entry per backup. The text comes from the server, which received the
// backups from other nodes: it is parsed without network access, entity
// expansion or DTD loading, a document with a document type declaration is
// refused, and every VM id is checked before it names anything.
#pragma once

#include <QXL/QXLGUID.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QXP {

// One backup of the tree.
struct QXPServerBackup {
    QXL::QXLEID vm;           // the VM of the enclosing "VmItem"
    std::string vmName;       // its "Name"
    std::string id;           // "Id": the server's backup id
    std::string baseId;       // a partial backup: the id of its full backup; empty for a full one
    std::string description;  // "Description"
    int type = 0;             // "Type": "i" 1, "d" 2, anything else 0
    long time = 0;            // "DateTime" as local time (0 when absent or unreadable)
    int64_t size = 0;         // "Size", a fraction cut off

    // "<vm id>@<id>": the name of the backup everywhere in the agent.
    std::string name() const { return vm.toString() + "@" + id; }
};

// Reads the tree text: 0 with the backups in document order (each full
// backup after its partial ones), or -1 with the error text "Failed to parse
// backup tree XML" (not XML, a document type declaration) or "Unknown root
// element". The VM of a "VmItem" is its own "Uuid" ("{" id "}"), wherever it
// stands among the items; the backups of a "VmItem" without a valid one, and
// items without "Id", are left out.
int parseBackupTree(const std::string& xml, std::vector<QXPServerBackup>& backups);

// The backups the local server keeps (its process-wide session): 0, or -1
// with the error text.
int readLocalServerBackups(std::vector<QXPServerBackup>& backups);

}  // namespace QXP
