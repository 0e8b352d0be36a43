// Reading a VM's devices into device records of the environment
// configuration: one record per device of a kind the agent describes, with
// its index, boot-order place and summary, and the network adapters'
// addresses, name servers and search domains collected for the environment.
#include "QXPEnvConfigRead.h"
#include "QXPEnvReadInternal.h"
#include "QXPVirtualNetworkAdapter.h"

#include <QXPSDK.h>

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace QXP {

namespace Device {
namespace {

const TVL_DEVICE_TYPE kNoType = 23;

// The SDK device type of a record, by its kind.
class Type : public QXPVMDeviceVisitor {
public:
    TVL_DEVICE_TYPE type = kNoType;

    int visit(QXPVMFloppyDiskDevice&) override { return found(3); }
    int visit(QXPVMOpticalDiskDevice&) override { return found(5); }
    int visit(QXPVMHardDiskDevice&) override { return found(6); }
    int visit(QXPVMSCSIDevice&) override { return found(18); }
    int visit(QXPVMPCIDevice&) override { return found(17); }
    int visit(QXPVMSerialPortDevice&) override { return found(10); }
    int visit(QXPVMParallelPortDevice&) override { return found(11); }
    int visit(QXPVMNetworkDevice&) override { return found(8); }
    int visit(QXPVMSoundDevice&) override { return found(12); }
    int visit(QXPVMUSBDevice&) override { return found(15); }

private:
    int found(TVL_DEVICE_TYPE t) {
        type = t;
        return 0;
    }
};

}  // namespace
}  // namespace Device

namespace {


const TVL_DEVICE_TYPE kOpticalDisk = 5;
const TVL_DEVICE_TYPE kHardDisk = 6;
const TVL_DEVICE_TYPE kNetworkAdapter = 8;
const TVL_DEVICE_TYPE kSound = 12;

const VIRTUAL_MACHINE_STATE kRunning = 0x30000004u;
const TVL_VM_TOOLS_STATE kToolsInstalled = 2;

// The open flags with which a hard disk's image is tried.
const unsigned kDiskOpenFlags = 8;

typedef QXPVirtualMachineDevice Dev;

// ---------------------------------------------------------------------------
// Generic readers of one device field.

// Success sets the field to the value read (an SDK code as its integer); a
// failure leaves it as it was and is not reported.
template <class T, class F>
void getVMDeviceOptionalProperty(const Dev& device, TVL_RESULT (Dev::*getter)(T*) const,
                                 QXL::QXLOptionalProperty<F>& field)
{
    T value{};
    if ((device.*getter)(&value) < 0)
        return;
    if constexpr (std::is_same<T, F>::value) {
        // A text read goes into the field as it is, not through a copy.
        field.get() = std::move(value);
        field.specify(true);
    } else {
        field = static_cast<F>(value);
    }
}

// A list or set: the container read, empty when the getter gave none.
template <class C>
void getVMDeviceOptionalProperty(const Dev& device, TVL_RESULT (Dev::*getter)(QXL::QXLOptionalProperty<C>*) const,
                                 QXL::QXLOptionalProperty<C>& field)
{
    QXL::QXLOptionalProperty<C> value;
    if ((device.*getter)(&value) >= 0)
        field = value.get();
}

// A required field: the getter's failure is returned.
template <class T, class F>
TVL_RESULT getVMDeviceProperty(const Dev& device, TVL_RESULT (Dev::*getter)(T*) const, F& field)
{
    T value{};
    const TVL_RESULT result = (device.*getter)(&value);
    if (result < 0)
        return result;
    field = static_cast<F>(value);
    return 0;
}

// A text that is given only when it is not empty.
void getVMDeviceNotEmptyProperty(const Dev& device, TVL_RESULT (Dev::*getter)(std::string*) const,
                                 QXL::QXLOptionalProperty<std::string>& field)
{
    getVMDeviceOptionalProperty(device, getter, field);
    if (field.isSpecified() && field.get().empty())
        field.specify(false);
}

// ---------------------------------------------------------------------------
// The kind-specific fields.

template <class R>
void readStorageFields(const Dev& device, R& record)
{
    getVMDeviceOptionalProperty(device, &Dev::getInterfaceType, record.interfaceType);
    getVMDeviceOptionalProperty(device, &Dev::getStackIndex, record.stackIndex);
    getVMDeviceOptionalProperty(device, &Dev::isPassthrough, record.passthrough);
}

void readHardDiskFields(const Dev& device, QXPVMHardDiskDevice& record)
{
    readStorageFields(device, record);
    getVMDeviceOptionalProperty(device, &Dev::getDiskType, record.diskType);
    getVMDeviceOptionalProperty(device, &Dev::isDiskSplitted, record.diskSplitted);
    getVMDeviceOptionalProperty(device, &Dev::getDiskSize, record.diskSize);
    getVMDeviceOptionalProperty(device, &Dev::getSizeOnDisk, record.sizeOnDisk);
}

void readNetworkFields(const Dev& device, QXPVMNetworkDevice& record)
{
    getVMDeviceOptionalProperty(device, &Dev::getHostNetworkInterfaceName, record.hostInterfaceName);
    getVMDeviceOptionalProperty(device, &Dev::getBoundNetworkAdapterName, record.boundAdapterName);
    getVMDeviceOptionalProperty(device, &Dev::getBoundNetworkAdapterIndex, record.boundAdapterIndex);
    getVMDeviceOptionalProperty(device, &Dev::getMacAddress, record.macAddress);
    getVMDeviceOptionalProperty(device, &Dev::getAdapterType, record.adapterType);
    getVMDeviceOptionalProperty(device, &Dev::getVirtualNetworkId, record.virtualNetworkId);
    getVMDeviceOptionalProperty(device, &Dev::getPktFilterPreventMacSpoof, record.preventMacSpoof);
    getVMDeviceOptionalProperty(device, &Dev::getPktFilterPreventPromisc, record.preventPromisc);
    getVMDeviceOptionalProperty(device, &Dev::getPktFilterPreventIpSpoof, record.preventIpSpoof);
    QXL::QXLOptionalProperty<bool> autoApply;
    getVMDeviceOptionalProperty(device, &Dev::getNetAutoApply, autoApply);
    record.setAutoApply(autoApply);
    if (!record.getAutoApply())
        return;
    getVMDeviceOptionalProperty(device, &Dev::getNetAddresses, record.addresses);
    getVMDeviceOptionalProperty(device, &Dev::getDnsServers, record.dnsServers);
    getVMDeviceOptionalProperty(device, &Dev::getSearchDomains, record.searchDomains);
    getVMDeviceOptionalProperty(device, &Dev::isConfiguredWithDhcp, record.dhcp);
    getVMDeviceOptionalProperty(device, &Dev::isConfiguredWithDhcpV6, record.dhcpV6);
    getVMDeviceNotEmptyProperty(device, &Dev::getDefaultGateway, record.defaultGateway);
    getVMDeviceNotEmptyProperty(device, &Dev::getDefaultGatewayIPv6, record.defaultGatewayIPv6);
}

// A new record of the device's kind with its kind-specific fields; empty for
// a kind the agent does not describe.
QXPVMDeviceSP makeRecord(const Dev& device, TVL_DEVICE_TYPE type)
{
    switch (type) {
    case 3:
        return QXPVMDeviceSP(new QXPVMFloppyDiskDevice());
    case kOpticalDisk: {
        boost::shared_ptr<QXPVMOpticalDiskDevice> record(new QXPVMOpticalDiskDevice());
        readStorageFields(device, *record);
        return record;
    }
    case kHardDisk: {
        boost::shared_ptr<QXPVMHardDiskDevice> record(new QXPVMHardDiskDevice());
        readHardDiskFields(device, *record);
        return record;
    }
    case kNetworkAdapter: {
        boost::shared_ptr<QXPVMNetworkDevice> record(new QXPVMNetworkDevice());
        readNetworkFields(device, *record);
        return record;
    }
    case 10: {
        boost::shared_ptr<QXPVMSerialPortDevice> record(new QXPVMSerialPortDevice());
        getVMDeviceOptionalProperty(device, &Dev::getSerialPortSocketMode, record->socketMode);
        return record;
    }
    case 11:
        return QXPVMDeviceSP(new QXPVMParallelPortDevice());
    case kSound: {
        boost::shared_ptr<QXPVMSoundDevice> record(new QXPVMSoundDevice());
        getVMDeviceOptionalProperty(device, &Dev::getSoundOutputDevice, record->outputDevice);
        getVMDeviceOptionalProperty(device, &Dev::getSoundMixerDevice, record->mixerDevice);
        return record;
    }
    case 15: {
        boost::shared_ptr<QXPVMUSBDevice> record(new QXPVMUSBDevice());
        getVMDeviceOptionalProperty(device, &Dev::getAutoconnectUsbMode, record->autoconnectMode);
        return record;
    }
    default:
        return QXPVMDeviceSP();
    }
}

// The system name of a device. A CD/DVD drive whose description is a network
// share path names the image on the share: its path and user go into the
// record, and the description without a password. The share's password is
// taken from the agent's credentials store when the image is connected; one
// that an address written before passwords moved to the store still holds
// stays in the VM's description (see fillEnvOpticalDrives), and goes to the
// store once the share takes it.
TVL_RESULT readSystemName(const Dev& device, TVL_DEVICE_TYPE type, QXPVMDevice& record)
{
    if (type == kOpticalDisk && record.description.isSpecified() &&
        QXPShareConnection::isSambaPath(record.description.get())) {
        const QXPShareParams share = QXPShareConnection::convertFromSamba(record.description.get());
        if (share.isEmpty())
            return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't parse smb image path");
        record.sysName = share.path;
        record.shareUser = share.user;
        record.description = QXPShareConnection::withoutPassword(record.description.get());
        return 0;
    }
    return getVMDeviceProperty(device, &Dev::getSysName, record.sysName);
}

// The emulation's name for a code, or null.
const char* summaryText(TVL_DEVICE_TYPE type, int emulationType)
{
    static const char* const network[] = {"Host-Only Networking", "Shared Networking", "Bridged Ethernet",
                                           "Use other",            "Direct Assignment", "Routed"};
    static const char* const sound[] = {"AC'97 Audio for Inter(R) Audio Controller",
                                        "Creative Labs Sound Blaster 16"};
    if (emulationType < 0)
        return nullptr;
    const size_t code = static_cast<size_t>(emulationType);
    if (type == kNetworkAdapter)
        return code < sizeof network / sizeof network[0] ? network[code] : nullptr;
    return code < sizeof sound / sizeof sound[0] ? sound[code] : nullptr;
}

// ---------------------------------------------------------------------------
// Addresses of network adapters.

typedef std::vector<QXL::QXLIPAddress> AddressList;

// The addresses the guest reports for the adapter at that index, given only
// when the guest has an adapter there.
QXL::QXLOptionalProperty<AddressList> guestAdapterAddresses(const QXPServerNetworkDeviceList& guest, int index)
{
    QXL::QXLOptionalProperty<AddressList> addresses;
    if (index >= 0 && static_cast<size_t>(index) < guest.size()) {
        AddressList read;
        guest[static_cast<size_t>(index)]->getNetAddresses(read);
        addresses = read;
    }
    return addresses;
}

bool isIPv4Text(const QXL::QXLIPAddress& address)
{
    return !address.address.empty() && !QXL::QXLIPv6::isResembling(address.address);
}

// Appends the addresses of one family (IPv4 or not) of the chosen list.
void appendFamily(const AddressList& from, bool ipv4, AddressList& out)
{
    for (const QXL::QXLIPAddress& address : from)
        if (isIPv4Text(address) == ipv4)
            out.push_back(address);
}

bool readFlag(const Dev& device, TVL_RESULT (Dev::*getter)(bool*) const)
{
    bool flag = false;
    return (device.*getter)(&flag) >= 0 && flag;
}

// The adapter's addresses as the environment shows them: the configured ones
// while the guest's are unknown; the guest's when the adapter's settings are
// not applied to the guest; otherwise, per family, the guest's when that
// family is configured by DHCP and the configured ones when it is static.
void appendAdapterAddresses(const QXL::QXLOptionalProperty<AddressList>& guest, const Dev& device,
                            AddressList& out)
{
    QXL::QXLOptionalProperty<AddressList> configuredRead;
    device.getNetAddresses(&configuredRead);
    const AddressList& configured = configuredRead.get();
    if (!guest.isSpecified()) {
        out.insert(out.end(), configured.begin(), configured.end());
        return;
    }
    if (!readFlag(device, &Dev::getNetAutoApply)) {
        out.insert(out.end(), guest.get().begin(), guest.get().end());
        return;
    }
    appendFamily(readFlag(device, &Dev::isConfiguredWithDhcp) ? guest.get() : configured, true, out);
    appendFamily(readFlag(device, &Dev::isConfiguredWithDhcpV6) ? guest.get() : configured, false, out);
}

}  // namespace

// ---------------------------------------------------------------------------

TVL_DEVICE_TYPE getVMDeviceType(QXPVMDeviceSP device)
{
    Device::Type visitor;
    const int accepted = device->accept(visitor);
    QXL_CHECK(QXP_COMPONENT, accepted == 0);
    QXL_CHECK(QXP_COMPONENT, visitor.type != Device::kNoType);
    return visitor.type;
}

void fillDeviceSummaryInfo(QXPVMDeviceSP device)
{
    const TVL_DEVICE_TYPE type = getVMDeviceType(device);
    switch (type) {
    case kNetworkAdapter:
    case kSound: {
        const char* text = summaryText(type, device->emulationType);
        if (text != nullptr)
            device->summary = text;
        else if (type == kNetworkAdapter)
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Unknown network adapter emulation type is detected %d",
                                       device->emulationType);
        else
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Unknown sound device emulation type is detected %d",
                                       device->emulationType);
        break;
    }
    case kHardDisk: {
        const QXPVMHardDiskDevice& disk = static_cast<const QXPVMHardDiskDevice&>(*device);
        device->summary = EnvRead::formatFixed(disk.diskSize.get() / 1024.0, 1) + " GB";
        break;
    }
    default:
        device->summary = device->friendlyName.get();
        break;
    }
}

