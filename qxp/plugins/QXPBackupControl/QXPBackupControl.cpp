/*
 * Backup and restore controls for the transfer framework, plus the agents that carry their stages
 * to another node. Each control first makes its two parties. With no connection information, both
 * are local parties from the transfer kit under QXPBackupControlKey. Otherwise agents are made for
 * nodes taken from the connection information: a VM's node is parsed from the address as a node
 * id, and a storage node is found through the connection check. process() then syncs each party
 * for a fixed order of stages, collecting session, port and, for a backup, the backup kind into
 * the options given to the transfer stage. Any failed stage ends the run with -1 and a logged
 * error text.
 */
#include "QXPBackupControl.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace QXP {

namespace {

// Field ids that tag values in stage messages; each agent method below passes the one for its
// value.
const int ID_OPTIONS = 1260;
const int ID_SESSION = 1962;
const int ID_PORT = 1704;
const int ID_BACKUP_TYPE = 1007;
const int ID_INFO = 1134;
const int ID_DATA = 1307;
// The stage result with which a storage node says it decides no backup kind.
const int RESULT_NO_BACKUP_TYPE = 3304;

// The transfer kit that makes both the local parties and the agents used by the controls.
QXL::QXLHaulControlFactory* kit() { return QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit(); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output past 1023 characters is cut off; vsnprintf still terminates the buffer, so the result is
// a valid string.
std::string format(const char* fmt, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// The address a run names its storage node by in its log lines and sends to
// the VM's node: the connection information's, or "localhost" for a storage
// node that is this node (its server serves loopback).
std::string addressOf(const QXL::QXLConnectionInfoSP& connection)
{
    return connection ? connection->address : std::string("localhost");
}

// The node whose id is written as address. A text that is no node id (or
// the empty id) would send the stages to this node: false with the error text.
bool nodeOf(const QXL::QXLConnectionInfoSP& connection, QXL::QXLEID& node)
{
    QXL::QXLEID parsed;
    // connection must be non-null, and both callers check it first; node is written only on
    // success.
    if (parsed.fromString(connection->address) != 0 || !parsed.isValid()) {
        QXL::setErrorMessage("Invalid node id in address: %s", QXL::shownText(connection->address).c_str());
        return false;
    }
    node = parsed;
    return true;
}

// The node of the storage's connection information through the connection
// step: the peer it names (logged into), or this node; false with the error
// text.
bool storageNodeOf(QXL::QXLHaulControl& control, const QXL::QXLConnectionInfoSP& connection, QXL::QXLEID& node)
{
    QXL::QXLEID found;
    // A negative result fails with the check's error text and leaves node unchanged. A positive
    // one means the storage is this node, so found is ignored. Zero takes the peer found.
    const int result = control.checkConnectionParams(connection, found);
    if (result < 0)
        return false;
    node = result > 0 ? QXL::QXLConfiguration::getLocalEID() : found;
    return true;
}

// A party that must be on this node when made locally: empty with the reason
// when the transfer kit has no local party of the role under the key.
template <class SP>
SP local(SP party, const char* role)
{
    // The party is returned either way; only the error text is added when it is empty.
    if (!party)
        QXL::setErrorMessage("No local %s is registered on this node", role);
    return party;
}

// Ends a run at a failed stage: the line is logged at level 1 and becomes
// the error text, followed by the stage's own reason when it left one.
int stageFailed(const std::string& line)
{
    // Read before it is overwritten: the line "Failed to get port" with a stage reason "timed out"
    // becomes "Failed to get port: timed out"; with no reason, the text is just the line.
    const std::string why = QXL::getErrorMessage();
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_ERROR, "%s", line.c_str());
    if (why.empty())
        QXL::setErrorMessage("%s", line.c_str());
    else
        QXL::setErrorMessage("%s: %s", line.c_str(), why.c_str());
    return -1;
}

// A run that can't start (no parties, parameters or options): -1 with text.
int cannotRun(const char* text)
{
    // Unlike stageFailed, no earlier error text is appended.
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_ERROR, "%s", text);
    QXL::setErrorMessage("%s", text);
    return -1;
}

// Filled with "backup" or "restore" by the control whose connection information names only one
// side.
const char kBothOrNeither[] =
    "The %s names only one of its two nodes: give both connection informations or neither";

template <class Params>
int writeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    // -1 when params is not of the party's type or there is no iterator; otherwise the putObj
    // result, under field id 0.
    auto* p = dynamic_cast<Params*>(params.get());
    return p == nullptr || it == nullptr ? -1 : it->putObj(*p, 0);
}

