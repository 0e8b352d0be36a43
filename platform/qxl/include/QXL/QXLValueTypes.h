// Value types of the framework's records, each with the Writer and Reader that
// carry it in a message. Inside a record's element its fields are child
// elements numbered from 1 in the order of the fields below (docs/messages.md).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QXL/QXLGUID.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLProperty.h>

namespace QXL {

// Reading and writing of optional fields inside a record's element: an absent
// element leaves the property not given.
namespace Internal {
template <class T>
int putOptional(QXLMessageIterator& it, const QXLOptionalProperty<T>& p, int id) {
    if (!p.isSpecified()) {
        it.removeChildren(id);
        return 0;
    }
    return it.putObj(p.get(), id);
}
template <class T>
int getOptional(const QXLMessageIterator& it, QXLOptionalProperty<T>& p, int id) {
    if (it.checkChild(id) != 0) {
        p.reset();
        return 0;
    }
    T value;
    if (it.getObj(value, id) != 0)
        return -1;
    p.set(value);
    return 0;
}
// Every item of a container as one child element with the id.
template <class C>
int putItems(QXLMessageIterator& it, const C& items, int id) {
    it.removeChildren(id);
    return it.putObject(items, QXLWriterList(typename QXLDefaultWriter<typename C::value_type>::type(), id), 0);
}
template <class T>
int getItems(const QXLMessageIterator& it, std::vector<T>& items, int id) {
    std::vector<T> read;
    if (it.getObject(read, QXLReaderList(typename QXLDefaultReader<T>::type(), id, 0), 0) != 0)
        return -1;
    items.swap(read);
    return 0;
}
template <class T, class Cmp>
int getItems(const QXLMessageIterator& it, std::set<T, Cmp>& items, int id) {
    std::set<T, Cmp> read;
    if (it.getObject(read, QXLReaderSet(typename QXLDefaultReader<T>::type(), id, 0), 0) != 0)
        return -1;
    items.swap(read);
    return 0;
}
}  // namespace Internal

// A deleter that does nothing, for shared pointers to objects owned elsewhere.
struct deleter_fake {
    template <class T>
    void operator()(T*) const {}
};

namespace Internal {
// A counted run of characters.
struct CharArray {
    const char* data = nullptr;
    size_t length = 0;
    bool empty() const { return length == 0; }
};
}  // namespace Internal

// One IP address with its mask (which may be empty).
class QXLIPAddress {
public:
    std::string address;
    std::string mask;

    QXLIPAddress() = default;
    QXLIPAddress(const std::string& address_, const std::string& mask_) : address(address_), mask(mask_) {}

    friend bool operator==(const QXLIPAddress& a, const QXLIPAddress& b) {
        return a.address == b.address && a.mask == b.mask;
    }
    friend bool operator!=(const QXLIPAddress& a, const QXLIPAddress& b) { return !(a == b); }

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLIPAddress& v) const {
            if (it.putValue(v.address, 1) != 0)
                return -1;
            if (!v.mask.empty())
                return it.putValue(v.mask, 2);
            return 0;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLIPAddress& v) const {
            if (it.getValue(v.address, 1) != 0)
                return -1;
            if (it.getValue(v.mask, 2) != 0)
                v.mask.clear();
            return 0;
        }
    };
};
typedef std::vector<QXLIPAddress> QXLIPAddressList;

// One network-rate entry of a VM: the rate class and the rate.
class QXLInterfaceRate {
public:
    unsigned classId = 0;
    long long rate = 0;

    QXLInterfaceRate() = default;
    QXLInterfaceRate(unsigned classId_, long long rate_) : classId(classId_), rate(rate_) {}

