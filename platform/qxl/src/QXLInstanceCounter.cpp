#include <QXL/QXLInstanceCounter.h>

#include <QXL/QXLLog.h>

namespace QXL {

bool QXLInstanceCounter::registerInstance()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_count++ != 0;
}

bool QXLInstanceCounter::unregisterInstance()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (m_count <= 0) {
        // An unload without a load: going below 0 would keep every later load
        // from registering.
        QXL_LOG("QXL").put(LOG_WARNING, "A plug-in was unloaded more often than loaded; its count stays 0");
        m_count = 0;
        return true;
    }
    return --m_count != 0;
}

int32_t QXLInstanceCounter::count() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_count;
}

}  // namespace QXL
