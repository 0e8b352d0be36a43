/*
 * Reports the host's system figures, mounted disks, network setup, date and time zones, read from
 * kernel calls and system files. The date is simulated: setDate keeps an offset to the host clock
 * and a zone in process-wide state that getDate applies, and the host clock itself is never
 * changed. reboot only counts and logs requests, and rebootRequests returns that count. The shared
 * state is held in atomics, and the zone is guarded by its own mutex.
 */
#include <QXL/QXLComputerMLocal.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace QXL {

namespace {

// The simulated clock: what setDate asked for, as an offset to the host clock.
std::atomic<long long> g_dateOffset{0};
std::mutex g_zoneMutex;
std::string g_zone;  // empty: the host's
// The number of reboot calls in this process, read by rebootRequests.
std::atomic<int> g_reboots{0};

std::string trim(const std::string& text)
{
    // Double quotes are trimmed along with whitespace, so a line such as PRETTY_NAME="abc" yields
    // abc.
    const char* blanks = " \t\r\n\"";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The value of the first "key: value" (or key=value) line whose key is key.
std::string fileValue(const char* path, const std::string& key, char separator)
{
    // The first matching line wins, and a missing file or key gives an empty string. In
    // /proc/cpuinfo, which repeats keys per processor, this means the first processor's value.
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        size_t at = line.find(separator);
        if (at != std::string::npos && trim(line.substr(0, at)) == key)
            return trim(line.substr(at + 1));
    }
    return std::string();
}

std::string hostName()
{
    char name[256] = {0};
    // The zeroed buffer and the size minus one keep a terminating NUL even if the name is cut
    // short.
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}

std::string hostZone()
{
    // A leading ':' in TZ is dropped, e.g. ":Europe/Paris" gives "Europe/Paris". An empty TZ falls
    // through to /etc/timezone and then to "UTC".
    if (const char* tz = std::getenv("TZ"))
        if (*tz)
            return *tz == ':' ? tz + 1 : tz;
    std::ifstream file("/etc/timezone");
    std::string zone;
    if (std::getline(file, zone) && !trim(zone).empty())
        return trim(zone);
    return "UTC";
}

// UTC and the zones of the system's time-zone data (its table: code,
// position, name, comment).
std::vector<QXLTimeZone> hostZones()
{
    std::vector<QXLTimeZone> zones;
    QXLTimeZone utc;
    utc.name = "UTC";
    utc.description = "Coordinated Universal Time";
    zones.push_back(utc);
    std::ifstream table("/usr/share/zoneinfo/zone1970.tab");
    std::string line;
    while (std::getline(table, line)) {
        // Comment lines, blank lines and lines with fewer than three tab-separated columns are
        // skipped. The comment column is optional.
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream columns(line);
        std::string field;
        while (std::getline(columns, field, '\t'))
            fields.push_back(field);
        if (fields.size() < 3)
            continue;
        QXLTimeZone zone;
        zone.name = fields[2];
        zone.description = fields.size() > 3 ? fields[3] : std::string();
        zones.push_back(zone);
    }
    return zones;
}

// The zones a date may be set in: those hostZones lists and the host's own.
bool isKnownZone(const std::string& name)
{
    // Both the zone table and the host zone are read again on every call.
    if (name == hostZone())
        return true;
    for (const QXLTimeZone& zone : hostZones())
        if (zone.name == name)
            return true;
    return false;
}

}  // namespace

QXLComputerMLocal::QXLComputerMLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLComputerM>(access)
{
}

