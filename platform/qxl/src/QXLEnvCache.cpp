/*
 * Keeps a mutex-guarded map from environment id to a small summary: parent, status, and optionally
 * name, hostname and OS. insert copies those fields out of an environment, so the cache shares
 * nothing with its caller. getEnvCopy builds a new environment and configuration from the summary.
 * The single process-wide cache is reachable through envCache only while it is enabled, and
 * disabling it also empties it.
 */
#include <QXL/QXLEnvCache.h>

#include <QXL/QXLError.h>

#include <atomic>

namespace QXL {

namespace {

QXLEnvCache g_cache;
// Starts false, so envCache answers null until setEnvCacheEnabled(true) is called.
std::atomic<bool> g_enabled{false};

}  // namespace

QXLEnvSP QXLEnvCache::getEnvCopy(const QXLEID& eid) const
{
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::map<QXLEID, Entry>::const_iterator it = m_envs.find(eid);
        if (it == m_envs.end())
            return QXLEnvSP();
        // The entry is copied under the lock and the result is built after the lock is released,
        // so allocation never holds the mutex.
        entry = it->second;
    }
    QXLEnvSP copy(new QXLEnv());
    copy->setEID(eid);
    copy->setParentEID(entry.parent);
    copy->setStatus(entry.status);
    // An entry stored without a configuration yields an environment with no config at all, not an
    // empty one.
    if (!entry.config)
        return copy;
    // The record's fields in the order it had them.
    boost::shared_ptr<QXLEnvConfig> config(new QXLEnvConfig());
    if (entry.name.isSpecified())
        config->setName(entry.name);
    if (entry.hostname.isSpecified())
        config->setHostname(entry.hostname);
    if (entry.hasOS)
        config->setOS(entry.os);
    copy->setConfig(config);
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
    // The summary's fields alone, nothing shared with env.
    Entry entry;
    entry.parent = env->getParentEID();
    entry.status = env->getStatus();
    if (const boost::shared_ptr<QXLEnvConfig> from = env->getConfig()) {
        entry.config = true;
        // A name that fails to read is stored as unspecified rather than failing the insert; the
        // same holds for the hostname.
        if (from->getName(entry.name) != 0)
            entry.name = QXLOptionalProperty<std::string>();
        if (from->getHostname(entry.hostname) != 0)
            entry.hostname = QXLOptionalProperty<std::string>();
        entry.hasOS = from->hasAttr(QXLEnvConfig::ID_OS) && from->getOS(entry.os) == 0;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // Replaces any entry already held for the id, so fields from an earlier insert that this
    // environment lacks are lost.
    m_envs[env->getEID()] = std::move(entry);
    return 0;
}

int QXLEnvCache::remove(const QXLEID& eid)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // erase answers the count removed, so an id that was not cached gives -1.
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
    // Callers must check for null: while the cache is disabled there is no cache to use.
    return g_enabled.load() ? &g_cache : nullptr;
}

void setEnvCacheEnabled(bool enabled)
{
    g_enabled = enabled;
    // Clearing on disable means that re-enabling starts from an empty cache.
    if (!enabled)
        g_cache.clear();
}

}  // namespace QXL