template <class Params>
int readParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    // Mirror of writeParams: the object is read in place into params under field id 0.
    auto* p = dynamic_cast<Params*>(params.get());
    return p == nullptr || it == nullptr ? -1 : it->getObj(*p, 0);
}

}  // namespace

// The key under which the transfer kit holds the parties and agents of these controls.
const char* const QXPBackupControlKey = "talvane";
const char* const QXPBackupControlLinuxKey = "talvaneLinux";

// ---- backup control ----

QXPBackupControl::QXPBackupControl(QXL::QXLAccessProviderSP access) : QXL::BackupControl::Base(access) {}

QXPBackupControl::~QXPBackupControl() {}

QXL::QXLHaulSerializerSP QXPBackupControl::createSerializer()
{
    const QXL::QXLConnectionInfoSP& source = getSourceConnection();
    // For a backup, the source names the serializer's node and the destination the storage node;
    // the two must be given together.
    const bool storageNamed = static_cast<bool>(getDestinationConnection());
    if (!source) {
        if (storageNamed) {
            QXL::setErrorMessage(kBothOrNeither, "backup");
            return QXL::QXLHaulSerializerSP();
        }
        // Neither is given: a local serializer, made with an empty access provider.
        return local(kit()->getBackupSerializerLocal(QXL::QXLAccessProviderSP(), QXPBackupControlKey),
                     "backup serializer");
    }
    if (!storageNamed) {
        QXL::setErrorMessage(kBothOrNeither, "backup");
        return QXL::QXLHaulSerializerSP();
    }
    QXL::QXLEID node;
    // The source address must itself be a node id; it is not checked through a connection to that
    // node.
    if (!nodeOf(source, node))
        return QXL::QXLHaulSerializerSP();
    return kit()->getBackupSerializerAgent(node, getAccess(), QXPBackupControlKey);
}

QXL::QXLHaulDeserializerSP QXPBackupControl::createDeserializer()
{
    const QXL::QXLConnectionInfoSP& destination = getDestinationConnection();
    if (!destination)
        return local(kit()->getBackupDeserializerLocal(QXL::QXLAccessProviderSP(), QXPBackupControlKey),
                     "backup deserializer");
    QXL::QXLEID node;
    // Unlike the serializer's node, the storage node is resolved through the connection check
    // rather than parsed.
    if (!storageNodeOf(*this, destination, node))
        return QXL::QXLHaulDeserializerSP();
    return kit()->getBackupDeserializerAgent(node, getAccess(), QXPBackupControlKey);
}

