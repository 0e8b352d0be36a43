// The bounds of what a request may store: the texts a VM's configuration
// takes (kTextBounds, with a device record's texts, a private value, a QoS
// entry's id and the server's text settings), the numbers (QXPEnvConfig's
// numberRanges, the hosts' own limits of memory and CPU, kVtRanges for the
// server's settings), the counts of the lists, and the settings this host
// cannot write (given only with the value the VM or the host has). A
// request beyond them is refused with 400 naming the element and its bound
// before anything is locked or written; a value equal to what the VM (or the
// host) already holds is never refused, so a record read back goes through.
// docs/qxpenvm.md lists them all.
#include "QXPEnvMLocal.h"

#include "QXPEnvConfigRead.h"
#include "QXPValueCheck.h"

#include <QXPFunctionality/QXPVMDevice.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLError.h>

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace QXP {

namespace {

// The rows of kTextBounds that bound values other than a configuration's own
// elements: a device record's texts and a private value (negative, so they
// never meet an element id).
enum {
    kDeviceSysName = -1,
    kDeviceDescription = -2,
    kDeviceName = -3,
    kPrivateValue = -4,
    kQoSId = -5,
    kVtUserFolder = -6,
    kVtBackupFolder = -7,
    kVtDirectoryId = -8,
    kVtVncInterface = -9,
};

// A text a request may store in a VM's configuration (or in the VM beside
// it), and its most bytes.
struct TextBound {
    int id;
    const char* name;
    size_t max;
};

const TextBound kTextBounds[] = {
    {QXL::QXLEnvConfig::ID_NAME, "name", kMaxVmName},
    {QXL::QXLEnvConfig::ID_DESCRIPTION, "description", kMaxStoredText},
    {QXL::QXLEnvConfig::ID_HOSTNAME, "hostname", kMaxHostName},
    {QXPEnvConfig::ID_ICON, "icon", kMaxStoredName},
    {QXPEnvConfig::ID_ORIGIN_SAMPLE, "origin_sample", kMaxStoredName},
    {QXPEnvConfig::ID_START_USER_LOGIN, "start_user_login", kMaxStoredName},
    {QXPEnvConfig::ID_SYSTEM_FLAGS, "system_flags", kMaxStoredText},
    {QXPEnvConfig::ID_VNC_NETWORK_INTERFACE, "vnc_network_interface", kMaxStoredName},
    {QXPEnvConfig::ID_VNC_PASSWORD, "vnc_password", kMaxStoredName},
    {QXPEnvConfig::ID_START_USER_PASSWORD, "start_user_password", kMaxStoredName},
    {QXPEnvConfig::ID_OFFLINE_SERVICE, "offline_service", kMaxStoredName},
    // The texts of a device record inside the device list (4190).
    {kDeviceSysName, "sys_name", kMaxStoredText},
    {kDeviceDescription, "description", kMaxStoredText},
    {kDeviceName, "friendly_name", kMaxStoredName},
    // A private value (put_private's 1018), its bytes once decoded.
    {kPrivateValue, "value", QXPEnvMLocal::kMaxPrivateValue},
    // The id of a QoS entry inside the QoS list (1521).
    {kQoSId, "id", kMaxStoredName},
    // The server's settings for VMs (set_vt_settings' 1892).
    {kVtUserFolder, "default_user_vm_folder", kMaxStoredText},
    {kVtBackupFolder, "default_backup_folder", kMaxStoredText},
    {kVtDirectoryId, "vm_directory_id", kMaxStoredName},
    {kVtVncInterface, "default_vnc_network_interface", kMaxStoredName},
};

// The numbers of the server's settings for VMs (set_vt_settings' 1892) and
// the whole numbers each takes: memory sizes in MB, none negative or 0, up to
// 16 TiB; the first port of the VMs' VNC servers.
struct VtRange {
    const char* name;
    QXL::QXLOptionalProperty<int> QXPVtSettings::*field;
    long long min, max;
};

const long long kMaxMemoryMb = 16LL * 1024 * 1024;

const VtRange kVtRanges[] = {
    {"reserved_memory_size", &QXPVtSettings::reservedMemorySize, 1, kMaxMemoryMb},
    {"min_vm_memory_size", &QXPVtSettings::minVMMemorySize, 1, kMaxMemoryMb},
    {"max_vm_memory_size", &QXPVtSettings::maxVMMemorySize, 1, kMaxMemoryMb},
    {"min_reserved_memory_limit", &QXPVtSettings::minReservedMemoryLimit, 1, kMaxMemoryMb},
    {"max_reserved_memory_limit", &QXPVtSettings::maxReservedMemoryLimit, 1, kMaxMemoryMb},
    {"default_vnc_port", &QXPVtSettings::defaultVNCPort, 1, 65535},
};

const TextBound& textBound(int id)
{
    for (const TextBound& bound : kTextBounds)
        if (bound.id == id)
            return bound;
    QXL_CHECK(QXP_COMPONENT, false);
    return kTextBounds[0];
}

// The texts of a device record, each with the row of kTextBounds that bounds
// it: the system name (an image's path) and the description as such, every
// other text (the friendly name, the share user and password, the network and
// sound names) as a name.
std::vector<std::pair<const TextBound*, const std::string*>> deviceTexts(const QXPVMDevice& device)
{
    std::vector<std::pair<const TextBound*, const std::string*>> texts;
    auto add = [&](int bound, const QXL::QXLOptionalProperty<std::string>& text) {
        if (text.isSpecified())
            texts.emplace_back(&textBound(bound), &text.get());
    };
    add(kDeviceSysName, device.sysName);
    add(kDeviceDescription, device.description);
    add(kDeviceName, device.friendlyName);
    add(kDeviceName, device.shareUser);
    add(kDeviceName, device.sharePassword);
    if (const auto* net = dynamic_cast<const QXPVMNetworkDevice*>(&device)) {
        for (const auto* text : {&net->hostInterfaceName, &net->boundAdapterName, &net->macAddress,
                                 &net->defaultGateway, &net->defaultGatewayIPv6, &net->virtualNetworkId})
            add(kDeviceName, *text);
    }
    if (const auto* sound = dynamic_cast<const QXPVMSoundDevice*>(&device)) {
        add(kDeviceName, sound->outputDevice);
        add(kDeviceName, sound->mixerDevice);
    }
    return texts;
}

// The first text of device longer than its bound that none of the texts of
// own (the VM's devices, a record read back) is: "<field> holds N bytes,
// more than MAX"; empty when there is none.
std::string deviceTextTooLong(const QXPVMDevice& device, const QXL::QXLOptionalProperty<QXPVMDeviceList>& own)
{
    for (const auto& [bound, text] : deviceTexts(device)) {
        if (text->size() <= bound->max)
            continue;
        bool owned = false;
        for (const QXPVMDeviceSP& mine : own.isSpecified() ? own.get() : QXPVMDeviceList())
            for (const auto& ownText : mine ? deviceTexts(*mine) : decltype(deviceTexts(*mine))())
                owned = owned || *ownText.second == *text;
        if (!owned)
            return std::string(bound->name) + " holds " + std::to_string(text->size()) + " bytes, more than " +
                   std::to_string(bound->max);
    }
    return std::string();
}

// The items of a list the configuration holds (one element each), an
// empty list's marker not counted.
size_t itemCount(const QXPEnvConfig& config, int id)
{
    if (config.getMsg() == nullptr)
        return 0;
    QXL::QXLMessageIterator it(config.getMsg());
    size_t count = 0;
    if (it.enterChild(id) == 0) {
        do {
            count += it.isEmptyList() ? 0 : 1;
        } while (it.enterNextSibling(id) == 0);
    }
    return count;
}

bool sameQoS(const std::set<QXL::QXLQoS>& a, const std::set<QXL::QXLQoS>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const QXL::QXLQoS& x, const QXL::QXLQoS& y) {
        return x.id == y.id && x.soft == y.soft && x.hard == y.hard;
    });
}

