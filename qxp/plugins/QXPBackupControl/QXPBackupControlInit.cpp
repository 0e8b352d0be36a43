// Entry of the backup control plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it. The first load of the
// process registers the backup control (under "talvane"), the restore control
// (under "talvane" and "talvaneLinux") and the four agent parties (under
// "talvane") with the transfer kit; the last unload takes them away again.
#include "QXPBackupControl.h"

#include <QXPFunctionality/QXPFunctionalityAgent.h>

#include <QXL/QXLInstanceCounter.h>
#include <QXL/QXLLog.h>

namespace {

QXL::QXLInstanceCounter g_instances;

typedef QXL::QXLHaulControlFactory Kit;

}  // namespace

extern "C" int initQXLPlugIn()
{
    using namespace QXP;
    QXL::QXLInstanceCounter::Scope scope(g_instances);
    // Each call's Scope lives until it returns, so it covers both the count check and every
    // registration below it; a true result from registerInstance means an earlier load is still
    // counted and the factories are already in the kit.
    if (g_instances.registerInstance())
        return 0;
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_DEBUG, "[%s] Initializing Talvane Server Backup controls.", "initQXLPlugIn");
    Kit* kit = QXL::QXLFunctionality<Kit>::kit();
    typedef QXL::QXLHaulControlSP Control;
    // The backup control goes under "talvane" only, while the same QXPRestoreControl factory is
    // registered under both "talvane" and "talvaneLinux", so a restore requested under either key
    // gets the same control.
    kit->getBackupControlMultiplexer()->registerLocalFactory(QXL::makeLocalFactory<Control, QXPBackupControl>(),
                                                             QXPBackupControlKey);
    kit->getRestoreControlMultiplexer()->registerLocalFactory(QXL::makeLocalFactory<Control, QXPRestoreControl>(),
                                                              QXPBackupControlKey);
    kit->getRestoreControlMultiplexer()->registerLocalFactory(QXL::makeLocalFactory<Control, QXPRestoreControl>(),
                                                              QXPBackupControlLinuxKey);
    // The agent factories build the parties that forward each stage to the stage operator on
    // another node; all four share the one key.
    kit->getBackupSerializerMultiplexer()->registerAgentFactory(
        QXL::makeAgentFactory<QXL::QXLHaulSerializerSP, QXPBackupSerializerAgent>(), QXPBackupControlKey);
    kit->getBackupDeserializerMultiplexer()->registerAgentFactory(
        QXL::makeAgentFactory<QXL::QXLHaulDeserializerSP, QXPBackupDeserializerAgent>(), QXPBackupControlKey);
    kit->getRestoreSerializerMultiplexer()->registerAgentFactory(
        QXL::makeAgentFactory<QXL::QXLHaulSerializerSP, QXPRestoreSerializerAgent>(), QXPBackupControlKey);
    kit->getRestoreDeserializerMultiplexer()->registerAgentFactory(
        QXL::makeAgentFactory<QXL::QXLHaulDeserializerSP, QXPRestoreDeserializerAgent>(), QXPBackupControlKey);
    // The functionality agent is started only after every factory is in place, and finiQXLPlugIn
    // stops it before removing any, the reverse order.
    initQXPFunctionalityAgent();
    return 0;
}

extern "C" int finiQXLPlugIn()
{
    using namespace QXP;
    QXL::QXLInstanceCounter::Scope scope(g_instances);
    // A true result means other loads are still counted, so the factories stay registered for
    // them.
    if (g_instances.unregisterInstance())
        return 0;
    QXL_LOG(kBackupControlComponent).put(QXL::LOG_DEBUG, "[%s] Finalizing Talvane Server Backup controls.", "finiQXLPlugIn");
    finiQXPFunctionalityAgent();
    Kit* kit = QXL::QXLFunctionality<Kit>::kit();
    // Each key registered in initQXLPlugIn is removed here, including both keys of the restore
    // control.
    kit->getBackupControlMultiplexer()->unregisterLocalFactory(QXPBackupControlKey);
    kit->getRestoreControlMultiplexer()->unregisterLocalFactory(QXPBackupControlKey);
    kit->getRestoreControlMultiplexer()->unregisterLocalFactory(QXPBackupControlLinuxKey);
    kit->getBackupSerializerMultiplexer()->unregisterAgentFactory(QXPBackupControlKey);
    kit->getBackupDeserializerMultiplexer()->unregisterAgentFactory(QXPBackupControlKey);
    kit->getRestoreSerializerMultiplexer()->unregisterAgentFactory(QXPBackupControlKey);
    kit->getRestoreDeserializerMultiplexer()->unregisterAgentFactory(QXPBackupControlKey);
    return 0;
}
