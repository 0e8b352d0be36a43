/*
 * Implements the local parties of a VM-to-VM migration and the library entries that register them.
 * The source party checks the haul parameters and the destination, then finds the VM on the local
 * server. It stops the VM first when no mode is chosen and the VM is running, then asks the VM to
 * migrate with flags derived from the mode. The destination party reads its server's session id
 * and command port and writes each as the stage answer. Each stage that passes beginStage finishes
 * through endStage or endStageWithAnswer.
 */
#include "QXPMigrateSerializersLocal.h"

#include "QXPEnvMLocal.h"
#include "QXPLocalEndpoint.h"
#include "QXPMigratorLocal.h"
#include "QXPSDK.h"
#include "QXPSdkLocalFactory.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriterTemplates.h>

namespace QXP {

namespace {

// This key is shared with the control plug-in and the stage operators.
const char kFactoryKey[] = "talvane";
// What the log shows in place of the destination's session id.
const char kMasked[] = "********";

// This flag makes a repeated init or fini a no-op that returns 0.
bool g_registered = false;

}  // namespace

// ---- source node ----

QXPMigrateSerializerLocalPrototype::QXPMigrateSerializerLocalPrototype(QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseLocalPrototype(access)
{
}

QXPMigrateSerializerLocalPrototype::~QXPMigrateSerializerLocalPrototype() {}

boost::shared_ptr<QXL::QXLMigrateV2VSerializerParams> QXPMigrateSerializerLocalPrototype::params()
{
    return boost::dynamic_pointer_cast<QXL::QXLMigrateV2VSerializerParams>(getParams());
}

// Modes 2 and 4 select their own flag sets, and any other or unspecified mode selects
// FLAGS_DEFAULT; second adds FLAG_SECOND. For example, mode 4 with second set gives FLAGS_MODE_4 +
// FLAG_SECOND, and mode 3 gives FLAGS_DEFAULT.
unsigned QXPMigrateSerializerLocalPrototype::flagsFor(const QXL::QXLOptionalProperty<int>& mode, bool second)
{
    unsigned flags = FLAGS_DEFAULT;
    if (mode.isSpecified() && mode.get() == 2)
        flags = FLAGS_MODE_2;
    else if (mode.isSpecified() && mode.get() == 4)
        flags = FLAGS_MODE_4;
    return second ? flags + FLAG_SECOND : flags;
}

int QXPMigrateSerializerLocalPrototype::migrateVm2Vm(const QXPV2VMigrateOptions& options)
{
    int result;
    // When beginStage refuses, its result is returned at once and endStage is not called.
    if (!beginStage(SDK, RESULT_FAILED, result))
        return result;
    const boost::shared_ptr<QXL::QXLMigrateV2VSerializerParams> haul = params();
    if (!haul) {
        QXL::setErrorMessage("Invalid transfer parameters");
        return endStage(RESULT_FAILED);
    }
    // The host must be non-empty and the port between 1 and 65535. For example, port 0 or port
    // 70000 fails here, before the VM is looked up.
    if (options.host.empty() || options.port < 1 || options.port > 65535) {
        QXL::setErrorMessage("Invalid destination of the migration: host '%s', port %d",
                             QXL::shownText(options.host).c_str(),
                             options.port);
        return endStage(RESULT_FAILED);
    }
    const QXL::QXLEID& eid = haul->eid;
    const std::string id = eid.toString();
    // The session id is a credential to the destination server: never logged.
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "[%s] migrate EID=%s, session uuid=%s, port=%d", "migrateVm2Vm",
                               id.c_str(), kMasked, options.port);
    QXPVirtualMachineSP vm;
    // A lookup error or a missing VM ends the stage as failed.
    if (QXPEnvMLocal::localServer().findVM(eid, vm) < 0 || !vm)
        return endStage(RESULT_FAILED);
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "[%s] migrate EID=%s, session uuid=%s, port=%d", "migrateVm2Vm",
                               id.c_str(), kMasked, options.port);

