// The device manager: the framework's interface for the host devices a virtual
// environment can use (mounts, drives, host device lists, device forwarding,
// device information) and the records its operations take and give.
//
// Host device records are polymorphic: QXLCommonDevice is the framework's
// plain record (a friendly name and a second text), plug-ins derive their
// device classes from it and register each with the derived-type parser
// factory of QXLCommonDevice. The plain record is that factory's default, so
// an element of a type nobody registered reads as a plain QXLCommonDevice.
//
// Results of the operations: 0 success, negative failure codes of the
// implementation (the error text says why), -424 not supported here.
#pragma once

#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequestModificator.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace QXL {

// A host device: its friendly name and a second text that the framework keeps
// for the implementation (unused by the local host).
class QXLCommonDevice {
public:
    QXLCommonDevice() = default;
    QXLCommonDevice(const QXLCommonDevice& other) = default;
    QXLCommonDevice& operator=(const QXLCommonDevice& other) = default;
    virtual ~QXLCommonDevice();

    // A new copy of the record, of the record's own class.
    virtual QXLCommonDevice* clone() const { return new QXLCommonDevice(*this); }

    std::string friendlyName;
    std::string description;

    // Element 1 the friendly name, 2 the second text; derived writers add
    // theirs from 20 on. Both are optional when read.
    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "deviceType"; }
        int operator()(QXLMessageIterator& it, const QXLCommonDevice& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLCommonDevice& v) const;
        // One optional text field: absent leaves value as it is, present
        // without a value is the empty text, elements inside fail (-1).
        static int text(const QXLMessageIterator& it, int id, std::string& value);
    };
};

typedef boost::shared_ptr<QXLCommonDevice> QXLCommonDeviceSP;

// The result of listing host devices, and the filter of such a listing.
struct QXLDeviceList {
    std::vector<QXLCommonDeviceSP> devices;
};

// A mount of a device on a mount point (of an environment, or of the host).
struct QXLDevMountInfo {
    QXLDevMountInfo(const std::string& device_, const std::string& point_, const std::string& fsType_,
                    bool permanent_, bool readOnly_, uint64_t size_)
        : device(device_), point(point_), fsType(fsType_), permanent(permanent_), readOnly(readOnly_), size(size_)
    {
    }

    std::string device;
    std::string point;
    std::string fsType;
    bool permanent;
    bool readOnly;
    uint64_t size;
    std::string options;
};

// One end of a device forwarding: an environment and one of its devices.
struct QXLForwardPoint {
    QXLEID eid;
    QXLCommonDeviceSP device;

    // Element 1866 the environment id (required), 1114 the device (optional,
    // read as the class its element names).
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLForwardPoint& v) const;
    };
};

// A device forwarded from one environment to another: elements 1 and 2, both
// required.
struct QXLForwardDevice {
    QXLForwardPoint from;
    QXLForwardPoint to;

    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLForwardDevice& v) const;
    };
};

// What the host can tell about its devices.
struct QXLDeviceInfo {
    std::vector<std::string> disks;
    std::vector<std::string> partitions;
    std::vector<std::string> fileSystems;
};

class QXLDevMBase : public QXLFunctional {
public:
    ~QXLDevMBase() override = default;

    virtual int getMounts(const QXLEID& eid, std::vector<QXLDevMountInfo>* mounts) = 0;
    virtual int getInfo(QXLDeviceInfo* info) = 0;
    virtual int newMount(const QXLEID& eid, const QXLDevMountInfo& mount) = 0;
    virtual int unmount(const QXLEID& eid, const QXLDevMountInfo& mount) = 0;
    virtual int createDrive(const QXLEID& eid, const QXLDevMountInfo& mount, std::string* created) = 0;
    virtual int deleteDrive(const QXLEID& eid, const QXLDevMountInfo& mount) = 0;
    virtual int resizeDrive(const QXLEID& eid, const QXLDevMountInfo& mount) = 0;
    virtual int formatDrive(const std::string& device, const std::string& type, const std::string& options,
                            long long value) = 0;
    // Fills out with the host's devices that filter selects (every device for
    // an empty filter).
    virtual int listDevice(QXLDeviceList* out, const QXLDeviceList& filter) = 0;
    virtual int forwardDevice(const QXLForwardDevice& forward) = 0;
    virtual int removeForward(const QXLForwardDevice& forward, bool flag) = 0;
    virtual int listForward(std::vector<QXLForwardDevice>* forwards, const QXLEID& eid) = 0;
};

class QXLDevM : public virtual QXLRequestModificator<QXLDevM>, public virtual QXLDevMBase {
public:
    QXLDevM* getThis() override { return this; }
};

typedef boost::shared_ptr<QXLDevM> QXLDevMSP;

}  // namespace QXL
