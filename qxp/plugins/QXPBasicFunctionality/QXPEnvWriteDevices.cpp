// The device half of a configuration write: numbering and pairing the
// requested device records with the VM's devices, one task per device that
// writes the record into its VM device, the boot-order task, and the display
// names of devices (also answered by getDeviceSummary).
#include "QXPEnvConfigRead.h"
#include "QXPEnvConfigWrite.h"
#include "QXPEnvMLocal.h"
#include "QXPEnvWriteTasks.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace QXP {

namespace {


// The SDK device types the read describes as records (floppy, CD/DVD, hard
// disk, network adapter, serial and parallel port, sound, USB). A VM device of
// any other type (PCI, SCSI, one whose type cannot be read) never appears in
// a request, so a write must leave it in place rather than take its absence
// from the request as a removal.
bool isDescribedDeviceType(TVL_DEVICE_TYPE type)
{
    switch (type) {
    case TDE_FLOPPY:
    case TDE_OPTICAL_DISK:
    case TDE_HARD_DISK:
    case TDE_GENERIC_NETWORK_ADAPTER:
    case TDE_SERIAL_PORT:
    case TDE_PARALLEL_PORT:
    case TDE_SOUND_DEVICE:
    case TDE_USB_DEVICE:
        return true;
    default:
        return false;
    }
}

// A text a device keeps (its description or system name) in place of the one
// it holds now: a network share address keeps its user but no password (the
// password goes to the credentials store once the share takes it, see
// keptShareAddress); an address that does not parse keeps nothing up to its
// last '@'; any other text is kept as it is.
std::string storableAddress(const std::string& text, const std::string& stored)
{
    const QXPShareParams given =
        QXPShareConnection::isSambaPath(text) ? QXPShareConnection::convertFromSamba(text) : QXPShareParams();
    const std::string kept = Set::Device::keptShareAddress(given, stored);
    return given.isEmpty() ? QXPShareConnection::withoutPassword(text) : kept;
}

}  // namespace

namespace Set {
namespace Device {

std::string keptShareAddress(const QXPShareParams& given, const std::string& stored)
{
    QXPShareParams wanted = given;
    const QXPShareParams before =
        QXPShareConnection::isSambaPath(stored) ? QXPShareConnection::convertFromSamba(stored) : QXPShareParams();
    QXPUNCPath now, then;
    const bool sameAccount = QXPShareConnection::parseUNCPath(wanted.path, now) &&
                             QXPShareConnection::parseUNCPath(before.path, then) &&
                             now.shareAddress() == then.shareAddress() && wanted.user == before.user;
    // The stored address's password goes along with an address of the same
    // share and user that gives none.
    if (sameAccount && wanted.password.empty())
        wanted.password = before.password;
    const bool wantedKept = wanted.password.empty() || QXPShareConnection::keepPassword(wanted);
    bool keepStored = false;
    if (!before.password.empty() && !(sameAccount && wantedKept)) {
        const bool storedKept = sameAccount && before.password == wanted.password
                                    ? wantedKept
                                    : QXPShareConnection::keepPassword(before);
        keepStored = !storedKept && sameAccount;
    }
    if (!keepStored)
        return QXPShareConnection::convertToSamba(wanted);
    wanted.password = before.password;
    return QXPShareConnection::convertToSambaKeepingPassword(wanted);
}

}  // namespace Device
}  // namespace Set

namespace {

// The stored text of a device's description, or "" when it cannot be read.
std::string storedDescription(const QXPVirtualMachineDevice& device)
{
    std::string text;
    return device.getDescription(&text) < 0 ? std::string() : text;
}

std::string storableDescription(const QXPVMDevice& record, const QXPVirtualMachineDevice& device)
{
    return storableAddress(record.description.isSpecified() ? record.description.get() : std::string(),
                           storedDescription(device));
}

}  // namespace

// ---------------------------------------------------------------------------
// Field writers and the device index

