// The counter-class collectors of "qxp_perf". Figures that went backwards
// (a VM or the server restarted) start a new series instead of wrapping;
// statistics buffers are read only when they have their format's full size.
#include "QXPPerformanceCollectors.h"

#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <algorithm>

namespace QXP {

namespace {

// An unsigned 128-bit integer, a GCC/Clang extension that __extension__ keeps pedantic builds
// quiet about. Sums and products of two 64-bit figures are done in it so they cannot overflow.
__extension__ typedef unsigned __int128 Wide;

const int ENV_STATE_10 = 10;  // the state the environment manager gives SDK state 0x30000005
const long long IO_LIMIT = 52428800;  // 50 MiB
const int TRAFFIC_CLASSES = 16;

// part × 100 / total, truncated, without overflow.
long long percentOf(uint64_t part, Wide total)
{
    // Part × 100 always fits in 128 bits. Total must be nonzero, which is why every caller tests
    // dTotal first. Example: part 3, total 7 gives 300 / 7 = 42, truncated.
    return static_cast<long long>(Wide(part) * 100 / total);
}

// The buffer of eid when it has exactly size bytes; otherwise empty, and a
// buffer of another size is logged.
std::vector<char> sizedBuffer(const QXPPerformanceClassDataCollectorPrototype& collector, const QXL::QXLEID& eid,
                              size_t size)
{
    std::vector<char> buffer;
    collector.getTvlStatBuffer(eid, buffer);
    // An empty buffer means nothing has been stored for eid yet. It passes through unlogged, and
    // callers read empty as "no data".
    if (!buffer.empty() && buffer.size() != size) {
        QXL_LOG(kPerformanceComponent).put(QXL::LOG_ERROR, "The '%s' statistics of %s have %zu bytes, not %zu; left out",
                                           collector.className().c_str(), eid.toString().c_str(), buffer.size(), size);
        buffer.clear();
    }
    return buffer;
}

}  // namespace

// Assembles a little-endian value whatever the host byte order. There is no bounds check, so
// offset + 8 must not exceed the size; sizedBuffer guarantees the full size. Example: bytes 01 02
// 00 00 00 00 00 00 give 0x0201 = 513.
uint64_t readLE64(const std::vector<char>& bytes, size_t offset)
{
    uint64_t value = 0;
    for (size_t b = 0; b < 8; ++b)
        value |= uint64_t(static_cast<unsigned char>(bytes[offset + b])) << (8 * b);
    return value;
}

// The 32-bit form of readLE64, with the same rule: offset + 4 must not exceed the size.
uint32_t readLE32(const std::vector<char>& bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t b = 0; b < 4; ++b)
        value |= uint32_t(static_cast<unsigned char>(bytes[offset + b])) << (8 * b);
    return value;
}

// The inverse of readLE64: readLE64(writeLE64(v), 0) == v for any v.
std::vector<char> writeLE64(uint64_t value)
{
    std::vector<char> bytes(8);
    for (size_t b = 0; b < 8; ++b)
        bytes[b] = static_cast<char>((value >> (8 * b)) & 0xFF);
    return bytes;
}

