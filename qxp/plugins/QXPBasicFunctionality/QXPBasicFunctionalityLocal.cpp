#include "QXPBasicFunctionalityLocal.h"

#include "QXPAuthMVELocal.h"
#include "QXPComputerMLocal.h"
#include "QXPEnvMLocal.h"
#include "QXPProcessMonitorLocal.h"
#include "QXPSDK.h"
#include "QXPSdkLocalFactory.h"

#include <QXPFunctionality/QXPComputerM.h>
#include <QXPFunctionality/QXPLibFunctionality.h>
#include <QXPFunctionality/QXPProcessMonitor.h>

#include <QXL/QXLAuthMBase.h>
#include <QXL/QXLFunctional.h>

namespace QXP {

const char* const kFactoryKey = "talvane";

namespace {

bool g_registered = false;

QXL::QXLLibFunctionality* frameworkKit() { return QXL::QXLLibFunctionality::kit(); }
QXPLibFunctionality* pluginKit() { return QXPLibFunctionality::kit(); }

// Hands a new factory to the multiplexer, which keeps the only reference; a
// taken key keeps the earlier factory.
template <class Factory, class I>
void registerFactory(QXL::QXLFunctionalMultiplexer<I>* multiplexer)
{
    typename QXL::QXLFunctionalMultiplexer<I>::LocalFactorySP factory(new Factory());
    multiplexer->registerLocalFactory(factory, kFactoryKey);
}

}  // namespace

}  // namespace QXP

using namespace QXP;

extern "C" int initQXPBasicFunctionalityLocal()
{
    if (g_registered)
        return 0;

    registerFactory<QXPSdkLocalFactory<QXL::QXLEnvMSP, QXPEnvMLocal>>(frameworkKit()->getEnvMMultiplexer());
    registerFactory<QXPSdkLocalFactory<QXL::QXLComputerMSP, QXPComputerMLocal>>(
        frameworkKit()->getComputerMMultiplexer());
    // The plug-in kit's computer manager and process monitor start the SDK as
    // the framework kit's factories do, so the first request after start-up
    // finds it; without an SDK they answer their own failure.
    registerFactory<QXPSdkStartingLocalFactory<QXPComputerMSP, QXPComputerMLocal>>(
        pluginKit()->getQXPComputerMMultiplexer());
    registerFactory<QXPSdkStartingLocalFactory<boost::shared_ptr<QXPProcessMonitor>, QXPProcessMonitorLocal>>(
        pluginKit()->getQXPProcessMonitorMultiplexer());
    registerFactory<QXL::QXLFunctionalFactoryLocalImpl<QXPEnvMSP, QXPEnvMLocal>>(pluginKit()->getQXPEnvMMultiplexer());

    boost::shared_ptr<QXL::QXLAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<QXPAuthMVELocal>> auth(
        new QXL::QXLAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<QXPAuthMVELocal>());
    QXL::QXLAuthMBaseLocalFactory::getInstance().registerFactory(QXPAuthMVELocal::realmType, auth);

    g_registered = true;
    return 0;
}

extern "C" int finiQXPBasicFunctionalityLocal()
{
    if (!g_registered)
        return 0;

    frameworkKit()->getEnvMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    frameworkKit()->getComputerMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    pluginKit()->getQXPComputerMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    pluginKit()->getQXPProcessMonitorMultiplexer()->unregisterLocalFactory(kFactoryKey);
    pluginKit()->getQXPEnvMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    QXL::QXLAuthMBaseLocalFactory::getInstance().unregisterFactory(QXPAuthMVELocal::realmType);

    if (SDK.isLoaded()) {
        // Releasing needs no server: a session that is not there is not
        // opened only to be dropped.
        QXPEnvMLocal::releaseLocalServer();
        SDK.deinit();
    }

    g_registered = false;
    return 0;
}