    const bool second = options.flag2.isSpecified() && options.flag2.get();
    // These flags leave out the second flag and serve only to decide whether the VM is stopped
    // first. The migrate call below computes the flags again with the second flag included.
    const unsigned modeFlags = flagsFor(options.mode, false);
    // Without a mode a running VM is stopped first: a state that does not
    // read moves nothing.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    // The state is read only in the default mode. In other modes it stays value-initialized, and
    // the running check below needs the default mode as well.
    if (modeFlags == FLAGS_DEFAULT && vm->readState(&state) < 0)
        return endStage(RESULT_FAILED);
    if (state == VMS_RUNNING && modeFlags == FLAGS_DEFAULT) {
        QXPEnvMLocal manager(access());
        if (manager.sync(getProgressHandler(), std::string())->stop(eid, false) != 0)
            return endStage(RESULT_FAILED);
    }
    const TVL_RESULT migrated = vm->migrate(options.host, options.port, options.sessionId, std::string(),
                                            flagsFor(options.mode, second), true, this);
    // Only a negative migrate result fails the stage; zero or any positive value ends the stage
    // with 0.
    return endStage(migrated < 0 ? RESULT_FAILED : 0);
}

// ---- destination node ----

QXPMigrateDeserializerLocalPrototype::QXPMigrateDeserializerLocalPrototype(QXL::QXLAccessProviderSP access)
    : QXL::QXLHaulSerializerBaseLocalPrototype(access)
{
}

QXPMigrateDeserializerLocalPrototype::~QXPMigrateDeserializerLocalPrototype() {}

int QXPMigrateDeserializerLocalPrototype::getSession(std::string* session)
{
    int result;
    if (!beginStage(SDK, -1, result))
        return result;
    if (localSessionId(QXPEnvMLocal::localServer(), session) != 0)
        return endStage(-1);
    // The session id is answered Base64-coded under ELEMENT_SESSION, which the agent's getSession
    // decodes.
    return endStageWithAnswer(QXL::newQXLWriterData(*session, QXL::QXLWriterStringBase64(), ELEMENT_SESSION));
}

int QXPMigrateDeserializerLocalPrototype::getPort(int* port)
{
    // *port is reset before beginStage, so a caller sees -1 after any failure that returns before
    // the port is read.
    if (port != nullptr)
        *port = -1;
    int result;
    if (!beginStage(SDK, -1, result))
        return result;
    if (localCommandPort(QXPEnvMLocal::localServer(), port) != 0)
        return endStage(-1);
    // The port is answered as a plain integer under ELEMENT_PORT.
    return endStageWithAnswer(QXL::newQXLWriterData(*port, QXL::QXLWriterInt(), ELEMENT_PORT));
}

}  // namespace QXP

// ---- library entries ----

extern "C" int initQXPMigratorLocal()
{
    using namespace QXP;
    if (g_registered)
        return 0;
    typedef boost::shared_ptr<QXL::QXLMigrator> MigratorSP;
    // Three factories are registered under one key: the migrator functionality, the source party
    // and the destination party.
    QXL::QXLLibFunctionality::kit()->getMigratorMultiplexer()->registerLocalFactory(
        boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<MigratorSP>>(
            new QXPSdkLocalFactory<MigratorSP, QXPMigratorLocal>()),
        kFactoryKey);
    QXL::QXLHaulControlFactory* haul = QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit();
    haul->getMigrateV2VSerializerMultiplexer()->registerLocalFactory(
        boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<QXL::QXLHaulSerializerSP>>(
            new QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulSerializerSP, QXPMigrateSerializerLocalPrototype>()),
        kFactoryKey);
    haul->getMigrateV2VDeserializerMultiplexer()->registerLocalFactory(
        boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<QXL::QXLHaulDeserializerSP>>(
            new QXL::QXLFunctionalFactoryLocalImpl<QXL::QXLHaulDeserializerSP,
                                                   QXPMigrateDeserializerLocalPrototype>()),
        kFactoryKey);
    g_registered = true;
    return 0;
}

extern "C" int finiQXPMigratorLocal()
{
    using namespace QXP;
    if (!g_registered)
        return 0;
    // Removes the same three registrations in the same order and clears the flag, so a later init
    // registers them again.
    QXL::QXLLibFunctionality::kit()->getMigratorMultiplexer()->unregisterLocalFactory(kFactoryKey);
    QXL::QXLHaulControlFactory* haul = QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit();
    haul->getMigrateV2VSerializerMultiplexer()->unregisterLocalFactory(kFactoryKey);
    haul->getMigrateV2VDeserializerMultiplexer()->unregisterLocalFactory(kFactoryKey);
    g_registered = false;
    return 0;
}
