// The builder through which the framework's IP allocation director
// (QXL::IPAutoAllocation::Director) walks the network adapters of an
// environment configuration and fills their marked addresses from the pool.
#pragma once

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/IPAutoAllocation.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

#include <vector>

#include <boost/iterator/filter_iterator.hpp>
#include <boost/iterator/transform_iterator.hpp>

namespace QXP {
namespace IPAutoAllocation {

class Builder {
public:
    // The device as a network adapter, or null.
    struct Cast {
        typedef QXPVMNetworkDevice* result_type;
        QXPVMNetworkDevice* operator()(const QXPVMDeviceSP& device) const {
            return dynamic_cast<QXPVMNetworkDevice*>(device.get());
        }
    };
    struct Select {
        bool operator()(QXPVMNetworkDevice* device) const { return Builder::select(device); }
    };
    typedef boost::transform_iterator<Cast, QXPVMDeviceList::iterator> cast_iterator;
    typedef boost::filter_iterator<Select, cast_iterator> iterator;

    // Takes the configuration's device list (read anew: records of its own).
    explicit Builder(const QXPEnvConfig& config);

    // False when the configuration's device list could not be read (the error
    // text tells why): the builder then has no adapters, and its result must not
    // be written back, as that would drop the configuration's devices.
    bool readable() const { return m_readable; }

    // Every device of the list as a network adapter (null for other kinds); an
    // empty range when the configuration gives no list.
    cast_iterator beginCast();
    cast_iterator endCast();
    static bool select(QXPVMNetworkDevice* device) { return device != nullptr; }
    // The network adapters of the list, in list order.
    iterator begin() { return iterator(Select(), beginCast(), endCast()); }
    iterator end() { return iterator(Select(), endCast(), endCast()); }

    // The adapter's addresses, changed in place; their given-flag stays as it is.
    std::vector<QXL::QXLIPAddress>& get(iterator adapter) { return (*adapter)->addresses.get(); }
    // Records that the adapter received a pool address: its address list is given.
    void set(const QXL::QXLIPPoolAllocation& allocation, iterator adapter);

    Builder& result() { return *this; }
    // The device list, to be written back into the configuration.
    operator const QXL::QXLOptionalProperty<QXPVMDeviceList>&() const { return m_devices; }

private:
    QXL::QXLOptionalProperty<QXPVMDeviceList> m_devices;
    bool m_readable;
};

}  // namespace IPAutoAllocation
}  // namespace QXP
