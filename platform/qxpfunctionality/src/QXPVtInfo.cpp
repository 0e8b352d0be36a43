/*
 * Gives the host's virtualization info and server settings records their message form. For each
 * record, one field-list template drives both FieldWriter and FieldReader, so field names and
 * order match in both directions. Rows nested in the settings go through the walkRecord overloads.
 * Readers fill a fresh record and copy it out only when every field reads. Two factories register
 * the records under the QXL base types while the library is loaded.
 */
#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include "QXPFieldIO.h"

#include <QXL/QXLError.h>

namespace QXP {

namespace {

// Fields of one guest_os_memory_requirements row; the same list serves reading and writing.
template <class F, class R>
void rowFields(F& f, R& row) {
    f("os_type", row.osType);
    f("os_name", row.osName);
    f("optimal_memory_size", row.optimalMemorySize);
    f("min_recommended_memory_size", row.minRecommendedMemorySize);
    f("max_recommended_memory_size", row.maxRecommendedMemorySize);
    f("default_video_memory_size", row.defaultVideoMemorySize);
}

}  // namespace

// The rows inside the settings, found by the field writer and reader.
template <class F>
void walkRecord(F& f, QXPGuestOSMemoryRequirements& row) { rowFields(f, row); }
// The const overloads serve FieldWriter, which sees the rows as const. Both overloads sit in QXP
// itself rather than in the unnamed namespace, so argument-dependent lookup on the QXP row types
// can find them.
template <class F>
void walkRecord(F& f, const QXPGuestOSMemoryRequirements& row) { rowFields(f, row); }
template <class F>
void walkRecord(F& f, QXPOfflineService& service) { f("name", service.name); }
template <class F>
void walkRecord(F& f, const QXPOfflineService& service) { f("name", service.name); }

namespace {

template <class F, class I>
void infoFields(F& f, I& info) {
    f("product_version", info.productVersion);
    f("description", info.description);
    f("sdk_version", info.sdkVersion);
    f("hardware_virtualization", info.hardwareVirtualization);
    f("vtd_supported", info.vtdSupported);
}

template <class F, class S>
void settingsFields(F& f, S& s) {
    f("default_vm_folder", s.defaultVMFolder);
    f("default_user_vm_folder", s.defaultUserVMFolder);
    f("default_backup_folder", s.defaultBackupFolder);
    f("vm_directory_id", s.vmDirectoryId);
    f("can_use_management_console", s.canUseManagementConsole);
    f("can_change_server_settings", s.canChangeServerSettings);
    f("auto_adjust_reserved_memory", s.autoAdjustReservedMemory);
    f("reserved_memory_size", s.reservedMemorySize);
    f("min_vm_memory_size", s.minVMMemorySize);
    f("max_vm_memory_size", s.maxVMMemorySize);
    // A list of rows, each walked through the memory-requirements walkRecord overloads.
    f("guest_os_memory_requirements", s.guestOSMemoryRequirements);
    f("min_reserved_memory_limit", s.minReservedMemoryLimit);
    f("max_reserved_memory_limit", s.maxReservedMemoryLimit);
    f("default_vnc_port", s.defaultVNCPort);
    f("default_vnc_network_interface", s.defaultVNCNetworkInterface);
    f("command_port", s.commandPort);
    // A list of rows, each walked through the offline-service walkRecord overloads, which carry
    // only a name.
    f("offline_services", s.offlineServices);
}

// Reads into a fresh record and hands it over only when every field read.
template <class R, class Walk>
int readWhole(const QXL::QXLMessageIterator& it, R& out, const char* type, Walk walk) {
    // Reading into a local record keeps out unchanged when any field fails; on success out is
    // replaced by the whole local record.
    R read;
    detail::FieldReader r(it);
    walk(r, read);
    if (r.result() != 0) {
        QXL::setErrorMessage("Invalid field '%s' of %s", r.badField().c_str(), type);
        return -1;
    }
    out = read;
    return 0;
}

// Register QXPVtInfo and QXPVtSettings as derived forms of the QXL base records while the library
// is loaded, using the nested Reader and Writer defined below.
const QXL::QXLDerivedParserFactoryT<QXPVtInfo, QXL::QXLVtInfo, QXL::QXLVtInfo, QXPVtInfo::Reader, QXPVtInfo::Writer>
    g_infoFactory(false);
const QXL::QXLDerivedParserFactoryT<QXPVtSettings, QXL::QXLVtSettings, QXL::QXLVtSettings, QXPVtSettings::Reader,
                                    QXPVtSettings::Writer>
    g_settingsFactory(false);

}  // namespace

QXPVtInfo::~QXPVtInfo() = default;
QXPVtSettings::~QXPVtSettings() = default;

const char* QXPVtInfo::Writer::getStrNSID() { return QXPTypesNamespace; }
const char* QXPVtSettings::Writer::getStrNSID() { return QXPTypesNamespace; }

int QXPVtInfo::Writer::operator()(QXL::QXLMessageIterator& it, const QXPVtInfo& info) const {
    detail::FieldWriter w(it);
    infoFields(w, info);
    return w.result();
}

int QXPVtInfo::Reader::operator()(const QXL::QXLMessageIterator& it, QXPVtInfo& info) const {
    // The type name appears only in the error text, e.g. "Invalid field 'sdk_version' of
    // vt_infoType".
    return readWhole(it, info, "vt_infoType", [](detail::FieldReader& r, QXPVtInfo& i) { infoFields(r, i); });
}

int QXPVtSettings::Writer::operator()(QXL::QXLMessageIterator& it, const QXPVtSettings& settings) const {
    detail::FieldWriter w(it);
    settingsFields(w, settings);
    return w.result();
}

int QXPVtSettings::Reader::operator()(const QXL::QXLMessageIterator& it, QXPVtSettings& settings) const {
    return readWhole(it, settings, "vt_settingsType",
                     [](detail::FieldReader& r, QXPVtSettings& s) { settingsFields(r, s); });
}

}  // namespace QXP