int QXLComputerMLocal::getSystem(QXLSystemInfo* info)
{
    QXL_CHECK("QXL", info != nullptr);
    struct utsname names;
    if (uname(&names) != 0) {
        setErrorMessage("%s", std::strerror(errno));
        return -7;
    }
    info->architecture = names.machine;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) {
        setErrorMessage("The number of processors is unknown");
        return -4;
    }
    info->cpuCount = static_cast<uint32_t>(cpus);
    info->cpuVendor = fileValue("/proc/cpuinfo", "vendor_id", ':');
    info->cpuModel = fileValue("/proc/cpuinfo", "model name", ':');
    // atof gives 0 when the key is missing, and the MHz figure is cut to a whole number.
    info->cpuSpeed = static_cast<uint32_t>(std::atof(fileValue("/proc/cpuinfo", "cpu MHz", ':').c_str()));

    struct sysinfo figures;
    if (sysinfo(&figures) != 0) {
        setErrorMessage("%s", std::strerror(errno));
        return -3;
    }
    // A mem_unit of 0 is taken as 1, so the byte counts are never zeroed.
    long long unit = figures.mem_unit ? figures.mem_unit : 1;
    info->memory.total = static_cast<long long>(figures.totalram) * unit;
    info->memory.free = static_cast<long long>(figures.freeram) * unit;
    info->memory.used = info->memory.total - info->memory.free;
    info->uptime = static_cast<uint32_t>(figures.uptime);

    struct statvfs root;
    if (statvfs("/", &root) == 0) {
        // free counts only the blocks available to unprivileged users (f_bavail), while used is
        // total minus all free blocks (f_bfree). If statvfs fails, disk keeps the values it
        // already had.
        info->disk.total = static_cast<long long>(root.f_blocks) * root.f_frsize;
        info->disk.free = static_cast<long long>(root.f_bavail) * root.f_frsize;
        info->disk.used = info->disk.total - static_cast<long long>(root.f_bfree) * root.f_frsize;
    }
    info->hostName = hostName();
    info->os.platform.set(names.sysname);
    std::string pretty = fileValue("/etc/os-release", "PRETTY_NAME", '=');
    info->os.name.set(pretty.empty() ? std::string(names.sysname) : pretty);
    info->os.version.set(names.release);
    return 0;
}

int QXLComputerMLocal::getDisk(std::vector<QXLDisk>* disks)
{
    QXL_CHECK("QXL", disks != nullptr);
    std::ifstream mounts("/proc/mounts");
    if (!mounts) {
        setErrorMessage("Can't read the mounted file systems");
        return -2;
    }
    // One disk holding the partitions of block devices, each with its mounts.
    std::map<std::string, QXLDiskPartition> partitions;
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, fileSystem;
        // Only devices under /dev/ are kept, which drops pseudo file systems.
        if (!(fields >> device >> mountPoint >> fileSystem) || device.compare(0, 5, "/dev/") != 0)
            continue;
        // A device mounted at several points becomes one partition. Its file system and size come
        // from its first mount, and every mount point is added.
        QXLDiskPartition& partition = partitions[device];
        if (partition.name.empty()) {
            partition.name = device;
            partition.fileSystem = fileSystem;
            struct statvfs figures;
            if (statvfs(mountPoint.c_str(), &figures) == 0)
                partition.size = std::to_string(static_cast<unsigned long long>(figures.f_blocks) * figures.f_frsize);
        }
        partition.mountPoints.push_back(mountPoint);
    }
    QXLDisk disk;
    for (std::pair<const std::string, QXLDiskPartition>& entry : partitions)
        disk.partitions.push_back(entry.second);
    // The output is replaced only after /proc/mounts has been read. It always holds exactly one
    // disk, with the partitions ordered by device name.
    disks->clear();
    disks->push_back(disk);
    return 0;
}

