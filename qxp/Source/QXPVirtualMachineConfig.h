// The configuration of one virtual machine, its access rights and the agent's
// custom-property store inside it.
#pragma once

#include "QXPHandle.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineDevice.h"

#include <QXL/QXLGUID.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLValueTypes.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace QXL {
class QXLMessage;
}

namespace QXP {

namespace detail {
// How a setter takes a setting's value: texts by const reference, the rest by value.
template <class T>
using SettingIn = typename std::conditional<std::is_scalar<T>::value, T, const T&>::type;
}  // namespace detail

// A VM's access rights (an SDK access-rights object). Changes take effect
// through QXPVirtualMachine::setAccessRights.
class QXPVirtualMachineAccess : private QXL::noncopyable_::noncopyable {
public:
    // An empty handle is accepted; a valid one must be an access-rights handle
    // (fatal assertion otherwise).
    explicit QXPVirtualMachineAccess(QXPHandleSP handle);

    TVL_HANDLE handle() const { return m_handle->handle(); }

    TVL_RESULT getAccessForOthers(TVL_VM_ACCESS_FOR_OTHERS* access) const;
    TVL_RESULT setAccessForOthers(TVL_VM_ACCESS_FOR_OTHERS access);
    TVL_RESULT getOwnerName(std::string* name) const;
    TVL_RESULT isCurrentSessionOwner(bool* owner) const;
    // 0 and *allowed on success; *allowed untouched on failure.
    TVL_RESULT isAllowed(TVL_ALLOWED_VM_COMMAND command, bool* allowed) const;

private:
    QXPHandleSP m_handle;
};

typedef boost::shared_ptr<QXPVirtualMachineAccess> QXPVirtualMachineAccessSP;

// One configuration of a VM, as QXPVirtualMachine::getConfig reads it. Every
// getter asks the SDK (nothing is cached) and takes a non-null output (fatal
// assertion otherwise); a scalar output is written only on success, a text
// output is empty after a failure. Changes take effect through the VM's
// configuration edit (QXPVmConfigEdit): begin, getConfig, setters, setConfig,
// commit. The configuration keeps its VM (and so its server) alive.
class QXPVirtualMachineConfig : private QXL::noncopyable_::noncopyable {
public:
    // Made by QXPVirtualMachine::getConfig only, which reads the copy into
    // the configuration's own handle (kept inside it: one allocation for
    // both) and checks it before the configuration is used.
    class Key {
        friend class QXPVirtualMachine;
        Key() {}
    };
    explicit QXPVirtualMachineConfig(Key) {}
    // A configuration of `vm` over no handle: the SDK refuses every call on it.
    explicit QXPVirtualMachineConfig(QXPVirtualMachineSP vm);
    ~QXPVirtualMachineConfig();

    TVL_HANDLE handle() const { return m_handle.handle(); }
    QXPVirtualMachineSP vm() const { return m_vm; }
    QXPServerSP server() const { return m_vm->server(); }

    // ---------------------------------------------------------------------
    // Plain settings (QXPVirtualMachineConfigSettings.def).
#define QXP_VMCFG(T, get, set, sdkGet, sdkSet, getTitle, setTitle) \
    TVL_RESULT get(T* value) const;                                \
    TVL_RESULT set(detail::SettingIn<T> value);
#define QXP_VMCFG_STUB(T, get, set)  \
    TVL_RESULT get(T* value) const; \
    TVL_RESULT set(detail::SettingIn<T> value);
#define QXP_VMCFG_READ(T, get, sdkGet, getTitle) TVL_RESULT get(T* value) const;
#define QXP_VMCFG_STORE QXP_VMCFG
#include "QXPVirtualMachineConfigSettings.def"
#undef QXP_VMCFG
#undef QXP_VMCFG_STUB
#undef QXP_VMCFG_READ
#undef QXP_VMCFG_STORE

    // ---------------------------------------------------------------------
    // Settings with rules of their own.

