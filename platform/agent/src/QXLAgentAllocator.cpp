// The agent's memory allocator.
//
// qxlagent is linked with jemalloc (QXP_AGENT_JEMALLOC; not in the sanitizer
// builds, whose runtimes bring their own allocator, nor in one configured
// with -DQXP_AGENT_JEMALLOC=OFF for heaptrack), for the virtual
// machines it runs on: there a page the process touches for the first time
// costs ~10 µs (the kernel's fault and the hypervisor's own mapping of it),
// against a fraction of a microsecond on bare metal. The agent keeps about
// 18 KB of new records for every VM created, and glibc grows each thread's
// heap one page at a time (an mprotect each), so at eight clients creating
// VMs those faults took about a fifth of the agent's CPU. jemalloc maps its
// memory in extents that can take transparent huge pages ("thp:always": the
// kernel's "madvise" mode gives them to memory that asks), one fault per
// 2 MB. One arena, since each holds huge pages of its own (with 1,000 VMs
// the idle agent held 51-53 MB with one, 63 MB with two, 44 MB on glibc;
// without the purge below, 106 MB with the default of four per processor);
// the threads' caches serve most allocations without taking its locks, and
// eight clients creating VMs went as fast with one as with two. No
// background threads (the agent makes every thread it has at start): what
// is freed goes back to the system as the allocator works (its default
// decay), and all of it when the main thread calls releaseFreedMemory
// (every 30 s).
#include "QXLAgentAllocator.h"

#if defined(QXP_AGENT_JEMALLOC)
#include <cstddef>

extern "C" {
// Read by jemalloc when it starts, before main.
__attribute__((visibility("default"), used)) const char* malloc_conf =
    "thp:always,narenas:1";

int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);
}
#else
#include <malloc.h>
#endif

namespace QXLAgent {

void releaseFreedMemory() {
#if defined(QXP_AGENT_JEMALLOC)
    // "arena.<all>.purge": every arena's unused dirty pages go back now.
    ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#else
    // Each worker's allocations come from an arena of its own, and what a
    // burst freed there stays in the resident size until it is trimmed.
    ::malloc_trim(0);
#endif
}

}  // namespace QXLAgent
