// Opening a file that is the process's own (QXLOwnFile.h says the rules).
#include <QXL/QXLOwnFile.h>

#include <QXL/QXLError.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QXL {

namespace {

// True for the effective user; root passes only for a folder, or for a file when the rule sets
// rootsToo.
bool ownFileOwnedBy(uid_t owner, const OwnFileRule& rule, bool folder) {
    // A folder of root is as safe as one's own: root could take any file anyway.
    return owner == ::geteuid() || ((rule.rootsToo || folder) && owner == 0);
}

}  // namespace

// Splits the path at its last slash, opens that folder as an O_PATH descriptor and accepts it only
// if it belongs to this user or root and is not writable by others. Returns the descriptor, or -1
// with an error message; the leaf is stored before any check.
int openOwnFolder(const std::string& path, const OwnFileRule& rule, std::string* leaf) {
    const size_t slash = path.rfind('/');
    // Examples: "a/b" gives folder "a" and leaf "b"; "/x" has its slash at 0, so the folder is "/"
    // rather than empty; "name" gives folder "." and leaf "name".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash, such as "dir/", leaves an empty leaf and is refused here.
    if (leaf->empty() || *leaf == "." || *leaf == "..") {
        setErrorMessage("Can't use %s '%s': it names no file", rule.what, path.c_str());
        return -1;
    }
    // O_PATH needs no read permission on the folder; the descriptor is only used for fstat and as
    // the base of openat.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        setErrorMessage("Can't open the folder of %s '%s': %s", rule.what, path.c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (!ownFileOwnedBy(st.st_uid, rule, true))
        setErrorMessage("Can't use %s '%s': its folder belongs to uid %u, neither this user (uid %u) nor root, and "
                        "its owner could put a file of theirs there",
                        rule.what, path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    else if ((st.st_mode & S_IWOTH) != 0)
        setErrorMessage("Can't use %s '%s': its folder can be written by others (mode %04o), who could put a file "
                        "of theirs there (chmod o-w)",
                        rule.what, path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    else
        return fd;
    ::close(fd);
    return -1;
}

// Opens the leaf relative to the checked folder, so the folder cannot be swapped between the check
// and the open. O_NOFOLLOW refuses a final link, and O_NONBLOCK keeps a FIFO open from blocking;
// the returned descriptor keeps O_NONBLOCK.
int openOwnFileAt(int folder, const std::string& leaf, const std::string& path, int flags, mode_t mode,
                  const OwnFileRule& rule, struct stat* st) {
    const int fd = ::openat(folder, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        // Kept because fstatat and setErrorMessage may change errno; it is restored before
        // returning so the caller sees the open's own errno.
        const int why = errno;
        struct stat there;
        // A refused link is told apart by looking at the entry itself without following it.
        if (::fstatat(folder, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode))
            setErrorMessage("Can't use %s '%s': it is a link, and links are never followed", rule.what, path.c_str());
        else if (why == EISDIR)
            setErrorMessage("Can't use %s '%s': it is %s", rule.what, path.c_str(),
                            rule.fifo ? "neither a regular file nor a FIFO" : "not a regular file");
        else if (why == ENXIO)
            setErrorMessage("Can't use %s '%s': it is a FIFO nobody reads (start its reader first)", rule.what,
                            path.c_str());
        else
            setErrorMessage("Can't open %s '%s': %s", rule.what, path.c_str(), std::strerror(why));
        errno = why;
        return -1;
    }
    struct stat own;
    // The caller's stat buffer is filled when given, even when the file is then refused.
    struct stat& status = st != nullptr ? *st : own;
    if (::fstat(fd, &status) != 0)
        setErrorMessage("Can't open %s '%s': %s", rule.what, path.c_str(), std::strerror(errno));
    else if (!S_ISREG(status.st_mode) && !(rule.fifo && S_ISFIFO(status.st_mode)))
        setErrorMessage("Can't use %s '%s': it is %s", rule.what, path.c_str(),
                        rule.fifo ? "neither a regular file nor a FIFO" : "not a regular file");
    else if (!ownFileOwnedBy(status.st_uid, rule, false))
        setErrorMessage("Can't use %s '%s': it belongs to uid %u, not to this user (uid %u)%s", rule.what,
                        path.c_str(), static_cast<unsigned>(status.st_uid), static_cast<unsigned>(::geteuid()),
                        rule.rootsToo ? " nor to root" : "");
    else
        return fd;
    ::close(fd);
    // Every refusal after a successful open, fstat failure included, reports EACCES.
    errno = EACCES;
    return -1;
}

// Folder check, then file open. On success with a non-null folder, the caller receives the folder
// descriptor and must close it; otherwise it is closed here, and on failure folder is left
// untouched.
int openOwnFile(const std::string& path, int flags, mode_t mode, const OwnFileRule& rule, struct stat* st,
                int* folder) {
    std::string leaf;
    const int dir = openOwnFolder(path, rule, &leaf);
    if (dir < 0)
        return -1;
    const int fd = openOwnFileAt(dir, leaf, path, flags, mode, rule, st);
    if (fd >= 0 && folder != nullptr)
        *folder = dir;
    else
        ::close(dir);
    return fd;
}

}  // namespace QXL
