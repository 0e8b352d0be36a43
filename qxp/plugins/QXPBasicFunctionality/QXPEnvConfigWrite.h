// Writing an environment configuration into a VM: the settings writer, the
// device helpers of the write, the network CD/DVD image connection and the
// visitor that connects a VM's network images before it starts.
//
// The write itself (QXPEnvMLocal::setConfigAndCommit) is a chain of small
// tasks built in QXPEnvConfigWrite.cpp; what other families of the
// environment manager call directly is declared here.
//
// Result conventions: TVL_RESULT functions answer 0 or a negative SDK-style
// result with the framework's error text set; int functions of the environment
// manager answer its codes (0, -3, -6).
#pragma once

#include "QXPJobProgressReporter.h"
#include "QXPSDK.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLProperty.h>

#include <tvl_sdk.h>

#include <list>
#include <map>
#include <string>
#include <type_traits>

namespace QXP {

// ---------------------------------------------------------------------------
// General settings

// The bits of the settings writer's flags (the environment manager's filter
// bits 1 and 4): the VM name, and every other general setting.
enum : int {
    SET_CONFIG_NAME = 1,
    SET_CONFIG_SETTINGS = 4,
};

// Writes the general settings of env into a VM configuration whose edit the
// caller has begun: the name with bit 1 of flags, every other setting (memory,
// CPUs, QoS, start and stop options, remote desktop, guest system, access
// check, ...) with bit 4. A setting the configuration does not give leaves the
// VM's value as it is. 0, or the first negative result (the steps after it
// are not run).
int setConfigToVM(QXPVirtualMachineConfigSP config, const QXPEnvConfig& env, int flags);

// Refuses what a write would store but the read of the VM (fillEnvConfig)
// would refuse, with the read's code (0x80000009) and text, before anything
// is written: a device description that looks like a network share address
// ("smb://...") but does not parse ("Can't parse smb image path"), and a QoS
// entry without an id ("QoS id must be specified"). 0 otherwise. No
// password of an address is stored by the check.
TVL_RESULT checkEnvConfigReadsBack(const QXPEnvConfig& env);

namespace detail {
// A setter that takes its value by reference receives the value as it is;
// one that takes it by value receives the plain SDK-type conversion.
template <class S, class V>
inline typename std::enable_if<std::is_reference<S>::value, const V&>::type toSetterArg(const V& value) {
    return value;
}
template <class S, class V>
inline typename std::enable_if<!std::is_reference<S>::value, S>::type toSetterArg(const V& value) {
    return toTvlType<S>(value);
}
}  // namespace detail

// Copies one setting from the environment configuration to the VM
// configuration when the environment gives it (the getter answers 0): the
// value goes to the setter through the plain SDK-type conversion and the
// setter's result is returned. Not given: 0, the setter is not called. The
// getter may belong to QXPEnvConfig or to one of its framework bases.
template <class Env, class G, class V, class S>
int setPropertyToVM(QXPVirtualMachineConfigSP config, const Env& env, int (G::*getter)(V&) const,
                    TVL_RESULT (QXPVirtualMachineConfig::*setter)(S))
{
    V value = V();
    if ((static_cast<const G&>(env).*getter)(value) != 0)
        return 0;
    return ((*config).*setter)(detail::toSetterArg<S>(value));
}

// The same for a getter that fills an optional property: the setter runs only
// when the getter answers 0 and the property is specified, and receives the
// property's value unchanged.
template <class Env, class G, class V, class S>
int setPropertyToVM(QXPVirtualMachineConfigSP config, const Env& env,
                    int (G::*getter)(QXL::QXLOptionalProperty<V>&) const,
                    TVL_RESULT (QXPVirtualMachineConfig::*setter)(S))
{
    QXL::QXLOptionalProperty<V> value;
    if ((static_cast<const G&>(env).*getter)(value) != 0 || !value.isSpecified())
        return 0;
    return ((*config).*setter)(value.get());
}

// ---------------------------------------------------------------------------
// Device helpers

// Writes an optional record field to an SDK device: not given, 0 and no SDK
// call; given, the setter's result (the value through the plain SDK-type
// conversion).
template <class V, class T>
TVL_RESULT setVMOptionalProperty(QXPVirtualMachineDevice& device,
                                 TVL_RESULT (QXPVirtualMachineDevice::*setter)(const T&),
                                 const QXL::QXLOptionalProperty<V>& value)
{
    if (!value.isSpecified())
        return 0;
    return (device.*setter)(toTvlType<T>(value.get()));
}

// Write the kind-specific fields of a record into its SDK device, stopping at
// the first failure; true when a write failed (the error text is the
// setter's). A hard disk's type, split flag and size are written only when the
// record asks for a new image (createImage given) or stands for a device the
// VM did not have (no index).
bool setDeviceSpecificInfo(QXPVMSoundDevice& record, QXPVirtualMachineDevice& device);
bool setDeviceSpecificInfo(QXPVMUSBDevice& record, QXPVirtualMachineDevice& device);
bool setDeviceSpecificInfo(QXPVMSerialPortDevice& record, QXPVirtualMachineDevice& device);
bool setDeviceSpecificInfo(QXPVMOpticalDiskDevice& record, QXPVirtualMachineDevice& device);
bool setDeviceSpecificInfo(QXPVMHardDiskDevice& record, QXPVirtualMachineDevice& device);

// The requested device records by SDK device type, each type's records in the
// order of the requested list; every record at most once.
class EnvDeviceIndex {
public:
    typedef std::list<QXPVMDeviceSP> Records;

