// Running an external program without a shell (see QXLExec.h). The child is
// made with fork and execve; between the two it only calls async-signal-safe
// functions. Everything it needs (its path, its arguments, its environment)
// is ready before the fork.
#include <QXL/QXLExec.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QXL {

namespace {

std::mutex pathsMutex;

std::map<std::string, std::string>& programPaths()
{
    static std::map<std::string, std::string> paths;
    return paths;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file run for name: a path as it stands, the configured path, else the
// first executable of that name on PATH. Empty when there is none.
std::string findProgram(const std::string& name)
{
    if (name.empty())
        return std::string();
    // A name with a slash is taken as a path, absolute or relative to the working folder, and PATH
    // is not searched for it.
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? name : std::string();
    // A configured path is not a fallback to PATH: when it is set but not executable, the result
    // is empty even if PATH has a program of that name.
    const std::string configured = GenExec::getProgramPath(name);
    if (!configured.empty())
        return isExecutableFile(configured) ? configured : std::string();
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    size_t start = 0;
    // The test uses <= so that the segment after the last colon is tried too. An empty segment
    // stands for the current folder: PATH "/bin:" tries "/bin/name", then "./name", and an unset
    // PATH tries only "./name".
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// The soft limit of descriptors a child begins with; RLIM_INFINITY: the one
// this process has (nothing was raised).
std::atomic<rlim_t> childDescriptorLimit{RLIM_INFINITY};

std::map<std::string, GenExec::ChildEnvironmentSource>& environmentSources()
{
    static std::map<std::string, GenExec::ChildEnvironmentSource> sources;
    return sources;
}

// The callback is copied out under the lock, so execComplexBegin calls it with pathsMutex
// released.
GenExec::ChildEnvironmentSource environmentSourceOf(const std::string& name)
{
    std::lock_guard<std::mutex> guard(pathsMutex);
    auto it = environmentSources().find(name);
    return it == environmentSources().end() ? GenExec::ChildEnvironmentSource() : it->second;
}

// The name of an entry "NAME=value" with its "=".
std::string entryName(const char* entry)
{
    const char* equals = std::strchr(entry, '=');
    // The name keeps its "=" so that "PATH" does not match "PATHEXT=x". For example, "HOME=/x"
    // gives "HOME=", and an entry without "=" gives the whole entry.
    return equals != nullptr ? std::string(entry, static_cast<size_t>(equals - entry) + 1) : std::string(entry);
}

// Each entry's bytes are zeroed through a volatile pointer, so the stores are not dropped just
// before clear() releases the storage.
void wipe(std::vector<std::string>& entries)
{
    for (std::string& entry : entries) {
        volatile char* p = &entry[0];
        for (size_t i = 0; i < entry.size(); ++i)
            p[i] = '\0';
    }
    entries.clear();
}

}  // namespace

// ---- ExecutionArgs ----

ExecutionArgs::~ExecutionArgs()
{
    // Only the strdup copies recorded in m_copied are freed. Pointers pushed without copy stay
    // owned by the caller.
    for (int index : m_copied)
        std::free(const_cast<char*>(m_args[index]));
}

void ExecutionArgs::push_back(const char* arg, bool copy)
{
    // A null argument becomes "", so it cannot end the argv list early at execve.
    if (arg == nullptr)
        arg = "";
    if (copy) {
        char* kept = ::strdup(arg);
        if (kept == nullptr)
            throw std::bad_alloc();
        // The index is taken before the push, so it is the position the copied argument gets in
        // m_args.
        m_copied.push_back(static_cast<int>(m_args.size()));
        arg = kept;
    }
    m_args.push_back(arg);
}

// m_argv is rebuilt on each call and ends with the nullptr execve needs. The pointer returned is
// m_argv's storage, which the next call rewrites.
char* const* ExecutionArgs::toArgs()
{
    m_argv.clear();
    for (const char* arg : m_args)
        m_argv.push_back(const_cast<char*>(arg));
    m_argv.push_back(nullptr);
    return m_argv.data();
}

// ---- GenExec ----

GenExec::GenExec(int maxLine) : m_maxLine(maxLine > 0 ? maxLine : 1) {}

GenExec::~GenExec()
{
    // A program still running when the runner goes is killed with its whole group and waited for,
    // so no zombie child remains before the reader thread is joined.
    if (m_pid > 0) {
        killGroup();
        reap();
    }
    if (m_reader.joinable())
        m_reader.join();
}

void GenExec::raiseOwnDescriptorLimit()
{
    struct rlimit limit;
    // Nothing is done when the soft limit already equals the hard limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t own = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;  // a hard limit past the system's keeps the soft one
    // RLIM_INFINITY marks "not recorded", and compare_exchange needs the expected value as an
    // lvalue.
    rlim_t unset = RLIM_INFINITY;
    childDescriptorLimit.compare_exchange_strong(unset, own);  // the first raise saw what the process began with
}

void GenExec::setProgramPath(const std::string& name, const std::string& path)
{
    std::lock_guard<std::mutex> guard(pathsMutex);
    // An empty path removes the entry, so findProgram goes back to searching PATH.
    if (path.empty())
        programPaths().erase(name);
    else
        programPaths()[name] = path;
}

void GenExec::setChildEnvironment(const std::string& name, ChildEnvironmentSource source)
{
    std::lock_guard<std::mutex> guard(pathsMutex);
    if (source)
        environmentSources()[name] = std::move(source);
    else
        environmentSources().erase(name);
}

std::string GenExec::getProgramPath(const std::string& name)
{
    std::lock_guard<std::mutex> guard(pathsMutex);
    auto it = programPaths().find(name);
    return it == programPaths().end() ? std::string() : it->second;
}

void GenExec::setChunkDivider(const char* divider)
{
    // An empty divider would match at position 0 with nothing to skip, and cut would loop forever,
    // so it falls back to "\n".
    m_divider = divider != nullptr && *divider != '\0' ? divider : "\n";
}

int GenExec::execComplexBegin(char* const* argv, int mode, unsigned int timeLimit, char* const* envp)
{
    // A new run is refused until execComplexEnd has reaped the previous child and joined its
    // reader.
    if (m_pid > 0 || m_reader.joinable()) {
        setErrorMessage("A program is already running on this runner");
        return -1;
    }
    if (argv == nullptr || argv[0] == nullptr) {
        setErrorMessage("No program to run");
        return -1;
    }
    m_program = argv[0];
    // The program is resolved before the fork, so the child only has to call execve.
    const std::string path = findProgram(m_program);
    if (path.empty()) {
        setErrorMessage("The program %s is not found", m_program.c_str());
        return -1;
    }
    static char* const noEnvironment[] = {nullptr};
    // A null envp gives the child an empty environment, not this process's.
    char* const* environment = envp != nullptr ? envp : noEnvironment;
    // The host's additions for this program, after the caller's entries.
    ChildEnvironment added;
    std::vector<char*> combined;
    if (const ChildEnvironmentSource source = environmentSourceOf(m_program)) {
        if (!source(added)) {
            wipe(added.entries);
            return -1;
        }
        std::vector<std::string> given;
        // The caller's entries come first, and an added entry is used only if its name is not
        // already given. For example, caller "LANG=C" with added "LANG=x" and "TOKEN=y" passes
        // LANG=C and TOKEN=y.
        for (char* const* entry = environment; *entry != nullptr; ++entry) {
            combined.push_back(*entry);
            given.push_back(entryName(*entry));
        }
        for (std::string& entry : added.entries)
            if (std::find(given.begin(), given.end(), entryName(entry.c_str())) == given.end())
                combined.push_back(&entry[0]);
        combined.push_back(nullptr);
        environment = combined.data();
    }
    // The added entries are wiped on every exit from here on, including pipe and fork failures. By
    // then the child has its own copy of the environment.
    struct Wiper {
        std::vector<std::string>& entries;
        ~Wiper() { wipe(entries); }
    } wiper{added.entries};

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Both pipes are O_CLOEXEC, so the read ends and stray copies close at execve. The descriptors
    // dup2 creates as 1 and 2 do not carry the flag, so the child keeps them.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        setErrorMessage("Can't start %s: %s", m_program.c_str(), std::strerror(errno));
        // Only the ends that were opened are closed; after a failed first pipe2, all four are -1.
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return -1;
    }
    // The limit is read before the fork, so the child only uses a local copy.
    const rlim_t childLimit = childDescriptorLimit.load();
    const pid_t pid = ::fork();
    if (pid < 0) {
        setErrorMessage("Can't start %s: %s", m_program.c_str(), std::strerror(errno));
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        return -1;
    }
    // The child gets its own process group, so killGroup also reaches its descendants. Its stdin
    // comes from /dev/null, and stdout and stderr go to the pipes. If execve fails, it exits with
    // code 127.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        struct rlimit limit;
        // The limit is lowered only when raiseOwnDescriptorLimit recorded one that is below the
        // current soft limit.
        if (childLimit != RLIM_INFINITY && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && childLimit < limit.rlim_cur) {
            limit.rlim_cur = childLimit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(path.c_str(), argv, environment);
        ::_exit(127);
    }
    // Also here, so that the group exists before anyone may kill it.
    ::setpgid(pid, pid);
    ::close(out[1]);
    ::close(err[1]);
    m_pid = pid;
    // The hold from the environment source is kept until reap, for as long as the child runs.
    m_childHold = std::move(added.hold);
    m_mode = mode;
    m_timeLimit = timeLimit;
    m_timedOut = false;
    m_exitCode = -1;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
        m_outputEnded = false;
    }
    const int outFd = out[0];
    const int errFd = err[0];
    // The reader thread owns both read ends and closes them when it finishes.
    m_reader = std::thread([this, outFd, errFd, timeLimit] { readLoop(outFd, errFd, timeLimit); });
    return 0;
}

