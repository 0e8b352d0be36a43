#include "QXPEnvMLocal.h"

#include "QXPSDK.h"

#include <QXL/QXLLog.h>

#include <memory>
#include <mutex>

namespace QXP {

namespace {

// Owns the local session and, from the session's first SDK handle on, one
// SDK count, so the SDK stays loaded for as long as the session can hold its
// handles: at process exit the SDK guards of the factories may go first.
struct LocalServerHolder {
    std::unique_ptr<QXPServer> server;
    bool holdsSdk = false;

    ~LocalServerHolder()
    {
        server.reset();
        if (holdsSdk)
            SDK.deinit();
    }
};

// The lock guards only the holder and the re-login; the session itself is
// thread-safe. The holder is built on first use, after the SDK and the log
// were started, so it goes before them at process exit.
std::mutex g_localServerMutex;

LocalServerHolder& localServerHolder()
{
    static LocalServerHolder holder;
    return holder;
}

}  // namespace

QXPServer& QXPEnvMLocal::localServer()
{
    std::lock_guard<std::mutex> lock(g_localServerMutex);
    LocalServerHolder& holder = localServerHolder();
    if (!holder.server)
        holder.server.reset(new QXPServer());
    QXPServer& server = *holder.server;
    if (!server.connectedLocal()) {
        // Without a started SDK there is nothing to connect with (its slots
        // may not even be bound yet); the session stays unconnected.
        if (!holder.holdsSdk && SDK.isLoaded()) {
            holder.holdsSdk = SDK.init() == 0;
            if (!holder.holdsSdk)
                SDK.deinit();  // a start that failed still took its count
        }
        if (holder.holdsSdk) {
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
    LocalServerHolder& holder = localServerHolder();
    if (holder.server)
        holder.server->release();
}

}  // namespace QXP