// "Configuration element N (name) holds <count> <items>, more than <max>".
std::string tooMany(int id, const char* name, size_t count, const char* items, size_t max)
{
    return "Configuration element " + std::to_string(id) + " (" + name + ") holds " + std::to_string(count) + " " +
           items + ", more than " + std::to_string(max);
}

// What is beyond the bounds of the network rates (4192) and the QoS entries
// (1521) the configuration gives: more rates than kMaxRates, a rate outside
// its row of numberRanges, more entries than kMaxQoSEntries, an entry's id
// longer than its row of kTextBounds. Empty when nothing is, or when the
// list is the VM's own (currentOf: the VM's configuration, null for none).
template <class CurrentOf>
std::string ratesAndQoSBeyondBounds(const QXPEnvConfig& config, CurrentOf currentOf)
{
    std::string why;
    QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>> rates;
    if (config.getRatesList(rates) == 0 && rates.isSpecified()) {
        const QXPEnvConfig::NumberRange& range = *QXPEnvConfig::numberRange(QXPEnvConfig::ID_RATE);
        const size_t count = itemCount(config, QXPEnvConfig::ID_RATE);
        if (count > QXPEnvConfig::kMaxRates)
            why = tooMany(range.id, range.name, count, "rates", QXPEnvConfig::kMaxRates);
        for (size_t i = 0; why.empty() && i < rates.get().size(); ++i) {
            const long long rate = rates.get()[i].rate;
            if (rate < range.min || rate > range.max)
                why = QXPEnvConfig::outOfRange(range, std::to_string(rate));
        }
        QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>> own;
        const QXPEnvConfig* mine = why.empty() ? nullptr : currentOf();
        if (mine && mine->getRatesList(own) == 0 && own.isSpecified() && own.get() == rates.get())
            why.clear();
        if (!why.empty())
            return why;
    }
    QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> entries;
    if (config.hasAttr(QXL::QXLVEnvConfig::ID_QOS) && config.getQoSes(entries) == 0 && entries.isSpecified()) {
        const TextBound& idBound = textBound(kQoSId);
        const size_t count = itemCount(config, QXL::QXLVEnvConfig::ID_QOS);
        if (count > QXPEnvConfig::kMaxQoSEntries)
            why = tooMany(QXL::QXLVEnvConfig::ID_QOS, "qos", count, "entries", QXPEnvConfig::kMaxQoSEntries);
        for (auto entry = entries.get().begin(); why.empty() && entry != entries.get().end(); ++entry) {
            if (entry->id.size() > idBound.max)
                why = "Configuration element " + std::to_string(QXL::QXLVEnvConfig::ID_QOS) +
                      " (qos) holds an entry whose " + idBound.name + " holds " + std::to_string(entry->id.size()) +
                      " bytes, more than " + std::to_string(idBound.max);
        }
        QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> own;
        const QXPEnvConfig* mine = why.empty() ? nullptr : currentOf();
        if (mine && mine->getQoSes(own) == 0 && own.isSpecified() && sameQoS(own.get(), entries.get()))
            why.clear();
    }
    return why;
}

}  // namespace

