/*
 * Wraps the SDK's VM configuration and access-rights handles, turning each get or set into one SDK
 * call whose failure carries a title naming the setting. Most plain settings are generated from
 * the entries of QXPVirtualMachineConfigSettings.def by four macros, while settings with rules of
 * their own are written out below. QXPVirtualMachineConfig keeps its QXPVirtualMachine alive for
 * as long as it exists. List settings build or read a temporary SDK list held in OwnedList. EFI
 * and IOPS settings treat a function missing from the loaded SDK as success with a default value.
 */
#include "QXPVirtualMachineConfig.h"
#include "QXPHandleType.h"

#include "QXPSDK.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>

#include <boost/make_shared.hpp>

#include <cstring>

namespace QXP {

namespace {

// The only code that missingAsSuccess turns into 0, and the one getBootEfi and getIopsLimit test
// for before choosing their default value.
const TVL_RESULT kMissingFunction = TVL_ERR_UNSUPPORTED_FUNCTION;
// The I/O limit record's type word.
const TVL_UINT32 kIoLimitType = 1;
// The VNC mode in which "0.0.0.0" stands for the agent's own address.
const TVL_UINT32 kVncModeAnyAddress = 1;

// An SDK list handle freed on every path.
struct OwnedList {
    // Starts with no SDK handle: the SDK call that creates or answers the list writes into
    // handlePtr(). Because the list is held by an object, each early return in the list readers
    // and writers below still leaves with the handle object's owner.
    OwnedList() : handle(QXPHandle::create(nullptr, false)) {}
    QXPHandleSP handle;
};

// The result of a call that may be missing from the loaded SDK without harm.
TVL_RESULT missingAsSuccess(TVL_RESULT result) { return result == kMissingFunction ? 0 : result; }

// A flag that counts only the SDK value 1 as true.
TVL_RESULT readStrictFlag(TVL_RESULT (*getter)(TVL_HANDLE, TVL_BOOL*), TVL_HANDLE config, bool* value,
                          const char* title) {
    // Stays 0 unless the getter writes it; *value is touched only when the call succeeds.
    TVL_BOOL word = 0;
    const TVL_RESULT result = checkTvlResult(getter(config, &word), title);
    // Only the exact word 1 reads as true, so a word of 2 gives false. isAllowed below counts any
    // nonzero word as true.
    if (result >= 0)
        *value = word == 1;
    return result;
}

}  // namespace

// ---------------------------------------------------------------- access rights

QXPVirtualMachineAccess::QXPVirtualMachineAccess(QXPHandleSP handle) : m_handle(handle) {
    // Both checks run on construction, so every accessor below may call handle() without testing
    // it.
    QXL_CHECK(QXP_COMPONENT, m_handle);
    QXL_CHECK(QXP_COMPONENT, handleMayBe(*m_handle, THT_ACCESS_RIGHTS));
}

TVL_RESULT QXPVirtualMachineAccess::getAccessForOthers(TVL_VM_ACCESS_FOR_OTHERS* access) const {
    QXL_CHECK(QXP_COMPONENT, access);
    // propertyFromSDK does the read and the check against the title; *access is the caller's
    // storage and must not be null.
    return SDK.propertyFromSDK(*access, SDK.TvlAcl_GetAccessForOthers, handle(),
                               "Can't get access level for other users");
}

TVL_RESULT QXPVirtualMachineAccess::setAccessForOthers(TVL_VM_ACCESS_FOR_OTHERS access) {
    return SDK.propertyToSDK(access, SDK.TvlAcl_SetAccessForOthers, handle(), "Can't set access level for other users");
}

TVL_RESULT QXPVirtualMachineAccess::getOwnerName(std::string* name) const {
    QXL_CHECK(QXP_COMPONENT, name);
    return SDK.propertyFromSDK(*name, SDK.TvlAcl_GetOwnerName, handle(), "Can't get owner name");
}

TVL_RESULT QXPVirtualMachineAccess::isCurrentSessionOwner(bool* owner) const {
    QXL_CHECK(QXP_COMPONENT, owner);
    return SDK.propertyFromSDK(*owner, SDK.TvlAcl_IsCurrentSessionOwner, handle(), "Can't check current state owner");
}

TVL_RESULT QXPVirtualMachineAccess::isAllowed(TVL_ALLOWED_VM_COMMAND command, bool* allowed) const {
    QXL_CHECK(QXP_COMPONENT, allowed);
    // Any nonzero value counts as allowed: for example, 2 gives true here, where readStrictFlag
    // would answer false.
    TVL_BOOL value = 0;
    const TVL_RESULT result =
        checkTvlResult(SDK.TvlAcl_IsAllowed(handle(), command, &value), "Can't get access rights information");
    // On failure *allowed is left as the caller had it.
    if (result < 0)
        return result;
    *allowed = value != 0;
    return 0;
}

// ---------------------------------------------------------------- life

QXPVirtualMachineConfig::QXPVirtualMachineConfig(QXPVirtualMachineSP vm) : m_vm(std::move(vm)) {
    // A configuration without its VM is refused at construction.
    QXL_CHECK(QXP_COMPONENT, m_vm);
}

QXPVirtualMachineConfig::~QXPVirtualMachineConfig() {
    // The VM reference is dropped before m_handle is released.
    m_vm.reset();
    m_handle.release();
}

// ---------------------------------------------------------------- plain settings

template <class T, class G>
TVL_RESULT QXPVirtualMachineConfig::readSetting(T* value, G getter, const char* title) const {
    // The shared reader behind every generated getter: the pointer is checked, then
    // propertyFromSDK reads through this configuration's handle.
    QXL_CHECK(QXP_COMPONENT, value);
    return SDK.propertyFromSDK(*value, getter, handle(), title);
}

// One .def entry gives a getter and a setter, both forwarding to the named TvlVmCfg_ functions
// with their titles; the setter takes detail::SettingIn<T>.
#define QXP_VMCFG(T, get, set, sdkGet, sdkSet, getTitle, setTitle)                      \
    TVL_RESULT QXPVirtualMachineConfig::get(T* value) const {                           \
        return readSetting(value, SDK.TvlVmCfg_##sdkGet, getTitle);                     \
    }                                                                                   \
    TVL_RESULT QXPVirtualMachineConfig::set(detail::SettingIn<T> value) {               \
        return SDK.propertyToSDK<T>(value, SDK.TvlVmCfg_##sdkSet, handle(), setTitle);  \
    }
// For a setting the host cannot change: the getter always answers T() with success. The setter
// accepts only T() as a no-op success, so for a bool, set(false) returns 0 and set(true) fails
// with TVL_ERR_UNSUPPORTED_FUNCTION and the text.
#define QXP_VMCFG_STUB(T, get, set)                                                          \
    TVL_RESULT QXPVirtualMachineConfig::get(T* value) const {                               \
        QXL_CHECK(QXP_COMPONENT, value);                                                    \
        *value = T();                                                                       \
        return 0;                                                                           \
    }                                                                                       \
    TVL_RESULT QXPVirtualMachineConfig::set(detail::SettingIn<T> value) {                   \
        return value == T() ? 0                                                             \
                            : checkTvlResult(TVL_ERR_UNSUPPORTED_FUNCTION, "Can't " #set,   \
                                             "the host has no way to change this setting"); \
    }
// A read-only setting: no setter is generated.
#define QXP_VMCFG_READ(T, get, sdkGet, getTitle)                \
    TVL_RESULT QXPVirtualMachineConfig::get(T* value) const {  \
        return readSetting(value, SDK.TvlVmCfg_##sdkGet, getTitle); \
    }
// The same as QXP_VMCFG, except that the setter first calls dropKeptCustomProperties on this
// configuration. That runs even when the SDK write that follows fails.
#define QXP_VMCFG_STORE(T, get, set, sdkGet, sdkSet, getTitle, setTitle)                \
    TVL_RESULT QXPVirtualMachineConfig::get(T* value) const {                           \
        return readSetting(value, SDK.TvlVmCfg_##sdkGet, getTitle);                     \
    }                                                                                   \
    TVL_RESULT QXPVirtualMachineConfig::set(detail::SettingIn<T> value) {               \
        dropKeptCustomProperties(*this);                                                \
        return SDK.propertyToSDK<T>(value, SDK.TvlVmCfg_##sdkSet, handle(), setTitle);  \
    }
#include "QXPVirtualMachineConfigSettings.def"
#undef QXP_VMCFG
#undef QXP_VMCFG_STUB
#undef QXP_VMCFG_READ
#undef QXP_VMCFG_STORE

// ---------------------------------------------------------------- settings with rules of their own

TVL_RESULT QXPVirtualMachineConfig::getBootEfi(bool* enabled) const {
    QXL_CHECK(QXP_COMPONENT, enabled);
    // When the SDK lacks the function, the flag reads as false and the call succeeds. Any other
    // failure is returned, with *enabled untouched.
    const TVL_RESULT result = readStrictFlag(SDK.TvlVmCfg_IsEfiEnabled, handle(), enabled, "Can't get the bootefi flag");
    if (result == kMissingFunction)
        *enabled = false;
    return missingAsSuccess(result);
}

TVL_RESULT QXPVirtualMachineConfig::setBootEfi(bool enabled) {
    // A missing SDK function makes this a successful no-op: nothing is stored, and the caller is
    // not told.
    return missingAsSuccess(
        SDK.propertyToSDK(enabled, SDK.TvlVmCfg_SetEfiEnabled, handle(), "Can't set the bootefi flag"));
}

TVL_RESULT QXPVirtualMachineConfig::getRateBound(bool* bound) const {
    QXL_CHECK(QXP_COMPONENT, bound);
    // Unlike the EFI flag, a missing function here is a failure.
    return readStrictFlag(SDK.TvlVmCfg_IsRateBound, handle(), bound, "Can't get the ratebound flag");
}

TVL_RESULT QXPVirtualMachineConfig::setRateBound(bool bound) {
    return SDK.propertyToSDK(bound, SDK.TvlVmCfg_SetRateBound, handle(), "Can't set the ratebound flag");
}

TVL_RESULT QXPVirtualMachineConfig::getIopsLimit(unsigned* limit) const {
    QXL_CHECK(QXP_COMPONENT, limit);
    const TVL_RESULT result =
        SDK.propertyFromSDK(*limit, SDK.TvlVmCfg_GetIopsLimit, handle(), "Can't get the Virtual Machine IoPS limit");
    // The IOPS limit reads as 0 with success when the SDK lacks the function.
    if (result == kMissingFunction)
        *limit = 0;
    return missingAsSuccess(result);
}

TVL_RESULT QXPVirtualMachineConfig::setIopsLimit(unsigned limit) {
    return missingAsSuccess(
        SDK.propertyToSDK(limit, SDK.TvlVmCfg_SetIopsLimit, handle(), "Can't set the Virtual Machine IoPS limit"));
}

TVL_RESULT QXPVirtualMachineConfig::getIoLimit(unsigned* limit) const {
    QXL_CHECK(QXP_COMPONENT, limit);
    // The first field is the value and the second is the type word that selects which limit the
    // SDK answers.
    TVL_IOLIMIT_DATA record = {0, kIoLimitType};
    // The failure carries the SDK's text, as every other setting's does.
    const TVL_RESULT result = checkTvlResult(SDK.TvlVmCfg_GetIoLimit(handle(), &record), "Can't get Virtual Machine I/O limit");
    *limit = record.value;
    return result;
}

TVL_RESULT QXPVirtualMachineConfig::setIoLimit(unsigned limit) {
    // The same record layout as the getter, with the caller's value in the first field.
    TVL_IOLIMIT_DATA record = {limit, kIoLimitType};
    return checkTvlResult(SDK.TvlVmCfg_SetIoLimit(handle(), &record), "Can't set Virtual Machine I/O limit");
}

TVL_RESULT QXPVirtualMachineConfig::getCPULimitEx(TVL_CPULIMIT_DATA* limit) const {
    QXL_CHECK(QXP_COMPONENT, limit);
    // The caller's structure is passed straight to the SDK and filled in place.
    return checkTvlResult(SDK.TvlVmCfg_GetCpuLimitEx(handle(), limit), "Can't get virtual machine CPU limit");
}

TVL_RESULT QXPVirtualMachineConfig::setCPULimitEx(TVL_CPULIMIT_DATA* limit) {
    QXL_CHECK(QXP_COMPONENT, limit);
    return checkTvlResult(SDK.TvlVmCfg_SetCpuLimitEx(handle(), limit), "Can't set virtual machine CPU limit");
}

TVL_RESULT QXPVirtualMachineConfig::getVNCNetworkInterface(std::string* address) const {
    QXL_CHECK(QXP_COMPONENT, address);
    // On a failed read the address is returned as the SDK left it.
    TVL_RESULT result = readSetting(address, SDK.TvlVmCfg_GetVNCHostName, "Can't get VNC network interface");
    if (result < 0)
        return result;
    TVL_VM_REMOTE_DISPLAY_MODE mode = TVL_VM_REMOTE_DISPLAY_MODE();
    // If the mode cannot be read, its failure is returned, and *address already holds the host
    // name.
    result = getVNCMode(&mode);
    if (result < 0 || mode != kVncModeAnyAddress || *address != "0.0.0.0")
        return result;
    // Listening on every address: clients reach the VM at the agent's address.
    if (QXL::getConfigAgentAccessAddress(*address, std::string()) != 0)
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't determine IP address");
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setVNCNetworkInterface(const std::string& address) {
    return SDK.propertyToSDK(address, SDK.TvlVmCfg_SetVNCHostName, handle(), "Can't set VNC network interface");
}

TVL_RESULT QXPVirtualMachineConfig::setStartUserCredentials(const std::string& login, const std::string& password) {
    // Both strings go to the SDK as C strings in a single call.
    return checkTvlResult(SDK.TvlVmCfg_SetStartUserCreds(handle(), login.c_str(), password.c_str()),
                          "Can't set automatic startup user login and password");
}

TVL_RESULT QXPVirtualMachineConfig::getUuid(QXL::QXLGUID& uuid) const {
    static const char kTitle[] = "Can't get virtual machine UUID";
    // Reset first, so every failure below leaves an empty GUID.
    uuid = QXL::QXLGUID();
    // A uuid's text fits a small buffer: one call reads it (every VM of a
    // list is named here). Only a text that does not fit is read again in
    // the two passes of any other text.
    TVL_CHAR buffer[64] = {};
    // The byte size of the buffer is passed in, and the SDK may write up to that many characters.
    TVL_UINT32 length = sizeof buffer;
    TVL_RESULT result = SDK.TvlVmCfg_GetUuid(handle(), buffer, &length);
    size_t size = 0;
    std::string text;
    const char* read = buffer;
    // Only an overrun falls back to readSetting's two-pass read, which also checks the result and
    // sets the text.
    if (result == TVL_ERR_BUFFER_OVERRUN) {
        result = readSetting(&text, SDK.TvlVmCfg_GetUuid, kTitle);
        if (result < 0)
            return result;
        read = text.c_str();
        size = text.size();
    } else {
        result = checkTvlResult(result, kTitle);
        if (result < 0)
            return result;
        // strnlen stops at the buffer's end, so a text that fills all 64 bytes without a
        // terminator is read as 64 characters.
        size = ::strnlen(buffer, sizeof buffer);
    }
    // A text that does not parse as a GUID fails with TVL_ERR_INVALID_ARG, and the error message
    // quotes the text read.
    if (uuid.fromText(read, size) != 0) {
        QXL::setErrorMessage("Invalid virtual machine UUID: %s", std::string(read, size).c_str());
        return TVL_ERR_INVALID_ARG;
    }
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setUuid(const QXL::QXLGUID& uuid) {
    // The GUID is converted to the SDK's form by toTvlUuid before the write.
    return SDK.propertyToSDK(toTvlUuid(uuid), SDK.TvlVmCfg_SetUuid, handle(), "Can't set virtual machine UUID");
}

TVL_RESULT QXPVirtualMachineConfig::getOfflineServices(
    QXL::QXLOptionalProperty<std::set<std::string>>* services) const {
    QXL_CHECK(QXP_COMPONENT, services);
    OwnedList list;
    TVL_RESULT result = checkTvlResult(SDK.TvlVmCfg_GetOfflineServices(handle(), list.handle->handlePtr()),
                                       "Can't get virtual machine network offline services");
    if (result < 0)
        return result;
    TVL_UINT32 count = 0;
    result = SDK.propertyFromSDK(count, SDK.TvlStrList_GetItemsCount, list.handle->handle(), "Can't get items count");
    if (result < 0)
        return result;
    std::set<std::string> read;
    // Items beyond MAX_SDK_LIST_ITEMS are skipped without error. getRatesList fails on a longer
    // list instead.
    for (TVL_UINT32 i = 0; i < count && i < QXPSDK::MAX_SDK_LIST_ITEMS; ++i) {
        std::string item;
        result = SDK.propertyFromSDK(item, SDK.TvlStrList_GetItem, list.handle->handle(), i, "Can't get string item");
        if (result < 0)
            return result;
        // A service named twice in the SDK list appears once, since the result is a set.
        read.insert(item);
    }
    // An empty list leaves the property as the caller had it, and it is not cleared. A failure on
    // any item also returns before the property is touched.
    if (!read.empty())
        services->set(read);
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setOfflineServices(const std::set<std::string>& services) {
    OwnedList list;
    // The list is built in full before the single set call, so a failed add returns before the
    // configuration is changed.
    TVL_RESULT result =
        checkTvlResult(SDK.TvlApi_CreateStringsList(list.handle->handlePtr()), "Can't create string list");
    if (result < 0)
        return result;
    for (const std::string& service : services) {
        result = checkTvlResult(SDK.TvlStrList_AddItem(list.handle->handle(), service.c_str()), "Can't add item to list");
        if (result < 0)
            return result;
    }
    // An empty set still sends an empty list to the SDK.
    return checkTvlResult(SDK.TvlVmCfg_SetOfflineServices(handle(), list.handle->handle()),
                          "Can't set virtual machine network offline services");
}

// ---------------------------------------------------------------- folder, rates, access, defaults

TVL_RESULT QXPVirtualMachineConfig::getHomeDir(std::string* dir) const {
    QXL_CHECK(QXP_COMPONENT, dir);
    const TVL_RESULT result = getHomePath(dir);
    if (result < 0)
        return result;
    // Cuts after the last '/' or '\' and keeps the separator. For example, "/vms/a/b.cfg" gives
    // "/vms/a/", while a path with neither separator is returned whole.
    const size_t separator = dir->find_last_of("/\\");
    if (separator != std::string::npos)
        dir->erase(separator + 1);
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::getRatesList(QXL::QXLInterfaceRateList* rates) const {
    QXL_CHECK(QXP_COMPONENT, rates);
    OwnedList list;
    TVL_RESULT result = checkTvlResult(SDK.TvlVmCfg_GetNetworkRateList(handle(), list.handle->handlePtr()),
                                       "Can't get a virtual machine network rate list");
    if (result < 0)
        return result;
    TVL_UINT32 count = 0;
    result = SDK.propertyFromSDK(count, SDK.TvlHndlList_GetItemsCount, list.handle->handle(),
                                 "Can't get number of entries in a virtual machine network rate list");
    if (result < 0)
        return result;
    // A list longer than the agent reads is a failure, never a part of it.
    if (count > QXPSDK::MAX_SDK_LIST_ITEMS)
        return checkTvlResult(TVL_ERR_BUFFER_OVERRUN, "Can't get a virtual machine network rate list",
                              ("it holds " + std::to_string(count) + " rates, more than " +
                               std::to_string(QXPSDK::MAX_SDK_LIST_ITEMS) + " this agent reads")
                                  .c_str());
    QXL::QXLInterfaceRateList read;
    for (TVL_UINT32 i = 0; i < count; ++i) {
        // Each entry gets its own handle object, which the SDK fills through handlePtr().
        QXPHandleSP entry = QXPHandle::create(nullptr, false);
        result = checkTvlResult(SDK.TvlHndlList_GetItem(list.handle->handle(), i, entry->handlePtr()),
                                "Can't get a virtual machine network rate list entry");
        if (result < 0)
            return result;
        TVL_UINT32 rate = 0, classId = 0;
        result = SDK.propertyFromSDK(rate, SDK.TvlNetworkRate_GetRate, entry->handle(),
                                     "Can't get a virtual machine network rate value");
        if (result < 0)
            return result;
        result = SDK.propertyFromSDK(classId, SDK.TvlNetworkRate_GetClassId, entry->handle(),
                                     "Can't get a virtual machine network rate class ID");
        if (result < 0)
            return result;
        // QXLInterfaceRate takes the class id first and the rate second.
        read.push_back(QXL::QXLInterfaceRate(classId, rate));
    }
    // The rates are swapped in only after every entry has been read, so *rates is unchanged on any
    // failure.
    rates->swap(read);
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setRatesList(const QXL::QXLInterfaceRateList& rates) {
    OwnedList list;
    TVL_RESULT result =
        checkTvlResult(SDK.TvlApi_CreateHandlesList(list.handle->handlePtr()), "Can't create a handles list");
    if (result < 0)
        return result;
    for (const QXL::QXLInterfaceRate& entry : rates) {
        QXPHandleSP rate = QXPHandle::create(nullptr, false);
        // entry.rate is cast to TVL_UINT32 for the SDK. Each rate handle is created, added to the
        // list, then left to its handle object.
        result = checkTvlResult(SDK.TvlNetworkRate_Create(entry.classId, static_cast<TVL_UINT32>(entry.rate),
                                                          rate->handlePtr()),
                                "Can't create a virtual machine network rate");
        if (result < 0)
            return result;
        result = checkTvlResult(SDK.TvlHndlList_AddItem(list.handle->handle(), rate->handle()),
                                "Can't add entry to a handles list");
        if (result < 0)
            return result;
    }
    // The list is sent only when every entry was created and added.
    return checkTvlResult(SDK.TvlVmCfg_SetNetworkRateList(handle(), list.handle->handle()),
                          "Can't set a virtual machine network rate list");
}

TVL_RESULT QXPVirtualMachineConfig::getAccessRights(QXPVirtualMachineAccessSP* access) const {
    QXL_CHECK(QXP_COMPONENT, access);
    QXPHandleSP acl;
    // On failure *access is left as it was. On success the access object's constructor checks that
    // the handle is an access-rights handle.
    const TVL_RESULT result = SDK.handleFromSDK(&acl, SDK.TvlVmCfg_GetAccessRights, handle(), "Can't get VM access rights");
    if (result < 0)
        return result;
    *access = boost::make_shared<QXPVirtualMachineAccess>(acl);
    return 0;
}

TVL_RESULT QXPVirtualMachineConfig::setDefaultConfig(QXPHandleSP serverConfig, unsigned osVersion, bool flag) {
    // A null server configuration is passed as a null handle, and the flag as 1 or 0. The result
    // is returned as the SDK gave it, without going through checkTvlResult as the other setters
    // do.
    return SDK.TvlVmCfg_SetDefaultConfig(handle(), serverConfig ? serverConfig->handle() : nullptr, osVersion,
                                         flag ? 1 : 0);
}

}  // namespace QXP
