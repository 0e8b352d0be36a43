/*
 * Turns the server's dispatcher configuration and host network devices into QXLNetDevice records,
 * and writes virtual adapter changes back through one dispatcher configuration edit per request.
 * list reads every virtual adapter, then every host device, and filters the result only after all
 * reads succeed. add, set and del first cast the record to QXPVirtualNetNIC and begin an edit.
 * They then create the adapter or find it by uuid, check and write the values through setNICInfo,
 * and commit. The network service calls forward to the server and map a failure to a fixed code.
 */
#include "QXPNetworkMLocal.h"

#include "QXPEnvMLocal.h"
#include "QXPServerDevice.h"
#include "QXPValueCheck.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>

namespace QXP {

namespace {


// A record of one virtual adapter, read in the order the server hands out its
// attributes; the first failing read ends with -5.
int readAdapter(const QXPVirtualNetworkAdapter& adapter, QXPVirtualNetNIC& nic) {
    // The enabled flag and the type are read into locals and copied into nic only after every read
    // succeeds, while dhcp, the names, the uuid and the scope are written into nic as they are
    // read.
    bool enabled = false;
    TVL_NET_ADAPTER_EMULATED_TYPE type{};
    // The || chain stops at the first failing read, so the attributes after it are not read; list
    // then discards the record.
    if (adapter.isEnabled(&enabled) < 0 || adapter.isDHCPEnabled(&nic.dhcp) < 0 ||
        adapter.getNetworkType(&type) < 0 || adapter.getFriendlyName(&nic.friendlyName) < 0 ||
        adapter.getUuid(&nic.uuid) < 0 || adapter.getSysName(&nic.systemName) < 0 ||
        adapter.getDHCPScope(&nic.dhcpScopeStartIP, &nic.dhcpScopeEndIP, &nic.dhcpScopeMask) < 0)
        return -5;
    nic.adapterType = static_cast<int>(type);
    nic.state = enabled ? QXL::QXLNetDevice::STATE_ENABLED : QXL::QXLNetDevice::STATE_DISABLED;
    return 0;
}

// A host device whose three reads succeed is reported as enabled; the server's own device state is
// kept apart in deviceState.
int readHostDevice(const QXPServerDevice& device, QXPRealNetNIC& nic) {
    TVL_GENERIC_DEVICE_STATE state{};
    if (device.getFriendlyName(nic.friendlyName) < 0 || device.getSysName(nic.systemName) < 0 ||
        device.getState(state) < 0)
        return -5;
    nic.state = QXL::QXLNetDevice::STATE_ENABLED;
    nic.deviceState = static_cast<int>(state);
    return 0;
}

// The record as a virtual adapter, or null (with text set) when it is not one.
const QXPVirtualNetNIC* asVirtualNic(const QXL::QXLNetDevice& device, const char* text) {
    // The pointer form of dynamic_cast yields null for a record of another class instead of
    // throwing.
    const QXPVirtualNetNIC* nic = dynamic_cast<const QXPVirtualNetNIC*>(&device);
    if (!nic)
        QXL::setErrorMessage("%s", text);
    return nic;
}

// What is wrong with the adapter's own values as setNICInfo would write them
// (the state, the emulated type, the friendly name and, with DHCP on, the
// scope), naming the field; empty when nothing is. The uuid, system name and
// network id are not written, so a listed record always passes. A friendly
// name equal to the stored one (currentName) is kept whatever it holds.
std::string nicProblem(const QXPVirtualNetNIC& nic, const std::string& currentName) {
    // The checks run in a fixed order and the first problem is returned, so a bad state hides a
    // bad type, name or scope.
    if (nic.state != QXL::QXLNetDevice::STATE_ENABLED && nic.state != QXL::QXLNetDevice::STATE_DISABLED)
        return "state " + std::to_string(nic.state) + " is not 1 (disabled) or 2 (enabled)";
    if (nic.adapterType != static_cast<int>(TNA_HOST_ONLY) && nic.adapterType != static_cast<int>(TNA_SHARED) &&
        nic.adapterType != static_cast<int>(TNA_BRIDGED_ETHERNET))
        return "adapter_type " + std::to_string(nic.adapterType) + " is not 0 (host-only), 1 (shared) or 2 (bridged)";
    std::string why;
    if (nic.friendlyName != currentName && !checkStoredName("friendly_name", nic.friendlyName, &why))
        return why;
    // With DHCP off the scope strings are not checked, because setNICInfo then does not write them
    // either.
    if (!nic.dhcp)
        return {};
    uint32_t start = 0, end = 0, mask = 0;
    if (!parseIPv4(nic.dhcpScopeStartIP, &start))
        return "dhcp_scope_start_ip " + quoteValue(nic.dhcpScopeStartIP) + " is not an IPv4 address";
    if (!parseIPv4(nic.dhcpScopeEndIP, &end))
        return "dhcp_scope_end_ip " + quoteValue(nic.dhcpScopeEndIP) + " is not an IPv4 address";
    // The mask must both parse and pass isNetMask, so a well-formed address that is not a mask is
    // refused here.
    if (!parseIPv4(nic.dhcpScopeMask, &mask) || !isNetMask(mask))
        return "dhcp_scope_mask " + quoteValue(nic.dhcpScopeMask) + " is not a network mask";
    // The two parsed values are compared as numbers; a start equal to the end passes.
    if (start > end)
        return "dhcp_scope_start_ip " + quoteValue(nic.dhcpScopeStartIP) + " is after dhcp_scope_end_ip " +
               quoteValue(nic.dhcpScopeEndIP);
    return {};
}

// Commits an adapter's addition or removal: true, or false with the commit's
// text, which says that the change may have been stored when the commit's
// outcome could not be read (its wait, status or return code).
bool commitChange(QXPDispatcherConfigEdit& edit, const char* change) {
    if (QXPEnvMLocal::localServer().commitDispatcherConfigEdit(edit) >= 0)
        return true;
    // When the outcome is known to be a failure, the commit's own text is left as it is.
    if (edit.mayHaveCommitted()) {
        // The old text is copied out first, so the format argument does not point into the message
        // that setErrorMessage replaces.
        const std::string failure = QXL::getErrorMessage();
        QXL::setErrorMessage("%s (the adapter may have been %s)", failure.c_str(), change);
    }
    return false;
}

}  // namespace

QXPNetworkMLocal::QXPNetworkMLocal(QXL::QXLAccessProviderSP access)
    : QXL::QXLRequestModificatorLocal<QXL::QXLNetworkM>(access)
{
}

QXPNetworkMLocal::~QXPNetworkMLocal() = default;

int QXPNetworkMLocal::list(QXL::QXLNetDeviceList* out, const QXL::QXLNetDeviceList& filter) {
    QXL_CHECK(QXP_COMPONENT, out);
    QXPServer& server = QXPEnvMLocal::localServer();
    QXPHandleSP config;
    // Any lookup failure returns -4 before out is touched.
    if (server.getDispatcherConfig(&config) < 0)
        return -4;
    QXPVirtualNetworkAdapterList adapters;
    if (server.listVirtualNetworkAdapters(config, &adapters) < 0)
        return -4;
    // out is cleared only after both dispatcher reads succeed, so an early -4 leaves the caller's
    // list as it was.
    out->clear();
    for (const QXPVirtualNetworkAdapterSP& adapter : adapters) {
        boost::shared_ptr<QXPVirtualNetNIC> nic(new QXPVirtualNetNIC());
        if (readAdapter(*adapter, *nic) != 0)
            return -5;
        out->push_back(nic);
    }
    QXPServerDeviceList devices;
    if (server.getNetwork(&devices) < 0)
        return -4;
    for (const QXPServerDeviceSP& device : devices) {
        boost::shared_ptr<QXPRealNetNIC> nic(new QXPRealNetNIC());
        // A null entry in the server's device list counts as a failed read and ends the listing
        // with -5.
        if (!device || readHostDevice(*device, *nic) != 0)
            return -5;
        out->push_back(nic);
    }
    applyFilter(*out, filter);
    return 0;
}

void QXPNetworkMLocal::applyFilter(QXL::QXLNetDeviceList& list, const QXL::QXLNetDeviceList& filter) const {
    if (filter.empty())
        return;
    QXL::QXLNetDeviceList kept;
    for (const boost::shared_ptr<QXL::QXLNetDevice>& record : list) {
        // A null record is dropped, but only when a filter is given, since the empty-filter return
        // above keeps the list untouched.
        if (!record)
            continue;
        // The first filter element that matches is enough; the break keeps a record from being
        // added once per matching element.
        for (const boost::shared_ptr<QXL::QXLNetDevice>& element : filter)
            if (element && QXL::checkFilter(*record, *element)) {
                kept.push_back(record);
                break;
            }
    }
    // swap replaces the list's contents with the kept records in one step.
    list.swap(kept);
}

int QXPNetworkMLocal::findNIC(QXPHandleSP config, const QXPVirtualNetNIC& nic,
                              QXPVirtualNetworkAdapterSP* out) const {
    QXL_CHECK(QXP_COMPONENT, out && config);
    QXPVirtualNetworkAdapterList adapters;
    if (QXPEnvMLocal::localServer().listVirtualNetworkAdapters(config, &adapters) < 0)
        return -4;
    // A record without a valid uuid matches nothing and falls through to the not-found error.
    if (nic.uuid.isValid())
        for (const QXPVirtualNetworkAdapterSP& adapter : adapters) {
            QXL::QXLGUID uuid;
            // An adapter whose uuid cannot be read, or is invalid, is skipped rather than failing
            // the search.
            if (adapter->getUuid(&uuid) >= 0 && uuid.isValid() && uuid == nic.uuid) {
                *out = adapter;
                return 0;
            }
        }
    QXL::setErrorMessage("%s", "Can't find specified virtual network adapter");
    return -4;
}

int QXPNetworkMLocal::setNICInfo(const QXPVirtualNetNIC& nic, QXPVirtualNetworkAdapterSP adapter) {
    // Checked first, so a refused record writes nothing into the edit.
    std::string currentName;
    // The stored name is read so that nicProblem can skip the name check when the record keeps the
    // name unchanged.
    if (adapter->getFriendlyName(&currentName) < 0)
        return -7;
    const std::string problem = nicProblem(nic, currentName);
    if (!problem.empty()) {
        QXL::setErrorMessage("%s", problem.c_str());
        return -7;
    }
    // The writes stop at the first failure, so the earlier ones stay in the edit; the caller
    // returns without committing.
    if (adapter->setEnabled(nic.state == QXL::QXLNetDevice::STATE_ENABLED) < 0 ||
        adapter->setNetworkType(static_cast<TVL_NET_ADAPTER_EMULATED_TYPE>(nic.adapterType)) < 0 ||
        adapter->setFriendlyName(nic.friendlyName) < 0 || adapter->setDHCPEnabled(nic.dhcp) < 0)
        return -7;
    // With DHCP off the adapter's stored scope is not overwritten.
    if (nic.dhcp && adapter->setDHCPScope(nic.dhcpScopeStartIP, nic.dhcpScopeEndIP, nic.dhcpScopeMask) < 0)
        return -7;
    return 0;
}

int QXPNetworkMLocal::add(boost::shared_ptr<QXL::QXLNetDevice>* device) {
    QXL_CHECK(QXP_COMPONENT, device && *device);
    const QXPVirtualNetNIC* nic = asVirtualNic(**device, "Can not add network device of such type.");
    if (!nic)
        return -6;
    QXPServer& server = QXPEnvMLocal::localServer();
    // A failed step drops the edit: nothing of it is stored.
    QXPDispatcherConfigEdit edit;
    QXPVirtualNetworkAdapterSP adapter;
    // The adapter is created inside the edit's configuration, so nothing reaches the server until
    // commitChange commits the edit.
    if (server.beginDispatcherConfigEdit(&edit) < 0 || server.createVirtualNetworkAdapter(edit.config(), &adapter) < 0 ||
        setNICInfo(*nic, adapter) != 0 || !commitChange(edit, "added"))
        return -6;
    return 0;
}

int QXPNetworkMLocal::set(const QXL::QXLNetDevice& device) {
    const QXPVirtualNetNIC* nic = asVirtualNic(device, "Can not modify network device of such type.");
    if (!nic)
        return -7;
    QXPServer& server = QXPEnvMLocal::localServer();
    QXPDispatcherConfigEdit edit;
    QXPVirtualNetworkAdapterSP adapter;
    // set commits directly rather than through commitChange, so a failed commit here carries only
    // the commit's own text, without the may-have-been note.
    if (server.beginDispatcherConfigEdit(&edit) < 0 || findNIC(edit.config(), *nic, &adapter) != 0 ||
        setNICInfo(*nic, adapter) != 0 || server.commitDispatcherConfigEdit(edit) < 0)
        return -7;
    return 0;
}

int QXPNetworkMLocal::del(const QXL::QXLNetDevice& device) {
    const QXPVirtualNetNIC* nic = asVirtualNic(device, "Can not delete network device of such type.");
    if (!nic)
        return -8;
    QXPServer& server = QXPEnvMLocal::localServer();
    QXPDispatcherConfigEdit edit;
    QXPVirtualNetworkAdapterSP adapter;
    // remove acts on the adapter inside the edit; the removal is stored only if the commit
    // succeeds.
    if (server.beginDispatcherConfigEdit(&edit) < 0 || findNIC(edit.config(), *nic, &adapter) != 0 ||
        adapter->remove() < 0 || !commitChange(edit, "removed"))
        return -8;
    return 0;
}

int QXPNetworkMLocal::getNetworkServiceInfo(QXPNetworkServiceInfo* info) {
    QXL_CHECK(QXP_COMPONENT, info);
    TVL_SERVICE_STATUS_ENUM status{};
    if (QXPEnvMLocal::localServer().getNetworkServiceStatus(&status) < 0)
        return -1;
    // The server's status value is passed through as an int, unchanged.
    info->status = static_cast<int>(status);
    return 0;
}

int QXPNetworkMLocal::startNetworkService() {
    // Each service call maps any negative server result to its own code: -1 for start, -2 for
    // stop, -3 for restart.
    return QXPEnvMLocal::localServer().startNetworkService() < 0 ? -1 : 0;
}

int QXPNetworkMLocal::stopNetworkService() {
    return QXPEnvMLocal::localServer().stopNetworkService() < 0 ? -2 : 0;
}

int QXPNetworkMLocal::restartNetworkService() {
    return QXPEnvMLocal::localServer().restartNetworkService() < 0 ? -3 : 0;
}

}  // namespace QXP
