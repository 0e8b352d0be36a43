#include "QXPEnvMLocal.h"

#include "QXPSDK.h"

#include <QXL/QXLLog.h>

#include <memory>
#include <mutex>

namespace QXP {

namespace {

// Owns the local session. At process exit the SDK-guarded factories may have
// stopped the SDK before this holder goes; a session whose SDK is gone cannot
// free its handles, so it is then left to the process's end.
struct LocalServerHolder {
    std::unique_ptr<QXPServer> server;
    ~LocalServerHolder()
    {
        if (!SDK.isLoaded())
            (void)server.release();
    }
};

// Built when the library is loaded. The lock guards only the holder and the
// re-login; the session itself is thread-safe.
std::mutex g_localServerMutex;
LocalServerHolder g_localServer;

}  // namespace

QXPServer& QXPEnvMLocal::localServer()
{
    std::lock_guard<std::mutex> lock(g_localServerMutex);
    if (!g_localServer.server)
        g_localServer.server.reset(new QXPServer());
    QXPServer& server = *g_localServer.server;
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
    if (g_localServer.server)
        g_localServer.server->release();
}

}  // namespace QXP