    friend bool operator==(const QXLInterfaceRate& a, const QXLInterfaceRate& b) {
        return a.classId == b.classId && a.rate == b.rate;
    }

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLInterfaceRate& v) const {
            return it.putValue(v.classId, 1) == 0 && it.putValue(v.rate, 2) == 0 ? 0 : -1;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLInterfaceRate& v) const {
            return it.getValue(v.classId, 1) == 0 && it.getValue(v.rate, 2) == 0 ? 0 : -1;
        }
    };
};
typedef std::vector<QXLInterfaceRate> QXLInterfaceRateList;

// An operating system: platform (the OS type), name, version and a fourth text.
class QXLOS {
public:
    QXLOptionalProperty<std::string> platform;
    QXLOptionalProperty<std::string> name;
    QXLOptionalProperty<std::string> version;
    QXLOptionalProperty<std::string> extra;

    QXLOS() = default;
    // Each non-null text is given; a null one stays not given.
    QXLOS(const char* platform_, const char* name_, const char* version_, const char* extra_) {
        if (platform_ != nullptr)
            platform = std::string(platform_);
        if (name_ != nullptr)
            name = std::string(name_);
        if (version_ != nullptr)
            version = std::string(version_);
        if (extra_ != nullptr)
            extra = std::string(extra_);
    }

    friend bool operator==(const QXLOS& a, const QXLOS& b) {
        return a.platform == b.platform && a.name == b.name && a.version == b.version && a.extra == b.extra;
    }

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLOS& v) const {
            Internal::putOptional(it, v.platform, 1);
            Internal::putOptional(it, v.name, 2);
            Internal::putOptional(it, v.version, 3);
            return Internal::putOptional(it, v.extra, 4);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLOS& v) const {
            return Internal::getOptional(it, v.platform, 1) == 0 && Internal::getOptional(it, v.name, 2) == 0 &&
                           Internal::getOptional(it, v.version, 3) == 0 && Internal::getOptional(it, v.extra, 4) == 0
                       ? 0
                       : -1;
        }
    };
};

// One quality-of-service entry: ordered by id alone, so a set holds one per id.
class QXLQoS {
public:
    std::string id;
    QXLOptionalProperty<long long> soft;
    long long hard = 0;

    QXLQoS() = default;
    explicit QXLQoS(const std::string& id_) : id(id_) {}

    friend bool operator<(const QXLQoS& a, const QXLQoS& b) { return a.id < b.id; }

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLQoS& v) const {
            it.putValue(v.id, 1);
            Internal::putOptional(it, v.soft, 2);
            return it.putValue(v.hard, 3);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLQoS& v) const {
            return it.getValue(v.id, 1) == 0 && Internal::getOptional(it, v.soft, 2) == 0 &&
                           it.getValue(v.hard, 3) == 0
                       ? 0
                       : -1;
        }
    };
};

// The status of an environment: state and transition, ordered state first.
class QXLEnvStatus {
public:
    enum { RUNNING = 6 };

    int state = 0;
    int transition = 0;

    QXLEnvStatus() = default;
    QXLEnvStatus(int state_, int transition_) : state(state_), transition(transition_) {}

    bool isRunning() const { return state == RUNNING; }

    friend bool operator<(const QXLEnvStatus& a, const QXLEnvStatus& b) {
        return a.state != b.state ? a.state < b.state : a.transition < b.transition;
    }
    friend bool operator==(const QXLEnvStatus& a, const QXLEnvStatus& b) {
        return a.state == b.state && a.transition == b.transition;
    }
    friend bool operator!=(const QXLEnvStatus& a, const QXLEnvStatus& b) { return !(a == b); }

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLEnvStatus& v) const {
            return it.putValue(v.state, 1) == 0 && it.putValue(v.transition, 2) == 0 ? 0 : -1;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnvStatus& v) const {
            return it.getValue(v.state, 1) == 0 && it.getValue(v.transition, 2) == 0 ? 0 : -1;
        }
    };
};

