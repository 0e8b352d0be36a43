// Share operations over the process-wide backend: checks, copies both ways
// with progress, folders.
#include <QXPFunctionality/QXPCredentialsStore.h>
#include <QXPFunctionality/QXPShareConnection.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QXP {

QXPShareFile::~QXPShareFile() = default;
QXPShareMount::~QXPShareMount() = default;
QXPShareSession::~QXPShareSession() = default;
QXPShareBackend::~QXPShareBackend() = default;

QXPShareConnection::Progress::Progress(int step) : m_step(step) {}
QXPShareConnection::Progress::~Progress() = default;

namespace {

const size_t kChunk = 1 << 16;

std::mutex& backendLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<QXPShareBackend>& backendSlot() {
    static std::shared_ptr<QXPShareBackend> backend = std::make_shared<QXPLocalShareBackend>();
    return backend;
}

std::string joinShare(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

std::string lastElement(const std::string& path) {
    std::string head, last;
    QXPShareConnection::splitPath(path, head, last);
    return last;
}

// Counts copied bytes and hands the percentage to the caller's progress each
// time it has gone on by the progress step, and once more at 100.
class CopyMeter {
public:
    CopyMeter(QXPShareConnection::Progress* progress, uint64_t total) : m_progress(progress), m_total(total) {}

    void add(uint64_t bytes) {
        m_done += bytes;
        if (!m_progress || m_total == 0) return;
        double percent = 100.0 * static_cast<double>(m_done) / static_cast<double>(m_total);
        int step = m_progress->step() > 0 ? m_progress->step() : 1;
        if (percent < 100.0 && percent - m_reported >= step) {
            m_reported = percent;
            m_progress->progress(percent);
        }
    }

    void finish() {
        if (m_progress) m_progress->progress(100.0);
    }

private:
    QXPShareConnection::Progress* m_progress;
    uint64_t m_total;
    uint64_t m_done = 0;
    double m_reported = 0;
};

// One file of a copy: where it comes from and goes to, relative to the share
// or as a local path, depending on the direction.
struct CopyItem {
    std::string from;
    std::string to;
    bool directory = false;
    uint64_t size = 0;
};

// Adds a share folder's tree (below `from`) to the plan, folders first.
bool planShareTree(QXPShareSession& session, const std::string& from, const std::string& to,
                   std::vector<CopyItem>& plan) {
    std::vector<QXPShareEntry> entries;
    if (!session.list(from, entries)) return false;
    for (const QXPShareEntry& e : entries) {
        // A name the share lists is outside input: it must stay one element.
        if (!detail::validListedName(e.name)) {
            QXL::setErrorMessage("The share lists an invalid name '%s' in '%s'",
                                 QXL::shownText(detail::percentEncode(e.name, " ._-~()[]+,;=@!#$&'")).c_str(),
                                 QXL::shownText(from).c_str());
            return false;
        }
        // The hidden files of transfers are never part of what a folder holds.
        if (!e.directory && QXPShareConnection::isTransferName(e.name)) continue;
        CopyItem item{joinShare(from, e.name), to + "/" + e.name, e.directory, e.size};
        plan.push_back(item);
        if (e.directory && !planShareTree(session, item.from, item.to, plan)) return false;
    }
    return true;
}

bool planLocalTree(const fs::path& from, const std::string& to, std::vector<CopyItem>& plan) {
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!detail::validListedName(p.filename().string())) {
            QXL::setErrorMessage("Invalid name '%s' for the share",
                                 QXL::shownText(detail::percentEncode(p.string(), "/ ._-~()[]+,;=@!#$&'")).c_str());
            return false;
        }
        bool dir = it->is_directory(ec);
        CopyItem item{p.string(), joinShare(to, p.filename().string()), dir, dir ? 0 : fs::file_size(p, ec)};
        if (ec) break;
        plan.push_back(item);
        if (dir && !planLocalTree(p, item.to, plan)) return false;
    }
    if (ec) {
        QXL::setErrorMessage("Can't read '%s': %s", from.string().c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

uint64_t totalSize(const std::vector<CopyItem>& plan) {
    uint64_t total = 0;
    for (const CopyItem& i : plan) total += i.size;
    return total;
}

// Copies everything from one side to the other. A failure leaves its cause in
// the error text: the share file's own, or the local file's (`local`).
bool pump(QXPShareFile* in, int inFd, QXPShareFile* out, int outFd, const std::string& local, CopyMeter& meter) {
    std::vector<char> buffer(kChunk);
    for (;;) {
        int64_t n = in ? in->read(buffer.data(), buffer.size()) : ::read(inFd, buffer.data(), buffer.size());
        if (n < 0 && !in && errno == EINTR) continue;
        if (n < 0) {
            if (!in) QXL::setErrorMessage("Can't read '%s': %s", local.c_str(), std::strerror(errno));
            return false;
        }
        if (n == 0) return true;
        size_t size = static_cast<size_t>(n);
        if (out) {
            if (!out->write(buffer.data(), size)) return false;
        } else {
            for (size_t done = 0; done < size;) {
                ssize_t w = ::write(outFd, buffer.data() + done, size - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    QXL::setErrorMessage("Can't write '%s': %s", local.c_str(),
                                         w < 0 ? std::strerror(errno) : "nothing was written");
                    return false;
                }
                done += static_cast<size_t>(w);
            }
        }
        meter.add(size);
    }
}

const char kBesideDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const size_t kBesideRandom = 12;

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

// A new file beside `path` (same folder, so that a rename can put it in
// place), never through a link and never over anything: its name is returned
// in `temp`. -1 with the error text.
int openBeside(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = besideName(path, "part");
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            QXL::setErrorMessage("Can't create a file beside '%s': %s", path.c_str(), std::strerror(errno));
            return -1;
        }
    }
    QXL::setErrorMessage("Can't create a file beside '%s': every name tried is taken", path.c_str());
    return -1;
}

// Fetches one share file into item.to. The file arrives under a temporary
// name in the same folder and takes the place of item.to only once it is
// whole and on disk, so a failed fetch leaves what was there untouched (a
// disk image a VM names, say) and no part of a file behind. It replaces only
// a regular file, and only when overwriting; the new file keeps the old one's
// mode.
bool copyFromShare(QXPShareSession& session, const CopyItem& item, bool overwrite, CopyMeter& meter) {
    struct stat old;
    bool replacing = ::lstat(item.to.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) {
        QXL::setErrorMessage("Can't create '%s': %s", item.to.c_str(), std::strerror(errno));
        return false;
    }
    if (replacing && (!overwrite || !S_ISREG(old.st_mode))) {
        QXL::setErrorMessage("Can't create '%s': %s", item.to.c_str(),
                             S_ISREG(old.st_mode) ? "the file exists" : "something else than a file is in its place");
        return false;
    }
    std::unique_ptr<QXPShareFile> in = session.openRead(item.from);
    if (!in) return false;
    std::string temp;
    int fd = openBeside(item.to, temp);
    if (fd < 0) return false;
    bool ok = pump(in.get(), -1, nullptr, fd, temp, meter);
    if (ok && replacing && ::fchmod(fd, old.st_mode & 07777) != 0) {
        QXL::setErrorMessage("Can't set the mode of '%s': %s", temp.c_str(), std::strerror(errno));
        ok = false;
    }
    if (ok && ::fsync(fd) != 0) {
        QXL::setErrorMessage("Can't write '%s': %s", temp.c_str(), std::strerror(errno));
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        QXL::setErrorMessage("Can't write '%s': %s", temp.c_str(), std::strerror(errno));
        ok = false;
    }
    if (ok) {
        // What is in the place now must still be what was checked above: a
        // regular file to replace, or nothing (never replaced: a rename that
        // refuses an existing target, or a link where the file system has no
        // such rename).
        struct stat now;
        errno = 0;
        if (replacing) {
            ok = ::lstat(item.to.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                 ::rename(temp.c_str(), item.to.c_str()) == 0;
        } else {
            ok = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, item.to.c_str(), RENAME_NOREPLACE) == 0;
            if (!ok && (errno == EINVAL || errno == ENOSYS) && ::link(temp.c_str(), item.to.c_str()) == 0) {
                ::unlink(temp.c_str());
                ok = true;
            }
        }
        if (!ok)
            QXL::setErrorMessage("Can't put '%s' in place: %s", item.to.c_str(),
                                 errno ? std::strerror(errno) : "it changed meanwhile");
    }
    if (!ok) ::unlink(temp.c_str());  // never leave a part of a file behind
    if (!ok) {
        std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("Can't copy '%s' to '%s': %s", item.from.c_str(), item.to.c_str(), why.c_str());
    }
    return ok;
}

// A folder of a fetched tree: made here, or already a real folder (never a link).
bool makeLocalFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    int error = errno;
    struct stat st;
    if (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    QXL::setErrorMessage("Can't create folder '%s': %s", path.c_str(),
                         error == EEXIST ? "something else is in its place" : std::strerror(error));
    return false;
}

// An upload of several files, whole or not at all. Every file is first sent
// under a hidden name beside its place (stage); only once all have arrived
// does each take its place (place): an earlier copy is moved aside under a
// hidden name, the new file renamed into the place. When any step fails,
// everything done is undone (undo): new files in place are removed, earlier
// copies moved back, the files sent and the folders made removed. The
// earlier copies are removed only when every new file is in place (finish).
// So a failed upload leaves every earlier file as it was, never some new
// files beside old ones; only a process that dies while the files take their
// places can leave such a mix (with the earlier copies under hidden names).
// Renames on the share never replace (QXPShareSession::rename), so a place
// taken meanwhile fails the upload instead of being overwritten. The error
// text names the first failure, never the clean-up's.
class ShareUpload {
public:
    ShareUpload(QXPShareSession& session, bool overwrite) : m_session(session), m_overwrite(overwrite) {}

