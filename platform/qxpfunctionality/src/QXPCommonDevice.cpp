// The host device classes and their registration with the framework's
// derived-type parser factory of QXLCommonDevice.
#include <QXPFunctionality/QXPCommonDevice.h>

#include <QXPFunctionality/QXPTypesMessage.h>

namespace QXP {

QXPCommonDevice::~QXPCommonDevice() = default;

int QXPCommonDevice::Writer::operator()(QXL::QXLMessageIterator& it, const QXPCommonDevice& v) const
{
    if (QXL::QXLCommonDevice::Writer()(it, v) != 0)
        return -1;
    // The host-specific sysName goes after every field the common writer puts, as child element
    // 20.
    return it.putValue(v.sysName, 20);
}

int QXPCommonDevice::Reader::operator()(const QXL::QXLMessageIterator& it, QXPCommonDevice& v) const
{
    if (QXL::QXLCommonDevice::Reader()(it, v) != 0)
        return -1;
    // Element 20 is read only after the common fields; a failed base read returns -1 before
    // sysName is touched.
    return QXL::QXLCommonDevice::Reader::text(it, 20, v.sysName);
}

namespace {

// The writer of one class: the common fields under the class's own type.
template <class D>
struct TypeName;

// Each class D gets its own writer type so the factory can report the namespace and the type name
// from TypeName<D>; the fields themselves come from the shared QXPCommonDevice writer, so every
// class below carries the same elements.
template <class D>
struct DeviceWriter : QXL::QXLWriterBaseT<DeviceWriter<D>> {
    static const char* getStrNSID() { return QXPTypesNamespace; }
    static const char* getStrTypeID() { return TypeName<D>::text(); }
    int operator()(QXL::QXLMessageIterator& it, const D& v) const { return QXPCommonDevice::Writer()(it, v); }
};

template <class D>
using DeviceFactory = QXL::QXLDerivedParserFactoryT<D, QXL::QXLCommonDevice, QXL::QXLCommonDevice,
                                                    QXPCommonDevice::Reader, DeviceWriter<D>>;

}  // namespace

// For each class: defines its destructor, gives TypeName the class's type string, and builds one
// factory object with static storage in an unnamed namespace, so it exists from static
// initialisation on.
#define QXP_HOST_DEVICE_CLASS(Class, type)                      \
    Class::~Class() = default;                                  \
    namespace {                                                 \
    template <>                                                 \
    struct TypeName<Class> {                                    \
        static const char* text() { return type; }              \
    };                                                          \
    const DeviceFactory<Class> g_factory##Class(false);         \
    }
QXP_HOST_DEVICE_CLASS(QXPSerialPortDevice, "host_serial_portType")
QXP_HOST_DEVICE_CLASS(QXPParallelPortDevice, "host_parallel_portType")
QXP_HOST_DEVICE_CLASS(QXPPrinterDevice, "host_printerType")
QXP_HOST_DEVICE_CLASS(QXPOpticalDiskDevice, "host_optical_diskType")
QXP_HOST_DEVICE_CLASS(QXPHardDiskDevice, "host_hard_diskType")
QXP_HOST_DEVICE_CLASS(QXPFloppyDiskDevice, "host_floppy_diskType")
QXP_HOST_DEVICE_CLASS(QXPSoundOutputDevice, "host_sound_outputType")
QXP_HOST_DEVICE_CLASS(QXPSoundMixerDevice, "host_sound_mixerType")
#undef QXP_HOST_DEVICE_CLASS

}  // namespace QXP
