// The operators of the backup manager plug-in:
//   - "qxpbackupm": the backups the node's server keeps, listed ("list") and
//     removed one at a time ("remove"), each request through one
//     QXPBackupHelper;
//   - "qxp_backup_serializer", "qxp_backup_deserializer",
//     "qxp_restore_serializer", "qxp_restore_deserializer": the remote ends of
//     the agent-side parties of a backup or restore. Every stage arrives as a
//     request to the operator of the party's role; the stage-operator base
//     makes (or finds, for a transfer that carries its id) the local party
//     from the transfer kit under "talvane", and the party answers the
//     request itself. The base also checks who may send a stage and answers
//     an unknown stage with 3304.
#pragma once

#include "QXPBackupManagerLocal.h"

#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>

#include <string>

namespace QXP {

class QXPBackupMOperatorPrototype : public QXL::QXLOperatorAsyncPrototype {
public:
    QXPBackupMOperatorPrototype();
    ~QXPBackupMOperatorPrototype() override;

    // "list": every backup of the node's server, one element 1006 each; a
    // failure (no login, no backup tree, a tree that does not parse) answers
    // code 1 with the reason.
    void list(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    // "remove": VM id 1866 (400 "eid is absent"), backup id 1979 (400
    // "backup id is absent"); an empty success, or code 1 with the reason.
    void remove(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
};

// What the four stage operators share: parameters of the role's class, the
// local party of the role made through the transfer kit, kept parties given
// up when the operator stops.
template <class Params>
class QXPStageOperatorBase : public QXL::QXLHaulControlOperatorPrototype {
public:
    QXL::QXLHaulParamsSP newParams() override { return QXL::QXLHaulParamsSP(new Params()); }
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override
    {
        Params* p = dynamic_cast<Params*>(params.get());
        return p == nullptr || it == nullptr ? -1 : it->getObj(*p, 0);
    }
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override
    {
        const Params* p = dynamic_cast<const Params*>(params.get());
        return p == nullptr || it == nullptr ? -1 : it->putObj(*p, 0);
    }
    void disconnect(QXL::QXLAccesserSP accesser) override
    {
        releaseParties();
        QXL::QXLHaulControlOperatorPrototype::disconnect(accesser);
    }

protected:
    // The synchronous access a party of this operator works on: its command
    // is the stage request's, its progress goes to the requester.
    QXL::QXLAccessProviderSP partyAccess();
    // The answer of a stage that found no party of its role: code 1
    // "No <role> party for this stage"; the stage is not called.
    void noParty(QXL::QXLMessageIterator* out, const char* role) { addError(out, QXL::QXLErrors, 1, role); }
    // The SDK's wait times from the operator's configuration, when it has one.
    void readWaitTimes();
};

class QXPBackupSerializerOperator : public QXPStageOperatorBase<QXL::QXLBackupSerializerParams> {
public:
    QXPBackupSerializerOperator();
    ~QXPBackupSerializerOperator() override;

    QXL::QXLHaulPartySP createSerializer() override;
    QXPBackupSerializerSP getSerializer() const;
    int reconfigure() override;
    bool isLastStage(const std::string& stage) const override { return stage == "get_metadata"; }

    // "backup": options 1260 (400 "param required" when unreadable).
    void backup(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    // "get_metadata": answers 1134 and 1307 (written by the party).
    void getMetadata(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
};

class QXPBackupDeserializerOperator : public QXPStageOperatorBase<QXL::QXLBackupDeserializerParams> {
public:
    QXPBackupDeserializerOperator();
    ~QXPBackupDeserializerOperator() override;

    QXL::QXLHaulPartySP createSerializer() override;
    QXPBackupDeserializerSP getSerializer() const;
    // Also sets how long a backup waits for another one of its VM on this
    // node: "wait_backup_slot" of the operator's configuration (milliseconds).
    int reconfigure() override;
    bool isLastStage(const std::string& stage) const override { return stage == "cleanup_old_backups"; }

    // "put_metadata": 1134 and 1307, each left empty when absent.
    void putMetadata(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getSession(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);  // answers 1962
    void getPort(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);     // answers 1704
    void cleanupOldBackups(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getBackupType(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);  // answers 1007
};

class QXPRestoreSerializerOperator : public QXPStageOperatorBase<QXL::QXLRestoreSerializerParams> {
public:
    QXPRestoreSerializerOperator();
    ~QXPRestoreSerializerOperator() override;

    QXL::QXLHaulPartySP createSerializer() override;
    QXPRestoreSerializerSP getSerializer() const;
    int reconfigure() override;
    bool isLastStage(const std::string& stage) const override { return stage == "getPort"; }

    void getSession(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);  // answers 1962
    void getPort(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);     // answers 1704
};

class QXPRestoreDeserializerOperator : public QXPStageOperatorBase<QXL::QXLRestoreDeserializerParams> {
public:
    QXPRestoreDeserializerOperator();
    ~QXPRestoreDeserializerOperator() override;

    QXL::QXLHaulPartySP createSerializer() override;
    QXPRestoreDeserializerSP getSerializer() const;
    bool isLastStage(const std::string& stage) const override { return stage == "restore"; }

    // "restore": options 1260 (400 "param required" when unreadable).
    void restore(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
};

extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPBackupMOperatorPrototype;
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPBackupSerializerOperator;
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPBackupDeserializerOperator;
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPRestoreSerializerOperator;
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPRestoreDeserializerOperator;

}  // namespace QXP
