// Creating environments: a new VM from an environment configuration and a VM
// cloned from a template and adjusted to the request (either deleted again
// when its creation does not complete: VMAutoDestroyer, whose notes are in
// QXPCreationNotes.cpp), and the copy of a template's images from the
// templates storage into a new VM's home folder.
#include "QXPEnvMLocalLife.h"

#include "QXPEnvConfigRead.h"
#include "QXPEnvConfigWrite.h"
#include "QXPSDK.h"
#include "QXPVMAutoDestroyer.h"
#include "QXPShareProgress.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVmConfigEdit.h"
#include "QXPVmLock.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLUtils.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace QXP {

namespace {
// The creations under way in this process and the work held for each.
struct Holds {
    struct Creation {
        std::vector<std::function<void(const QXPCreationHold::Made&)>> held;
        QXPCreationHold::Made made;
    };
    std::mutex mutex;
    std::map<QXL::QXLEID, Creation> held;  // by VM id; an entry while created

    static Holds& get()
    {
        static Holds* holds = new Holds;  // never destroyed: creations may end while the process exits
        return *holds;
    }
};

}  // namespace

void QXPCreationHold::begin(const QXL::QXLEID& id)
{
    Holds& holds = Holds::get();
    std::lock_guard<std::mutex> guard(holds.mutex);
    holds.held[id];
}

void QXPCreationHold::end(const QXL::QXLEID& id)
{
    Holds::Creation ended;
    {
        Holds& holds = Holds::get();
        std::lock_guard<std::mutex> guard(holds.mutex);
        const auto it = holds.held.find(id);
        if (it == holds.held.end())
            return;
        ended = std::move(it->second);
        holds.held.erase(it);
    }
    for (const auto& release : ended.held)
        release(ended.made);
}

bool QXPCreationHold::hold(const QXL::QXLEID& id, std::function<void(const Made&)> release)
{
    Holds& holds = Holds::get();
    std::lock_guard<std::mutex> guard(holds.mutex);
    const auto it = holds.held.find(id);
    if (it == holds.held.end())
        return false;
    it->second.held.push_back(std::move(release));
    return true;
}

void QXPCreationHold::offer(const QXL::QXLEID& id, Made made)
{
    Holds& holds = Holds::get();
    std::lock_guard<std::mutex> guard(holds.mutex);
    const auto it = holds.held.find(id);
    if (it != holds.held.end())
        it->second.made = std::move(made);
}

namespace {

// What a new VM gets unless the request says otherwise: the server's video
// memory size for its guest system, answers given by default, and no sharing
// of folders with the host.
void setNewVMDefaults(QXPEnvConfig& config)
{
    int videoMemory = 0;
    QXL::QXLOS os;
    if (config.getVideoMemorySize(videoMemory) != 0 && config.getOS(os) == 0) {
        QXPServer& server = QXPEnvMLocal::localServer();
        QXPHandleSP serverConfig;
        int size = 0;
        if (server.getServerConfig(&serverConfig) >= 0 &&
            server.getDefaultVideoMemorySize(&size, findGuestOSCode(os), false, serverConfig) >= 0)
            config.setVideoMemorySize(size);
    }
    config.setUseDefaultAnswers(true);
    config.setUserSharedFoldersEnabled(false);
    config.setHostSharingEnabled(false);
}

// The environment record of a VM read back after its creation; 0, or -6 when
// the VM cannot be read or its state is unknown. The status is the state the
// record was read with. With `offered`, the record is offered to the work
// held for the creation (the configuration operator's first read of the VM):
// it shows every change made before its read began.
int describeNewVM(QXPVirtualMachineSP vm, const QXL::QXLEID& id, QXL::QXLEnvSP* env, bool offered = false)
{
    const std::chrono::steady_clock::time_point readFrom = std::chrono::steady_clock::now();
    QXPEnvConfigSP config(new QXPEnvConfig());
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (fillEnvConfig(vm, *config, &state) < 0)
        return -6;
    if (state == 0)
        return -6;
    QXL::QXLEnvSP record(new QXPEnv(id, config));
    record->setParentEID(QXL::QXLConfiguration::getLocalEID());
    record->setStatus(makeEnvStatus(state));
    if (offered)
        QXPCreationHold::offer(id, QXPCreationHold::Made{record, readFrom});
    *env = record;
    return 0;
}

}  // namespace