    void clear() { m_byType.clear(); }
    bool empty() const;
    // Appends the record under its type; a record already indexed is not added again.
    void insert(const QXPVMDeviceSP& record, TVL_DEVICE_TYPE type);
    // The records of one type, in insertion order.
    const Records& ofType(TVL_DEVICE_TYPE type) const;
    void erase(const QXPVMDeviceSP& record, TVL_DEVICE_TYPE type);
    // Every record still indexed, by type, each type in insertion order.
    std::list<std::pair<QXPVMDeviceSP, TVL_DEVICE_TYPE>> remaining() const;

private:
    std::map<TVL_DEVICE_TYPE, Records> m_byType;
};

// Empties the index and fills it with the records of the list: every record's
// index becomes its ordinal among the records of its SDK type, in list order.
void indexEnvDevices(const QXPVMDeviceList& devices, EnvDeviceIndex& index);

// The record that stands for an SDK device: a hard disk by system name, any
// other device by its index within its type. 0 with *record set (and taken out
// of the index) or left empty; a failed SDK read is returned, the index
// untouched.
TVL_RESULT takeMatchingEnvDevice(EnvDeviceIndex& index, QXPVirtualMachineDevice& device, QXPVMDeviceSP* record);

// Record predicates: its index equals the number; its system name is given
// and equals the text.
bool hasIndex(const QXPVMDevice& record, int index);
bool hasEnvSysName(const QXPVMDevice& record, const std::string& sysName);
// The SDK device's system name equals the text (a failed read reads as empty).
bool hasSysName(const QXPVirtualMachineDevice& device, const std::string& sysName);
// a comes before b in the boot order: a's bootPosition value is smaller.
bool bootPositionLess(const QXPVMDeviceSP& a, const QXPVMDeviceSP& b);

// The path with the first "$HOMEPATH", then the first "${HOMEPATH}", replaced
// by the home path; later occurrences stay.
std::string expandHomePath(const std::string& path, const std::string& homePath);

// The file part of a request's image name for an image kept in the VM's home
// folder: the last element of the path, when it is one plain file name (not
// empty, not "." or "..", no separator). False otherwise.
bool homeImageFileName(const std::string& path, std::string* fileName);

// The display name of a device: the system name itself for any emulation but
// 0 (a host device); for a host floppy, CD/DVD, hard disk, serial or parallel
// port the friendly name of the host device of that system name (0x80000009,
// "Can't find specified sys_name:  : <name>" when the host has none); empty
// for other host devices.
TVL_RESULT getVMDeviceFriendlyName(std::string* out, TVL_DEVICE_TYPE type, TVL_VM_DEV_EMULATION_TYPE emulation,
                                   const std::string& sysName);

// The SDK conversion flag of a requested disk format: 0 gives 4096, 1 gives
// 8192, anything else -1 (unknown format).
int diskConversionFlag(int diskType);

// ---------------------------------------------------------------------------
// Network CD/DVD images

// What connectShareImage connects: the owning VM's name (copied) and the
// CD/DVD record (not owned; it must outlive the request).
struct ImageConnectionRequest {
    ImageConnectionRequest(const std::string& vmName, QXPVMOpticalDiskDevice& record)
        : vmName(vmName), record(record) {}

    std::string vmName;
    QXPVMOpticalDiskDevice& record;
};

// Connects the network image of an enabled CD/DVD image record (emulation 1)
// whose description is an "smb://" address, for the VM's name, and gives the
// local path under which it is reachable. Anything else is left alone: 0,
// *localPath unchanged. ".dmg" images: -3 with "CD/DVD-ROM dmg images are
// supported only on MAC OS X hardware platform"; a share that cannot be
// connected: -6. The share's password comes from the credentials store, or
// from the address when one written before passwords moved to the store
// still holds it (kept in the store once the share takes it).
int connectShareImage(const ImageConnectionRequest& request, QXPJobProgressReporter& reporter,
                      std::string* localPath);

namespace Device {

// Walks a VM's device records before the VM starts and connects the network
// image of each CD/DVD record (connectShareImage); a connected record's
// sysName and friendlyName become the local path. A record's accept answers
// the failure of its connection (-3 or -6). Other kinds are left alone.
class Connect : public QXPVMDeviceVisitor {
public:
    Connect(const std::string& vmName, QXPJobProgressReporter& reporter);
    ~Connect() override;

    // True when at least one image was connected.
    bool connected() const { return m_connected; }
    // How many CD/DVD records were visited.
    int count() const { return m_count; }

    int visit(QXPVMFloppyDiskDevice& device) override;
    int visit(QXPVMOpticalDiskDevice& device) override;
    int visit(QXPVMHardDiskDevice& device) override;
    int visit(QXPVMSCSIDevice& device) override;
    int visit(QXPVMPCIDevice& device) override;
    int visit(QXPVMSerialPortDevice& device) override;
    int visit(QXPVMParallelPortDevice& device) override;
    int visit(QXPVMNetworkDevice& device) override;
    int visit(QXPVMSoundDevice& device) override;
    int visit(QXPVMUSBDevice& device) override;

private:
    std::string m_vmName;
    bool m_connected = false;
    int m_count = 0;
    QXPJobProgressReporter& m_reporter;
};

}  // namespace Device

}  // namespace QXP
