// Power actions of the environment manager: start (with the network CD/DVD
// images connected first), stop with its fallbacks and waits, restart with
// its fallback to a reset, destroy, suspend, pause and reset.
//
// A VM caught in the stopping or resetting state is waited for in steps of 20
// seconds on the request's thread, at most as long as the server is given for
// the stop (reset) job itself, or 30 minutes when that time is unlimited.
#include "QXPEnvMLocalLife.h"

#include "QXPEnvConfigRead.h"
#include "QXPEnvConfigWrite.h"
#include "QXPSDK.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"
#include "QXPVmConfigEdit.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWaiter.h>

#include <algorithm>
#include <functional>
#include <map>

namespace QXP {

namespace {

using EnvLife::nameOf;
using EnvLife::report;

const unsigned int kWaitStepMs = 20000;
const unsigned long long kUnlimitedWaitBoundMs = 30ULL * 60 * 1000;

// How long a wait loop for an operation may last, in milliseconds: the wait
// time of the operation's own job (the general job wait time when it has
// none), or 30 minutes when that is unlimited.
unsigned long long waitBound(QXPSDK::WaitOperation operation)
{
    int waitTime = SDK.getWaitTime(operation);
    if (waitTime == 0)
        waitTime = SDK.getWaitTime(QXPSDK::WAIT_JOB);
    if (waitTime <= 0)  // 0 or TVL_WAIT_INFINITE read as a signed number
        return kUnlimitedWaitBoundMs;
    return static_cast<unsigned long long>(waitTime);
}

// While the VM stays in `state`, reports the sentence (a format taking the
// VM's name) and waits one step, for at most the bound of `operation`. The
// state last read, or the failed read's code (< 0) with its text.
TVL_RESULT waitWhile(QXPEnvMLocal& manager, QXPVirtualMachine& vm, VIRTUAL_MACHINE_STATE state,
                     QXPSDK::WaitOperation operation, const char* sentence, const std::string& name,
                     VIRTUAL_MACHINE_STATE* now)
{
    const unsigned long long bound = waitBound(operation);
    QXL::QXLWaiter waiter;
    for (unsigned long long waited = 0;;) {
        const TVL_RESULT read = vm.readState(now);
        if (read < 0 || waited >= bound || *now != state)
            return read;
        report(manager, sentence, name.c_str());
        const unsigned int step = static_cast<unsigned int>(std::min<unsigned long long>(kWaitStepMs, bound - waited));
        waiter.wait(step);
        waited += step;
    }
}

// A CD/DVD drive's new system (and friendly) name, or an empty text to leave
// the drive as it is.
typedef std::function<std::string(const QXPVirtualMachineDevice& drive)> DriveName;

// Renames the CD/DVD drives of a configuration as `rename` says (only counts
// them when `apply` is false): the number of drives whose name changes, or -1
// when a drive cannot be read or written.
int renameDrives(QXPVirtualMachineConfig& config, const DriveName& rename, bool apply)
{
    QXPVirtualMachineDevicesList devices;
    if (config.getDevicesList(&devices) < 0)
        return -1;
    int renamed = 0;
    for (const QXPVirtualMachineDeviceSP& device : devices) {
        if (device->type() != TDE_OPTICAL_DISK)
            continue;
        std::string current;
        if (device->getSysName(&current) < 0)
            return -1;
        const std::string wanted = rename(*device);
        if (wanted.empty() || wanted == current)
            continue;
        if (apply && (device->setSysName(wanted) < 0 || device->setFriendlyName(wanted) < 0))
            return -1;
        ++renamed;
    }
    return renamed;
}

// Writes the drive names into the VM's configuration in one edit, which is
// begun only when a name changes. The drives are written directly rather
// than through the configuration pipeline: its CD/DVD step would connect
// every drive's network image again, the ones a stop just dropped and the
// ones a start could not reach. 0, or -1 with the failing call's text.
int writeDriveNames(QXPVirtualMachine& vm, QXPJobProgressReporter* reporter, const DriveName& rename)
{
    QXPVmConfigEdit edit(vm);
    QXPVirtualMachineConfigSP config;
    if (vm.getConfig(&config) < 0)
        return -1;
    const int changes = renameDrives(*config, rename, false);
    if (changes <= 0)
        return changes;
    if (edit.begin(reporter) < 0 || vm.getConfig(&config) < 0 || renameDrives(*config, rename, true) < 0 ||
        vm.setConfig(config) < 0 || edit.commit(reporter) < 0)
        return -1;
    return 0;
}

// The share form of a drive's network image: the share path of the "smb://"
// address its description holds.
std::string shareForm(const QXPVirtualMachineDevice& drive)
{
    std::string description;
    if (drive.getDescription(&description) < 0 || !QXPShareConnection::isSambaPath(description))
        return std::string();
    return QXPShareConnection::convertFromSamba(description).path;
}

// True when a CD/DVD drive of the configuration may hold a network image:
// its description is a share address, or the drives cannot be listed or a
// description read (the whole read then reports or decides). Only then does
// a start read the drives' whole records; a drive without a share address is
// never connected.
bool mayHoldNetworkImage(const QXPVirtualMachineConfig& config)
{
    QXPVirtualMachineDevicesList devices;
    if (config.getDevicesList(&devices) < 0)
        return true;
    for (const QXPVirtualMachineDeviceSP& device : devices) {
        if (device->type() != TDE_OPTICAL_DISK)
            continue;
        std::string description;
        if (device->getDescription(&description) < 0 || QXPShareConnection::isSambaPath(description))
            return true;
    }
    return false;
}

}  // namespace

int QXPEnvMLocal::start(const QXL::QXLEID& id)
{
    return startImpl(id, false);
}

int QXPEnvMLocal::startImpl(const QXL::QXLEID& id, bool strict)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    // The drives a start points at local images must still point there when
    // the VM starts: no other request's stop clean-up or start between.
    QXPVmChangeGate gate(*vm);
    if (preStartAction(vm, strict) != 0)
        return -6;
    report(*this, "Starting Virtual Machine '%s'", nameOf(*vm).c_str());
    return vm->start(this) < 0 ? -6 : 0;
}

