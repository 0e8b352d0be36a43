// A Samba server of the test's own: smbd in the foreground on 127.0.0.1 and a
// free high port, with a throw-away configuration, state, lock and private
// folders and password database under the test program's state folder. The
// account is the user running the tests. Nothing of the system's Samba set-up
// is used or changed. The server is stopped by its process id when the object
// goes, and dies with the test program if that ends early. A server may keep
// its share "tpl" on a small file system (a tmpfs in a mount namespace of its
// own, so the mount goes with smbd; needs root), where writes fail with "No
// space left on device" once it is full.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/free_port.h"

namespace smbtest {

// A loopback port no other test program is handed meanwhile.
inline uint16_t freeLoopbackPort() { return static_cast<uint16_t>(qxptest::freeLoopbackPort()); }

inline bool portAnswers(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

inline std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Runs a program with the given standard input; its output goes to `log`.
// Answers the exit status (-1 when it could not run).
inline int run(const std::vector<std::string>& argv, const std::string& input, const std::string& log) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (pid < 0) {
        ::close(in[1]);
        return -1;
    }
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
    ::close(in[1]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SmbServer {
public:
    // `root`: an empty folder of the test's own. With a file size limit (bytes)
    // the server cannot write a file beyond it (a full disk, as clients see it).
    // With shareBytes the share "tpl" is a file system of that size.
    explicit SmbServer(const std::string& root, uint64_t fileSizeLimit = 0, uint64_t shareBytes = 0)
        : m_root(root), m_fileSizeLimit(fileSizeLimit), m_shareBytes(shareBytes) {
        std::random_device rd;
        char pw[32];
        std::snprintf(pw, sizeof(pw), "Pw-%08x%08x", rd(), rd());
        m_password = pw;
        if (passwd* p = ::getpwuid(::geteuid())) m_user = p->pw_name;
    }

    ~SmbServer() { stop(); }

    // Writes the configuration, adds the account and starts smbd; false with
    // the reason in error() when it does not come up.
    bool start() {
        std::string smbd = findProgram("smbd"), pdbedit = findProgram("pdbedit");
        if (smbd.empty() || pdbedit.empty()) return failed("smbd or pdbedit is not installed");
        if (m_user.empty()) return failed("the test's user has no name");
        for (const char* d : {"state", "lock", "cache", "pid", "log", "share", "ro"})
            std::filesystem::create_directories(m_root + "/" + d);
        std::filesystem::create_directories(m_root + "/private");
        ::chmod((m_root + "/private").c_str(), 0700);
        m_port = freeLoopbackPort();
        if (m_port == 0) return failed("no free loopback port");
        std::ofstream conf(config());
        conf << "[global]\n"
             << "  server role = standalone server\n"
             << "  interfaces = 127.0.0.1\n"
             << "  bind interfaces only = yes\n"
             << "  smb ports = " << m_port << "\n"
             << "  disable netbios = yes\n"
             << "  state directory = " << m_root << "/state\n"
             << "  lock directory = " << m_root << "/lock\n"
             << "  cache directory = " << m_root << "/cache\n"
             << "  pid directory = " << m_root << "/pid\n"
             << "  private dir = " << m_root << "/private\n"
             << "  passdb backend = tdbsam:" << m_root << "/private/passdb.tdb\n"
             << "  log file = " << m_root << "/log/smbd.log\n"
             << "  max log size = 0\n"
             << "  map to guest = never\n"
             << "  load printers = no\n"
             << "  printing = bsd\n"
             << "  printcap name = /dev/null\n"
             << "  disable spoolss = yes\n"
             << "  mangled names = no\n"
             << "[tpl]\n"
             << "  path = " << m_root << "/share\n"
             << "  read only = no\n"
             << "  valid users = " << m_user << "\n"
             << "[ro]\n"
             << "  path = " << m_root << "/ro\n"
             << "  read only = yes\n"
             << "  valid users = " << m_user << "\n";
        conf.close();
        if (!conf) return failed("can't write the configuration");
        // The password goes through standard input, never the command line.
        std::string twice = m_password + "\n" + m_password + "\n";
        if (run({pdbedit, "-s", config(), "-a", "-u", m_user, "-t"}, twice, m_root + "/log/pdbedit.log") != 0)
            return failed("pdbedit could not add the account (see " + m_root + "/log/pdbedit.log)");

        std::string out = m_root + "/log/smbd.out";
        m_pid = ::fork();
        if (m_pid == 0) {
            // A process group of its own: smbd signals its whole group when it
            // stops, which must not reach the test program.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (m_fileSizeLimit != 0) {
                // A write past the limit fails (EFBIG) instead of ending smbd.
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{m_fileSizeLimit, m_fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (m_shareBytes != 0) {
                // Mounts made here stay in smbd's namespace (and its children's).
                const std::string options = "size=" + std::to_string(m_shareBytes) + ",mode=0755";
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("tmpfs", (m_root + "/share").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
                    std::fprintf(stderr, "can't mount a file system of %llu bytes for the share: %s\n",
                                 static_cast<unsigned long long>(m_shareBytes), std::strerror(errno));
                    ::_exit(126);
                }
            }
            ::execl(smbd.c_str(), smbd.c_str(), "--foreground", "--no-process-group", "-s", config().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid < 0) return failed("fork failed");
        // Bounded wait for the port to answer.
        for (int i = 0; i < 300; ++i) {
            int status;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return failed("smbd ended at start (see " + out + ")");
            }
            if (portAnswers(m_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return failed("smbd did not answer on its port (see " + out + ")");
    }

    // Gives the account another password (through standard input, never the
    // command line); the running server takes it for the next connection.
    bool setPassword(const std::string& password) {
        std::string smbpasswd = findProgram("smbpasswd");
        std::string twice = password + "\n" + password + "\n";
        if (smbpasswd.empty() ||
            run({smbpasswd, "-c", config(), "-s", m_user}, twice, m_root + "/log/smbpasswd.log") != 0)
            return failed("smbpasswd could not change the password (see " + m_root + "/log/smbpasswd.log)");
        m_password = password;
        return true;
    }

    // Kills smbd and the processes serving its clients at once (SIGKILL to
    // its process group): the server dies, as a crash or a power cut would
    // end it.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            int status;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    std::string config() const { return m_root + "/private/smb.conf"; }
    const std::string& root() const { return m_root; }
    // The share "tpl"'s folder as this process reaches it (a small share's
    // file system is seen through smbd's root).
    std::string shareFolder() const {
        if (m_shareBytes != 0 && m_pid > 0) return "/proc/" + std::to_string(m_pid) + "/root" + m_root + "/share";
        return m_root + "/share";
    }
    // The folder of the read-only share "ro".
    std::string readOnlyFolder() const { return m_root + "/ro"; }
    uint16_t port() const { return m_port; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    const std::string& error() const { return m_error; }

private:
    bool failed(const std::string& why) {
        m_error = why;
        return false;
    }

    std::string m_root;
    std::string m_user;
    std::string m_password;
    std::string m_error;
    uint64_t m_fileSizeLimit = 0;
    uint64_t m_shareBytes = 0;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace smbtest
