// Share connections kept per owner until the owner drops them.
#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <map>
#include <mutex>

namespace QXP {

namespace {

// The mount goes before the session that made it.
struct Connection {
    // Members are destroyed in reverse order of declaration, so declaring the session first makes
    // the mount go first.
    std::unique_ptr<QXPShareSession> session;
    std::unique_ptr<QXPShareMount> mount;
};

struct Registry {
    std::mutex lock;
    // A multimap, so one owner may hold several connections and each add keeps the earlier ones.
    std::multimap<std::string, Connection> connections;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool QXPStaticConnections::add(const QXPShareParams& params, const std::string& owner, std::string* localPath) {
    std::string where;
    Connection c;
    // The session open reports in where the path that mount then copies locally.
    c.session = QXPShareConnection::open(params, where);
    if (!c.session) return false;
    c.mount = c.session->mount(where);
    // On failure the session in c is freed here and nothing is registered; localPath stays
    // untouched.
    if (!c.mount) return false;
    if (localPath) *localPath = c.mount->localPath();
    QXL_LOG("QXPFunctionality")
        .put(QXL::LOG_DEBUG, "Share '%s' connected for '%s' at '%s'", params.path.c_str(), owner.c_str(),
             c.mount->localPath().c_str());
    Registry& r = registry();
    // The lock covers only the insertion, so the slow open and copy above run unlocked.
    std::lock_guard<std::mutex> guard(r.lock);
    r.connections.emplace(owner, std::move(c));
    return true;
}

bool QXPStaticConnections::isExist(const std::string& owner) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.connections.count(owner) != 0;
}

void QXPStaticConnections::remove(const std::string& owner) {
    std::vector<Connection> dropped;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto range = r.connections.equal_range(owner);
        // Moved out before erasing, so the entries outlive the lock.
        for (auto it = range.first; it != range.second; ++it) dropped.push_back(std::move(it->second));
        r.connections.erase(range.first, range.second);
    }
    // Disconnecting may be slow for a real share: it happens outside the lock.
    for (Connection& c : dropped) {
        // Reset in this order to keep the mount-before-session rule.
        c.mount.reset();
        c.session.reset();
    }
}

}  // namespace QXP
