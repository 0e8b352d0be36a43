/*
 * Sets the VM device records' base defaults (emulation type 0, not bootable) and their double
 * dispatch: each kind's accept passes itself, as its exact class, to the visitor's matching visit
 * and returns that call's int.
 */
#include <QXPFunctionality/QXPVMDevice.h>

namespace QXP {

QXPVMDevice::QXPVMDevice() : emulationType(0), bootable(false) {}

QXPVMDevice::~QXPVMDevice() = default;

QXPVMDeviceVisitor::~QXPVMDeviceVisitor() = default;

#define QXP_DEVICE_ACCEPT(Class) \
    int Class::accept(QXPVMDeviceVisitor& visitor) { return visitor.visit(*this); }
QXP_DEVICE_ACCEPT(QXPVMFloppyDiskDevice)
QXP_DEVICE_ACCEPT(QXPVMOpticalDiskDevice)
QXP_DEVICE_ACCEPT(QXPVMHardDiskDevice)
QXP_DEVICE_ACCEPT(QXPVMSCSIDevice)
QXP_DEVICE_ACCEPT(QXPVMPCIDevice)
QXP_DEVICE_ACCEPT(QXPVMSerialPortDevice)
QXP_DEVICE_ACCEPT(QXPVMParallelPortDevice)
QXP_DEVICE_ACCEPT(QXPVMNetworkDevice)
QXP_DEVICE_ACCEPT(QXPVMSoundDevice)
QXP_DEVICE_ACCEPT(QXPVMUSBDevice)
#undef QXP_DEVICE_ACCEPT

bool QXPVMNetworkDevice::getAutoApply() const { return !autoApply.isSpecified() || autoApply.get(); }

// Returns the device so setters can be chained; getAutoApply reads an unspecified value as true,
// so only an explicit false turns auto-apply off.
QXPVMNetworkDevice& QXPVMNetworkDevice::setAutoApply(const QXL::QXLOptionalProperty<bool>& value) {
    autoApply = value;
    return *this;
}

}  // namespace QXP
