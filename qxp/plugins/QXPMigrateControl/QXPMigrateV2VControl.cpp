/*
 * Implements the agent-side control of a VM-to-VM migration and its two agent parties. The control
 * reaches the source and destination nodes through reach. process then asks the destination party
 * for a session id and command port, has the source party send the VM with those written into the
 * options, and may start the VM on the destination afterwards. Each agent party turns one stage
 * into one request to its node's stage operator. Both parties write and read the migration
 * parameters as one object at element 0, through the shared helpers below.
 */
#include "QXPMigrateV2VControl.h"

#include <QXPFunctionality/QXPEnvMAgent.h>

#include <QXL/QXLEnvMOperatorCommon.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>

namespace QXP {

namespace {

// Element ids of the stage arguments and answers. They must match the ids the receiving operators
// and local parties use; the stage operator reads the options under 1260 too.
const int ID_OPTIONS = 1260;
const int ID_SESSION = 1962;
const int ID_PORT = 1704;

QXL::QXLHaulControlFactory* kit() { return QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit(); }

// The parameters of both parties are the migration's: the VM and the options.
int writeV2VParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    // A failed cast or a null iterator gives -1 instead of a throw, so parameters of another haul
    // kind fail serialization without the message being touched.
    auto* p = dynamic_cast<QXL::QXLMigrateV2VSerializerParams*>(params.get());
    return p == nullptr || it == nullptr ? -1 : it->putObj(*p, 0);
}

int readV2VParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    // This mirrors writeV2VParams: it fills the given params object in place from element 0, so
    // the caller must pass an object that already is of the VM-to-VM kind.
    auto* p = dynamic_cast<QXL::QXLMigrateV2VSerializerParams*>(params.get());
    return p == nullptr || it == nullptr ? -1 : it->getObj(*p, 0);
}

}  // namespace

// This is the same key the local parties and the stage operators are registered under. The haul
// kit looks up the agent parties by it, so all three places must agree.
const char* const QXPMigrateControlKey = "talvane";

// ---- control ----

QXPMigrateControl::QXPMigrateControl(QXL::QXLAccessProviderSP access) : QXL::QXLMigrateV2VControl(access) {}

QXPMigrateControl::~QXPMigrateControl() {}

bool QXPMigrateControl::reach(QXL::QXLConnectionInfoSP connection, QXL::QXLEID& node, QXL::QXLAccessProviderSP& access,
                              const char* unnamed)
{
    // An access that is already set short-circuits the call: later calls reuse the stored node and
    // access without connecting again.
    if (access)
        return true;
    if (!connection || connection->address.empty()) {
        QXL::setErrorMessage("%s", unnamed);
        return false;
    }
    // getServerAccess fills node and possibly access. Its error text is copied before
    // setErrorMessage overwrites it, then wrapped with the address, as in "Can't connect to host1:
    // <reason>".
    if (getServerAccess(connection, node, access, getProgressHandler()) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("Can't connect to %s: %s", QXL::shownText(connection->address).c_str(), why.c_str());
        return false;
    }
    // When the connection step leaves access empty, the control's own getAccess() is used.
    if (!access)
        access = getAccess();
    return true;
}

QXL::QXLHaulSerializerSP QXPMigrateControl::createSerializer()
{
    if (!reach(getSourceConnection(), m_sourceNode, m_sourceAccess, "Source is not specified"))
        return QXL::QXLHaulSerializerSP();
    return kit()->getMigrateV2VSerializerAgent(m_sourceNode, m_sourceAccess, QXPMigrateControlKey);
}

// The destination node and access stored here are used again by process to start the VM, so the
// destination party must have been created before process runs.
QXL::QXLHaulDeserializerSP QXPMigrateControl::createDeserializer()
{
    if (!reach(getDestinationConnection(), m_destinationNode, m_destinationAccess, "Destination is not specified"))
        return QXL::QXLHaulDeserializerSP();
    return kit()->getMigrateV2VDeserializerAgent(m_destinationNode, m_destinationAccess, QXPMigrateControlKey);
}

