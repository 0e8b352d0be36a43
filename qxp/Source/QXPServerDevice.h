// Host devices of the server configuration.
#pragma once

#include "QXPHandle.h"

#include <QXL/QXLUtils.h>
#include <QXL/QXLValueTypes.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace QXP {

// A physical device of the host: a drive, port, printer, sound device, hard
// disk, network adapter or PCI device. It shares its handle object with
// whoever made it.
class QXPServerDevice : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPServerDevice(QXPHandleSP handle);
    virtual ~QXPServerDevice();

    // The device's handle object itself (not a copy of the handle).
    QXPHandleSP handle() const { return m_handle; }
    // The SDK's result, without error text; the value only on success.
    TVL_RESULT getState(TVL_GENERIC_DEVICE_STATE& state) const;
    TVL_RESULT getClass(TVL_GENERIC_PCI_DEVICE_CLASS& deviceClass) const;
    // Names chosen by the device's handle type; an unknown type fails with
    // 0x80000004 (logged at level 1).
    TVL_RESULT getFriendlyName(std::string& name) const;
    TVL_RESULT getSysName(std::string& name) const;

private:
    QXPHandleSP m_handle;
};

// A host network adapter (also the adapter handles of VMs and virtual networks).
class QXPServerNetworkDevice : public QXPServerDevice {
public:
    explicit QXPServerNetworkDevice(QXPHandleSP handle) : QXPServerDevice(handle) {}
    ~QXPServerNetworkDevice() override;

    TVL_RESULT isDhcp(bool& dhcp) const;
    TVL_RESULT getAdapterType(TVL_HW_INFO_NET_ADAPTER_TYPE& type) const;
    TVL_RESULT getVlanTag(int& tag) const;
    TVL_RESULT getIndex(int& index) const;
    TVL_RESULT getMac(std::string& mac) const;
    // One address per "address/mask" item; items without a mask are skipped.
    // On failure the vector is untouched.
    TVL_RESULT getNetAddresses(std::vector<QXL::QXLIPAddress>& addresses) const;
    // A text description, one line per property that could be read.
    void dump(std::ostream& out) const;
};

typedef boost::shared_ptr<QXPServerDevice> QXPServerDeviceSP;
typedef boost::shared_ptr<QXPServerNetworkDevice> QXPServerNetworkDeviceSP;
typedef std::vector<QXPServerDeviceSP> QXPServerDeviceList;
typedef std::vector<QXPServerNetworkDeviceSP> QXPServerNetworkDeviceList;

}  // namespace QXP
