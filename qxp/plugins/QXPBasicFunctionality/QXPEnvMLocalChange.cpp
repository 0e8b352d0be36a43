// Changing existing environments: marked network addresses filled from the
// agent's IP pool, a requested configuration applied to a VM (stopping and
// starting it around the change in reboot mode) or to a template, disk images
// re-created, one device replaced, and a device record completed with the
// server's defaults for its kind.
//
// The configuration writes of set (when asked) and setTemplate hold the
// server's lock of the VM, so no other client of the server edits it
// meanwhile, and the VM's change gate, so no other request of this process
// does.
#include "QXPEnvMLocalLife.h"

#include "QXPEnvConfigRead.h"
#include "QXPSDK.h"
#include "QXPVirtualMachineDevice.h"
#include "QXPVmConfigEdit.h"
#include "QXPVmLock.h"

#include <QXPFunctionality/QXPIPAutoAllocation.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/IPAutoAllocation.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>

#include <cstring>
#include <optional>

namespace QXP {

namespace {

using EnvLife::nameOf;
using EnvLife::report;

bool isActive(VIRTUAL_MACHINE_STATE state)
{
    return state == VMS_SUSPENDED || state == VMS_RUNNING || state == VMS_PAUSED;
}

}  // namespace

int QXPEnvMLocal::autoIPAllocate(boost::shared_ptr<QXPEnvConfig> config, const QXL::QXLEID&)
{
    IPAutoAllocation::Builder builder(*config);
    QXL::IPAutoAllocation::Director<IPAutoAllocation::Builder> director(access());
    const int result = director.assign(builder);
    if (result != 0)
        return result;
    // A list that could not be read gave no adapters; writing the builder's
    // empty list back would drop the configuration's devices.
    if (builder.readable())
        config->setDevices(builder.result());
    return 0;
}

int QXPEnvMLocal::set(const QXL::QXLEID& id, const QXL::QXLEnvConfig& config, QXL::QXLEnvConfig* out,
                      const std::set<std::string>& names, bool flag, const char* mode)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    if (const int refused = checkRequestedValues(QXPEnvConfig(config), vm, "env"))
        return refused;
    return setWithLock(true, id, config, out, names, flag, mode);
}

int QXPEnvMLocal::setWithLock(bool lock, const QXL::QXLEID& id, const QXL::QXLEnvConfig& config,
                              QXL::QXLEnvConfig*, const std::set<std::string>&, bool, const char* mode)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    const bool reboot = mode != nullptr && std::strcmp(mode, "reboot") == 0;

    boost::shared_ptr<QXPEnvConfig> wanted(new QXPEnvConfig(config));
    // In reboot mode the VM's state decides the stop and the start around
    // the change: one that does not read changes nothing.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (reboot && vm->readState(&state) < 0)
        return -6;
    if (reboot && isActive(state)) {
        const int stopped = stop(id, false);
        if (stopped != 0)
            return stopped;
    }
    if (autoIPAllocate(wanted, QXL::QXLConfiguration::getLocalEID()) < 0)
        return -7;
    if (wanted->getSidRegenerate() == 0 && vm->regenerateSid(this) < 0)
        return -6;
    {
        std::optional<QXPVmChangeGate> gate;
        if (lock)
            gate.emplace(*vm);
        QXPVmLock vmLock(vm);
        if (lock && vmLock.lock() < 0)
            return -6;
        if (const int written = setConfigAndCommit(vm, *wanted, FILTER_ALL))
            return written == -7 ? -7 : -6;
    }
    // A suspended or paused VM changed in reboot mode stays stopped.
    if (reboot && state == VMS_RUNNING)
        return start(id);
    return 0;
}

