/*
 * Wraps three SDK objects in the same way: each accessor passes the stored handle to one SDK
 * getter or setter through propertyFromSDK or propertyToSDK, with an error title that names the
 * property. QXPVirtualNetwork can also create a fresh network object, compare ids, resolve its
 * bound host adapter against an optional server configuration and print every readable setting.
 * QXPVirtualNetworkAdapter reads and writes adapter settings, including a DHCP scope handled as
 * three consecutive SDK calls that stop at the first failure. QXPDisk holds a handle only while a
 * local disk is open: each open replaces it, and a failed open or a close drops it.
 */
#include "QXPVirtualNetworkAdapter.h"
#include "QXPHandleType.h"

#include "QXPSDK.h"

#include <QXL/QXLDebug.h>

namespace QXP {

// ---------------------------------------------------------------- QXPVirtualNetwork

TVL_RESULT QXPVirtualNetwork::getId(std::string& id) const {
    // Network getters take references, so unlike the adapter getters they need no null check.
    return SDK.propertyFromSDK(id, SDK.TvlVirtNet_GetNetworkId, handle(), "Can't get virtual network id");
}
TVL_RESULT QXPVirtualNetwork::setId(const std::string& id) {
    return SDK.propertyToSDK(id, SDK.TvlVirtNet_SetNetworkId, handle(), "Can't set virtual network id");
}
TVL_RESULT QXPVirtualNetwork::getDescription(std::string& description) const {
    return SDK.propertyFromSDK(description, SDK.TvlVirtNet_GetDescription, handle(),
                               "Can't get virtual network description");
}
TVL_RESULT QXPVirtualNetwork::setDescription(const std::string& description) {
    return SDK.propertyToSDK(description, SDK.TvlVirtNet_SetDescription, handle(),
                             "Can't set virtual network description");
}
TVL_RESULT QXPVirtualNetwork::getAdapterName(std::string& name) const {
    return SDK.propertyFromSDK(name, SDK.TvlVirtNet_GetAdapterName, handle(), "Can't get virtual network adapter name");
}
TVL_RESULT QXPVirtualNetwork::setAdapterName(const std::string& name) {
    return SDK.propertyToSDK(name, SDK.TvlVirtNet_SetAdapterName, handle(), "Can't set virtual network adapter name");
}
TVL_RESULT QXPVirtualNetwork::getBoundMacAddress(std::string& mac) const {
    return SDK.propertyFromSDK(mac, SDK.TvlVirtNet_GetBoundCardMac, handle(),
                               "Can't get virtual network bound card MAC address");
}
TVL_RESULT QXPVirtualNetwork::setBoundMacAddress(const std::string& mac) {
    return SDK.propertyToSDK(mac, SDK.TvlVirtNet_SetBoundCardMac, handle(),
                             "Can't set virtual network bound card MAC address");
}
TVL_RESULT QXPVirtualNetwork::getAdapterIndex(int& index) const {
    return SDK.propertyFromSDK(index, SDK.TvlVirtNet_GetAdapterIndex, handle(),
                               "Can't get virtual network adapter index");
}
TVL_RESULT QXPVirtualNetwork::setAdapterIndex(int index) {
    return SDK.propertyToSDK(index, SDK.TvlVirtNet_SetAdapterIndex, handle(),
                             "Can't set virtual network adapter index");
}
TVL_RESULT QXPVirtualNetwork::getNetworkType(TVL_NET_VIRTUAL_NETWORK_TYPE& type) const {
    return SDK.propertyFromSDK(type, SDK.TvlVirtNet_GetNetworkType, handle(), "Can't get virtual network type");
}
TVL_RESULT QXPVirtualNetwork::setNetworkType(TVL_NET_VIRTUAL_NETWORK_TYPE type) {
    return SDK.propertyToSDK(type, SDK.TvlVirtNet_SetNetworkType, handle(), "Can't set virtual network type");
}

// A failed id read counts as no match, so a network whose id cannot be read matches nothing, not
// even an empty id.
bool QXPVirtualNetwork::hasId(const std::string& id) const {
    std::string own;
    return getId(own) >= 0 && own == id;
}

TVL_RESULT QXPVirtualNetwork::create(boost::shared_ptr<QXPVirtualNetwork>& network) {
    // Starts as an empty handle that TvlVirtNet_Create fills through handlePtr.
    QXPHandleSP handle = QXPHandle::create(nullptr, false);
    const TVL_RESULT result =
        checkTvlResult(SDK.TvlVirtNet_Create(handle->handlePtr()), "Can't create Virtual Network object");
    // On failure network is left as the caller passed it, not reset.
    if (result >= 0)
        network.reset(new QXPVirtualNetwork(handle));
    return result;
}

TVL_RESULT QXPVirtualNetwork::getBoundAdapter(QXPHandleSP serverConfig, QXPServerNetworkDeviceSP& device) const {
    // A device supplied by the caller is reused and its handle refilled; only an empty pointer
    // gets a new wrapper around an empty handle.
    if (!device)
        device.reset(new QXPServerNetworkDevice(QXPHandle::create(nullptr, false)));
    // A null serverConfig reaches the SDK as a null handle.
    return checkTvlResult(SDK.TvlVirtNet_GetBoundAdapterInfo(handle(), serverConfig ? serverConfig->handle() : nullptr,
                                                             device->handle()->handlePtr()),
                          "Can't get virtual network bound adapter");
}

void QXPVirtualNetwork::dump(std::ostream& out, QXPHandleSP serverConfig) const {
    out << "Virtual Network info" << std::endl;
    std::string text;
    int number = 0;
    TVL_NET_VIRTUAL_NETWORK_TYPE type = 0;
    // Each line is printed only if its read succeeds; text is reused across reads, but a failed
    // read's line is skipped, so a stale value is never printed.
    if (getId(text) >= 0)
        out << "\tid: " << text << std::endl;
    if (getDescription(text) >= 0)
        out << "\tdescription: " << text << std::endl;
    if (getNetworkType(type) >= 0)
        out << "\ttype: " << type << std::endl;
    if (getAdapterName(text) >= 0)
        out << "\tadapter name: " << text << std::endl;
    if (getBoundMacAddress(text) >= 0)
        out << "\tbound adapter mac: " << text << std::endl;
    if (getAdapterIndex(number) >= 0)
        out << "\tbound adapter index: " << number << std::endl;
    QXPServerNetworkDeviceSP device;
    // device starts empty, so getBoundAdapter creates it; when that call fails, nothing about the
    // adapter is printed.
    if (getBoundAdapter(serverConfig, device) >= 0)
        device->dump(out);
}

// ---------------------------------------------------------------- QXPVirtualNetworkAdapter

QXPVirtualNetworkAdapter::QXPVirtualNetworkAdapter(QXPHandleSP handle) : m_handle(handle) {
    // An empty handle passes this check; a non-empty one must be accepted by handleMayBe as
    // THT_DISP_NET_ADAPTER.
    QXL_CHECK(QXP_COMPONENT, !m_handle || handleMayBe(*m_handle, THT_DISP_NET_ADAPTER));
}

TVL_RESULT QXPVirtualNetworkAdapter::getIndex(int* index) const {
    // Adapter getters take pointers, and each one asserts that its output is non-null before any
    // SDK call.
    QXL_CHECK(QXP_COMPONENT, index);
    return SDK.propertyFromSDK(*index, SDK.TvlDispNet_GetIndex, handle(), "Can't get virtual network adapter index");
}
TVL_RESULT QXPVirtualNetworkAdapter::setIndex(int index) {
    return SDK.propertyToSDK(index, SDK.TvlDispNet_SetIndex, handle(), "Can't set virtual network adapter index");
}
TVL_RESULT QXPVirtualNetworkAdapter::getSysName(std::string* name) const {
    QXL_CHECK(QXP_COMPONENT, name);
    return SDK.propertyFromSDK(*name, SDK.TvlDispNet_GetSysName, handle(),
                               "Can't get virtual network adapter system name");
}
TVL_RESULT QXPVirtualNetworkAdapter::setSysName(const std::string& name) {
    return SDK.propertyToSDK(name, SDK.TvlDispNet_SetSysName, handle(),
                             "Can't set virtual network adapter system name");
}
TVL_RESULT QXPVirtualNetworkAdapter::getFriendlyName(std::string* name) const {
    QXL_CHECK(QXP_COMPONENT, name);
    return SDK.propertyFromSDK(*name, SDK.TvlDispNet_GetName, handle(),
                               "Can't get virtual network adapter friendly name");
}
TVL_RESULT QXPVirtualNetworkAdapter::setFriendlyName(const std::string& name) {
    return SDK.propertyToSDK(name, SDK.TvlDispNet_SetName, handle(), "Can't set virtual network adapter friendly name");
}
TVL_RESULT QXPVirtualNetworkAdapter::getNetworkType(TVL_NET_ADAPTER_EMULATED_TYPE* type) const {
    QXL_CHECK(QXP_COMPONENT, type);
    return SDK.propertyFromSDK(*type, SDK.TvlDispNet_GetNetworkType, handle(), "Can't get virtual network adapter type");
}
TVL_RESULT QXPVirtualNetworkAdapter::setNetworkType(TVL_NET_ADAPTER_EMULATED_TYPE type) {
    return SDK.propertyToSDK(type, SDK.TvlDispNet_SetNetworkType, handle(), "Can't set virtual network adapter type");
}
TVL_RESULT QXPVirtualNetworkAdapter::isDHCPEnabled(bool* enabled) const {
    QXL_CHECK(QXP_COMPONENT, enabled);
    return SDK.propertyFromSDK(*enabled, SDK.TvlDispNet_IsDhcpEnabled, handle(),
                               "Can't get virtual network adapter DHCP enabled sign");
}
TVL_RESULT QXPVirtualNetworkAdapter::setDHCPEnabled(bool enabled) {
    return SDK.propertyToSDK(enabled, SDK.TvlDispNet_SetDhcpEnabled, handle(),
                             "Can't set virtual network adapter DHCP enabled sign");
}
TVL_RESULT QXPVirtualNetworkAdapter::isEnabled(bool* enabled) const {
    QXL_CHECK(QXP_COMPONENT, enabled);
    return SDK.propertyFromSDK(*enabled, SDK.TvlDispNet_IsEnabled, handle(),
                               "Can't get virtual network adapter enabled sign");
}
TVL_RESULT QXPVirtualNetworkAdapter::setEnabled(bool enabled) {
    return SDK.propertyToSDK(enabled, SDK.TvlDispNet_SetEnabled, handle(),
                             "Can't set virtual network adapter enabled sign");
}
TVL_RESULT QXPVirtualNetworkAdapter::getUuid(QXL::QXLGUIDBase* uuid) const {
    QXL_CHECK(QXP_COMPONENT, uuid);
    return SDK.propertyFromSDK(*uuid, SDK.TvlDispNet_GetUuid, handle(), "Can't get virtual network adapter UUID");
}

TVL_RESULT QXPVirtualNetworkAdapter::getDHCPScope(std::string* start, std::string* end, std::string* mask) const {
    // All three outputs must be non-null before the first SDK call.
    QXL_CHECK(QXP_COMPONENT, start && end && mask);
    // Outputs are filled in the order start, end, mask; a failure returns at once, leaving earlier
    // outputs written and later ones untouched.
    TVL_RESULT result = SDK.propertyFromSDK(*start, SDK.TvlDispNet_GetDhcpScopeStartIp, handle(),
                                            "Can't get virtual network adapter DHCP scope start IP");
    if (result < 0)
        return result;
    result = SDK.propertyFromSDK(*end, SDK.TvlDispNet_GetDhcpScopeEndIp, handle(),
                                 "Can't get virtual network adapter DHCP scope end IP");
    if (result < 0)
        return result;
    result = SDK.propertyFromSDK(*mask, SDK.TvlDispNet_GetDhcpScopeMask, handle(),
                                 "Can't get virtual network adapter DHCP scope mask");
    // A non-negative SDK result is normalised to 0.
    return result < 0 ? result : 0;
}

TVL_RESULT QXPVirtualNetworkAdapter::setDHCPScope(const std::string& start, const std::string& end,
                                                  const std::string& mask) {
    // Written in order, and a failure stops the remaining writes without undoing earlier ones, so
    // start can change while end and mask keep their old values.
    TVL_RESULT result = SDK.propertyToSDK(start, SDK.TvlDispNet_SetDhcpScopeStartIp, handle(),
                                          "Can't set virtual network adapter DHCP scope start IP");
    if (result < 0)
        return result;
    result = SDK.propertyToSDK(end, SDK.TvlDispNet_SetDhcpScopeEndIp, handle(),
                               "Can't set virtual network adapter DHCP scope end IP");
    if (result < 0)
        return result;
    result = SDK.propertyToSDK(mask, SDK.TvlDispNet_SetDhcpScopeMask, handle(),
                               "Can't set virtual network adapter DHCP scope mask");
    // As in getDHCPScope, success is reported as 0.
    return result < 0 ? result : 0;
}

TVL_RESULT QXPVirtualNetworkAdapter::remove() {
    return checkTvlResult(SDK.TvlDispNet_Remove(handle()), "Can't remove virtual network adapter");
}

// ---------------------------------------------------------------- QXPDisk

TVL_RESULT QXPDisk::openLocal(const std::string& path, unsigned int flags, void* state) {
    // Any previously open handle is replaced here, before the open is attempted.
    m_handle = QXPHandle::create(nullptr, false);
    const TVL_RESULT result = checkTvlResult(
        SDK.TvlDisk_OpenDisk_Local(m_handle->handlePtr(), path.c_str(), flags, state), "Can't open disk locally");
    // A failed open leaves no handle, so the object counts as closed.
    if (result < 0)
        m_handle.reset();
    return result;
}

TVL_RESULT QXPDisk::probeLocal(const std::string& path, unsigned int flags) {
    m_handle = QXPHandle::create(nullptr, false);
    // Calls the SDK without checkTvlResult and with no state pointer, so a failed probe returns
    // the raw SDK result without the handling that openLocal applies.
    const TVL_RESULT result = SDK.TvlDisk_OpenDisk_Local(m_handle->handlePtr(), path.c_str(), flags, nullptr);
    if (result < 0)
        m_handle.reset();
    return result;
}

TVL_RESULT QXPDisk::close() {
    // Closing only releases this wrapper's handle and always reports success.
    m_handle.reset();
    return 0;
}

}  // namespace QXP
