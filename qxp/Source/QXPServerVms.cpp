// QXPServer's virtual machines: lists, lookup, creation and registration, and
// the server's file system.
#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <boost/make_shared.hpp>

#include <algorithm>

#include <set>

namespace QXP {

namespace {

// The per-id search's answer for an id the server does not know.
const TVL_RESULT kUnknownVm = TVL_RESULT_CODE(0x80000105u);
const char kNotFoundText[] = "Can't find specified virtual machine (template) on server: %s";
// List flags: every VM and template; one VM by id.
const TVL_UINT32 kListAll = 0xA800;
const TVL_UINT32 kListOne = 0x2800;
// The VM type of a virtual machine.
const TVL_VM_TYPE kVirtualMachine = 0;

// A VM object over an SDK handle, when the handle is one: anything else from
// the SDK is logged and left out rather than trusted (0 and an empty *vm). A
// type query that fails is the SDK's failure: its result and text.
TVL_RESULT makeVm(const QXPHandleSP& handle, const QXPServerSP& session, QXPVirtualMachineSP* vm) {
    vm->reset();
    bool isVm = false;
    const TVL_RESULT result = QXPVirtualMachine::isVmHandle(handle.get(), &isVm);
    if (isVm)
        *vm = boost::make_shared<QXPVirtualMachine>(handle, session);
    return result;
}

}  // namespace

QXPServerSP QXPServer::vmSession(const QXPHandleSP& handle) const {
    QXPServerSP session = boost::make_shared<QXPServer>(QXPHandle::create(handle->handle(), true));
    session->m_jobEvents = jobEvents();  // the VMs' job waits share this session's registration
    return session;
}

// ---------------------------------------------------------------- lists

TVL_RESULT QXPServer::getVMObjects(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "ids: %zu", ids.size());
    vms.clear();
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    QXPServerSP session = vmSession(h);

    if (ids.empty()) {
        detail::JobCall call(SDK.TvlSrv_GetVmListEx(h->handle(), kListAll), "Can't get virtual machines list");
        if (call.result < 0)
            return call.result;
        // A list whose length cannot be read is no empty list.
        int count = 0;
        const TVL_RESULT counted = call.job.resultParamsCount(&count);
        if (counted < 0)
            return counted;
        count = std::min(count, static_cast<int>(QXPSDK::MAX_SDK_LIST_ITEMS));
        vms.reserve(static_cast<size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            // Each VM keeps the reference the result hands out inside itself.
            QXPVirtualMachineSP vm;
            const TVL_RESULT made = QXPVirtualMachine::receive(
                session, [&](QXPHandle& param) { call.job.resultParamHandle(i, param); }, &vm);
            if (made < 0)
                return made;
            if (vm)
                vms.push_back(std::move(vm));
        }
        return 0;
    }

    for (const QXL::eid_t& id : ids) {
        detail::JobCall call(SDK.TvlSrv_GetVmConfig(h->handle(), toTvlUuid(id).c_str(), kListOne),
                             "Can't look up the virtual machine on the server");
        if (call.result == kUnknownVm)
            continue;
        if (call.result < 0)
            return call.result;
        QXPHandleSP found = call.job.resultParamHandle(0);
        if (!found)
            return TVL_ERR_NO_DATA;  // the search's result could not be read: its text is set
        TVL_VM_TYPE type = kVirtualMachine;
        const TVL_RESULT result =
            SDK.propertyFromSDK(type, SDK.TvlVmCfg_GetVmType, found->handle(), "Can't get VM type");
        if (result < 0)
            return result;
        if (type != kVirtualMachine)
            continue;
        QXPVirtualMachineSP vm;
        const TVL_RESULT made = makeVm(found, session, &vm);
        if (made < 0)
            return made;
        if (vm)
            vms.push_back(vm);
    }
    return 0;
}

TVL_RESULT QXPServer::getVMorTemplates(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids,
                                       bool templates) const {
    return getVMorTemplates(vms, ids, templates, nullptr);
}

