// Copies between a share and local folders, both ways, with progress: a
// download replaces a local file only once the new one is whole, an upload
// of several files replaces the earlier ones all or none
// (docs/smb-shares.md, "Transfers never destroy what they replace").
#include <QXPFunctionality/QXPShareConnection.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QXP {

using detail::besideName;
using detail::joinShare;
using detail::lastShareElement;

namespace {

const size_t kChunk = 1 << 16;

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
                if (!m_session.rename(to, aside)) {
                    // The share may have done the rename and gone away before
                    // it answered: unless the earlier file is still seen in
                    // its place, it may be under the hidden name.
                    const std::string why = QXL::getErrorMessage();
                    QXPShareEntry still;
                    if (!m_session.stat(to, still)) {
                        file.aside = aside;
                        file.asideUnsure = true;
                    }
                    return failed(*file.item, why);
                }
                file.aside = aside;
            }
            if (!m_session.rename(file.temp, to)) return failed(*file.item, QXL::getErrorMessage());
            file.temp.clear();
            file.placed = true;
        }
        return true;
    }

    // Gives the upload up before anything takes its place: what was sent
    // and made goes, the error text kept; false.
    bool abandon() { return undo(); }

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
        bool asideUnsure = false;  // the rename aside did not answer: `aside` may hold the earlier file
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
            const std::string place = "'" + lastShareElement(to) + "'";
            if (!file.aside.empty() && free && m_session.rename(file.aside, to)) {
                file.aside.clear();
            } else if (!file.aside.empty()) {
                const std::string kept = "'" + lastShareElement(file.aside) + "'";
                QXPShareEntry seen;
                if (file.asideUnsure && !m_session.stat(file.aside, seen)) {
                    QXL_LOG("QXPFunctionality")
                        .put(QXL::LOG_ERROR, "The share failed while '%s' was moved aside as '%s'; neither can be read: %s",
                             to.c_str(), file.aside.c_str(), QXL::getErrorMessage());
                    if (lost)
                        *lost += "; the share failed while " + place + " was moved aside: if no file is at " + place +
                                 ", its earlier copy is kept as " + kept;
                } else {
                    QXL_LOG("QXPFunctionality")
                        .put(QXL::LOG_ERROR,
                             "Can't put the earlier copy of '%s' back; it is kept as '%s' on the share: %s", to.c_str(),
                             file.aside.c_str(), QXL::getErrorMessage());
                    // What is in the place now: the new file, or nothing.
                    if (lost)
                        *lost += "; the earlier copy of " + place + " is kept as " + kept + " and " +
                                 (free ? "no file is at " + place : place + " holds the new one");
                }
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

// A named file or folder the share does not show (its text is the error
// text). When an earlier copy of it is kept beside it (an export ended while
// it replaced the file), the text says so and how to get it back; false.
bool missing(QXPShareSession& session, const std::string& path) {
    const std::string why = QXL::getErrorMessage();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::vector<QXPShareEntry> entries;
    std::vector<std::string> earlier;
    if (session.list(folder, entries)) {
        for (const QXPShareEntry& entry : entries) {
            std::string file, kind;
            if (!entry.directory && QXPShareConnection::isTransferName(entry.name, &file, &kind) && kind == "old" &&
                QXL::toLower(file) == QXL::toLower(name))
                earlier.push_back(entry.name);
        }
    }
    if (earlier.empty()) {
        QXL::setErrorMessage("%s", why.c_str());
        return false;
    }
    std::string copies;
    for (size_t i = 0; i < earlier.size() && i < 3; ++i) copies += (i ? ", " : "") + QXL::quoted(earlier[i]);
    if (earlier.size() > 3) copies += " and " + std::to_string(earlier.size() - 3) + " more";
    const std::string where = QXL::quoted(lastShareElement(folder));
    if (earlier.size() == 1)
        QXL::setErrorMessage("%s; its earlier copy is kept as %s (an export ended while it replaced the file): "
                             "rename it back to %s when no export writes into %s",
                             why.c_str(), copies.c_str(), QXL::quoted(name).c_str(), where.c_str());
    else
        QXL::setErrorMessage("%s; earlier copies of it are kept as %s (exports ended while they replaced the file): "
                             "rename the one to keep back to %s when no export writes into %s",
                             why.c_str(), copies.c_str(), QXL::quoted(name).c_str(), where.c_str());
    return false;
}

}  // namespace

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
        CopyItem item{joinShare(where, relative), localDir + "/" + lastShareElement(relative), false, 0};
        QXPShareEntry entry;
        if (!session->stat(item.from, entry)) return missing(*session, item.from);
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
                                  Progress* progress, const std::function<bool()>& beforePlacing) {
    for (const std::string& path : paths) {
        if (!detail::validListedName(lastShareElement(path))) {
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
        std::string last = lastShareElement(path);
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
    if (!upload.check(plan) || !upload.stage(plan, meter)) return false;
    if (beforePlacing && !beforePlacing()) return upload.abandon();
    if (!upload.place()) return false;
    upload.finish();
    meter.finish();
    return true;
}

}  // namespace QXP