int QXPEnvMLocal::setTemplate(const QXL::QXLEID& id, const QXL::QXLEnvConfig& config, QXL::QXLEnvConfig*)
{
    QXPVirtualMachineSP sample;
    if (localServer().findTemplate(id, sample) < 0)
        return -8;
    if (const int refused = checkRequestedValues(QXPEnvConfig(config), sample, "sample"))
        return refused;
    QXPVmChangeGate gate(*sample);
    QXPVmLock vmLock(sample);
    if (vmLock.lock() < 0)
        return -6;
    const int written = setConfigAndCommit(sample, QXPEnvConfig(config), FILTER_ALL);
    return written == 0 || written == -7 ? written : -6;
}

// The VM is stopped hard, its hard disks are marked for new images and
// written, and a VM that was running is started again, also when it has no
// device to re-create.
int QXPEnvMLocal::reinstall(const QXL::QXLEID& id)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (vm->readState(&state) < 0)
        return -6;  // nothing is stopped or written
    const bool wasRunning = state == VMS_RUNNING;
    if (state != VMS_STOPPED) {
        report(*this, "Stopping Virtual Machine '%s'", nameOf(*vm).c_str());
        const TVL_RESULT stopped = state == VMS_SUSPENDED ? vm->dropSuspend(this) : vm->stop(false, this);
        if (stopped < 0)
            return -6;
    }

    std::optional<QXPVmChangeGate> gate(std::in_place, *vm);  // from the read to the write
    QXPEnvConfig current;
    if (fillEnvConfig(vm, current) < 0)
        return -6;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (current.getDevices(devices) != 0)
        return -6;
    bool marked = false;
    if (devices.isSpecified()) {
        for (const QXPVMDeviceSP& device : devices.get()) {
            if (getVMDeviceType(device) != TDE_HARD_DISK)
                continue;
            static_cast<QXPVMHardDiskDevice&>(*device).createImage = true;
            marked = true;
        }
    }
    if (marked) {
        QXPEnvConfig disks;
        if (disks.setDevices(devices) != 0 || setConfigAndCommit(vm, disks, FILTER_DEVICES) != 0)
            return -6;
    }
    gate.reset();
    return wasRunning ? start(id) : 0;
}

int QXPEnvMLocal::updateDevice(const QXL::QXLEID& id, const std::string& sysName, QXPVMDeviceSP device)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    QXPVmChangeGate gate(*vm);  // nothing changes the devices between the read and the write
    QXPEnvConfig current;
    if (fillEnvConfig(vm, current) < 0)
        return -6;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (current.getDevices(devices) != 0)
        return -6;
    // Each text of the new record has the bound it has in a configuration.
    const std::string why = device ? deviceTextBeyondBound(*device, devices) : std::string();
    if (!why.empty()) {
        QXL::setErrorMessage("device config is invalid: the device's %s", why.c_str());
        return 400;
    }
    bool replaced = false;
    if (devices.isSpecified()) {
        for (QXPVMDeviceSP& entry : devices.get()) {
            if (entry->sysName.isSpecified() && entry->sysName.get() == sysName) {
                entry = device;
                replaced = true;
                break;
            }
        }
    }
    if (!replaced) {
        checkTvlResult(TVL_RESULT_CODE(0x80000009u), "Can't find device with specified sys name");
        return -7;
    }
    if (current.setDevices(devices) != 0)
        return -6;
    return setConfigAndCommit(vm, current, FILTER_DEVICES);
}

int QXPEnvMLocal::createVMDevice(QXPVMDeviceSP device)
{
    const TVL_DEVICE_TYPE type = getVMDeviceType(device);
    QXPVirtualMachineDeviceSP sdkDevice;
    if (QXPVirtualMachineDevice::create(type, &sdkDevice) < 0)
        return -6;
    QXPVMDeviceSP defaults;
    if (setDeviceInfoToEnv(sdkDevice, &defaults) < 0)
        return -6;
    if (!defaults) {  // a kind the read does not convert: the record stays as it is
        QXL::setErrorMessage("Devices of type %d have no default description", static_cast<int>(type));
        return -6;
    }
    static_cast<QXPVMDevice&>(*device) = *defaults;
    return 0;
}

}  // namespace QXP
