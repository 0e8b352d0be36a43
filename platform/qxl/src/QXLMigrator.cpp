// The migrator's option types (readers, writers, default parser factories),
// the VM-to-VM haul parameters, and the local migrator's VM-to-VM migration.
#include <QXL/QXLMigrator.h>

#include <QXL/QXLDerivedParserFactory.h>
#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMigrateV2VControl.h>
#include <QXL/QXLMigrateV2VParams.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLValueTypes.h>

namespace QXL {

namespace {

// Key passed to the multiplexer when each VM-to-VM control is created.
const char kControlKey[] = "talvane";

// File-scope factory instances built at load time, one for each migrate-options type, pairing the
// type with its Reader and Writer.
QXLDerivedParserFactoryT<QXLP2VMigrateOptions, QXLP2VMigrateOptions, QXLP2VMigrateOptions,
                         QXLP2VMigrateOptions::Reader, QXLP2VMigrateOptions::Writer>
    g_p2vFactory(true);
QXLDerivedParserFactoryT<QXLMigratorCloneOptions, QXLMigratorCloneOptions, QXLMigratorCloneOptions,
                         QXLMigratorCloneOptions::Reader, QXLMigratorCloneOptions::Writer>
    g_cloneFactory(true);
QXLDerivedParserFactoryT<QXLV2VMigrateOptions, QXLV2VMigrateOptions, QXLV2VMigrateOptions,
                         QXLV2VMigrateOptions::Reader, QXLV2VMigrateOptions::Writer>
    g_v2vFactory(true);
QXLDerivedParserFactoryT<QXLV2PMigrateOptions, QXLV2PMigrateOptions, QXLV2PMigrateOptions,
                         QXLV2PMigrateOptions::Reader, QXLV2PMigrateOptions::Writer>
    g_v2pFactory(true);

// A shared configuration: a child element when there is one, absent otherwise.
int putConfig(QXLMessageIterator& it, const boost::shared_ptr<QXLEnvConfig>& config, int id)
{
    // Clearing the child first keeps an earlier config from surviving a rewrite; a null config
    // leaves the child absent and counts as success.
    it.removeChildren(id);
    return config ? it.putObj(*config, id) : 0;
}

int getConfig(const QXLMessageIterator& it, boost::shared_ptr<QXLEnvConfig>& config, int id)
{
    // An absent child reads as a null config, not as an error.
    if (it.checkChild(id) != 0) {
        config.reset();
        return 0;
    }
    // Reading into a fresh object leaves the caller's config untouched when the read fails.
    boost::shared_ptr<QXLEnvConfig> read(new QXLEnvConfig());
    if (it.getObj(*read, id) != 0)
        return -1;
    config = read;
    return 0;
}

}  // namespace

int QXLV2VMigrateOptions::Writer::operator()(QXLMessageIterator& it, const QXLV2VMigrateOptions& v) const
{
    // Fields go to child ids 1 to 6 in order; the first failing write stops the rest and returns
    // -1.
    if (Internal::putOptional(it, v.flag1, 1) != 0 || Internal::putOptional(it, v.flag2, 2) != 0 ||
        Internal::putOptional(it, v.flag3, 3) != 0 || putConfig(it, v.config, 4) != 0 ||
        Internal::putOptional(it, v.mode, 5) != 0)
        return -1;
    return Internal::putOptionalText(it, v.text, 6);
}

int QXLV2VMigrateOptions::Reader::operator()(const QXLMessageIterator& it, QXLV2VMigrateOptions& v) const
{
    // Every field is read into locals and copied into v only after all six reads succeed, so a
    // failed read leaves v as it was.
    QXLOptionalProperty<bool> flag1, flag2, flag3;
    boost::shared_ptr<QXLEnvConfig> config;
    QXLOptionalProperty<int> mode;
    QXLOptionalProperty<std::string> text;
    if (Internal::getOptional(it, flag1, 1) != 0 || Internal::getOptional(it, flag2, 2) != 0 ||
        Internal::getOptional(it, flag3, 3) != 0 || getConfig(it, config, 4) != 0 ||
        Internal::getOptional(it, mode, 5) != 0 || Internal::getOptionalText(it, text, 6) != 0)
        return -1;
    v.flag1 = flag1;
    v.flag2 = flag2;
    v.flag3 = flag3;
    v.config = config;
    v.mode = mode;
    v.text = text;
    return 0;
}

int QXLV2PMigrateOptions::Writer::operator()(QXLMessageIterator& it, const QXLV2PMigrateOptions& v) const
{
    // VM-to-physical options carry only the shared config, at child 1.
    return putConfig(it, v.config, 1);
}

int QXLV2PMigrateOptions::Reader::operator()(const QXLMessageIterator& it, QXLV2PMigrateOptions& v) const
{
    boost::shared_ptr<QXLEnvConfig> config;
    if (getConfig(it, config, 1) != 0)
        return -1;
    v.config = config;
    return 0;
}

int QXLMigrateV2VSerializerParams::Writer::operator()(QXLMessageIterator& it,
                                                      const QXLMigrateV2VSerializerParams& v) const
{
    // Both children are cleared so that an invalid eid or null options leaves no stale value
    // behind.
    it.removeChildren(1);
    it.removeChildren(2);
    if (v.eid.isValid() && it.putObj(v.eid, 1) != 0)
        return -1;
    // Options are written through the derived writer for VM-to-VM options at child 2.
    if (v.options && it.putObject(v.options, QXLWriterID(QXLWriterDerived<QXLV2VMigrateOptions>(), 2), 0) != 0)
        return -1;
    return 0;
}

int QXLMigrateV2VSerializerParams::Reader::operator()(const QXLMessageIterator& it,
                                                      QXLMigrateV2VSerializerParams& v) const
{
    QXLEID eid;
    // Absent children leave a default eid or null options; only children that are present must
    // parse.
    if (it.checkChild(1) == 0 && it.getObj(eid, 1) != 0)
        return -1;
    boost::shared_ptr<QXLV2VMigrateOptions> options;
    if (it.checkChild(2) == 0 &&
        it.getObject(options, QXLReaderID(QXLReaderDerivedValid<QXLV2VMigrateOptions>(true), 2, 1), 0) != 0)
        return -1;
    // Assigned together only after both reads pass, so a failure leaves v unchanged.
    v.eid = eid;
    v.options = options;
    return 0;
}

// Migrates each listed VM in turn with its own control and stops at the first failure, doing
// nothing here to undo VMs already processed; an empty list ends the command with code 0 without
// creating any control.
int QXLMigratorLocal::migrateVirtualToVirtual(const QXLEIDList& eids, const QXLConnectionInfo& destination,
                                              boost::shared_ptr<QXLV2VMigrateOptions> options)
{
    // Every return below goes through endCommand, which closes the command opened here.
    beginCommand();
    QXLHaulControlFactory* kit = QXLFunctionality<QXLHaulControlFactory>::kit();
    for (const QXLEID& eid : eids) {
        QXLHaulControlSP control = kit->getMigrateV2VControlMultiplexer()->createLocal(kControlKey, access());
        // A null control means the multiplexer had nothing for the key.
        if (!control)
            return endCommand(QXLRequestErrorData(-1, "No VM-to-VM migration control is registered on this node"));
        boost::shared_ptr<QXLMigrateV2VSerializerParams> params(new QXLMigrateV2VSerializerParams);
        params->eid = eid;
        params->options = options;
        control->sync(getProgressHandler(), std::string());
        control->setAccess(access());
        // The VM is on this node: the control's source party is here.
        if (QXLMigrateV2VControl* v2v = dynamic_cast<QXLMigrateV2VControl*>(control.get()))
            v2v->setAccess(QXLConfiguration::getLocalEID(), access());
        // A timeout is forwarded only when positive; otherwise the control keeps its own.
        if (getContext()->getTimeout() > 0)
            control->timeout(getContext()->getTimeout(), getContext()->getTimeoutFlag());
        // The source connection stays null, and the destination is copied into a new shared
        // connection info for each VM.
        control->setConnections(QXLConnectionInfoSP(), QXLConnectionInfoSP(new QXLConnectionInfo(destination)));
        // The same params object is passed for both arguments.
        control->setParams(params, params);
        const int result = control->prepareAndProcess();
        // A nonzero result ends the command with that code and no message, skipping the remaining
        // VMs.
        if (result != 0)
            return endCommand(QXLRequestErrorData(result, std::string()));
    }
    return endCommand(QXLRequestErrorData(0));
}

}  // namespace QXL
