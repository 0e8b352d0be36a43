// One device of a VM configuration (any kind: the operations of one kind call
// that kind's SDK functions and the class never checks the kind), and one
// entry of a VM's boot order. Both hold nothing but their SDK handle: every
// getter asks the SDK. Getters take a non-null output (fatal assertion); a
// scalar output is written only on success, a text output is empty after a
// failure. Failures set the error text "<title>. <SDK description>", are
// logged and return the SDK's result unchanged.
#pragma once

#include "QXPHandle.h"
#include "QXPJobProgressReporter.h"

#include <QXL/QXLProperty.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLValueTypes.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <set>
#include <string>
#include <vector>

namespace QXP {

class QXPVirtualMachine;

class QXPVirtualMachineDevice : private QXL::noncopyable_::noncopyable {
public:
    // The image's current size in MiB as the server reports it (0: none given).
    struct DiskImageInfo {
        int currentSize = 0;
    };

    explicit QXPVirtualMachineDevice(QXPHandleSP handle);

    // A free-standing device of that type (in no configuration); *out empty on failure.
    static TVL_RESULT create(TVL_DEVICE_TYPE type, boost::shared_ptr<QXPVirtualMachineDevice>* out);

    TVL_HANDLE handle() const { return m_handle->handle(); }
    // The device's kind; 23 (no kind) when the SDK cannot tell.
    TVL_DEVICE_TYPE type() const;
    TVL_RESULT remove();

    // Plain settings (QXPVirtualMachineDeviceSettings.def).
#define QXP_VMDEV(T, get, set, sdkGet, sdkSet, getTitle, setTitle) \
    TVL_RESULT get(T* value) const;                                \
    TVL_RESULT set(const T& value);
#define QXP_VMDEV_READ(T, get, sdkGet, getTitle) TVL_RESULT get(T* value) const;
#include "QXPVirtualMachineDeviceSettings.def"
#undef QXP_VMDEV
#undef QXP_VMDEV_READ

    // Colon-separated pairs towards callers, bare digits to the SDK.
    TVL_RESULT getMacAddress(std::string* mac) const;
    TVL_RESULT setMacAddress(const std::string& mac);

    // Lists of a network adapter. Setters of an unspecified property change
    // nothing; getters specify the property only when something was read.
    TVL_RESULT getNetAddresses(QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>* addresses) const;
    TVL_RESULT setNetAddresses(const QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>& addresses);
    TVL_RESULT getDnsServers(QXL::QXLOptionalProperty<std::vector<std::string>>* servers) const;
    TVL_RESULT setDnsServers(const QXL::QXLOptionalProperty<std::vector<std::string>>& servers);
    TVL_RESULT getSearchDomains(QXL::QXLOptionalProperty<std::set<std::string>>* domains) const;
    TVL_RESULT setSearchDomains(const QXL::QXLOptionalProperty<std::set<std::string>>& domains);

    // Image files as SDK jobs; `vm` is the VM that owns the device. Progress
    // reaches `reporter` only when both are given.
    TVL_RESULT createImageFile(QXPVirtualMachine* vm, QXPJobProgressReporter* reporter, bool recreate) const;
    TVL_RESULT resizeImageFile(QXPVirtualMachine* vm, int size, int flags, QXPJobProgressReporter* reporter) const;
    TVL_RESULT getImageInfo(DiskImageInfo& info) const;
    // The disk size, or the image's size when the configuration says 0.
    TVL_RESULT getDiskSizeEx(int& size) const;
    TVL_RESULT convertDisk(QXPVirtualMachine& vm, int flags, QXPJobProgressReporter* reporter) const;
    TVL_RESULT connect(QXPJobProgressReporter* reporter);
    TVL_RESULT disconnect(QXPJobProgressReporter* reporter);

private:
    QXPHandleSP m_handle;
};

typedef boost::shared_ptr<QXPVirtualMachineDevice> QXPVirtualMachineDeviceSP;
typedef std::vector<QXPVirtualMachineDeviceSP> QXPVirtualMachineDevicesList;

// One entry of a VM's boot order: a device named by its type and index.
class QXPVirtualMachineBootDevice : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPVirtualMachineBootDevice(QXPHandleSP handle);

    TVL_HANDLE handle() const { return m_handle->handle(); }
    TVL_RESULT getType(TVL_DEVICE_TYPE* type) const;
    TVL_RESULT setType(TVL_DEVICE_TYPE type);
    TVL_RESULT getIndex(int* index) const;
    TVL_RESULT setIndex(int index);
    TVL_RESULT getSequenceIndex(int* index) const;
    TVL_RESULT setSequenceIndex(int index);
    TVL_RESULT isInUse(bool* inUse) const;
    TVL_RESULT setInUse(bool inUse);
    TVL_RESULT remove();

private:
    QXPHandleSP m_handle;
};

typedef boost::shared_ptr<QXPVirtualMachineBootDevice> QXPVirtualMachineBootDeviceSP;
typedef std::vector<QXPVirtualMachineBootDeviceSP> QXPVirtualMachineBootDevicesList;

namespace detail {
// The device's bit in the VM-wide disk mask: IDE 1 << n, SCSI 16 << n,
// SATA 0x100000 << n for stack index n; 0 for any other interface and for a
// place the 32-bit mask cannot hold.
TVL_UINT32 diskMask(TVL_MASS_STORAGE_INTERFACE_TYPE interfaceType, int stackIndex);
// The size between the last '>' before "</CurrentSize>" and that marker;
// 0 without the markers, without digits, or beyond the int range.
int parseCurrentSize(const std::string& info);
// "00:1C:..." from the SDK's twelve digits (pairs split while text remains).
std::string macWithColons(const std::string& digits);
}  // namespace detail

}  // namespace QXP
