// The local device functional of the virtualisation host: lists the host's
// physical devices that a VM can be connected to (ports, printers, drives,
// sound devices), and creates standalone VM device records with the server's
// defaults. Every other device operation of the framework's interface
// (mounts, drives, forwarding, device information) answers -424, not
// supported here, without touching its arguments.
//
// The library entry registers its factories with the framework kit and the
// plug-in kit; the operator plug-in also constructs the class directly, one
// object per request. It holds nothing but the access provider it was given.
#pragma once

#include <QXPFunctionality/QXPDevM.h>

#include <QXL/QXLDevM.h>
#include <QXL/QXLRequestModificator.h>

extern "C" {

// Registers the device manager's local factories under "talvane": the
// SDK-guarded one with the framework kit's device multiplexer, the plain one
// with the plug-in kit's. Once per process until fini; a taken key keeps the
// earlier factory. Returns 0.
int initQXPDeviceManagerLocal();

// Unregisters both (framework kit first) when init registered them. Returns 0.
int finiQXPDeviceManagerLocal();
}

namespace QXP {

class QXPDevMLocal : public QXL::QXLRequestModificatorLocal<QXL::QXLDevM>, public virtual QXPDevM {
public:
    // The access provider may be empty.
    explicit QXPDevMLocal(QXL::QXLAccessProviderSP access);
    ~QXPDevMLocal() override;

    QXPDevMLocal(const QXPDevMLocal&) = delete;
    QXPDevMLocal& operator=(const QXPDevMLocal&) = delete;

    int getMounts(const QXL::QXLEID& eid, std::vector<QXL::QXLDevMountInfo>* mounts) override;
    int getInfo(QXL::QXLDeviceInfo* info) override;
    int newMount(const QXL::QXLEID& eid, const QXL::QXLDevMountInfo& mount) override;
    int unmount(const QXL::QXLEID& eid, const QXL::QXLDevMountInfo& mount) override;
    int createDrive(const QXL::QXLEID& eid, const QXL::QXLDevMountInfo& mount, std::string* created) override;
    int deleteDrive(const QXL::QXLEID& eid, const QXL::QXLDevMountInfo& mount) override;
    int resizeDrive(const QXL::QXLEID& eid, const QXL::QXLDevMountInfo& mount) override;
    int formatDrive(const std::string& device, const std::string& type, const std::string& options,
                    long long value) override;

    // Clears out, then appends the host's devices class by class in this
    // order: serial ports, parallel ports, printers, optical disks, hard
    // disks, floppy disks, sound output and sound mixer devices (each class
    // in the server's order). A non-empty filter queries only the classes it
    // names and keeps a device when a filter element of the device's own
    // class has an empty system name or the device's. Sound devices carry
    // their friendly name as system name. 0, or -1 at the first server query
    // or name read that fails (the server's text; out keeps what was
    // appended before). out must not be null.
    int listDevice(QXL::QXLDeviceList* out, const QXL::QXLDeviceList& filter) override;

    int forwardDevice(const QXL::QXLForwardDevice& forward) override;
    int removeForward(const QXL::QXLForwardDevice& forward, bool flag) override;
    int listForward(std::vector<QXL::QXLForwardDevice>* forwards, const QXL::QXLEID& eid) override;

    // The environment manager's createVMDevice, unchanged: 0 with the record
    // completed in place, -6 (with the text) when the server could not make
    // or read back the device.
    int createVMDevice(boost::shared_ptr<QXPVMDevice> device) override;
};

}  // namespace QXP
