// Shares served from local folders.
#include <QXPFunctionality/QXPShareConnection.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXP {

namespace {

// Server and share are stored lower-cased so that open matches them without regard to case; an
// empty user means no credentials are checked.
struct LocalShare {
    std::string server;  // lower case
    std::string share;   // lower case
    std::string directory;
    std::string user;
    std::string password;
};

}  // namespace

// Shared through shared_ptr by the backend and every session and mount, so a mount that outlives
// the backend still decrements the counter. The mutex guards only the share list; the mount count
// is atomic because mounts change it without taking the lock.
struct QXPLocalShareBackend::State {
    mutable std::mutex lock;
    std::vector<LocalShare> shares;
    std::atomic<int> mounts{0};
};

namespace {

class LocalFile : public QXPShareFile {
public:
    LocalFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~LocalFile() override {
        if (m_fd >= 0) ::close(m_fd);
    }

    // Retries a read that a signal interrupts; returns -1 with the error text on failure and 0 at
    // end of file.
    int64_t read(char* buffer, size_t size) override {
        ssize_t n;
        do {
            n = ::read(m_fd, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) QXL::setErrorMessage("Can't read '%s': %s", m_path.c_str(), std::strerror(errno));
        return n;
    }

    bool write(const char* buffer, size_t size) override {
        // A write may take fewer bytes than asked, so the loop continues from the offset reached,
        // e.g. 10 bytes written as 6 and then 4. A zero return counts as failure so that the loop
        // cannot spin.
        for (size_t done = 0; done < size;) {
            ssize_t n = ::write(m_fd, buffer + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                QXL::setErrorMessage("Can't write '%s': %s", m_path.c_str(), std::strerror(errno));
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // m_fd is cleared before close so that the destructor never closes the descriptor a second
    // time, even when close fails. A failing close is reported as a write error because delayed
    // write errors can surface there.
    bool finish() override {
        int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) {
            QXL::setErrorMessage("Can't write '%s': %s", m_path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

private:
    int m_fd;
    std::string m_path;
};

class LocalMount : public QXPShareMount {
public:
    LocalMount(std::shared_ptr<QXPLocalShareBackend::State> state, std::string path);
    ~LocalMount() override;
    const std::string& localPath() const override { return m_path; }

private:
    std::shared_ptr<QXPLocalShareBackend::State> m_state;
    std::string m_path;
};

class LocalSession : public QXPShareSession {
public:
    LocalSession(std::shared_ptr<QXPLocalShareBackend::State> state, std::string root, std::string address)
        : m_state(std::move(state)), m_root(std::move(root)), m_address(std::move(address)) {}

    bool stat(const std::string& path, QXPShareEntry& entry) override {
        struct stat st;
        if (::stat(full(path).c_str(), &st) != 0) return fail("Can't find '%s' on share '%s'", path);
        // The entry name is the text after the last '/', or the whole path when there is none
        // (npos + 1 is 0); e.g. "a/b.img" gives "b.img".
        entry = detail::shareEntryOf(path.substr(path.rfind('/') + 1), st);
        return true;
    }

    bool list(const std::string& path, std::vector<QXPShareEntry>& entries) override {
        DIR* dir = ::opendir(full(path).c_str());
        if (!dir) return fail("Can't list '%s' on share '%s'", path);
        entries.clear();
        // Children are stat'ed one by one; one that vanishes between readdir and stat is skipped
        // rather than failing the listing.
        while (dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            QXPShareEntry entry;
            std::string child = path.empty() ? name : path + "/" + name;
            if (stat(child, entry)) entries.push_back(entry);
        }
        ::closedir(dir);
        // readdir order is unspecified, so entries are sorted by name to give callers a stable
        // order.
        std::sort(entries.begin(), entries.end(),
                  [](const QXPShareEntry& a, const QXPShareEntry& b) { return a.name < b.name; });
        return true;
    }

    bool makeDir(const std::string& path) override {
        if (::mkdir(full(path).c_str(), 0755) != 0) return fail("Can't create folder '%s' on share '%s'", path);
        return true;
    }

    bool remove(const std::string& path) override {
        if (::remove(full(path).c_str()) != 0) return fail("Can't remove '%s' on share '%s'", path);
        return true;
    }

    bool rename(const std::string& from, const std::string& to) override {
        // RENAME_NOREPLACE makes the rename fail when the target exists instead of replacing it.
        if (::renameat2(AT_FDCWD, full(from).c_str(), AT_FDCWD, full(to).c_str(), RENAME_NOREPLACE) != 0)
            return fail("Can't rename '%s' on share '%s'", from);
        return true;
    }

    std::unique_ptr<QXPShareFile> openRead(const std::string& path) override {
        int fd = ::open(full(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("Can't open '%s' on share '%s'", path);
            return nullptr;
        }
        return std::unique_ptr<QXPShareFile>(new LocalFile(fd, path));
    }

    std::unique_ptr<QXPShareFile> openWrite(const std::string& path, bool overwrite) override {
        // With overwrite an existing file is truncated; without it O_EXCL makes the open fail when
        // the file exists, so only a new file is created.
        int fd = ::open(full(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0644);
        if (fd < 0) {
            fail("Can't create '%s' on share '%s'", path);
            return nullptr;
        }
        return std::unique_ptr<QXPShareFile>(new LocalFile(fd, path));
    }

    bool touch(const std::string& path) override {
        // Null times set both access and modification time to now; AT_SYMLINK_NOFOLLOW touches a
        // link itself, not its target.
        if (::utimensat(AT_FDCWD, full(path).c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("Can't touch '%s' on share '%s'", path);
        return true;
    }

    std::unique_ptr<QXPShareMount> mount(const std::string& path) override {
        QXPShareEntry entry;
        // A mount needs an existing path; the stat failure supplies the error text.
        if (!stat(path, entry)) return nullptr;
        return std::unique_ptr<QXPShareMount>(new LocalMount(m_state, full(path)));
    }

private:
    // An empty share-relative path names the share's root folder.
    std::string full(const std::string& path) const { return path.empty() ? m_root : m_root + "/" + path; }

    bool fail(const char* format, const std::string& path) {
        // errno is captured first because the formatting calls below may change it. The text is
        // built in two steps, e.g. "Can't find 'x' on share '<address>'" and then ": No such file
        // or directory".
        std::string reason = std::strerror(errno);
        QXL::setErrorMessage(format, QXL::shownText(path).c_str(), QXL::shownText(m_address).c_str());
        std::string text = QXL::getErrorMessage();
        QXL::setErrorMessage("%s: %s", text.c_str(), reason.c_str());
        return false;
    }

    std::shared_ptr<QXPLocalShareBackend::State> m_state;
    std::string m_root;
    std::string m_address;
};

LocalMount::LocalMount(std::shared_ptr<QXPLocalShareBackend::State> state, std::string path)
    : m_state(std::move(state)), m_path(std::move(path)) {
    // Each live mount adds one to the count that mountCount reports; the destructor takes it off
    // again.
    ++m_state->mounts;
}

LocalMount::~LocalMount() { --m_state->mounts; }

}  // namespace

QXPLocalShareBackend::QXPLocalShareBackend() : m_state(std::make_shared<State>()) {}

QXPLocalShareBackend::~QXPLocalShareBackend() = default;

void QXPLocalShareBackend::addShare(const std::string& server, const std::string& share, const std::string& directory,
                                    const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Duplicates are appended, not merged; open uses the first matching entry.
    m_state->shares.push_back(LocalShare{QXL::toLower(server), QXL::toLower(share), directory, user, password});
}

std::unique_ptr<QXPShareSession> QXPLocalShareBackend::open(const QXPUNCPath& share, const std::string& user,
                                                            const std::string& password) {
    std::string address = share.shareAddress();
    std::lock_guard<std::mutex> guard(m_state->lock);
    for (const LocalShare& s : m_state->shares) {
        // Names compare lower-cased on both sides. The first match decides: rejected credentials
        // return "denied" without trying later duplicates.
        if (s.server != QXL::toLower(share.server) || s.share != QXL::toLower(share.share)) continue;
        // A share registered without a user accepts any user and password.
        if (!s.user.empty() && (s.user != user || s.password != password)) {
            QXL::setErrorMessage("Access to share '%s' denied for user '%s'", QXL::shownText(address).c_str(),
                                 QXL::shownText(user).c_str());
            return nullptr;
        }
        return std::unique_ptr<QXPShareSession>(new LocalSession(m_state, s.directory, address));
    }
    QXL::setErrorMessage("Share '%s' is not reachable", QXL::shownText(address).c_str());
    return nullptr;
}

// Read without the mutex, since the counter is atomic.
int QXPLocalShareBackend::mountCount() const { return m_state->mounts.load(); }

}  // namespace QXP