// Only the first CPU entry is read. When the statistics are missing, unreadable or empty, the
// record is left untouched and no CPU counter is set.
void QXPCPUPerformanceCollector::fillCounters(const QXPVirtualMachine*, boost::shared_ptr<QXPStatistics> statistics,
                                              QXL::QXLPerfCounter& record)
{
    std::vector<QXPCPUStatistics> cpus;
    if (!statistics || statistics->getCPUStatistics(cpus) != 0 || cpus.empty())
        return;
    const QXPCPUStatistics& s = cpus.front();
    const uint64_t system = static_cast<uint64_t>(s.systemTime);
    const uint64_t user = static_cast<uint64_t>(s.userTime);
    const uint64_t total = static_cast<uint64_t>(s.totalTime);
    // Idle is what the total leaves; never below 0.
    const Wide busy = Wide(system) + user;
    // Example: total 1000, system 200, user 300 gives idle 500. If system + user came to 1200,
    // idle would be 0. The sum is taken in Wide so it cannot overflow.
    const uint64_t idle = Wide(total) > busy ? static_cast<uint64_t>(Wide(total) - busy) : 0;

    // operator[] creates a zeroed entry the first time a VM is seen, so its first sample's deltas
    // are its absolute figures.
    QXL::QXLCPULoad& stored = m_previous[record.eid];
    uint64_t prevSystem = static_cast<uint64_t>(stored.system), prevUser = static_cast<uint64_t>(stored.user),
             prevIdle = static_cast<uint64_t>(stored.idle);
    // A figure that went backwards: the VM or the server restarted, and this
    // sample starts a new series, as a first one does.
    if (system < prevSystem || user < prevUser || idle < prevIdle)
        prevSystem = prevUser = prevIdle = 0;
    // The new figures are stored before the deltas are taken, but the deltas use the local prev*
    // copies, so that order is harmless.
    stored.system = static_cast<int64_t>(system);
    stored.user = static_cast<int64_t>(user);
    stored.nice = 0;
    stored.idle = static_cast<int64_t>(idle);

    // None of these can underflow, because a backwards figure reset all three prev values above.
    // Example: previous (100, 200, 700), now (150, 260, 790): deltas (50, 60, 90), dTotal 200,
    // giving system 25, user 30, idle 45 percent.
    const uint64_t dSystem = system - prevSystem, dUser = user - prevUser, dIdle = idle - prevIdle;
    const Wide dTotal = Wide(dSystem) + dUser + dIdle;
    const std::string instance = "0";
    setFloatPerfValue(counter(record, instance, "counter_cpu_used"), s.cpuUsage);
    setIntPerfValue(counter(record, instance, "counter_cpu_system"), static_cast<long long>(system));
    setIntPerfValue(counter(record, instance, "counter_cpu_user"), static_cast<long long>(user));
    setIntPerfValue(counter(record, instance, "counter_cpu_idle"), static_cast<long long>(idle));
    setIntPerfValue(counter(record, instance, "counter_cpu_system_states"), dTotal ? percentOf(dSystem, dTotal) : 0);
    setIntPerfValue(counter(record, instance, "counter_cpu_user_states"), dTotal ? percentOf(dUser, dTotal) : 0);
    // When nothing moved since the previous fill, dTotal is 0 and the split is reported as 0 / 0 /
    // 100, that is, fully idle.
    setIntPerfValue(counter(record, instance, "counter_cpu_idle_states"), dTotal ? percentOf(dIdle, dTotal) : 100);
    setFloatPerfValue(counter(record, instance, "counter_cpu_share_used"), s.cpuUsage);
    setFloatPerfValue(counter(record, instance, "counter_cpu_limit"), 100.0);
}

// Sums the sizes of the enabled hard disks only, in MiB. Each disk's on-disk size is capped at its
// own size, so used never exceeds limit. A failed config or device-list read leaves both at 0.
void QXPDiskPerformanceCollector::fillCounters(const QXPVirtualMachine* vm, boost::shared_ptr<QXPStatistics>,
                                               QXL::QXLPerfCounter& record)
{
    long long limit = 0, used = 0;  // MiB
    QXPVirtualMachineConfigSP config;
    QXPVirtualMachineDevicesList devices;
    if (vm != nullptr && vm->getConfig(&config) == 0 && config && config->getDevicesList(&devices) == 0) {
        for (const QXPVirtualMachineDeviceSP& device : devices) {
            bool enabled = false;
            if (!device || device->isEnabled(&enabled) != 0 || !enabled || device->type() != TDE_HARD_DISK)
                continue;
            int size = 0;
            if (device->getDiskSize(&size) == 0)
                limit += size;
            int onDisk = 0;
            if (device->getSizeOnDisk(&onDisk) == 0)
                used += std::min(onDisk, size);
        }
    }
    const std::string instance = "HDD";
    // The I/O buffer holds a single little-endian 64-bit running total in its eight bytes.
    const std::vector<char> buffer = sizedBuffer(*this, record.eid, IoStat::SIZE);
    if (!buffer.empty()) {
        const uint64_t total = readLE64(buffer, 0);
        // The figure reported is the amount since the previous fill. A first sighting or a drop
        // reports the total itself. Example: previous 1000, now 1500 gives 500; now 300 gives 300.
        auto previous = m_previous.find(record.eid);
        // A total below the previous one: the counters began again.
        const uint64_t since = previous == m_previous.end() || total < previous->second ? total
                                                                                         : total - previous->second;
        setIntPerfValue(counter(record, instance, "counter_io_used"), static_cast<long long>(since));
        // The total is remembered only when a buffer exists. Without one, counter_io_used stays
        // unset and the old total is kept for the next fill.
        m_previous[record.eid] = total;
    }
    // Example: used 30, limit 120 gives 25.0. With no disks the limit is 0 and the share is 0.0,
    // avoiding a division by zero.
    const double share = limit == 0 ? 0.0 : static_cast<double>(used) * 100.0 / static_cast<double>(limit);
    // MiB × 2^20 gives bytes, while the space counters below use × 2^10, which gives KiB. Example:
    // limit 120 and used 30 give disk_limit 125829120 and space_free 92160.
    setIntPerfValue(counter(record, instance, "counter_disk_limit"), limit * (1LL << 20));
    setIntPerfValue(counter(record, instance, "counter_disk_used"), used * (1LL << 20));
    setIntPerfValue(counter(record, instance, "counter_io_limit"), IO_LIMIT);
    setIntPerfValue(counter(record, instance, "counter_disk_space_used"), used * (1LL << 10));
    setIntPerfValue(counter(record, instance, "counter_disk_space_free"), (limit - used) * (1LL << 10));
    setFloatPerfValue(counter(record, instance, "counter_disk_share_used"), share);
}

