/*
 * Runs a host's networks as the server's virtual networks, each possibly bound to one host
 * adapter. add, set and del first check the client's right through refused(). list appends the
 * host adapters below kServerAdapterIndex, each tagged with the network bound to it, then one
 * bridge per network, and then filters. set runs bind, which deletes the network now bound to the
 * adapter and makes it again unbound. bind then finds the target network by id, creating it and
 * retrying once when it is missing, and binds it by MAC address.
 */
#include "QXPNetworkMLocalDarwin.h"

#include "QXPEnvMLocal.h"
#include "QXPServerDevice.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLSecurity.h>

#include <map>

namespace QXP {

namespace {


// The right a client needs to change the host's networks.
const int kChangeNetworksRight = 76;
// The answer of add, set and del when refused() holds; unlike the other results of this class it
// is positive.
const int kAccessRefused = 414;

// Host adapters of this system index and above are the server's own and
// never listed; a network of a type other than 0 names its adapter by an
// index the host adapters carry with this bit set.
const unsigned kServerAdapterIndex = 0x10000000u;

// A refusal sets this variant's own text, so the answer never carries the
// text of an earlier failure of the thread.
bool refused() {
    // A missing client context counts as a refusal; only an accessCheck result of 0 grants the
    // right.
    QXL::QXLAccessCheckerSP checker = QXL::QXLAccessChecker::getClientContext();
    if (checker && checker->accessCheck(kChangeNetworksRight) == 0)
        return false;
    QXL::setErrorMessage("Access denied: changing the host's networks needs right %d", kChangeNetworksRight);
    return true;
}

QXPServerNetworkDeviceSP asNetworkDevice(const QXPServerDeviceSP& device) {
    // Null when the device is not a network device; callers test the result before using it.
    return boost::dynamic_pointer_cast<QXPServerNetworkDevice>(device);
}

// The host adapter a network is bound to, or null: by the adapter index for
// a network of a type other than 0, else through the server configuration.
QXPServerNetworkDeviceSP boundAdapter(QXPServer& server, const QXPVirtualNetwork& network,
                                      const QXPServerDeviceList& adapters) {
    TVL_NET_VIRTUAL_NETWORK_TYPE type = 0;
    if (network.getNetworkType(type) < 0)
        return {};
    // Example: a network with adapter index 3 matches the host adapter whose system index is
    // 0x10000003, that is 3 | 0x10000000.
    if (type != 0) {
        int index = 0;
        if (network.getAdapterIndex(index) < 0)
            return {};
        for (const QXPServerDeviceSP& device : adapters) {
            QXPServerNetworkDeviceSP adapter = asNetworkDevice(device);
            int sysIndex = 0;
            if (adapter && adapter->getIndex(sysIndex) >= 0 &&
                static_cast<unsigned>(sysIndex) == (static_cast<unsigned>(index) | kServerAdapterIndex))
                return adapter;
        }
        return {};
    }
    QXPHandleSP config;
    QXPServerNetworkDeviceSP adapter;
    // A type-0 network is resolved through the server configuration; any failed read yields null,
    // so the network counts as unbound.
    if (server.getServerConfig(&config) < 0 || network.getBoundAdapter(config, adapter) < 0)
        return {};
    return adapter;
}

}  // namespace

QXPNetworkMLocalDarwin::QXPNetworkMLocalDarwin(QXL::QXLAccessProviderSP access) : QXPNetworkMLocal(access) {}

QXPNetworkMLocalDarwin::~QXPNetworkMLocalDarwin() = default;

int QXPNetworkMLocalDarwin::add(boost::shared_ptr<QXL::QXLNetDevice>* device) {
    if (refused())
        return kAccessRefused;
    // A null pointer, a null record and a record that is not a bridge all get the same text and
    // -6.
    QXL::QXLNetBridge* bridge = device && *device ? dynamic_cast<QXL::QXLNetBridge*>(device->get()) : nullptr;
    if (!bridge) {
        QXL::setErrorMessage("%s", "Incorrect type of virtual network was specified");
        return -6;
    }
    // The new network is created with the bridged Ethernet type; bind later switches it to
    // host-only when an adapter is bound.
    return QXPEnvMLocal::localServer().addVirtualNet(*bridge, TVNT_BRIDGED_ETHERNET) < 0 ? -6 : 0;
}

int QXPNetworkMLocalDarwin::del(const QXL::QXLNetDevice& device) {
    if (refused())
        return kAccessRefused;
    // The record's class is not checked; only its network id is passed to the server.
    return QXPEnvMLocal::localServer().delVirtualNet(device.getNetworkID()) < 0 ? -6 : 0;
}

int QXPNetworkMLocalDarwin::set(const QXL::QXLNetDevice& device) {
    if (refused())
        return kAccessRefused;
    const QXL::QXLNetNIC* nic = dynamic_cast<const QXL::QXLNetNIC*>(&device);
    if (!nic) {
        QXL::setErrorMessage("%s", "Can not modify network device of such type.");
        return -7;
    }
    return bind(*nic, false);
}

int QXPNetworkMLocalDarwin::bind(const QXL::QXLNetNIC& nic, bool secondPass) {
    QXPServer& server = QXPEnvMLocal::localServer();

    // Unbind: the network now bound to the adapter is deleted and made again,
    // unbound. When making it again fails, it stays deleted.
    std::vector<QXPVirtualNetworkSP> networks;
    QXPHandleSP config;
    // When the networks or the server configuration cannot be read, the unbind step is skipped and
    // binding goes on.
    if (server.listVirtualNets(networks) >= 0 && server.getServerConfig(&config) >= 0) {
        for (const QXPVirtualNetworkSP& network : networks) {
            QXPServerNetworkDeviceSP adapter;
            std::string name;
            // The network's bound adapter is matched by system name; a network whose adapter
            // cannot be read is passed over.
            if (network->getBoundAdapter(config, adapter) < 0 || adapter->getSysName(name) < 0 ||
                name != nic.getSystemName())
                continue;
            std::string id;
            if (network->getId(id) < 0 || server.delVirtualNet(id) < 0)
                return -7;
            boost::shared_ptr<QXL::QXLNetDevice> again(new QXL::QXLNetBridge(id));
            // add checks the right again and re-creates the network under the same id; its code
            // (-6 or 414) is returned as set's.
            const int added = add(&again);
            if (added != 0)
                return added;
            // Only the first network found bound to the adapter is unbound.
            break;
        }
    }
    if (nic.getNetworkID().empty())
        return 0;

    // The networks are listed again after the unbind step has deleted and re-made one of them.
    if (server.listVirtualNets(networks) < 0)
        return -7;
    QXPVirtualNetworkSP target;
    for (const QXPVirtualNetworkSP& network : networks)
        if (network->hasId(nic.getNetworkID())) {
            target = network;
            break;
        }
    if (!target) {
        // The second pass stops the recursion: at most one network is created and bind is
        // re-entered at most once.
        if (secondPass) {
            QXL::setErrorMessage("%s", "Can't find specified virtual network");
            return -7;
        }
        boost::shared_ptr<QXL::QXLNetDevice> missing(new QXL::QXLNetBridge(nic.getNetworkID()));
        const int added = add(&missing);
        if (added != 0)
            return added;
        // The whole bind runs again, the unbind step included, now that the network exists.
        return bind(nic, true);
    }

    std::string mac = nic.getMAC();
    // The MAC address in the record takes precedence; without one, the host adapter is looked up
    // by system name, and a missing adapter or MAC gives -4.
    if (mac.empty()) {
        QXPServerDeviceList adapters;
        if (server.getHostNetAdapters(adapters) < 0)
            return -4;
        QXPServerNetworkDeviceSP found;
        for (const QXPServerDeviceSP& device : adapters) {
            QXPServerNetworkDeviceSP adapter = asNetworkDevice(device);
            std::string name;
            if (adapter && adapter->getSysName(name) >= 0 && name == nic.getSystemName()) {
                found = adapter;
                break;
            }
        }
        if (!found || found->getMac(mac) < 0)
            return -4;
    }
    // Binding sets the network's bound MAC address and switches it to host-only, then stores it on
    // the server; any failure gives -7.
    if (target->setBoundMacAddress(mac) < 0 || target->setNetworkType(TVNT_HOST_ONLY) < 0 ||
        server.updateVirtualNet(target) < 0)
        return -7;
    return 0;
}

int QXPNetworkMLocalDarwin::list(QXL::QXLNetDeviceList* out, const QXL::QXLNetDeviceList& filter) {
    QXPServer& server = QXPEnvMLocal::localServer();
    std::vector<QXPVirtualNetworkSP> networks;
    if (server.listVirtualNets(networks) < 0)
        return -4;
    QXPServerDeviceList adapters;
    if (server.getHostNetAdapters(adapters) < 0)
        return -4;
    // Host adapters go into out before the bridges, so list's order is adapters first, then
    // networks.
    processAdapters(out, networks, adapters);
    for (const QXPVirtualNetworkSP& network : networks) {
        std::string id;
        // A network whose id cannot be read is left out of the list.
        if (network->getId(id) < 0)
            continue;
        boost::shared_ptr<QXL::QXLNetBridge> bridge(new QXL::QXLNetBridge(id));
        bridge->setState(QXL::QXLNetDevice::STATE_ENABLED);
        out->push_back(bridge);
    }
    applyFilter(*out, filter);
    return 0;
}

void QXPNetworkMLocalDarwin::processAdapters(QXL::QXLNetDeviceList* out,
                                             const std::vector<QXPVirtualNetworkSP>& networks,
                                             const QXPServerDeviceList& adapters) {
    QXPServer& server = QXPEnvMLocal::localServer();
    // Host adapter system name -> id of the network bound to it; a later
    // network wins for the same adapter.
    std::map<std::string, std::string> bindings;
    for (const QXPVirtualNetworkSP& network : networks) {
        // Networks not bound to any adapter, or whose id or adapter name cannot be read, add no
        // entry.
        QXPServerNetworkDeviceSP adapter = boundAdapter(server, *network, adapters);
        std::string id, name;
        if (adapter && network->getId(id) >= 0 && adapter->getSysName(name) >= 0)
            bindings[name] = id;
    }
    for (const QXPServerDeviceSP& device : adapters) {
        QXPServerNetworkDeviceSP adapter = asNetworkDevice(device);
        // A device that is not a network device is logged and skipped; the listing goes on.
        if (!adapter) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "[%s] netDev is 0", __PRETTY_FUNCTION__);
            continue;
        }
        int index = 0;
        // An adapter whose index cannot be read is skipped, as are the server's own adapters.
        if (adapter->getIndex(index) < 0 || static_cast<unsigned>(index) >= kServerAdapterIndex)
            continue;
        boost::shared_ptr<QXL::QXLNetNIC> nic(new QXL::QXLNetNIC());
        TVL_GENERIC_DEVICE_STATE state{};
        // Any failed read drops that one adapter silently, so the list can hold fewer adapters
        // than the host has.
        if (adapter->getMac(nic->mac) < 0 || adapter->getNetAddresses(nic->addresses) < 0 ||
            adapter->getSysName(nic->systemName) < 0 || adapter->getState(state) < 0)
            continue;
        const std::map<std::string, std::string>::const_iterator bound = bindings.find(nic->systemName);
        if (bound != bindings.end())
            nic->setNetworkID(bound->second);
        nic->setState(QXL::QXLNetDevice::STATE_ENABLED);
        out->push_back(nic);
    }
}

}  // namespace QXP
