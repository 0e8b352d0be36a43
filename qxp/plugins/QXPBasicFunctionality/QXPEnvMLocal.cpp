#include "QXPEnvMLocal.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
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

QXPEnvMLocal::QXPEnvMLocal(QXL::QXLAccessProviderSP access) : QXL::QXLEnvMLocal(access) {}

QXPEnvMLocal::~QXPEnvMLocal() {}

QXPEnvMLocal* QXPEnvMLocal::setScreenshotUpdateTime(double seconds)
{
    m_screenshotUpdateTime = seconds;
    return this;
}

int QXPEnvMLocal::setThumbnailWidth(int pixels)
{
    m_thumbnailWidth = pixels;
    return pixels;
}

// Placeholders until the core operations are built: each answers -3.
namespace {
int notBuilt()
{
    QXL::setErrorMessage("Not available yet");
    return -3;
}
}  // namespace

int QXPEnvMLocal::getList(QXL::QXLEnvIDList*, const QXL::QXLEnvMListOptions&) { return notBuilt(); }
int QXPEnvMLocal::getInfo(const QXL::QXLEnvIDList&, QXL::QXLEnvList*, unsigned int) { return notBuilt(); }
int QXPEnvMLocal::getTemplateInfo(const QXL::QXLEnvIDList&, QXL::QXLEnvList*, unsigned int) { return notBuilt(); }
int QXPEnvMLocal::getInfo(const QXL::QXLEnvIDList&, QXL::QXLEnvList*, QXPServer::VmListGetter, unsigned int) { return notBuilt(); }
int QXPEnvMLocal::determineEnv(const QXL::QXLIPAddress&, QXL::QXLEID*) { return notBuilt(); }
int QXPEnvMLocal::refreshConfigs(const QXL::QXLEnvIDList&) { return notBuilt(); }
int QXPEnvMLocal::reg(QXL::QXLEnvSP*, const std::string&) { return notBuilt(); }
int QXPEnvMLocal::unreg(const QXL::QXLEID&) { return notBuilt(); }
int QXPEnvMLocal::installTools(const QXL::QXLEID&) { return notBuilt(); }
int QXPEnvMLocal::setUserPassword(const QXL::QXLEID&, const std::string&, const std::string&) { return notBuilt(); }
int QXPEnvMLocal::putPrivate(const QXL::QXLEID&, const std::string&, const std::string&) { return notBuilt(); }
int QXPEnvMLocal::getPrivate(const QXL::QXLEID&, const std::string&, std::string*) { return notBuilt(); }
int QXPEnvMLocal::createSnapshot(const QXL::QXLEID&, const std::string&, const std::string&) { return notBuilt(); }
int QXPEnvMLocal::deleteSnapshot(const QXL::QXLEID&, const QXL::QXLGUID&, bool) { return notBuilt(); }
int QXPEnvMLocal::switchToSnapshot(const QXL::QXLEID&, const QXL::QXLGUID&) { return notBuilt(); }
int QXPEnvMLocal::getSnapshotTree(const QXL::QXLEID&, std::string*) { return notBuilt(); }
int QXPEnvMLocal::changeSnapshotData(const QXL::QXLEID&, const QXL::QXLGUID&, const std::string&, const std::string&) { return notBuilt(); }
int QXPEnvMLocal::repair(const QXL::QXLEID&) { return -3; }
int QXPEnvMLocal::stop_repair(const QXL::QXLEID&) { return -3; }
int QXPEnvMLocal::resume(const QXL::QXLEID&) { return -3; }
int QXPEnvMLocal::set(const QXL::QXLEID&, const QXL::QXLGUID&, const char*, const std::set<std::string>&, const std::set<std::string>&) { return -3; }

int getEnvConfig(const QXL::QXLEID&, QXPEnvConfig&) { return notBuilt(); }

}  // namespace QXP