int QXPBackupControl::process()
{
    // Parties of any other kind are refused before a stage runs.
    auto* serializer = dynamic_cast<QXPBackupSerializerPrototype*>(getSerializer().get());
    auto* deserializer = dynamic_cast<QXPBackupDeserializerPrototype*>(getDeserializer().get());
    if (serializer == nullptr || deserializer == nullptr)
        return cannotRun("The backup has no serializer and deserializer of its kind");
    const boost::shared_ptr<QXL::QXLBackupSerializerParams> params =
        boost::dynamic_pointer_cast<QXL::QXLBackupSerializerParams>(getSerializer()->getParams());
    if (!params)
        return cannotRun("Invalid transfer parameters");
    if (!params->options)
        return cannotRun("The backup has no options");

    // The timeout is only logged here.
    const int timeout = getContextLocal()->getTimeout();
    const boost::shared_ptr<QXPBackupOptions> options(new QXPBackupOptions);
    // Only the QXLBackupOptions part is copied from the request; target address, session, port and
    // backup kind are filled in below.
    static_cast<QXL::QXLBackupOptions&>(*options) = *params->options;
    options->targetAddress = addressOf(getDestinationConnection());
    const std::string eid = params->vmId.toString();
    const std::string shownTo = QXL::shownText(options->targetAddress);  // from the request
    const char* to = shownTo.c_str();
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_INFO, "start backuping EID=%s, to='%s', timeout=%d", eid.c_str(), to, timeout);

    // Each stage runs synchronously and reports to this control's requester.
    const auto stage = [this](QXL::QXLHaulSerializerBasePrototype* party) {
        // Clearing first means stageFailed appends only the text this stage left, not one from an
        // earlier step.
        QXL::clearErrorMessage();
        party->sync(getProgressHandler(), std::string());
    };

    // The storage side is asked first, so its session, port and backup kind are in the options
    // before the serializer's backup stage runs.
    stage(deserializer);
    if (deserializer->getSession(&options->session) != 0)
        return stageFailed("Failed to get session");
    stage(deserializer);
    if (deserializer->getPort(&options->port) != 0)
        return stageFailed("Failed to get port");
    stage(deserializer);
    const int type = deserializer->getBackupType(&options->operation.backupType.get());
    // 0 fills and specifies the kind; RESULT_NO_BACKUP_TYPE leaves it unspecified and the run goes
    // on; any other result ends the run.
    if (type == 0)
        options->operation.backupType.specify(true);
    else if (type != RESULT_NO_BACKUP_TYPE)
        return stageFailed("Failed to get backup type");

    stage(serializer);
    if (serializer->backup(*options) != 0)
        return stageFailed(format("failed to backup EID=%s, to='%s'", eid.c_str(), to));
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_INFO, "finished backuping EID=%s, to='%s'", eid.c_str(), to);

    QXL::QXLInfo info;
    QXL::QXLAnyData data;
    stage(serializer);
    if (serializer->getMetadata(&info, &data) != 0)
        return stageFailed("Failed to getMetadata");
    // The metadata read from the serializer is tagged with this plugin's storage type before the
    // storage node stores it.
    info.addParameter(QXL::QXLInfo("talvane", QXL::QXLBackupStorageMLocal::storageTypeParameter, true));

    stage(deserializer);
    if (deserializer->putMetadata(info, data) != 0)
        return stageFailed("Failed to putMetadata");
    stage(deserializer);
    // Old backups are cleaned only after the new metadata was stored; any earlier failure skips
    // the cleanup.
    if (deserializer->cleanupOldBackups() != 0)
        return stageFailed("Failed to cleanupOldBackups");
    return 0;
}

// ---- restore control ----

QXPRestoreControl::QXPRestoreControl(QXL::QXLAccessProviderSP access) : QXL::BackupControl::Base(access) {}

QXPRestoreControl::~QXPRestoreControl() {}

QXL::QXLHaulSerializerSP QXPRestoreControl::createSerializer()
{
    // For a restore the roles reverse: the source is the storage node and the destination the VM's
    // node. Again, both or neither must be given.
    const QXL::QXLConnectionInfoSP& source = getSourceConnection();
    const QXL::QXLConnectionInfoSP& destination = getDestinationConnection();
    if (!source) {
        if (destination) {
            QXL::setErrorMessage(kBothOrNeither, "restore");
            return QXL::QXLHaulSerializerSP();
        }
        return local(kit()->getRestoreSerializerLocal(QXL::QXLAccessProviderSP(), QXPBackupControlKey),
                     "restore serializer");
    }
    if (!destination) {
        QXL::setErrorMessage(kBothOrNeither, "restore");
        return QXL::QXLHaulSerializerSP();
    }
    // The VM's node is checked first, so that a restore to an address that
    // is no node id logs into no storage node either.
    QXL::QXLEID vmNode;
    if (!nodeOf(destination, vmNode))
        return QXL::QXLHaulSerializerSP();
    QXL::QXLEID node;
    // The serializer runs on the storage node; vmNode serves only as the check above.
    if (!storageNodeOf(*this, source, node))
        return QXL::QXLHaulSerializerSP();
    return kit()->getRestoreSerializerAgent(node, getAccess(), QXPBackupControlKey);
}

