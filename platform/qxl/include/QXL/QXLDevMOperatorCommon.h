// The device manager operator template: the generic device requests of the
// framework's vocabulary ("get_info", "format_drive", the mount and drive
// requests, "list_device", the forwarding requests) for one local device
// manager class.
//
// Each handler reads its arguments by element id (a missing required one is
// answered with error 400 and a text naming it), makes one Local on an empty
// access provider for the request, calls one operation and writes the answer.
// A failure goes through addDevError: -424 answers 424 with the request's
// name; any other code is translated through LocalDevMCodes (an unlisted code,
// or 0, gives the request's default code) and answered with the format of
// QXLDevMErrors filled with the failed operation's text. The frame keeps every
// error answer marked as an error and its text non-empty, also for code 0.
//
// A derived operator adds its own requests after this class's constructor
// (addMethods keeps the first entry of a name).
#pragma once

#include <QXL/QXLDerivedParserFactory.h>
#include <QXL/QXLDevM.h>
#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOperator.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {

template <class Local, class Base>
class QXLDevMOperatorCommonPrototype : public Base {
public:
    // Element ids of the framework's vocabulary that the requests use.
    enum ElementId {
        ID_DEVICE = 1114,
        ID_POINT = 1117,
        ID_MOUNT_FLAG_1 = 1116,
        ID_MOUNT_FLAG_2 = 1118,
        ID_MOUNT_TYPE = 1113,
        ID_MOUNT_OPTIONS = 1250,
        ID_SIZE = 1024,
        ID_TYPE = 1007,
        ID_FORMAT_OPTIONS = 1883,
        ID_FORMAT_VALUE = 1299,
        ID_FORWARD = 1373,
        ID_FORWARD_FLAG = 1152,
    };

    // Reply code -> message format, and the Local's result code -> reply code.
    // Filled once, by the first construction of an operator of this class, and
    // only read afterwards (a lookup never inserts).
    static std::map<int, const char*> QXLDevMErrors;
    static std::map<int, int> LocalDevMCodes;
    // Held while the tables are filled.
    static QXLLock updateLock;

    QXLDevMOperatorCommonPrototype();
    ~QXLDevMOperatorCommonPrototype() override = default;

    // ---- the requests (request iterator, reply iterator) ----
    void getDeviceInfo(QXLMessageIterator* in, QXLMessageIterator* out);
    void formatDrive(QXLMessageIterator* in, QXLMessageIterator* out);
    void createDrive(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        operateDevice(in, out, 1508, CREATE_DRIVE, "create_drive", NEEDS_SIZE);
    }
    void deleteDrive(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        operateDevice(in, out, 1508, DELETE_DRIVE, "delete_drive", 0);
    }
    void resizeDrive(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        operateDevice(in, out, 1508, RESIZE_DRIVE, "resize_drive", NEEDS_SIZE);
    }
    void mountDevice(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        operateDevice(in, out, 1505, NEW_MOUNT, "new_mount", NEEDS_DEVICE);
    }
    void umountDevice(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        operateDevice(in, out, 1505, UNMOUNT, "umount", 0);
    }
    void getMounts(QXLMessageIterator* in, QXLMessageIterator* out);
    void listDevice(QXLMessageIterator* in, QXLMessageIterator* out);
    void forwardDevice(QXLMessageIterator* in, QXLMessageIterator* out);
    void removeForward(QXLMessageIterator* in, QXLMessageIterator* out);
    void listForward(QXLMessageIterator* in, QXLMessageIterator* out);

    // Answers a failed local operation of the request name (see above).
    void addDevError(QXLMessageIterator* out, const char* name, int result, int defaultCode);

protected:
    enum DeviceOperation { UNMOUNT, NEW_MOUNT, RESIZE_DRIVE, DELETE_DRIVE, CREATE_DRIVE };
    enum { NEEDS_DEVICE = 1, NEEDS_SIZE = 2 };

    // The frame of the mount and drive requests: the mount record from the
    // request, the environment id listed, start and finish reports around the
    // local operation.
    void operateDevice(QXLMessageIterator* in, QXLMessageIterator* out, int defaultCode, DeviceOperation operation,
                       const char* name, int flags);
    // An empty success for result 0, else addDevError.
    void answer(QXLMessageIterator* out, int result, const char* name, int defaultCode)
    {
        if (result == 0)
            this->addOk(out);
        else
            addDevError(out, name, result, defaultCode);
    }
    // Answers error 400 with the text naming the missing argument.
    void argumentMissing(QXLMessageIterator* out, const char* text) { this->addError(out, QXLErrors, 400, text); }
    static bool hasChild(const QXLMessageIterator* in, int id) { return in->checkChild(id) == 0; }
    // The environment id of 1866, or the invalid id when it is absent or unreadable.
    static QXLEID readEID(const QXLMessageIterator* in);

private:
    static void fillTables();
    static std::once_flag s_tablesOnce;
};

