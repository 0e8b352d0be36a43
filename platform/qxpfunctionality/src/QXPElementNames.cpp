/*
 * Maps numeric element paths of agent messages to names and back, describes each operator's
 * commands with their arguments, and decides which arguments hold secrets. placeOf walks a path's
 * ids through a small vocabulary of places (message, record, status, configuration), and namesOf
 * gives each place its id-to-name table; elementName, elementId and argumentName build on the two.
 * A command table, built once on first use, keys each operator and command to a description and an
 * argument list, read by the lookup functions. argumentPath joins both halves: it turns a slash
 * path of names or numbers into the numeric path to send, refuses unknown names with a
 * nearest-name suggestion, and flags secrets through secretName and secretElement.
 */
#include "QXPFunctionality/QXPElementNames.h"

#include "QXPFunctionality/QXPEnvConfig.h"

#include <QXL/QXLElementIds.h>
#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLBase64.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

namespace QXP {

namespace {

using Names = std::map<int, const char*>;

// The configuration's elements, named after the configuration's own ids.
const Names& configurationNames() {
    // Built once on the first call and only read afterwards. The ids come from three configuration
    // classes; std::map keeps only the first entry of a repeated id, so two ids of equal value
    // would keep one name. elementId refuses a name held by two ids rather than pick one.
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
    // Parts of a record, reached through id 1624 in a message per placeOf; only config (2) and
    // status (3) lead deeper, so eid and parent have no named children.
    static const Names names = {{1, "eid"}, {2, "config"}, {3, "status"}, {4, "parent"}};
    return names;
}

// The two codes of an environment status.
const Names& statusNames() {
    // The two codes under a status part; elementValueName turns their values into words through
    // statusWord.
    static const Names names = {{1, "status"}, {2, "transition"}};
    return names;
}

// Null for an id the table lacks; every caller reads null as an element with no name.
const char* find(const Names& names, int id) {
    const auto it = names.find(id);
    return it == names.end() ? nullptr : it->second;
}

// Unknown absorbs: once a path reaches it, every deeper step stays Unknown, and namesOf gives it
// no table.
enum class Place { Message, Record, Status, Configuration, Unknown };

// Where the element at the end of path stands.
Place placeOf(const std::vector<int>& path) {
    Place place = Place::Message;
    // Walks every id but the last, since the last is the element itself, named by its ancestors'
    // place. For {1624, 3, 1}, 1624 leads Message to Record and 3 leads Record to Status; 1 is not
    // walked, so the place is Status and elementName gives "status".
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const int id = path[i];
        switch (place) {
            case Place::Message:
                // At the top only 1624 opens a record and 1185 a configuration; any other
                // top-level id has no described children.
                place = id == 1624 ? Place::Record : id == 1185 ? Place::Configuration : Place::Unknown;
                break;
            case Place::Record:
                // Inside a record, 2 is its configuration and 3 its status, matching the config
                // and status of recordNames.
                place = id == 2 ? Place::Configuration : id == 3 ? Place::Status : Place::Unknown;
                break;
            default:
                // Status, Configuration and Unknown have no named children, so one more step below
                // any of them ends in Unknown.
                place = Place::Unknown;  // inside a part the vocabulary does not describe
        }
    }
    return place;
}

// The names of the place an element stands in; null where the vocabulary
// says nothing.
const Names* namesOf(Place place) {
    // Top-level names come from the framework's message table; the other places use this file's
    // tables.
    switch (place) {
        case Place::Message:
            return &QXL::messageElementNames();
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
    // placeOf ignores a path's last id, so a placeholder 0 makes it walk all of parent. For parent
    // {1624} the place is Record, and "config" gives 2.
    parent.push_back(0);
    const Names* names = namesOf(placeOf(parent));
    int found = 0;
    // A reverse scan of the id-to-name table; a place with no table scans an empty map and yields
    // 0.
    for (const auto& [id, text] : names ? *names : Names()) {
        if (name == text) {
            // A second id with the same name makes the name ambiguous, so 0 rather than either id.
            if (found != 0)
                return 0;
            found = id;
        }
    }
    return found;
}

std::vector<std::string> splitPath(const std::string& path) {
    // Always yields at least one step: "" gives one empty step, "a//b" gives a, "", b, and a
    // trailing slash adds a trailing empty step.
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
    // An empty path has no last id to name; placeOf needs at least one.
    if (path.empty())
        return nullptr;
    const Names* names = namesOf(placeOf(path));
    // The last id is looked up in the table of the place its ancestors lead to; null for an
    // undescribed place or an unnamed id.
    return names ? find(*names, path.back()) : nullptr;
}

std::string elementValueName(const std::vector<int>& path, const std::string& value) {
    // Only ids 1 and 2 directly under a status part have words; any other path gives an empty
    // string. For {1624, 3, 2} with "4", the transition table gives "starting".
    if (path.empty() || placeOf(path) != Place::Status || (path.back() != 1 && path.back() != 2))
        return std::string();
    return statusWord(path.back() == 2, value);
}

// The value must parse as an integer; a non-number or a code missing from the table gives an empty
// string. One code reads differently by table: 1 is "absent" as a status but "unknown" as a
// transition.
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

// A command: what it does and what it reads.
struct Command {
    // Points at a string literal of the table, so it lives as long as the process.
    const char* about;
    // Each command holds its own copy of the arguments add was given.
    Args args;
};

// The VM-id argument that many commands below start with; argumentPath reads an argument's path
// and secret fields.
const CommandArgument EID{"1866", true, "the VM's id"};

// Every command of the product's operators, what it does and what it reads,
// in reading order (docs/ notes of each operator tell the answers).
const std::map<CommandKey, Command>& commandTable() {
    // Built by an immediately invoked lambda on the first call; a function-local static is
    // initialised once even with concurrent callers, and the table is only read afterwards.
    static const std::map<CommandKey, Command> table = [] {
        std::map<CommandKey, Command> t;
        // Commands that read the same arguments: each with what it does.
        using Abouts = std::initializer_list<std::pair<const char*, const char*>>;
        // Gives every command of the list the same arguments. A pair added twice keeps the later
        // entry, as map assignment overwrites, so commands of one operator with different
        // arguments need separate calls.
        const auto add = [&t](const char* op, Abouts commands, const Args& args) {
            for (const auto& [command, about] : commands)
                t[{op, command}] = Command{about, args};
        };
        // qxpenvm
        add("qxpenvm",
            {{"start", "starts the VM"},
             {"restart", "restarts the VM"},
             {"suspend", "suspends the VM: it stops running, its memory kept on disk"},
             {"pause", "pauses the VM: it stays in memory, halted; only reset brings it back (resume is refused on this "
                       "host)"},
             {"reset", "resets the VM at once, as a reset button does"},
             {"repair", "not supported on this host: answers 424"},
             {"stop_repair", "not supported on this host: answers 424"},
             {"resume", "not supported on this host: answers 424"},
             {"destroy", "deletes the VM: powers it off when it runs, unregisters it and removes its folder with "
                         "every file, its disk images too (stop 1152= is the forced power-off that keeps the VM)"},
             {"unreg", "unregisters the VM: the host no longer lists it, its folder and files stay (reg takes it "
                       "back)"},
             {"install_tools", "installs the guest tools in the VM"},
             {"get_console_info", "the VM's console (VNC address, port) at 2313"},
             {"get_snapshot_tree", "the VM's snapshot tree, Base64, in \"snapshot_tree\""}},
            {EID});
        // stop is added apart from the commands above because it reads one argument more than EID.
        add("qxpenvm", {{"stop", "stops the VM: its guest shuts down, or with 1152 the VM is powered off at once"}},
            {EID, {"1152", false, "present: stop at once, without the guest"}});
        add("qxpenvm", {{"create", "makes a new VM (a copy of a template with 1185/1504) and answers its record; a "
                              "plain one takes a name another VM has (both keep it), a copy of a template refuses "
                              "it"}},
            {{"1185", true, "the new VM's configuration (1185/1500 its name, 1185/4116 memory in MB, 1185/1504 a "
                            "template's id)"},
             {"1866", false, "the new VM's id"},
             {"1152", false, ""},
             {"1305", false, "names (repeated)"}});
        add("qxpenvm", {{"set", "changes the VM's configuration elements given in 1185"}},
            {EID,
             {"1185", true, "the configuration elements to change"},
             {"1767", false, "\"reboot\": stop a running VM, change it, start it again"},
             {"1152", false, ""},
             {"1305", false, "names (repeated)"}});
        add("qxpenvm", {{"get_list", "the ids of the host's VMs (1866), those the options select"}},
            {{"1", false, "at most this many"},
             {"2", false, "type: \"talvane\" (the host's), or empty"},
             {"5", false, "a status to list, its status and transition as answers give them: 5/1=6 5/2=0 "
                          "running, 5/1=3 5/2=0 stopped (more than one: --xml)"}});
        add("qxpenvm", {{"get_info", "the records of VMs (1624): id, configuration, status and transition"}},
            {{"1866", false, "VM ids (repeated; none: every VM)"},
             {"1185", false, "present: with the configuration (this host always answers it)"},
             {"1877", false, "with 1185: the parts wanted (1 name, 2 devices, 4 settings); only logged, this host "
                             "answers every part"}});
        add("qxpenvm", {{"put_private", "keeps a named value with the VM"}},
            {EID, {"1026", true, ""}, {"1018", true, "Base64"}});
        add("qxpenvm", {{"get_private", "a value put_private kept with the VM, Base64, at 1018"}},
            {EID, {"1026", true, ""}});
        // An empty list: argumentPath refuses any named first step for these commands, though
        // numeric steps still pass.
        add("qxpenvm",
            {{"get_vt_settings", "the host's virtualisation settings (1892)"},
             {"get_vt_info", "the host's virtualisation information (1891)"}},
            {});
        add("qxpenvm", {{"set_vt_settings", "changes the host's virtualisation settings"}},
            {{"1892", true, "the host's virtualisation settings record"}});
        add("qxpenvm", {{"get_log", "not supported: the agent keeps no VM log, answers 424"}},
            {{"1063", true, "seconds since the epoch"},
             {"1064", true, "seconds since the epoch"},
             {"1634", false, "how many"},
             {"1260", false, ""}});
        add("qxpenvm", {{"get_native_config", "the host's own configuration text (2124) of a virtual configuration"}},
            {{"1872", true, ""}});
        add("qxpenvm",
            {{"get_virtual_config", "the virtual configuration (1872) of the host's own configuration text"}},
            {{"2124", true, "its text, Base64, at 2124/1"}});
        add("qxpenvm", {{"reg", "registers the VM in a folder of the host and answers its record"}},
            {{"1156", true, "the VM's folder on the host"}});
        add("qxpenvm", {{"install_os", "installs the VM's guest system unattended, with this user"}},
            {EID,
             {"1025", true, ""},
             {"1032", false, "Linux guests, as it is"},
             {"full_user_name", false, "Linux guests"},
             {"1315", false, "other guests"},
             {"1591", false, "other guests"}});
        add("qxpenvm", {{"get_screenshot", "a PNG of the VM's screen, Base64, in \"screenshot\""}},
            {EID, {"thumbnail", false, "present: the thumbnail"}});
        add("qxpenvm", {{"get_device_summary", "the device records given, with friendly names and summaries"}},
            {{"1112", true, "VM device records 1114, typed by their kind"}});
        add("qxpenvm", {{"update_device", "changes one device of the VM"}},
            {EID, {"sys_name", true, ""}, {"1114", true, "the VM device record, typed by its kind"}});
        add("qxpenvm", {{"create_snapshot", "makes a snapshot of the VM"}},
            {EID, {"1026", true, ""}, {"1496", true, ""}});
        add("qxpenvm", {{"switch_to_snapshot", "returns the VM to a snapshot"}},
            {EID, {"1030", true, "the snapshot's id"}});
        add("qxpenvm", {{"delete_snapshot", "deletes a snapshot of the VM"}},
            {EID, {"1030", true, "the snapshot's id"}, {"2268", false, "present: its children too"}});
        add("qxpenvm", {{"change_snapshot_data", "renames a snapshot and changes its description"}},
            {EID, {"1030", true, "the snapshot's id"}, {"1026", true, ""}, {"1496", true, ""}});
        add("qxpenvm", {{"check_share", "whether the host reaches an SMB share: 1852 1 yes, 0 no"}},
            {{"1156", true, "Base64"}, {"1025", false, "Base64"}, {"1032", false, "Base64"}});
        add("qxpenvm", {{"determine_env", "the id of the VM that has this address"}},
            {{"2047", true, "the address at 2047/1"}});
        add("qxpenvm", {{"set_user_password", "sets the password of a user of the VM's guest"}},
            {EID, {"1025", false, ""}, {"1032", true, "Base64"}});
        // qxpcomputerm
        add("qxpcomputerm",
            {{"get_system", "the host's system information (1044)"},
             {"get_disk", "the host's disks (1275)"},
             {"get_network", "the host's network interfaces (1280)"},
             {"get_date", "the host's date and time zone (1023)"},
             {"get_zones_info", "the time zones the host knows (2007)"}},
            {});
        add("qxpcomputerm", {{"set_date", "shifts the dates the agent reports (the host's clock stays)"}},
            {{"1023", true, "seconds since the epoch at 1023/1, time zone at 1023/2"}});
        add("qxpcomputerm", {{"reboot", "records and logs a reboot of the host; none is done"}},
            {{"1810", false, "present: forced"}});
        // qxpproc_monitor, qxp_perf
        const CommandArgument query{"1240", false, ""}, number{"1377", false, ""}, flag{"1378", false, "present: true"};
        // query, number and flag are shared by the monitor commands here, copied into each list.
        add("qxpproc_monitor", {{"get", "the processes of the host or of the VM (1380)"}}, {EID, query, number, flag});
        add("qxpproc_monitor",
            {{"start_monitor", "reports the processes every period into the events file, as the monitor named"}},
            {EID, query, number, flag, {"monitor", false, "the monitor's name"},
             {"period", false, "seconds, 1 to 86400 (60)"}});
        add("qxpproc_monitor", {{"set_period", "changes the period of a running monitor"}},
            {EID, {"monitor", false, "the monitor's name"}, {"period", true, "seconds, 1 to 86400"}});
        add("qxpproc_monitor", {{"stop_monitor", "stops a monitor: no report of it after the answer"}},
            {EID, {"monitor", false, "the monitor's name"}});
        add("qxp_perf", {{"set_period", "changes how often a counter class is reported (0: not at all)"}},
            {{"class", true, "a counter class (counters_qxp_cpu, ...)"}, {"period", true, "seconds, 0 to 86400"}});
        // qxpnetworkm: a device it cannot read is "invalid packet", with the
        // command's own code.
        add("qxpnetworkm", {{"add", "makes a virtual network adapter of the host; answers its record"}},
            {{"2053", true, "the adapter record", 4300}});
        add("qxpnetworkm", {{"del", "removes a virtual network adapter of the host"}},
            {{"2053", true, "the adapter record (its id at 2053/1)", 4301}});
        add("qxpnetworkm", {{"set", "changes a virtual network adapter of the host"}},
            {{"2053", true, "the adapter record", 4302}});
        add("qxpnetworkm", {{"list", "the host's virtual network adapters, then its network devices"}},
            {{"2053", false, "filter records (repeated; none: all)"}});
        add("qxpnetworkm",
            {{"get_network_service_info", "the state of the host's network service (1134)"},
             {"start_network_service", "starts the host's network service"},
             {"stop_network_service", "stops the host's network service"},
             {"restart_network_service", "restarts the host's network service"}},
            {});
        // qxpdevm
        add("qxpdevm", {{"list_device", "the host's devices a VM can be connected to (1114)"}},
            {{"1114", false, "filters, each typed by a device class (repeated)"}});
        add("qxpdevm", {{"create_vm_device", "a VM device record of a kind with the host's defaults"}},
            {{"1112", true, "a VM device record, typed by its kind"}});
        add("qxpdevm",
            {{"mount", "mounts a host's device: not supported here, answers 424"},
             {"new_mount", "mounts a host's device: not supported here, answers 424"}},
            {{"1114", true, "the host's device"}, {"1117", true, ""}, {"1866", false, "the VM's id"}});
        add("qxpdevm",
            {{"umount", "unmounts a mount point: not supported here, answers 424"},
             {"delete_drive", "deletes a drive: not supported here, answers 424"}},
            {{"1117", true, ""}});
        add("qxpdevm",
            {{"create_drive", "makes a drive: not supported here, answers 424"},
             {"resize_drive", "resizes a drive: not supported here, answers 424"}},
            {{"1117", true, ""}, {"1024", true, ""}});
        add("qxpdevm", {{"format_drive", "formats a host's device: not supported here, answers 424"}},
            {{"1114", true, "the host's device"}, {"1007", true, "file system type"}});
        add("qxpdevm",
            {{"forward_device", "forwards a device between VMs: not supported here, answers 424"},
             {"remove_forward", "ends a device forwarding: not supported here, answers 424"}},
            {{"1373", true, "the VMs at 1373/1/1866 and 1373/2/1866"}});
        add("qxpdevm",
            {{"get_info", "device information: not supported here, answers 424"},
             {"get_mounts", "the mounts: not supported here, answers 424"},
             {"list_forward", "the device forwardings: not supported here, answers 424"}},
            {});
        // qxpsample_manager
        const CommandArgument sampleId{"1010", true, "the template's id"};
        const CommandArgument sample{"2291", true, "the template record with its configuration"};
        add("qxpsample_manager", {{"add", "makes a template from a record; answers its id at 1010"}}, {sample});
        add("qxpsample_manager", {{"del", "deletes templates with their files"}},
            {{"1010", true, "template ids (repeated)"}});
        add("qxpsample_manager", {{"set", "changes a template; answers it as stored"}}, {sampleId, sample});
        add("qxpsample_manager", {{"get", "the records of templates (2291)"}},
            {{"1010", false, "template ids (repeated; none: all)"}});
        add("qxpsample_manager",
            {{"clone", "copies a template into a new one; answers its id at 1010"},
             {"convert_to_vm", "turns the template into a VM of the same id"}},
            {sampleId});
        add("qxpsample_manager",
            {{"convert_to_sample", "turns the VM into a template of the same id"},
             {"clone_to_sample", "copies the VM into a new template; answers its id at 1010"}},
            {EID, {"1152", false, "present: stop a running VM first"}});
        // The share arguments of import and export; a top-level 1032 is also what secretInBase64
        // takes as Base64 for every command but install_os.
        const CommandArgument share{"1156", true, "the share's path"}, shareUser{"1025", true, "the share's user"},
            sharePassword{"1032", true, "the share's password, Base64"};
        add("qxpsample_manager", {{"import", "makes a new template from a templates storage on an SMB share"}},
            {sample, share, shareUser, sharePassword});
        add("qxpsample_manager",
            {{"export", "puts a template or VM with its disk images on an SMB share; answers the configuration there"}},
            {sampleId, {"1872", false, "the configuration (the stored one)"}, share, shareUser, sharePassword});
        add("qxpsample_manager", {{"reinstall", "replaces the VM's disk images with those of a template record"}},
            {EID,
             {"2291", true,
              "the template record: with a configuration (an export's answer) the disks come from its storage; "
              "without one from the VM's own base template, or are made anew when it has none (an id at "
              "2291/1010 is refused unless it names the VM's own)"}});
        // qxprelocator
        const CommandArgument options{"1260", false, "options"};
        add("qxprelocator", {{"migrate_p2v", "turns a physical machine into a new VM of the host; answers its id"}},
            {{"1649", true, "the source machine"}, {"1652", false, ""}, options});
        add("qxprelocator", {{"migrate_v2v", "moves the VM to another agent's host"}},
            {{"1899", true, "the VM's id"}, {"1652", true, "the destination node (2 host, 4/1 user, 5 password)"},
             options});
        add("qxprelocator", {{"migrate_v2p", "turns the VM into a physical machine: not supported, answers 424"}},
            {EID, {"1652", true, "the destination machine"}, options});
        add("qxprelocator", {{"move", "moves the VM's files: not supported, answers 424"}},
            {{"1866", false, "the VM's id"}, {"1185", true, ""}});
        add("qxprelocator", {{"clone", "copies the VM into new VMs; answers their ids"}},
            {EID, {"1259", true, "how many copies"},
             {"1260", true, "a migrator_clone_optionsType record with the copies' \"name\""}});
        add("qxprelocator", {{"calc_env_config", "not supported: answers 424"}}, {});
        // backups
        add("qxpbackupm", {{"list", "this node's backups, as <vm id>@<backup id> (1006)"}}, {});
        add("qxpbackupm", {{"remove", "deletes a backup of the VM"}},
            {{"1979", true, "\"<vm id>@<backup id>\" as list shows it, or the backup's id with 1866"},
             {"1866", false, "the VM's id (not needed with <vm id>@ in 1979)"}});
        // "key" is a named path, not a number, so argumentPath sends it as the word itself.
        const CommandArgument key{"key", false, "\"talvane\" (default) or \"talvaneLinux\""};
        add("qxlbackupctl", {{"backup", "backs the VM up, on this node or on a storage node"}},
            {EID, {"1649", false, "the VM's node (its id at 1649/2)"},
             {"1652", false, "the storage node (2 host, 4/1 user, 5 password)"}, options, key});
        add("qxlbackupctl", {{"restore", "brings the VM of a backup back, as the backup holds it"}},
            {{"1979", true, "\"<vm id>@<backup id>\""}, {"1866", false, "the restored VM's id"},
             {"1649", false, "the storage node"}, {"1652", false, "the VM's node"}, options, key});
        // The stages of transfers between agents: a transfer's control sends
        // them, within the transfer, each with the transfer frame's elements
        // (QXLHaulOperator.h): its parameters, its id, and a login token.
        const CommandArgument stageOptions{"1260", true, "the transfer's parameters"};
        const char* const stage = "a stage of a transfer between agents, sent by its control";
        // Takes the stage's own arguments by value and appends the three transfer arguments after
        // them. Only haul_token sets the secret field, which argumentPath honours for a listed
        // first step.
        const auto staged = [](Args args) {
            args.push_back({"haul_params", false, "the transfer's parameters, for its first stage"});
            args.push_back({"haul_transfer", false, "the transfer's id"});
            args.push_back({"haul_token", false, "a login token of this node", 400, true});
            return args;
        };
        add("qxp_migrate_serializer", {{"migrateVm2Vm", stage}}, staged({stageOptions}));
        // Stages that read only the transfer arguments.
        add("qxp_migrate_deserializer", {{"getPort", stage}, {"getSession", stage}}, staged({}));
        add("qxp_backup_serializer", {{"backup", stage}}, staged({stageOptions}));
        add("qxp_backup_serializer", {{"get_metadata", stage}}, staged({}));
        add("qxp_backup_deserializer",
            {{"getPort", stage}, {"getSession", stage}, {"get_backup_type", stage}, {"cleanup_old_backups", stage}},
            staged({}));
        add("qxp_backup_deserializer", {{"put_metadata", stage}},
            staged({{"1134", false, "the backup's metadata at 1134/1307"}}));
        add("qxp_restore_serializer", {{"getPort", stage}, {"getSession", stage}}, staged({}));
        add("qxp_restore_deserializer", {{"restore", stage}}, staged({stageOptions}));
        // The host's console service.
        add("service_hub", {{"start_vm_console", "starts the VM's console; answers its VNC address (2313)"}}, {EID});
        // The local map initialises the static table; the lambda never runs again.
        return t;
    }();
    return table;
}

// The pointer refers into the static table and stays valid for the process; null for an unknown
// pair.
const Command* findCommand(const std::string& op, const std::string& command) {
    const auto& table = commandTable();
    const auto it = table.find({op, command});
    return it == table.end() ? nullptr : &it->second;
}

// The edit distance of two names, a swap of neighbours counting one.
size_t distance(const std::string& a, const std::string& b) {
    // Optimal string alignment distance: d[i][j] is the cost of turning the first i characters of
    // a into the first j of b, with the first row and column counting pure insertions or
    // deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // An adjacent swap costs 1 rather than 2: "strat" to "start" is 1, where plain edit
            // distance gives 2.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The name among names nearest to given, when it is close enough to be the
// one meant (one edit in a short name, two or three in a longer one); "".
std::string nearest(const std::string& given, const std::vector<std::string>& names) {
    // Longer input gets no suggestion, which also bounds the quadratic table distance builds.
    if (given.size() > 64)
        return std::string();
    // Under 5 characters one edit is allowed, under 10 two, else three: "strat" (5) may be 2 edits
    // from the name meant.
    const size_t limit = given.size() < 5 ? 1 : given.size() < 10 ? 2 : 3;
    std::string best;
    // Starting one past the limit lets only names within it win; the strict comparison keeps the
    // first of equally near names in the order given, and no near name leaves best empty.
    size_t bestDistance = limit + 1;
    for (const std::string& name : names) {
        const size_t d = distance(given, name);
        if (d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace

const std::vector<CommandArgument>* commandArguments(const std::string& op, const std::string& command) {
    const Command* found = findCommand(op, command);
    // Null for a pair the table lacks; otherwise a pointer into the static table.
    return found ? &found->args : nullptr;
}

const char* commandAbout(const std::string& op, const std::string& command) {
    const Command* found = findCommand(op, command);
    return found ? found->about : nullptr;
}

// A full scan of the table; commands come out sorted by name, as the map orders its keys, and an
// unknown operator gives an empty list.
std::vector<std::string> operatorCommands(const std::string& op) {
    std::vector<std::string> commands;
    for (const auto& entry : commandTable()) {
        if (entry.first.first == op)
            commands.push_back(entry.first.second);
    }
    return commands;
}

std::string argumentName(const std::string& path) {
    const std::vector<std::string> steps = splitPath(path);
    std::vector<int> ids;
    // Numbers build an id path; a non-number is returned as it stands when it is the last step (an
    // argument written as a name, such as "key") and gives an empty name anywhere else. "1624/3/1"
    // gives "status", "x/1" gives "".
    for (size_t i = 0; i < steps.size(); ++i) {
        int id = 0;
        if (!QXL::strToInt(steps[i], id))
            return i + 1 == steps.size() ? steps[i] : std::string();
        ids.push_back(id);
    }
    const char* name = elementName(ids);
    // Empty when the ids lead to no name.
    return name ? name : std::string();
}

bool secretName(const std::string& name) {
    // A case-insensitive substring test comes first: a name containing password, passwd or
    // passphrase is secret, "SharePassword" and "passwords" alike.
    std::string lower;
    for (const char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : {"password", "passwd", "passphrase"})
        if (lower.find(part) != std::string::npos)
            return true;
    // Words: runs of letters, a capital starting a new one ("apiKey", "share_secret").
    static const std::set<std::string> secrets = {"pwd", "secret", "secrets", "token", "tokens", "credential",
                                                  "credentials"};
    // words starts with one empty word, and the loop runs one past the end with c = 0 so the last
    // word is closed like any other. "apiKey" splits as api, key; "HTTPKey" stays one word, as
    // only a lower letter followed by a capital starts a new one.
    std::vector<std::string> words(1);
    for (size_t i = 0; i <= name.size(); ++i) {
        const unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
        const bool newWord = std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
        if ((!std::isalpha(c) || newWord) && !words.back().empty())
            words.emplace_back();
        if (std::isalpha(c))
            words.back() += static_cast<char>(std::tolower(c));
    }
    // The walk always ends on an empty word; dropping it keeps words.size() a true count for the
    // final check, and a name with no letters ends with no words.
    if (words.back().empty())
        words.pop_back();
    // "api_key" is two words with key, so secret; "key" alone, "public_key" and "keyboard" (one
    // word, not key) are not.
    bool key = false, publicKey = false;
    for (const std::string& word : words) {
        if (secrets.count(word) != 0)
            return true;
        key = key || word == "key" || word == "keys";
        publicKey = publicKey || word == "public";
    }
    // A key with another word ("api_key", "privateKey"); a bare "key" names
    // a setting or a kind, and a public key is none.
    return key && words.size() > 1 && !publicKey;
}

bool secretElement(const std::vector<int>& path, const std::string& name) {
    // An empty path names no element. A last id of 0 marks a step that stayed a name, so only the
    // name's words decide.
    if (path.empty())
        return false;
    if (path.back() == 0)
        return secretName(name);
    const int id = path.back();
    const int parent = path.size() >= 2 ? path[path.size() - 2] : 0;
    // The place comes from the ancestors. {1652, 5}: 1652 leads Message to Unknown, so the default
    // branch sees parent 1652 and id 5 and answers true; {1185, ID_VNC_PASSWORD} is in a
    // configuration and hits the second case.
    switch (placeOf(path)) {
        case Place::Message:
            return id == 1032 || id == 1591;
        case Place::Configuration:
            return id == QXPEnvConfig::ID_VNC_PASSWORD || id == QXPEnvConfig::ID_START_USER_PASSWORD;
        default:
            // A node's password (the source and destination of transfers),
            // and the configuration inside a template record.
            return (path.size() == 2 && (parent == 1649 || parent == 1652) && id == 5) ||
                   (parent == 1872 &&
                    (id == QXPEnvConfig::ID_VNC_PASSWORD || id == QXPEnvConfig::ID_START_USER_PASSWORD));
    }
}

bool secretInBase64(const std::string& op, const std::string& command, const std::vector<int>& path) {
    // Only a top-level 1032, for every command but install_os, and a 5 directly under 1649 or 1652
    // are taken as Base64; any other secret is read as it is.
    if (path == std::vector<int>{1032})
        return !(op == "qxpenvm" && command == "install_os");  // a guest's password, read as it is
    return path.size() == 2 && (path[0] == 1649 || path[0] == 1652) && path[1] == 5;
}

bool passwordInAddress(const std::string& value) {
    // Looks for credentials in the authority, the text between "://" and the first /, \, ? or #.
    const auto holdsOne = [](const std::string& text) {
        const size_t scheme = text.find("://");
        // No "://", or one at the very start with no scheme before it, is not an address.
        if (scheme == std::string::npos || scheme == 0)
            return false;
        const size_t start = scheme + 3;
        size_t end = text.find_first_of("/\\?#", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string authority = text.substr(start, end - start);
        const size_t at = authority.rfind('@');
        if (at != std::string::npos)
            return authority.find(':') < at;  // user:password@host
        // No user part before the first separator: a password holding one
        // ("user:pa/ss@host") leaves "user:pa", which is no host and port.
        if (authority.empty() || authority[0] == '[' || text.find('@', end) == std::string::npos)
            return false;
        const size_t colon = authority.find(':');
        return colon != std::string::npos &&
               authority.find_first_not_of("0123456789", colon + 1) != std::string::npos;
    };
    if (holdsOne(value))
        return true;
    // A value that travels Base64-encoded (check_share's address).
    std::string decoded;
    // The second try needs at least 8 characters and a decoding that base64Decode reports as done,
    // then applies the same test to the decoded text.
    return value.size() >= 8 && QXL::base64Decode(value, decoded) && holdsOne(decoded);
}

std::string nearestName(const std::string& given, const std::vector<std::string>& names) {
    // Public form of nearest, with its same length limits.
    return nearest(given, names);
}

std::vector<std::string> knownOperators() {
    // The map orders keys by operator first, so one operator's entries are adjacent and comparing
    // with the last pushed name drops repeats; the list comes out sorted.
    std::vector<std::string> ops;
    for (const auto& entry : commandTable())
        if (ops.empty() || ops.back() != entry.first.first)
            ops.push_back(entry.first.first);
    return ops;
}

// Converts a slash path, each step a name or a number, into the numeric path to send and flags
// whether its value is secret. A refusal returns at once, sent holding only the steps before the
// refused one.
ArgumentPath argumentPath(const std::string& op, const std::string& command, const std::string& path) {
    const Args* args = commandArguments(op, command);
    ArgumentPath result;
    // An unknown command is not refused here: with no argument list its first step passes as
    // given.
    result.known = args != nullptr;
    std::vector<int> ids;  // the numbered steps so far
    bool named = false;    // a step stayed a name: nothing below it has a number
    bool secretNamed = false;  // a step's name is a secret's (one the command's list names aside)
    std::string givenSoFar;  // the steps before this one, as given
    for (const std::string& given : splitPath(path)) {
        std::string step = given;
        int id = 0;
        // A number is an id only while no earlier step stayed a name; after one did, strToInt is
        // not tried and each later step is carried as given, checked only by secretName.
        if (!named && !QXL::strToInt(step, id)) {
            // The first step as the command's own arguments name theirs, a
            // later one as the vocabulary names the element in its place.
            std::vector<std::string> known;  // the names the place has
            bool described = true;
            if (ids.empty()) {
                for (const CommandArgument& arg : args ? *args : Args()) {
                    const std::string name = argumentName(arg.path);
                    int argId = 0;
                    // A first step matches a numbered argument through the name argumentName finds
                    // for its path, taking that number; a named argument such as "key" matches
                    // itself but keeps id 0.
                    if (name == step && QXL::strToInt(arg.path, argId))
                        id = argId;
                    if (!name.empty())
                        known.push_back(name);
                }
                // Only a known command's list restricts the first step.
                described = args != nullptr;
            } else {
                std::vector<int> below = ids;
                below.push_back(0);
                // A later step is looked up in the place below the ids so far; a place with no
                // table accepts any name.
                const Names* names = namesOf(placeOf(below));
                described = names != nullptr;
                for (const auto& entry : names ? *names : Names())
                    known.push_back(entry.second);
                // 0 when the place lacks the name or the name is ambiguous; the step then stays a
                // name.
                id = elementId(ids, step);
            }
            // Refuses a name missing from a described place and suggests the nearest known one. An
            // ambiguous name is in known, so it passes and stays a name.
            if (described && std::find(known.begin(), known.end(), step) == known.end()) {
                // The message quotes the steps as the user wrote them, passed through
                // QXL::shownText.
                result.refusal = "no argument '" + QXL::shownText(givenSoFar + step) + "' for " +
                                 QXL::shownText(op) + " " + QXL::shownText(command) + " (see --help)";
                const std::string near = nearest(step, known);
                if (!near.empty())
                    result.refusal += ": did you mean '" + QXL::shownText(givenSoFar + near) + "'?";
                return result;
            }
            // A positive id replaces the name in what is sent; otherwise the name is sent as it is
            // and every later step stays a name.
            if (id > 0)
                step = std::to_string(id);
            else
                named = true;
            // A name the command's own list gives is what the list says
            // (qxlbackupctl's "key" names a kind of backup, not a secret; a
            // stage's "haul_token" is one).
            const bool listed = ids.empty() && described;
            // listed holds only for the first step of a known command.
            bool listedSecret = false;
            for (const CommandArgument& arg : listed ? *args : Args())
                listedSecret = listedSecret || (arg.secret && step == arg.path);
            // secretNamed never resets, so one secret step marks the whole path. A listed name
            // counts only through its secret field; an unlisted name with no id is judged by its
            // words.
            secretNamed = secretNamed || listedSecret || (id == 0 && !listed && secretName(step));
        } else if (named) {
            secretNamed = secretNamed || secretName(step);
        }
        // Worked example, "1624/status/transition": 1624 is a number; "status" under {1624} is 3
        // in recordNames; "transition" under {1624, 3} is 2 in statusNames; sent becomes
        // "1624/3/2".
        result.sent += (ids.empty() ? "" : "/") + step;
        // Keeps each step as written, so a refusal quotes "1624/stauts" and suggests
        // "1624/status".
        givenSoFar += given + "/";
        // A step that stayed a name is pushed as 0, which secretElement reads as a name.
        ids.push_back(id);
    }
    // splitPath yields at least one step, so ids is never empty here. A last step that stayed a
    // name has id 0 and relies on secretNamed alone; a numbered one is also checked by
    // secretElement.
    result.secret = secretNamed || (ids.back() != 0 && secretElement(ids));
    return result;
}

}  // namespace QXP