bool setDeviceSpecificInfo(QXPVMSoundDevice& record, QXPVirtualMachineDevice& device)
{
    return setVMOptionalProperty(device, &QXPVirtualMachineDevice::setSoundOutputDevice, record.outputDevice) < 0 ||
           setVMOptionalProperty(device, &QXPVirtualMachineDevice::setSoundMixerDevice, record.mixerDevice) < 0;
}

bool setDeviceSpecificInfo(QXPVMUSBDevice& record, QXPVirtualMachineDevice& device)
{
    return setVMOptionalProperty(device, &QXPVirtualMachineDevice::setAutoconnectUsbMode, record.autoconnectMode) < 0;
}

bool setDeviceSpecificInfo(QXPVMSerialPortDevice& record, QXPVirtualMachineDevice& device)
{
    return setVMOptionalProperty(device, &QXPVirtualMachineDevice::setSerialPortSocketMode, record.socketMode) < 0;
}

namespace {
template <class R>
bool setStorageInfo(R& record, QXPVirtualMachineDevice& device)
{
    return setVMOptionalProperty(device, &QXPVirtualMachineDevice::setInterfaceType, record.interfaceType) < 0 ||
           setVMOptionalProperty(device, &QXPVirtualMachineDevice::setStackIndex, record.stackIndex) < 0 ||
           setVMOptionalProperty(device, &QXPVirtualMachineDevice::setPassthrough, record.passthrough) < 0;
}
}  // namespace

bool setDeviceSpecificInfo(QXPVMOpticalDiskDevice& record, QXPVirtualMachineDevice& device)
{
    return setStorageInfo(record, device);
}

bool setDeviceSpecificInfo(QXPVMHardDiskDevice& record, QXPVirtualMachineDevice& device)
{
    if (setStorageInfo(record, device))
        return true;
    // The image's format and size belong to an existing disk unless the
    // request makes a new image for it.
    if (!record.createImage.isSpecified() && record.index.isSpecified())
        return false;
    return setVMOptionalProperty(device, &QXPVirtualMachineDevice::setDiskType, record.diskType) < 0 ||
           setVMOptionalProperty(device, &QXPVirtualMachineDevice::setDiskSplitted, record.diskSplitted) < 0 ||
           setVMOptionalProperty(device, &QXPVirtualMachineDevice::setDiskSize, record.diskSize) < 0;
}

bool EnvDeviceIndex::empty() const
{
    return std::all_of(m_byType.begin(), m_byType.end(),
                       [](const std::pair<const TVL_DEVICE_TYPE, Records>& entry) { return entry.second.empty(); });
}

void EnvDeviceIndex::insert(const QXPVMDeviceSP& record, TVL_DEVICE_TYPE type)
{
    for (const auto& entry : m_byType)
        if (std::find(entry.second.begin(), entry.second.end(), record) != entry.second.end())
            return;
    m_byType[type].push_back(record);
}

const EnvDeviceIndex::Records& EnvDeviceIndex::ofType(TVL_DEVICE_TYPE type) const
{
    static const Records none;
    std::map<TVL_DEVICE_TYPE, Records>::const_iterator it = m_byType.find(type);
    return it == m_byType.end() ? none : it->second;
}

void EnvDeviceIndex::erase(const QXPVMDeviceSP& record, TVL_DEVICE_TYPE type)
{
    std::map<TVL_DEVICE_TYPE, Records>::iterator it = m_byType.find(type);
    if (it != m_byType.end())
        it->second.remove(record);
}

std::list<std::pair<QXPVMDeviceSP, TVL_DEVICE_TYPE>> EnvDeviceIndex::remaining() const
{
    std::list<std::pair<QXPVMDeviceSP, TVL_DEVICE_TYPE>> out;
    for (const auto& entry : m_byType)
        for (const QXPVMDeviceSP& record : entry.second)
            out.emplace_back(record, entry.first);
    return out;
}

