// The agent's environment cache: the last known record of every environment
// (VM, template) of this node, kept by environment id. Readers get deep copies,
// so what they change never reaches the cache or another reader. Thread-safe.
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLGUID.h>

#include <map>
#include <mutex>

namespace QXL {

class QXLEnvCache {
public:
    // A copy of the cached environment with its own configuration (a derived
    // record keeps its type), or empty when the id is not cached.
    QXLEnvSP getEnvCopy(const QXLEID& eid) const;
    // Caches a copy of env under its id, replacing the earlier record. 0, or -1
    // with the error text set when env is empty, has no valid id or cannot be
    // copied.
    int insert(const QXLEnvSP& env);
    // 0 when the id was cached and is gone now, -1 otherwise.
    int remove(const QXLEID& eid);
    QXLEIDList ids() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::map<QXLEID, QXLEnvSP> m_envs;  // private copies, never handed out
};

// The process's environment cache, or null while the agent keeps none.
QXLEnvCache* envCache();
// The agent host turns the cache on at start-up; turning it off empties it.
void setEnvCacheEnabled(bool enabled);

}  // namespace QXL
