// Network device records and their parser factories.
#include <QXL/QXLNetDevice.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

namespace QXL {

QXLNetDevice::~QXLNetDevice() = default;
QXLNetNIC::~QXLNetNIC() = default;
QXLNetBridge::~QXLNetBridge() = default;

int QXLNetDevice::Writer::operator()(QXLMessageIterator& it, const QXLNetDevice& v) const {
    it.putValue(v.systemName, 1);
    Internal::putItems(it, v.addresses, 2);
    it.putValue(v.networkId, 3);
    it.putValue(v.gateway, 4);
    it.putValue(v.description, 5);
    it.putValue(v.dhcp, 6);
    it.putValue(v.flag, 7);
    return it.putValue(v.state, 8);
}

namespace {

// A flag or number field that is absent keeps value; one that is there must
// read, or the record is refused with the error text quoting what it holds
// (a value no reader takes would otherwise pass for "off" or 0).
template <class T>
bool readGiven(const QXLMessageIterator& it, T& value, int id, const char* name, const char* what) {
    if (it.checkChild(id) != 0 || it.getValue(value, id) == 0)
        return true;
    std::string text;
    it.getValue(text, id);
    setErrorMessage("%s '%s' is not %s", name, escapeControls(shownText(text)).c_str(), what);
    return false;
}

}  // namespace

int QXLNetDevice::Reader::operator()(const QXLMessageIterator& it, QXLNetDevice& v) const {
    if (it.getValue(v.systemName, 1) != 0 && it.getValue(v.networkId, 3) != 0)
        return -1;  // neither a system name nor a network id: not a device
    if (Internal::getItems(it, v.addresses, 2) != 0)
        return -1;
    it.getValue(v.networkId, 3);
    it.getValue(v.gateway, 4);
    it.getValue(v.description, 5);
    const char* const flag = "a flag (0, 1, false or true)";
    if (!readGiven(it, v.dhcp, 6, "dhcp", flag) || !readGiven(it, v.flag, 7, "flag", flag) ||
        !readGiven(it, v.state, 8, "state", "a whole number"))
        return -1;
    return 0;
}

int QXLNetNIC::Writer::operator()(QXLMessageIterator& it, const QXLNetNIC& v) const {
    if (QXLNetDevice::Writer()(it, v) != 0)
        return -1;
    return it.putValue(v.mac, 20);
}

int QXLNetNIC::Reader::operator()(const QXLMessageIterator& it, QXLNetNIC& v) const {
    if (QXLNetDevice::Reader()(it, v) != 0)
        return -1;
    it.getValue(v.mac, 20);
    return 0;
}

namespace {
QXLDerivedParserFactoryT<QXLNetNIC, QXLNetDevice, QXLNetDevice, QXLNetNIC::Reader, QXLNetNIC::Writer> g_nicFactory(
    false);
QXLDerivedParserFactoryT<QXLNetBridge, QXLNetDevice, QXLNetDevice, QXLNetBridge::Reader, QXLNetBridge::Writer>
    g_bridgeFactory(false);
}  // namespace

}  // namespace QXL