// Pending bytes are split at the first "\n" or divider, whichever comes first, and any part longer
// than m_maxLine is cut into pieces. A tail with no terminator is emitted only once it reaches
// m_maxLine or at the end of the stream. For example, with maxLine 4, "abcdefgh\nxy" gives "abcd"
// and "efgh", and "xy" waits.
void GenExec::cut(std::string& pending, bool toCallback, bool keep, bool atEnd)
{
    for (;;) {
        const size_t newline = pending.find('\n');
        const size_t divider = pending.find(m_divider);
        size_t end = std::min(newline, divider);
        size_t skip = 0;
        if (end != std::string::npos)
            skip = end == divider ? m_divider.size() : 1;
        std::string line;
        if (end == std::string::npos) {
            if (pending.size() >= static_cast<size_t>(m_maxLine)) {
                line = pending.substr(0, m_maxLine);
                pending.erase(0, m_maxLine);
            } else if (atEnd && !pending.empty()) {
                line.swap(pending);
            } else {
                return;
            }
        } else {
            line = pending.substr(0, end);
            pending.erase(0, end + skip);
            // A trailing "\r" is stripped only from lines that ended at a newline, so CRLF output
            // reads the same as LF.
            if (end == newline && skip == 1 && !line.empty() && line.back() == '\r')
                line.pop_back();
            while (line.size() > static_cast<size_t>(m_maxLine)) {
                std::string piece = line.substr(0, m_maxLine);
                line.erase(0, m_maxLine);
                if (toCallback && keep && m_callback)
                    m_callback(piece.c_str());
                else if (keep) {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_lines.push_back(piece);
                    m_changed.notify_all();
                }
            }
        }
        // Output that is not kept is still consumed and cut, so the pipe never fills and blocks
        // the child.
        if (!keep)
            continue;
        if (toCallback) {
            if (m_callback)
                m_callback(line.c_str());
        } else {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.push_back(line);
            m_changed.notify_all();
        }
    }
}

