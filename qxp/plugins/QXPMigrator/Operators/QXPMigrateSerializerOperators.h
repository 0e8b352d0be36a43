// The stage operators of a VM-to-VM migration, answering the stages an
// agent-side party sends to this node: "qxp_migrate_serializer" ("migrateVm2Vm",
// on the source node) and "qxp_migrate_deserializer" ("getSession", "getPort",
// on the destination node). Each stage runs on the local party of this node
// (registered under "talvane" by initQXPMigratorLocal); the stage operator
// base turns the party's command record into the reply.
#pragma once

#include "QXPMigrateSerializers.h"

#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLOpFactory.h>

namespace QXP {

// Reading and writing of the VM-to-VM haul parameters, shared by both operators.
struct QXPMigrateParamsIO {
    static QXL::QXLHaulParamsSP newParams();
    // -1 without reading or writing when params are not a VM-to-VM migration's.
    static int read(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params);
    static int write(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it);
};

class QXPMigrateSerializerOperator : public QXL::QXLHaulControlOperatorPrototype {
public:
    QXPMigrateSerializerOperator();
    ~QXPMigrateSerializerOperator() override;

    QXL::QXLHaulParamsSP newParams() override { return QXPMigrateParamsIO::newParams(); }
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override
    {
        return QXPMigrateParamsIO::read(it, params);
    }
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override
    {
        return QXPMigrateParamsIO::write(params, it);
    }
    // The local serializer of this node on a synchronous access of the operator.
    QXL::QXLHaulPartySP createSerializer() override;
    // The party of the current stage request (empty when it is not a serializer).
    boost::intrusive_ptr<QXPMigrateSerializerPrototype> getSerializer() const;

    // The SDK's wait times from the operator's configuration, then the base's.
    int reconfigure() override;
    // Releases the kept parties, then the base's stop.
    void disconnect(QXL::QXLAccesserSP accesser) override;

    // "migrateVm2Vm": element 1260, the options (400 "param required" when it
    // is absent or unreadable).
    void migrateVm2Vm(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
};

extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPMigrateSerializerOperator;

}  // namespace QXP

class QXPMigrateDeserializerOperator : public QXL::QXLHaulControlOperatorPrototype {
public:
    QXPMigrateDeserializerOperator();
    ~QXPMigrateDeserializerOperator() override;

    QXL::QXLHaulParamsSP newParams() override { return QXP::QXPMigrateParamsIO::newParams(); }
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override
    {
        return QXP::QXPMigrateParamsIO::read(it, params);
    }
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override
    {
        return QXP::QXPMigrateParamsIO::write(params, it);
    }
    // The local deserializer of this node on a synchronous access of the operator.
    QXL::QXLHaulPartySP createSerializer() override;
    boost::intrusive_ptr<QXP::QXPMigrateDeserializerPrototype> getSerializer() const;

    void disconnect(QXL::QXLAccesserSP accesser) override;

    // "getSession": the destination server's session id, Base64 under 1962.
    void getSession(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    // "getPort": the destination server's command port under 1704.
    void getPort(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
};

extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPMigrateDeserializerOperator;
