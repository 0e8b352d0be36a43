#include <QXL/QXLEnvCache.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLWriterTemplates.h>

#include <atomic>

namespace QXL {

namespace {

// A deep copy through the record's own writer and reader, so a derived record
// comes back as its own type with a configuration of its own.
QXLEnvSP copyOf(const QXLEnv& env)
{
    auto_destroy<QXLMessage> message(QXLMessage::getFactory()->createNew());
    message->init(0);
    QXLMessageIterator it(message.get());
    if (it.putObject(&env, QXLWriterDerived<QXLEnv>(), 1) != 0)
        return QXLEnvSP();
    it.reset();
    QXLEnvSP copy;
    if (it.getObject(copy, QXLReaderDerived<QXLEnv>(true), 1) != 0)
        return QXLEnvSP();
    return copy;
}

QXLEnvCache g_cache;
std::atomic<bool> g_enabled{false};

}  // namespace

QXLEnvSP QXLEnvCache::getEnvCopy(const QXLEID& eid) const
{
    QXLEnvSP cached;
    QXLEnvStatus status;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::map<QXLEID, Entry>::const_iterator it = m_envs.find(eid);
        if (it == m_envs.end())
            return QXLEnvSP();
        cached = it->second.env;
        status = it->second.status;
    }
    // The cached record is never changed in place, only replaced: copy unlocked.
    QXLEnvSP copy = copyOf(*cached);
    if (copy)
        copy->setStatus(status);
    return copy;
}

int QXLEnvCache::getStatus(const QXLEID& eid, QXLEnvStatus* status) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<QXLEID, Entry>::const_iterator it = m_envs.find(eid);
    if (it == m_envs.end())
        return -1;
    *status = it->second.status;
    return 0;
}

int QXLEnvCache::setStatus(const QXLEID& eid, const QXLEnvStatus& status)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<QXLEID, Entry>::iterator it = m_envs.find(eid);
    if (it == m_envs.end())
        return -1;
    it->second.status = status;
    return 0;
}

int QXLEnvCache::insert(const QXLEnvSP& env)
{
    if (!env || !env->getEID().isValid()) {
        setErrorMessage("An environment without an id cannot be cached");
        return -1;
    }
    QXLEnvSP copy = copyOf(*env);
    if (!copy) {
        setErrorMessage("The environment %s cannot be copied into the cache", env->getEID().toString().c_str());
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry& entry = m_envs[copy->getEID()];
    entry.status = copy->getStatus();
    entry.env = copy;
    return 0;
}

int QXLEnvCache::remove(const QXLEID& eid)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_envs.erase(eid) ? 0 : -1;
}

QXLEIDList QXLEnvCache::ids() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    QXLEIDList ids;
    for (const std::pair<const QXLEID, Entry>& entry : m_envs)
        ids.insert(entry.first);
    return ids;
}

void QXLEnvCache::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_envs.clear();
}

QXLEnvCache* envCache()
{
    return g_enabled.load() ? &g_cache : nullptr;
}

void setEnvCacheEnabled(bool enabled)
{
    g_enabled = enabled;
    if (!enabled)
        g_cache.clear();
}

}  // namespace QXL
