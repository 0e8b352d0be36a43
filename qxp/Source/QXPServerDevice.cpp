// Host devices, and the host device lists of QXPServer.
#include "QXPServerDevice.h"

#include "QXPSDK.h"
#include "QXPServer.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <boost/make_shared.hpp>

#include <algorithm>

namespace QXP {

namespace {


// The shape shared by every name getter chosen below, so readName can hand either one to
// propertyFromSDK without knowing which device kind it came from.
typedef TVL_RESULT (*TextGetter)(TVL_HANDLE, TVL_CHAR*, TVL_UINT32*);

// The friendly and system name getters of a device handle type; false for a
// type that is no host device.
bool nameGetters(TVL_HANDLE_TYPE type, TextGetter* friendly, TextGetter* system) {
    // Generic devices, network adapters and configuration devices share one name/id getter pair,
    // and hard disks have their own. A partition has one getter for both, so getFriendlyName and
    // getSysName give it the same text.
    switch (type) {
        case THT_HW_GENERIC_DEVICE:
        case THT_HW_NET_ADAPTER:
        case THT_SERVER_CONFIG_DEVICE:
            *friendly = SDK.TvlSrvCfgDev_GetName;
            *system = SDK.TvlSrvCfgDev_GetId;
            return true;
        case THT_HW_HARD_DISK:
            *friendly = SDK.TvlSrvCfgHdd_GetDevName;
            *system = SDK.TvlSrvCfgHdd_GetDevId;
            return true;
        case THT_HW_HARD_DISK_PARTITION:
            *friendly = SDK.TvlSrvCfgHddPart_GetName;
            *system = SDK.TvlSrvCfgHddPart_GetName;
            return true;
        default:
            return false;
    }
}

// Chooses the getter by the handle's own type, not by the C++ class wrapping it, and lets
// propertyFromSDK read the text with the title as its error text.
TVL_RESULT readName(const QXPHandleSP& device, bool friendly, std::string& name) {
    const char* const title = friendly ? "Can't get device friendly name" : "Can't get device system id";
    const TVL_HANDLE_TYPE type = device->type();
    TextGetter friendlyGetter = nullptr, systemGetter = nullptr;
    if (!nameGetters(type, &friendlyGetter, &systemGetter)) {
        // Not a host device: a caller's mistake, answered without ending the agent.
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Unknown device type %d", static_cast<int>(type));
        QXL::setErrorMessage("%s. Unknown device type %d", title, static_cast<int>(type));
        return TVL_RESULT_CODE(0x80000004u);
    }
    return SDK.propertyFromSDK(name, friendly ? friendlyGetter : systemGetter, device->handle(), title);
}

// A raw SDK value read without error text; stored only on success.
template <class T>
TVL_RESULT readRaw(TVL_RESULT (*getter)(TVL_HANDLE, T*), const QXPHandleSP& device, T& value) {
    // Reads into a local first so a failing getter cannot leave a partial value in the caller's
    // variable; T() starts it at zero for integral and enum types.
    T read = T();
    const TVL_RESULT result = getter(device->handle(), &read);
    if (result >= 0)
        value = read;
    return result;
}

}  // namespace

// ---------------------------------------------------------------- QXPServerDevice

QXPServerDevice::QXPServerDevice(QXPHandleSP handle) : m_handle(handle) { QXL_CHECK(QXP_COMPONENT, m_handle); }

QXPServerDevice::~QXPServerDevice() = default;

TVL_RESULT QXPServerDevice::getState(TVL_GENERIC_DEVICE_STATE& state) const {
    return readRaw(SDK.TvlSrvCfgDev_GetDeviceState, m_handle, state);
}

// Used by getNetwork to filter generic PCI devices; a device whose class can't be read is left out
// there.
TVL_RESULT QXPServerDevice::getClass(TVL_GENERIC_PCI_DEVICE_CLASS& deviceClass) const {
    return readRaw(SDK.TvlSrvCfgPci_GetDeviceClass, m_handle, deviceClass);
}

TVL_RESULT QXPServerDevice::getFriendlyName(std::string& name) const { return readName(m_handle, true, name); }

TVL_RESULT QXPServerDevice::getSysName(std::string& name) const { return readName(m_handle, false, name); }

// ---------------------------------------------------------------- QXPServerNetworkDevice

QXPServerNetworkDevice::~QXPServerNetworkDevice() = default;

// Each adapter getter below reads one property from the shared handle through propertyFromSDK,
// with its own error text; none of them checks that the handle is an adapter.
TVL_RESULT QXPServerNetworkDevice::isDhcp(bool& dhcp) const {
    return SDK.propertyFromSDK(dhcp, SDK.TvlSrvCfgNet_IsConfigureWithDhcp, handle()->handle(),
                               "Can't get network adapter dhcp state");
}

TVL_RESULT QXPServerNetworkDevice::getAdapterType(TVL_HW_INFO_NET_ADAPTER_TYPE& type) const {
    return SDK.propertyFromSDK(type, SDK.TvlSrvCfgNet_GetNetAdapterType, handle()->handle(),
                               "Can't get network adapter type");
}

TVL_RESULT QXPServerNetworkDevice::getVlanTag(int& tag) const {
    return SDK.propertyFromSDK(tag, SDK.TvlSrvCfgNet_GetVlanTag, handle()->handle(),
                               "Can't get network adapter vlan tag");
}

TVL_RESULT QXPServerNetworkDevice::getIndex(int& index) const {
    return SDK.propertyFromSDK(index, SDK.TvlSrvCfgNet_GetSysIndex, handle()->handle(),
                               "Can't get network adapter system index");
}

TVL_RESULT QXPServerNetworkDevice::getMac(std::string& mac) const {
    return SDK.propertyFromSDK(mac, SDK.TvlSrvCfgNet_GetMacAddress, handle()->handle(),
                               "Can't get network adapter MAC address");
}

TVL_RESULT QXPServerNetworkDevice::getNetAddresses(std::vector<QXL::QXLIPAddress>& addresses) const {
    // Starts empty; the SDK stores the list handle through handlePtr, and this object then holds
    // it while the items are read.
    QXPHandleSP list = QXPHandle::create(nullptr, false);
    TVL_RESULT result = checkTvlResult(SDK.TvlSrvCfgNet_GetNetAddresses(handle()->handle(), list->handlePtr()),
                                       "Can't get net addresses");
    if (result < 0)
        return result;
    TVL_UINT32 count = 0;
    result = SDK.propertyFromSDK(count, SDK.TvlStrList_GetItemsCount, list->handle(), "Can't get list items count");
    if (result < 0)
        return result;
    std::vector<std::string> items;
    // At most MAX_SDK_LIST_ITEMS items are read, so a longer list is cut without notice. Any
    // failing item read returns before addresses is touched.
    for (TVL_UINT32 i = 0; i < std::min(count, QXPSDK::MAX_SDK_LIST_ITEMS); ++i) {
        std::string item;
        result = SDK.propertyFromSDK(item, SDK.TvlStrList_GetItem, list->handle(), i, "Can't get string item");
        if (result < 0)
            return result;
        items.push_back(item);
    }
    addresses.clear();
    for (const std::string& item : items) {
        const std::string::size_type slash = item.find('/');
        if (slash == std::string::npos || slash == 0)
            continue;
        addresses.push_back(QXL::QXLIPAddress(item.substr(0, slash), item.substr(slash + 1)));
    }
    // Success even when every item was skipped, which leaves addresses empty.
    return 0;
}

// Every getter is tried on its own, so one failure drops only its own line; number and text are
// reused between reads, and each is printed only when its getter succeeded.
void QXPServerNetworkDevice::dump(std::ostream& out) const {
    out << "Network Adapter info" << std::endl;
    int number = 0;
    if (getIndex(number) >= 0)
        out << "\tsystem index: " << number << std::endl;
    if (getVlanTag(number) >= 0)
        out << "\tVLAN tag: " << number << std::endl;
    // The adapter type is printed as its integer value, not as a name.
    TVL_HW_INFO_NET_ADAPTER_TYPE type = 0;
    if (getAdapterType(type) >= 0)
        out << "\ttype: " << static_cast<int>(type) << std::endl;
    std::string text;
    if (getSysName(text) >= 0)
        out << "\tsysname: " << text << std::endl;
    if (getFriendlyName(text) >= 0)
        out << "\tfriendly name: " << text << std::endl;
    if (getMac(text) >= 0)
        out << "\tMAC address: " << text << std::endl;
    bool dhcp = false;
    // DHCP prints as 1 or 0 unless the caller has set boolalpha on out.
    if (isDhcp(dhcp) >= 0)
        out << "\tDHCP: " << dhcp << std::endl;
    std::vector<QXL::QXLIPAddress> addresses;
    // The heading line is printed even when the list is empty; each address line shows only the
    // address field.
    if (getNetAddresses(addresses) >= 0) {
        out << "\tIP addresses: " << std::endl;
        for (const QXL::QXLIPAddress& address : addresses)
            out << "\t\t" << address.address << std::endl;
    }
}

// ---------------------------------------------------------------- device lists

TVL_RESULT fillDevicesList(QXPServerDeviceList* devices, QXPHandleSP config,
                           TVL_RESULT (*count)(TVL_HANDLE, TVL_UINT32*),
                           TVL_RESULT (*item)(TVL_HANDLE, TVL_UINT32, TVL_HANDLE*)) {
    // Clears the list first and again on any item failure, so callers get either every item (up to
    // MAX_SDK_LIST_ITEMS) or an empty list; a count failure also leaves it empty.
    QXL_CHECK(QXP_COMPONENT, devices && config);
    devices->clear();
    TVL_UINT32 n = 0;
    TVL_RESULT result = SDK.propertyFromSDK(n, count, config->handle(), "Can't get devices count");
    if (result < 0)
        return result;
    for (TVL_UINT32 i = 0; i < std::min(n, QXPSDK::MAX_SDK_LIST_ITEMS); ++i) {
        // Each item gets its own handle object, shared from then on with the device wrapping it.
        QXPHandleSP device = QXPHandle::create(nullptr, false);
        result = checkTvlResult(item(config->handle(), i, device->handlePtr()), "Can't get device information");
        if (result < 0) {
            devices->clear();
            return result;
        }
        // Chosen by the handle's type, not by the list being read, so a network adapter met in any
        // list becomes a QXPServerNetworkDevice that callers can downcast.
        if (device->type() == THT_HW_NET_ADAPTER)
            devices->push_back(boost::make_shared<QXPServerNetworkDevice>(device));
        else
            devices->push_back(boost::make_shared<QXPServerDevice>(device));
    }
    return 0;
}

TVL_RESULT QXPServer::getServerDevicesList(QXPServerDeviceList* devices, TVL_RESULT (*count)(TVL_HANDLE, TVL_UINT32*),
                                           TVL_RESULT (*item)(TVL_HANDLE, TVL_UINT32, TVL_HANDLE*)) const {
    QXL_CHECK(QXP_COMPONENT, devices);
    // Cleared before the configuration is fetched, so a configuration failure also returns an
    // empty list.
    devices->clear();
    QXPHandleSP config;
    const TVL_RESULT result = getServerConfig(&config);
    if (result < 0)
        return result;
    return fillDevicesList(devices, config, count, item);
}

// Each wrapper pairs the count and item getters of one device kind for getServerDevicesList; only
// getHostNetAdapters takes its list by reference.
TVL_RESULT QXPServer::getFloppyDisks(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetFloppyDisksCount, SDK.TvlSrvCfg_GetFloppyDisk);
}
TVL_RESULT QXPServer::getOpticalDisks(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetOpticalDisksCount, SDK.TvlSrvCfg_GetOpticalDisk);
}
TVL_RESULT QXPServer::getSerialPorts(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetSerialPortsCount, SDK.TvlSrvCfg_GetSerialPort);
}
TVL_RESULT QXPServer::getParallelPorts(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetParallelPortsCount, SDK.TvlSrvCfg_GetParallelPort);
}
TVL_RESULT QXPServer::getPrinters(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetPrintersCount, SDK.TvlSrvCfg_GetPrinter);
}
TVL_RESULT QXPServer::getSoundOutputDevices(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetSoundOutputDevsCount, SDK.TvlSrvCfg_GetSoundOutputDev);
}
TVL_RESULT QXPServer::getSoundMixerDevices(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetSoundMixerDevsCount, SDK.TvlSrvCfg_GetSoundMixerDev);
}
TVL_RESULT QXPServer::getHardDisks(QXPServerDeviceList* devices) const {
    return getServerDevicesList(devices, SDK.TvlSrvCfg_GetHardDisksCount, SDK.TvlSrvCfg_GetHardDisk);
}
// Its items are QXPServerNetworkDevice objects wherever the SDK hands back network adapter
// handles.
TVL_RESULT QXPServer::getHostNetAdapters(QXPServerDeviceList& devices) const {
    return getServerDevicesList(&devices, SDK.TvlSrvCfg_GetNetAdaptersCount, SDK.TvlSrvCfg_GetNetAdapter);
}

// Reads all generic PCI devices and keeps those whose class reads as 0. Unlike the other list
// getters it does not clear devices, so the matches are appended to whatever the caller passed.
TVL_RESULT QXPServer::getNetwork(QXPServerDeviceList* devices) const {
    QXL_CHECK(QXP_COMPONENT, devices);
    QXPServerDeviceList pci;
    const TVL_RESULT result =
        getServerDevicesList(&pci, SDK.TvlSrvCfg_GetGenericPciDevicesCount, SDK.TvlSrvCfg_GetGenericPciDevice);
    if (result < 0)
        return result;
    for (const QXPServerDeviceSP& device : pci) {
        TVL_GENERIC_PCI_DEVICE_CLASS deviceClass = 0;
        if (device->getClass(deviceClass) >= 0 && deviceClass == 0)
            devices->push_back(device);
    }
    // result is the PCI list read's success value; devices whose class read failed are dropped
    // without changing it.
    return result;
}

}  // namespace QXP