TVL_RESULT QXPServer::getVMorTemplates(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids, bool templates,
                                       QXPVirtualMachineConfigsList* configs) const {
    QXPVirtualMachinesList all;
    const TVL_RESULT result = getVMObjects(all, ids);
    vms.reserve(vms.size() + all.size());
    if (configs)
        configs->reserve(configs->size() + all.size());
    for (QXPVirtualMachineSP& vm : all) {
        QXPVirtualMachineConfigSP config;
        bool isTemplate = false;
        TVL_RESULT read = vm->getConfig(&config);
        if (read >= 0)
            read = config->isTemplate(&isTemplate);
        if (read < 0) {
            // A VM asked for by id that cannot be read is a failure (the
            // read's), not an answer without it; the whole list leaves it out
            // (it may have gone since the list was read).
            if (!ids.empty())
                return read;
            vm->logLeftOut(templates ? "The server's list of templates" : "The server's list of VMs");
            continue;
        }
        if (isTemplate != templates)
            continue;
        vms.push_back(std::move(vm));
        if (configs)
            configs->push_back(std::move(config));
    }
    return result;
}

TVL_RESULT QXPServer::getVirtualMachines(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids) const {
    return getVMorTemplates(vms, ids, false);
}

TVL_RESULT QXPServer::getVirtualMachineTemplates(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids) const {
    return getVMorTemplates(vms, ids, true);
}

TVL_RESULT QXPServer::listVirtualMachines(QXPVirtualMachinesList& vms) const {
    return getVirtualMachines(vms, QXL::QXLEnvIDList());
}

TVL_RESULT QXPServer::listVirtualMachines(QXPVirtualMachinesList& vms, QXPVirtualMachineConfigsList& configs) const {
    vms.clear();
    configs.clear();
    return getVMorTemplates(vms, QXL::QXLEnvIDList(), false, &configs);
}

TVL_RESULT QXPServer::listVirtualMachineTemplates(QXPVirtualMachinesList& vms) const {
    return getVirtualMachineTemplates(vms, QXL::QXLEnvIDList());
}

// ---------------------------------------------------------------- lookup
//
// The server answered "none" only when the list read to its end without a
// failure and holds no such VM. Any failed read on the way (the session's
// login, the search job, a VM's type, configuration, template flag or name)
// is answered as that read's own result with its text: never as "none", which
// some callers take as a reason to go on without the VM.

TVL_RESULT QXPServer::findVM(const QXL::eid_t& id, QXPVirtualMachineSP& vm) const {
    return findVMObject(&QXPServer::getVirtualMachines, id, vm);
}

TVL_RESULT QXPServer::findTemplate(const QXL::eid_t& id, QXPVirtualMachineSP& vm) const {
    return findVMObject(&QXPServer::getVirtualMachineTemplates, id, vm);
}

TVL_RESULT QXPServer::findVMOrTemplate(const QXL::eid_t& id, QXPVirtualMachineSP& vm) const {
    return findVMObject(&QXPServer::getVMObjects, id, vm);
}

TVL_RESULT QXPServer::findVM(const std::string& name, QXPVirtualMachineSP& vm) const {
    return findVMObjectByName(Kind::VM, name, vm);
}

TVL_RESULT QXPServer::findTemplate(const std::string& name, QXPVirtualMachineSP& vm) const {
    return findVMObjectByName(Kind::TEMPLATE, name, vm);
}

namespace {

QXPServer::VmListGetter getterOf(QXPServer::Kind kind) {
    switch (kind) {
    case QXPServer::Kind::VM:
        return &QXPServer::getVirtualMachines;
    case QXPServer::Kind::TEMPLATE:
        return &QXPServer::getVirtualMachineTemplates;
    case QXPServer::Kind::EITHER:
        break;
    }
    return &QXPServer::getVMObjects;
}

}  // namespace

QXPLookUp QXPServer::lookUp(const QXL::eid_t& id, Kind kind) const {
    return lookUpObject(getterOf(kind), id);
}

QXPLookUp QXPServer::lookUp(const std::string& name, Kind kind) const {
    return lookUpObjectByName(kind, name);
}

