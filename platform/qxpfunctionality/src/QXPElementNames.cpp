#include "QXPFunctionality/QXPElementNames.h"

#include "QXPFunctionality/QXPEnvConfig.h"

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLUtils.h>

#include <map>
#include <utility>

namespace QXP {

namespace {

using Names = std::map<int, const char*>;

// The configuration's elements, named after the configuration's own ids.
const Names& configurationNames() {
    static const Names names = {
    {QXL::QXLEnvConfig::ID_NAME, "name"},
    {QXL::QXLEnvConfig::ID_DESCRIPTION, "description"},
    {QXL::QXLEnvConfig::ID_HOSTNAME, "hostname"},
    {QXL::QXLEnvConfig::ID_TYPE, "type"},
    {QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID, "base_sample_id"},
    {QXL::QXLEnvConfig::ID_OS, "os"},
    {QXL::QXLEnvConfig::ID_ARCHITECTURE, "architecture"},
    {QXL::QXLEnvConfig::ID_ADDRESS, "address"},
    {QXL::QXLEnvConfig::ID_NAMESERVER, "nameserver"},
    {QXL::QXLEnvConfig::ID_SEARCH_DOMAIN, "search_domain"},
    {QXL::QXLVEnvConfig::ID_DISABLED, "disabled"},
    {QXL::QXLVEnvConfig::ID_QOS, "qos"},
    {QXPEnvConfig::ID_ACCESS_FOR_OTHERS, "access_for_others"},
    {QXPEnvConfig::ID_APP_IN_DOCK_MODE, "app_in_dock_mode"},
    {QXPEnvConfig::ID_AUTO_START, "auto_start"},
    {QXPEnvConfig::ID_AUTO_START_DELAY, "auto_start_delay"},
    {QXPEnvConfig::ID_AUTO_STOP, "auto_stop"},
    {QXPEnvConfig::ID_BACKGROUND_PRIORITY, "background_priority"},
    {QXPEnvConfig::ID_CPU_ACCEL_LEVEL, "cpu_accel_level"},
    {QXPEnvConfig::ID_CPU_COUNT, "cpu_count"},
    {QXPEnvConfig::ID_CPU_LIMIT, "cpu_limit"},
    {QXPEnvConfig::ID_CPU_LIMIT_MHZ, "cpu_limit_mhz"},
    {QXPEnvConfig::ID_CPU_MODE, "cpu_mode"},
    {QXPEnvConfig::ID_CPU_UNITS, "cpu_units"},
    {QXPEnvConfig::ID_DOCK_ICON_TYPE, "dock_icon_type"},
    {QXPEnvConfig::ID_FOREGROUND_PRIORITY, "foreground_priority"},
    {QXPEnvConfig::ID_IO_LIMIT, "io_limit"},
    {QXPEnvConfig::ID_IO_PRIORITY, "io_priority"},
    {QXPEnvConfig::ID_MEMORY_SIZE, "memory_size"},
    {QXPEnvConfig::ID_START_LOGIN_MODE, "start_login_mode"},
    {QXPEnvConfig::ID_VNC_MODE, "vnc_mode"},
    {QXPEnvConfig::ID_VNC_PORT, "vnc_port"},
    {QXPEnvConfig::ID_VIDEO_MEMORY_SIZE, "video_memory_size"},
    {QXPEnvConfig::ID_WINDOW_MODE, "window_mode"},
    {QXPEnvConfig::ID_IOPS_LIMIT, "iops_limit"},
    {QXPEnvConfig::ID_ADDITIONAL_SCREEN_RESOLUTIONS_ENABLED, "additional_screen_resolutions_enabled"},
    {QXPEnvConfig::ID_BOOT_EFI, "boot_efi"},
    {QXPEnvConfig::ID_CLOSE_APP_ON_SHUTDOWN, "close_app_on_shutdown"},
    {QXPEnvConfig::ID_DISK_CACHE_WRITE_BACK, "disk_cache_write_back"},
    {QXPEnvConfig::ID_EXCLUDE_DOCK, "exclude_dock"},
    {QXPEnvConfig::ID_GUEST_SHARING_AUTO_MOUNT, "guest_sharing_auto_mount"},
    {QXPEnvConfig::ID_GUEST_SHARING_ENABLED, "guest_sharing_enabled"},
    {QXPEnvConfig::ID_HOST_SHARING_ENABLED, "host_sharing_enabled"},
    {QXPEnvConfig::ID_HOST_SHARING_GLOBAL, "host_sharing_global"},
    {QXPEnvConfig::ID_HOST_SHARING_LOCAL, "host_sharing_local"},
    {QXPEnvConfig::ID_MULTI_DISPLAY, "multi_display"},
    {QXPEnvConfig::ID_OS_SCREEN_RESOLUTION_IN_FULL_SCREEN_MODE_ENABLED, "os_screen_resolution_in_full_screen_mode_enabled"},
    {QXPEnvConfig::ID_OFFLINE_MANAGEMENT_ENABLED, "offline_management_enabled"},
    {QXPEnvConfig::ID_RATE_BOUND, "rate_bound"},
    {QXPEnvConfig::ID_RELOCATE_TASK_BAR, "relocate_task_bar"},
    {QXPEnvConfig::ID_SHOW_TASK_BAR, "show_task_bar"},
    {QXPEnvConfig::ID_TEMPLATE, "template"},
    {QXPEnvConfig::ID_TOOLS_AUTO_UPDATE_ENABLED, "tools_auto_update_enabled"},
    {QXPEnvConfig::ID_USE_DEFAULT_ANSWERS, "use_default_answers"},
    {QXPEnvConfig::ID_USER_SHARED_FOLDERS_ENABLED, "user_shared_folders_enabled"},
    {QXPEnvConfig::ID_VNC_STARTED, "vnc_started"},
    {QXPEnvConfig::ID_SID_REGENERATE, "sid_regenerate"},
    {QXPEnvConfig::ID_HOME_PATH, "home_path"},
    {QXPEnvConfig::ID_ICON, "icon"},
    {QXPEnvConfig::ID_ORIGIN_SAMPLE, "origin_sample"},
    {QXPEnvConfig::ID_START_USER_LOGIN, "start_user_login"},
    {QXPEnvConfig::ID_SYSTEM_FLAGS, "system_flags"},
    {QXPEnvConfig::ID_VNC_NETWORK_INTERFACE, "vnc_network_interface"},
    {QXPEnvConfig::ID_VNC_PASSWORD, "vnc_password"},
    {QXPEnvConfig::ID_START_USER_PASSWORD, "start_user_password"},
    {QXPEnvConfig::ID_LAST_MODIFIED_DATE, "last_modified_date"},
    {QXPEnvConfig::ID_LAST_MODIFIER_NAME, "last_modifier_name"},
    {QXPEnvConfig::ID_SERVER_HOST_NAME, "server_host_name"},
    {QXPEnvConfig::ID_TOOLS_STATUS, "tools_status"},
    {QXPEnvConfig::ID_DEVICES, "devices"},
    {QXPEnvConfig::ID_OFFLINE_SERVICE, "offline_service"},
    {QXPEnvConfig::ID_RATE, "rate"},
    {QXPEnvConfig::ID_DEVICE, "device"},
    };
    return names;
}

// The parts of an environment record.
const Names& recordNames() {
    static const Names names = {{1, "eid"}, {2, "config"}, {3, "status"}, {4, "parent"}};
    return names;
}

// The two codes of an environment status.
const Names& statusNames() {
    static const Names names = {{1, "status"}, {2, "transition"}};
    return names;
}

// Elements of the framework's message vocabulary that the operators read and
// write (their names as the operators' texts call them where they do).
const Names& messageNames() {
    static const Names names = {
        {1007, "type"},           {1018, "value"},           {1023, "date"},
        {1024, "size"},           {1025, "user"},            {1026, "name"},
        {1030, "uid"},            {1032, "password"},        {1044, "system_info"},
        {1063, "start_time"},     {1064, "end_time"},        {1112, "devices"},
        {1114, "device"},         {1117, "mount_point"},     {1134, "info"},
        {1152, "force"},          {1156, "path"},            {1185, "config"},
        {1240, "query"},          {1260, "options"},         {1275, "disk"},
        {1280, "network"},        {1284, "guid"},            {1289, "log_text"},
        {1305, "name"},           {1307, "data"},            {1315, "organization"},
        {1373, "forward"},        {1377, "query_number"},    {1378, "query_flag"},
        {1380, "process_list"},   {1496, "descr"},           {1591, "product_key"},
        {1624, "env"},            {1634, "log_argument"},    {1704, "port"},
        {1754, "guid_form"},      {1767, "apply_mode"},      {1810, "force"},
        {1852, "share_check"},    {1866, "eid"},             {1872, "virtual_config"},
        {1877, "config_filter"},  {1891, "vt_info"},         {1892, "vt_settings"},
        {1962, "session"},        {2007, "time_zone"},       {2047, "ip"},
        {2124, "native_config"},  {2268, "with_children"},   {1010, "id"},
        {1979, "backup_id"},      {1649, "src"},             {1652, "dst"},
        {1899, "source_eid"},     {1259, "count"},           {2053, "network_device"},
        {2291, "sample"},         {1892, "vt_settings"},     {1373, "forward"},
        {1767, "mode"},
    };
    return names;
}

const char* find(const Names& names, int id) {
    const auto it = names.find(id);
    return it == names.end() ? nullptr : it->second;
}

enum class Place { Message, Record, Status, Configuration, Unknown };

// Where the element at the end of path stands.
Place placeOf(const std::vector<int>& path) {
    Place place = Place::Message;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const int id = path[i];
        switch (place) {
            case Place::Message:
                place = id == 1624 ? Place::Record : id == 1185 ? Place::Configuration : Place::Unknown;
                break;
            case Place::Record:
                place = id == 2 ? Place::Configuration : id == 3 ? Place::Status : Place::Unknown;
                break;
            default:
                place = Place::Unknown;  // inside a part the vocabulary does not describe
        }
    }
    return place;
}

// The names of the place an element stands in; null where the vocabulary
// says nothing.
const Names* namesOf(Place place) {
    switch (place) {
        case Place::Message:
            return &messageNames();
        case Place::Record:
            return &recordNames();
        case Place::Status:
            return &statusNames();
        case Place::Configuration:
            return &configurationNames();
        default:
            return nullptr;
    }
}

// The id of the element the vocabulary calls name in the place below parent;
// 0 when no element, or more than one, has that name there.
int elementId(std::vector<int> parent, const std::string& name) {
    parent.push_back(0);
    const Names* names = namesOf(placeOf(parent));
    int found = 0;
    for (const auto& [id, text] : names ? *names : Names()) {
        if (name == text) {
            if (found != 0)
                return 0;
            found = id;
        }
    }
    return found;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> steps;
    size_t begin = 0;
    for (;;) {
        const size_t slash = path.find('/', begin);
        steps.push_back(path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
        if (slash == std::string::npos)
            return steps;
        begin = slash + 1;
    }
}

}  // namespace

const char* elementName(const std::vector<int>& path) {
    if (path.empty())
        return nullptr;
    const Names* names = namesOf(placeOf(path));
    return names ? find(*names, path.back()) : nullptr;
}

std::string elementValueName(const std::vector<int>& path, const std::string& value) {
    if (path.empty() || placeOf(path) != Place::Status || (path.back() != 1 && path.back() != 2))
        return std::string();
    return statusWord(path.back() == 2, value);
}

std::string statusWord(bool transition, const std::string& value) {
    // The agent's status and transition codes that VM states map to.
    static const Names statuses = {{0, "unknown"}, {1, "absent"},     {3, "stopped"},
                                   {5, "suspended"}, {6, "running"}, {10, "paused"}};
    static const Names transitions = {{0, "none"},       {1, "unknown"},   {4, "starting"},  {5, "stopping"},
                                      {10, "migrating"}, {15, "busy"},     {16, "restoring"}, {18, "suspending/pausing"},
                                      {19, "resuming"},  {20, "resetting"}};
    int code = 0;
    if (!QXL::strToInt(value, code))
        return std::string();
    const char* name = find(transition ? transitions : statuses, code);
    return name ? name : std::string();
}

namespace {

using Args = std::vector<CommandArgument>;
using CommandKey = std::pair<std::string, std::string>;

const CommandArgument EID{"1866", true, "the VM's id"};

// Every command of the product's operators and what it reads, in reading
// order (docs/ notes of each operator tell the answers).
const std::map<CommandKey, Args>& argumentTable() {
    static const std::map<CommandKey, Args> table = [] {
        std::map<CommandKey, Args> t;
        const auto add = [&t](const char* op, std::initializer_list<const char*> commands, const Args& args) {
            for (const char* command : commands)
                t[{op, command}] = args;
        };
        // qxpenvm
        add("qxpenvm", {"start", "restart", "destroy", "suspend", "pause", "repair", "stop_repair", "resume", "reset",
                        "unreg", "install_tools", "get_console_info", "get_snapshot_tree"},
            {EID});
        add("qxpenvm", {"stop"}, {EID, {"1152", false, "present: stop at once, without the guest"}});
        add("qxpenvm", {"create"},
            {{"1185", true, "the new VM's configuration (1185/1500 its name, 1185/4116 memory in MB, 1185/1504 a "
                            "template's id)"},
             {"1866", false, "the new VM's id"},
             {"1152", false, ""},
             {"1305", false, "names (repeated)"}});
        add("qxpenvm", {"set"},
            {EID,
             {"1185", true, "the configuration elements to change"},
             {"1767", false, "\"reboot\": stop a running VM, change it, start it again"},
             {"1152", false, ""},
             {"1305", false, "names (repeated)"}});
        add("qxpenvm", {"get_list"},
            {{"1", false, "at most this many"}, {"2", false, "type"}, {"5", false, "statuses (repeated)"}});
        add("qxpenvm", {"get_info"},
            {{"1866", false, "VM ids (repeated; none: every VM)"},
             {"1185", false, "present: with the configuration"},
             {"1877", false, "with 1185: 1 name, 2 devices, 4 settings"}});
        add("qxpenvm", {"put_private"}, {EID, {"1026", true, ""}, {"1018", true, "Base64"}});
        add("qxpenvm", {"get_private"}, {EID, {"1026", true, ""}});
        add("qxpenvm", {"get_vt_settings", "get_vt_info"}, {});
        add("qxpenvm", {"set_vt_settings"}, {{"1892", true, "the host's virtualisation settings record"}});
        add("qxpenvm", {"get_log"},
            {{"1063", true, "seconds since the epoch"},
             {"1064", true, "seconds since the epoch"},
             {"1634", false, "how many"},
             {"1260", false, ""}});
        add("qxpenvm", {"get_native_config"}, {{"1872", true, ""}});
        add("qxpenvm", {"get_virtual_config"}, {{"2124", true, "its text, Base64, at 2124/1"}});
        add("qxpenvm", {"reg"}, {{"1156", true, "the VM's folder on the host"}});
        add("qxpenvm", {"install_os"},
            {EID,
             {"1025", true, ""},
             {"1032", false, "Base64"},
             {"full_user_name", false, "Linux guests"},
             {"1315", false, "other guests"},
             {"1591", false, "other guests"}});
        add("qxpenvm", {"get_screenshot"}, {EID, {"thumbnail", false, "present: the thumbnail"}});
        add("qxpenvm", {"get_device_summary"}, {{"1112", true, "VM device records 1114, typed by their kind"}});
        add("qxpenvm", {"update_device"},
            {EID, {"sys_name", true, ""}, {"1114", true, "the VM device record, typed by its kind"}});
        add("qxpenvm", {"create_snapshot"}, {EID, {"1026", true, ""}, {"1496", true, ""}});
        add("qxpenvm", {"switch_to_snapshot"}, {EID, {"1030", true, "the snapshot's id"}});
        add("qxpenvm", {"delete_snapshot"},
            {EID, {"1030", true, "the snapshot's id"}, {"2268", false, "present: its children too"}});
        add("qxpenvm", {"change_snapshot_data"},
            {EID, {"1030", true, "the snapshot's id"}, {"1026", true, ""}, {"1496", true, ""}});
        add("qxpenvm", {"check_share"}, {{"1156", true, "Base64"}, {"1025", false, "Base64"}, {"1032", false, "Base64"}});
        add("qxpenvm", {"determine_env"}, {{"2047", true, "the address at 2047/1"}});
        add("qxpenvm", {"set_user_password"}, {EID, {"1025", false, ""}, {"1032", true, "Base64"}});
        // qxpcomputerm
        add("qxpcomputerm", {"get_system", "get_disk", "get_network", "get_date", "get_zones_info"}, {});
        add("qxpcomputerm", {"set_date"}, {{"1023", true, "seconds since the epoch at 1023/1, time zone at 1023/2"}});
        add("qxpcomputerm", {"reboot"}, {{"1810", false, "present: forced"}});
        // qxpproc_monitor, qxp_perf
        const CommandArgument query{"1240", false, ""}, number{"1377", false, ""}, flag{"1378", false, "present: true"};
        add("qxpproc_monitor", {"get"}, {EID, query, number, flag});
        add("qxpproc_monitor", {"start_monitor"},
            {EID, query, number, flag, {"monitor", false, "the monitor's name"},
             {"period", false, "seconds, 1 to 86400 (60)"}});
        add("qxpproc_monitor", {"set_period"},
            {EID, {"monitor", false, "the monitor's name"}, {"period", true, "seconds, 1 to 86400"}});
        add("qxpproc_monitor", {"stop_monitor"}, {EID, {"monitor", false, "the monitor's name"}});
        add("qxp_perf", {"set_period"},
            {{"class", true, "a counter class (counters_qxp_cpu, ...)"}, {"period", true, "seconds, 0 to 86400"}});
        // qxpnetworkm: a device it cannot read is "invalid packet", with the
        // command's own code.
        add("qxpnetworkm", {"add"}, {{"2053", true, "the adapter record", 4300}});
        add("qxpnetworkm", {"del"}, {{"2053", true, "the adapter record (its id at 2053/1)", 4301}});
        add("qxpnetworkm", {"set"}, {{"2053", true, "the adapter record", 4302}});
        add("qxpnetworkm", {"list"}, {{"2053", false, "filter records (repeated; none: all)"}});
        add("qxpnetworkm",
            {"get_network_service_info", "start_network_service", "stop_network_service", "restart_network_service"},
            {});
        // qxpdevm
        add("qxpdevm", {"list_device"}, {{"1114", false, "filters, each typed by a device class (repeated)"}});
        add("qxpdevm", {"create_vm_device"}, {{"1112", true, "a VM device record, typed by its kind"}});
        add("qxpdevm", {"mount", "new_mount"},
            {{"1114", true, "the host's device"}, {"1117", true, ""}, {"1866", false, "the VM's id"}});
        add("qxpdevm", {"umount", "delete_drive"}, {{"1117", true, ""}});
        add("qxpdevm", {"create_drive", "resize_drive"}, {{"1117", true, ""}, {"1024", true, ""}});
        add("qxpdevm", {"format_drive"}, {{"1114", true, "the host's device"}, {"1007", true, "file system type"}});
        add("qxpdevm", {"forward_device", "remove_forward"},
            {{"1373", true, "the VMs at 1373/1/1866 and 1373/2/1866"}});
        add("qxpdevm", {"get_info", "get_mounts", "list_forward"}, {});
        // qxpsample_manager
        const CommandArgument sampleId{"1010", true, "the template's id"};
        const CommandArgument sample{"2291", true, "the template record with its configuration"};
        add("qxpsample_manager", {"add"}, {sample});
        add("qxpsample_manager", {"del"}, {{"1010", true, "template ids (repeated)"}});
        add("qxpsample_manager", {"set"}, {sampleId, sample});
        add("qxpsample_manager", {"get"}, {{"1010", false, "template ids (repeated; none: all)"}});
        add("qxpsample_manager", {"clone", "convert_to_vm"}, {sampleId});
        add("qxpsample_manager", {"convert_to_sample", "clone_to_sample"},
            {EID, {"1152", false, "present: stop a running VM first"}});
        const CommandArgument share{"1156", true, "the share's path"}, shareUser{"1025", true, "the share's user"},
            sharePassword{"1032", true, "the share's password, Base64"};
        add("qxpsample_manager", {"import"}, {sample, share, shareUser, sharePassword});
        add("qxpsample_manager", {"export"},
            {sampleId, {"1872", false, "the configuration (the stored one)"}, share, shareUser, sharePassword});
        add("qxpsample_manager", {"reinstall"}, {EID, sample});
        // qxprelocator
        const CommandArgument options{"1260", false, "options"};
        add("qxprelocator", {"migrate_p2v"}, {{"1649", true, "the source machine"}, {"1652", false, ""}, options});
        add("qxprelocator", {"migrate_v2v"},
            {{"1899", true, "the VM's id"}, {"1652", true, "the destination node (2 host, 4/1 user, 5 password)"},
             options});
        add("qxprelocator", {"migrate_v2p"}, {EID, {"1652", true, "the destination machine"}, options});
        add("qxprelocator", {"move"}, {{"1866", false, "the VM's id"}, {"1185", true, ""}});
        add("qxprelocator", {"clone"},
            {EID, {"1259", true, "how many copies"},
             {"1260", true, "a migrator_clone_optionsType record with the copies' \"name\""}});
        add("qxprelocator", {"calc_env_config"}, {});
        // backups
        add("qxpbackupm", {"list"}, {});
        add("qxpbackupm", {"remove"}, {EID, {"1979", true, "the backup's id"}});
        const CommandArgument key{"key", false, "\"talvane\" (default) or \"talvaneLinux\""};
        add("qxlbackupctl", {"backup"},
            {EID, {"1649", false, "the VM's node (its id at 1649/2)"},
             {"1652", false, "the storage node (2 host, 4/1 user, 5 password)"}, options, key});
        add("qxlbackupctl", {"restore"},
            {{"1979", true, "\"<vm id>@<backup id>\""}, {"1866", false, "the restored VM's id"},
             {"1649", false, "the storage node"}, {"1652", false, "the VM's node"}, options, key});
        // The stages of transfers between agents: a transfer's control sends
        // them, within the transfer.
        const CommandArgument stageOptions{"1260", true, "the transfer's parameters"};
        add("qxp_migrate_serializer", {"migrateVm2Vm"}, {stageOptions});
        add("qxp_migrate_deserializer", {"getPort", "getSession"}, {});
        add("qxp_backup_serializer", {"backup"}, {stageOptions});
        add("qxp_backup_serializer", {"get_metadata"}, {});
        add("qxp_backup_deserializer", {"getPort", "getSession", "get_backup_type", "cleanup_old_backups"}, {});
        add("qxp_backup_deserializer", {"put_metadata"}, {{"1134", false, "the backup's metadata at 1134/1307"}});
        add("qxp_restore_serializer", {"getPort", "getSession"}, {});
        add("qxp_restore_deserializer", {"restore"}, {stageOptions});
        // The host's console service.
        add("service_hub", {"start_vm_console"}, {EID});
        return t;
    }();
    return table;
}

}  // namespace

const std::vector<CommandArgument>* commandArguments(const std::string& op, const std::string& command) {
    const auto& table = argumentTable();
    const auto it = table.find({op, command});
    return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> operatorCommands(const std::string& op) {
    std::vector<std::string> commands;
    for (const auto& entry : argumentTable()) {
        if (entry.first.first == op)
            commands.push_back(entry.first.second);
    }
    return commands;
}

std::string argumentName(const std::string& path) {
    const std::vector<std::string> steps = splitPath(path);
    std::vector<int> ids;
    for (size_t i = 0; i < steps.size(); ++i) {
        int id = 0;
        if (!QXL::strToInt(steps[i], id))
            return i + 1 == steps.size() ? steps[i] : std::string();
        ids.push_back(id);
    }
    const char* name = elementName(ids);
    return name ? name : std::string();
}

std::string argumentPath(const std::string& op, const std::string& command, const std::string& path) {
    const Args* args = commandArguments(op, command);
    std::vector<int> ids;  // the numbered steps so far
    bool named = false;    // a step stayed a name: nothing below it has a number
    std::string out;
    for (const std::string& given : splitPath(path)) {
        std::string step = given;
        int id = 0;
        if (!named && !QXL::strToInt(step, id)) {
            // The first step as the command's own arguments name theirs (a
            // command without an argument list keeps its names), a later one
            // as the vocabulary names the element in its place.
            if (ids.empty()) {
                for (const CommandArgument& arg : args ? *args : Args()) {
                    int argId = 0;
                    if (QXL::strToInt(arg.path, argId) && argumentName(arg.path) == step)
                        id = argId;
                }
            } else {
                id = elementId(ids, step);
            }
            if (id > 0)
                step = std::to_string(id);
            else
                named = true;
        }
        out += (ids.empty() ? "" : "/") + step;
        ids.push_back(id);
    }
    return out;
}

}  // namespace QXP