    // Checks every place before anything is sent: two items for one place (in
    // any case: shares often ignore it), a folder in the place of a file, or
    // an earlier file without overwrite refuses the whole upload.
    bool check(const std::vector<CopyItem>& plan) {
        std::set<std::string> places;
        for (const CopyItem& item : plan) {
            if (!places.insert(QXL::toLower(item.to)).second)
                return failed(item, "another file of the copy goes to its place");
            if (item.directory) continue;
            QXPShareEntry existing;
            File file;
            file.item = &item;
            file.replacing = m_session.stat(item.to, existing);
            if (file.replacing && (!m_overwrite || existing.directory))
                return failed(item, existing.directory ? "a folder is in its place" : "the file exists");
            m_files.push_back(file);
        }
        return true;
    }

    // Makes the folders of the plan and sends every file under its hidden name.
    bool stage(const std::vector<CopyItem>& plan, CopyMeter& meter) {
        for (const CopyItem& item : plan) {
            if (!item.directory) continue;
            QXPShareEntry entry;
            if (m_session.stat(item.to, entry) && entry.directory) continue;
            if (!m_session.makeDir(item.to)) return undo();
            m_folders.push_back(item.to);
        }
        for (File& file : m_files)
            if (!send(file, meter)) return false;
        return true;
    }

    bool place() {
        for (File& file : m_files) {
            const std::string& to = file.item->to;
            if (file.replacing) {
                const std::string aside = besideName(to, "old");
                if (!m_session.rename(to, aside)) return failed(*file.item, QXL::getErrorMessage());
                file.aside = aside;
            }
            if (!m_session.rename(file.temp, to)) return failed(*file.item, QXL::getErrorMessage());
            file.temp.clear();
            file.placed = true;
        }
        return true;
    }

    // Every new file is in place: the earlier copies go. One that cannot be
    // removed stays under its hidden name (logged), which replaces nothing.
    void finish() {
        for (const File& file : m_files) {
            if (file.aside.empty() || m_session.remove(file.aside)) continue;
            QXL_LOG("QXPFunctionality")
                .put(QXL::LOG_WARNING, "Can't remove the earlier copy '%s' of '%s' from the share: %s",
                     file.aside.c_str(), file.item->to.c_str(), QXL::getErrorMessage());
        }
    }

private:
    struct File {
        const CopyItem* item = nullptr;
        bool replacing = false;  // an earlier file was in the place
        std::string temp;        // the new file under its hidden name, until it takes its place
        std::string aside;       // the earlier file under its hidden name, while moved aside
        bool placed = false;     // the new file is in the place
    };

    bool send(File& file, CopyMeter& meter) {
        const CopyItem& item = *file.item;
        int fd = ::open(item.from.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QXL::setErrorMessage("Can't open '%s': %s", item.from.c_str(), std::strerror(errno));
            return undo();
        }
        const std::string temp = besideName(item.to, "part");
        std::unique_ptr<QXPShareFile> out = m_session.openWrite(temp, false);
        if (out) file.temp = temp;
        bool ok = out && pump(nullptr, fd, out.get(), -1, item.from, meter) && out->finish();
        ::close(fd);
        const std::string why = ok ? std::string() : QXL::getErrorMessage();
        out.reset();  // closed before anything is renamed or removed: a server refuses that on an open file
        return ok || failed(item, why);
    }

    // Sets the error text of the item's failure, undoes everything; false.
    bool failed(const CopyItem& item, std::string why) {
        std::string lost;
        undo(&lost);
        QXL::setErrorMessage("Can't copy '%s' to the share: %s%s", item.from.c_str(), why.c_str(), lost.c_str());
        return false;
    }

    // Puts every earlier file back and removes what this upload made, the
    // error text kept. An earlier file that cannot be put back is named in
    // `lost` with the hidden name it is kept under.
    bool undo(std::string* lost = nullptr) {
        const std::string error = QXL::getErrorMessage();
        for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
            File& file = *it;
            const std::string& to = file.item->to;
            const bool free = !file.placed || m_session.remove(to);
            if (free)
                file.placed = false;
            else
                QXL_LOG("QXPFunctionality")
                    .put(QXL::LOG_ERROR, "Can't remove the new '%s' from the share again: %s", to.c_str(),
                         QXL::getErrorMessage());
            const std::string place = "'" + lastElement(to) + "'";
            if (!file.aside.empty() && free && m_session.rename(file.aside, to)) {
                file.aside.clear();
            } else if (!file.aside.empty()) {
                QXL_LOG("QXPFunctionality")
                    .put(QXL::LOG_ERROR, "Can't put the earlier copy of '%s' back; it is kept as '%s' on the share: %s",
                         to.c_str(), file.aside.c_str(), QXL::getErrorMessage());
                // What is in the place now: the new file, or nothing.
                if (lost)
                    *lost += "; the earlier copy of " + place + " is kept as '" + lastElement(file.aside) + "' and " +
                             (free ? "no file is at " + place : place + " holds the new one");
            } else if (!free && lost) {
                *lost += "; " + place + " holds the new one";
            }
            if (!file.temp.empty() && m_session.remove(file.temp)) file.temp.clear();
        }
        for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) m_session.remove(*it);
        m_folders.clear();
        QXL::setErrorMessage("%s", error.c_str());
        return false;
    }

    QXPShareSession& m_session;
    const bool m_overwrite;
    std::vector<File> m_files;
    std::vector<std::string> m_folders;  // made by this upload, outermost first
};

}  // namespace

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

bool QXPShareConnection::getFiles(const NameList& names, const QXPShareParams& params, const std::string& localDir,
                                  bool overwrite, Progress* progress) {
    // Every name is checked before the share is reached.
    std::vector<std::string> relatives;
    for (const std::string& name : names) {
        std::string relative;
        if (!detail::relativeShareName(name, relative)) {
            QXL::setErrorMessage("Invalid name '%s' on the share", QXL::shownText(name).c_str());
            return false;
        }
        relatives.push_back(relative);
    }
    std::string where;
    std::unique_ptr<QXPShareSession> session = open(params, where);
    if (!session) return false;
    std::vector<CopyItem> plan;
    for (const std::string& relative : relatives) {
        CopyItem item{joinShare(where, relative), localDir + "/" + lastElement(relative), false, 0};
        QXPShareEntry entry;
        if (!session->stat(item.from, entry)) return false;
        if (entry.directory) {
            if (!planShareTree(*session, item.from, localDir, plan)) return false;
        } else {
            item.size = entry.size;
            plan.push_back(item);
        }
    }
    std::error_code ec;
    fs::create_directories(localDir, ec);
    CopyMeter meter(progress, totalSize(plan));
    for (const CopyItem& item : plan) {
        if (item.directory) {
            if (!makeLocalFolder(item.to)) return false;
        } else if (!copyFromShare(*session, item, overwrite, meter)) {
            return false;
        }
    }
    meter.finish();
    return true;
}

