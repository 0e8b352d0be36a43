// Device manager records: the plain host device record, its parser factory
// (the default one of QXLCommonDevice) and the readers of forwarding records.
#include <QXL/QXLDevM.h>

#include <QXL/QXLElementIds.h>

namespace QXL {

// Reads the text child with the given id into text. A missing child counts as success and leaves
// text unchanged. A child holding a value is read. A child with nested elements instead of a value
// fails. A child with neither clears text.
int QXLCommonDevice::Reader::text(const QXLMessageIterator& it, int id, std::string& text)
{
    if (it.enterChild(id) != 0)
        return 0;
    int result = 0;
    if (it.hasValue()) {
        result = it.getValue(text, 0);
    } else if (it.enterFirstChild() == 0) {
        // Leave the nested element entered by the probe before failing, so the later leaveChild
        // returns to the level the caller started at.
        it.leaveChild();
        result = -1;
    } else {
        text.clear();
    }
    it.leaveChild();
    // Any non-zero answer from getValue is reported as -1.
    return result == 0 ? 0 : -1;
}

QXLCommonDevice::~QXLCommonDevice() = default;

int QXLCommonDevice::Writer::operator()(QXLMessageIterator& it, const QXLCommonDevice& v) const
{
    if (it.putValue(v.friendlyName, 1) != 0)
        return -1;
    return it.putValue(v.description, 2);
}

int QXLCommonDevice::Reader::operator()(const QXLMessageIterator& it, QXLCommonDevice& v) const
{
    // Both texts are written into v in place, so a failed description read leaves friendlyName
    // already replaced.
    if (text(it, 1, v.friendlyName) != 0 || text(it, 2, v.description) != 0)
        return -1;
    return 0;
}

int QXLForwardPoint::Reader::operator()(const QXLMessageIterator& it, QXLForwardPoint& v) const
{
    // Reads into a local, so v changes only once every field has read.
    QXLForwardPoint point;
    if (it.getObj(point.eid, ID_EID) != 0)
        return -1;
    // The device at 1114 is optional. When it is present, it is read through QXLReaderDerived, and
    // a failed read fails the whole point.
    if (it.checkChild(1114) == 0 && it.getObject(point.device, QXLReaderDerived<QXLCommonDevice>(true), 1114) != 0)
        return -1;
    v = point;
    return 0;
}

int QXLForwardDevice::Reader::operator()(const QXLMessageIterator& it, QXLForwardDevice& v) const
{
    QXLForwardDevice forward;
    // Both points are required, and a failure at either leaves v unchanged.
    if (it.getObject(forward.from, QXLForwardPoint::Reader(), 1) != 0 ||
        it.getObject(forward.to, QXLForwardPoint::Reader(), 2) != 0)
        return -1;
    v = forward;
    return 0;
}

namespace {
// A namespace-scope object, so it is constructed during static initialization; it pairs
// QXLCommonDevice with its Reader and Writer.
QXLDerivedParserFactoryT<QXLCommonDevice, QXLCommonDevice, QXLCommonDevice, QXLCommonDevice::Reader,
                         QXLCommonDevice::Writer>
    g_commonDeviceFactory(true);
}  // namespace

}  // namespace QXL
