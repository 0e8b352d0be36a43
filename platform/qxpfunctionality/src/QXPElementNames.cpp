#include "QXPFunctionality/QXPElementNames.h"

#include "QXPFunctionality/QXPEnvConfig.h"

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLUtils.h>

#include <map>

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
        {2124, "native_config"},  {2268, "with_children"},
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

}  // namespace

const char* elementName(const std::vector<int>& path) {
    if (path.empty())
        return nullptr;
    const int id = path.back();
    switch (placeOf(path)) {
        case Place::Message:
            return find(messageNames(), id);
        case Place::Record:
            return find(recordNames(), id);
        case Place::Status:
            return find(statusNames(), id);
        case Place::Configuration:
            return find(configurationNames(), id);
        default:
            return nullptr;
    }
}

std::string elementValueName(const std::vector<int>& path, const std::string& value) {
    if (path.empty() || placeOf(path) != Place::Status)
        return std::string();
    // The agent's status and transition codes that VM states map to.
    static const Names statuses = {{0, "unknown"}, {1, "absent"},     {3, "stopped"},
                                   {5, "suspended"}, {6, "running"}, {10, "paused"}};
    static const Names transitions = {{0, "none"},       {1, "unknown"},   {4, "starting"},  {5, "stopping"},
                                      {10, "migrating"}, {15, "busy"},     {16, "restoring"}, {18, "suspending/pausing"},
                                      {19, "resuming"},  {20, "resetting"}};
    int code = 0;
    if (!QXL::strToInt(value, code))
        return std::string();
    const char* name = find(path.back() == 1 ? statuses : path.back() == 2 ? transitions : Names(), code);
    return name ? name : std::string();
}

}  // namespace QXP