// Usage figures of a host: memory and disk, total and used.
class QXLUsageStats {
public:
    long long total = 0;
    long long used = 0;
    long long free = 0;
    long long reserved = 0;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLUsageStats& v) const {
            it.putValue(v.total, 1);
            it.putValue(v.used, 2);
            it.putValue(v.free, 3);
            return it.putValue(v.reserved, 4);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLUsageStats& v) const {
            return it.getValue(v.total, 1) == 0 && it.getValue(v.used, 2) == 0 && it.getValue(v.free, 3) == 0 &&
                           it.getValue(v.reserved, 4) == 0
                       ? 0
                       : -1;
        }
    };
};

// A description of the host.
class QXLSystemInfo {
public:
    std::string architecture;
    QXLOS os;
    uint32_t cpuSpeed = 0;
    std::string hostName;
    uint32_t cpuCount = 0;
    uint32_t cpuCores = 0;
    uint32_t cpuThreads = 0;
    uint32_t cpuSockets = 0;
    std::string cpuVendor;
    std::string cpuModel;
    uint32_t uptime = 0;
    QXLUsageStats memory;
    QXLUsageStats disk;
    std::vector<std::pair<std::string, std::string>> attributes;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLSystemInfo& v) const {
            it.putValue(v.architecture, 1);
            it.putObj(v.os, 2);
            it.putValue(v.cpuSpeed, 3);
            it.putValue(v.hostName, 4);
            it.putValue(v.cpuCount, 5);
            it.putValue(v.cpuCores, 6);
            it.putValue(v.cpuThreads, 7);
            it.putValue(v.cpuSockets, 8);
            it.putValue(v.cpuVendor, 9);
            it.putValue(v.cpuModel, 10);
            it.putValue(v.uptime, 11);
            it.putObj(v.memory, 12);
            it.putObj(v.disk, 13);
            for (const auto& a : v.attributes) {
                it.addChild(14);
                it.putValue(a.first, 1);
                it.putValue(a.second, 2);
                it.leaveChild();
            }
            return 0;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLSystemInfo& v) const {
            if (it.getValue(v.architecture, 1) != 0 || it.getObj(v.os, 2) != 0)
                return -1;
            it.getValue(v.cpuSpeed, 3);
            it.getValue(v.hostName, 4);
            it.getValue(v.cpuCount, 5);
            it.getValue(v.cpuCores, 6);
            it.getValue(v.cpuThreads, 7);
            it.getValue(v.cpuSockets, 8);
            it.getValue(v.cpuVendor, 9);
            it.getValue(v.cpuModel, 10);
            it.getValue(v.uptime, 11);
            it.getObj(v.memory, 12);
            it.getObj(v.disk, 13);
            v.attributes.clear();
            if (it.enterFirstChild(14) == 0) {
                do {
                    std::pair<std::string, std::string> a;
                    it.getValue(a.first, 1);
                    it.getValue(a.second, 2);
                    v.attributes.push_back(a);
                } while (it.enterNextSibling(14) == 0);
                it.leaveChild();
            }
            return 0;
        }
    };
};

// One process: its id and its columns by name.
class QXLProcessInfo {
public:
    int32_t pid = 0;
    std::map<std::string, std::string> columns;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLProcessInfo& v) const {
            it.putValue(static_cast<int>(v.pid), 1);
            for (const auto& c : v.columns)
                it.putValue(c.second, c.first);
            return 0;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLProcessInfo& v) const {
            int pid = 0;
            if (it.getValue(pid, 1) != 0)
                return -1;
            v.pid = pid;
            v.columns.clear();
            if (it.enterFirstChild() != 0)
                return 0;
            do {
                std::string value;
                if (it.getID() == 0 && it.getValue(value, 0) == 0)
                    v.columns[it.getName()] = value;
            } while (it.enterNextSibling() == 0);
            it.leaveChild();
            return 0;
        }
    };
};

// The process list of a host or a VM, with its counters.
class QXLProcessList {
public:
    std::vector<QXLProcessInfo> processes;
    uint32_t counters[7] = {0, 0, 0, 0, 0, 0, 0};

    QXLProcessList() = default;