    // True only for the SDK value 1. A loaded SDK without the function
    // (0x80000012) reads as false and sets as a success.
    TVL_RESULT getBootEfi(bool* enabled) const;
    TVL_RESULT setBootEfi(bool enabled);
    // True only for the SDK value 1.
    TVL_RESULT getRateBound(bool* bound) const;
    TVL_RESULT setRateBound(bool bound);
    // A missing SDK function (0x80000012) counts as 0 and success.
    TVL_RESULT getIopsLimit(unsigned* limit) const;
    TVL_RESULT setIopsLimit(unsigned limit);
    // The getter always stores the value word (0 when the SDK filled none);
    // failures are logged, no error text is set.
    TVL_RESULT getIoLimit(unsigned* limit) const;
    TVL_RESULT setIoLimit(unsigned limit);
    TVL_RESULT getCPULimitEx(TVL_CPULIMIT_DATA* limit) const;
    TVL_RESULT setCPULimitEx(TVL_CPULIMIT_DATA* limit);
    // The VNC listen address; "0.0.0.0" in VNC mode 1 reads as the agent's
    // own access address.
    TVL_RESULT getVNCNetworkInterface(std::string* address) const;
    TVL_RESULT setVNCNetworkInterface(const std::string& address);
    TVL_RESULT setStartUserCredentials(const std::string& login, const std::string& password);
    // The VM's id: written as "{id}"; a text that is no id reads as 0x80000009.
    TVL_RESULT getUuid(QXL::QXLGUID& uuid) const;
    TVL_RESULT setUuid(const QXL::QXLGUID& uuid);
    // Specified only when the SDK gave a non-empty list.
    TVL_RESULT getOfflineServices(QXL::QXLOptionalProperty<std::set<std::string>>* services) const;
    TVL_RESULT setOfflineServices(const std::set<std::string>& services);

    // The folder of the home path, ending in its last "/" or "\"; a path with
    // neither stays whole.
    TVL_RESULT getHomeDir(std::string* dir) const;
    // The VM's network rates; the output changes only when all were read.
    TVL_RESULT getRatesList(QXL::QXLInterfaceRateList* rates) const;
    // Only the low 32 bits of each rate reach the SDK.
    TVL_RESULT setRatesList(const QXL::QXLInterfaceRateList& rates);
    // The output is left as it was on failure.
    TVL_RESULT getAccessRights(QXPVirtualMachineAccessSP* access) const;
    // The SDK's own result, no error text.
    TVL_RESULT setDefaultConfig(QXPHandleSP serverConfig, unsigned osVersion, bool flag);

    // ---------------------------------------------------------------------
    // Devices, boot order, default devices and validation
    // (QXPVirtualMachineConfigDevices.cpp).

    // *out is the new device on success, empty on failure.
    TVL_RESULT createDevice(TVL_DEVICE_TYPE type, QXPVirtualMachineDeviceSP* out);
    // The devices the SDK returned, in its order; a failing count leaves the
    // output untouched.
    TVL_RESULT getDevicesList(QXPVirtualMachineDevicesList* devices) const;
    // The entries read before a failure stay in the output.
    TVL_RESULT getBootDevicesList(QXPVirtualMachineBootDevicesList* entries) const;
    // The output is left as it was on failure.
    TVL_RESULT createBootDevice(QXPVirtualMachineBootDeviceSP* out);
    TVL_RESULT createDefaultDevices();
    TVL_RESULT createDefaultNetworkAdapter();
    // A 32768 MiB disk "harddisk.hdd" (or harddisk1.hdd, ... when taken) in
    // the VM's folder, with its image file.
    TVL_RESULT createDefaultHardDisk();
    TVL_RESULT createDefaultFloppyDisk();
    // The server's check of the configuration; 0x80027000 with the text
    // "Invalid virtual machine configuration: <problems>".
    TVL_RESULT validate(TVL_VM_CONFIG_SECTIONS sections) const;

    // ---------------------------------------------------------------------
    // The custom-property store: the agent's own data about the VM, one
    // framework message in the custom-property text, a child element per
    // category holding text values by key. Each change rewrites the whole
    // text; other categories are carried over.

