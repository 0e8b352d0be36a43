/*
 * Keeps the process-wide settings (the plug-in folder, the local id and the agent's access
 * address) in one object built on first use. Every read and write of it takes that object's mutex,
 * so a thread never sees half of another thread's assignment. A plug-in folder that was never set
 * falls back to the QXL_PLUGINS_DIR environment variable and then to a built-in folder. An access
 * address that was never set is reported as an error instead of being returned empty.
 */
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>

#include <cstdlib>
#include <mutex>

namespace QXL {

namespace {

struct Settings {
    std::mutex mutex;
    std::string plugins;
    QXLEID localEID;
    std::string accessAddress;
};

// A function-local static is built on the first call, and its construction is thread-safe. Callers
// therefore do not depend on the order in which other statics are initialised.
Settings& settings() {
    static Settings s;
    return s;
}

}  // namespace

// Joins with exactly one slash between the parts: "a" and "b" give "a/b", "a/" and "b" give "a/b",
// and an empty base gives plain "b".
QXLInstanceFolders::pathSimple QXLInstanceFolders::pathSimple::leaf(const std::string& name) const {
    if (m_path.empty()) return pathSimple(name);
    if (m_path.back() == '/') return pathSimple(m_path + name);
    return pathSimple(m_path + "/" + name);
}

QXLInstanceFolders::pathSimple QXLInstanceFolders::plugins() {
    Settings& s = settings();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A folder set through setPlugins wins. An unset or empty environment variable falls through
    // to the built-in folder. setPlugins("") restores the fallback.
    if (!s.plugins.empty()) return pathSimple(s.plugins);
    const char* fromEnvironment = std::getenv("QXL_PLUGINS_DIR");
    return pathSimple(fromEnvironment && *fromEnvironment ? fromEnvironment : "/opt/kro/agent/plugins");
}

void QXLInstanceFolders::setPlugins(const std::string& folder) {
    Settings& s = settings();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.plugins = folder;
}

QXLEID QXLConfiguration::getLocalEID() {
    Settings& s = settings();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.localEID;
}

void QXLConfiguration::setLocalEID(const QXLEID& id) {
    Settings& s = settings();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.localEID = id;
}

// The address is copied under the lock and checked outside it. The peer argument is not read, so
// every peer gets the same address. On failure, address is left as it was.
int getConfigAgentAccessAddress(std::string& address, const std::string& /*peer*/) {
    std::string configured;
    {
        Settings& s = settings();
        std::lock_guard<std::mutex> guard(s.mutex);
        configured = s.accessAddress;
    }
    if (configured.empty()) {
        setErrorMessage("The agent's access address is not configured");
        return -1;
    }
    address = configured;
    return 0;
}

void setConfigAgentAccessAddress(const std::string& address) {
    Settings& s = settings();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.accessAddress = address;
}

}  // namespace QXL
