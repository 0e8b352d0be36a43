// Share operations over the process-wide backend: opening a share with its
// credentials (and keeping a password the share took), checks, folders, and
// the transfers' hidden names. The copies are in QXPShareTransfers.cpp, the
// folder lock in QXPShareFolderLock.cpp.
#include <QXPFunctionality/QXPCredentialsStore.h>
#include <QXPFunctionality/QXPShareConnection.h>
#include <QXPFunctionality/QXPShareFolderLock.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <mutex>
#include <random>
#include <sys/stat.h>

namespace QXP {

QXPShareFile::~QXPShareFile() = default;
QXPShareMount::~QXPShareMount() = default;
QXPShareSession::~QXPShareSession() = default;
QXPShareBackend::~QXPShareBackend() = default;

QXPShareConnection::Progress::Progress(int step) : m_step(step) {}
QXPShareConnection::Progress::~Progress() = default;

namespace {

std::mutex& backendLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<QXPShareBackend>& backendSlot() {
    static std::shared_ptr<QXPShareBackend> backend = std::make_shared<QXPLocalShareBackend>();
    return backend;
}

const char kBesideDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const size_t kBesideRandom = 12;

}  // namespace

namespace detail {

QXPShareEntry shareEntryOf(const std::string& name, const struct stat& st) {
    QXPShareEntry entry;
    entry.name = name;
    entry.directory = S_ISDIR(st.st_mode);
    entry.size = entry.directory ? 0 : static_cast<uint64_t>(st.st_size);
    entry.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
    entry.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_nsec);
    entry.fileId = static_cast<uint64_t>(st.st_ino);
    return entry;
}

std::string joinShare(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

std::string lastShareElement(const std::string& path) {
    std::string head, last;
    QXPShareConnection::splitPath(path, head, last);
    return last;
}

// A name for a file beside `path` in the same folder, hidden and unlikely to
// be taken: ".<name>.<kind>-<12 random letters or digits>".
std::string randomLetters() {
    std::random_device random;
    std::string letters;
    for (size_t i = 0; i < kBesideRandom; ++i) letters += kBesideDigits[random() % 36];
    return letters;
}

std::string besideName(const std::string& path, const char* kind) {
    std::string head, last;
    QXPShareConnection::splitPath(path, head, last);
    const std::string name = "." + last + "." + kind + "-" + randomLetters();
    return head.empty() ? name : head + "/" + name;
}

}  // namespace detail

using detail::joinShare;

std::shared_ptr<QXPShareBackend> QXPShareConnection::setBackend(std::shared_ptr<QXPShareBackend> backend) {
    if (!backend) backend = std::make_shared<QXPLocalShareBackend>();
    std::lock_guard<std::mutex> guard(backendLock());
    backend.swap(backendSlot());
    return backend;
}

std::shared_ptr<QXPShareBackend> QXPShareConnection::backend() {
    std::lock_guard<std::mutex> guard(backendLock());
    return backendSlot();
}

std::unique_ptr<QXPShareSession> QXPShareConnection::open(const QXPShareParams& params, std::string& where) {
    QXPUNCPath unc;
    if (!parseUNCPath(params.path, unc)) {
        // The text may be an address with a password in it; only a UNC path is quoted.
        QXL::setErrorMessage("The share path is not a UNC path (\\\\server\\share)");
        return nullptr;
    }
    std::string password = params.password;
    if (password.empty() && !params.user.empty())
        QXPCredentialsStore::instance().get(unc.shareAddress(), params.user, password);
    where = unc.rest;
    std::unique_ptr<QXPShareSession> session = backend()->open(unc, params.user, password);
    // A password given with the share (beside its address or written in it)
    // is kept once the share has taken it, and only then: a refused or
    // unreachable share never replaces the stored one or adds one.
    if (session && !params.password.empty() && !params.user.empty() &&
        !QXPCredentialsStore::instance().put(unc.shareAddress(), params.user, params.password))
        QXL_LOG("QXPFunctionality")
            .put(QXL::LOG_WARNING, "Couldn't store the password of user '%s' for share '%s'",
                 QXL::shownText(params.user).c_str(),
                 QXL::shownText(unc.shareAddress()).c_str());
    return session;
}

bool QXPShareConnection::keepPassword(const QXPShareParams& params) {
    QXPUNCPath unc;
    if (params.user.empty() || params.password.empty() || !parseUNCPath(params.path, unc)) return false;
    std::string stored;
    const QXPCredentialsStore& store = QXPCredentialsStore::instance();
    if (store.get(unc.shareAddress(), params.user, stored) && stored == params.password) return true;
    std::string where;
    return open(params, where) && store.get(unc.shareAddress(), params.user, stored) && stored == params.password;
}

bool QXPShareConnection::check(const QXPShareParams& params) {
    std::string where;
    std::unique_ptr<QXPShareSession> session = open(params, where);
    if (!session) return false;
    QXPShareEntry entry;
    if (!session->stat(where, entry)) return false;
    if (!entry.directory) {
        QXL::setErrorMessage("'%s' is not a folder", QXL::shownText(params.path).c_str());
        return false;
    }
    return true;
}

bool QXPShareConnection::checkFile(const QXPShareParams& params) {
    std::string where;
    std::unique_ptr<QXPShareSession> session = open(params, where);
    if (!session) return false;
    QXPShareEntry entry;
    if (!session->stat(where, entry)) return false;
    if (entry.directory) {
        QXL::setErrorMessage("'%s' is not a file", QXL::shownText(params.path).c_str());
        return false;
    }
    return session->openRead(where) != nullptr;
}


namespace {

// The session of the share and the share-relative path of a folder named
// below the share path; null (with the error text) for a name that would
// leave it or a share that cannot be reached.
std::unique_ptr<QXPShareSession> openFolder(const std::string& name, const QXPShareParams& params,
                                            std::string& where, std::string& relative) {
    if (!detail::relativeShareName(name, relative)) {
        QXL::setErrorMessage("Invalid folder name '%s'", QXL::shownText(name).c_str());
        return nullptr;
    }
    return QXPShareConnection::open(params, where);
}

}  // namespace

bool QXPShareConnection::createDir(const std::string& name, const QXPShareParams& params, bool* created) {
    if (created) *created = false;
    std::string where, relative;
    std::unique_ptr<QXPShareSession> session = openFolder(name, params, where, relative);
    if (!session) return false;
    std::string path = where;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t end = relative.find('/', pos);
        if (end == std::string::npos) end = relative.size();
        path = joinShare(path, relative.substr(pos, end - pos));
        pos = end + 1;
        QXPShareEntry entry;
        if (session->stat(path, entry)) {
            if (!entry.directory) {
                QXL::setErrorMessage("'%s' exists and is not a folder", QXL::shownText(name).c_str());
                return false;
            }
        } else if (!session->makeDir(path)) {
            // Another client may have made it since the look above.
            const std::string why = QXL::getErrorMessage();
            if (!session->stat(path, entry) || !entry.directory) {
                QXL::setErrorMessage("%s", why.c_str());
                return false;
            }
        } else if (pos > relative.size() && created) {
            *created = true;
        }
    }
    return true;
}