    // Empty when the category or the key is absent (0). An unreadable text
    // reads as empty; a text that is no message fails with 0x80000009.
    TVL_RESULT getCustomProperty(const std::string& category, const std::string& key, std::string* value) const;
    // Fail, saving nothing, when the stored text cannot be read or parsed.
    TVL_RESULT setCustomProperty(const std::string& category, const std::string& key, const std::string& value);
    TVL_RESULT deleteCustomCategory(const std::string& category);
    // Every key of the category with its value, in one walk over the stored
    // text (empty when the category is absent; the first of a key the text
    // holds twice). Reads as getCustomProperty does.
    TVL_RESULT getCustomCategory(const std::string& category, std::map<std::string, std::string>* values) const;
    // Replaces the category by these keys and values, in order, in one change
    // of the text: a long list costs one rewrite, not one per value. No
    // values: the category goes. Fails as setCustomProperty does.
    TVL_RESULT setCustomCategory(const std::string& category,
                                 const std::vector<std::pair<std::string, std::string>>& values);

    // "sample"/"name": the template the VM was made from.
    TVL_RESULT getOriginSample(std::string* name) const;
    TVL_RESULT setOriginSample(const std::string& name);
    // "sample"/"id": its id; empty reads as the empty id.
    TVL_RESULT getSampleID(QXL::QXLGUIDBase* id) const;
    TVL_RESULT setSampleID(const QXL::QXLGUIDBase& id);
    // "root"/"disabled": "1" when the agent disabled the VM. Disabling a
    // running, paused or starting VM also stops it.
    TVL_RESULT getDisabled(bool* disabled) const;
    TVL_RESULT setDisabled(bool disabled);

    // While one lives, the custom-property reads of this configuration on the
    // creating thread parse the stored text once: the first read that loads
    // it keeps the loaded store, later reads look into it. A read-only pass
    // (one record of the VM) opens one; a change of the store through this
    // configuration drops what was kept. A text that could not be read or
    // parsed is not kept (each read tries again, as without the scope).
    // Scopes do not nest on a thread; an inner one keeps nothing.
    class CustomPropertiesReadScope : private QXL::noncopyable_::noncopyable {
    public:
        explicit CustomPropertiesReadScope(const QXPVirtualMachineConfig& config);
        ~CustomPropertiesReadScope();

    private:
        bool m_open = false;
    };

private:
    // Reads one setting through its SDK getter into a non-null output.
    template <class T, class G>
    TVL_RESULT readSetting(T* value, G getter, const char* title) const;
    // Loads the store into a new message and runs the change on its top
    // element, then saves; see QXPCustomProperties.cpp.
    template <class F>
    TVL_RESULT changeCustomProperties(F change);
    // Runs the read on the top element of the store, loaded or kept by the
    // thread's read scope; see QXPCustomProperties.cpp.
    template <class F>
    TVL_RESULT readCustomProperties(F read) const;

    friend class QXPVirtualMachine;
    QXPHandle m_handle = QXPHandle::empty();
    QXPVirtualMachineSP m_vm;
};

// The custom-property text into a started message: an empty or unreadable
// text gives an empty message. 0, or 0x80000009 when the text is no message.
TVL_RESULT loadCustomProperties(const QXPVirtualMachineConfig& config, QXL::QXLMessage* message);
// The message as the configuration's custom-property text. 0, 0x80000009 when
// it cannot be written as text, or the SDK write's failure.
TVL_RESULT saveCustomProperties(QXPVirtualMachineConfig& config, const QXL::QXLMessage* message);
// Drops what a read scope of the thread kept of the configuration's
// custom-property text (called before the text is written).
void dropKeptCustomProperties(const QXPVirtualMachineConfig& config);

// Defined here, where the configuration is complete.
template <class T>
TVL_RESULT QXPVirtualMachine::getPropertyFromConfig(TVL_RESULT (QXPVirtualMachineConfig::*getter)(T*) const,
                                                    T* value) const {
    QXPVirtualMachineConfigSP config;
    const TVL_RESULT result = getConfig(&config);
    if (result < 0)
        return result;
    return ((*config).*getter)(value);
}

}  // namespace QXP
