// The network manager of a host whose networking is the server's virtual
// networks, each of which may be bound to one physical host adapter: it lists
// the host adapters (with the network bound to each) and the virtual
// networks, adds and deletes virtual networks, and moves a host adapter's
// binding from one network to another. The network service operations are
// the base's.
//
// No factory registers it: a deployment serving such a host constructs it in
// place of QXPNetworkMLocal, for example from the network operator's
// createLocalInstance (see docs/network-manager.md).
//
// add, set and del need access right 76 of the request's client (414 when
// refused, before anything else). Results: 0; 414; -4 a list failed (virtual
// networks, host adapters) or, in set, the host adapter was not found; -6 add
// and del failures; -7 set failures.
#pragma once

#include "QXPNetworkMLocal.h"

namespace QXP {

class QXPNetworkMLocalDarwin : public QXPNetworkMLocal {
public:
    explicit QXPNetworkMLocalDarwin(QXL::QXLAccessProviderSP access);
    ~QXPNetworkMLocalDarwin() override;

    // Adds the QXLNetBridge record as a new, unbound virtual network.
    int add(boost::shared_ptr<QXL::QXLNetDevice>* device) override;
    // Every host adapter (with the id of the network bound to it, empty when
    // none), then one bridge per virtual network, appended to out and kept
    // when they match the filter.
    int list(QXL::QXLNetDeviceList* out, const QXL::QXLNetDeviceList& filter) override;
    // Binds the host adapter the QXLNetNIC record names (system name) to the
    // network its network id names, creating that network when missing; an
    // empty network id only unbinds the adapter.
    int set(const QXL::QXLNetDevice& device) override;
    // Deletes the virtual network the record's network id names.
    int del(const QXL::QXLNetDevice& device) override;

private:
    // set, with the number of the pass: the second pass follows the creation
    // of a missing network and ends when the server still does not list it.
    int bind(const QXL::QXLNetNIC& nic, bool secondPass);
    // Appends the host adapters, each with the network bound to it.
    void processAdapters(QXL::QXLNetDeviceList* out, const std::vector<QXPVirtualNetworkSP>& networks,
                         const QXPServerDeviceList& adapters);
};

}  // namespace QXP