void GenExec::readLoop(int outFd, int errFd, unsigned int timeLimit)
{
    // The deadline uses steady_clock, so changes to the wall clock do not shorten or extend the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);
    std::string pendingOut, pendingErr;
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        int wait = -1;
        if (timeLimit != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                m_timedOut = true;
                killGroup();
                break;  // a descendant that left the group may keep the pipes open
            }
            // Poll waits are capped at 60 s, and the deadline is checked again on every round.
            wait = static_cast<int>(std::min<long long>(left, 60000));
        }
        // Poll ignores an fd of -1, so a stream that has ended drops out of the poll set.
        pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            // Any other read error is handled like end of file (n <= 0), and that stream is
            // closed.
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            const bool isOut = i == 0;
            std::string& pending = isOut ? pendingOut : pendingErr;
            const bool keep = isOut ? (m_mode & EXEC_STDOUT) != 0 : (m_mode & EXEC_STDERR) != 0;
            if (n <= 0) {
                cut(pending, !isOut, keep, true);
                (isOut ? outOpen : errOpen) = false;
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            cut(pending, !isOut, keep, false);
        }
    }
    // After a timeout, the partial lines still pending are dropped rather than emitted.
    if (!m_timedOut) {
        cut(pendingOut, false, (m_mode & EXEC_STDOUT) != 0, true);
        cut(pendingErr, true, (m_mode & EXEC_STDERR) != 0, true);
    }
    ::close(outFd);
    ::close(errFd);
    // m_outputEnded is set last and under m_mutex, so execComplexGet wakes only when the queue is
    // final.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_outputEnded = true;
    m_changed.notify_all();
}