QXPLookUp QXPServer::lookUpObject(VmListGetter getter, const QXL::eid_t& id) const {
    QXPLookUp found(id.toString(), false);
    QXPVirtualMachinesList vms;
    const TVL_RESULT result = (this->*getter)(vms, QXL::QXLEnvIDList{id});
    if (result < 0) {
        found.m_result = result;
        found.m_text = QXL::getErrorMessage();
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Can't look up %s: %s", found.m_key.c_str(), found.m_text.c_str());
    } else if (!vms.empty()) {
        found.m_vm = vms.front();
    }
    return found;
}

QXPLookUp QXPServer::lookUpObjectByName(Kind kind, const std::string& name) const {
    QXPLookUp found(QXL::shownText(name), true);
    const auto failed = [&found](TVL_RESULT result) {
        found.m_result = result;
        found.m_text = QXL::getErrorMessage();
        return found;
    };
    // The whole list, whatever each VM's configuration: the kind's getters
    // leave out a VM whose template flag does not read, which may be the one
    // of this name.
    QXPVirtualMachinesList all;
    const TVL_RESULT result = getVMObjects(all, QXL::QXLEnvIDList());
    if (result < 0)
        return failed(result);
    for (const QXPVirtualMachineSP& candidate : all) {
        // A name that cannot be read may be the one looked for.
        std::string candidateName;
        const TVL_RESULT read = candidate->getName(&candidateName);
        if (read < 0)
            return failed(read);
        if (candidateName != name)
            continue;
        bool isTemplate = false;
        const TVL_RESULT kindRead = kind == Kind::EITHER ? 0 : candidate->isTemplate(&isTemplate);
        if (kindRead < 0)
            return failed(kindRead);
        if (kind == Kind::EITHER || isTemplate == (kind == Kind::TEMPLATE)) {
            found.m_vm = candidate;
            break;
        }
    }
    return found;
}

TVL_RESULT QXPServer::findVMObject(VmListGetter getter, const QXL::eid_t& id, QXPVirtualMachineSP& vm) const {
    const std::string text = id.toString();
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%s", text.c_str());
    const TVL_RESULT result = lookUpObject(getter, id).required(vm);
    if (vm)
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Found VM %s", text.c_str());
    return result;
}

TVL_RESULT QXPServer::findVMObjectByName(Kind kind, const std::string& name, QXPVirtualMachineSP& vm) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%s", QXL::shownText(name).c_str());
    return lookUpObjectByName(kind, name).required(vm);
}

// ---------------------------------------------------------------- the lookup's answers

const TVL_RESULT QXPLookUp::kNotFound = TVL_RESULT_CODE(0x80000009u);

bool QXPLookUp::readFailed() const {
    if (m_result >= 0)
        return false;
    QXL::setErrorMessage("%s", m_text.c_str());
    return true;
}

int QXPLookUp::answer(int notFound, int failed, QXPVirtualMachineSP& vm) const {
    vm = m_vm;
    if (m_vm)
        return 0;
    if (readFailed())
        return failed;
    QXL::setErrorMessage(kNotFoundText, m_key.c_str());
    return notFound;
}

TVL_RESULT QXPLookUp::orNone(QXPVirtualMachineSP& vm) const {
    vm = m_vm;
    return readFailed() ? m_result : 0;
}

TVL_RESULT QXPLookUp::required(QXPVirtualMachineSP& vm) const {
    vm = m_vm;
    if (m_vm)
        return 0;
    if (readFailed())
        return m_result;
    if (m_byName) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, kNotFoundText, m_key.c_str());
    } else {
        QXL::setErrorMessage(kNotFoundText, m_key.c_str());
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "%s", QXL::getErrorMessage());
    }
    return kNotFound;
}

// ---------------------------------------------------------------- creation and registration

TVL_RESULT QXPServer::createVirtualMachine(QXPVirtualMachineSP* vm) {
    QXL_CHECK(QXP_COMPONENT, vm);
    vm->reset();
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    QXPHandleSP created = QXPHandle::create(nullptr, false);
    const TVL_RESULT result = SDK.TvlSrv_CreateVm(h->handle(), created->handlePtr());
    if (result < 0) {
        QXL::setErrorMessage("can't create new Talvane Virtual Machine");
        return result;
    }
    const TVL_RESULT made = makeVm(created, vmSession(h), vm);
    if (made < 0)
        return made;
    return *vm ? result : TVL_ERR_INVALID_ARG;
}