void indexEnvDevices(const QXPVMDeviceList& devices, EnvDeviceIndex& index)
{
    index.clear();
    std::map<TVL_DEVICE_TYPE, int> counters;
    for (const QXPVMDeviceSP& record : devices) {
        const TVL_DEVICE_TYPE type = getVMDeviceType(record);
        record->index = counters[type]++;
        index.insert(record, type);
    }
}

bool hasIndex(const QXPVMDevice& record, int index)
{
    return record.index.get() == index;
}

bool hasEnvSysName(const QXPVMDevice& record, const std::string& sysName)
{
    return record.sysName.isSpecified() && record.sysName.get() == sysName;
}

bool hasSysName(const QXPVirtualMachineDevice& device, const std::string& sysName)
{
    std::string name;
    device.getSysName(&name);
    return name == sysName;
}

bool bootPositionLess(const QXPVMDeviceSP& a, const QXPVMDeviceSP& b)
{
    return a->bootPosition.get() < b->bootPosition.get();
}

TVL_RESULT takeMatchingEnvDevice(EnvDeviceIndex& index, QXPVirtualMachineDevice& device, QXPVMDeviceSP* record)
{
    record->reset();
    const TVL_DEVICE_TYPE type = device.type();
    const EnvDeviceIndex::Records& candidates = index.ofType(type);
    if (candidates.empty())
        return 0;
    EnvDeviceIndex::Records::const_iterator match;
    if (type == TDE_HARD_DISK) {
        std::string sysName;
        const TVL_RESULT result = device.getSysName(&sysName);
        if (result < 0)
            return result;
        match = std::find_if(candidates.begin(), candidates.end(),
                             [&](const QXPVMDeviceSP& r) { return hasEnvSysName(*r, sysName); });
    } else {
        int deviceIndex = 0;
        const TVL_RESULT result = device.getIndex(&deviceIndex);
        if (result < 0)
            return result;
        match = std::find_if(candidates.begin(), candidates.end(),
                             [&](const QXPVMDeviceSP& r) { return hasIndex(*r, deviceIndex); });
    }
    if (match != candidates.end()) {
        *record = *match;
        index.erase(*record, type);
    }
    return 0;
}

std::string expandHomePath(const std::string& path, const std::string& homePath)
{
    std::string out = path;
    for (const char* placeholder : {"$HOMEPATH", "${HOMEPATH}"}) {
        const std::string::size_type at = out.find(placeholder);
        if (at != std::string::npos)
            out.replace(at, std::char_traits<char>::length(placeholder), homePath);
    }
    return out;
}