// ---- static members ----

template <class Local, class Base>
std::map<int, const char*> QXLDevMOperatorCommonPrototype<Local, Base>::QXLDevMErrors;
template <class Local, class Base>
std::map<int, int> QXLDevMOperatorCommonPrototype<Local, Base>::LocalDevMCodes;
template <class Local, class Base>
QXLLock QXLDevMOperatorCommonPrototype<Local, Base>::updateLock;
template <class Local, class Base>
std::once_flag QXLDevMOperatorCommonPrototype<Local, Base>::s_tablesOnce;

// ---- construction ----

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::fillTables()
{
    static const std::pair<int, const char*> texts[] = {
        {1501, "Can not get list of mounts"},
        {1502, "Can not get device info"},
        {1503, "Mount entry already exists"},
        {1504, "Can't add/delete permanent mount point"},
        {1505, "Can't mount/umount device:\n%s"},
        {1506, "Can't create mount point : %s"},
        {1507, "Container is in improper state"},
        {1508, "Can't create/delete/resize drive:\n%s"},
        {1509, "Can't forward/list/remove forward on device:%s"},
        {-1, "%s"},
        {0, ""},
    };
    static const std::pair<int, int> codes[] = {
        {-2, 1501}, {-3, 1502}, {-4, 1503}, {-5, 1504}, {-6, 1505},
        {-7, 1506}, {-8, 1507}, {-10, 1509}, {414, 414}, {0, 0},
    };
    QXLGuard guard(updateLock);
    QXLDevMErrors = std::map<int, const char*>(std::begin(texts), std::end(texts));
    LocalDevMCodes = std::map<int, int>(std::begin(codes), std::end(codes));
}

