#include "QXPEnvMLocal.h"

#include "QXPSDK.h"

#include <QXL/QXLDebug.h>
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

// Placeholders until the reading of VMs is in: each answers -3.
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
int QXPEnvMLocal::reg(QXL::QXLEnvSP*, const std::string&) { return notBuilt(); }
int getEnvConfig(const QXL::QXLEID&, QXPEnvConfig&) { return notBuilt(); }

int QXPEnvMLocal::refreshConfigs(const QXL::QXLEnvIDList& ids)
{
    QXPVirtualMachinesList vms;
    if (localServer().getVMObjects(vms, ids) < 0)
        return -6;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Found %zu VMs to refresh", vms.size());
    for (const QXPVirtualMachineSP& vm : vms)
        if (vm->refreshConfig() < 0)
            return -6;  // the VMs after it stay as they were
    return 0;
}

// --------------------------------------------------------------- per-VM operations

namespace {

// Finds the VM of the id on the local session and runs one VM operation on
// it: -8 when no VM has the id, `failure` when the operation answers a
// negative result (its error text stays), else 0.
template <class Operation>
int onVm(const QXL::QXLEID& id, int failure, Operation operation)
{
    QXPVirtualMachineSP vm;
    if (QXPEnvMLocal::localServer().findVM(id, vm) < 0)
        return -8;
    return operation(*vm) < 0 ? failure : 0;
}

}  // namespace

int QXPEnvMLocal::unreg(const QXL::QXLEID& id)
{
    return onVm(id, -6, [](QXPVirtualMachine& vm) { return vm.unregisterFromServer(); });
}

int QXPEnvMLocal::installTools(const QXL::QXLEID& id)
{
    return onVm(id, -6, [](QXPVirtualMachine& vm) { return vm.installTools(); });
}

int QXPEnvMLocal::setUserPassword(const QXL::QXLEID& id, const std::string& user, const std::string& password)
{
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.setUserPassword(user, password); });
}

// The file name comes from the request: the VM model takes only one plain
// file name inside the VM's home folder and refuses any other before a path
// is built, which answers -9 here (-4 on reading).
int QXPEnvMLocal::putPrivate(const QXL::QXLEID& id, const std::string& name, const std::string& content)
{
    return onVm(id, -9, [&](QXPVirtualMachine& vm) { return vm.putPrivateFile(name, content); });
}

int QXPEnvMLocal::getPrivate(const QXL::QXLEID& id, const std::string& name, std::string* content)
{
    return onVm(id, -4, [&](QXPVirtualMachine& vm) {
        QXL_CHECK(QXP_COMPONENT, content);
        return vm.getPrivateFile(name, *content);
    });
}

int QXPEnvMLocal::createSnapshot(const QXL::QXLEID& id, const std::string& name, const std::string& description)
{
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.createSnapshot(name, description); });
}

int QXPEnvMLocal::deleteSnapshot(const QXL::QXLEID& id, const QXL::QXLGUID& snapshot, bool flag)
{
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.deleteSnapshot(snapshot, flag); });
}

int QXPEnvMLocal::switchToSnapshot(const QXL::QXLEID& id, const QXL::QXLGUID& snapshot)
{
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.switchToSnapshot(snapshot); });
}

int QXPEnvMLocal::getSnapshotTree(const QXL::QXLEID& id, std::string* tree)
{
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.getSnapshotTree(tree); });
}

int QXPEnvMLocal::changeSnapshotData(const QXL::QXLEID& id, const QXL::QXLGUID& snapshot, const std::string& name,
                                     const std::string& description)
{
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.changeSnapshotData(snapshot, name, description); });
}

// --------------------------------------------------------------- not supported

int QXPEnvMLocal::repair(const QXL::QXLEID&) { return -3; }
int QXPEnvMLocal::stop_repair(const QXL::QXLEID&) { return -3; }
int QXPEnvMLocal::resume(const QXL::QXLEID&) { return -3; }
int QXPEnvMLocal::set(const QXL::QXLEID&, const QXL::QXLGUID&, const char*, const std::set<std::string>&,
                      const std::set<std::string>&)
{
    return -3;
}

}  // namespace QXP
