// The local halves of a backup: the serializer on the VM's node, the
// deserializer on the storage node (history decisions, metadata, removal of
// the backups the new one makes obsolete).
//
// What a stage refuses: parameters of another kind, a custom location outside
// the node's storage roots, a backup id from the other node that is empty or
// could leave the storage ("/", "..", NUL), a second transfer of a VM whose
// slot stays taken. Session ids are never logged; empty options read as
// defaults.
#include "QXPBackupManagerLocal.h"

#include "QXPBackupHistory.h"
#include "QXPBackupTree.h"
#include "QXPEnvMLocal.h"
#include "QXPServer.h"
#include "QXPLocalEndpoint.h"
#include "QXPTransferStages.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <algorithm>

namespace QXP {

namespace {

// Message shared by the stages whose parameters are missing or of another class, so that the
// dynamic_cast in params() gives null.
const char kInvalidParams[] = "Invalid transfer parameters";

// The options of the parameters, or the defaults when there are none.
const QXL::QXLBackupOptions& optionsOf(const QXL::QXLBackupDeserializerParams& params)
{
    // Static, so the returned reference stays valid after the call whichever branch is taken.
    static const QXL::QXLBackupOptions defaults;
    return params.options ? *params.options : defaults;
}

// The custom storage of the options, or null for the default location.
const QXL::QXLDSLocation* locationOf(const QXL::QXLBackupOptions& options)
{
    // Points into options, so the result is valid only as long as options lives.
    return options.customStorage.isSpecified() ? &options.customStorage.get() : nullptr;
}

}  // namespace

// ------------------------------------------------------------- serializer

QXPBackupSerializerLocalPrototype::QXPBackupSerializerLocalPrototype(QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseLocalPrototype(access)
{
}

QXPBackupSerializerLocalPrototype::~QXPBackupSerializerLocalPrototype() {}

QXL::QXLBackupSerializerParams* QXPBackupSerializerLocalPrototype::params()
{
    // Null when the transfer was given parameters of another class; backup checks for this before
    // using them.
    return dynamic_cast<QXL::QXLBackupSerializerParams*>(getParams().get());
}

namespace {

// Lists the VM's backups as the target storage server reports them, using the same address, port
// and session as the backup itself.
int readTargetBackups(const QXL::QXLEID& vm, const QXPBackupOptions& options, std::vector<QXPServerBackup>& backups)
{
    std::string tree;
    if (QXPEnvMLocal::localServer().getBackups(vm, options.targetAddress, options.port, options.session, tree) < 0)
        return -1;
    return parseBackupTree(tree, backups);
}

}  // namespace

int QXPBackupSerializerLocalPrototype::findMadeBackup(const QXL::QXLEID& vm, const QXPBackupOptions& options,
                                                      const std::vector<QXPServerBackup>* before)
{
    // The failed backup's error is saved first, because the listing below may overwrite the error
    // message.
    const std::string failure = QXL::getErrorMessage();
    std::vector<QXPServerBackup> after;
    std::vector<std::string> made;
    // Without a before list nothing can be compared, so the outcome stays unknown and made stays
    // empty.
    if (before && readTargetBackups(vm, options, after) == 0)
        for (const QXPServerBackup& backup : after) {
            const auto same = [&](const QXPServerBackup& old) { return old.vm == backup.vm && old.id == backup.id; };
            // New means listed now for this VM with no entry of the same vm and id before; for
            // example, before {a, b} and after {a, b, c} gives made = {c}.
            if (backup.vm == vm && std::none_of(before->begin(), before->end(), same))
                made.push_back(backup.id);
        }
    // Only a single new backup is adopted; zero or several leave the backup reported as failed.
    if (made.size() == 1) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "The backup's outcome could not be read; the server lists it: %s",
                                   made.front().c_str());
        m_backupId = made.front();
        QXL::clearErrorMessage();
        return 0;
    }
    // The saved error comes back with a note, and 1 is the same code as a plain failure.
    QXL::setErrorMessage("%s (the backup may have been made)", failure.c_str());
    return 1;
}

