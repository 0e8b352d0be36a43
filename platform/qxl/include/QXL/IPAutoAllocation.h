// Automatic IP allocation: addresses of a VM's network adapters that hold the
// allocation mark instead of a real address are filled from the agent's IP pool.
//
// The pool (QXLIPPool) is in memory, process-wide and thread-safe; the agent
// fills it from its configuration. IPAutoAllocation::Director walks the network
// adapters that a builder exposes and assigns pool addresses to their marked
// addresses. A builder B provides:
//   B::iterator begin(), end()      the network adapters
//   Addresses& get(iterator)        the adapter's address list, changed in place;
//                                   each address has the texts `address`, `mask`
//   void set(const QXLIPPoolAllocation&, iterator)   records an allocation
#pragma once

#include <QXL/QXLAccessProvider.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLUtils.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {

// What the pool hands out besides the address: the mask and IPv6 data.
class QXLIPPoolBaseData {
public:
    std::string mask;
    QXLOptionalProperty<std::vector<QXLIPv6>> ipv6;
};

// One address handed out by the pool.
class QXLIPPoolAllocation : public QXLIPPoolBaseData {
public:
    std::string address;
};

// The agent's IP pool: free addresses with their masks, handed out in
// ascending text order and taken back with release().
class QXLIPPool {
public:
    static QXLIPPool& instance();

    // Adds a free address; 0, or -1 when the text is empty or already in the pool.
    int add(const std::string& address, const std::string& mask);
    // Up to count free addresses, appended to allocations and marked used.
    // 0 when at least one was given or none was asked for; -1 with the error
    // text set when the pool has no free address.
    int allocate(size_t count, std::vector<QXLIPPoolAllocation>& allocations);
    // Makes an allocated address free again; -1 when it is not in use.
    int release(const std::string& address);
    size_t freeCount() const;
    // Forgets every address.
    void clear();

private:
    struct Entry {
        std::string mask;
        bool used = false;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_addresses;
};

namespace IPAutoAllocation {

class Utility {
public:
    explicit Utility(QXLAccessProviderSP access) : m_access(std::move(access)) {}
    virtual ~Utility() = default;

    // The address text that asks for an address from the pool.
    static const std::string& mark();
    // count addresses from the pool of the agent's master (this agent's own
    // pool in the stand-in); 0 on success, which may give fewer than asked.
    int allocateFromMaster(size_t count, std::vector<QXLIPPoolAllocation>& allocations);

protected:
    QXLAccessProviderSP m_access;
};

template <class B>
class Director : public Utility {
public:
    explicit Director(QXLAccessProviderSP access) : Utility(std::move(access)) {}

    static bool select(const std::string& address) { return address == mark(); }

    // Fills the marked addresses of every adapter; stops at the first adapter
    // whose allocation fails and answers that result (earlier adapters keep what
    // they received).
    int assign(B& builder)
    {
        for (typename B::iterator it = builder.begin(); it != builder.end(); ++it) {
            int result = assign(it, builder);
            if (result != 0)
                return result;
        }
        return 0;
    }

    // Fills the marked addresses of one adapter, in list order; the first mark
    // receives the last allocation the pool returned. Marks beyond what the pool
    // gave stay as they are.
    int assign(typename B::iterator adapter, B& builder)
    {
        auto& addresses = builder.get(adapter);
        size_t marked = 0;
        for (const auto& address : addresses)
            marked += select(address.address) ? 1 : 0;
        if (marked == 0)
            return 0;
        std::vector<QXLIPPoolAllocation> allocations;
        int result = allocateFromMaster(marked, allocations);
        if (result != 0)
            return result;
        for (auto& address : addresses) {
            if (allocations.empty())
                break;
            if (!select(address.address))
                continue;
            const QXLIPPoolAllocation& allocation = allocations.back();
            address.address = allocation.address;
            address.mask = allocation.mask;
            builder.set(allocation, adapter);
            allocations.pop_back();
        }
        return 0;
    }
};

}  // namespace IPAutoAllocation

}  // namespace QXL