int QXLComputerMLocal::getNetwork(QXLNetwork* network)
{
    QXL_CHECK("QXL", network != nullptr);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        setErrorMessage("%s", std::strerror(errno));
        return -5;
    }
    std::map<std::string, QXLNetInterface> interfaces;
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // The interface entry is created before the address check, so an interface with no address
        // is still reported.
        QXLNetInterface& interface = interfaces[entry->ifa_name];
        interface.name = entry->ifa_name;
        if (!entry->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {0};
        const void* address = nullptr;
        // Only IPv4 and IPv6 addresses are converted; other families add no address.
        if (entry->ifa_addr->sa_family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        else if (entry->ifa_addr->sa_family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (address && inet_ntop(entry->ifa_addr->sa_family, address, text, sizeof(text)))
            interface.addresses.push_back(text);
    }
    freeifaddrs(list);

    QXLNetwork result;
    for (std::pair<const std::string, QXLNetInterface>& entry : interfaces)
        result.interfaces.push_back(entry.second);
    result.hostName = hostName();
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    while (std::getline(resolv, line)) {
        std::istringstream fields(line);
        std::string key, value;
        if (fields >> key >> value && key == "nameserver")
            result.nameServers.insert(value);
    }
    // The default route: destination 0, gateway in network byte order (hex).
    std::ifstream routes("/proc/net/route");
    // The first line of /proc/net/route is a header and is skipped.
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        if (fields >> name >> destination >> gateway && destination == "00000000") {
            struct in_addr address;
            // The hex text parsed as a number is used as s_addr directly. On a little-endian host,
            // "0101A8C0" becomes 192.168.1.1.
            address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
            char text[INET_ADDRSTRLEN] = {0};
            if (inet_ntop(AF_INET, &address, text, sizeof(text)))
                result.gateway = text;
            break;
        }
    }
    *network = result;
    return 0;
}

int QXLComputerMLocal::getDate(QXLDate* date)
{
    QXL_CHECK("QXL", date != nullptr);
    time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        setErrorMessage("The host clock cannot be read");
        return -34;
    }
    // The host time plus the offset from setDate. For example, if setDate turned now 1000 into
    // 1600, a call at host time 1010 reports 1610.
    date->time = static_cast<int>(now + g_dateOffset.load());
    std::lock_guard<std::mutex> guard(g_zoneMutex);
    date->timeZone = g_zone.empty() ? hostZone() : g_zone;
    return 0;
}

int QXLComputerMLocal::setDate(const QXLDate& date)
{
    time_t now = std::time(nullptr);
    // Negative times are refused, and so is an unreadable host clock.
    if (now == static_cast<time_t>(-1) || date.time < 0) {
        setErrorMessage("The date %d cannot be set", date.time);
        return -33;
    }
    // A time zone is one getZonesInfo lists, or the host's own; any other
    // text is refused before anything is set, quoted by its prefix.
    if (!date.timeZone.empty() && !isKnownZone(date.timeZone)) {
        setErrorMessage("The time zone %s is none of the host's time zones (get_zones_info lists them)",
                        quoted(date.timeZone).c_str());
        return -33;
    }
    // The offset is stored as requested minus now, so later readings follow the host clock.
    g_dateOffset = static_cast<long long>(date.time) - static_cast<long long>(now);
    std::lock_guard<std::mutex> guard(g_zoneMutex);
    // An empty zone leaves the previously set zone in place.
    if (!date.timeZone.empty())
        g_zone = date.timeZone;
    QXL_LOG("QXL").put(LOG_INFO, "The reported date was set to %d (the host clock is not changed)", date.time);
    return 0;
}

int QXLComputerMLocal::getZonesInfo(std::vector<QXLTimeZone>* zones)
{
    QXL_CHECK("QXL", zones != nullptr);
    *zones = hostZones();
    return 0;
}

int QXLComputerMLocal::reboot(bool force)
{
    // Only counted and logged; the host is never rebooted, and force changes nothing but the log
    // line.
    ++g_reboots;
    QXL_LOG("QXL").put(LOG_WARNING, "A reboot of the host was requested (force %d); this agent does not reboot it",
                       force ? 1 : 0);
    return 0;
}

int QXLComputerMLocal::rebootRequests()
{
    return g_reboots.load();
}

}  // namespace QXL