int QXPEnvMLocal::checkRequestedValues(const QXPEnvConfig& config, QXPVirtualMachineSP vm, const char* argument)
{
    // The VM's own values, read once and only when a value would be refused.
    std::optional<QXPEnvConfig> current;
    bool read = false;
    auto currentOf = [&]() -> const QXPEnvConfig* {
        if (vm && !read) {
            read = true;
            current.emplace();
            if (fillEnvConfig(vm, *current) < 0)
                current.reset();
        }
        return current ? &*current : nullptr;
    };
    auto refuse = [&](const std::string& why) {
        QXL::setErrorMessage("%s is invalid: %s", argument, why.c_str());
        return 400;
    };
    // Whether the VM holds the same value at the element (then it is kept).
    auto isOwn = [&](int id, const auto& value) {
        std::decay_t<decltype(value)> own{};
        const QXPEnvConfig* mine = currentOf();
        return mine && mine->getValueAttr(id, own) == 0 && own == value;
    };
    // The host sharing's local and global signs: the host has no way to
    // write them, and every VM reads them as off. A request may give them
    // only so (a record read back): a success would tell of a change not made.
    const std::pair<int, const char*> readOnly[] = {{QXPEnvConfig::ID_HOST_SHARING_GLOBAL, "host_sharing_global"},
                                                    {QXPEnvConfig::ID_HOST_SHARING_LOCAL, "host_sharing_local"}};
    for (const auto& [id, name] : readOnly) {
        bool on = false;
        if (config.hasAttr(id) && (config.getBoolAttr(id, on) != 0 || on))
            return refuse("Configuration element " + std::to_string(id) + " (" + name +
                          ") is read-only on this host: it keeps the value the host gave the VM");
    }
    // The host writes the start-up login only with its password: another
    // login of an existing VM without a password would lose the one it has.
    std::string login, password;
    if (vm && config.getStringAttr(QXPEnvConfig::ID_START_USER_LOGIN, login) == 0 &&
        config.getStartUserPassword(password) != 0 && !isOwn(QXPEnvConfig::ID_START_USER_LOGIN, login))
        return refuse("Configuration element 4173 (start_user_login) is written only with 4177 "
                      "(start_user_password): the host keeps the two together");
    for (const QXPEnvConfig::NumberRange& range : QXPEnvConfig::numberRanges()) {
        long long value = 0;
        if (config.getLongLongAttr(range.id, value) != 0)
            continue;
        long long min = range.min, max = range.max;
        if (range.id == QXPEnvConfig::ID_MEMORY_SIZE) {
            QXPHandleSP prefs;
            int least = 0, most = 0;
            if (localServer().getDispatcherConfig(&prefs) < 0 || localServer().getMinVMMemorySize(&least, prefs) < 0 ||
                localServer().getMaxVMMemorySize(&most, prefs) < 0)
                return -6;
            min = least;
            max = most;
        } else if (range.id == QXPEnvConfig::ID_CPU_LIMIT_MHZ) {
            QXPHandleSP hardware;
            int speed = 0, count = 0;
            if (localServer().getServerConfig(&hardware) < 0 || localServer().getCPUSpeed(&speed, hardware) < 0 ||
                localServer().getCPUCount(&count, hardware) < 0)
                return -6;
            // No limit (0) up to every processor of the host at its full speed.
            max = static_cast<long long>(speed) * static_cast<long long>(count);
        }
        if ((value < min || value > max) && !isOwn(range.id, value))
            return refuse(QXPEnvConfig::outOfRange(range, std::to_string(value), min, max));
    }
    for (const TextBound& bound : kTextBounds) {
        std::string value;
        if (bound.id > 0 && config.getStringAttr(bound.id, value) == 0 && value.size() > bound.max &&
            !isOwn(bound.id, value))
            return refuse(tooLong("Configuration element", bound.id, bound.name, value.size(), bound.max));
    }
    QXL::QXLOptionalProperty<std::set<std::string>> services;
    if (config.getOfflineServices(services) == 0 && services.isSpecified()) {
        QXL::QXLOptionalProperty<std::set<std::string>> own;
        auto isOwnService = [&](const std::string& service) {
            const QXPEnvConfig* mine = currentOf();
            if (mine && !own.isSpecified())
                mine->getOfflineServices(own);
            return own.isSpecified() && own.get().count(service) != 0;
        };
        if (services.get().size() > QXPEnvConfig::kMaxOfflineServices) {
            const QXPEnvConfig* mine = currentOf();
            QXL::QXLOptionalProperty<std::set<std::string>> ownList;
            if (!(mine && mine->getOfflineServices(ownList) == 0 && ownList.isSpecified() &&
                  ownList.get() == services.get()))
                return refuse("Configuration element " + std::to_string(QXPEnvConfig::ID_OFFLINE_SERVICE) +
                              " (offline_service) holds " + std::to_string(services.get().size()) +
                              " services, more than " + std::to_string(QXPEnvConfig::kMaxOfflineServices));
        }
        const TextBound& bound = textBound(QXPEnvConfig::ID_OFFLINE_SERVICE);
        for (const std::string& service : services.get()) {
            if (service.size() > bound.max && !isOwnService(service))
                return refuse(tooLong("Configuration element", bound.id, bound.name, service.size(), bound.max));
        }
    }
    const std::string beyond = ratesAndQoSBeyondBounds(config, currentOf);
    if (!beyond.empty())
        return refuse(beyond);
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (config.getDevices(devices) == 0 && devices.isSpecified()) {
        // The VM's own devices are read only when a text would be refused.
        QXL::QXLOptionalProperty<QXPVMDeviceList> none, own;
        for (const QXPVMDeviceSP& device : devices.get()) {
            if (!device || deviceTextTooLong(*device, none).empty())
                continue;
            const QXPEnvConfig* mine = currentOf();
            if (mine && !own.isSpecified())
                mine->getDevices(own);
            const std::string why = deviceTextTooLong(*device, own);
            if (!why.empty())
                return refuse("Configuration element " + std::to_string(QXPEnvConfig::ID_DEVICES) +
                              " (devices) holds a device whose " + why);
        }
    }
    return 0;
}

