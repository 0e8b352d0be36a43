#include "QXPEnvMLocal.h"

#include "QXPEnvConfigRead.h"
#include "QXPSDK.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>


#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace QXP {

namespace {

// Owns the local session and, from the session's first SDK handle on, one
// SDK count, so the SDK stays loaded for as long as the session can hold its
// handles: at process exit the SDK guards of the factories may go first.
struct LocalServerHolder {
    // Without a handle until the first login; never replaced.
    QXPServer server;
    bool holdsSdk = false;  // guarded by g_localServerMutex

    ~LocalServerHolder()
    {
        server.release();  // its handle goes before the SDK count
        if (holdsSdk)
            SDK.deinit();
    }
};

// The lock guards only the SDK count and the re-login; the session itself is
// thread-safe. The holder is built on first use (thread-safe), after the SDK
// and the log were started, so it goes before them at process exit.
std::mutex g_localServerMutex;

LocalServerHolder& localServerHolder()
{
    static LocalServerHolder holder;
    return holder;
}

}  // namespace

QXPServer& QXPEnvMLocal::localServer()
{
    LocalServerHolder& holder = localServerHolder();
    QXPServer& server = holder.server;
    // A connected session is handed out at once: request threads do not queue
    // behind each other's connection checks.
    if (server.connectedLocal())
        return server;

    std::lock_guard<std::mutex> lock(g_localServerMutex);
    if (server.connectedLocal())
        return server;  // another thread logged in meanwhile
    // Without a started SDK there is nothing to connect with (its slots may
    // not even be bound yet); the session stays unconnected.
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
    return server;
}

void QXPEnvMLocal::releaseLocalServer()
{
    std::lock_guard<std::mutex> lock(g_localServerMutex);
    localServerHolder().server.release();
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

// --------------------------------------------------------------- lists and information

int QXPEnvMLocal::getList(QXL::QXLEnvIDList* ids, const QXL::QXLEnvMListOptions& options)
{
    QXL_CHECK(QXP_COMPONENT, ids);
    ids->clear();
    if (!options.type.empty() && options.type != QXPEnv::type)
        return 0;  // another kind of environment: none of ours, no server call

    // Each VM is named from the snapshot the list read its template flag from.
    QXPVirtualMachinesList vms;
    QXPVirtualMachineConfigsList configs;
    if (localServer().listVirtualMachines(vms, configs) < 0)
        return -6;
    // Without a limit the ids are gathered first and the set is built from
    // them in order (one step per id instead of a search down the tree).
    const bool unlimited = options.limit == -1;
    std::vector<QXL::QXLEID> named;
    if (unlimited)
        named.reserve(vms.size());
    for (size_t i = 0; i < vms.size(); ++i) {
        // Compared as signed numbers: a negative limit other than "none"
        // lets no VM through.
        if (!unlimited && static_cast<long long>(ids->size()) >= options.limit)
            break;
        if (!options.statuses.empty()) {
            VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
            if (vms[i]->readState(&state) < 0) {
                vms[i]->logLeftOut("The list of VM ids");  // its status is not known
                continue;
            }
            if (options.statuses.count(makeEnvStatus(state)) == 0)
                continue;
        }
        QXL::QXLGUID uuid;
        if (configs[i]->getUuid(uuid) < 0) {
            vms[i]->logLeftOut("The list of VM ids");  // a VM that cannot be named is not listed
            continue;
        }
        if (unlimited)
            named.emplace_back(uuid);
        else
            ids->insert(QXL::QXLEID(uuid));
    }
    std::sort(named.begin(), named.end());
    ids->insert(named.begin(), named.end());
    return 0;
}

int QXPEnvMLocal::getInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, unsigned int options)
{
    return getInfo(ids, envs, &QXPServer::getVirtualMachines, options);
}

int QXPEnvMLocal::getTemplateInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, unsigned int options)
{
    return getInfo(ids, envs, &QXPServer::getVirtualMachineTemplates, options);
}

int QXPEnvMLocal::getInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, QXPServer::VmListGetter getter,
                          unsigned int options)
{
    QXL_CHECK(QXP_COMPONENT, envs);
    envs->clear();
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "VMs: %zu, opts: %d", ids.size(), static_cast<int>(options));
    return readInfo(localServer(), ids, getter, true, [envs](const QXL::QXLEnvSP& env) { envs->push_back(env); });
}

int QXPEnvMLocal::getInfo(const QXL::QXLEnvIDList& ids, const RecordSink& each)
{
    return readInfo(localServer(), ids, &QXPServer::getVirtualMachines, true, each);
}

int QXPEnvMLocal::getCurrentInfo(QXPServer& server, const QXL::QXLEnvIDList& ids, const RecordSink& each)
{
    return readInfo(server, ids, &QXPServer::getVirtualMachines, false, each);
}