int QXPBackupSerializerLocalPrototype::backup(const QXPBackupOptions& options)
{
    int result;
    if (!beginStage(QXPBackupSdk::instance(), -1, result))
        return result;
    const QXL::QXLBackupSerializerParams* p = params();
    if (p == nullptr) {
        QXL::setErrorMessage(kInvalidParams);
        return endStage(-1);
    }
    const QXL::QXLOptionalProperty<int>& kind = options.operation.backupType;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Backup VM EID=%s, session uuid=%s, port=%d, type=%d",
                               p->vmId.toString().c_str(), maskedSessionId(options.session).c_str(), options.port,
                               kind.isSpecified() ? kind.get() : 0);
    // The server flags come from backupType: types 1 and 2 each select their own value, and any
    // other or unspecified type keeps this default.
    int flags = 2048;
    if (kind.isSpecified() && kind.get() == 1)
        flags = 4096;
    else if (kind.isSpecified() && kind.get() == 2)
        flags = 8192;
    // The VM's backups the storage server keeps now: a backup whose job ran
    // but whose outcome cannot be read is found as the one new after it.
    std::vector<QXPServerBackup> before;
    // A failed listing does not stop the backup; it only means that a lost outcome cannot be
    // recovered later.
    const bool listed = readTargetBackups(p->vmId, options, before) == 0;
    bool mayBeMade = false;
    // Any negative server result maps to code 1; on success, m_backupId holds the id that
    // getMetadata later sends.
    int code = QXPEnvMLocal::localServer().backup(p->vmId, options.targetAddress, options.port, options.session, flags,
                                                  options.description, this, m_backupId, &mayBeMade) < 0
                   ? 1
                   : 0;
    // Recovery is tried only when the server says the job may have run despite the failure.
    if (code != 0 && mayBeMade)
        code = findMadeBackup(p->vmId, options, listed ? &before : nullptr);
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Finished VM back up with result=%d, EID=%s", code,
                               p->vmId.toString().c_str());
    return endStage(code);
}

int QXPBackupSerializerLocalPrototype::getMetadata(QXL::QXLInfo* info, QXL::QXLAnyData* data)
{
    // beginCommand rather than beginStage: this stage does not start the SDK and only reads what
    // backup stored.
    beginCommand();
    if (info == nullptr || data == nullptr) {
        QXL::setErrorMessage("The metadata stage needs an information item and a data item");
        return endStage(-1);
    }
    // Empty when backup was not called or failed, so no metadata names a backup that may not
    // exist.
    if (m_backupId.empty()) {
        QXL::setErrorMessage("No backup was made by this transfer");
        return endStage(-1);
    }
    // The id travels as the backupID parameter, which the storage node's putMetadata reads and
    // checks.
    info->addParameter(QXL::QXLInfo(m_backupId, "backupID", true));
    return endStageWithAnswer(new QXL::QXLBackupMetadataWriter(info, data));
}

// ----------------------------------------------------------- deserializer

