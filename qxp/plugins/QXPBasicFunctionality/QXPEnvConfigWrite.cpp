// Placeholder definitions: writing an environment configuration into a VM is
// being built; until then a write answers -6 and the helpers refuse.
#include "QXPEnvConfigWrite.h"
#include "QXPEnvMLocal.h"

#include <QXL/QXLError.h>

namespace QXP {

namespace {
const TVL_RESULT kRefused = static_cast<TVL_RESULT>(0x80000009u);

TVL_RESULT notYet()
{
    QXL::setErrorMessage("Not available yet");
    return kRefused;
}
}  // namespace

int QXPEnvMLocal::setConfigAndCommit(QXPVirtualMachineSP, const QXPEnvConfig&, ConfigFilter)
{
    QXL::setErrorMessage("Not available yet");
    return -6;
}

int QXPEnvMLocal::getDeviceSummary(QXPVMDeviceList*)
{
    QXL::setErrorMessage("Not available yet");
    return -6;
}

int setConfigToVM(QXPVirtualMachineConfigSP, const QXPEnvConfig&, int) { return notYet(); }

bool setDeviceSpecificInfo(QXPVMSoundDevice&, QXPVirtualMachineDevice&) { return notYet() < 0; }
bool setDeviceSpecificInfo(QXPVMUSBDevice&, QXPVirtualMachineDevice&) { return notYet() < 0; }
bool setDeviceSpecificInfo(QXPVMSerialPortDevice&, QXPVirtualMachineDevice&) { return notYet() < 0; }
bool setDeviceSpecificInfo(QXPVMOpticalDiskDevice&, QXPVirtualMachineDevice&) { return notYet() < 0; }
bool setDeviceSpecificInfo(QXPVMHardDiskDevice&, QXPVirtualMachineDevice&) { return notYet() < 0; }

bool EnvDeviceIndex::empty() const { return m_byType.empty(); }
void EnvDeviceIndex::insert(const QXPVMDeviceSP&, TVL_DEVICE_TYPE) {}
const EnvDeviceIndex::Records& EnvDeviceIndex::ofType(TVL_DEVICE_TYPE) const
{
    static const Records none;
    return none;
}
void EnvDeviceIndex::erase(const QXPVMDeviceSP&, TVL_DEVICE_TYPE) {}
std::list<std::pair<QXPVMDeviceSP, TVL_DEVICE_TYPE>> EnvDeviceIndex::remaining() const { return {}; }

void indexEnvDevices(const QXPVMDeviceList&, EnvDeviceIndex& index) { index.clear(); }
TVL_RESULT takeMatchingEnvDevice(EnvDeviceIndex&, QXPVirtualMachineDevice&, QXPVMDeviceSP*) { return notYet(); }
bool hasIndex(const QXPVMDevice&, int) { return false; }
bool hasEnvSysName(const QXPVMDevice&, const std::string&) { return false; }
bool hasSysName(const QXPVirtualMachineDevice&, const std::string&) { return false; }
bool bootPositionLess(const QXPVMDeviceSP&, const QXPVMDeviceSP&) { return false; }
std::string expandHomePath(const std::string& path, const std::string&) { return path; }
bool homeImageFileName(const std::string&, std::string*) { return false; }
TVL_RESULT getVMDeviceFriendlyName(std::string*, TVL_DEVICE_TYPE, TVL_VM_DEV_EMULATION_TYPE, const std::string&)
{
    return notYet();
}
int diskConversionFlag(int) { return -1; }

int connectShareImage(const ImageConnectionRequest&, QXPJobProgressReporter&, std::string*)
{
    QXL::setErrorMessage("Not available yet");
    return -6;
}

namespace Device {
Connect::Connect(const std::string& vmName, QXPJobProgressReporter& reporter) : m_vmName(vmName), m_reporter(reporter) {}
Connect::~Connect() {}
int Connect::visit(QXPVMFloppyDiskDevice&) { return 0; }
int Connect::visit(QXPVMOpticalDiskDevice&)
{
    ++m_count;
    QXL::setErrorMessage("Not available yet");
    return -6;
}
int Connect::visit(QXPVMHardDiskDevice&) { return 0; }
int Connect::visit(QXPVMSCSIDevice&) { return 0; }
int Connect::visit(QXPVMPCIDevice&) { return 0; }
int Connect::visit(QXPVMSerialPortDevice&) { return 0; }
int Connect::visit(QXPVMParallelPortDevice&) { return 0; }
int Connect::visit(QXPVMNetworkDevice&) { return 0; }
int Connect::visit(QXPVMSoundDevice&) { return 0; }
int Connect::visit(QXPVMUSBDevice&) { return 0; }
}  // namespace Device

}  // namespace QXP