// Before a stopped VM starts, the network images of its CD/DVD drives are
// connected and the drives pointed at the local paths (see writeDriveNames:
// a drive whose image was not connected stays as it is and is not tried
// again). A connection that fails is reported and the VM starts without it,
// unless the start is strict or the image can never be used here (-3); then
// every connection made for the VM is dropped again.
//
// Only the CD/DVD drives are read (fillEnvOpticalDrives), not the VM's whole
// record: nothing else of it is used here; and only when a drive's
// description is a share address (mayHoldNetworkImage). The state the post-stop step read
// stands for the VM's state: the caller holds the VM's gate across both.
int QXPEnvMLocal::preStartAction(QXPVirtualMachineSP vm, bool strict)
{
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (postStopAction(vm, &state) != 0)
        return -6;
    if (state != VMS_STOPPED)
        return 0;
    QXPVirtualMachineConfigSP config;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    std::string name;
    if (vm->getConfig(&config) < 0)
        return -6;
    if (!mayHoldNetworkImage(*config))
        return 0;
    if (fillEnvOpticalDrives(config, devices) < 0 || vm->getName(&name) < 0)
        return -6;
    if (!devices.isSpecified())
        return 0;

    Device::Connect connect(name, *this);
    std::map<int, std::string> localPaths;  // by drive index
    for (const QXPVMDeviceSP& device : devices.get()) {
        const QXL::QXLOptionalProperty<std::string> before = device->sysName;
        const int result = device->accept(connect);
        if (result != 0) {
            if (strict || result == -3) {
                QXPStaticConnections::remove(name);
                return -6;
            }
            report(*this, "Unable to connect CD/DVD-ROM %d: %s", connect.count(), QXL::getErrorMessage());
            continue;
        }
        if (device->index.isSpecified() && device->sysName.isSpecified() && !(device->sysName == before))
            localPaths[device->index.get()] = device->sysName.get();
    }
    if (!connect.connected())
        return 0;
    const DriveName localPath = [&](const QXPVirtualMachineDevice& drive) {
        int index = 0;
        if (drive.getIndex(&index) < 0)
            return std::string();
        auto it = localPaths.find(index);
        return it == localPaths.end() ? std::string() : it->second;
    };
    if (writeDriveNames(*vm, this, localPath) < 0) {
        QXPStaticConnections::remove(name);
        return -6;
    }
    return 0;
}

