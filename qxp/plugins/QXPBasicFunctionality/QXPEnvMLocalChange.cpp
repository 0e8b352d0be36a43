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
#include "QXPValueCheck.h"
#include "QXPVirtualMachineDevice.h"
#include "QXPVmConfigEdit.h"
#include "QXPVmLock.h"

#include <QXPFunctionality/QXPIPAutoAllocation.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/IPAutoAllocation.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>

#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

namespace QXP {

namespace {

using EnvLife::nameOf;
using EnvLife::report;

bool isActive(VIRTUAL_MACHINE_STATE state)
{
    return state == VMS_SUSPENDED || state == VMS_RUNNING || state == VMS_PAUSED;
}

// The rows of kTextBounds that bound values other than a configuration's own
// elements: a device record's texts and a private value (negative, so they
// never meet an element id).
enum { kDeviceSysName = -1, kDeviceDescription = -2, kDeviceName = -3, kPrivateValue = -4 };

// A text a request may store in a VM's configuration (or in the VM beside
// it), and its most bytes.
struct TextBound {
    int id;
    const char* name;
    size_t max;
};

const TextBound kTextBounds[] = {
    {QXL::QXLEnvConfig::ID_NAME, "name", kMaxVmName},
    {QXL::QXLEnvConfig::ID_DESCRIPTION, "description", kMaxStoredText},
    {QXL::QXLEnvConfig::ID_HOSTNAME, "hostname", kMaxHostName},
    {QXPEnvConfig::ID_ICON, "icon", kMaxStoredName},
    {QXPEnvConfig::ID_ORIGIN_SAMPLE, "origin_sample", kMaxStoredName},
    {QXPEnvConfig::ID_START_USER_LOGIN, "start_user_login", kMaxStoredName},
    {QXPEnvConfig::ID_SYSTEM_FLAGS, "system_flags", kMaxStoredText},
    {QXPEnvConfig::ID_VNC_NETWORK_INTERFACE, "vnc_network_interface", kMaxStoredName},
    {QXPEnvConfig::ID_VNC_PASSWORD, "vnc_password", kMaxStoredName},
    {QXPEnvConfig::ID_START_USER_PASSWORD, "start_user_password", kMaxStoredName},
    {QXPEnvConfig::ID_OFFLINE_SERVICE, "offline_service", kMaxStoredName},
    // The texts of a device record inside the device list (4190).
    {kDeviceSysName, "sys_name", kMaxStoredText},
    {kDeviceDescription, "description", kMaxStoredText},
    {kDeviceName, "friendly_name", kMaxStoredName},
    // A private value (put_private's 1018), its bytes once decoded.
    {kPrivateValue, "value", QXPEnvMLocal::kMaxPrivateValue},
};

const TextBound& textBound(int id)
{
    for (const TextBound& bound : kTextBounds)
        if (bound.id == id)
            return bound;
    QXL_CHECK(QXP_COMPONENT, false);
    return kTextBounds[0];
}

// The texts of a device record, each with the row of kTextBounds that bounds
// it: the system name (an image's path) and the description as such, every
// other text (the friendly name, the share user and password, the network and
// sound names) as a name.
std::vector<std::pair<const TextBound*, const std::string*>> deviceTexts(const QXPVMDevice& device)
{
    std::vector<std::pair<const TextBound*, const std::string*>> texts;
    auto add = [&](int bound, const QXL::QXLOptionalProperty<std::string>& text) {
        if (text.isSpecified())
            texts.emplace_back(&textBound(bound), &text.get());
    };
    add(kDeviceSysName, device.sysName);
    add(kDeviceDescription, device.description);
    add(kDeviceName, device.friendlyName);
    add(kDeviceName, device.shareUser);
    add(kDeviceName, device.sharePassword);
    if (const auto* net = dynamic_cast<const QXPVMNetworkDevice*>(&device)) {
        for (const auto* text : {&net->hostInterfaceName, &net->boundAdapterName, &net->macAddress,
                                 &net->defaultGateway, &net->defaultGatewayIPv6, &net->virtualNetworkId})
            add(kDeviceName, *text);
    }
    if (const auto* sound = dynamic_cast<const QXPVMSoundDevice*>(&device)) {
        add(kDeviceName, sound->outputDevice);
        add(kDeviceName, sound->mixerDevice);
    }
    return texts;
}

// The first text of device longer than its bound that none of the texts of
// own (the VM's devices, a record read back) is: "<field> holds N bytes,
// more than MAX"; empty when there is none.
std::string deviceTextTooLong(const QXPVMDevice& device, const QXL::QXLOptionalProperty<QXPVMDeviceList>& own)
{
    for (const auto& [bound, text] : deviceTexts(device)) {
        if (text->size() <= bound->max)
            continue;
        bool owned = false;
        for (const QXPVMDeviceSP& mine : own.isSpecified() ? own.get() : QXPVMDeviceList())
            for (const auto& ownText : mine ? deviceTexts(*mine) : decltype(deviceTexts(*mine))())
                owned = owned || *ownText.second == *text;
        if (!owned)
            return std::string(bound->name) + " holds " + std::to_string(text->size()) + " bytes, more than " +
                   std::to_string(bound->max);
    }
    return std::string();
}

}  // namespace

int QXPEnvMLocal::checkRequestedValues(const QXPEnvConfig& config, QXPVirtualMachineSP vm, const char* argument)
{
    // The VM's own values, read once and only when a value would be refused.
    std::optional<QXPEnvConfig> current;
    bool read = false;
    auto currentOf = [&]() -> const QXPEnvConfig* {
        if (vm && !read) {
            read = true;
            current.emplace();
            if (fillEnvConfig(vm, *current) < 0)
                current.reset();
        }
        return current ? &*current : nullptr;
    };
    auto refuse = [&](const std::string& why) {
        QXL::setErrorMessage("%s is invalid: %s", argument, why.c_str());
        return 400;
    };
    // Whether the VM holds the same value at the element (then it is kept).
    auto isOwn = [&](int id, const auto& value) {
        std::decay_t<decltype(value)> own{};
        const QXPEnvConfig* mine = currentOf();
        return mine && mine->getValueAttr(id, own) == 0 && own == value;
    };
    // A setting the host reads but this agent cannot write is refused unless
    // it holds the VM's own value (for a VM still to be made, the value the
    // host gives every new VM): a success would tell of a change not made.
    const std::pair<int, const char*> readOnly[] = {{QXPEnvConfig::ID_BACKGROUND_PRIORITY, "background_priority"},
                                                    {QXPEnvConfig::ID_FOREGROUND_PRIORITY, "foreground_priority"},
                                                    {QXPEnvConfig::ID_CPU_MODE, "cpu_mode"}};
    std::optional<std::map<int, long long>> newVm;
    for (const auto& [id, name] : readOnly) {
        long long value = 0;
        if (!config.hasAttr(id))
            continue;
        if (!vm && !newVm) {
            // An object the host makes and forgets: nothing is registered.
            QXPVirtualMachineSP made;
            QXPVirtualMachineConfigSP settings;
            TVL_VM_PRIORITY background = 0, foreground = 0;
            TVL_CPU_MODE mode = 0;
            if (localServer().createVirtualMachine(&made) < 0 || made->getConfig(&settings) < 0 ||
                settings->getBackgroundPriority(&background) < 0 ||
                settings->getForegroundPriority(&foreground) < 0 || settings->getCPUMode(&mode) < 0)
                return -6;
            newVm = std::map<int, long long>{{QXPEnvConfig::ID_BACKGROUND_PRIORITY, background},
                                             {QXPEnvConfig::ID_FOREGROUND_PRIORITY, foreground},
                                             {QXPEnvConfig::ID_CPU_MODE, mode}};
        }
        const bool kept = config.getLongLongAttr(id, value) == 0 && (newVm ? newVm->at(id) == value : isOwn(id, value));
        if (!kept)
            return refuse("Configuration element " + std::to_string(id) + " (" + name +
                          ") is read-only on this host: it keeps the value the host gave the VM");
    }
    for (const QXPEnvConfig::NumberRange& range : QXPEnvConfig::numberRanges()) {
        long long value = 0;
        if (config.getLongLongAttr(range.id, value) != 0)
            continue;
        long long min = range.min, max = range.max;
        if (range.id == QXPEnvConfig::ID_MEMORY_SIZE) {
            QXPHandleSP prefs;
            int least = 0, most = 0;
            if (localServer().getDispatcherConfig(&prefs) < 0 || localServer().getMinVMMemorySize(&least, prefs) < 0 ||
                localServer().getMaxVMMemorySize(&most, prefs) < 0)
                return -6;
            min = least;
            max = most;
        } else if (range.id == QXPEnvConfig::ID_CPU_LIMIT_MHZ) {
            QXPHandleSP hardware;
            int speed = 0, count = 0;
            if (localServer().getServerConfig(&hardware) < 0 || localServer().getCPUSpeed(&speed, hardware) < 0 ||
                localServer().getCPUCount(&count, hardware) < 0)
                return -6;
            // No limit (0) up to every processor of the host at its full speed.
            max = static_cast<long long>(speed) * static_cast<long long>(count);
        }
        if ((value < min || value > max) && !isOwn(range.id, value))
            return refuse(QXPEnvConfig::outOfRange(range, std::to_string(value), min, max));
    }
    for (const TextBound& bound : kTextBounds) {
        std::string value;
        if (bound.id > 0 && config.getStringAttr(bound.id, value) == 0 && value.size() > bound.max &&
            !isOwn(bound.id, value))
            return refuse(tooLong("Configuration element", bound.id, bound.name, value.size(), bound.max));
    }
    QXL::QXLOptionalProperty<std::set<std::string>> services;
    if (config.getOfflineServices(services) == 0 && services.isSpecified()) {
        QXL::QXLOptionalProperty<std::set<std::string>> own;
        auto isOwnService = [&](const std::string& service) {
            const QXPEnvConfig* mine = currentOf();
            if (mine && !own.isSpecified())
                mine->getOfflineServices(own);
            return own.isSpecified() && own.get().count(service) != 0;
        };
        if (services.get().size() > QXPEnvConfig::kMaxOfflineServices) {
            const QXPEnvConfig* mine = currentOf();
            QXL::QXLOptionalProperty<std::set<std::string>> ownList;
            if (!(mine && mine->getOfflineServices(ownList) == 0 && ownList.isSpecified() &&
                  ownList.get() == services.get()))
                return refuse("Configuration element " + std::to_string(QXPEnvConfig::ID_OFFLINE_SERVICE) +
                              " (offline_service) holds " + std::to_string(services.get().size()) +
                              " services, more than " + std::to_string(QXPEnvConfig::kMaxOfflineServices));
        }
        const TextBound& bound = textBound(QXPEnvConfig::ID_OFFLINE_SERVICE);
        for (const std::string& service : services.get()) {
            if (service.size() > bound.max && !isOwnService(service))
                return refuse(tooLong("Configuration element", bound.id, bound.name, service.size(), bound.max));
        }
    }
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (config.getDevices(devices) == 0 && devices.isSpecified()) {
        // The VM's own devices are read only when a text would be refused.
        QXL::QXLOptionalProperty<QXPVMDeviceList> none, own;
        for (const QXPVMDeviceSP& device : devices.get()) {
            if (!device || deviceTextTooLong(*device, none).empty())
                continue;
            const QXPEnvConfig* mine = currentOf();
            if (mine && !own.isSpecified())
                mine->getDevices(own);
            const std::string why = deviceTextTooLong(*device, own);
            if (!why.empty())
                return refuse("Configuration element " + std::to_string(QXPEnvConfig::ID_DEVICES) +
                              " (devices) holds a device whose " + why);
        }
    }
    return 0;
}

int QXPEnvMLocal::checkPrivateValue(const std::string& value)
{
    const TextBound& bound = textBound(kPrivateValue);
    if (value.size() <= bound.max)
        return 0;
    QXL::setErrorMessage("value is invalid: %s",
                         tooLong("Element", 1018, bound.name, value.size(), bound.max).c_str());
    return 400;
}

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
    const VIRTUAL_MACHINE_STATE state = vm->getState();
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
    const VIRTUAL_MACHINE_STATE state = vm->getState();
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
    const std::string why = device ? deviceTextTooLong(*device, devices) : std::string();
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