TVL_RESULT QXPServer::registerVirtualMachine(const std::string& path, QXPVirtualMachineSP* vm) {
    QXL_CHECK(QXP_COMPONENT, vm);
    vm->reset();
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    // The host's refusal of a relative path quotes it whole: refused here,
    // quoting its prefix.
    if (path.empty() || path[0] != '/') {
        QXL::setErrorMessage("Can't register existing virtual machine. The path of the virtual machine must be "
                             "absolute: %s",
                             QXL::shownText(path).c_str());
        return TVL_ERR_INVALID_ARG;
    }
    const int waitTime = SDK.getWaitTime(QXPSDK::WAIT_REGISTER_VM);
    detail::JobCall call(SDK.TvlSrv_RegisterVm(h->handle(), path.c_str(), 1), "Can't register existing virtual machine",
                         waitTime);
    if (call.result < 0)
        return call.result;
    const QXPHandleSP registered = call.job.resultHandle();
    const TVL_RESULT made = makeVm(registered, vmSession(h), vm);
    if (made < 0 && registered && registered->isValid()) {
        // The host registered a VM this call answers as not registered: undo
        // it, keeping the reason as the answer.
        const std::string reason = QXL::getErrorMessage();
        detail::JobCall undo(SDK.TvlVm_Unreg(registered->handle()), "Can't undo a failed registration", waitTime);
        QXL::setErrorMessage("%s", reason.c_str());
    }
    if (made < 0)
        return made;
    return *vm ? call.result : TVL_ERR_INVALID_ARG;
}

// ---------------------------------------------------------------- file system

TVL_RESULT QXPServer::readFsEntries(TVL_HANDLE job, std::vector<std::string>& paths) const {
    QXPHandleSP info;
    TVL_RESULT result = detail::fetchResult(job, "Can't get server disks list", &info);
    if (result < 0)
        return result;
    TVL_UINT32 count = 0;
    result = SDK.propertyFromSDK(count, SDK.TvlFsInfo_GetChildEntriesCount, info->handle(),
                                 "Can't get file system entries");
    if (result < 0)
        return result;
    for (TVL_UINT32 i = 0; i < count && i < QXPSDK::MAX_SDK_LIST_ITEMS; ++i) {
        QXPHandleSP entry = QXPHandle::create(nullptr, false);
        result = checkTvlResult(SDK.TvlFsInfo_GetChildEntry(info->handle(), i, entry->handlePtr()),
                                "Can't get file system entry");
        if (result < 0)
            return result;
        std::string path;
        result = SDK.propertyFromSDK(path, SDK.TvlFsEntry_GetAbsolutePath, entry->handle(),
                                     "Can't get file system entry path");
        if (result < 0)
            return result;
        paths.push_back(path);
    }
    return 0;
}

TVL_RESULT QXPServer::getDirEntries(const std::string& dir, std::vector<std::string>& entries) const {
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    entries.clear();
    return readFsEntries(SDK.TvlSrv_FsGetDirEntries(h->handle(), dir.c_str()), entries);
}

TVL_RESULT QXPServer::getDiskList(std::vector<std::string>& disks) const {
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    disks.clear();
    return readFsEntries(SDK.TvlSrv_FsGetDiskList(h->handle()), disks);
}

TVL_RESULT QXPServer::getUniqueFileName(const std::string& dir, const std::string& base, const std::string& ext,
                                        std::string& name) const {
    std::vector<std::string> entries;
    const TVL_RESULT result = getDirEntries(dir, entries);
    if (result < 0)
        return result;
    const std::set<std::string> taken(entries.begin(), entries.end());
    std::string candidate = dir + base + ext;
    // At most one candidate per entry is taken, so this ends.
    for (int counter = 1; taken.count(candidate) != 0; ++counter)
        candidate = dir + base + QXL::intToStr(counter) + ext;
    name = candidate;
    return 0;
}

}  // namespace QXP
