/*
 * Serves the "qxpbackupm" operator, which lists and removes stored backups through
 * QXPBackupHelper, and the four stage operators that backup and restore controls reach on a node.
 * Each stage operator builds the transfer kit's local party for its role under "talvane", with an
 * access made on the operator itself. For each stage it finds the transfer's current party by role
 * with a dynamic cast and hands the request to it, answering through noParty when there is none.
 * The method tables declare what each stage does to the transfer's VM, and global factory objects
 * at the end are built at static initialization.
 */
#include "QXPBackupManagerOperator.h"

#include "QXPBackupHelper.h"
#include "QXPSDK.h"

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriterTemplates.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace QXP {

namespace {

const char kComponent[] = "QXPBackupManager";
// The key the kit's local parties are fetched under; it has to match the key they were registered
// with.
const char kKitKey[] = "talvane";

// Item ids of the messages: each listed backup is written as 1006, remove reads 1979, the backup
// and restore stages read their options from 1260, and metadata travel as 1134 (information) and
// 1307 (data).
const int ID_BACKUP = 1006;
const int ID_BACKUP_ID = 1979;
const int ID_OPTIONS = 1260;
const int ID_INFO = 1134;
const int ID_DATA = 1307;

// What the stages do to the VM of the transfer (QXL/QXLVmGate.h): on the VM's
// node a backup reads it whole from its "backup" stage to "get_metadata" (the
// transfer keeps the hold between them), a restore replaces it; the storage
// node's stages touch no VM of that node.
const QXL::QXLOpVm kReadsTheVm{QXL::QXLOpVm::reads, QXL::QXLOpVm::kTransfer};
const QXL::QXLOpVm kReplacesTheVm{QXL::QXLOpVm::replaces, QXL::QXLOpVm::kTransfer};
// Stages declared with this constant touch no VM, even though they belong to a transfer.
const QXL::QXLOpVm kStorageSide{QXL::QXLOpVm::none};

}  // namespace

// ------------------------------------------------------------------ qxpbackupm

QXPBackupMOperatorPrototype::QXPBackupMOperatorPrototype()
{
    QXL_LOG(kComponent).put(QXL::LOG_DEBUG, "Calling");
    // The table is static, so it is built once and shared by every instance; the entry with an
    // empty name and null method ends it, and "remove" declares 1979 as its "backup id" item.
    static const QXLOpMethodEntry methods[] = {
        {"list", method(&QXPBackupMOperatorPrototype::list), 100, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        // a backup of the VM, not the VM
        {"remove", method(&QXPBackupMOperatorPrototype::remove), 100, nullptr,
         {{}, {{ID_BACKUP_ID, "backup id"}}, {QXL::QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPBackupMOperatorPrototype::~QXPBackupMOperatorPrototype() {}

// Fills the answer from QXPBackupHelper::list, and the helper's global error text becomes the
// answer's error when that fails.
void QXPBackupMOperatorPrototype::list(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXL_LOG(kComponent).put(QXL::LOG_DEBUG, "Calling");
    QXPBackupHelper helper;
    std::vector<QXL::QXLBackup> records;
    if (helper.list(records) != 0) {
        QXL_LOG(kComponent).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return addError(out, QXL::QXLErrors, 1, QXL::getErrorMessage());
    }
    // Writes the records as a list in which each record is item 1006, written by
    // QXLBackup::Writer.
    if (out->putObject(records, QXL::QXLWriterList(QXL::QXLBackup::Writer(), ID_BACKUP), 0) != 0)
        return addError(out, QXL::QXLErrors, 1, "The backup list could not be written into the answer");
    // An Ok is added only when there are no records.
    if (records.empty())
        addOk(out);
}

// Accepts either a combined "<vm>@<id>" in 1979 or an eid item plus a bare id. For example,
// "vm1@b7" is split into the VM vm1 and the id "b7", and removeObject then gets those two.
void QXPBackupMOperatorPrototype::remove(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL_LOG(kComponent).put(QXL::LOG_DEBUG, "Calling");
    std::string backupId;
    // Read first, because whether the id contains '@' decides which form applies.
    const bool hasId = in->getValue(backupId, ID_BACKUP_ID) == 0;
    QXL::QXLEID vm;
    if (hasId && backupId.find('@') != std::string::npos) {
        // "<vm id>@<backup id>", as "list" names a backup (and restore takes
        // it): the VM comes with it, and 1866, when given too, must be it.
        QXL::QXLEID named;
        std::string id;
        if (splitBackupId(backupId, named, id) != 0)
            return addError(out, QXL::QXLErrors, 400, QXL::getErrorMessage());
        // In the combined form the eid is optional; when it is present it must be the same VM as
        // the one named in the id, otherwise the answer is 400.
        if (in->checkChild(QXL::ID_EID) == 0) {
            if (!readEid(in, out, vm))
                return;
            if (vm != named)
                return addError(out, QXL::QXLErrors, 400,
                                ("eid " + QXL::quoted(vm.toString()) + " is not the VM of backup id " +
                                 QXL::quoted(backupId))
                                    .c_str());
        }
        // Taking the VM from the id is correct here, because a given eid has already been checked
        // to be equal to it.
        vm = named;
        backupId = id;
    } else {
        // In the plain form the eid is read first, and readEid gets out so the caller adds nothing
        // when it fails; a request with neither item therefore fails on the eid before the id
        // check.
        if (!readEid(in, out, vm))
            return;
        if (!hasId)
            return addError(out, QXL::QXLErrors, 400, "backup id is absent");
    }
    QXPBackupHelper helper;
    // removeObject always receives the id without its "<vm>@" part.
    if (helper.removeObject(vm, backupId) != 0) {
        QXL_LOG(kComponent).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        return addError(out, QXL::QXLErrors, 1, QXL::getErrorMessage());
    }
    addOk(out);
}

// ------------------------------------------------------------------ stage operators

template <class Params>
QXL::QXLAccessProviderSP QXPStageOperatorBase<Params>::partyAccess()
{
    // The access is created on this operator, so a party made with it sends through the same
    // operator.
    boost::intrusive_ptr<QXL::QXLOpSyncAccessPrototype> access =
        QXL::QXLOpSyncAccessPrototype::createInstance("", QXL::QXLOperatorSP(this));
    // Progress stays unmuted for parties using this access.
    access->muteProgress(false);
    return access;
}

// Used by the backup serializer and restore serializer reconfigure before their base reconfigure;
// without a configuration the SDK's wait times are left as they were.
template <class Params>
void QXPStageOperatorBase<Params>::readWaitTimes()
{
    if (const QXL::QXLConfigurationSP config = this->getConfiguration()) {
        std::unique_ptr<QXL::QXLMessageIterator> it(config->createIterator());
        SDK.initWaitTimes(*it);
    }
}

namespace {

// The kit's local party as the stage operator base holds it.
template <class SP>
QXL::QXLHaulPartySP asParty(const SP& party)
{
    // Wraps the same object in a new intrusive pointer, so the party keeps its single reference
    // count.
    return QXL::QXLHaulPartySP(party.get());
}

template <class Role>
boost::intrusive_ptr<Role> roleOf(const QXL::QXLHaulPartySP& party)
{
    // Empty when there is no current party or it is not of this role, which the stage methods turn
    // into noParty.
    return boost::intrusive_ptr<Role>(dynamic_cast<Role*>(party.get()));
}

}  // namespace

// backup serializer ------------------------------------------------------------

QXPBackupSerializerOperator::QXPBackupSerializerOperator()
{
    // Both stages declare a read of the transfer's VM.
    static const QXLOpMethodEntry methods[] = {
        {"backup", method(&QXPBackupSerializerOperator::backup), 0, nullptr, {{}, {}, kReadsTheVm}},
        {"get_metadata", method(&QXPBackupSerializerOperator::getMetadata), 0, nullptr, {{}, {}, kReadsTheVm}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPBackupSerializerOperator::~QXPBackupSerializerOperator() {}

QXL::QXLHaulPartySP QXPBackupSerializerOperator::createSerializer()
{
    // The kit's local backup serializer for "talvane", built with this operator's access.
    return asParty(QXL::QXLHaulControlFactory::kit()->getBackupSerializerLocal(partyAccess(), kKitKey));
}

QXPBackupSerializerSP QXPBackupSerializerOperator::getSerializer() const
{
    return roleOf<QXPBackupSerializerPrototype>(getCurrentParty());
}

int QXPBackupSerializerOperator::reconfigure()
{
    readWaitTimes();
    return QXPStageOperatorBase<QXL::QXLBackupSerializerParams>::reconfigure();
}

void QXPBackupSerializerOperator::backup(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXPBackupOptions options;
    // Options are checked before the party lookup, so a request without 1260 gets 400 even when no
    // party exists.
    if (in->getObj(options, ID_OPTIONS) != 0)
        return addError(out, QXL::QXLErrors, 400, "param required");
    QXPBackupSerializerSP party = getSerializer();
    if (!party)
        return noParty(out, "No backup serializer party for this stage");
    party->backup(options);
}

void QXPBackupSerializerOperator::getMetadata(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPBackupSerializerSP party = getSerializer();
    if (!party)
        return noParty(out, "No backup serializer party for this stage");
    QXL::QXLInfo info;
    QXL::QXLAnyData data;
    // info and data are locals handed to the party, which fills them.
    party->getMetadata(&info, &data);
}

// backup deserializer ------------------------------------------------------------

QXPBackupDeserializerOperator::QXPBackupDeserializerOperator()
{
    // Each of these stages is declared storage side, touching no VM.
    static const QXLOpMethodEntry methods[] = {
        {"put_metadata", method(&QXPBackupDeserializerOperator::putMetadata), 0, nullptr, {{}, {}, kStorageSide}},
        {"getSession", method(&QXPBackupDeserializerOperator::getSession), 0, nullptr, {{}, {}, kStorageSide}},
        {"getPort", method(&QXPBackupDeserializerOperator::getPort), 0, nullptr, {{}, {}, kStorageSide}},
        {"cleanup_old_backups", method(&QXPBackupDeserializerOperator::cleanupOldBackups), 0, nullptr, {{}, {}, kStorageSide}},
        {"get_backup_type", method(&QXPBackupDeserializerOperator::getBackupType), 0, nullptr, {{}, {}, kStorageSide}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPBackupDeserializerOperator::~QXPBackupDeserializerOperator() {}

QXL::QXLHaulPartySP QXPBackupDeserializerOperator::createSerializer()
{
    return asParty(QXL::QXLHaulControlFactory::kit()->getBackupDeserializerLocal(partyAccess(), kKitKey));
}

QXPBackupDeserializerSP QXPBackupDeserializerOperator::getSerializer() const
{
    return roleOf<QXPBackupDeserializerPrototype>(getCurrentParty());
}

namespace {
const char kNoBackupDeserializer[] = "No backup deserializer party for this stage";
}

int QXPBackupDeserializerOperator::reconfigure()
{
    static const char kKey[] = "/data/qxp/configuration/wait_backup_slot";
    // Starts at the default, so a missing configuration or key and a rejected value all end in the
    // default.
    int wait = QXPBackupVmSlot::DEFAULT_WAIT_MS;
    if (const QXL::QXLConfigurationSP config = getConfiguration()) {
        std::unique_ptr<QXL::QXLMessageIterator> it(config->createIterator());
        std::string text;
        if (it->readString(kKey, text) == 0) {
            char* end = nullptr;
            errno = 0;
            // Parsed in base 10.
            const long value = std::strtol(text.c_str(), &end, 10);
            // Rejects empty text, overflow (errno), trailing characters and values outside 0 to
            // MAX_WAIT_MS. For example, "1500" is taken when MAX_WAIT_MS allows it, while "15s"
            // stops at 's' and "-1" is below 0; both are logged and leave the default.
            if (!text.empty() && errno == 0 && *end == '\0' && value >= 0 && value <= QXPBackupVmSlot::MAX_WAIT_MS)
                wait = static_cast<int>(value);
            else
                QXL_LOG(kComponent).put(QXL::LOG_ERROR, "The key '%s' is not 0 to %d milliseconds; %d is used", kKey,
                                        static_cast<int>(QXPBackupVmSlot::MAX_WAIT_MS), wait);
        }
    }
    // Called on every reconfigure, so removing the key later brings the default back.
    QXPBackupVmSlot::setWait(wait);
    return QXPStageOperatorBase<QXL::QXLBackupDeserializerParams>::reconfigure();
}

void QXPBackupDeserializerOperator::putMetadata(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLInfo info;
    QXL::QXLAnyData data;
    // An item that is absent or unreadable stays empty; the party decides
    // what it can store.
    if (in->getObj(info, ID_INFO) != 0)
        info = QXL::QXLInfo();
    if (in->getObj(data, ID_DATA) != 0)
        data = QXL::QXLAnyData();
    // The metadata are read before the party lookup, so a missing party is reported only after
    // parsing.
    QXPBackupDeserializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoBackupDeserializer);
    party->putMetadata(info, data);
}

void QXPBackupDeserializerOperator::getSession(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPBackupDeserializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoBackupDeserializer);
    std::string session;
    party->getSession(&session);
}

void QXPBackupDeserializerOperator::getPort(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPBackupDeserializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoBackupDeserializer);
    int port = 0;
    party->getPort(&port);
}

void QXPBackupDeserializerOperator::cleanupOldBackups(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPBackupDeserializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoBackupDeserializer);
    party->cleanupOldBackups();
}

void QXPBackupDeserializerOperator::getBackupType(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPBackupDeserializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoBackupDeserializer);
    int type = 0;
    party->getBackupType(&type);
}

// restore serializer ------------------------------------------------------------

QXPRestoreSerializerOperator::QXPRestoreSerializerOperator()
{
    static const QXLOpMethodEntry methods[] = {
        {"getSession", method(&QXPRestoreSerializerOperator::getSession), 0, nullptr, {{}, {}, kStorageSide}},
        {"getPort", method(&QXPRestoreSerializerOperator::getPort), 0, nullptr, {{}, {}, kStorageSide}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPRestoreSerializerOperator::~QXPRestoreSerializerOperator() {}

QXL::QXLHaulPartySP QXPRestoreSerializerOperator::createSerializer()
{
    // The kit's local restore serializer for "talvane".
    return asParty(QXL::QXLHaulControlFactory::kit()->getRestoreSerializerLocal(partyAccess(), kKitKey));
}

QXPRestoreSerializerSP QXPRestoreSerializerOperator::getSerializer() const
{
    return roleOf<QXPRestoreSerializerPrototype>(getCurrentParty());
}

int QXPRestoreSerializerOperator::reconfigure()
{
    // Wait times are read before the base reconfigure runs, as in the backup serializer.
    readWaitTimes();
    return QXPStageOperatorBase<QXL::QXLRestoreSerializerParams>::reconfigure();
}

namespace {
const char kNoRestoreSerializer[] = "No restore serializer party for this stage";
}

void QXPRestoreSerializerOperator::getSession(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPRestoreSerializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoRestoreSerializer);
    std::string session;
    party->getSession(&session);
}

void QXPRestoreSerializerOperator::getPort(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPRestoreSerializerSP party = getSerializer();
    if (!party)
        return noParty(out, kNoRestoreSerializer);
    int port = 0;
    party->getPort(&port);
}

// restore deserializer ------------------------------------------------------------

QXPRestoreDeserializerOperator::QXPRestoreDeserializerOperator()
{
    // The one stage declares that it replaces the transfer's VM.
    static const QXLOpMethodEntry methods[] = {
        {"restore", method(&QXPRestoreDeserializerOperator::restore), 0, nullptr, {{}, {}, kReplacesTheVm}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPRestoreDeserializerOperator::~QXPRestoreDeserializerOperator() {}

QXL::QXLHaulPartySP QXPRestoreDeserializerOperator::createSerializer()
{
    // The kit's local restore deserializer for "talvane".
    return asParty(QXL::QXLHaulControlFactory::kit()->getRestoreDeserializerLocal(partyAccess(), kKitKey));
}

QXPRestoreDeserializerSP QXPRestoreDeserializerOperator::getSerializer() const
{
    return roleOf<QXPRestoreDeserializerPrototype>(getCurrentParty());
}

void QXPRestoreDeserializerOperator::restore(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXPRestoreOptions options;
    // As in backup, the options are checked before any party lookup.
    if (in->getObj(options, ID_OPTIONS) != 0)
        return addError(out, QXL::QXLErrors, 400, "param required");
    QXPRestoreDeserializerSP party = getSerializer();
    if (!party)
        return noParty(out, "No restore deserializer party for this stage");
    party->restore(options);
}

// ------------------------------------------------------------------ factories

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPBackupMOperatorPrototype =
    QXL::newOperatorFactory<QXPBackupMOperatorPrototype, 10, 20, 4, true>(
        "qxpbackupm", "http://qxp.localdomain/webservices/qxp/4.0.0/qxpbackupm", 10);
// The stage operators' names are the TARGET names the agent parties send their stages to.
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPBackupSerializerOperator =
    QXL::newOperatorFactory<QXPBackupSerializerOperator, 10, 20, 4, true>("qxp_backup_serializer", "", 0);
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPBackupDeserializerOperator =
    QXL::newOperatorFactory<QXPBackupDeserializerOperator, 10, 20, 4, true>("qxp_backup_deserializer", "", 0);
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPRestoreSerializerOperator =
    QXL::newOperatorFactory<QXPRestoreSerializerOperator, 10, 20, 4, true>("qxp_restore_serializer", "", 0);
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPRestoreDeserializerOperator =
    QXL::newOperatorFactory<QXPRestoreDeserializerOperator, 10, 20, 4, true>("qxp_restore_deserializer", "", 0);

}  // namespace QXP