int QXPEnvMLocal::create(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig& config, const std::set<std::string>&, bool,
                         const QXL::QXLEID& id)
{
    QXL_CHECK(QXP_COMPONENT, env != nullptr);
    env->reset();  // a failed creation hands back no record
    // Nothing is made for a configuration the VM's read would refuse.
    if (checkEnvConfigReadsBack(QXPEnvConfig(config)) < 0)
        return -7;
    if (const int refused = checkRequestedValues(QXPEnvConfig(config), nullptr, "config|sample_conf"))
        return refused;

    // A base template the server does not have is left out (a plain VM is
    // made); one that cannot be looked up fails the creation.
    QXL::QXLOptionalProperty<QXL::QXLGUID> base;
    if (config.getBaseSampleId(base) == 0 && base.isSpecified()) {
        QXPVirtualMachineSP sample;
        if (localServer().lookUp(QXL::QXLEID(base.get()), QXPServer::Kind::TEMPLATE).orNone(sample) < 0)
            return -6;
        if (sample)
            return createFromTemplate(env, config, sample, id);
    }

    QXPVirtualMachineSP vm;
    QXPVirtualMachineConfigSP vmConfig;
    if (localServer().createVirtualMachine(&vm) < 0 || vm->getConfig(&vmConfig) < 0 ||
        vmConfig->setVNCMode(static_cast<TVL_VM_REMOTE_DISPLAY_MODE>(1)) < 0)
        return -6;
    if (id.isValid() && vmConfig->setUuid(QXL::QXLGUID(id)) < 0)
        return -6;

    QXPEnvConfigSP wanted(new QXPEnvConfig(config));
    setNewVMDefaults(*wanted);
    if (autoIPAllocate(wanted, QXL::QXLConfiguration::getLocalEID()) < 0)
        return -7;
    if (setConfigToVM(vmConfig, *wanted, SET_CONFIG_NAME | SET_CONFIG_SETTINGS) < 0)
        return -7;
    if (vm->setConfig(vmConfig) < 0)
        return -6;

    std::string homePath;
    wanted->getHomePath(homePath);  // not given: the server's default place
    VMAutoDestroyer guard;
    if (!guard.registerVM(vm, homePath, !id.isValid(), this))
        return guard.result();
    QXPVmChangeGate gate(*vm);
    QXPVmLock lock(vm);  // released before the guard acts
    QXL::QXLGUID uuid;
    if (!guard.tvlCheck(lock.lock(), -6) || !guard.tvlCheck(vm->getUuid(uuid), -6))
        return guard.result();
    const QXL::QXLEID newId(uuid);
    if (!guard.check(updateFromSample(newId, QXPEnvConfig(config))))
        return guard.result();
    if (!guard.check(setConfigAndCommit(vm, *wanted, FILTER_DEVICES)))
        return guard.result();
    if (!guard.check(describeNewVM(vm, newId, env, true)))
        return guard.result();
    return 0;
}

int QXPEnvMLocal::createFromTemplate(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig& config,
                                     QXPVirtualMachineSP sample, const QXL::QXLEID& id)
{
    QXL_CHECK(QXP_COMPONENT, env != nullptr);
    env->reset();
    if (id.isValid()) {
        QXL::setErrorMessage("A Virtual Machine made from a template cannot be given an id");
        return -3;
    }
    QXL::QXLGUID fresh;
    if (fresh.generate() != 0)
        return -6;

    QXPEnvConfigSP wanted(new QXPEnvConfig(config));
    QXL::QXLOptionalProperty<std::string> givenName;
    const std::string name =
        wanted->getName(givenName) == 0 && givenName.isSpecified() ? givenName.get() : fresh.toString();
    std::string homePath;
    wanted->getHomePath(homePath);

    // Copies that creations an ended agent left may since have been made:
    // deleted first, so that one does not hold its name.
    VMAutoDestroyer::undoLeftCopies();
    // Two VMs of one name would leave the user unable to tell them apart.
    QXPVirtualMachineSP existing;
    if (localServer().lookUp(name, QXPServer::Kind::VM).orNone(existing) < 0)
        return -6;
    if (existing) {
        QXL::setErrorMessage("A Virtual Machine named '%s' already exists", QXL::shownText(name).c_str());
        return -6;
    }
    // The copy is the clone job's result; a failure after it deletes it.
    VMAutoDestroyer guard;
    QXPVirtualMachineSP clone;
    VMAutoDestroyer::CopyOptions copying;
    copying.timeLimit = getContextLocal() ? getContextLocal()->getTimeout() : 0;
    copying.reporter = this;
    if (!guard.cloneOf(sample, name, homePath, copying, &clone))
        return guard.result();
    QXPVmChangeGate gate(*clone);
    QXPVmLock lock(clone);  // released before the guard acts
    if (!guard.tvlCheck(lock.lock(), -6))
        return guard.result();
    QXL::QXLGUID cloneId, sampleId;
    if (!guard.tvlCheck(clone->getUuid(cloneId), -6) || !guard.tvlCheck(sample->getUuid(sampleId), -6))
        return guard.result();
    if (!guard.check(autoIPAllocate(wanted, QXL::QXLConfiguration::getLocalEID()) >= 0, -7))
        return guard.result();
    if (!guard.check(setCloned(cloneId, sampleId, *wanted) == 0, -6))
        return guard.result();
    guard.check(describeNewVM(clone, cloneId, env));
    return guard.result();
}

