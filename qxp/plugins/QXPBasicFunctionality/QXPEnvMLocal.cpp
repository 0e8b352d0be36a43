#include "QXPEnvMLocal.h"

#include "QXPSDK.h"

#include <QXL/QXLLog.h>

#include <memory>
#include <mutex>

namespace QXP {

namespace {

// Built when the library is loaded. The lock guards only the holder and the
// re-login; the session itself is thread-safe.
std::mutex g_localServerMutex;
std::unique_ptr<QXPServer> g_localServer;

}  // namespace

QXPServer& QXPEnvMLocal::localServer()
{
    std::lock_guard<std::mutex> lock(g_localServerMutex);
    if (!g_localServer)
        g_localServer.reset(new QXPServer());
    QXPServer& server = *g_localServer;
    if (!server.connectedLocal()) {
        // Without a started SDK there is nothing to connect with (its slots
        // may not even be bound yet); the session stays unconnected.
        if (SDK.isLoaded()) {
            server.create();
            server.loginLocal();
        }
        if (!server.connectedLocal())
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Couldn't connect to Talvane Server");
    }
    return server;
}

void QXPEnvMLocal::releaseLocalServer()
{
    std::lock_guard<std::mutex> lock(g_localServerMutex);
    if (g_localServer)
        g_localServer->release();
}

}  // namespace QXP