// After a stop the network CD/DVD images are disconnected and the drives are
// written back in their share form (see writeDriveNames).
int QXPEnvMLocal::postStopAction(QXPVirtualMachineSP vm)
{
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    return postStopAction(vm, &state);
}

int QXPEnvMLocal::postStopAction(QXPVirtualMachineSP vm, VIRTUAL_MACHINE_STATE* state)
{
    QXPVmChangeGate gate(*vm);  // the state and connections read stay true until the write
    if (vm->readState(state) < 0)
        return -6;
    if (*state != VMS_STOPPED)
        return 0;
    std::string name;
    if (vm->getName(&name) < 0)
        return -6;
    if (!QXPStaticConnections::isExist(name))
        return 0;
    QXPVirtualMachineConfigSP current;
    if (vm->getConfig(&current) < 0 || renameDrives(*current, shareForm, false) < 0)
        return -6;

    report(*this, "Disconnecting from file share(s)");
    QXPStaticConnections::remove(name);
    if (writeDriveNames(*vm, this, shareForm) < 0)
        report(*this, "Unable to restore Virtual Machine device(s): %s", QXL::getErrorMessage());
    return 0;
}

int QXPEnvMLocal::stop(const QXL::QXLEID& id, bool force)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    // Each step is taken from the state read before it: a state that does
    // not read ends the stop with that read's failure.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (vm->readState(&state) < 0)
        return -6;
    if (state == VMS_STOPPED)
        return postStopAction(vm);

    const std::string name = nameOf(*vm);
    report(*this, force ? "Powering down Virtual Machine '%s'" : "Stopping Virtual Machine '%s'", name.c_str());
    const TVL_RESULT first = force && state == VMS_SUSPENDED ? vm->dropSuspend(this) : vm->stop(!force, this);
    if (first < 0) {
        if (vm->readState(&state) < 0)
            return -6;
        if (state == VMS_STOPPING) {
            if (waitWhile(*this, *vm, VMS_STOPPING, QXPSDK::WAIT_STOP, "Waiting Virtual Machine '%s' to become Stopped",
                          name, &state) < 0)
                return -6;
        } else {
            report(*this, "Unable to stop Virtual Machine '%s'. Initiating shutdown", name.c_str());
        }
        if (state != VMS_STOPPED && vm->stop(false, this) < 0)
            return -6;
    }
    return postStopAction(vm);
}

int QXPEnvMLocal::restart(const QXL::QXLEID& id)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    // A state that does not read is that read's failure: a stopped VM taken
    // for a running one would fail its restart and reset with texts that say
    // nothing of the read.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (vm->readState(&state) < 0)
        return -6;
    if (state == VMS_STOPPED)
        return start(id);

    const std::string name = nameOf(*vm);
    report(*this, "Restarting Virtual Machine '%s'", name.c_str());
    if (vm->restart(this) >= 0)
        return 0;
    report(*this, "Unable to restart Virtual Machine '%s'. Initiating reset", name.c_str());
    const int resetResult = reset(id);
    if (resetResult != 0 &&
        waitWhile(*this, *vm, VMS_RESETTING, QXPSDK::WAIT_RESET, "Resetting Virtual Machine '%s'", name, &state) < 0)
        return -6;
    if (resetResult == 0 && vm->readState(&state) < 0)
        return -6;
    if (state == VMS_RUNNING)
        return 0;
    if (resetResult == 0)  // otherwise the reset's failure text stays
        QXL::setErrorMessage("Virtual Machine '%s' is not running after the restart", name.c_str());
    return -6;
}

int QXPEnvMLocal::destroy(const QXL::QXLEID& id)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    if (stop(id, true) != 0)
        return -6;
    return vm->destroy(this) < 0 ? -6 : 0;
}

int QXPEnvMLocal::suspend(const QXL::QXLEID& id)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    return vm->suspend(this) < 0 ? -6 : 0;
}

int QXPEnvMLocal::pause(const QXL::QXLEID& id)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    return vm->pause(false, this) < 0 ? -6 : 0;
}

int QXPEnvMLocal::reset(const QXL::QXLEID& id)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    return vm->reset(this) < 0 ? -6 : 0;
}

}  // namespace QXP