namespace {

// Images that did not open at their last read. Every read of a VM probes its
// disk images; a missing one is logged when it goes missing and when it is
// back, not at each read (a VM read every few seconds would fill the log).
class MissingImages {
public:
    void note(const std::string& path, TVL_RESULT opened)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (opened >= 0) {
            if (m_missing.erase(path) != 0)
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "The disk image '%s' opens again", path.c_str());
            return;
        }
        if (m_missing.count(path) != 0)
            return;
        // Bounded: images of VMs removed meanwhile would stay forever.
        if (m_missing.size() >= kLimit)
            m_missing.clear();
        m_missing.insert(path);
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Can't open the disk image '%s': %s", path.c_str(),
                                   tvlResultToString(opened).c_str());
    }

private:
    static const size_t kLimit = 100000;
    std::mutex m_mutex;
    std::set<std::string> m_missing;
};

void noteImageAvailability(const std::string& path, TVL_RESULT opened)
{
    static MissingImages* images = new MissingImages();  // lives as long as the process's readers
    images->note(path, opened);
}

}  // namespace

TVL_RESULT setDeviceInfoToEnv(QXPVirtualMachineDeviceSP vmDevice, QXPVMDeviceSP* device)
{
    QXL_CHECK(QXP_COMPONENT, device != nullptr);
    const Dev& source = *vmDevice;
    const TVL_DEVICE_TYPE type = source.type();
    *device = makeRecord(source, type);
    if (!*device)
        return 0;
    QXPVMDevice& record = **device;

    getVMDeviceOptionalProperty(source, &Dev::isEnabled, record.enabled);
    TVL_RESULT result = getVMDeviceProperty(source, &Dev::getEmulationType, record.emulationType);
    if (result < 0)
        return result;
    getVMDeviceOptionalProperty(source, &Dev::getFriendlyName, record.friendlyName);
    getVMDeviceOptionalProperty(source, &Dev::getDescription, record.description);
    result = readSystemName(source, type, record);
    if (result < 0)
        return result;
    getVMDeviceOptionalProperty(source, &Dev::isConnected, record.connected);
    getVMDeviceOptionalProperty(source, &Dev::isRemote, record.remote);
    fillDeviceSummaryInfo(*device);

    if (type == kHardDisk) {
        QXPVMHardDiskDevice& disk = static_cast<QXPVMHardDiskDevice&>(record);
        QXPDisk image;
        const TVL_RESULT opened = image.probeLocal(record.sysName.get(), kDiskOpenFlags);
        disk.imageAvailable = opened >= 0;
        image.close();
        noteImageAvailability(record.sysName.get(), opened);
    }
    return 0;
}

