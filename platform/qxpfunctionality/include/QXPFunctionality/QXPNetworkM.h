// The plug-in set's network manager interface: the framework's device
// operations plus the control of the server's network service, and the
// records it lists: host-side virtual network adapters, physical network
// devices of the host and the network service's information.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLNetDevice.h>
#include <QXL/QXLNetworkM.h>

#include <string>

namespace QXP {

class QXPNetworkServiceInfo;

class QXPNetworkMBase {
public:
    virtual ~QXPNetworkMBase() = default;
    virtual int getNetworkServiceInfo(QXPNetworkServiceInfo* info) = 0;
    virtual int startNetworkService() = 0;
    virtual int stopNetworkService() = 0;
    virtual int restartNetworkService() = 0;
};

class QXPNetworkM : public virtual QXL::QXLNetworkM, public virtual QXPNetworkMBase {
public:
    ~QXPNetworkM() override = default;
};

typedef boost::shared_ptr<QXPNetworkM> QXPNetworkMSP;

// One host-side virtual network adapter of the server (element type
// "net_virtual_nicType" of the plug-in types' namespace): the NIC's fields
// (numbered, see QXLNetNIC) and its own as named children.
class QXPVirtualNetNIC : public QXL::QXLNetNIC {
public:
    ~QXPVirtualNetNIC() override;

    int adapterType = 0;  // the server's emulated network type of the adapter
    std::string friendlyName;
    QXL::QXLGUID uuid;
    std::string dhcpScopeStartIP;
    std::string dhcpScopeEndIP;
    std::string dhcpScopeMask;

    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "net_virtual_nicType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPVirtualNetNIC& v) const;
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPVirtualNetNIC& v) const;
    };
};

// One physical network device of the host ("net_real_nicType").
class QXPRealNetNIC : public QXL::QXLNetNIC {
public:
    ~QXPRealNetNIC() override;

    std::string friendlyName;
    int deviceState = 0;  // the server's generic device state

    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "net_real_nicType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPRealNetNIC& v) const;
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPRealNetNIC& v) const;
    };
};

// The server's network service ("network_service_info"): its status as the
// server reports it.
class QXPNetworkServiceInfo {
public:
    int status = 0;

    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "network_service_info"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPNetworkServiceInfo& v) const;
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPNetworkServiceInfo& v) const;
    };
};

}  // namespace QXP
