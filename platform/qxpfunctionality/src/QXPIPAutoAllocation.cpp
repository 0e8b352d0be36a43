/*
 * Reads the configured VM devices into a builder and walks them through a casting iterator,
 * marking the addresses of each visited adapter as specified.
 */
#include <QXPFunctionality/QXPIPAutoAllocation.h>

namespace QXP {
namespace IPAutoAllocation {

Builder::Builder(const QXPEnvConfig& config) : m_readable(config.getDevices(m_devices) == 0) {
    if (!m_readable) m_devices.reset();
}

Builder::cast_iterator Builder::beginCast() {
    QXPVMDeviceList& list = m_devices.get();
    // An unspecified device list gives begin equal to end, so iteration visits nothing.
    return cast_iterator(m_devices.isSpecified() ? list.begin() : list.end(), Cast());
}

Builder::cast_iterator Builder::endCast() { return cast_iterator(m_devices.get().end(), Cast()); }

void Builder::set(const QXL::QXLIPPoolAllocation&, iterator adapter) { (*adapter)->addresses.specify(true); }

}  // namespace IPAutoAllocation
}  // namespace QXP