int QXPEnvMLocal::checkPrivateValue(const std::string& value)
{
    const TextBound& bound = textBound(kPrivateValue);
    if (value.size() <= bound.max)
        return 0;
    QXL::setErrorMessage("value is invalid: %s",
                         tooLong("Element", 1018, bound.name, value.size(), bound.max).c_str());
    return 400;
}

int QXPEnvMLocal::checkVtSettings(const QXPVtSettings& vt)
{
    // The host's own settings, read once and only when a value would be refused.
    std::optional<QXPVtSettings> current;
    auto own = [&]() -> const QXPVtSettings* {
        if (!current) {
            QXL::QXLVtSettingsSP read;
            const std::string failure = QXL::getErrorMessage();
            const QXPVtSettings* settings = nullptr;
            if (getVtSettings(&read) >= 0 && (settings = dynamic_cast<const QXPVtSettings*>(read.get())) != nullptr)
                current = *settings;
            else
                current = QXPVtSettings();  // nothing is the host's own
            QXL::setErrorMessage("%s", failure.c_str());
        }
        return &*current;
    };
    auto refuse = [](const std::string& why) {
        QXL::setErrorMessage("vt_settings is invalid: %s", why.c_str());
        return 400;
    };
    const std::pair<int, const QXL::QXLOptionalProperty<std::string> QXPVtSettings::*> texts[] = {
        {kVtUserFolder, &QXPVtSettings::defaultUserVMFolder},
        {kVtBackupFolder, &QXPVtSettings::defaultBackupFolder},
        {kVtDirectoryId, &QXPVtSettings::vmDirectoryId},
        {kVtVncInterface, &QXPVtSettings::defaultVNCNetworkInterface},
    };
    for (const auto& [row, field] : texts) {
        const TextBound& bound = textBound(row);
        const QXL::QXLOptionalProperty<std::string>& text = vt.*field;
        if (text.isSpecified() && text.get().size() > bound.max && !(own()->*field == text))
            return refuse(std::string(bound.name) + " holds " + std::to_string(text.get().size()) +
                          " bytes, more than " + std::to_string(bound.max));
    }
    for (const VtRange& range : kVtRanges) {
        const QXL::QXLOptionalProperty<int>& number = vt.*range.field;
        if (number.isSpecified() && (number.get() < range.min || number.get() > range.max) &&
            !(own()->*range.field == number))
            return refuse(std::string(range.name) + " holds \"" + std::to_string(number.get()) +
                          "\", which is not a whole number from " + std::to_string(range.min) + " to " +
                          std::to_string(range.max));
    }
    // What get_vt_settings shows but no call here writes: given only with the
    // host's own value (a record read back), as a success would tell of a
    // change not made.
    const auto readOnly = [&](const char* name, const auto field) {
        const auto& given = vt.*field;
        return !given.isSpecified() || own()->*field == given
                   ? 0
                   : refuse(std::string(name) + " is read-only on this host: it keeps the value the host has");
    };
    using V = QXPVtSettings;
    int refused = readOnly("default_vm_folder", &V::defaultVMFolder);
    refused = refused ? refused : readOnly("can_use_management_console", &V::canUseManagementConsole);
    refused = refused ? refused : readOnly("can_change_server_settings", &V::canChangeServerSettings);
    refused = refused ? refused : readOnly("command_port", &V::commandPort);
    refused = refused ? refused : readOnly("guest_os_memory_requirements", &V::guestOSMemoryRequirements);
    return refused ? refused : readOnly("offline_services", &V::offlineServices);
}

std::string QXPEnvMLocal::deviceTextBeyondBound(const QXPVMDevice& device,
                                               const QXL::QXLOptionalProperty<QXPVMDeviceList>& own)
{
    return deviceTextTooLong(device, own);
}

}  // namespace QXP