bool QXPShareConnection::putFiles(const NameList& paths, const QXPShareParams& params, bool overwrite,
                                  Progress* progress) {
    for (const std::string& path : paths) {
        if (!detail::validListedName(lastElement(path))) {
            QXL::setErrorMessage("Invalid name '%s' for the share",
                                 QXL::shownText(detail::percentEncode(path, "/ ._-~()[]+,;=@!#$&'")).c_str());
            return false;
        }
    }
    std::string where;
    std::unique_ptr<QXPShareSession> session = open(params, where);
    if (!session) return false;
    std::vector<CopyItem> plan;
    for (const std::string& path : paths) {
        std::error_code ec;
        fs::file_status status = fs::status(path, ec);
        std::string last = lastElement(path);
        if (ec || !fs::exists(status) || last.empty()) {
            QXL::setErrorMessage("Can't find '%s'", QXL::shownText(path).c_str());
            return false;
        }
        CopyItem item{path, joinShare(where, last), fs::is_directory(status), 0};
        if (!item.directory) item.size = fs::file_size(path, ec);
        plan.push_back(item);
        if (item.directory && !planLocalTree(path, item.to, plan)) return false;
    }
    ShareUpload upload(*session, overwrite);
    CopyMeter meter(progress, totalSize(plan));
    if (!upload.check(plan) || !upload.stage(plan, meter) || !upload.place()) return false;
    upload.finish();
    meter.finish();
    return true;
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

const char* const QXPShareFolderLock::kFileName = ".export.lock";

namespace {

// What the folder locks of this process hold: the folders (share address,
// path below it and folder, without case), with the wait for one to be let
// go, and the texts of the lock files their holders made.
struct Held {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> folders;
    std::set<std::string> texts;
};
Held& held() {
    static Held h;
    return h;
}

std::string hostName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// When the process started (field 22 of /proc/<pid>/stat, clock ticks since
// the host's boot); "" when there is no such process.
std::string processStart(const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 10) return "";
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return "";
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return "";
}

// Where the process ids of this process are valid: the boot of the kernel
// and the process id namespace (containers of one host may share a host
// name); "" when unknown.
std::string processSpace() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string boot;
    char ns[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (!std::getline(in, boot) || boot.empty() || n <= 0) return "";
    return boot + " " + std::string(ns, static_cast<size_t>(n));
}

// What a lock file says of its holder: "host <name>\nspace <boot id> <pid
// namespace>\nprocess <pid> <start>\n" and a random token of the holder's
// own ("holder <random>\n").
std::string holderText() {
    const std::string pid = std::to_string(::getpid());
    return "host " + hostName() + "\nspace " + processSpace() + "\nprocess " + pid + " " + processStart(pid) +
           "\nholder " + randomLetters() + "\n";
}

// The first bytes of a share file ("" when it cannot be read).
std::string readSmall(QXPShareSession& session, const std::string& path) {
    std::unique_ptr<QXPShareFile> file = session.openRead(path);
    if (!file) return "";
    char buffer[512];
    const int64_t n = file->read(buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Writes a small share file; one this call created and could not write (a
// full share) is removed again.
bool writeSmall(QXPShareSession& session, const std::string& path, const std::string& text, bool overwrite) {
    std::unique_ptr<QXPShareFile> file = session.openWrite(path, overwrite);
    if (!file) return false;
    const bool ok = file->write(text.data(), text.size()) && file->finish();
    file.reset();  // closed before it is removed
    if (!ok && !overwrite) {
        const std::string why = QXL::getErrorMessage();
        session.remove(path);
        QXL::setErrorMessage("%s", why.c_str());
    }
    return ok;
}

// A holder that is a process of this host (the same host name, boot and
// process id namespace), by a lock file's text: is it gone? False for a
// holder of another host (or a text that names none).
bool holderGoneHere(const std::string& text) {
    std::istringstream in(text);
    std::string line, pid, start;
    const std::string space = processSpace();
    if (!std::getline(in, line) || line != "host " + hostName() || space.empty() || !std::getline(in, line) ||
        line != "space " + space || !std::getline(in, line) || line.compare(0, 8, "process ") != 0)
        return false;
    std::istringstream process(line.substr(8));
    if (!(process >> pid >> start)) return false;
    if (pid == std::to_string(::getpid())) {
        // This process: gone unless one of its holders made it (the same
        // folder may be reached under another address).
        std::lock_guard<std::mutex> guard(held().lock);
        return held().texts.count(text) == 0;
    }
    const std::string now = processStart(pid);
    return now.empty() || now != start;
}

}  // namespace

struct QXPShareFolderLock::State {
    QXPShareParams share;
    std::string folder;
    std::string key;        // in held().folders while this holder is there
    std::string path;       // the lock file below the share, once claimed
    std::string text;       // what it holds
    std::mutex lock;
    std::condition_variable stop;
    bool stopping = false;
    std::thread refresher;

    std::unique_ptr<QXPShareSession> open(std::string& folderPath) {
        std::string where;
        std::unique_ptr<QXPShareSession> session = QXPShareConnection::open(share, where);
        folderPath = joinShare(where, folder);
        return session;
    }

    void refresh() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop.wait_for(guard, std::chrono::seconds(kRefreshSeconds), [this] { return stopping; })) {
            guard.unlock();
            std::string folderPath;
            std::unique_ptr<QXPShareSession> session = open(folderPath);
            if (!session || !writeSmall(*session, path, text, true))
                QXL_LOG("QXPFunctionality")
                    .put(QXL::LOG_WARNING, "Can't renew the lock file of '%s': %s", folder.c_str(),
                         QXL::getErrorMessage());
            guard.lock();
        }
    }
};

QXPShareFolderLock::QXPShareFolderLock(const QXPShareParams& share, const std::string& folder)
    : m_state(new State) {
    m_state->share = share;
    m_state->folder = folder;
    QXPUNCPath unc;
    std::string relative;
    if (!QXPShareConnection::parseUNCPath(share.path, unc) || !detail::relativeShareName(folder, relative)) return;
    m_state->key = QXL::toLower(unc.shareAddress() + "/" + unc.rest + "/" + relative);
    std::unique_lock<std::mutex> guard(held().lock);
    held().changed.wait(guard, [&] { return held().folders.count(m_state->key) == 0; });
    held().folders.insert(m_state->key);
}

QXPShareFolderLock::~QXPShareFolderLock() {
    release();
    if (m_state->key.empty()) return;
    {
        std::lock_guard<std::mutex> guard(held().lock);
        held().folders.erase(m_state->key);
    }
    held().changed.notify_all();
}

bool QXPShareFolderLock::claim() {
    if (!m_state->path.empty()) return true;  // claimed already
    std::string folderPath;
    std::unique_ptr<QXPShareSession> session = m_state->open(folderPath);
    if (!session) return false;
    const std::string path = joinShare(folderPath, kFileName), text = holderText();
    bool otherHolds = false;  // a live holder's lock file is there
    std::string why;
    for (int attempt = 0; attempt < 3 && !otherHolds; ++attempt) {
        if (writeSmall(*session, path, text, false)) {
            m_state->path = path;
            m_state->text = text;
            {
                std::lock_guard<std::mutex> guard(held().lock);
                held().texts.insert(text);
            }
            m_state->stopping = false;
            m_state->refresher = std::thread([this] { m_state->refresh(); });
            return true;
        }
        why = QXL::getErrorMessage();
        QXPShareEntry entry;
        if (!session->stat(path, entry))
            continue;  // there is none: the creation itself failed, or it went meanwhile
        const std::string holder = readSmall(*session, path);
        const bool old = entry.modified > 0 && std::time(nullptr) - entry.modified > kStaleSeconds;
        otherHolds = !old && !holderGoneHere(holder);
        if (otherHolds) break;
        // Taken over: moved aside first, so that of two that find it stale
        // only one moves it; what was moved must still be the stale one.
        const std::string aside = besideName(path, "stale");
        if (!session->rename(path, aside)) continue;
        QXPShareEntry moved;
        if (session->stat(aside, moved) && moved.modified == entry.modified && readSmall(*session, aside) == holder) {
            session->remove(aside);
            QXL_LOG("QXPFunctionality")
                .put(QXL::LOG_WARNING, "Took over the stale lock file of '%s' (%s)", m_state->folder.c_str(),
                     QXL::escapeControls(holder).c_str());
        } else {
            session->rename(aside, path);
            otherHolds = true;
        }
    }
    if (otherHolds)
        QXL::setErrorMessage("another export is writing '%s'", QXL::shownText(m_state->folder).c_str());
    else
        QXL::setErrorMessage("%s", why.c_str());
    return false;
}

bool QXPShareFolderLock::restoreEarlierCopies() {
    std::string folderPath;
    std::unique_ptr<QXPShareSession> session = m_state->open(folderPath);
    std::vector<QXPShareEntry> entries;
    if (!session || !session->list(folderPath, entries)) return false;
    std::set<std::string> present;
    std::map<std::string, std::vector<std::string>> earlier;  // file (lower case): its earlier copies
    std::map<std::string, std::string> fileOf;
    for (const QXPShareEntry& entry : entries) {
        std::string file, kind;
        if (!QXPShareConnection::isTransferName(entry.name, &file, &kind)) {
            present.insert(QXL::toLower(entry.name));
        } else if (kind == "old" && !entry.directory && detail::validListedName(file)) {
            earlier[QXL::toLower(file)].push_back(entry.name);
            fileOf[QXL::toLower(file)] = file;
        }
    }
    for (const auto& copies : earlier) {
        if (present.count(copies.first) != 0) continue;
        const std::string& file = fileOf[copies.first];
        if (copies.second.size() != 1) {
            QXL_LOG("QXPFunctionality")
                .put(QXL::LOG_WARNING, "'%s' is missing in '%s' beside %zu earlier copies; none is put back",
                     file.c_str(), m_state->folder.c_str(), copies.second.size());
            continue;
        }
        if (!session->rename(joinShare(folderPath, copies.second.front()), joinShare(folderPath, file))) {
            const std::string why = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't put the earlier copy '%s' of '%s' back: %s", copies.second.front().c_str(),
                                 file.c_str(), why.c_str());
            return false;
        }
        QXL_LOG("QXPFunctionality")
            .put(QXL::LOG_INFO, "Put the earlier copy '%s' back as '%s' in '%s'", copies.second.front().c_str(),
                 file.c_str(), m_state->folder.c_str());
    }
    return true;
}

