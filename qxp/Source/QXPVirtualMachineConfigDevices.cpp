// The devices of a VM configuration: lists, creation, the boot order, the
// default devices of a new VM, and the server's validation.
#include "QXPEvent.h"
#include "QXPJob.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachineConfig.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <memory>

namespace QXP {

namespace {

// The one job return code for which validate gathers the server's problems into its own error
// text; any other failure passes through unchanged.
const TVL_RESULT kInvalidConfig = TVL_RESULT_CODE(0x80027000u);
// More devices than any VM can have: a count beyond it is the SDK's error.
const TVL_UINT32 kMaxDevices = 4096;
const TVL_VM_DEV_EMULATION_TYPE kEmulatedImage = 1;
const int kDefaultDiskSizeMb = 32768;
const TVL_HARD_DISK_INTERNAL_FORMAT kExpandingDisk = 1;

// Runs the steps in order; the first failure ends them and is returned.
template <class... Steps>
TVL_RESULT inOrder(Steps... steps) {
    // Braced-list elements are evaluated left to right, so each step runs only while every earlier
    // one returned a non-negative result, and the rest yield false uncalled. Example: results 0
    // then -5, so the third step never runs and -5 is returned. A positive result counts as
    // success and comes back as 0. At least one step is needed, since an empty array is
    // ill-formed.
    TVL_RESULT result = 0;
    const bool done[] = {(result >= 0 ? (result = steps(), true) : false)...};
    (void)done;
    return result < 0 ? result : 0;
}

// The settings every default device starts with.
TVL_RESULT startDefault(QXPVirtualMachineConfig& config, TVL_DEVICE_TYPE type, QXPVirtualMachineDeviceSP* out) {
    // On failure createDevice has already emptied *out. On success the caller keeps the device
    // even when a later setting fails.
    TVL_RESULT result = config.createDevice(type, out);
    if (result < 0)
        return result;
    // Index 0 is set last; a failing earlier setting leaves the settings after it unset.
    QXPVirtualMachineDevice& d = **out;
    return inOrder([&] { return d.setEnabled(true); }, [&] { return d.setEmulationType(kEmulatedImage); },
                   [&] { return d.setConnected(true); }, [&] { return d.setIndex(0); });
}

// A name for a new image file in the VM's folder, through the VM's session.
TVL_RESULT uniqueImageName(const QXPVirtualMachineConfig& config, const QXPServer& server, const char* base,
                           const char* ext, std::string* name) {
    std::string home;
    // A home dir that cannot be read returns before the server is asked, leaving *name untouched.
    TVL_RESULT result = config.getHomeDir(&home);
    if (result < 0)
        return result;
    return server.getUniqueFileName(home, base, ext, *name);
}

}  // namespace

TVL_RESULT QXPVirtualMachineConfig::createDevice(TVL_DEVICE_TYPE type, QXPVirtualMachineDeviceSP* out) {
    QXL_CHECK(QXP_COMPONENT, out);
    TVL_HANDLE raw = nullptr;
    // Every raw handle the SDK gives back in this file is wrapped with create(raw, false).
    const TVL_RESULT result =
        checkTvlResult(SDK.TvlVmCfg_CreateVmDev(handle(), type, &raw), "Can't create virtual machine device");
    if (result < 0) {
        // Reset so that after a failure the caller holds no device left over from an earlier call.
        out->reset();
        return result;
    }
    *out = boost::make_shared<QXPVirtualMachineDevice>(QXPHandle::create(raw, false));
    return result;
}

TVL_RESULT QXPVirtualMachineConfig::getDevicesList(QXPVirtualMachineDevicesList* devices) const {
    QXL_CHECK(QXP_COMPONENT, devices);
    TVL_UINT32 count = 0;
    TVL_RESULT result =
        checkTvlResult(SDK.TvlVmCfg_GetDevsCount(handle(), &count), "Can't get virtual machine devices count");
    if (result < 0)
        return result;
    // Cleared only after the count was read: a failing count leaves the list as it was, while a
    // later failure leaves it empty.
    devices->clear();
    if (count == 0)
        return 0;
    // Bounds the allocation below. Example: a reported count of 5000 fails with 0x80000009 without
    // calling the list function.
    if (count > kMaxDevices) {
        QXL::setErrorMessage("%s. %s", "Can't get virtual machine devices list", "The server reported too many devices");
        return TVL_RESULT_CODE(0x80000009u);
    }
    std::unique_ptr<TVL_HANDLE[]> handles(new TVL_HANDLE[count]());
    // filled starts as the array size and the SDK may lower it to what it wrote. Entries are
    // value-initialised to null, and null entries are skipped, so only real devices are pushed.
    TVL_UINT32 filled = count;
    result = checkTvlResult(SDK.TvlVmCfg_GetDevsList(handle(), handles.get(), &filled),
                            "Can't get virtual machine devices list");
    if (result < 0)
        return result;
    // Only what the SDK filled is ours, and never more than the array.
    for (TVL_UINT32 i = 0; i < filled && i < count; ++i)
        if (handles[i])
            devices->push_back(boost::make_shared<QXPVirtualMachineDevice>(QXPHandle::create(handles[i], false)));
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::getBootDevicesList(QXPVirtualMachineBootDevicesList* entries) const {
    QXL_CHECK(QXP_COMPONENT, entries);
    // Cleared first, unlike getDevicesList, so a failing count also leaves an empty list.
    entries->clear();
    TVL_UINT32 count = 0;
    TVL_RESULT result =
        checkTvlResult(SDK.TvlVmCfg_GetBootDevCount(handle(), &count), "Can't get VM boot devices count");
    if (result < 0)
        return result;
    // Entries past MAX_SDK_LIST_ITEMS are never read.
    for (TVL_UINT32 i = 0; i < count && i < QXPSDK::MAX_SDK_LIST_ITEMS; ++i) {
        TVL_HANDLE raw = nullptr;
        result = checkTvlResult(SDK.TvlVmCfg_GetBootDev(handle(), i, &raw), "Can't get VM boot device");
        if (result < 0)
            return result;
        entries->push_back(boost::make_shared<QXPVirtualMachineBootDevice>(QXPHandle::create(raw, false)));
    }
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::createBootDevice(QXPVirtualMachineBootDeviceSP* out) {
    QXL_CHECK(QXP_COMPONENT, out);
    TVL_HANDLE raw = nullptr;
    const TVL_RESULT result = checkTvlResult(SDK.TvlVmCfg_CreateBootDev(handle(), &raw), "Can't create VM boot device");
    if (result < 0)
        return result;
    *out = boost::make_shared<QXPVirtualMachineBootDevice>(QXPHandle::create(raw, false));
    return 0;
}

// Only the network adapter is made here; the hard and floppy disk helpers are separate calls.
TVL_RESULT QXPVirtualMachineConfig::createDefaultDevices() { return createDefaultNetworkAdapter(); }

TVL_RESULT QXPVirtualMachineConfig::createDefaultNetworkAdapter() {
    QXPVirtualMachineDeviceSP d;
    // startDefault has already enabled, connected and indexed the device; the steps below add the
    // adapter's own settings, each name blank.
    TVL_RESULT result = startDefault(*this, 8, &d);
    if (result < 0)
        return result;
    return inOrder([&] { return d->setRemote(false); }, [&] { return d->setSysName(""); },
                   [&] { return d->setFriendlyName(""); }, [&] { return d->setBoundNetworkAdapterName(""); },
                   [&] { return d->setBoundNetworkAdapterIndex(0); });
}

TVL_RESULT QXPVirtualMachineConfig::createDefaultHardDisk() {
    // The image name comes from the server: no device is made without a session.
    QXPServerSP server;
    // Fails before any device is created, so a missing session leaves the configuration without a
    // new device.
    TVL_RESULT result = m_vm->requireServer("Can't create default hard disk", &server);
    if (result < 0)
        return result;
    QXPVirtualMachineDeviceSP d;
    std::string name;
    result = startDefault(*this, 6, &d);
    if (result < 0)
        return result;
    // name is written by the first step and read by the next two through the lambdas' reference
    // capture, so this order is required. createImageFile comes last: the image file is made only
    // after every setting succeeded.
    return inOrder([&] { return uniqueImageName(*this, *server, "harddisk", ".hdd", &name); },
                   [&] { return d->setSysName(name); }, [&] { return d->setFriendlyName(name); },
                   [&] { return d->setRemote(false); }, [&] { return d->setDiskType(kExpandingDisk); },
                   [&] { return d->setDiskSplitted(false); }, [&] { return d->setPassthrough(false); },
                   [&] { return d->setDiskSize(kDefaultDiskSizeMb); }, [&] { return d->setInterfaceType(0); },
                   [&] { return d->setStackIndex(0); },
                   [&] { return d->createImageFile(nullptr, nullptr, true); });
}

TVL_RESULT QXPVirtualMachineConfig::createDefaultFloppyDisk() {
    // The image name comes from the server: no device is made without a session.
    QXPServerSP server;
    TVL_RESULT result = m_vm->requireServer("Can't create default floppy disk", &server);
    if (result < 0)
        return result;
    QXPVirtualMachineDeviceSP d;
    std::string name;
    // The same sequence as the hard disk, without the disk type, size, interface or stack
    // settings.
    result = startDefault(*this, 3, &d);
    if (result < 0)
        return result;
    return inOrder([&] { return uniqueImageName(*this, *server, "floppy", ".fdd", &name); },
                   [&] { return d->setSysName(name); }, [&] { return d->setFriendlyName(name); },
                   [&] { return d->setRemote(false); },
                   [&] { return d->createImageFile(nullptr, nullptr, true); });
}

TVL_RESULT QXPVirtualMachineConfig::validate(TVL_VM_CONFIG_SECTIONS sections) const {
    QXPJob job(QXPHandle::create(SDK.TvlVm_ValidateConfig(handle(), sections), false), "Can't validate config",
               nullptr);
    const TVL_RESULT result = job.wait(nullptr, 0);
    // Success, an unfinished job or any other return code goes back as the wait returned it; only
    // a finished job ending in kInvalidConfig has its result parameters read.
    if (result >= 0 || !job.isFinished() || job.retCode() != kInvalidConfig)
        return result;
    std::string problems;
    // At most MAX_SDK_LIST_ITEMS parameters are looked at. Parameters that are not events are
    // skipped, and each event's error text gets its own line.
    const int count = std::min(job.resultParamsCount(), static_cast<int>(QXPSDK::MAX_SDK_LIST_ITEMS));
    for (int index = 0; index < count; ++index) {
        QXPHandleSP param = job.resultParamHandle(index);
        if (QXPEvent::isEvent(param))
            problems += (problems.empty() ? "" : "\n") + QXPEvent(param).errorString();
    }
    // A finished invalid-configuration job without any event still gets a message: "Invalid
    // virtual machine configuration: Unknown error".
    if (problems.empty())
        problems = "Unknown error";
    QXL::setErrorMessage("Invalid virtual machine configuration: %s", problems.c_str());
    return kInvalidConfig;
}

}  // namespace QXP
