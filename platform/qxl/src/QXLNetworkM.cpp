// The filter rule of network device lists.
#include <QXL/QXLNetworkM.h>

#include <boost/algorithm/string/predicate.hpp>

#include <typeinfo>

namespace QXL {

namespace {

// Whether record's class is filter's class or derives from it. The classes
// are known to the framework; a plug-in's own record class is compared by its
// dynamic type.
bool classMatches(const QXLNetDevice& record, const QXLNetDevice& filter) {
    const std::type_info& wanted = typeid(filter);
    if (wanted == typeid(QXLNetDevice) || wanted == typeid(record))
        return true;
    if (wanted == typeid(QXLNetNIC))
        return dynamic_cast<const QXLNetNIC*>(&record) != nullptr;
    if (wanted == typeid(QXLNetBridge))
        return dynamic_cast<const QXLNetBridge*>(&record) != nullptr;
    return false;
}

}  // namespace

bool checkFilter(const QXLNetDevice& record, const QXLNetDevice& filter) {
    if (!classMatches(record, filter))
        return false;
    if (!filter.systemName.empty() && filter.systemName != record.systemName)
        return false;
    if (!filter.networkId.empty() && filter.networkId != record.networkId)
        return false;
    if (filter.state != 0 && filter.state != record.state)
        return false;
    const QXLNetNIC* filterNic = dynamic_cast<const QXLNetNIC*>(&filter);
    if (filterNic && !filterNic->mac.empty()) {
        const QXLNetNIC* recordNic = dynamic_cast<const QXLNetNIC*>(&record);
        if (!recordNic || !boost::iequals(filterNic->mac, recordNic->mac))
            return false;
    }
    return true;
}

}  // namespace QXL