void QXPShareFolderLock::removeLeftovers(const std::vector<std::string>& files) {
    std::set<std::string> wanted;
    for (const std::string& file : files) wanted.insert(QXL::toLower(file));
    std::string folderPath;
    std::unique_ptr<QXPShareSession> session = m_state->open(folderPath);
    std::vector<QXPShareEntry> entries;
    if (!session || !session->list(folderPath, entries)) {
        QXL_LOG("QXPFunctionality")
            .put(QXL::LOG_WARNING, "Can't look for leftovers in '%s': %s", m_state->folder.c_str(),
                 QXL::getErrorMessage());
        return;
    }
    for (const QXPShareEntry& entry : entries) {
        std::string file, kind;
        if (entry.directory || !QXPShareConnection::isTransferName(entry.name, &file, &kind) || kind == "lock" ||
            wanted.count(QXL::toLower(file)) == 0)
            continue;
        if (!session->remove(joinShare(folderPath, entry.name)))
            QXL_LOG("QXPFunctionality")
                .put(QXL::LOG_WARNING, "Can't remove the leftover '%s' in '%s': %s", entry.name.c_str(),
                     m_state->folder.c_str(), QXL::getErrorMessage());
    }
}

void QXPShareFolderLock::release() {
    if (m_state->path.empty()) return;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->stopping = true;
    }
    m_state->stop.notify_all();
    if (m_state->refresher.joinable()) m_state->refresher.join();
    const std::string error = QXL::getErrorMessage();
    std::string folderPath;
    std::unique_ptr<QXPShareSession> session = m_state->open(folderPath);
    // Only a lock file that is still this holder's goes.
    if (session && readSmall(*session, m_state->path) != m_state->text)
        QXL_LOG("QXPFunctionality")
            .put(QXL::LOG_WARNING, "The lock file of '%s' is no longer this export's; it stays",
                 m_state->folder.c_str());
    else if (!session || !session->remove(m_state->path))
        QXL_LOG("QXPFunctionality")
            .put(QXL::LOG_WARNING, "Can't remove the lock file of '%s': %s", m_state->folder.c_str(),
                 QXL::getErrorMessage());
    {
        std::lock_guard<std::mutex> guard(held().lock);
        held().texts.erase(m_state->text);
    }
    m_state->path.clear();
    QXL::setErrorMessage("%s", error.c_str());
}

}  // namespace QXP
