// The framework's side of a backup and of a restore run between agents:
//
// - BackupControl::Base: the base of a node's backup or restore control, a
//   haul control that is a local request on the access provider it was made
//   on. The node's control decides in createSerializer/createDeserializer
//   whether each party is local or an agent and runs the stages in process().
// - QXLBackupMetadataReader: reads the answer of the stage "get_metadata"
//   (the information item in 1134, the data item in 1307).
// - QXLBackupRequestLocal: what the framework does for a client's backup or
//   restore request: it makes the control registered under the request's key
//   in the haul kit, gives it the two connection informations and the
//   parameters of both parties, prepares the parties (init of each), runs
//   process() with the request's progress handler, finishes both parties and
//   ends its command with the control's code and error text. The operator
//   that reads the client's request is "qxlbackupctl" (docs/backup-control.md).
#pragma once

#include <QXL/QXLHaul.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLTransferTypes.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace QXL {

namespace BackupControl {

class Base : public QXLHaulControl, public QXLRequestModificatorLocal<QXLHaulControl> {
public:
    // access is the control's request's and the haul control's access
    // provider (getAccess()) until a driver sets another.
    explicit Base(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLHaulControl>(access)
    {
        QXLHaulControl::setAccess(access);
    }
    ~Base() override = default;

    QXLHaulControl* getThis() override { return this; }
};

}  // namespace BackupControl

// The answer of "get_metadata" read into the caller's two items (not owned):
// the information item from 1134, the data item from 1307. Either that is
// absent or unreadable leaves its item as it was; read() answers 0.
class QXLBackupMetadataReader : public QXLMsgReader {
public:
    QXLBackupMetadataReader(QXLInfo* info, QXLAnyData* data) : m_info(info), m_data(data) {}
    int read(const QXLMessageIterator& it) override;

private:
    QXLInfo* m_info;
    QXLAnyData* m_data;
};

// A client's backup or restore request as the framework runs it.
class QXLBackupRequest : public QXLFunctional, public virtual QXLRequestModificator<QXLBackupRequest> {
public:
    ~QXLBackupRequest() override = default;
    QXLBackupRequest* getThis() override { return this; }

    // Backs vm up: source names the node that holds it, destination the
    // storage node (either empty: that party is on this node). options may be
    // empty (the default options are sent).
    virtual int backup(const std::string& key, const QXLEID& vm, QXLConnectionInfoSP source,
                       QXLConnectionInfoSP destination, boost::shared_ptr<QXLBackupOptions> options) = 0;
    // Restores backupId ("<vm id>@<backup id>"): source names the storage
    // node, destination the node the VM is restored on. The VM restored is
    // the one the backup id names; vm (may be empty) only goes into the
    // deserializer's parameters, which the restore does not read. options
    // may be empty.
    virtual int restore(const std::string& key, const std::string& backupId, const QXLEID& vm,
                        QXLConnectionInfoSP source, QXLConnectionInfoSP destination,
                        boost::shared_ptr<QXLRestoreOptions> options) = 0;
};

class QXLBackupRequestLocal : public QXLRequestModificatorLocal<QXLBackupRequest>, public virtual QXLBackupRequest {
public:
    explicit QXLBackupRequestLocal(QXLAccessProviderSP access)
        : QXLRequestModificatorLocal<QXLBackupRequest>(access)
    {
    }
    ~QXLBackupRequestLocal() override = default;
    QXLBackupRequest* getThis() override { return this; }

    // Each a local command ending with the control's result (0 success) and
    // its error text; -1 "No backup control is registered under '<key>' on
    // this node" (restore: "No restore control ...") when the kit has none,
    // or the reason a party could not be made. The parameters: backup
    // serializer {vm, options}, deserializer {vm, options, the options'
    // operation settings}; restore serializer {the options' custom storage,
    // backup id}, deserializer {backup id, vm, options}.
    int backup(const std::string& key, const QXLEID& vm, QXLConnectionInfoSP source,
               QXLConnectionInfoSP destination, boost::shared_ptr<QXLBackupOptions> options) override;
    int restore(const std::string& key, const std::string& backupId, const QXLEID& vm, QXLConnectionInfoSP source,
                QXLConnectionInfoSP destination, boost::shared_ptr<QXLRestoreOptions> options) override;

private:
    // Runs a control of the kit's multiplexer: sync, access, time-out,
    // connections, parameters, prepareParties, process, finish of both
    // parties; ends the command.
    int run(QXLHaulControlSP control, const char* kind, const std::string& key, QXLConnectionInfoSP source,
            QXLConnectionInfoSP destination, QXLHaulParamsSP serializerParams, QXLHaulParamsSP deserializerParams);
};

}  // namespace QXL
