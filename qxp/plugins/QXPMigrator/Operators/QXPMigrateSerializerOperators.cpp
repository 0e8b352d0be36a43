/*
 * Implements the node-side stage operators of a VM-to-VM migration. Each operator lists its stages
 * in a static method table and creates its local party from the haul kit over a synchronous access
 * on itself. On a stage request it casts the current party to the plug-in's prototype and calls
 * the matching method; when the party is missing, the reply carries error 1. The parties are
 * released when an accesser disconnects, before the base's own disconnect runs.
 */
#include "QXPMigrateSerializerOperators.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLMigrateV2VParams.h>
#include <QXL/QXLOpSync.h>

#include <memory>

namespace {

// This must match the key the local party factories are registered under in
// QXPMigrateSerializersLocal.cpp.
const char kPartyKey[] = "talvane";
// This is the element id under which the agent side writes the options.
const int ID_OPTIONS = 1260;

// Wraps the operator in a synchronous access with progress muting turned off, so the local party's
// progress goes through this operator.
boost::intrusive_ptr<QXL::QXLOpSyncAccessPrototype> syncAccess(QXL::QXLOperatorPrototype* op)
{
    boost::intrusive_ptr<QXL::QXLOpSyncAccessPrototype> access =
        QXL::QXLOpSyncAccessPrototype::createInstance(std::string(), QXL::QXLOperatorSP(op));
    access->muteProgress(false);
    return access;
}

QXL::QXLHaulControlFactory* haulKit() { return QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit(); }

// This is the reply to a stage whose current party is missing or is not of the expected prototype.
void noParty(QXL::QXLOperatorFunctionalPrototype& op, QXL::QXLMessageIterator* out)
{
    op.addError(out, QXL::QXLErrors, 1, "The migration party of this node is not available");
}

}  // namespace