bool homeImageFileName(const std::string& path, std::string* fileName)
{
    std::string head, last;
    if (!QXPShareConnection::splitPath(path, head, last))
        return false;
    if (last.empty() || last == "." || last == ".." || last.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return false;
    *fileName = last;
    return true;
}

TVL_RESULT getVMDeviceFriendlyName(std::string* out, TVL_DEVICE_TYPE type, TVL_VM_DEV_EMULATION_TYPE emulation,
                                   const std::string& sysName)
{
    QXL_CHECK(QXP_COMPONENT, out != nullptr);
    if (emulation != 0) {
        *out = sysName;
        return 0;
    }
    TVL_RESULT (QXPServer::*list)(QXPServerDeviceList*) const = nullptr;
    switch (type) {
    case TDE_FLOPPY: list = &QXPServer::getFloppyDisks; break;
    case TDE_OPTICAL_DISK: list = &QXPServer::getOpticalDisks; break;
    case TDE_HARD_DISK: list = &QXPServer::getHardDisks; break;
    case TDE_SERIAL_PORT: list = &QXPServer::getSerialPorts; break;
    case TDE_PARALLEL_PORT: list = &QXPServer::getParallelPorts; break;
    default: out->clear(); return 0;
    }
    QXPServerDeviceList hostDevices;
    TVL_RESULT result = (QXPEnvMLocal::localServer().*list)(&hostDevices);
    if (result < 0)
        return result;
    for (const QXPServerDeviceSP& host : hostDevices) {
        std::string name;
        result = host->getSysName(name);
        if (result < 0)
            return result;
        if (name == sysName)
            return host->getFriendlyName(*out);
    }
    return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't find specified sys_name: ", sysName.c_str());
}

int QXPEnvMLocal::getDeviceSummary(QXPVMDeviceList* devices)
{
    QXL_CHECK(QXP_COMPONENT, devices != nullptr);
    for (const QXPVMDeviceSP& record : *devices) {
        std::string name;
        const std::string sysName = record->sysName.isSpecified() ? record->sysName.get() : std::string();
        if (getVMDeviceFriendlyName(&name, getVMDeviceType(record), record->emulationType, sysName) < 0)
            return -6;
        record->friendlyName = name;
        fillDeviceSummaryInfo(record);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Device tasks

namespace Set {
namespace Device {
namespace {

// How a unit writes its kind's own fields: true on failure.
struct NoFields {
    template <class R>
    static bool write(R&, const Surrogate&) { return false; }
};

struct SpecificFields {
    template <class R>
    static bool write(R& record, const Surrogate& surrogate) { return setDeviceSpecificInfo(record, *surrogate.device); }
};

// A network adapter: its binding, MAC, filters, and with automatic guest
// configuration its addresses, gateways and name service.
struct NetworkFields {
    static bool write(QXPVMNetworkDevice& r, const Surrogate& surrogate)
    {
        QXPVirtualMachineDevice& d = *surrogate.device;
        typedef QXPVirtualMachineDevice D;
        if (setVMOptionalProperty(d, &D::setHostNetworkInterfaceName, r.hostInterfaceName) < 0 ||
            setVMOptionalProperty(d, &D::setBoundNetworkAdapterName, r.boundAdapterName) < 0)
            return true;
        if (r.boundAdapterName.isSpecified() && r.boundAdapterName.get() == "Default Adapter" &&
            d.setBoundNetworkAdapterIndex(-1) < 0)
            return true;
        if (setVMOptionalProperty(d, &D::setMacAddress, r.macAddress) < 0 ||
            setVMOptionalProperty(d, &D::setAdapterType, r.adapterType) < 0 ||
            setVMOptionalProperty(d, &D::setVirtualNetworkId, r.virtualNetworkId) < 0 ||
            setVMOptionalProperty(d, &D::setPktFilterPreventMacSpoof, r.preventMacSpoof) < 0 ||
            setVMOptionalProperty(d, &D::setPktFilterPreventIpSpoof, r.preventIpSpoof) < 0 ||
            setVMOptionalProperty(d, &D::setPktFilterPreventPromisc, r.preventPromisc) < 0)
            return true;
        const bool autoApply = r.getAutoApply();
        if (d.setNetAutoApply(autoApply) < 0)
            return true;
        if (!autoApply)
            return false;
        return (r.dnsServers.isSpecified() && d.setDnsServers(r.dnsServers) < 0) ||
               (r.searchDomains.isSpecified() && d.setSearchDomains(r.searchDomains) < 0) ||
               setVMOptionalProperty(d, &D::setConfiguredWithDhcp, r.dhcp) < 0 ||
               setVMOptionalProperty(d, &D::setConfiguredWithDhcpV6, r.dhcpV6) < 0 ||
               setVMOptionalProperty(d, &D::setDefaultGateway, r.defaultGateway) < 0 ||
               setVMOptionalProperty(d, &D::setDefaultGatewayIPv6, r.defaultGatewayIPv6) < 0 ||
               (r.addresses.isSpecified() && d.setNetAddresses(r.addresses) < 0);
    }
};

// The system name a unit writes: the record's, with the home-path placeholder
// expanded; an image kept in the VM's home folder (emulation 10) becomes that
// folder and the image's file name. Empty when the record gives none.
struct PlainName {
    static TVL_RESULT name(const QXPVMDevice& r, const Surrogate& surrogate, std::string* out)
    {
        out->clear();
        const std::string sysName = r.sysName.isSpecified() ? r.sysName.get() : std::string();
        if (sysName.empty())
            return 0;
        std::string home;
        const TVL_RESULT result = surrogate.config->getHomeDir(&home);
        if (result < 0)
            return result;
        // A description the record gives is written with its other fields.
        if (!r.description.isSpecified())
            surrogate.device->setDescription(storableDescription(r, *surrogate.device));
        // A share address as a system name is stored without its password too.
        std::string storedName;
        if (surrogate.device->getSysName(&storedName) < 0)
            storedName.clear();
        *out = storableAddress(expandHomePath(sysName, home), storedName);
        if (r.emulationType != 10)
            return 0;
        surrogate.device->setEmulationType(1);
        // Only a plain file name may be joined to the home folder, so a
        // request cannot reach outside it.
        std::string file;
        if (!homeImageFileName(*out, &file))
            return checkTvlResult(TVL_ERR_INVALID_ARG, "Invalid image file name", out->c_str());
        *out = home + (home.empty() || home.back() == '/' ? "" : "/") + file;
        return 0;
    }
};

// As PlainName; a record without a name gets a new image file name.
template <const char* base, const char* suffix>
struct ImageName {
    static TVL_RESULT name(const QXPVMDevice& r, const Surrogate& surrogate, std::string* out)
    {
        if (r.sysName.isSpecified() && !r.sysName.get().empty())
            return PlainName::name(r, surrogate, out);
        return surrogate.vm()->generateDeviceName(out, base, suffix, "");
    }
};
const char kHardDiskBase[] = "harddisk";
const char kHardDiskSuffix[] = ".hdd";
const char kFloppyBase[] = "floppy";
const char kFloppySuffix[] = ".fdd";
typedef ImageName<kHardDiskBase, kHardDiskSuffix> HddName;
typedef ImageName<kFloppyBase, kFloppySuffix> FddName;

// Writes one record into its VM device: the common fields, the kind's own
// fields, the system name and the display name (a pre-step).
template <class R, class Fields, class Naming>
class Unit : public Decorator {
public:
    Unit(TaskPtr next, R& record, const Surrogate& surrogate)
        : Decorator(std::move(next)), m_record(record), m_surrogate(surrogate)
    {
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        if (writeCommon() || Fields::write(m_record, m_surrogate) || writeNames())
            return true;
        return runNext(reporter);
    }

private:
    bool writeCommon()
    {
        QXPVirtualMachineDevice& d = *m_surrogate.device;
        typedef QXPVirtualMachineDevice D;
        if (setVMOptionalProperty(d, &D::setEnabled, m_record.enabled) < 0 ||
            d.setEmulationType(toTvlType<TVL_VM_DEV_EMULATION_TYPE>(m_record.emulationType)) < 0)
            return true;
        if (m_record.index.get() >= 0 && d.setIndex(m_record.index.get()) < 0)
            return true;
        return setVMOptionalProperty(d, &D::setConnected, m_record.connected) < 0 ||
               setVMOptionalProperty(d, &D::setRemote, m_record.remote) < 0 ||
               (m_record.description.isSpecified() && d.setDescription(storableDescription(m_record, d)) < 0);
    }

    bool writeNames()
    {
        QXPVirtualMachineDevice& d = *m_surrogate.device;
        std::string sysName;
        if (Naming::name(m_record, m_surrogate, &sysName) < 0 || d.setSysName(sysName) < 0)
            return true;
        std::string friendly;
        if (m_record.friendlyName.isSpecified()) {
            friendly = m_record.friendlyName.get();
        } else {
            if (d.getSysName(&sysName) < 0 ||
                getVMDeviceFriendlyName(&friendly, d.type(), toTvlType<TVL_VM_DEV_EMULATION_TYPE>(m_record.emulationType),
                                        sysName) < 0)
                return true;
            if (friendly.empty() && d.getFriendlyName(&friendly) < 0)
                return true;
        }
        return d.setFriendlyName(friendly) < 0;
    }

    R& m_record;
    Surrogate m_surrogate;
};

// Rebuilds the VM's boot order (a pre-step): the devices with a complete boot
// entry in the order of their positions and in use, then the other bootable
// devices, not in use.
class Boot : public Decorator {
public:
    Boot(TaskPtr next, QXPVirtualMachineConfigSP config) : Decorator(std::move(next)), m_config(std::move(config)) {}

    void classify(const QXPVMDeviceSP& record)
    {
        if (!record->bootable)
            return;
        if (record->bootInUse.isSpecified() && record->bootPosition.isSpecified())
            m_inUse.push_back(record);
        else
            m_other.push_back(record);
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        QXPVirtualMachineBootDevicesList entries;
        if (m_config->getBootDevicesList(&entries) < 0)
            return true;
        for (const QXPVirtualMachineBootDeviceSP& entry : entries)
            if (entry->remove() < 0)
                return true;
        std::stable_sort(m_inUse.begin(), m_inUse.end(), bootPositionLess);
        m_sequence = 0;
        if (write(m_inUse, true) || write(m_other, false))
            return true;
        return runNext(reporter);
    }

private:
    bool write(std::vector<QXPVMDeviceSP>& records, bool inUse)
    {
        for (const QXPVMDeviceSP& record : records) {
            QXPVirtualMachineBootDeviceSP entry;
            if (m_config->createBootDevice(&entry) < 0 || entry->setType(getVMDeviceType(record)) < 0 ||
                entry->setIndex(record->index.get()) < 0 || entry->setInUse(inUse) < 0 ||
                entry->setSequenceIndex(m_sequence++) < 0)
                return true;
        }
        records.clear();
        return false;
    }

    QXPVirtualMachineConfigSP m_config;
    int m_sequence = 0;
    std::vector<QXPVMDeviceSP> m_inUse;
    std::vector<QXPVMDeviceSP> m_other;
};

// Wraps the chain in the tasks of one record, by the record's kind.
class Visitor : public QXPVMDeviceVisitor {
public:
    Visitor(const Surrogate& surrogate, TaskPtr chain) : m_surrogate(surrogate), m_chain(std::move(chain)) {}

    // The chain built so far (empty after a failed visit).
    TaskPtr take() { return std::move(m_chain); }

    int visit(QXPVMFloppyDiskDevice& r) override
    {
        m_chain = buildFddImageSteps(r, m_surrogate, std::move(m_chain));
        return wrap<Unit<QXPVMFloppyDiskDevice, NoFields, FddName>>(r);
    }
    int visit(QXPVMOpticalDiskDevice& r) override
    {
        if (wrap<Unit<QXPVMOpticalDiskDevice, SpecificFields, PlainName>>(r) != 0)
            return -1;
        m_chain = makeConnectDecorator(r, m_surrogate, std::move(m_chain));
        return 0;
    }
    int visit(QXPVMHardDiskDevice& r) override
    {
        m_chain = buildHddImageSteps(r, m_surrogate, std::move(m_chain));
        return wrap<Unit<QXPVMHardDiskDevice, SpecificFields, HddName>>(r);
    }
    int visit(QXPVMSCSIDevice& r) override { return wrap<Unit<QXPVMSCSIDevice, NoFields, PlainName>>(r); }
    int visit(QXPVMPCIDevice& r) override { return wrap<Unit<QXPVMPCIDevice, NoFields, PlainName>>(r); }
    int visit(QXPVMSerialPortDevice& r) override { return wrap<Unit<QXPVMSerialPortDevice, SpecificFields, PlainName>>(r); }
    int visit(QXPVMParallelPortDevice& r) override { return wrap<Unit<QXPVMParallelPortDevice, NoFields, PlainName>>(r); }
    int visit(QXPVMNetworkDevice& r) override { return wrap<Unit<QXPVMNetworkDevice, NetworkFields, PlainName>>(r); }
    int visit(QXPVMSoundDevice& r) override { return wrap<Unit<QXPVMSoundDevice, SpecificFields, PlainName>>(r); }
    int visit(QXPVMUSBDevice& r) override { return wrap<Unit<QXPVMUSBDevice, SpecificFields, PlainName>>(r); }

private:
    // -1 when an image-step builder gave no chain.
    template <class U, class R>
    int wrap(R& record)
    {
        if (!m_chain)
            return -1;
        m_chain.reset(new U(std::move(m_chain), record, m_surrogate));
        return 0;
    }

    Surrogate m_surrogate;
    TaskPtr m_chain;
};

typedef std::vector<std::pair<QXPVirtualMachineDeviceSP, QXPVMDeviceSP>> DevicePairs;

// Pairs every VM device with the record that stands for it. VM devices of a
// described type without a record are removed, records without a device get
// a new one (their index is no longer given: the device is new).
TVL_RESULT matchDevices(EnvDeviceIndex& index, QXPVirtualMachineConfig& config, DevicePairs& pairs)
{
    QXPVirtualMachineDevicesList vmDevices;
    TVL_RESULT result = config.getDevicesList(&vmDevices);
    if (result < 0)
        return result;
    DevicePairs out;
    for (const QXPVirtualMachineDeviceSP& device : vmDevices) {
        QXPVMDeviceSP record;
        result = takeMatchingEnvDevice(index, *device, &record);
        if (result < 0)
            return result;
        if (record) {
            out.emplace_back(device, record);
            continue;
        }
        const TVL_DEVICE_TYPE type = device->type();
        if (!isDescribedDeviceType(type)) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Keeping VM device of type %d", int(type));
            continue;
        }
        result = device->remove();
        if (result < 0)
            return result;
    }
    for (const auto& entry : index.remaining()) {
        QXPVirtualMachineDeviceSP device;
        result = config.createDevice(entry.second, &device);
        if (result < 0)
            return result;
        entry.first->index.specify(false);
        out.emplace_back(device, entry.first);
    }
    pairs.swap(out);
    return 0;
}

}  // namespace

bool addDeviceTasks(const QXPEnvConfig& env, const QXPVirtualMachineConfigSP& config, TaskPtr& chain,
                    QXPVMDeviceList& devices)
{
    QXL::QXLOptionalProperty<QXPVMDeviceList> requested;
    if (env.getDevices(requested) != 0) {
        checkTvlResult(TVL_ERR_INVALID_ARG, "Can't read devices");
        return true;
    }
    if (!requested.isSpecified())
        return false;
    QXPVMDeviceList records = requested.get();
    // Read before the pairing adds or removes devices: the images the VM
    // had, which the image steps may recreate, resize or convert.
    auto ownImages = std::make_shared<ImagePaths>();
    {
        std::string home;
        QXPVirtualMachineDevicesList current;
        if (config->getHomeDir(&home) < 0 || config->getDevicesList(&current) < 0)
            return true;
        for (const QXPVirtualMachineDeviceSP& device : current) {
            std::string sysName;
            if (device->getSysName(&sysName) >= 0 && !sysName.empty())
                ownImages->push_back(sysName[0] == '/' ? sysName : home + sysName);
        }
    }
    EnvDeviceIndex index;
    indexEnvDevices(records, index);
    DevicePairs pairs;
    if (matchDevices(index, *config, pairs) < 0)
        return true;
    std::unique_ptr<Boot> boot(new Boot(std::move(chain), config));
    Boot& bootTask = *boot;
    TaskPtr built(std::move(boot));
    for (const auto& pair : pairs) {
        Visitor visitor(Surrogate{config, pair.first, ownImages}, std::move(built));
        if (pair.second->accept(visitor) != 0)
            return true;
        bootTask.classify(pair.second);
        built = visitor.take();
    }
    chain = std::move(built);
    devices.swap(records);
    return false;
}

}  // namespace Device
}  // namespace Set

}  // namespace QXP
