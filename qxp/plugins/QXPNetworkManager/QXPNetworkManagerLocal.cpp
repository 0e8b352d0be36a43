/*
 * Registers the local network manager's factories under kFactoryKey in the framework kit's network
 * multiplexer and the plug-in kit's QXP multiplexer, and removes them again. g_registered makes a
 * repeated init or fini return 0 without acting.
 */
#include "QXPNetworkManagerLocal.h"

#include "QXPBasicFunctionalityLocal.h"
#include "QXPNetworkMLocal.h"
#include "QXPSdkLocalFactory.h"

#include <QXPFunctionality/QXPLibFunctionality.h>

#include <QXL/QXLFunctional.h>

using namespace QXP;

namespace {

// Set only after both registrations and cleared only after both unregistrations.
bool g_registered = false;

}  // namespace

extern "C" int initQXPNetworkManagerLocal()
{
    if (g_registered)
        return 0;
    QXL::QXLLibFunctionality::kit()->getNetworkMMultiplexer()->registerLocalFactory(
        QXL::QXLFunctionalMultiplexer<QXL::QXLNetworkMSP>::LocalFactorySP(
            new QXPSdkLocalFactory<QXL::QXLNetworkMSP, QXPNetworkMLocal>()),
        kFactoryKey);
    QXPLibFunctionality::kit()->getQXPNetworkMMultiplexer()->registerLocalFactory(
        QXL::QXLFunctionalMultiplexer<QXPNetworkMSP>::LocalFactorySP(
            new QXL::QXLFunctionalFactoryLocalImpl<QXPNetworkMSP, QXPNetworkMLocal>()),
        kFactoryKey);
    g_registered = true;
    return 0;
}

extern "C" int finiQXPNetworkManagerLocal()
{
    if (!g_registered)
        return 0;
    QXL::QXLLibFunctionality::kit()->getNetworkMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    QXPLibFunctionality::kit()->getQXPNetworkMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    g_registered = false;
    return 0;
}