int QXPMigrateControl::process()
{
    // The destination names where the VM goes and is in every log line: a
    // control without one has nothing to do.
    QXL::QXLConnectionInfoSP destination = getDestinationConnection();
    if (!destination || destination->address.empty()) {
        QXL::setErrorMessage("Destination is not specified");
        return -1;
    }
    // This is a reference into the connection object that destination holds, which stays alive
    // until process returns.
    const std::string& to = destination->address;
    auto* serializer = dynamic_cast<QXPMigrateSerializerPrototype*>(getSerializer().get());
    auto* deserializer = dynamic_cast<QXPMigrateDeserializerPrototype*>(getDeserializer().get());
    // A party that is missing or of another type is reported as a failure to connect to the
    // destination, whichever side it was.
    if (serializer == nullptr || deserializer == nullptr) {
        QXL::setErrorMessage("Can't connect to %s", QXL::shownText(to).c_str());
        return -1;
    }
    // The parameters come from the serializer side, and only the VM-to-VM kind carries the EID and
    // the options used below.
    const boost::shared_ptr<QXL::QXLMigrateV2VSerializerParams> params =
        boost::dynamic_pointer_cast<QXL::QXLMigrateV2VSerializerParams>(getSerializer()->getParams());
    if (!params) {
        QXL::setErrorMessage("Invalid transfer parameters");
        return -1;
    }
    const std::string eid = params->eid.toString();

    const int timeout = getContextLocal()->getTimeout();
    QXL_LOG(kMigrateControlComponent).put(QXL::LOG_INFO, "Starting VM migration; EID=%s, to='%s' timeout=%d", eid.c_str(),
                                          QXL::shownText(to).c_str(), timeout);

    // No options given: the framework part stays not given (mode and flags
    // take the serializer's defaults).
    QXPV2VMigrateOptions options;
    if (params->options)
        options.assignBase(*params->options);
    // The destination host, session id and port overwrite whatever the given options held, so the
    // source always sends to the node this control reached. A failing getSession or getPort
    // returns -1 and leaves the agent's error text as it is.
    options.host = to;
    if (deserializer->getSession(&options.sessionId) != 0)
        return -1;
    if (deserializer->getPort(&options.port) != 0)
        return -1;

    serializer->sync(getProgressHandler(), std::string());
    // On failure the stage's error text is copied for the log line and stays set as the caller's
    // message when -1 is returned.
    if (serializer->migrateVm2Vm(options) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL_LOG(kMigrateControlComponent).put(QXL::LOG_ERROR, "Failed to migrate VM; EID=%s, to='%s': %s", eid.c_str(),
                                              QXL::shownText(to).c_str(),
                                              why.c_str());
        return -1;
    }

    int result = 0;
    // An unspecified flag2 counts as false. For example, mode 1 with flag2 unspecified starts the
    // VM, while mode 1 with flag2 true, or mode 2, skips the start and returns 0.
    const bool second = options.flag2.isSpecified() && options.flag2.get();
    if (!second && options.mode.get() == 1) {
        QXPEnvMAgent manager(m_destinationNode, m_destinationAccess);
        manager.sync(getProgressHandler(), std::string());
        // Only a positive timeout is passed on, together with the context's timeout flag; 0 or
        // less leaves the manager's default in place.
        if (timeout > 0)
            manager.timeout(timeout, getContextLocal()->getTimeoutFlag());
        // The VM lives on the destination now, whatever the start answers:
        // its failure (a read on the destination included) never reads as
        // a VM that is not there. The start's code stays; its text says what
        // failed, without the kind the code names ("This operation is
        // prohibited for this Environment" of a lookup that failed there).
        result = manager.start(params->eid);
        // After a failed start, result keeps the start's nonzero code, so process returns that
        // code rather than -1. The finished line below is still logged.
        if (result != 0) {
            const std::string why = QXL::envMFailureReason(result, QXL::getErrorMessage());
            QXL::setErrorMessage("The virtual machine has been moved to '%s' but could not be started there: %s",
                                 QXL::shownText(to).c_str(), why.c_str());
            QXL_LOG(kMigrateControlComponent).put(QXL::LOG_ERROR, "Moved VM not started; EID=%s, to='%s': %s", eid.c_str(),
                                                  QXL::shownText(to).c_str(), why.c_str());
        }
    }
    QXL_LOG(kMigrateControlComponent).put(QXL::LOG_INFO, "Finished migrating VM; EID=%s, to='%s'", eid.c_str(),
                                          QXL::shownText(to).c_str());
    return result;
}

// ---- agents ----

const char* const QXPMigrateSerializerAgent::TARGET = "qxp_migrate_serializer";
const char* const QXPMigrateDeserializerAgent::TARGET = "qxp_migrate_deserializer";

// The agent is bound to the source node and access, and each stage call goes to the operator named
// by TARGET on that node.
QXPMigrateSerializerAgent::QXPMigrateSerializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseAgentPrototype(node, access, TARGET, 0)
{
}

QXPMigrateSerializerAgent::~QXPMigrateSerializerAgent() {}

int QXPMigrateSerializerAgent::migrateVm2Vm(const QXPV2VMigrateOptions& options)
{
    // The options travel as one complex object, and the result is the code of the remote stage.
    return callStageWithComplexParameterIn("migrateVm2Vm", options, ID_OPTIONS);
}

int QXPMigrateSerializerAgent::serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    return writeV2VParams(params, it);
}

int QXPMigrateSerializerAgent::deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    return readV2VParams(it, params);
}

QXPMigrateDeserializerAgent::QXPMigrateDeserializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseAgentPrototype(node, access, TARGET, 0)
{
}

QXPMigrateDeserializerAgent::~QXPMigrateDeserializerAgent() {}

int QXPMigrateDeserializerAgent::getSession(std::string* session)
{
    // The answer arrives Base64-coded under ID_SESSION and is decoded into *session.
    return callStageWithSimpleParameterOutBase64("getSession", session, ID_SESSION);
}

int QXPMigrateDeserializerAgent::getPort(int* port)
{
    // The port is read as a plain integer from element ID_PORT of the answer.
    return callStageWithSimpleParameterOut("getPort", port, ID_PORT);
}

int QXPMigrateDeserializerAgent::serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it)
{
    return writeV2VParams(params, it);
}

int QXPMigrateDeserializerAgent::deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params)
{
    return readV2VParams(it, params);
}

}  // namespace QXP