template <class Local, class Base>
QXLDevMOperatorCommonPrototype<Local, Base>::QXLDevMOperatorCommonPrototype()
{
    // call_once: an operator built meanwhile on another thread waits for the
    // tables, and nobody reads them half filled.
    std::call_once(s_tablesOnce, &QXLDevMOperatorCommonPrototype::fillTables);

    typedef QXLDevMOperatorCommonPrototype Self;
    static const QXLOperatorFunctionalPrototype::QXLOpMethodEntry methods[] = {
        {"get_info", Base::method(&Self::getDeviceInfo), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"format_drive", Base::method(&Self::formatDrive), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"create_drive", Base::method(&Self::createDrive), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"delete_drive", Base::method(&Self::deleteDrive), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"resize_drive", Base::method(&Self::resizeDrive), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"mount", Base::method(&Self::mountDevice), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"new_mount", Base::method(&Self::mountDevice), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"umount", Base::method(&Self::umountDevice), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"get_mounts", Base::method(&Self::getMounts), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"list_device", Base::method(&Self::listDevice), 0, nullptr, {{ID_DEVICE}, {}, {QXLOpVm::none}}},
        {"forward_device", Base::method(&Self::forwardDevice), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"remove_forward", Base::method(&Self::removeForward), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"list_forward", Base::method(&Self::listForward), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    this->addMethods(methods);
}

// ---- helpers ----

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::addDevError(QXLMessageIterator* out, const char* name, int result,
                                                              int defaultCode)
{
    if (result == -424)
        return this->addError(out, QXLErrors, 424, name);
    std::map<int, int>::const_iterator mapped = LocalDevMCodes.find(result);
    const int code = mapped == LocalDevMCodes.end() || mapped->second == 0 ? defaultCode : mapped->second;
    this->addError(out, QXLDevMErrors, code, getErrorMessage());
}

template <class Local, class Base>
QXLEID QXLDevMOperatorCommonPrototype<Local, Base>::readEID(const QXLMessageIterator* in)
{
    QXLEID eid;
    if (in->getObj(eid, ID_EID) != 0)
        return QXLEID();
    return eid;
}

// ---- the requests ----

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::operateDevice(QXLMessageIterator* in, QXLMessageIterator* out,
                                                                int defaultCode, DeviceOperation operation,
                                                                const char* name, int flags)
{
    QXLDevMountInfo mount("", "", "auto", false, false, 0);
    if (in->getValue(mount.device, ID_DEVICE) != 0) {
        mount.device.clear();
        if (flags & NEEDS_DEVICE)
            return argumentMissing(out, "device is absent");
    }
    if (in->getValue(mount.point, ID_POINT) != 0)
        return argumentMissing(out, "point is absent");
    const QXLEID eid = readEID(in);
    mount.permanent = hasChild(in, ID_MOUNT_FLAG_1);
    mount.readOnly = hasChild(in, ID_MOUNT_FLAG_2);
    std::string text;
    if (in->getValue(text, ID_MOUNT_TYPE) == 0)
        mount.fsType = text;
    if (in->getValue(text, ID_MOUNT_OPTIONS) == 0)
        mount.options = text;
    unsigned long long size = 0;
    if (in->getValue(size, ID_SIZE) == 0)
        mount.size = size;
    else if (flags & NEEDS_SIZE)
        return argumentMissing(out, "size is absent");

    if (eid.isValid())
        this->listEnvId(eid);
    this->reportStart(in);
    Local local{QXLAccessProviderSP()};
    std::string created;
    int result = 0;
    switch (operation) {
    case UNMOUNT: result = local.unmount(eid, mount); break;
    case NEW_MOUNT: result = local.newMount(eid, mount); break;
    case RESIZE_DRIVE: result = local.resizeDrive(eid, mount); break;
    case DELETE_DRIVE: result = local.deleteDrive(eid, mount); break;
    case CREATE_DRIVE: result = local.createDrive(eid, mount, &created); break;
    }
    answer(out, result, name, defaultCode);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::getDeviceInfo(QXLMessageIterator*, QXLMessageIterator* out)
{
    Local local{QXLAccessProviderSP()};
    QXLDeviceInfo info;
    const int result = local.getInfo(&info);
    answer(out, result, "get_info", 1502);
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::formatDrive(QXLMessageIterator* in, QXLMessageIterator* out)
{
    std::string device;
    std::string type;
    if (in->getValue(device, ID_DEVICE) != 0)
        return argumentMissing(out, "device is absent");
    if (in->getValue(type, ID_TYPE) != 0)
        return argumentMissing(out, "type is absent");
    std::string options;
    if (in->getValue(options, ID_FORMAT_OPTIONS) != 0)
        options.clear();
    long long value = -1;
    if (in->getValue(value, ID_FORMAT_VALUE) != 0)
        value = -1;
    Local local{QXLAccessProviderSP()};
    const int result = local.formatDrive(device, type, options, value);
    answer(out, result, "format_drive", 0);
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::getMounts(QXLMessageIterator* in, QXLMessageIterator* out)
{
    const QXLEID eid = readEID(in);
    Local local{QXLAccessProviderSP()};
    std::vector<QXLDevMountInfo> mounts;
    const int result = local.getMounts(eid, &mounts);
    answer(out, result, "get_mounts", 1501);
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::listDevice(QXLMessageIterator* in, QXLMessageIterator* out)
{
    // An element typed with a class no plug-in registered would read as a
    // plain device and select nothing: it is an element that does not read.
    QXLMessageIterator typed(*in);
    for (int r = typed.enterChild(ID_DEVICE); r == 0; r = typed.enterNextSibling(ID_DEVICE)) {
        const std::string type = typed.getTypeName();
        if (!type.empty() && QXLDerivedParserFactory<QXLCommonDevice, QXLCommonDevice>::findByName(type) == nullptr)
            return argumentMissing(out, "device is absent");
    }
    QXLDeviceList filter;
    if (in->getObject(filter.devices, QXLReaderDerivedList<int, QXLCommonDevice>(ID_DEVICE, 0, true), 0) != 0)
        return argumentMissing(out, "device is absent");
    Local local{QXLAccessProviderSP()};
    QXLDeviceList result;
    const int code = local.listDevice(&result, filter);
    if (code != 0)
        return addDevError(out, "list_device", code, 0);
    if (result.devices.empty())
        return this->addOk(out);
    if (out->putObject(result.devices, QXLWriterDerivedList<int, QXLCommonDevice>(ID_DEVICE), 0) != 0)
        this->addError(out, QXLErrors, 1, "The device list could not be written into the answer");
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::forwardDevice(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLForwardDevice forward;
    if (in->getObject(forward, QXLForwardDevice::Reader(), ID_FORWARD) != 0)
        return argumentMissing(out, "forward is absent or invalid");
    Local local{QXLAccessProviderSP()};
    const int result = local.forwardDevice(forward);
    answer(out, result, "forward_device", -1);
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::removeForward(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLForwardDevice forward;
    if (in->getObject(forward, QXLForwardDevice::Reader(), ID_FORWARD) != 0)
        return argumentMissing(out, "forward is absent or invalid");
    const bool flag = hasChild(in, ID_FORWARD_FLAG);
    Local local{QXLAccessProviderSP()};
    const int result = local.removeForward(forward, flag);
    answer(out, result, "remove_forward", -1);
}

template <class Local, class Base>
void QXLDevMOperatorCommonPrototype<Local, Base>::listForward(QXLMessageIterator* in, QXLMessageIterator* out)
{
    const QXLEID eid = readEID(in);
    Local local{QXLAccessProviderSP()};
    std::vector<QXLForwardDevice> forwards;
    const int result = local.listForward(&forwards, eid);
    answer(out, result, "list_forward", -1);
}

}  // namespace QXL