bool QXPShareConnection::removeDir(const std::string& name, const QXPShareParams& params) {
    std::string where, relative;
    std::unique_ptr<QXPShareSession> session = openFolder(name, params, where, relative);
    if (!session) return false;
    const std::string path = joinShare(where, relative);
    QXPShareEntry entry;
    if (!session->stat(path, entry)) return false;
    if (!entry.directory) {
        QXL::setErrorMessage("'%s' is not a folder", QXL::shownText(name).c_str());
        return false;
    }
    return session->remove(path);
}

bool QXPShareConnection::isTransferName(const std::string& name, std::string* file, std::string* kind) {
    if (name == QXPShareFolderLock::kFileName) {
        if (file) file->clear();
        if (kind) *kind = "lock";
        return true;
    }
    // ".<file>.<kind>-<random>", as besideName makes it.
    const size_t dash = name.size() > kBesideRandom + 1 ? name.size() - kBesideRandom - 1 : 0;
    if (name.empty() || name[0] != '.' || dash == 0 || name[dash] != '-' ||
        name.find_first_not_of(kBesideDigits, dash + 1) != std::string::npos)
        return false;
    for (const char* candidate : {"part", "old", "stale"}) {
        const std::string suffix = std::string(".") + candidate;
        if (dash < suffix.size() + 2 || name.compare(dash - suffix.size(), suffix.size(), suffix) != 0) continue;
        if (file) *file = name.substr(1, dash - suffix.size() - 1);
        if (kind) *kind = candidate;
        return true;
    }
    return false;
}

}  // namespace QXP