QXPBackupDeserializerLocalPrototype::QXPBackupDeserializerLocalPrototype(QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseLocalPrototype(access)
{
}

QXPBackupDeserializerLocalPrototype::~QXPBackupDeserializerLocalPrototype() {}

QXL::QXLBackupDeserializerParams* QXPBackupDeserializerLocalPrototype::params()
{
    return dynamic_cast<QXL::QXLBackupDeserializerParams*>(getParams().get());
}

// The steps run in a fixed order: base init, SDK start, parameter check, location check, VM slot,
// then the history decisions. Each failure ends the stage at once.
int QXPBackupDeserializerLocalPrototype::init(QXL::QXLConnectionInfoSP connection, QXL::QXLHaulParamsSP parameters)
{
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Calling");
    beginCommand();
    const int base = QXL::QXLHaulSerializerBasePrototype::init(connection, parameters);
    if (base != 0)
        return endStage(base);
    // This stage starts the SDK itself if it is not loaded yet.
    if (!QXPBackupSdk::instance().isLoaded() && QXPBackupSdk::instance().init() != 0) {
        QXL::setErrorMessage("Failed to load Talvane SDK");
        return endStage(-1);
    }
    const QXL::QXLBackupDeserializerParams* p = params();
    if (p == nullptr || !p->vmId.isValid()) {
        QXL::setErrorMessage(kInvalidParams);
        return endStage(-1);
    }
    const QXL::QXLBackupOptions& options = optionsOf(*p);
    const QXL::QXLDSLocation* location = locationOf(options);
    std::string folder;
    // A custom location must resolve to a folder of this node's storage, or the transfer is
    // refused.
    if (location != nullptr && QXL::QXLBackupStorageMLocal::resolveFolder(location, folder) != 0)
        return endStage(-1);

    // One transfer of a VM at a time on this node, from here to the end of
    // the transfer: the obsolete list below stays true until cleanup runs.
    m_slot.reset();
    // State from an earlier init of this instance is dropped, and the old slot is released first,
    // since a reused instance would otherwise wait on its own slot for the same VM.
    m_obsolete.clear();
    m_newBackupName.clear();
    // Waits up to the slot bound; a slot not obtained in time is destroyed without touching
    // g_busyVms.
    std::unique_ptr<QXPBackupVmSlot> slot(new QXPBackupVmSlot(p->vmId));
    if (!slot->held()) {
        QXL::setErrorMessage("Another backup of the virtual machine %s is running on this node",
                             p->vmId.toString().c_str());
        return endStage(-1);
    }
    m_slot = std::move(slot);

    // Without a renewal, obsolete backups are collected only when the options replace backups or
    // set a keep count; with neither, the history is not read at all.
    if (options.renewId.empty()) {
        const int keep = options.operation.keepCount.isSpecified() ? options.operation.keepCount.get() : 0;
        if (options.replace || keep != 0) {
            const QXPBackupHistory history = readBackupHistory(p->vmId, location, access());
            collectObsoleteBackups(history, m_obsolete, options);
        }
        return endStage(0);
    }
    // Renewal: the named backup must pass checkRenewTarget against this VM's history, and it is
    // then the only obsolete backup.
    const QXPBackupHistory history = readBackupHistory(p->vmId, location, access());
    if (checkRenewTarget(history, options.renewId) != 0) {
        m_slot.reset();
        // A refused renew target ends with -6 rather than -1, and the slot just taken is released
        // at once.
        return endStage(-6);
    }
    m_obsolete.push_back(options.renewId);
    return endStage(0);
}

int QXPBackupDeserializerLocalPrototype::finish()
{
    // Releases the VM slot taken in init; no other stage releases it, so the VM stays busy on this
    // node until this runs or the object goes.
    m_slot.reset();
    return 0;
}

int QXPBackupDeserializerLocalPrototype::getSession(std::string* session) { return sessionStage(*this, session); }

int QXPBackupDeserializerLocalPrototype::getPort(int* port) { return portStage(*this, port); }

int QXPBackupDeserializerLocalPrototype::getBackupType(int* type)
{
    int result;
    if (!beginStage(QXPBackupSdk::instance(), -1, result))
        return result;
    const QXL::QXLBackupDeserializerParams* p = params();
    if (type == nullptr || p == nullptr) {
        QXL::setErrorMessage(kInvalidParams);
        return endStage(-1);
    }
    const QXL::QXLBackupOperationStuff& settings = optionsOf(*p).operation;
    // Only type 1 is weighed against the history; when comingBackupType answers 0, the change is
    // reported as an adjustment to full.
    if (settings.backupType.isSpecified() && settings.backupType.get() == 1) {
        // The history of the default location decides, as put_metadata stores there.
        const QXPBackupHistory history = readBackupHistory(p->vmId, nullptr, access());
        *type = comingBackupType(history, settings);
        if (*type == 0)
            getContextLocal()->freportProgress("%s", "Adjusting backup type (full)");
    } else {
        *type = settings.backupType.isSpecified() ? settings.backupType.get() : 0;
    }
    // The answer also stays in *type for the caller.
    return endStageWithAnswer(QXL::newQXLWriterData(*type, QXL::QXLWriterInt(), 1007));
}

int QXPBackupDeserializerLocalPrototype::putMetadata(const QXL::QXLInfo& info, const QXL::QXLAnyData&)
{
    beginCommand();
    const QXL::QXLBackupDeserializerParams* p = params();
    if (p == nullptr) {
        QXL::setErrorMessage(kInvalidParams);
        return endStage(-1);
    }
    const QXL::QXLInfo* parameter = info.getParameter("backupID");
    std::string id;
    // The id comes from the other node, so it must be present, read as a string and pass
    // isSafeBackupId before it names a storage object.
    if (parameter == nullptr || parameter->toString(id) != 0 || !QXL::isSafeBackupId(id)) {
        QXL::setErrorMessage("Invalid backup id in metadata: %s", QXL::shownText(id).c_str());
        return endStage(-1);
    }
    // Object name vmid@id, for example V@abc; cleanupOldBackups takes it apart again with
    // splitBackupName.
    const std::string name = p->vmId.toString() + "@" + id;
    QXL::QXLBackupStorageMLocal storage(access());
    const int stored = storage.setObjectInfo(name, info, nullptr);
    // Recorded only once stored, so cleanup protects a new backup only when its metadata exists.
    if (stored == 0)
        m_newBackupName = name;
    return endStage(stored);
}

int QXPBackupDeserializerLocalPrototype::cleanupOldBackups()
{
    // Nothing is obsolete, so the stage ends without starting the SDK.
    if (m_obsolete.empty()) {
        beginCommand();
        return endStage(0);
    }
    int result;
    if (!beginStage(QXPBackupSdk::instance(), -1, result))
        return result;
    getContextLocal()->freportProgress("%s", "Removing obsolete backups");

    // The new backup and the full backup it is based on are never removed,
    // whatever the history decided (time stamps of one second may tie).
    std::vector<std::string> keep;
    // The keep list holds the new backup by name, plus its base full backup when the local server
    // lists the new backup with a baseId.
    if (!m_newBackupName.empty()) {
        keep.push_back(m_newBackupName);
        QXL::QXLEID vm;
        std::string id;
        std::vector<QXPServerBackup> server;
        if (QXL::splitBackupName(m_newBackupName, vm, id) == 0 && readLocalServerBackups(server) == 0)
            for (const QXPServerBackup& backup : server)
                if (backup.vm == vm && backup.id == id && !backup.baseId.empty())
                    keep.push_back(vm.toString() + "@" + backup.baseId);
    }

    QXL::QXLBackupMLocalSP manager(new QXL::QXLBackupMLocal(access()));
    for (const std::string& name : m_obsolete) {
        // Names are compared whole, as vmid@id strings.
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Keeping backup %s: the new backup depends on it",
                                       name.c_str());
            continue;
        }
        // The manager is synced before each removal, so each remove sees the storage as the
        // previous removal left it.
        manager->sync(getProgressHandler(), std::string());
        // The first failed removal ends the stage with -1; backups removed before it stay removed,
        // and later ones are not tried.
        if (manager->remove(name, boost::shared_ptr<QXL::QXLBackupRemoveOptions>()) != 0) {
            // The underlying error is logged before the message is replaced by one naming the
            // backup.
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Failed, %s", QXL::getErrorMessage());
            QXL::setErrorMessage("Failed to remove old backup: %s", name.c_str());
            return endStage(-1);
        }
    }
    return endStage(0);
}

}  // namespace QXP
