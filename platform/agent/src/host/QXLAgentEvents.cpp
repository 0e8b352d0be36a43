// The events file of qxlagent and its follower.
#include <QXLAgent/QXLAgentEvents.h>

#include "QXLAgentHostShared.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOwnFile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXLAgent {

namespace {

const int POLL_MS = 100;

// Writes all of text to fd; false with errno set and *done the bytes that
// went before the failure.
bool writeAll(int fd, const std::string& text, size_t* done) {
    *done = 0;
    while (*done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + *done, text.size() - *done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        *done += static_cast<size_t>(n);
    }
    return true;
}

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// True for the last line of a record.
bool endsRecord(const std::string& line) {
    return line == "</qxl-message>" || (startsWith(line, "<qxl-message") && line.size() >= 2 &&
                                        line.compare(line.size() - 2, 2, "/>") == 0);
}

// Whether a whole record belongs to the subscription `only`: its
// <qxl-message> line names it, or a kind of it.
bool recordOf(const std::string& record, const std::string& only) {
    const size_t open = record.find("<qxl-message");
    if (open == std::string::npos)
        return false;
    const size_t tagEnd = record.find('>', open);
    const std::string tag = record.substr(open, tagEnd == std::string::npos ? std::string::npos : tagEnd - open);
    const char* const attribute = " subscription=\"";
    const size_t at = tag.find(attribute);
    if (at == std::string::npos)
        return false;
    const size_t begin = at + std::strlen(attribute);
    const std::string name = tag.substr(begin, tag.find('"', begin) - begin);
    return name == only || (only.find('/') == std::string::npos && name.compare(0, only.size() + 1, only + "/") == 0);
}

}  // namespace

QXLAgentEventsFile::~QXLAgentEventsFile() { closeAll(); }

void QXLAgentEventsFile::closeAll() {
    for (int* fd : {&m_fd, &m_folder})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

std::string QXLAgentEventsFile::earlierPath(const std::string& path) { return path + ".1"; }

namespace {

QXL::OwnFileRule eventsFileRule(bool writer) {
    QXL::OwnFileRule rule;
    rule.what = "the events file";
    rule.fifo = writer;      // the agent writes a FIFO too; a follower reads files
    rule.rootsToo = !writer; // a follower reads root's agent's file
    return rule;
}

}  // namespace

int QXLAgentEventsFile::open(const std::string& path, long long limit) {
    struct stat st;
    int folder = -1;
    const int fd = QXL::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, eventsFileRule(true), &st, &folder);
    if (fd < 0)
        return -1;
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        QXL::setErrorMessage("Can't make the events file '%s' readable by its owner alone: %s", path.c_str(),
                             std::strerror(errno));
        ::close(fd);
        ::close(folder);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    closeAll();
    m_fd = fd;
    m_folder = folder;
    m_path = path;
    const size_t slash = path.rfind('/');
    m_leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    m_rotates = S_ISREG(st.st_mode);
    m_pipe = S_ISFIFO(st.st_mode);
    m_pipeRest.clear();
    m_size = m_rotates ? static_cast<long long>(st.st_size) : 0;
    m_limit = m_rotateAt = limit;
    m_dropped = m_droppedInRun = 0;
    return 0;
}

void QXLAgentEventsFile::setLimit(long long limit) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_limit = m_rotateAt = limit;
}

unsigned long long QXLAgentEventsFile::dropped() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dropped;
}

int QXLAgentEventsFile::rotate() {
    // The new file is made whole under a passing name first, so that the
    // path never names a half-made file and a failure leaves everything as
    // it was. Whatever stands at the passing name is a leftover (no stranger
    // writes the folder): a file or link goes, and so does an empty folder;
    // a folder with something in it stops the rotation.
    const std::string fresh = m_leaf + ".new";
    const std::string earlier = m_leaf + ".1";
    const char* step = "make";
    if (::unlinkat(m_folder, fresh.c_str(), 0) != 0 && errno == EISDIR)
        ::unlinkat(m_folder, fresh.c_str(), AT_REMOVEDIR);
    const int fd = ::openat(m_folder, fresh.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) {
        step = "keep";
        const bool kept = ::renameat(m_folder, m_leaf.c_str(), m_folder, earlier.c_str()) == 0;
        // A file removed from under the agent has nothing to keep.
        if (kept || errno == ENOENT) {
            step = "put in place";
            if (::renameat(m_folder, fresh.c_str(), m_folder, m_leaf.c_str()) == 0) {
                ::close(m_fd);
                m_fd = fd;
                m_size = 0;
                m_rotateAt = m_limit;
                return 0;
            }
            // The full file goes back to its name (the earlier one it
            // replaced is gone).
            const int why = errno;
            if (kept)
                ::renameat(m_folder, earlier.c_str(), m_folder, m_leaf.c_str());
            errno = why;
        }
        const int why = errno;
        ::close(fd);
        ::unlinkat(m_folder, fresh.c_str(), 0);
        errno = why;
    }
    QXL_LOG(LOG).put(QXL::LOG_WARNING, "Can't rotate the events file '%s' (%s the new file '%s': %s); it grows on",
                     m_path.c_str(), step, (m_path + ".new").c_str(), std::strerror(errno));
    m_rotateAt = m_size + std::max(m_limit / 8, MIN_LIMIT);
    return -1;
}

