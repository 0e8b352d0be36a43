// The events file of qxlagent and its follower.
#include <QXLAgent/QXLAgentEvents.h>

#include "QXLAgentHostShared.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

QXLAgentEventsFile::~QXLAgentEventsFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string QXLAgentEventsFile::earlierPath(const std::string& path) { return path + ".1"; }

int QXLAgentEventsFile::open(const std::string& path, long long limit) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        QXL::setErrorMessage("Can't open the events file '%s': %s", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_path = path;
    m_rotates = S_ISREG(st.st_mode);
    m_size = m_rotates ? static_cast<long long>(st.st_size) : 0;
    m_limit = m_rotateAt = limit;
    return 0;
}

void QXLAgentEventsFile::setLimit(long long limit) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_limit = m_rotateAt = limit;
}

int QXLAgentEventsFile::rotate() {
    // The new file is made whole under a passing name first, so that the
    // path never names a half-made file and a failure leaves everything as
    // it was. A file at the passing name is a leftover (or not ours): it goes.
    const std::string fresh = m_path + ".new";
    const std::string earlier = earlierPath(m_path);
    const char* step = "make";
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        step = "keep";
        const bool kept = ::rename(m_path.c_str(), earlier.c_str()) == 0;
        // A file removed from under the agent has nothing to keep.
        if (kept || errno == ENOENT) {
            step = "put in place";
            if (::rename(fresh.c_str(), m_path.c_str()) == 0) {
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
                ::rename(earlier.c_str(), m_path.c_str());
            errno = why;
        }
        const int why = errno;
        ::close(fd);
        ::unlink(fresh.c_str());
        errno = why;
    }
    QXL_LOG(LOG).put(QXL::LOG_WARNING, "Can't rotate the events file '%s' (%s the new file: %s); it grows on",
                     m_path.c_str(), step, std::strerror(errno));
    m_rotateAt = m_size + std::max(m_limit / 8, MIN_LIMIT);
    return -1;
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
    // A record that would take the file past its bound starts the next file;
    // one larger than the bound has a file to itself.
    if (m_rotates && m_size > 0 && m_size + size > m_rotateAt)
        rotate();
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
    return 0;
}

namespace {

// The file that follows the one a follower holds (current), opened; -1 while
// the path still names current (or names nothing, in the middle of a
// rotation). The file at the path follows directly when current is the
// earlier file now; otherwise the follower fell more than a whole file
// behind, and the earlier file, the oldest one kept, comes first.
int successorOf(const std::string& path, const struct stat& current) {
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || sameFile(named, current))
        return -1;
    const int next = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (next < 0)
        return -1;
    const std::string earlier = QXLAgentEventsFile::earlierPath(path);
    struct stat kept;
    if (::stat(earlier.c_str(), &kept) == 0 && !sameFile(kept, current)) {
        const int older = ::open(earlier.c_str(), O_RDONLY | O_CLOEXEC);
        if (older >= 0) {
            ::close(next);
            return older;
        }
    }
    return next;
}

}  // namespace

int followEvents(const std::string& path, int count, int timeoutMs, std::FILE* out, const std::string& only,
                 const std::function<std::string(const std::string& record)>& show) {
    // A path missing for a moment is a rotation under way.
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno != ENOENT || tries == 3)) {
            QXL::setErrorMessage("Can't open the events file '%s': %s", path.c_str(), std::strerror(errno));
            return -1;
        }
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    off_t offset = ::lseek(fd, 0, SEEK_END);
    struct stat current;
    if (offset < 0 || ::fstat(fd, &current) != 0) {
        QXL::setErrorMessage("Can't read the events file '%s': %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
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
            if (::fstat(fd, &current) != 0) {
                QXL::setErrorMessage("Can't read the events file '%s': %s", path.c_str(), std::strerror(errno));
                closeAll();
                return -1;
            }
            // A file ends with a whole record; a part of one (a write that
            // failed) never completes.
            line.clear();
            record.clear();
            continue;
        }
        next = successorOf(path, current);
        if (next >= 0)
            continue;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            closeAll();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

}  // namespace QXLAgent