int GenExec::execComplexGet()
{
    if (!m_reader.joinable()) {
        setErrorMessage("No program runs on this runner");
        return -1;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The call blocks until a line is queued or the output has ended, so a return of 0 means no
    // more lines will come.
    m_changed.wait(lock, [this] { return !m_lines.empty() || m_outputEnded; });
    return static_cast<int>(m_lines.size());
}

const char* GenExec::gets(int which)
{
    // Only stdout lines can be fetched. The returned pointer stays valid until the next gets call
    // overwrites m_current.
    if (which != EXEC_STDOUT)
        return nullptr;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_lines.empty())
        return nullptr;
    m_current = m_lines.front();
    m_lines.pop_front();
    return m_current.c_str();
}

void GenExec::killGroup()
{
    // A negative pid sends SIGKILL to the whole process group made in the child.
    if (m_pid > 0)
        ::kill(-m_pid, SIGKILL);
}

void GenExec::reap()
{
    int status = 0;
    pid_t done;
    // waitpid is retried when a signal interrupts it. m_lastStatus is updated only when waitpid
    // succeeds.
    do
        done = ::waitpid(m_pid, &status, 0);
    while (done < 0 && errno == EINTR);
    m_pid = -1;
    m_childHold.reset();
    if (done < 0) {
        m_exitCode = -1;
        return;
    }
    // A child ended by a signal gets exit code -1.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status))
        m_exitCode = -1;
    m_lastStatus = status;
}

int GenExec::execComplexEnd()
{
    if (m_pid <= 0) {
        setErrorMessage("No program runs on this runner");
        return -1;
    }
    // The output is read to its end (or the limit) before the program is reaped.
    if (m_reader.joinable())
        m_reader.join();
    if (m_timedOut) {
        reap();
        setErrorMessage("%s was stopped at its time limit of %u seconds", m_program.c_str(), m_timeLimit);
        QXL_LOG("QXL").put(LOG_WARNING, "%s was stopped at its time limit of %u seconds", m_program.c_str(),
                           m_timeLimit);
        return -1;
    }
    reap();
    if (WIFSIGNALED(m_lastStatus)) {
        setErrorMessage("%s was ended by the signal %d", m_program.c_str(), WTERMSIG(m_lastStatus));
        return -1;
    }
    if (m_exitCode != 0) {
        setErrorMessage("%s ended with the exit code %d", m_program.c_str(), m_exitCode);
        // A positive exit code is returned as it is, such as 127 when execve failed in the child.
        return m_exitCode > 0 ? m_exitCode : -1;
    }
    return 0;
}

}  // namespace QXL
