// The network manager's records as they travel in agent messages, and their
// registration with the framework's parser factory of network devices.
#include <QXPFunctionality/QXPNetworkM.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include "QXPFieldIO.h"

#include <QXL/QXLDerivedParserFactory.h>
#include <QXL/QXLError.h>

namespace QXP {

namespace {

// The adapter's own fields beside the NIC's numbered ones. The uuid travels
// as its text; an empty text is no uuid.
template <class F, class N>
void virtualFields(F& f, N& nic, std::string& uuid) {
    f("adapter_type", nic.adapterType);
    f("friendly_name", nic.friendlyName);
    f("uuid", uuid);
    f("dhcp_scope_start_ip", nic.dhcpScopeStartIP);
    f("dhcp_scope_end_ip", nic.dhcpScopeEndIP);
    f("dhcp_scope_mask", nic.dhcpScopeMask);
}

template <class F, class N>
void realFields(F& f, N& nic) {
    f("friendly_name", nic.friendlyName);
    f("device_state", nic.deviceState);
}

// Reads the named fields of walk into a copy and hands it over only when all
// of them read; the error text names the first field that did not.
template <class R, class Walk>
int readFields(const QXL::QXLMessageIterator& it, R& out, const char* type, Walk walk) {
    R read(out);
    detail::FieldReader r(it);
    if (walk(r, read) != 0 || r.result() != 0) {
        QXL::setErrorMessage("Invalid field '%s' of %s", r.badField().c_str(), type);
        return -1;
    }
    out = read;
    return 0;
}

const QXL::QXLDerivedParserFactoryT<QXPVirtualNetNIC, QXL::QXLNetDevice, QXL::QXLNetDevice, QXPVirtualNetNIC::Reader,
                                    QXPVirtualNetNIC::Writer>
    g_virtualNicFactory(false);
const QXL::QXLDerivedParserFactoryT<QXPRealNetNIC, QXL::QXLNetDevice, QXL::QXLNetDevice, QXPRealNetNIC::Reader,
                                    QXPRealNetNIC::Writer>
    g_realNicFactory(false);

}  // namespace

QXPVirtualNetNIC::~QXPVirtualNetNIC() = default;
QXPRealNetNIC::~QXPRealNetNIC() = default;

const char* QXPVirtualNetNIC::Writer::getStrNSID() { return QXPTypesNamespace; }
const char* QXPRealNetNIC::Writer::getStrNSID() { return QXPTypesNamespace; }
const char* QXPNetworkServiceInfo::Writer::getStrNSID() { return QXPTypesNamespace; }

int QXPVirtualNetNIC::Writer::operator()(QXL::QXLMessageIterator& it, const QXPVirtualNetNIC& v) const {
    if (QXL::QXLNetNIC::Writer()(it, v) != 0)
        return -1;
    std::string uuid = v.uuid.isValid() ? v.uuid.toString() : std::string();
    detail::FieldWriter w(it);
    virtualFields(w, v, uuid);
    return w.result();
}

int QXPVirtualNetNIC::Reader::operator()(const QXL::QXLMessageIterator& it, QXPVirtualNetNIC& v) const {
    if (QXL::QXLNetNIC::Reader()(it, v) != 0)
        return -1;
    return readFields(it, v, "net_virtual_nicType", [](detail::FieldReader& r, QXPVirtualNetNIC& nic) {
        std::string uuid;
        virtualFields(r, nic, uuid);
        if (uuid.empty())
            return 0;
        QXL::QXLGUID id;
        if (id.fromString(uuid) != 0)
            return -1;
        nic.uuid = id;
        return 0;
    });
}

int QXPRealNetNIC::Writer::operator()(QXL::QXLMessageIterator& it, const QXPRealNetNIC& v) const {
    if (QXL::QXLNetNIC::Writer()(it, v) != 0)
        return -1;
    detail::FieldWriter w(it);
    realFields(w, v);
    return w.result();
}

int QXPRealNetNIC::Reader::operator()(const QXL::QXLMessageIterator& it, QXPRealNetNIC& v) const {
    if (QXL::QXLNetNIC::Reader()(it, v) != 0)
        return -1;
    return readFields(it, v, "net_real_nicType", [](detail::FieldReader& r, QXPRealNetNIC& nic) {
        realFields(r, nic);
        return 0;
    });
}

int QXPNetworkServiceInfo::Writer::operator()(QXL::QXLMessageIterator& it, const QXPNetworkServiceInfo& v) const {
    detail::FieldWriter w(it);
    w("status", v.status);
    return w.result();
}

int QXPNetworkServiceInfo::Reader::operator()(const QXL::QXLMessageIterator& it, QXPNetworkServiceInfo& v) const {
    return readFields(it, v, "network_service_info", [](detail::FieldReader& r, QXPNetworkServiceInfo& info) {
        r("status", info.status);
        return 0;
    });
}

}  // namespace QXP
