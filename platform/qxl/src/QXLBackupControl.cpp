/*
 * Runs backup and restore as local commands: each builds serializer and deserializer parameters
 * from the VM id and options, takes the control registered under the key from the matching
 * multiplexer, and hands them to run, which configures the control, processes it and ends the
 * command. The metadata reader fills a caller's info and data from an answer.
 */
#include <QXL/QXLBackupControl.h>

#include <QXL/QXLError.h>

namespace QXL {

int QXLBackupMetadataReader::read(const QXLMessageIterator& it)
{
    // A read that fails changes nothing: each item is read into a copy first.
    QXLInfo info;
    if (it.getObj(info, 1134) == 0)
        *m_info = info;
    QXLAnyData data;
    if (it.getObj(data, 1307) == 0)
        *m_data = data;
    // Always 0: a missing or unreadable element leaves the earlier value in place.
    return 0;
}

int QXLBackupRequestLocal::backup(const std::string& key, const QXLEID& vm, QXLConnectionInfoSP source,
                                  QXLConnectionInfoSP destination, boost::shared_ptr<QXLBackupOptions> options)
{
    beginCommand();
    // Missing options become defaults; both parameter sets then share this one object, so a change
    // through either is seen by the other.
    if (!options)
        options.reset(new QXLBackupOptions);
    boost::shared_ptr<QXLBackupSerializerParams> serializer(new QXLBackupSerializerParams);
    serializer->vmId = vm;
    serializer->options = options;
    boost::shared_ptr<QXLBackupDeserializerParams> deserializer(new QXLBackupDeserializerParams);
    deserializer->vmId = vm;
    deserializer->options = options;
    // Only the QXLBackupOperationStuff part of config is overwritten with the options' operation
    // settings; its other members keep their values.
    static_cast<QXLBackupOperationStuff&>(deserializer->config) = options->operation;
    QXLHaulControlFactory* kit = QXLFunctionality<QXLHaulControlFactory>::kit();
    return run(kit->getBackupControlMultiplexer()->createLocal(key, access()), "backup", key, source, destination,
               serializer, deserializer);
}

int QXLBackupRequestLocal::restore(const std::string& key, const std::string& backupId, const QXLEID& vm,
                                   QXLConnectionInfoSP source, QXLConnectionInfoSP destination,
                                   boost::shared_ptr<QXLRestoreOptions> options)
{
    beginCommand();
    if (!options)
        options.reset(new QXLRestoreOptions);
    boost::shared_ptr<QXLRestoreSerializerParams> serializer(new QXLRestoreSerializerParams);
    serializer->location = options->customStorage;
    serializer->backupId = backupId;
    boost::shared_ptr<QXLRestoreDeserializerParams> deserializer(new QXLRestoreDeserializerParams);
    deserializer->backupId = backupId;
    deserializer->envId = vm;
    deserializer->options = options;
    QXLHaulControlFactory* kit = QXLFunctionality<QXLHaulControlFactory>::kit();
    return run(kit->getRestoreControlMultiplexer()->createLocal(key, access()), "restore", key, source, destination,
               serializer, deserializer);
}

int QXLBackupRequestLocal::run(QXLHaulControlSP control, const char* kind, const std::string& key,
                               QXLConnectionInfoSP source, QXLConnectionInfoSP destination,
                               QXLHaulParamsSP serializerParams, QXLHaulParamsSP deserializerParams)
{
    if (!control) {
        setErrorMessage("No %s control is registered under '%s' on this node", kind, shownText(key).c_str());
        // The command still ends through endCommand, with -1, so it is not left open.
        return endCommand(QXLRequestErrorData(-1, std::string()));
    }
    control->sync(getProgressHandler(), std::string());
    control->setAccess(access());
    // A timeout is passed only when positive; otherwise none is set on the control.
    if (getContext()->getTimeout() > 0)
        control->timeout(getContext()->getTimeout(), getContext()->getTimeoutFlag());
    control->setConnections(source, destination);
    control->setParams(serializerParams, deserializerParams);
    const int result = control->prepareAndProcess();
    // A failure with no error text gets a generic one naming the kind, for example "The restore
    // failed".
    if (result != 0 && std::string(getErrorMessage()).empty())
        setErrorMessage("The %s failed", kind);
    return endCommand(QXLRequestErrorData(result, std::string()));
}

}  // namespace QXL