QXL::QXLHaulDeserializerSP QXPRestoreControl::createDeserializer()
{
    const QXL::QXLConnectionInfoSP& destination = getDestinationConnection();
    if (!destination)
        return local(kit()->getRestoreDeserializerLocal(QXL::QXLAccessProviderSP(), QXPBackupControlKey),
                     "restore deserializer");
    QXL::QXLEID node;
    // As for the backup's serializer, the VM's node is parsed from the address, not checked
    // through a connection.
    if (!nodeOf(destination, node))
        return QXL::QXLHaulDeserializerSP();
    return kit()->getRestoreDeserializerAgent(node, getAccess(), QXPBackupControlKey);
}

int QXPRestoreControl::process()
{
    auto* serializer = dynamic_cast<QXPRestoreSerializerPrototype*>(getSerializer().get());
    auto* deserializer = dynamic_cast<QXPRestoreDeserializerPrototype*>(getDeserializer().get());
    if (serializer == nullptr || deserializer == nullptr)
        return cannotRun("The restore has no serializer and deserializer of its kind");
    // Unlike a backup, no request options are required; the restore options start from their
    // defaults.
    const boost::shared_ptr<QXL::QXLRestoreSerializerParams> params =
        boost::dynamic_pointer_cast<QXL::QXLRestoreSerializerParams>(getSerializer()->getParams());
    if (!params)
        return cannotRun("Invalid transfer parameters");

    const int timeout = getContextLocal()->getTimeout();
    const boost::shared_ptr<QXPRestoreOptions> options(new QXPRestoreOptions);
    // Logged and sent as the options' target: the storage node's address.
    options->targetAddress = addressOf(getSourceConnection());
    // Both come from the request: quoted as a bounded prefix.
    const std::string shownId = QXL::shownBackupName(params->backupId);
    const std::string shownFrom = QXL::shownText(options->targetAddress);
    const char* id = shownId.c_str();
    const char* from = shownFrom.c_str();
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_INFO, "[%s] start restoring backupID=%s, from='%s', timeout=%d", "process", id,
                                         from, timeout);

    const auto stage = [this](QXL::QXLHaulSerializerBasePrototype* party) {
        QXL::clearErrorMessage();
        party->sync(getProgressHandler(), std::string());
    };

    // Here the storage side, the serializer, gives session and port, and the VM's side restores
    // with them.
    stage(serializer);
    if (serializer->getSession(&options->session) != 0)
        return stageFailed("[process] Failed to get session");
    stage(serializer);
    if (serializer->getPort(&options->port) != 0)
        return stageFailed("[process] Failed to get port");
    stage(deserializer);
    if (deserializer->restore(*options) != 0)
        return stageFailed(format("[process] failed to restore backupID=%s, from='%s'", id, from));
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_INFO, "[%s] finished restoring backupID=%s, from='%s'", "process", id, from);
    return 0;
}

// ---- agents ----

const char* const QXPBackupSerializerAgent::TARGET = "qxp_backup_serializer";
const char* const QXPBackupDeserializerAgent::TARGET = "qxp_backup_deserializer";
const char* const QXPRestoreSerializerAgent::TARGET = "qxp_restore_serializer";
const char* const QXPRestoreDeserializerAgent::TARGET = "qxp_restore_deserializer";

// The base is given the node, the access provider and TARGET, the name the stage calls are
// addressed to on that node.
QXPBackupSerializerAgent::QXPBackupSerializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseAgentPrototype(node, access, TARGET, 0)
{
}

QXPBackupSerializerAgent::~QXPBackupSerializerAgent() {}

