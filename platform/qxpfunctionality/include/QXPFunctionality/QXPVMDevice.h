// The devices of a VM as the agent describes them: one record class per device
// kind under the polymorphic QXPVMDevice, collected in a QXPVMDeviceList.
//
// Every field is a plain member; nearly all are optional values that also tell
// whether they were given (unset after construction). A record travels in agent
// messages as one element whose schema type names its kind (see
// QXPVMDeviceMessage.h); a kind the readers do not know is refused there.
#pragma once

#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace QXP {

class QXPVMDeviceVisitor;

class QXPVMDevice {
public:
    QXPVMDevice();
    QXPVMDevice(const QXPVMDevice&) = default;
    QXPVMDevice& operator=(const QXPVMDevice&) = default;
    virtual ~QXPVMDevice();

    // Calls the visitor's operation for the record's own kind and answers its result.
    virtual int accept(QXPVMDeviceVisitor& visitor) = 0;

    QXL::QXLOptionalProperty<bool> connected;
    QXL::QXLOptionalProperty<bool> enabled;
    int emulationType;  // the SDK's emulation type; set by the code that fills the record
    QXL::QXLOptionalProperty<bool> remote;
    QXL::QXLOptionalProperty<std::string> sysName;
    QXL::QXLOptionalProperty<std::string> friendlyName;
    QXL::QXLOptionalProperty<std::string> description;
    std::string summary;
    bool bootable;  // set by the code that fills the record
    QXL::QXLOptionalProperty<bool> bootInUse;
    QXL::QXLOptionalProperty<int> bootPosition;
    QXL::QXLOptionalProperty<std::string> shareUser;
    QXL::QXLOptionalProperty<std::string> sharePassword;
    QXL::QXLOptionalProperty<int> index;
};

typedef boost::shared_ptr<QXPVMDevice> QXPVMDeviceSP;
typedef std::vector<QXPVMDeviceSP> QXPVMDeviceList;

class QXPVMFloppyDiskDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    QXL::QXLOptionalProperty<bool> createImage;
};

class QXPVMOpticalDiskDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    QXL::QXLOptionalProperty<int> interfaceType;
    QXL::QXLOptionalProperty<int> stackIndex;
    QXL::QXLOptionalProperty<bool> passthrough;
};

class QXPVMHardDiskDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    QXL::QXLOptionalProperty<int> interfaceType;
    QXL::QXLOptionalProperty<int> stackIndex;
    QXL::QXLOptionalProperty<bool> passthrough;
    QXL::QXLOptionalProperty<int> diskType;
    QXL::QXLOptionalProperty<bool> diskSplitted;
    QXL::QXLOptionalProperty<int> diskSize;  // mebibytes
    QXL::QXLOptionalProperty<int> sizeOnDisk;
    QXL::QXLOptionalProperty<bool> createImage;
    QXL::QXLOptionalProperty<bool> resizeOption;
    QXL::QXLOptionalProperty<bool> imageAvailable;
};

// A SCSI or PCI device: known kinds that the agent describes by the base fields only.
class QXPVMSCSIDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;
};

class QXPVMPCIDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;
};

class QXPVMSerialPortDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    QXL::QXLOptionalProperty<int> socketMode;
};

class QXPVMParallelPortDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;
};

class QXPVMNetworkDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    // True unless autoApply is given and false.
    bool getAutoApply() const;
    // Copies value and given-flag into autoApply.
    QXPVMNetworkDevice& setAutoApply(const QXL::QXLOptionalProperty<bool>& value);

    QXL::QXLOptionalProperty<std::string> hostInterfaceName;
    QXL::QXLOptionalProperty<std::string> boundAdapterName;
    QXL::QXLOptionalProperty<int> boundAdapterIndex;
    QXL::QXLOptionalProperty<std::string> macAddress;
    QXL::QXLOptionalProperty<int> adapterType;
    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>> addresses;
    QXL::QXLOptionalProperty<std::vector<std::string>> dnsServers;
    QXL::QXLOptionalProperty<std::set<std::string>> searchDomains;
    QXL::QXLOptionalProperty<bool> dhcp;
    QXL::QXLOptionalProperty<bool> dhcpV6;
    QXL::QXLOptionalProperty<std::string> defaultGateway;
    QXL::QXLOptionalProperty<std::string> defaultGatewayIPv6;
    QXL::QXLOptionalProperty<std::string> virtualNetworkId;
    QXL::QXLOptionalProperty<bool> preventMacSpoof;
    QXL::QXLOptionalProperty<bool> preventIpSpoof;
    QXL::QXLOptionalProperty<bool> preventPromisc;
    QXL::QXLOptionalProperty<bool> autoApply;
};

class QXPVMSoundDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    QXL::QXLOptionalProperty<std::string> outputDevice;
    QXL::QXLOptionalProperty<std::string> mixerDevice;
};

class QXPVMUSBDevice : public QXPVMDevice {
public:
    int accept(QXPVMDeviceVisitor& visitor) override;

    QXL::QXLOptionalProperty<int> autoconnectMode;
};

// One operation per device kind; a record hands itself to the one of its kind.
class QXPVMDeviceVisitor {
public:
    QXPVMDeviceVisitor() = default;
    virtual ~QXPVMDeviceVisitor();

    virtual int visit(QXPVMFloppyDiskDevice& device) = 0;
    virtual int visit(QXPVMOpticalDiskDevice& device) = 0;
    virtual int visit(QXPVMHardDiskDevice& device) = 0;
    virtual int visit(QXPVMSCSIDevice& device) = 0;
    virtual int visit(QXPVMPCIDevice& device) = 0;
    virtual int visit(QXPVMSerialPortDevice& device) = 0;
    virtual int visit(QXPVMParallelPortDevice& device) = 0;
    virtual int visit(QXPVMNetworkDevice& device) = 0;
    virtual int visit(QXPVMSoundDevice& device) = 0;
    virtual int visit(QXPVMUSBDevice& device) = 0;
};

}  // namespace QXP
