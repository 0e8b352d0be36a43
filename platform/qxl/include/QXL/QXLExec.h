// Running an external program.
//
// GenExec runs a program from an argument vector, never through a shell: each
// argument reaches the program as it stands, whatever characters it holds. The
// program is the one configured for its name (setProgramPath), else the first
// executable of that name on this process's PATH; a name with a "/" is taken as
// a path. The child gets exactly the environment the caller gives (none: an
// empty one) plus what the host's source for that program name adds
// (setChildEnvironment), its standard input from /dev/null, and a process
// group of its own. Its standard output and error are drained at once by a reader thread,
// so a program that fills one while the caller waits on the other never
// blocks. Output is cut into lines at the chunk divider; a "\n" always ends a
// line too (a "\r" before it is dropped), so "\r\n" and "\n" both divide.
//
// The time limit is the caller's request's time-out: at the limit the whole
// process group is killed, and the run ends as a failure.
//
//     HWExec exec;
//     exec.startCallback(QXLDelegate1FreeThreaded<int, const char*>::fromStub(nullptr, logLine));
//     exec.setChunkDivider("\r\n");
//     if (exec.execComplexBegin(args.toArgs(), GenExec::EXEC_STDOUT | GenExec::EXEC_STDERR,
//                               requestTimeout, env) != 0) ...
//     while (exec.execComplexGet() > 0) { const char* line = exec.gets(GenExec::EXEC_STDOUT); ... }
//     if (exec.execComplexEnd() != 0) ...   // the error text says why
#pragma once

#include <QXL/QXLDelegate.h>

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QXL {

// An argument vector under construction.
class ExecutionArgs {
public:
    ExecutionArgs() = default;
    virtual ~ExecutionArgs();
    ExecutionArgs(const ExecutionArgs&) = delete;
    ExecutionArgs& operator=(const ExecutionArgs&) = delete;

    // Appends arg; with copy the text is copied and kept here, otherwise it
    // must outlive the vector's use. A null arg is taken as the empty text.
    void push_back(const char* arg, bool copy);
    // The arguments in order, followed by a null pointer; valid until the next
    // push_back or the end of this object.
    char* const* toArgs();
    size_t size() const { return m_args.size(); }

private:
    std::vector<const char*> m_args;
    std::vector<int> m_copied;  // indexes of the arguments copied here
    std::vector<char*> m_argv;
};

class GenExec {
public:
    // Mode bits of execComplexBegin, also the stream named to gets.
    enum { EXEC_STDOUT = 2, EXEC_STDERR = 4 };

    // maxLine: the longest line kept; a longer one is cut into pieces of that
    // length (at least 1).
    explicit GenExec(int maxLine);
    // A child still running is killed with its group and reaped.
    virtual ~GenExec();
    GenExec(const GenExec&) = delete;
    GenExec& operator=(const GenExec&) = delete;

    // The program run for name (a name without "/"); an empty path forgets it.
    static void setProgramPath(const std::string& name, const std::string& path);
    static std::string getProgramPath(const std::string& name);

    // What the host adds to the environment of a program it owns the other
    // end of: entries "NAME=value" (the caller's entries of the same name
    // win) and a hold kept until the child is reaped (what the entries grant
    // is withdrawn when it goes). Entries may be secrets: they reach the
    // child's environment alone and are wiped here once it started.
    struct ChildEnvironment {
        std::vector<std::string> entries;
        std::shared_ptr<void> hold;
    };
    // Called at each start of a child of that name (a name without "/"); a
    // null source forgets it. A source that cannot give what it owes
    // fails the start: it returns false with the error text set.
    using ChildEnvironmentSource = std::function<bool(ChildEnvironment&)>;
    static void setChildEnvironment(const std::string& name, ChildEnvironmentSource source);

    // Raises this process's soft limit of descriptors to its hard limit (a
    // process that serves many clients holds many) and has every child
    // started afterwards begin with the soft limit the process had: a child
    // gets what it was started with, not what this process raised for itself
    // (a program that uses select() takes no descriptor past 1,023).
    static void raiseOwnDescriptorLimit();

    // Receives every line of the standard error (mode EXEC_STDERR), on the
    // reader thread, while the caller reads the standard output.
    void startCallback(const QXLDelegate1FreeThreaded<int, const char*>& callback) { m_callback = callback; }
    // Where lines end (default "\n"); "\n" always ends a line too.
    void setChunkDivider(const char* divider);

    // Starts argv[0] with argv (null-terminated) and the environment envp
    // (null-terminated; null: empty). mode: EXEC_STDOUT keeps the standard
    // output's lines for gets, EXEC_STDERR hands the error output's lines to
    // the callback (what is not kept is read and dropped). timeLimit: seconds
    // the program may run, 0 for no limit. 0 when started; -1 with the error
    // text (no program, a run already going, the process can't be made).
    int execComplexBegin(char* const* argv, int mode, unsigned int timeLimit, char* const* envp);
    // Waits until an output line is waiting or the output has ended; the count
    // of lines waiting (more than 0), 0 when the output ended and all lines
    // were taken, -1 when nothing runs.
    int execComplexGet();
    // The next standard-output line (which = EXEC_STDOUT), without its divider,
    // valid until the next call; null when none is waiting.
    const char* gets(int which);
    // Waits for the program's end; 0 when it exited with 0. Otherwise non-zero
    // with the error text: its exit code, the signal that ended it, or the
    // time limit at which its group was killed.
    int execComplexEnd();

    // After execComplexEnd: the exit code (-1 when it did not exit), whether
    // the time limit ended it.
    int exitCode() const { return m_exitCode; }
    bool timedOut() const { return m_timedOut; }

protected:
    QXLDelegate1FreeThreaded<int, const char*> m_callback;

private:
    void readLoop(int outFd, int errFd, unsigned int timeLimit);
    void cut(std::string& pending, bool toCallback, bool keep, bool atEnd);
    void killGroup();
    void reap();

    int m_maxLine;
    std::string m_divider = "\n";
    int m_mode = 0;
    std::string m_program;
    std::shared_ptr<void> m_childHold;  // the environment source's hold, until the child is reaped
    pid_t m_pid = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_outputEnded = false;
    std::string m_current;
    bool m_timedOut = false;
    int m_exitCode = -1;
    int m_lastStatus = 0;
    unsigned int m_timeLimit = 0;
};

// The runner of the physical-to-virtual conversion: lines of up to 16384
// characters.
class HWExec : public GenExec {
public:
    HWExec() : GenExec(16384) {}
    ~HWExec() override = default;

private:
    std::string m_text;
};

}  // namespace QXL
