/*
 * A process-wide pool of addresses, each stored under its text with a mask and a used flag, all
 * behind one mutex. Addresses are added once, handed out by allocate in ascending text order and
 * given back by release; Utility::allocateFromMaster reaches the same pool through instance().
 */
#include <QXL/IPAutoAllocation.h>

#include <QXL/QXLError.h>

namespace QXL {

QXLIPPool& QXLIPPool::instance()
{
    static QXLIPPool pool;
    return pool;
}

int QXLIPPool::add(const std::string& address, const std::string& mask)
{
    // An empty address is refused; a duplicate is refused by the insert below, and its mask is not
    // replaced.
    if (address.empty())
        return -1;
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry entry;
    entry.mask = mask;
    return m_addresses.insert(std::make_pair(address, entry)).second ? 0 : -1;
}

int QXLIPPool::allocate(size_t count, std::vector<QXLIPPoolAllocation>& allocations)
{
    // A request for zero succeeds without looking at the pool.
    if (count == 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Results are appended to allocations, which is never cleared; a shortfall is not an error:
    // with 3 free addresses and count 5, three are appended and 0 is returned.
    size_t given = 0;
    for (std::map<std::string, Entry>::iterator it = m_addresses.begin();
         it != m_addresses.end() && given < count; ++it) {
        if (it->second.used)
            continue;
        QXLIPPoolAllocation allocation;
        allocation.address = it->first;
        allocation.mask = it->second.mask;
        allocations.push_back(allocation);
        it->second.used = true;
        ++given;
    }
    // Only an allocation that found no free address at all fails.
    if (given == 0) {
        setErrorMessage("The IP pool has no free address");
        return -1;
    }
    return 0;
}

int QXLIPPool::release(const std::string& address)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<std::string, Entry>::iterator it = m_addresses.find(address);
    // Releasing an unknown or already free address gives -1.
    if (it == m_addresses.end() || !it->second.used)
        return -1;
    it->second.used = false;
    return 0;
}

size_t QXLIPPool::freeCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t free = 0;
    for (const std::pair<const std::string, Entry>& entry : m_addresses)
        free += entry.second.used ? 0 : 1;
    return free;
}

void QXLIPPool::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_addresses.clear();
}

namespace IPAutoAllocation {

const std::string& Utility::mark()
{
    static const std::string text = "auto";
    return text;
}

int Utility::allocateFromMaster(size_t count, std::vector<QXLIPPoolAllocation>& allocations)
{
    return QXLIPPool::instance().allocate(count, allocations);
}

}  // namespace IPAutoAllocation

}  // namespace QXL