namespace {

// The device's record (setDeviceInfoToEnv) with its index, not bootable until
// the boot order says so; no record for a kind that has none.
TVL_RESULT readIndexedRecord(const QXPVirtualMachineDeviceSP& vmDevice, QXPVMDeviceSP* record)
{
    TVL_RESULT result = setDeviceInfoToEnv(vmDevice, record);
    if (result < 0 || !*record)
        return result;
    int index = 0;
    result = vmDevice->getIndex(&index);
    if (result < 0)
        return result;
    (*record)->index = index;
    (*record)->bootable = false;
    return 0;
}

}  // namespace

TVL_RESULT fillEnvDevices(QXPVirtualMachineConfigSP vmConfig, const QXPVirtualMachine::RunState& run,
                          QXPEnvConfig& config)
{
    QXPVirtualMachineDevicesList vmDevices;
    TVL_RESULT result = vmConfig->getDevicesList(&vmDevices);
    if (result < 0)
        return result;

    // The guest's own view of its adapters, when its tools can tell.
    QXPServerNetworkDeviceList guest;
    const QXPVirtualMachineSP vm = vmConfig->vm();
    if (run.state == kRunning && run.tools == kToolsInstalled)
        vm->getNetDevices(guest);

    AddressList addresses;
    std::vector<std::string> nameservers;
    std::set<std::string> searchDomains;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    std::map<std::pair<TVL_DEVICE_TYPE, int>, QXPVMDeviceSP> byTypeAndIndex;

    for (const QXPVirtualMachineDeviceSP& vmDevice : vmDevices) {
        QXPVMDeviceSP record;
        result = readIndexedRecord(vmDevice, &record);
        if (result < 0)
            return result;
        if (!record)
            continue;
        const int index = record->index.get();
        devices.get().push_back(record);
        devices.specify(true);
        const TVL_DEVICE_TYPE type = getVMDeviceType(record);
        byTypeAndIndex.insert(std::make_pair(std::make_pair(type, index), record));

        if (type != kNetworkAdapter)
            continue;
        appendAdapterAddresses(guestAdapterAddresses(guest, index), *vmDevice, addresses);
        const QXPVMNetworkDevice& adapter = static_cast<const QXPVMNetworkDevice&>(*record);
        if (adapter.dnsServers.isSpecified())
            nameservers.insert(nameservers.end(), adapter.dnsServers.get().begin(), adapter.dnsServers.get().end());
        if (adapter.searchDomains.isSpecified())
            searchDomains.insert(adapter.searchDomains.get().begin(), adapter.searchDomains.get().end());
    }

    if (!addresses.empty())
        config.setAddresses(QXL::QXLOptionalProperty<QXL::QXLIPAddressList>(addresses));
    if (!nameservers.empty())
        config.setNameservers(QXL::QXLOptionalProperty<std::vector<std::string>>(nameservers));
    if (!searchDomains.empty())
        config.setSearchDomains(QXL::QXLOptionalProperty<std::set<std::string>>(searchDomains));

    // Boot order: positions count every entry, also those naming no device here.
    QXPVirtualMachineBootDevicesList boot;
    result = vmConfig->getBootDevicesList(&boot);
    if (result < 0)
        return result;
    int position = 0;
    for (const QXPVirtualMachineBootDeviceSP& entry : boot) {
        TVL_DEVICE_TYPE type = 0;
        int index = 0;
        bool inUse = false;
        if ((result = entry->getType(&type)) < 0 || (result = entry->getIndex(&index)) < 0 ||
            (result = entry->isInUse(&inUse)) < 0)
            return result;
        const auto found = byTypeAndIndex.find(std::make_pair(type, index));
        if (found != byTypeAndIndex.end()) {
            found->second->bootable = true;
            found->second->bootInUse = inUse;
            found->second->bootPosition = position;
        }
        ++position;
    }

    return config.setDevices(devices) != 0 ? TVL_ERR_INVALID_ARG : 0;
}

