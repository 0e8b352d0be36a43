// Network device records of the framework: a host network device, a physical
// adapter (NIC) and a virtual network (bridge). They are polymorphic: lists of
// them travel with QXLWriterDerivedList / QXLReaderDerivedList of QXLNetDevice,
// each item typed by its class ("netNICType", "netBridgeType"; a derived
// record registers its own type with the parser factory of QXLNetDevice).
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLValueTypes.h>

namespace QXL {

class QXLNetDevice {
public:
    // The state written for an enabled or present device and for a disabled one.
    enum State { STATE_DISABLED = 1, STATE_ENABLED = 2 };

    QXLNetDevice() = default;
    virtual ~QXLNetDevice();

    const std::string& getSystemName() const { return systemName; }
    void setSystemName(const std::string& name) { systemName = name; }
    const QXLIPAddressList& getAddresses() const { return addresses; }
    QXLIPAddressList& getAddresses() { return addresses; }
    void setAddresses(const QXLIPAddressList& list) { addresses = list; }
    const std::string& getNetworkID() const { return networkId; }
    void setNetworkID(const std::string& id) { networkId = id; }
    bool getDHCP() const { return dhcp; }
    void setDHCP(bool on) { dhcp = on; }
    int getState() const { return state; }
    void setState(int s) { state = s; }

    std::string systemName;
    QXLIPAddressList addresses;
    std::string networkId;
    std::string gateway;
    std::string description;
    bool dhcp = false;
    bool flag = false;
    int state = 0;

    // The fields of the base, numbered 1 to 8; derived writers add theirs from 20 on.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLNetDevice& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLNetDevice& v) const;
    };
};

// A physical host adapter: a device with a MAC address.
class QXLNetNIC : public QXLNetDevice {
public:
    ~QXLNetNIC() override;

    const std::string& getMAC() const { return mac; }
    void setMAC(const std::string& m) { mac = m; }

    std::string mac;

    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "netNICType"; }
        int operator()(QXLMessageIterator& it, const QXLNetNIC& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLNetNIC& v) const;
    };
};

// A virtual network; its network id is the network's id.
class QXLNetBridge : public QXLNetDevice {
public:
    QXLNetBridge() = default;
    explicit QXLNetBridge(const std::string& id) { networkId = id; }
    ~QXLNetBridge() override;

    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "netBridgeType"; }
        int operator()(QXLMessageIterator& it, const QXLNetBridge& v) const {
            return QXLNetDevice::Writer()(it, v);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLNetBridge& v) const {
            return QXLNetDevice::Reader()(it, v);
        }
    };
};

typedef std::vector<boost::shared_ptr<QXLNetDevice>> QXLNetDeviceList;

}  // namespace QXL