    // Written with the schema ids 292 / 138; each process is an element 1.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 138; }
        int operator()(QXLMessageIterator& it, const QXLProcessList& v) const {
            if (Internal::putItems(it, v.processes, 1) != 0)
                return -1;
            for (int i = 0; i < 7; ++i)
                it.putValue(v.counters[i], 2 + i);
            return 0;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLProcessList& v) const {
            if (Internal::getItems(it, v.processes, 1) != 0)
                return -1;
            for (int i = 0; i < 7; ++i)
                it.getValue(v.counters[i], 2 + i);
            return 0;
        }
    };
};

// Base of the records of a virtualisation technology's information.
class QXLVtInfo {
public:
    virtual ~QXLVtInfo() = default;
};

// Base of a virtualisation technology's settings: an optional text and id.
class QXLVtSettings {
public:
    virtual ~QXLVtSettings() = default;
    QXLOptionalProperty<std::string> text;
    QXLOptionalProperty<QXLGUID> id;
};

// A date as the host tells it: seconds since the epoch and the time-zone text.
class QXLDate {
public:
    int time = 0;
    std::string timeZone;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLDate& v) const {
            it.putValue(v.time, 1);
            return it.putValue(v.timeZone, 2);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLDate& v) const {
            if (it.getValue(v.time, 1) != 0)
                return -1;
            it.getValue(v.timeZone, 2);
            return 0;
        }
    };
};

// A time zone: its name and its description.
class QXLTimeZone {
public:
    std::string name;
    std::string description;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLTimeZone& v) const {
            it.putValue(v.name, 1);
            return it.putValue(v.description, 2);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLTimeZone& v) const {
            if (it.getValue(v.name, 1) != 0)
                return -1;
            it.getValue(v.description, 2);
            return 0;
        }
    };
};

// One partition of a host disk.
class QXLDiskPartition {
public:
    std::string name;
    std::string fileSystem;
    std::string size;
    std::vector<std::string> mountPoints;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLDiskPartition& v) const {
            it.putValue(v.name, 1);
            it.putValue(v.fileSystem, 2);
            it.putValue(v.size, 3);
            return Internal::putItems(it, v.mountPoints, 4);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLDiskPartition& v) const {
            if (it.getValue(v.name, 1) != 0)
                return -1;
            it.getValue(v.fileSystem, 2);
            it.getValue(v.size, 3);
            return Internal::getItems(it, v.mountPoints, 4);
        }
    };
};

// A host disk with its partitions.
class QXLDisk {
public:
    std::vector<QXLDiskPartition> partitions;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLDisk& v) const {
            return Internal::putItems(it, v.partitions, 1);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLDisk& v) const {
            return Internal::getItems(it, v.partitions, 1);
        }
    };
};

// One network interface of a host: its name and its addresses.
class QXLNetInterface {
public:
    std::string name;
    std::vector<std::string> addresses;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLNetInterface& v) const {
            it.putValue(v.name, 1);
            return Internal::putItems(it, v.addresses, 2);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLNetInterface& v) const {
            if (it.getValue(v.name, 1) != 0)
                return -1;
            return Internal::getItems(it, v.addresses, 2);
        }
    };
};

// The network settings of a host.
class QXLNetwork {
public:
    std::set<std::string> nameServers;
    std::string hostName;
    std::string gateway;
    std::vector<QXLNetInterface> interfaces;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLNetwork& v) const {
            Internal::putItems(it, v.nameServers, 1);
            it.putValue(v.hostName, 2);
            it.putValue(v.gateway, 3);
            return Internal::putItems(it, v.interfaces, 4);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLNetwork& v) const {
            if (Internal::getItems(it, v.nameServers, 1) != 0)
                return -1;
            it.getValue(v.hostName, 2);
            it.getValue(v.gateway, 3);
            return Internal::getItems(it, v.interfaces, 4);
        }
    };
};

