// The message form of the VM device records and their registration with the
// framework's derived-type parser factory.
#include <QXPFunctionality/QXPTypesMessage.h>

#include "QXPFieldIO.h"

#include <QXL/QXLError.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriter.h>

namespace QXP {

// Namespace identifier returned by every device writer's getStrNSID and by the info and settings
// writers, so all these records are written under one namespace.
const char* const QXPTypesNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes";

namespace {

// The fields of each kind, in the order of the record. D is the record class,
// const or not; the tag selects the kind.
template <class F, class D>
void baseFields(F& f, D& d) {
    // These fields come first in all ten kinds. The field reader and the field writer both walk
    // these lists, so renaming or moving a field here changes the message in both directions at
    // once.
    f("connected", d.connected);
    f("enabled", d.enabled);
    f("emulation_type", d.emulationType);
    f("remote", d.remote);
    f("sys_name", d.sysName);
    f("friendly_name", d.friendlyName);
    f("description", d.description);
    f("summary", d.summary);
    f("bootable", d.bootable);
    f("boot_in_use", d.bootInUse);
    f("boot_position", d.bootPosition);
    f("share_user", d.shareUser);
    f("share_password", d.sharePassword);
    f("index", d.index);
}

// The null pointer argument only picks the overload. Callers pass static_cast<const D*>(nullptr),
// so the record type deduced for d can be const (writing) or not (reading) while the tag stays the
// same.
template <class F, class D>
void fields(F& f, D& d, const QXPVMFloppyDiskDevice*) {
    baseFields(f, d);
    f("create_image", d.createImage);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMOpticalDiskDevice*) {
    baseFields(f, d);
    f("interface_type", d.interfaceType);
    f("stack_index", d.stackIndex);
    f("passthrough", d.passthrough);
}

// Repeats the optical disk's three fields before its own instead of calling that overload, so a
// field added to one kind is not added to the other.
template <class F, class D>
void fields(F& f, D& d, const QXPVMHardDiskDevice*) {
    baseFields(f, d);
    f("interface_type", d.interfaceType);
    f("stack_index", d.stackIndex);
    f("passthrough", d.passthrough);
    f("disk_type", d.diskType);
    f("disk_splitted", d.diskSplitted);
    f("disk_size", d.diskSize);
    f("size_on_disk", d.sizeOnDisk);
    f("create_image", d.createImage);
    f("resize_option", d.resizeOption);
    f("image_available", d.imageAvailable);
}

// SCSI, PCI and parallel port devices carry only the base fields; in a message they differ from
// each other only by their schema type name.
template <class F, class D>
void fields(F& f, D& d, const QXPVMSCSIDevice*) {
    baseFields(f, d);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMPCIDevice*) {
    baseFields(f, d);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMSerialPortDevice*) {
    baseFields(f, d);
    f("socket_mode", d.socketMode);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMParallelPortDevice*) {
    baseFields(f, d);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMNetworkDevice*) {
    baseFields(f, d);
    f("host_interface_name", d.hostInterfaceName);
    f("bound_adapter_name", d.boundAdapterName);
    f("bound_adapter_index", d.boundAdapterIndex);
    f("mac_address", d.macAddress);
    f("adapter_type", d.adapterType);
    f("addresses", d.addresses);
    f("dns_servers", d.dnsServers);
    f("search_domains", d.searchDomains);
    f("dhcp", d.dhcp);
    f("dhcp_v6", d.dhcpV6);
    f("default_gateway", d.defaultGateway);
    f("default_gateway_ipv6", d.defaultGatewayIPv6);
    f("virtual_network_id", d.virtualNetworkId);
    f("prevent_mac_spoof", d.preventMacSpoof);
    f("prevent_ip_spoof", d.preventIpSpoof);
    f("prevent_promisc", d.preventPromisc);
    // Written as an optional property, so an unspecified value stays distinct from false in the
    // message, although getAutoApply reads unspecified as true.
    f("auto_apply", d.autoApply);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMSoundDevice*) {
    baseFields(f, d);
    f("output_device", d.outputDevice);
    f("mixer_device", d.mixerDevice);
}

template <class F, class D>
void fields(F& f, D& d, const QXPVMUSBDevice*) {
    baseFields(f, d);
    f("autoconnect_mode", d.autoconnectMode);
}

// The schema type name of each kind.
template <class D>
struct DeviceType;
// Maps each record class to the type name its message carries. The primary template is only
// declared, so a kind without a specialization fails to compile in DeviceWriter, in DeviceReader's
// error text and in the factory.
#define QXP_DEVICE_TYPE(Class, name)                      \
    template <>                                           \
    struct DeviceType<Class> {                            \
        static const char* name_() { return name; }       \
    };
QXP_DEVICE_TYPE(QXPVMFloppyDiskDevice, "vm_floppy_diskType")
QXP_DEVICE_TYPE(QXPVMOpticalDiskDevice, "vm_optical_diskType")
QXP_DEVICE_TYPE(QXPVMHardDiskDevice, "vm_hard_diskType")
QXP_DEVICE_TYPE(QXPVMSCSIDevice, "vm_scsi_deviceType")
QXP_DEVICE_TYPE(QXPVMPCIDevice, "vm_pci_deviceType")
QXP_DEVICE_TYPE(QXPVMSerialPortDevice, "vm_serial_portType")
QXP_DEVICE_TYPE(QXPVMParallelPortDevice, "vm_parallel_portType")
QXP_DEVICE_TYPE(QXPVMNetworkDevice, "vm_network_adapterType")
QXP_DEVICE_TYPE(QXPVMSoundDevice, "vm_sound_deviceType")
QXP_DEVICE_TYPE(QXPVMUSBDevice, "vm_usb_deviceType")
#undef QXP_DEVICE_TYPE

template <class D>
class DeviceWriter : public QXL::QXLWriterBaseT<DeviceWriter<D>> {
public:
    static const char* getStrNSID() { return QXPTypesNamespace; }
    // Returns this kind's schema name, the same one DeviceReader puts in its error message.
    static const char* getStrTypeID() { return DeviceType<D>::name_(); }

