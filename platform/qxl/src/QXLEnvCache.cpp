#include <QXL/QXLEnvCache.h>

#include <QXL/QXLError.h>

#include <atomic>

namespace QXL {

namespace {

// The fields of a record that the cache keeps (see the header), in a record
// of their own: nothing of it is shared with env.
QXLEnvSP summaryOf(const QXLEnv& env)
{
    QXLEnvSP summary(new QXLEnv());
    summary->setEID(env.getEID());
    summary->setParentEID(env.getParentEID());
    summary->setStatus(env.getStatus());
    const boost::shared_ptr<QXLEnvConfig> from = env.getConfig();
    if (!from)
        return summary;
    boost::shared_ptr<QXLEnvConfig> config(new QXLEnvConfig());
    QXLOptionalProperty<std::string> text;
    if (from->getName(text) == 0 && text.isSpecified())
        config->setName(text);
    text = QXLOptionalProperty<std::string>();
    if (from->getHostname(text) == 0 && text.isSpecified())
        config->setHostname(text);
    QXLOS os;
    if (from->hasAttr(QXLEnvConfig::ID_OS) && from->getOS(os) == 0)
        config->setOS(os);
    summary->setConfig(config);
    return summary;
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
    // The cached summary is never changed in place, only replaced: copy unlocked.
    QXLEnvSP copy(new QXLEnv(*cached));
    if (const boost::shared_ptr<QXLEnvConfig> config = cached->getConfig())
        copy->setConfig(boost::shared_ptr<QXLEnvConfig>(new QXLEnvConfig(*config)));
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
    QXLEnvSP copy = summaryOf(*env);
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