void QXPMemoryPerformanceCollector::fillCounters(const QXPVirtualMachine*,
                                                 boost::shared_ptr<QXPStatistics> statistics,
                                                 QXL::QXLPerfCounter& record)
{
    // The memory record stays unfilled when the environment cache is absent, the status cannot be
    // read, or the environment is neither running nor in ENV_STATE_10.
    QXL::QXLEnvCache* environments = QXL::envCache();
    if (environments == nullptr)
        return;
    QXL::QXLEnvStatus status;
    if (environments->getStatus(record.eid, &status) != 0)
        return;
    if (!status.isRunning() && status.state != ENV_STATE_10)
        return;
    QXPMemoryStatistics m;
    if (!statistics || statistics->getMemoryStatistics(m) != 0)
        return;
    const std::string instance;
    const std::vector<char> buffer = sizedBuffer(*this, record.eid, MemStat::Data::SIZE);
    MemStat::Data d;
    // fromBytes fails on an empty or wrongly sized buffer, and then the snapshot's own figures are
    // reported. Only the buffer's nonzero totals override them, and free is recomputed only in
    // that case.
    if (MemStat::Data::fromBytes(buffer, d)) {
        if (d.getTotal() != 0)
            m.totalRam = static_cast<long long>(d.getTotal());
        if (d.getUsage() != 0)
            m.usedRam = static_cast<long long>(d.getUsage());
        m.freeRam = m.totalRam - m.usedRam;
        setIntPerfValue(counter(record, instance, "counter_memory_mem_cached"), static_cast<long long>(d.getCached()));
    }
    // Example: used 512 of 2048 gives 25.0. A total of 0 gives 0.0.
    const double share =
        m.totalRam == 0 ? 0.0 : static_cast<double>(m.usedRam) * 100.0 / static_cast<double>(m.totalRam);
    setIntPerfValue(counter(record, instance, "counter_memory_limit"), m.totalRam);
    setIntPerfValue(counter(record, instance, "counter_memory_mem_used"), m.usedRam);
    setIntPerfValue(counter(record, instance, "counter_memory_mem_free"), m.freeRam);
    setIntPerfValue(counter(record, instance, "counter_memory_swap_used"), m.usedSwap);
    setIntPerfValue(counter(record, instance, "counter_memory_swap_free"), m.freeSwap);
    setIntPerfValue(counter(record, instance, "counter_memory_used"), m.usedRam);
    setFloatPerfValue(counter(record, instance, "counter_memory_share_used"), share);
}

void QXPNetworkPerformanceCollector::fillCounters(const QXPVirtualMachine*, boost::shared_ptr<QXPStatistics>,
                                                  QXL::QXLPerfCounter& record)
{
    // The 384 bytes are laid out as 16 incoming byte counts (64-bit) at 0, 16 outgoing at 128, 16
    // incoming packet counts (32-bit) at 256, and 16 outgoing at 320.
    const std::vector<char> buffer = sizedBuffer(*this, record.eid, NetStat::SIZE);
    if (buffer.empty())
        return;
    // Each traffic class is its own instance, named "0" to "15". Example: class 2's outgoing bytes
    // are read at offset 128 + 16 = 144.
    for (int i = 0; i < TRAFFIC_CLASSES; ++i) {
        const std::string instance = QXL::intToStr(i);
        const size_t n = static_cast<size_t>(i);
        setIntPerfValue(counter(record, instance, "counter_net_incoming_bytes"),
                        static_cast<long long>(readLE64(buffer, 8 * n)));
        setIntPerfValue(counter(record, instance, "counter_net_outgoing_bytes"),
                        static_cast<long long>(readLE64(buffer, 128 + 8 * n)));
        setIntPerfValue(counter(record, instance, "counter_net_incoming_packets"), readLE32(buffer, 256 + 4 * n));
        setIntPerfValue(counter(record, instance, "counter_net_outgoing_packets"), readLE32(buffer, 320 + 4 * n));
    }
}

// Both reads must succeed or no system counter is set. The user count is just the number of
// entries returned.
void QXPSystemPerformanceCollector::fillCounters(const QXPVirtualMachine*, boost::shared_ptr<QXPStatistics> statistics,
                                                 QXL::QXLPerfCounter& record)
{
    QXPSystemStatistics s;
    std::vector<QXPUserStatistics> users;
    if (!statistics || statistics->getSystemStatistics(s) != 0 || statistics->getUserStatistics(users) != 0)
        return;
    const std::string instance;
    setIntPerfValue(counter(record, instance, "counter_system_uptime"), s.osUptime);
    setIntPerfValue(counter(record, instance, "counter_system_users"), static_cast<long long>(users.size()));
}

}  // namespace QXP
