// The local network manager: the host-side virtual network adapters of the
// server's dispatcher configuration, listed with the host's physical network
// devices, added, changed and deleted in one dispatcher configuration edit
// each; and the server's network service.
//
// Results: 0 success; -1 the network service start (or status query) failed,
// -2 its stop, -3 its restart; -4 a lookup failed (dispatcher configuration,
// adapter list, host devices, adapter not found); -5 an attribute of a listed
// adapter or device could not be read; -6 add, -7 set, -8 del failed. The
// error text says why.
#pragma once

#include "QXPServer.h"
#include "QXPVirtualNetworkAdapter.h"

#include <QXPFunctionality/QXPNetworkM.h>

#include <QXL/QXLRequestModificator.h>

namespace QXP {

class QXPNetworkMLocal : public QXL::QXLRequestModificatorLocal<QXL::QXLNetworkM>, public virtual QXPNetworkM {
public:
    explicit QXPNetworkMLocal(QXL::QXLAccessProviderSP access);
    ~QXPNetworkMLocal() override;

    // Adds the QXPVirtualNetNIC record as a new adapter; the record is not
    // updated (it gets no uuid or system name).
    int add(boost::shared_ptr<QXL::QXLNetDevice>* device) override;
    // Every virtual adapter in the server's order, then every host network
    // device, kept when they match the filter (an empty one keeps all). On -5
    // out holds what was read before the failure, unfiltered.
    int list(QXL::QXLNetDeviceList* out, const QXL::QXLNetDeviceList& filter) override;
    // Changes the adapter whose uuid the QXPVirtualNetNIC record names.
    int set(const QXL::QXLNetDevice& device) override;
    // Removes the adapter whose uuid the QXPVirtualNetNIC record names.
    int del(const QXL::QXLNetDevice& device) override;

    int getNetworkServiceInfo(QXPNetworkServiceInfo* info) override;
    int startNetworkService() override;
    int stopNetworkService() override;
    int restartNetworkService() override;

    // The adapter of the dispatcher configuration config whose uuid is nic's.
    int findNIC(QXPHandleSP config, const QXPVirtualNetNIC& nic, QXPVirtualNetworkAdapterSP* out) const;
    // Keeps the records of list that match at least one element of filter
    // (QXL::checkFilter), in their order; an empty filter keeps all.
    void applyFilter(QXL::QXLNetDeviceList& list, const QXL::QXLNetDeviceList& filter) const;
    // Writes nic's settings into adapter; the DHCP scope only when DHCP is on.
    // A value the adapter cannot hold writes nothing and answers -7 with the
    // text naming the field (docs/network-manager.md, "Values an adapter
    // takes").
    int setNICInfo(const QXPVirtualNetNIC& nic, QXPVirtualNetworkAdapterSP adapter);
};

}  // namespace QXP
