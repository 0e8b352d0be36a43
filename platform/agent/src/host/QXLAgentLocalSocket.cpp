// The socket file of the agent's Unix socket (QXLAgentLocalSocket.h).
#include "QXLAgentLocalSocket.h"

#include <QXL/QXLError.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QXLAgent {
namespace local {

namespace {

// The socket's name in the private folder it is bound in before it is
// linked at its path (scripts/agent-serves knows it).
const char* const STAGED_NAME = "s";

// True when something accepts connections on the Unix socket at path.
bool socketIsLive(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return live;
}

// Makes the private folder a socket is bound in: a descriptor of it
// (O_PATH), or -1 with errno. One left by an agent of this pid that was
// killed while it started is removed first.
int makeStagingFolder(const std::string& staging) {
    if (::mkdir(staging.c_str(), 0700) != 0) {
        if (errno != EEXIST)
            return -1;
        struct stat st;
        const std::string inside = staging + "/" + STAGED_NAME;
        if (::lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::unlink(staging.c_str());  // an older agent's passing name
        } else if (::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            if (::lstat(inside.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                ::unlink(inside.c_str());
            ::rmdir(staging.c_str());
        }
        if (::mkdir(staging.c_str(), 0700) != 0)
            return -1;
    }
    // The umask only takes bits away: the folder was private from the
    // start; binding in it needs all of the owner's.
    const int folder = ::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0 || ::chmod(staging.c_str(), 0700) != 0) {
        const int error = errno;
        if (folder >= 0)
            ::close(folder);
        ::rmdir(staging.c_str());
        errno = error;
        return -1;
    }
    return folder;
}

}  // namespace

int checkSocketPath(const std::string& path, bool removeStale) {
    if (path.empty() || path.size() >= sizeof(sockaddr_un().sun_path)) {
        QXL::setErrorMessage("The socket path '%s' is empty or longer than %zu characters", path.c_str(),
                             sizeof(sockaddr_un().sun_path) - 1);
        return -1;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    if (!S_ISSOCK(st.st_mode)) {
        QXL::setErrorMessage("The socket path '%s' is taken by a file that is not a socket", path.c_str());
        return -1;
    }
    if (socketIsLive(path)) {
        QXL::setErrorMessage("Another agent serves the socket '%s'", path.c_str());
        return -1;
    }
    if (removeStale)
        ::unlink(path.c_str());
    return 0;
}

// Binds and listens inside a folder of its own made beside the socket
// (".qxlagent.<pid>", mode 0700), where the socket file is made 0600
// before it listens, then links it at its path: whoever sees the path
// can connect, there is no moment in which the file exists but refuses,
// and nobody else can reach the socket before its mode is set. The
// process umask, which other threads' new files depend on, is never
// touched. link() never replaces a file, so an agent that started
// meanwhile keeps its socket. A folder so long that the staged name does
// not fit in a socket address is bound through /proc/self/fd (the kernel
// then lists the socket under that name).
int listenOnSocket(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string staging = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                                ".qxlagent." + std::to_string(::getpid());
    const int folder = makeStagingFolder(staging);
    if (folder < 0) {
        QXL::setErrorMessage("Can't serve the socket '%s': can't make the folder '%s' to bind it in: %s",
                             path.c_str(), staging.c_str(), std::strerror(errno));
        return -1;
    }
    std::string bindAt = staging + "/" + STAGED_NAME;
    if (bindAt.size() >= sizeof(sockaddr_un().sun_path))
        bindAt = "/proc/self/fd/" + std::to_string(folder) + "/" + STAGED_NAME;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bindAt.c_str(), bindAt.size());
    int error = 0;
    bool bound = false;
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno;
    } else {
        bound = true;
        if (::fchmodat(folder, STAGED_NAME, 0600, 0) != 0 || ::listen(listenFd, SOMAXCONN) != 0 ||
            ::linkat(folder, STAGED_NAME, AT_FDCWD, path.c_str(), 0) != 0)
            error = errno;
    }
    if (bound)
        ::unlinkat(folder, STAGED_NAME, 0);
    ::close(folder);
    ::rmdir(staging.c_str());
    if (error == 0)
        return listenFd;
    if (error == EEXIST)
        QXL::setErrorMessage("Another agent serves the socket '%s'", path.c_str());
    else
        QXL::setErrorMessage("Can't serve the socket '%s': %s", path.c_str(), std::strerror(error));
    if (listenFd >= 0)
        ::close(listenFd);
    return -1;
}

}  // namespace local
}  // namespace QXLAgent