int QXLAgentEventsFile::drop(const char* why) {
    ++m_dropped;
    if (m_droppedInRun++ == 0)
        QXL_LOG(LOG).put(QXL::LOG_WARNING, "Dropping posted records: the events file '%s' %s; they are counted "
                         "until one goes again", m_path.c_str(), why);
    return 1;
}

namespace {

// Why a FIFO took nothing of a record.
const char* pipeTrouble(int error) {
    if (error == EPIPE)
        return "is a FIFO nobody reads now";
    if (error == EAGAIN)
        return "is a FIFO that is full";
    return std::strerror(error);
}

}  // namespace

void QXLAgentEventsFile::taken() {
    if (m_droppedInRun == 0)
        return;
    QXL_LOG(LOG).put(QXL::LOG_INFO, "The events file '%s' takes records again; %llu were dropped", m_path.c_str(),
                     m_droppedInRun);
    m_droppedInRun = 0;
}

int QXLAgentEventsFile::appendToPipe(const std::string& text) {
    // What the FIFO left of the last record goes first; while some of it
    // waits, this record waits nowhere: it is dropped.
    while (!m_pipeRest.empty()) {
        const ssize_t n = ::write(m_fd, m_pipeRest.data(), m_pipeRest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            m_pipeRest.clear();  // its reader left: no reader will see the rest of that record
        if (n <= 0)
            return drop(pipeTrouble(n < 0 ? errno : EAGAIN));
        m_pipeRest.erase(0, static_cast<size_t>(n));
    }
    for (;;) {
        const ssize_t n = ::write(m_fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return drop(pipeTrouble(n < 0 ? errno : EAGAIN));
        if (static_cast<size_t>(n) < text.size())
            m_pipeRest.assign(text, static_cast<size_t>(n), std::string::npos);
        taken();
        return 0;
    }
}

int QXLAgentEventsFile::append(const QXL::QXLMessage& message) {
    std::string text = message.toString();
    if (text.empty())
        return -1;
    if (text.back() != '\n')
        text += '\n';
    const long long size = static_cast<long long>(text.size());
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_fd < 0) {
        QXL::setErrorMessage("The events file is not open");
        return -1;
    }
    if (m_pipe)
        return appendToPipe(text);
    // A record that would take the file past its bound starts the next file;
    // one larger than the bound has a file to itself. A file that cannot be
    // rotated grows on, but not past twice its bound: then records are
    // dropped, and the rotation is tried again once a second.
    if (m_rotates && m_size > 0) {
        const auto now = std::chrono::steady_clock::now();
        const bool full = m_size + size > 2 * m_limit;
        if (m_size + size > m_rotateAt || (full && now - m_lastRotation >= std::chrono::seconds(1))) {
            m_lastRotation = now;
            rotate();
        }
        if (m_size > 0 && m_size + size > 2 * m_limit)
            return drop("can't be rotated and holds twice its bound");
    }
    // One write per record, so a follower never sees two records interleaved.
    size_t done = 0;
    if (!writeAll(m_fd, text, &done)) {
        const int why = errno;
        // What went of the record is taken back from the file's end: a record
        // is whole or absent.
        if (done > 0 && m_rotates) {
            struct stat st;
            const bool takenBack =
                ::fstat(m_fd, &st) == 0 && ::ftruncate(m_fd, st.st_size - static_cast<off_t>(done)) == 0;
            if (!takenBack)
                m_size += static_cast<long long>(done);
        }
        QXL::setErrorMessage("Can't write the events file: %s", std::strerror(why));
        return -1;
    }
    m_size += size;
    taken();
    return 0;
}

namespace {

// A file a follower read, known by its device and inode.
struct ReadFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    explicit ReadFile(const struct stat* st = nullptr) {
        if (st != nullptr) {
            device = st->st_dev;
            inode = st->st_ino;
            known = true;
        }
    }
    bool is(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};

// The file that follows the one a follower reads (current; the one it read
// before: previous), opened in the folder; -1 while the path still names
// current (or names nothing, in the middle of a rotation), -2 with the error
// text when what stands there is refused. The file at the path follows
// directly when current is the earlier file now; otherwise the follower fell
// more than a whole file behind, and the earlier file, the oldest one kept,
// comes first, unless it was read already (the file at the path was removed
// and a new one made without a rotation of the earlier one): a follower
// never goes back to a file it read.
int successorOf(int folder, const std::string& leaf, const std::string& path, const ReadFile& current,
                const ReadFile& previous) {
    struct stat named, kept, opened;
    if (::fstatat(folder, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || current.is(named))
        return -1;
    const std::string earlier = leaf + ".1";
    const bool older = ::fstatat(folder, earlier.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 && !current.is(kept) &&
                       !previous.is(kept);
    const int next = QXL::openOwnFileAt(folder, older ? earlier : leaf,
                                        older ? QXLAgentEventsFile::earlierPath(path) : path, O_RDONLY, 0,
                                        eventsFileRule(false), &opened);
    if (next < 0)
        return errno == ENOENT ? -1 : -2;
    // Another rotation came between the look and the open: looked at again.
    if (current.is(opened) || previous.is(opened)) {
        ::close(next);
        return -1;
    }
    return next;
}

}  // namespace

int followEvents(const std::string& path, int count, int timeoutMs, std::FILE* out, const std::string& only,
                 const std::function<std::string(const std::string& record)>& show) {
    std::string leaf;
    const int folder = QXL::openOwnFolder(path, eventsFileRule(false), &leaf);
    if (folder < 0)
        return -1;
    struct FolderCloser {
        int fd;
        ~FolderCloser() { ::close(fd); }
    } folderCloser{folder};
    // A path missing for a moment is a rotation under way.
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        fd = QXL::openOwnFileAt(folder, leaf, path, O_RDONLY, 0, eventsFileRule(false));
        if (fd < 0 && (errno != ENOENT || tries == 3))
            return -1;
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    off_t offset = ::lseek(fd, 0, SEEK_END);
    struct stat status;
    if (offset < 0 || ::fstat(fd, &status) != 0) {
        QXL::setErrorMessage("Can't read the events file '%s': %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ReadFile current(&status), previous;
    int next = -1;  // the file after the one read, once known; read when this one is done
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line, record;
    int records = 0;
    char buffer[64 * 1024];
    const auto closeAll = [&fd, &next] {
        ::close(fd);
        if (next >= 0)
            ::close(next);
    };
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno != EINTR) {
            QXL::setErrorMessage("Can't read the events file '%s': %s", path.c_str(), std::strerror(errno));
            closeAll();
            return -1;
        }
        if (n > 0) {
            offset += n;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                // A record is copied whole once complete, when it is of `only`.
                bool counted = false;
                record += line + '\n';
                if (endsRecord(line)) {
                    counted = only.empty() || recordOf(record, only);
                    if (counted)
                        std::fputs(show ? show(record).c_str() : record.c_str(), out);
                    record.clear();
                }
                line.clear();
                if (counted && ++records == count) {
                    std::fflush(out);
                    closeAll();
                    return 0;
                }
            }
            std::fflush(out);
            continue;
        }
        if (n < 0)
            continue;
        // At the end of the file. Once another file stands at the path, the
        // one read gets nothing more: it is read to its end once more (what
        // came since the last read), then the next one from its start.
        if (next >= 0) {
            ::close(fd);
            fd = next;
            next = -1;
            offset = 0;
            previous = current;
            if (::fstat(fd, &status) != 0) {
                QXL::setErrorMessage("Can't read the events file '%s': %s", path.c_str(), std::strerror(errno));
                closeAll();
                return -1;
            }
            current = ReadFile(&status);
            // A file ends with a whole record; a part of one (a write that
            // failed) never completes.
            line.clear();
            record.clear();
            continue;
        }
        next = successorOf(folder, leaf, path, current, previous);
        if (next >= 0)
            continue;
        if (next == -2) {
            next = -1;
            closeAll();
            return -1;
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            closeAll();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

}  // namespace QXLAgent