int QXPEnvMLocal::updateFromSample(QXL::QXLEID id, const QXPEnvConfig& config)
{
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (config.getDevices(devices) != 0) {
        QXL::setErrorMessage("Can't read devices");
        return -6;
    }
    if (!devices.isSpecified())
        return 0;

    // The VM's home folder is read only when an image is to be copied into it.
    std::string homeDir;
    bool homeRead = false;
    for (const QXPVMDeviceSP& device : devices.get()) {
        if (device->emulationType != 10)
            continue;
        if (!homeRead) {
            QXPVirtualMachineSP vm;
            QXPVirtualMachineConfigSP vmConfig;
            // A new template (created with its template flag) is no VM to findVM.
            if (localServer().findVMOrTemplate(id, vm) < 0 || vm->refreshConfig(id) < 0 ||
                vm->getConfig(&vmConfig) < 0 || vmConfig->getHomeDir(&homeDir) < 0)
                return -6;
            homeRead = true;
        }
        const std::string path = device->sysName.isSpecified() ? device->sysName.get() : std::string();
        std::string sharePath, fileName, checked;
        // The file lands in the VM's home folder under its own name, so that
        // name must be one plain file name.
        if (!QXPShareConnection::splitPath(path, sharePath, fileName) || !homeImageFileName(fileName, &checked) ||
            checked != fileName) {
            QXL::setErrorMessage("Invalid Templates Storage image path '%s'",
                                 QXL::shownText(QXPShareConnection::withoutPassword(path)).c_str());
            return -6;
        }
        // An "smb://" address reaches its share by its UNC path; a password
        // written in it goes along, into the credentials store once the share
        // takes it, never into a text.
        const QXPShareParams params = QXPShareConnection::accessOf(
            sharePath, device->shareUser.isSpecified() ? device->shareUser.get() : "",
            device->sharePassword.isSpecified() ? device->sharePassword.get() : "");
        if (!QXPShareConnection::check(params)) {
            QXL::setErrorMessage(
                "Failed to establish connection to '%s'. Check that VM Templates Storage is accessible from "
                "Hardware Node",
                QXL::shownText(params.path).c_str());
            return -6;
        }
        QXPShareProgressReporter reporter(getContextLocal(), "Copying files from Templates Storage for " + fileName);
        if (!QXPShareConnection::getFiles(QXPShareConnection::NameList{fileName}, params, homeDir, true, &reporter)) {
            const std::string reason = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't download files from Templates Storage: %s", reason.c_str());
            return -6;
        }
    }
    return 0;
}

int QXPEnvMLocal::setCloned(const QXL::QXLEID& clone, const QXL::QXLEID& source, const QXPEnvConfig& config)
{
    QXPEnvConfig cloneConfig, sourceConfig;
    if (int rc = getEnvConfig(clone, cloneConfig))
        return rc;
    if (int rc = getEnvConfig(source, sourceConfig))
        return rc;

    QXPEnvConfig wanted(config);
    QXL::QXLOptionalProperty<QXPVMDeviceList> requested, sourceDevices, cloneDevices;
    if (wanted.getDevices(requested) != 0 || sourceConfig.getDevices(sourceDevices) != 0 ||
        cloneConfig.getDevices(cloneDevices) != 0) {
        QXL::setErrorMessage("Can't get device list");
        return -6;
    }
    if (requested.isSpecified() && !requested.get().empty()) {
        const QXPVMDeviceList none;
        const QXPVMDeviceList& sources = sourceDevices.isSpecified() ? sourceDevices.get() : none;
        const QXPVMDeviceList& clones = cloneDevices.isSpecified() ? cloneDevices.get() : none;
        for (const QXPVMDeviceSP& r : requested.get()) {
            const QXL::QXLOptionalProperty<std::string> requestedName = r->sysName;
            for (const QXPVMDeviceSP& s : sources) {
                if (QXL::compare(requestedName, s->sysName) != 0)
                    continue;
                // The clone keeps its own new MAC address where the request
                // repeats the source's.
                QXPVMNetworkDevice* rNet = dynamic_cast<QXPVMNetworkDevice*>(r.get());
                QXPVMNetworkDevice* sNet = dynamic_cast<QXPVMNetworkDevice*>(s.get());
                if (rNet && sNet && rNet->macAddress == sNet->macAddress) {
                    rNet->macAddress.get().clear();
                    rNet->macAddress.specify(false);
                }
                // The request now names the clone's device of the same kind and index.
                const TVL_DEVICE_TYPE type = getVMDeviceType(s);
                for (const QXPVMDeviceSP& c : clones) {
                    if (getVMDeviceType(c) == type && c->index.isSpecified() && s->index.isSpecified() &&
                        c->index.get() == s->index.get())
                        r->sysName = c->sysName;
                }
            }
        }
        wanted.setDevices(requested);
    }
    return setWithLock(false, clone, wanted, nullptr, std::set<std::string>(), false, nullptr);
}

}  // namespace QXP