int QXPBackupSerializerAgent::backup(const QXPBackupOptions& options)
{
    return callStageWithComplexParameterIn("backup", options, ID_OPTIONS);
}

int QXPBackupSerializerAgent::getMetadata(QXL::QXLInfo* info, QXL::QXLAnyData* data)
{
    // The get_metadata stage writes no fields; the iterator is owned here and deleted at return,
    // after endStageWithAnswer.
    std::unique_ptr<QXL::QXLMessageIterator> it(beginStage("get_metadata"));
    return endStageWithAnswer(new QXL::QXLBackupMetadataReader(info, data));
}

int QXPBackupSerializerAgent::serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    return writeParams<QXL::QXLBackupSerializerParams>(params, it);
}

int QXPBackupSerializerAgent::deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    return readParams<QXL::QXLBackupSerializerParams>(it, params);
}

QXPBackupDeserializerAgent::QXPBackupDeserializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseAgentPrototype(node, access, TARGET, 0)
{
}

QXPBackupDeserializerAgent::~QXPBackupDeserializerAgent() {}

int QXPBackupDeserializerAgent::getSession(std::string* session)
{
    // The session comes back under ID_SESSION into the given string.
    return callStageWithSimpleParameterOutBase64("getSession", session, ID_SESSION);
}

int QXPBackupDeserializerAgent::getPort(int* port)
{
    return callStageWithSimpleParameterOut("getPort", port, ID_PORT);
}

int QXPBackupDeserializerAgent::getBackupType(int* type)
{
    // process() reads this result to tell a missing backup kind from a failure.
    return callStageWithSimpleParameterOut("get_backup_type", type, ID_BACKUP_TYPE);
}

int QXPBackupDeserializerAgent::putMetadata(const QXL::QXLInfo& info, const QXL::QXLAnyData& data)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(beginStage("put_metadata"));
    // Info and data are written under their own field ids before endStage.
    it->putObj(info, ID_INFO);
    it->putObj(data, ID_DATA);
    return endStage();
}

// A stage with no parameters and no answer value.
int QXPBackupDeserializerAgent::cleanupOldBackups() { return callStage("cleanup_old_backups"); }

int QXPBackupDeserializerAgent::serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    return writeParams<QXL::QXLBackupDeserializerParams>(params, it);
}

int QXPBackupDeserializerAgent::deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    return readParams<QXL::QXLBackupDeserializerParams>(it, params);
}

QXPRestoreSerializerAgent::QXPRestoreSerializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseAgentPrototype(node, access, TARGET, 0)
{
}

QXPRestoreSerializerAgent::~QXPRestoreSerializerAgent() {}

int QXPRestoreSerializerAgent::getSession(std::string* session)
{
    return callStageWithSimpleParameterOutBase64("getSession", session, ID_SESSION);
}

int QXPRestoreSerializerAgent::getPort(int* port)
{
    return callStageWithSimpleParameterOut("getPort", port, ID_PORT);
}

int QXPRestoreSerializerAgent::serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    return writeParams<QXL::QXLRestoreSerializerParams>(params, it);
}

int QXPRestoreSerializerAgent::deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    return readParams<QXL::QXLRestoreSerializerParams>(it, params);
}

QXPRestoreDeserializerAgent::QXPRestoreDeserializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseAgentPrototype(node, access, TARGET, 0)
{
}

QXPRestoreDeserializerAgent::~QXPRestoreDeserializerAgent() {}

int QXPRestoreDeserializerAgent::restore(const QXPRestoreOptions& options)
{
    // The options go under ID_OPTIONS, the same field id a backup's options use.
    return callStageWithComplexParameterIn("restore", options, ID_OPTIONS);
}

int QXPRestoreDeserializerAgent::serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    return writeParams<QXL::QXLRestoreDeserializerParams>(params, it);
}

int QXPRestoreDeserializerAgent::deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    return readParams<QXL::QXLRestoreDeserializerParams>(it, params);
}

}  // namespace QXP