int QXPEnvMLocal::readInfo(QXPServer& server, const QXL::QXLEnvIDList& ids, QXPServer::VmListGetter getter,
                           bool refresh, const RecordSink& each)
{
    const QXL::QXLEID host = QXL::QXLConfiguration::getLocalEID();

    // Every VM is looked up before the first is read: a lookup that fails
    // answers no part of the list, and so no record has been handed on when
    // one does. Named VMs are looked up one id at a time (the server's lookup
    // is per id anyway), so each found VM comes with the id it was found by
    // and its refresh does not read the id again; a VM of the whole list is
    // refreshed without one.
    std::vector<std::pair<QXPVirtualMachineSP, QXL::QXLGUID>> found;
    const auto lookUp = [&](const QXL::QXLEnvIDList& named, const QXL::QXLGUID& knownId) {
        QXPVirtualMachinesList vms;
        if ((server.*getter)(vms, named) < 0)
            return false;
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Processing %zu VMs", vms.size());
        for (QXPVirtualMachineSP& vm : vms)
            found.emplace_back(std::move(vm), knownId);
        return true;
    };
    bool listed = true;
    if (ids.empty())
        listed = lookUp(ids, QXL::QXLGUID());
    for (auto id = ids.begin(); listed && id != ids.end(); ++id)
        listed = lookUp(QXL::QXLEnvIDList{*id}, QXL::QXLGUID(*id));
    if (!listed)
        return -6;
    const char* const listing =
        getter == &QXPServer::getVirtualMachineTemplates ? "The templates' records" : "The VMs' records";
    size_t read = 0;
    for (const auto& vmAndId : found) {
        const QXPVirtualMachineSP& vm = vmAndId.first;
        // A VM that cannot be read is left out; its error text stays. One
        // configuration snapshot, read after the refresh, gives the id and
        // the record.
        QXL::QXLGUID uuid;
        QXPVirtualMachineConfigSP vmConfig;
        if ((refresh && vm->refreshConfig(vmAndId.second) < 0) || vm->getConfig(&vmConfig) < 0 ||
            vmConfig->getUuid(uuid) < 0) {
            vm->logLeftOut(listing);
            continue;
        }
        // The status is the state the record was read with.
        QXPEnvConfigSP config(new QXPEnvConfig());
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
        if (fillEnvConfigFrom(vmConfig, *config, &state) < 0) {
            vm->logLeftOut(listing);
            continue;
        }
        QXL::QXLEnvSP env(new QXPEnv(QXL::QXLEID(uuid), config));
        env->setStatus(makeEnvStatus(state));
        env->setParentEID(host);
        ++read;
        each(env);
    }
    // Named VMs of which not one could be read: the read failed (its text
    // stays), the answer is no empty success.
    if (!ids.empty() && !found.empty() && read == 0)
        return -4;
    return 0;
}

int QXPEnvMLocal::determineEnv(const QXL::QXLIPAddress& address, QXL::QXLEID* id)
{
    QXL_CHECK(QXP_COMPONENT, id);
    QXL::QXLEnvList envs;
    if (getInfo(QXL::QXLEnvIDList(), &envs, 0u) != 0)
        return -6;
    for (const QXL::QXLEnvSP& env : envs) {
        QXL::QXLOptionalProperty<QXL::QXLIPAddressList> addresses;
        if (env->getConfig()->getAddresses(addresses) != 0 || !addresses.isSpecified())
            continue;
        // The texts are compared as they stand: an address with a mask is not
        // the bare address.
        for (const QXL::QXLIPAddress& configured : addresses.get())
            if (configured.address == address.address) {
                *id = env->getEID();
                return 0;
            }
    }
    QXL::setErrorMessage("Failed to find Virtual Machine with specified IP address");
    return -6;
}

int getEnvConfig(const QXL::QXLEID& id, QXPEnvConfig& config)
{
    QXPVirtualMachineSP vm;
    if (QXPEnvMLocal::localServer().findVMOrTemplate(id, vm) < 0)
        return -8;
    return fillEnvConfig(vm, config) < 0 ? -6 : 0;
}

// --------------------------------------------------------------- registration

int QXPEnvMLocal::reg(QXL::QXLEnvSP* env, const std::string& path)
{
    QXL_CHECK(QXP_COMPONENT, env);
    QXPVirtualMachineSP vm;
    if (localServer().registerVirtualMachine(QXPShareConnection::canonizePath(path), &vm) < 0)
        return -6;
    // A registration answered as failed is undone, so that the host keeps
    // no VM the caller was told is not there; the reason stays the answer.
    const auto undo = [&vm] {
        const std::string reason = QXL::getErrorMessage();
        if (vm->unregisterFromServer() < 0)
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't undo a failed registration: %s", QXL::getErrorMessage());
        QXL::setErrorMessage("%s", reason.c_str());
        return -6;
    };
    QXL::QXLGUID uuid;
    if (vm->getUuid(uuid) < 0)
        return undo();
    QXPEnvConfigSP config(new QXPEnvConfig());
    if (fillEnvConfig(vm, *config) < 0)
        return undo();
    // Status and parent stay as a new record has them.
    env->reset(new QXPEnv(QXL::QXLEID(uuid), config));
    return 0;
}

int QXPEnvMLocal::refreshConfigs(const QXL::QXLEnvIDList& ids)
{
    // Named VMs are refreshed with the id they were found by.
    if (!ids.empty()) {
        for (const QXL::QXLEID& id : ids) {
            QXPVirtualMachinesList vms;
            if (localServer().getVMObjects(vms, QXL::QXLEnvIDList{id}) < 0)
                return -6;
            for (const QXPVirtualMachineSP& vm : vms)
                if (vm->refreshConfig(id) < 0)
                    return -6;  // the VMs after it stay as they were
        }
        return 0;
    }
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
    if (const int refused = checkPrivateValue(content))
        return refused;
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
    return onVm(id, -6, [&](QXPVirtualMachine& vm) { return vm.createSnapshot(name, description, this); });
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