// Where a VM's remote console listens: host, port, password.
class QXLVncConnectionInfo {
public:
    std::string host;
    QXLOptionalProperty<int> port;
    QXLOptionalProperty<std::string> password;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLVncConnectionInfo& v) const {
            it.putValue(v.host, 1);
            Internal::putOptional(it, v.port, 2);
            if (v.password.isSpecified())
                return it.putValueBase64(v.password.get(), 3);
            it.removeChildren(3);
            return 0;
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLVncConnectionInfo& v) const {
            if (it.getValue(v.host, 1) != 0 || Internal::getOptional(it, v.port, 2) != 0)
                return -1;
            std::string password;
            if (it.checkChild(3) != 0)
                v.password.reset();
            else if (it.getValueBase64(password, 3) == 0)
                v.password = password;
            else
                return -1;
            return 0;
        }
    };
};

// The connection class of a plain TCP socket, as connection records name it.
class QXLSocketPipePrototype {
public:
    static const char* getClassName() { return "TCP"; }
};

// The answer of the console request: the connection of a VM's console and its
// screen. The screen is written at 2 (width) and 3 (height) unless both are 0
// (no screen known), 4 (bits per pixel, optional), and the connection's class
// at 5 (optional); a reader keeps the screen and class values it holds when
// the message has none, so an answer that tells only the connection leaves a
// screen read before in place.
class QXLVncConsoleInfo {
public:
    QXLVncConnectionInfo connection;
    int screenWidth = 0;
    int screenHeight = 0;
    QXLOptionalProperty<int> screenDepth;
    // The connection's class (QXLSocketPipePrototype::getClassName()), given
    // when the console is reached at connection.host.
    QXLOptionalProperty<std::string> connectionClass;

    // Written with the schema ids 292 / 391.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 391; }
        int operator()(QXLMessageIterator& it, const QXLVncConsoleInfo& v) const {
            if (it.putObj(v.connection, 1) != 0)
                return -1;
            if (v.screenWidth == 0 && v.screenHeight == 0) {
                it.removeChildren(2);
                it.removeChildren(3);
            } else if (it.putValue(v.screenWidth, 2) != 0 || it.putValue(v.screenHeight, 3) != 0) {
                return -1;
            }
            if (Internal::putOptional(it, v.screenDepth, 4) != 0)
                return -1;
            return Internal::putOptional(it, v.connectionClass, 5);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLVncConsoleInfo& v) const {
            if (it.getObj(v.connection, 1) != 0)
                return -1;
            if ((it.checkChild(2) == 0 && it.getValue(v.screenWidth, 2) != 0) ||
                (it.checkChild(3) == 0 && it.getValue(v.screenHeight, 3) != 0))
                return -1;
            if (it.checkChild(4) == 0 && Internal::getOptional(it, v.screenDepth, 4) != 0)
                return -1;
            if (it.checkChild(5) == 0 && Internal::getOptional(it, v.connectionClass, 5) != 0)
                return -1;
            return 0;
        }
    };
};

// Three 32-bit fields of a collection interval.
class QXLTimeInterval {
public:
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t step = 0;
};

// Four load counters of a CPU.
class QXLCPULoad {
public:
    int64_t user = 0;
    int64_t nice = 0;
    int64_t system = 0;
    int64_t idle = 0;
};

// One sample of a performance counter.
class QXLPerfStat {
public:
    unsigned char kind = 1;
    int64_t value = 0;
    int64_t minimum = 0;
    int64_t maximum = 0;
    int64_t average = 0;
};

// The samples of the counters of one environment instance.
class QXLPerfCounter {
public:
    class CountersMap {
    public:
        std::vector<QXLPerfStat> stats;
        time_t lastTouch = 0;

        // Marks the counters as just refreshed.
        CountersMap& touch() {
            lastTouch = time(nullptr);
            return *this;
        }
    };

    QXLEID eid;
    std::string instance;
    bool flag = false;
    QXLTimeInterval interval;
    std::map<std::string, CountersMap> counters;
};

}  // namespace QXL