TVL_RESULT fillEnvOpticalDrives(QXPVirtualMachineConfigSP vmConfig, QXL::QXLOptionalProperty<QXPVMDeviceList>& drives)
{
    QXPVirtualMachineDevicesList vmDevices;
    TVL_RESULT result = vmConfig->getDevicesList(&vmDevices);
    if (result < 0)
        return result;
    for (const QXPVirtualMachineDeviceSP& vmDevice : vmDevices) {
        if (vmDevice->type() != kOpticalDisk)
            continue;
        QXPVMDeviceSP record;
        result = readIndexedRecord(vmDevice, &record);
        if (result < 0)
            return result;
        if (!record)
            continue;
        // The image is connected with the address as the VM stores it: one
        // written before passwords moved to the store still holds its password.
        if (record->description.isSpecified())
            getVMDeviceOptionalProperty(*vmDevice, &Dev::getDescription, record->description);
        drives.get().push_back(record);
        drives.specify(true);
    }
    return 0;
}

QXPVMDeviceSP findEnvDeviceOfType(InstallContext& context, TVL_DEVICE_TYPE type)
{
    if (!context.configuration) {
        context.configuration.reset(new QXPEnvConfig());
        fillEnvConfig(context.vm, *context.configuration);
        context.configuration->getDevices(context.devices);
    }
    if (context.devices.get().empty()) {
        QXL::setErrorMessage("Can't express OS install: device list is empty");
        return QXPVMDeviceSP();
    }
    for (const QXPVMDeviceSP& device : context.devices.get())
        if (getVMDeviceType(device) == type)
            return device;
    return QXPVMDeviceSP();
}

}  // namespace QXP