namespace QXP {

QXL::QXLHaulParamsSP QXPMigrateParamsIO::newParams()
{
    // Returns a fresh VM-to-VM params object for the base to fill through deserializeParams.
    return QXL::QXLHaulParamsSP(new QXL::QXLMigrateV2VSerializerParams);
}

int QXPMigrateParamsIO::read(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    auto* p = dynamic_cast<QXL::QXLMigrateV2VSerializerParams*>(params.get());
    return p == nullptr || it == nullptr ? -1 : it->getObj(*p, 0);
}

int QXPMigrateParamsIO::write(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    auto* p = dynamic_cast<QXL::QXLMigrateV2VSerializerParams*>(params.get());
    return p == nullptr || it == nullptr ? -1 : it->putObj(*p, 0);
}

// ---- "qxp_migrate_serializer" ----

QXPMigrateSerializerOperator::QXPMigrateSerializerOperator()
{
    // The entry with an empty name ends the table that addMethods reads.
    static const QXLOpMethodEntry methods[] = {
        // Reads the VM's disks whole and then takes the VM away from this
        // node: it runs alone (QXL/QXLVmGate.h).
        {"migrateVm2Vm", method(&QXPMigrateSerializerOperator::migrateVm2Vm), 0, nullptr,
         {{}, {}, {QXL::QXLOpVm::replaces, QXL::QXLOpVm::kTransfer}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPMigrateSerializerOperator::~QXPMigrateSerializerOperator() {}

QXL::QXLHaulPartySP QXPMigrateSerializerOperator::createSerializer()
{
    // Each call makes a new synchronous access on this operator; getSerializer later finds the
    // resulting party as the current one.
    return haulKit()->getMigrateV2VSerializerLocal(syncAccess(this), kPartyKey);
}

boost::intrusive_ptr<QXPMigrateSerializerPrototype> QXPMigrateSerializerOperator::getSerializer() const
{
    // This is empty when there is no current party or the party is not a
    // QXPMigrateSerializerPrototype, because the failed dynamic_cast yields null.
    return boost::intrusive_ptr<QXPMigrateSerializerPrototype>(
        dynamic_cast<QXPMigrateSerializerPrototype*>(getCurrentParty().get()));
}

int QXPMigrateSerializerOperator::reconfigure()
{
    // Without a configuration the SDK's wait times stay as they were. The base's reconfigure runs
    // in either case, and its result is returned.
    if (const QXL::QXLConfigurationSP config = getConfiguration()) {
        std::unique_ptr<QXL::QXLMessageIterator> it(config->createIterator());
        SDK.initWaitTimes(*it);
    }
    return QXL::QXLHaulControlOperatorPrototype::reconfigure();
}

void QXPMigrateSerializerOperator::disconnect(QXL::QXLAccesserSP accesser)
{
    // The parties are released first and the base disconnect runs after, in that order.
    releaseParties();
    QXL::QXLHaulControlOperatorPrototype::disconnect(accesser);
}

void QXPMigrateSerializerOperator::migrateVm2Vm(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXPV2VMigrateOptions options;
    // When the options element is missing or unreadable, the reply is 400 and the party is never
    // called.
    if (in->getObj(options, ID_OPTIONS) != 0)
        return addError(out, QXL::QXLErrors, 400, "param required");
    boost::intrusive_ptr<QXPMigrateSerializerPrototype> party = getSerializer();
    if (!party)
        return noParty(*this, out);
    // The party's return code is not checked here, because the stage base turns the party's
    // outcome into the reply.
    party->migrateVm2Vm(options);
}

// This namespace-scope object registers "qxp_migrate_serializer" when it is constructed as the
// plug-in loads.
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPMigrateSerializerOperator =
    QXL::newOperatorFactory<QXPMigrateSerializerOperator, 10, 20, 4, true>("qxp_migrate_serializer", "", 0);

}  // namespace QXP

// ---- "qxp_migrate_deserializer" ----

QXPMigrateDeserializerOperator::QXPMigrateDeserializerOperator()
{
    static const QXLOpMethodEntry methods[] = {
        // The destination's stages touch no VM of that node.
        {"getSession", method(&QXPMigrateDeserializerOperator::getSession), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"getPort", method(&QXPMigrateDeserializerOperator::getPort), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPMigrateDeserializerOperator::~QXPMigrateDeserializerOperator() {}

QXL::QXLHaulPartySP QXPMigrateDeserializerOperator::createSerializer()
{
    return haulKit()->getMigrateV2VDeserializerLocal(syncAccess(this), kPartyKey);
}

boost::intrusive_ptr<QXP::QXPMigrateDeserializerPrototype> QXPMigrateDeserializerOperator::getSerializer() const
{
    return boost::intrusive_ptr<QXP::QXPMigrateDeserializerPrototype>(
        dynamic_cast<QXP::QXPMigrateDeserializerPrototype*>(getCurrentParty().get()));
}

void QXPMigrateDeserializerOperator::disconnect(QXL::QXLAccesserSP accesser)
{
    releaseParties();
    QXL::QXLHaulControlOperatorPrototype::disconnect(accesser);
}

// The input iterator is unused, because the stage takes no arguments.
void QXPMigrateDeserializerOperator::getSession(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    boost::intrusive_ptr<QXP::QXPMigrateDeserializerPrototype> party = getSerializer();
    if (!party)
        return noParty(*this, out);
    // Lives until the stage has written its answer.
    std::string session;
    party->getSession(&session);
}

void QXPMigrateDeserializerOperator::getPort(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    boost::intrusive_ptr<QXP::QXPMigrateDeserializerPrototype> party = getSerializer();
    if (!party)
        return noParty(*this, out);
    // The port starts at -1 so that it never holds a stale value; the local party also resets it
    // before any early return.
    int port = -1;
    party->getPort(&port);
}

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPMigrateDeserializerOperator =
    QXL::newOperatorFactory<QXPMigrateDeserializerOperator, 10, 20, 4, true>("qxp_migrate_deserializer", "", 0);