    // Walks the kind's field list with a FieldWriter and returns that writer's accumulated result.
    int operator()(QXL::QXLMessageIterator& it, const D& device) const {
        detail::FieldWriter w(it);
        fields(w, device, static_cast<const D*>(nullptr));
        return w.result();
    }
};

template <class D>
class DeviceReader {
public:
    int operator()(const QXL::QXLMessageIterator& it, D& device) const {
        detail::FieldReader r(it);
        fields(r, device, static_cast<const D*>(nullptr));
        // On failure the message names the field badField reports and the kind, e.g. "Invalid
        // field 'disk_size' of a VM device of kind 'vm_hard_diskType'". The reader works directly
        // on device, so fields read before the failure may already be set.
        if (r.result() != 0)
            QXL::setErrorMessage("Invalid field '%s' of a VM device of kind '%s'", r.badField().c_str(),
                                 DeviceType<D>::name_());
        return r.result();
    }
};

// Binds each kind to its reader and writer under the QXPVMDevice base. This binding is how
// readVMDevice finds a kind by name and writeVMDevice finds it by dynamic type.
template <class D>
using DeviceFactory = QXL::QXLDerivedParserFactoryT<D, QXPVMDevice, QXPVMDevice, DeviceReader<D>, DeviceWriter<D>>;

// Registered while the library is loaded; each unregisters itself when destroyed.
struct Registrations {
    DeviceFactory<QXPVMFloppyDiskDevice> floppy{false};
    DeviceFactory<QXPVMOpticalDiskDevice> optical{false};
    DeviceFactory<QXPVMHardDiskDevice> hardDisk{false};
    DeviceFactory<QXPVMSCSIDevice> scsi{false};
    DeviceFactory<QXPVMPCIDevice> pci{false};
    DeviceFactory<QXPVMSerialPortDevice> serial{false};
    DeviceFactory<QXPVMParallelPortDevice> parallel{false};
    DeviceFactory<QXPVMNetworkDevice> network{false};
    DeviceFactory<QXPVMSoundDevice> sound{false};
    DeviceFactory<QXPVMUSBDevice> usb{false};
};
// A const object in the unnamed namespace, so all ten factories are built during the library's
// static initialization and destroyed in reverse member order when it unloads. The lookups below
// see a kind only while its factory exists.
const Registrations g_registrations;

// The untyped view of the same registry, used only for the lookups by name and by type below.
typedef QXL::QXLDerivedParserFactory<QXPVMDevice, QXPVMDevice> Factory;

// Builds the error text for a type name that has no registered factory; only readVMDevice calls
// it.
void unknownKind(const QXL::QXLMessageIterator& it) {
    // "<namespace>:<name>": each part quoted by its prefix, so that the name
    // still shows after a long namespace.
    const std::string type = it.getTypeName();
    // The last colon splits the name, so "a:b:c" gives the namespace part "a:b" and the name "c".
    // Without a colon the whole text goes through shownText once.
    const size_t colon = type.rfind(':');
    const std::string shown = colon == std::string::npos
                                  ? QXL::shownText(type)
                                  : QXL::shownText(type.substr(0, colon)) + ":" + QXL::shownText(type.substr(colon + 1));
    QXL::setErrorMessage("Unknown VM device kind '%s'", shown.c_str());
}

}  // namespace

// Checks the registry first, so an unknown kind fails with a message that names the type. Any
// nonzero result from the derived reader becomes -1.
int readVMDevice(const QXL::QXLMessageIterator& it, QXPVMDeviceSP& out) {
    if (!Factory::findByName(it.getTypeName())) {
        unknownKind(it);
        return -1;
    }
    return QXL::QXLReaderDerived<QXPVMDevice>(false)(it, out) == 0 ? 0 : -1;
}

// Reads every child with itemId into a local list and swaps it into out only when all of them
// succeed, so on failure out is untouched. A list with no children gives an empty out and returns
// 0.
int readVMDeviceList(const QXL::QXLMessageIterator& it, int itemId, QXPVMDeviceList& out) {
    QXPVMDeviceList list;
    if (it.enterFirstChild(itemId) == 0) {
        int result = 0;
        do {
            QXPVMDeviceSP device;
            const QXL::Internal::QXLRecordRead item(it);  // a field given twice fails the list
            result = item.result(readVMDevice(it, device));
            if (result == 0) list.push_back(device);
        } while (result == 0 && it.enterNextSibling(itemId) == 0);
        // Runs before the early return, so the iterator is back at the list's level whatever
        // happened.
        it.leaveChild();
        if (result != 0) return -1;
    }
    out.swap(list);
    return 0;
}

// When writing a registered kind fails, the error set by the framework is kept; only a dynamic
// type with no factory gets the message below.
int writeVMDevice(QXL::QXLMessageIterator& it, const QXPVMDevice& device) {
    if (QXL::QXLDerivedWrite<QXPVMDevice>::write(it, &device) == 0) return 0;
    if (!Factory::findByType(typeid(device))) QXL::setErrorMessage("VM device of an unknown kind");
    return -1;
}

int writeVMDeviceList(QXL::QXLMessageIterator& it, int itemId, const QXPVMDeviceList& list) {
    for (const QXPVMDeviceSP& device : list) {
        // A null entry fails the whole write before anything is added for it; entries written
        // before it stay in the message.
        if (!device) {
            QXL::setErrorMessage("Empty entry in a VM device list");
            return -1;
        }
        if (it.addChild(itemId) != 0) return -1;
        int result = writeVMDevice(it, *device);
        // Leaves the child even when the device failed, so every addChild stays paired with a
        // leaveChild.
        it.leaveChild();
        if (result != 0) return -1;
    }
    // An empty list writes nothing and succeeds.
    return 0;
}

}  // namespace QXP
