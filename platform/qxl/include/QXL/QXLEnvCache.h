// The agent's environment cache: the last known summary of every environment
// (VM, template, this node) of this node, kept by environment id. A summary is
// what the cache's readers use: the id, the parent's id, the status, and of
// the configuration the name, the host name and the guest system. Whole
// records, with their devices, are the configuration operator's: keeping a
// second copy of each here cost about a third of the agent's memory per VM.
// Readers get copies, so what they change never reaches the cache or another
// reader. Thread-safe.
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLGUID.h>

#include <map>
#include <mutex>

namespace QXL {

class QXLEnvCache {
public:
    // A copy of the cached summary with its own configuration (a plain
    // record holding the fields above), or empty when the id is not cached.
    QXLEnvSP getEnvCopy(const QXLEID& eid) const;
    // Caches the summary of env under its id, replacing the earlier one. 0, or
    // -1 with the error text set when env is empty or has no valid id.
    int insert(const QXLEnvSP& env);
    // The cached environment's status without a copy of its record: 0, or -1
    // when the id is not cached.
    int getStatus(const QXLEID& eid, QXLEnvStatus* status) const;
    // Changes the cached environment's status in place (its record is not
    // copied again): 0, or -1 when the id is not cached.
    int setStatus(const QXLEID& eid, const QXLEnvStatus& status);
    // 0 when the id was cached and is gone now, -1 otherwise.
    int remove(const QXLEID& eid);
    QXLEIDList ids() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    // The summary of each record, kept as its fields (a record of its own
    // took about 1.6 KB a VM), and the environment's status (which replaces
    // the summary's own). Copies are made of it.
    struct Entry {
        QXLEID parent;
        QXLEnvStatus status;
        bool config = false;  // the record had a configuration
        QXLOptionalProperty<std::string> name;
        QXLOptionalProperty<std::string> hostname;
        bool hasOS = false;
        QXLOS os;
    };
    std::map<QXLEID, Entry> m_envs;
};

// The process's environment cache, or null while the agent keeps none.
QXLEnvCache* envCache();
// The agent host turns the cache on at start-up; turning it off empties it.
void setEnvCacheEnabled(bool enabled);

}  // namespace QXL
