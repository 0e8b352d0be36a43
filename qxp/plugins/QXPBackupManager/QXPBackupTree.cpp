/*
 * Parses a backup tree in XML from a storage server into a flat list of backups, and fetches that
 * tree from the local server. The root must be a BackupTree element; each VmItem child names a VM
 * through Uuid and Name and holds BackupItem elements, each a full backup whose PartialBackupItem
 * children are its partial backups. The elements are walked in document order, and readVmItem
 * gives each partial the full backup's id as baseId. Callers such as removeServerBackup and
 * cleanupOldBackups then find dependants by vm and baseId.
 */
#include "QXPBackupTree.h"

#include "QXPEnvMLocal.h"
#include "QXPServer.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace QXP {

namespace {

// Message for input that is too large, cannot be parsed or carries a DTD.
const char kParseFailed[] = "Failed to parse backup tree XML";

// libxml2's global state is set up once, when the library is loaded, so that
// trees read on several request threads at once never race to set it up.
struct ParserInit {
    ParserInit() { xmlInitParser(); }
};
const ParserInit g_parserInit;

// Deleters, so the document and node texts from libxml2 are freed on every return path.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct TextFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

bool named(const xmlNode* node, const char* name)
{
    // Only element nodes match, so the text and comment nodes between elements are skipped by
    // every loop below.
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string textOf(const xmlNode* node)
{
    std::unique_ptr<xmlChar, TextFree> text(xmlNodeGetContent(node));
    // A null content reads as the empty string.
    return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

long localTime(const std::string& text, bool& ok)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // ok needs all six fields; text after them is ignored, and values are not range-checked, so
    // mktime normalises them, for example a minute of 60 rolling into the next hour.
    ok = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) == 6;
    if (!ok)
        return 0;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With tm_isdst 0, mktime takes the time as standard local time; its -1 for a time it cannot
    // represent is returned with ok still true.
    tm.tm_isdst = 0;
    return static_cast<long>(std::mktime(&tm));
}

// One field element applied to a backup.
void applyField(const xmlNode* node, QXPServerBackup& backup, bool& hasId)
{
    if (named(node, "Id")) {
        backup.id = textOf(node);
        hasId = true;
    } else if (named(node, "Size")) {
        const double size = std::strtod(textOf(node).c_str(), nullptr);
        // Sizes that are non-numeric, non-finite, not positive or too large read as 0, which keeps
        // the cast within int64_t; fractions are cut, so "1.5e3" gives 1500.
        backup.size = std::isfinite(size) && size > 0 && size < 9.2e18 ? static_cast<int64_t>(size) : 0;
    } else if (named(node, "Description")) {
        backup.description = textOf(node);
    } else if (named(node, "Type")) {
        const std::string type = textOf(node);
        // "i" gives 1, "d" gives 2, and any other text 0.
        backup.type = type == "i" ? 1 : type == "d" ? 2 : 0;
    } else if (named(node, "DateTime")) {
        bool ok = false;
        const long time = localTime(textOf(node), ok);
        // An unreadable time leaves the value the backup had before.
        if (ok)
            backup.time = time;
    }
}

// The VM id of a "Uuid" text: what lies between a first "{" and a later "}".
bool vmOf(const std::string& text, QXL::QXLEID& vm)
{
    // Uses the first '{' and the first '}': "{abc}" yields abc, while "}{abc}" fails because its
    // first '}' comes before the '{'.
    const size_t open = text.find('{'), close = text.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    return vm.fromString(text.substr(open + 1, close - open - 1)) == 0;
}

void readVmItem(const xmlNode* item, std::vector<QXPServerBackup>& out)
{
    // Backups are gathered first and given the VM afterwards because Uuid may follow the
    // BackupItem elements; a later Uuid replaces an earlier one.
    std::vector<QXPServerBackup> backups;
    QXL::QXLEID vm;
    bool hasVm = false;
    std::string vmName;
    for (const xmlNode* child = item->children; child != nullptr; child = child->next) {
        if (named(child, "Uuid")) {
            const std::string text = textOf(child);
            hasVm = vmOf(text, vm);
            if (!hasVm)
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Invalid VM Uuid:%s", text.c_str());
        } else if (named(child, "Name")) {
            vmName = textOf(child);
        } else if (named(child, "BackupItem")) {
            QXPServerBackup full;
            bool fullHasId = false;
            std::vector<QXPServerBackup> partials;
            for (const xmlNode* field = child->children; field != nullptr; field = field->next) {
                if (!named(field, "PartialBackupItem")) {
                    // Every other child of BackupItem is a field of the full backup itself; a
                    // repeated field overrides the earlier one.
                    applyField(field, full, fullHasId);
                    continue;
                }
                QXPServerBackup partial;
                bool partialHasId = false;
                for (const xmlNode* f = field->children; f != nullptr; f = f->next)
                    applyField(f, partial, partialHasId);
                // Partials without an id, or with an empty one, are dropped without a log entry.
                if (!partialHasId || partial.id.empty())
                    continue;
                if (QXL::isSafeBackupId(partial.id))
                    partials.push_back(partial);
                else
                    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Invalid backup id, backup skipped:%s", partial.id.c_str());
            }
            // A full backup without a usable id is dropped with all its partials, which would
            // otherwise have no baseId.
            if (!fullHasId || full.id.empty())
                continue;
            if (!QXL::isSafeBackupId(full.id)) {
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Invalid backup id, backup skipped:%s", full.id.c_str());
                continue;
            }
            // Partials are listed before their full backup and carry its id as baseId.
            for (QXPServerBackup& partial : partials) {
                partial.baseId = full.id;
                backups.push_back(partial);
            }
            backups.push_back(full);
        }
    }
    // Without a valid Uuid, nothing from this item is kept.
    if (!hasVm) {
        if (!backups.empty())
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "VM item without a valid Uuid: %u backups of VM '%s' skipped",
                                       static_cast<unsigned>(backups.size()), vmName.c_str());
        return;
    }
    for (QXPServerBackup& backup : backups) {
        backup.vm = vm;
        backup.vmName = vmName;
        out.push_back(backup);
    }
}

}  // namespace

int parseBackupTree(const std::string& xml, std::vector<QXPServerBackup>& backups)
{
    // Inputs over 64 MiB are refused, which also keeps the size within the int passed to
    // xmlReadMemory.
    if (xml.size() > static_cast<size_t>(64) * 1024 * 1024) {
        QXL::setErrorMessage(kParseFailed);
        return -1;
    }
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) {
        QXL::setErrorMessage(kParseFailed);
        return -1;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "BackupTree")) {
        QXL::setErrorMessage("Unknown root element");
        return -1;
    }
    std::vector<QXPServerBackup> read;
    // Children of the root other than VmItem elements are ignored.
    for (const xmlNode* item = root->children; item != nullptr; item = item->next)
        if (named(item, "VmItem"))
            readVmItem(item, read);
    // backups is replaced only on success; on any failure it keeps its earlier contents.
    backups.swap(read);
    return 0;
}

int readLocalServerBackups(std::vector<QXPServerBackup>& backups)
{
    std::string tree;
    // The local server's listing covers every VM it keeps backups of.
    if (QXPEnvMLocal::localServer().getBackups(tree) < 0)
        return -1;
    return parseBackupTree(tree, backups);
}

}  // namespace QXP
