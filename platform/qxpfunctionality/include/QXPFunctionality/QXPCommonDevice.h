// The host devices of the plug-in set: the framework's host device record with
// the device's system name, and one class per kind of device a VM can be
// connected to. The class itself tells the kind; none adds fields.
//
// Each class travels in agent messages as one element of the plug-in types'
// schema namespace whose type names the class ("host_serial_portType", ...):
// element 1 the friendly name, 2 the framework's second text, 20 the system
// name. The classes are registered with the framework's derived-type parser
// factory of QXL::QXLCommonDevice when this library is loaded.
#pragma once

#include <QXL/QXLDevM.h>

#include <string>

namespace QXP {

class QXPCommonDevice : public QXL::QXLCommonDevice {
public:
    QXPCommonDevice() = default;
    ~QXPCommonDevice() override;
    QXPCommonDevice* clone() const override { return new QXPCommonDevice(*this); }

    std::string sysName;

    struct Writer : QXL::QXLWriterBaseT<Writer> {
        int operator()(QXL::QXLMessageIterator& it, const QXPCommonDevice& v) const;
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPCommonDevice& v) const;
    };
};

#define QXP_HOST_DEVICE_CLASS(Class)                                          \
    class Class : public QXPCommonDevice {                                    \
    public:                                                                   \
        Class() = default;                                                    \
        ~Class() override;                                                    \
        Class* clone() const override { return new Class(*this); }            \
    };
QXP_HOST_DEVICE_CLASS(QXPSerialPortDevice)
QXP_HOST_DEVICE_CLASS(QXPParallelPortDevice)
QXP_HOST_DEVICE_CLASS(QXPPrinterDevice)
QXP_HOST_DEVICE_CLASS(QXPOpticalDiskDevice)
QXP_HOST_DEVICE_CLASS(QXPHardDiskDevice)
QXP_HOST_DEVICE_CLASS(QXPFloppyDiskDevice)
QXP_HOST_DEVICE_CLASS(QXPSoundOutputDevice)
QXP_HOST_DEVICE_CLASS(QXPSoundMixerDevice)
#undef QXP_HOST_DEVICE_CLASS

}  // namespace QXP
