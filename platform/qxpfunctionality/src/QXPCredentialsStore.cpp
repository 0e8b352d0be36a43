#include <QXPFunctionality/QXPCredentialsStore.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace QXP {

namespace {

const char kHeader[] = "# qxp share credentials 1";
// Characters kept as they are in the file; everything else (tab, line ends,
// '%') is escaped, so one line always holds one entry of three fields.
const char kPlain[] = "-._~;:@\\/!$&'()*+,=[]{}<>?#^|\"` ";

typedef std::map<std::pair<std::string, std::string>, std::string> Entries;

// One lock for every store of the process: a change reads, edits and replaces
// the whole file, which must not interleave with another change of it.
std::mutex& storeLock() {
    static std::mutex lock;
    return lock;
}

std::string& defaultPathOverride() {
    static std::string path;
    return path;
}

std::string resolveDefaultPath() {
    if (!defaultPathOverride().empty()) return defaultPathOverride();
    if (const char* env = std::getenv("QXP_CREDENTIALS_FILE"))
        if (*env) return env;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/root") + "/.qxp/share-credentials";
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing folders of the path, each readable by the owner only.
bool makeParents(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string parent = parentOf(dir);
    if (parent != dir && !makeParents(parent)) return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Reads every entry; a missing file is an empty store. A file that others can
// read is closed to them before it is used.
bool load(const std::string& path, Entries& entries) {
    entries.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        QXL::setErrorMessage("Can't read the credentials store '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) {
        QXL_LOG("QXPFunctionality")
            .put(QXL::LOG_WARNING, "Credentials store '%s' was open to other users; restricting it to its owner",
                 path.c_str());
        if (::fchmod(fd, 0600) != 0) {
            QXL::setErrorMessage("Can't restrict the credentials store '%s': %s", path.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
    }
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) {
        QXL::setErrorMessage("Can't read the credentials store '%s'", path.c_str());
        return false;
    }
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;  // not an entry of ours
        entries[{detail::percentDecode(line.substr(0, t1)), detail::percentDecode(line.substr(t1 + 1, t2 - t1 - 1))}] =
            detail::percentDecode(line.substr(t2 + 1));
    }
    return true;
}

// Writes the entries to a new file of mode 0600 beside the store and renames it
// over the store, so a reader sees either the old or the new file, never a part.
bool save(const std::string& path, const Entries& entries) {
    std::string dir = parentOf(path);
    if (!makeParents(dir)) {
        QXL::setErrorMessage("Can't create the folder of the credentials store '%s'", path.c_str());
        return false;
    }
    std::string content = std::string(kHeader) + "\n";
    for (const auto& e : entries) {
        content += detail::percentEncode(e.first.first, kPlain) + "\t" + detail::percentEncode(e.first.second, kPlain) +
                   "\t" + detail::percentEncode(e.second, kPlain) + "\n";
    }
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        QXL::setErrorMessage("Can't write the credentials store '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        QXL::setErrorMessage("Can't write the credentials store '%s': %s", path.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
    }
    return ok;
}

}  // namespace

QXPCredentialsStore::QXPCredentialsStore() = default;

QXPCredentialsStore::QXPCredentialsStore(const std::string& path) : m_path(path) {}

QXPCredentialsStore& QXPCredentialsStore::instance() {
    static QXPCredentialsStore store;
    return store;
}

void QXPCredentialsStore::setDefaultPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(storeLock());
    defaultPathOverride() = path;
}

std::string QXPCredentialsStore::path() const {
    if (!m_path.empty()) return m_path;
    std::lock_guard<std::mutex> guard(storeLock());
    return resolveDefaultPath();
}

bool QXPCredentialsStore::put(const std::string& shareAddress, const std::string& user, const std::string& password) {
    std::string file = path();
    std::lock_guard<std::mutex> guard(storeLock());
    Entries entries;
    if (!load(file, entries)) return false;
    auto key = std::make_pair(shareAddress, user);
    auto it = entries.find(key);
    if (it != entries.end() && it->second == password) return true;
    entries[key] = password;
    return save(file, entries);
}

bool QXPCredentialsStore::get(const std::string& shareAddress, const std::string& user, std::string& password) const {
    std::string file = path();
    std::lock_guard<std::mutex> guard(storeLock());
    Entries entries;
    if (!load(file, entries)) return false;
    auto it = entries.find(std::make_pair(shareAddress, user));
    if (it == entries.end()) return false;
    password = it->second;
    return true;
}

}  // namespace QXP
