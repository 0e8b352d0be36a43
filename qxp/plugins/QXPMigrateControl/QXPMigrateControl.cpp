// Entry of the migrate control plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it. The first load of the
// process registers the VM-to-VM control and its two agent parties with the
// haul kit under "talvane"; the last unload takes them away again.
#include "QXPMigrateV2VControl.h"

#include <QXL/QXLInstanceCounter.h>
#include <QXL/QXLLog.h>

namespace {

QXL::QXLInstanceCounter g_instances;

}  // namespace

extern "C" int initQXLPlugIn()
{
    using namespace QXP;
    QXL::QXLInstanceCounter::Scope scope(g_instances);
    if (g_instances.registerInstance())
        return 0;
    QXL_LOG(kMigrateControlComponent).put(QXL::LOG_DEBUG, "[%s] Initializing Talvane Server Migrate controls.", "initQXLPlugIn");
    QXL::QXLHaulControlFactory* haul = QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit();
    haul->getMigrateV2VControlMultiplexer()->registerLocalFactory(
        QXL::makeLocalFactory<QXL::QXLHaulControlSP, QXPMigrateControl>(), QXPMigrateControlKey);
    haul->getMigrateV2VSerializerMultiplexer()->registerAgentFactory(
        QXL::makeAgentFactory<QXL::QXLHaulSerializerSP, QXPMigrateSerializerAgent>(), QXPMigrateControlKey);
    haul->getMigrateV2VDeserializerMultiplexer()->registerAgentFactory(
        QXL::makeAgentFactory<QXL::QXLHaulDeserializerSP, QXPMigrateDeserializerAgent>(), QXPMigrateControlKey);
    return 0;
}

extern "C" int finiQXLPlugIn()
{
    using namespace QXP;
    QXL::QXLInstanceCounter::Scope scope(g_instances);
    if (g_instances.unregisterInstance())
        return 0;
    QXL_LOG(kMigrateControlComponent).put(QXL::LOG_DEBUG, "[%s] Finalizing Talvane Server Migrate controls.", "finiQXLPlugIn");
    QXL::QXLHaulControlFactory* haul = QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit();
    haul->getMigrateV2VControlMultiplexer()->unregisterLocalFactory(QXPMigrateControlKey);
    haul->getMigrateV2VSerializerMultiplexer()->unregisterAgentFactory(QXPMigrateControlKey);
    haul->getMigrateV2VDeserializerMultiplexer()->unregisterAgentFactory(QXPMigrateControlKey);
    return 0;
}
