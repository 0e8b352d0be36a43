#include <QXL/QXLLog.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLOwnFile.h>
#include <QXL/QXLUtils.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace QXL {

namespace {

std::atomic<int> g_debugLevel{LOG_INFO};

const char* levelName(int level) {
    switch (level) {
    case LOG_ERROR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_INFO: return "info";
    case LOG_DEBUG: return "debug";
    default: return "trace";
    }
}

// One call, one line: line breaks inside a text (which may come from a peer or
// the SDK) are written as \n and \r so they cannot start a forged line, and
// every other control character is escaped too, so none reaches a terminal
// that shows the log.
void appendOneLine(std::string& line, const std::string& text) {
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            line += escapeControls(text);
            return;
        }
    }
    line += text;  // plain printable ASCII, the usual case
}

class TextSink : public LogSink {
public:
    // Writes to fd, which it closes at its end; -1: standard error.
    explicit TextSink(int fd) : m_fd(fd) {}
    ~TextSink() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    void write(const LogRecord& r) override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // The line is put together in one buffer and written in one call:
        // "<date> <time>.<ms> <level padded to 7> <component> <function>:
        // <text>". The date and time are formatted once per second of each
        // thread. Only plain values are kept per thread: a thread's objects
        // are destroyed at exit before the static ones that still log.
        thread_local time_t stampSecond = -1;
        thread_local char stamp[32];
        thread_local size_t stampSize = 0;
        if (tv.tv_sec != stampSecond) {
            struct tm tm;
            localtime_r(&tv.tv_sec, &tm);
            stampSize = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
            stampSecond = tv.tv_sec;
        }
        std::string line;
        line.reserve(stampSize + 24 + r.component.size() + r.function.size() + r.text.size());
        line.assign(stamp, stampSize);
        const long ms = static_cast<long>(tv.tv_usec / 1000);
        const char millis[5] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                                static_cast<char>('0' + ms % 10), ' '};
        line.append(millis, sizeof millis);
        const char* const level = levelName(r.level);
        const size_t levelSize = std::strlen(level);
        line.append(level, levelSize);
        line.append(levelSize < 7 ? 8 - levelSize : 1, ' ');
        line += r.component;
        line += ' ';
        line += r.function;
        line += ": ";
        appendOneLine(line, r.text);
        line += '\n';
        // One write() per line, nothing buffered. A line that fits in a pipe's
        // atomic write needs no lock: the file is opened for appending, and
        // such a write to a pipe or an appended file is never interleaved
        // with another thread's. Longer lines, and whatever a write left
        // over, go under the lock.
        const int fd = m_fd >= 0 ? m_fd : STDERR_FILENO;
        size_t done = 0;
        if (line.size() <= PIPE_BUF) {
            const ssize_t n = ::write(fd, line.data(), line.size());
            if (n < 0 ? errno != EINTR : static_cast<size_t>(n) == line.size())
                return;
            done = n > 0 ? static_cast<size_t>(n) : 0;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // nowhere to log to
            done += static_cast<size_t>(n);
        }
    }

private:
    const int m_fd;
    std::mutex m_mutex;
};

// The sink and its lock are never destroyed: objects that die at process exit
// (plug-in globals, SDK guards, sessions) still log from their destructors,
// whatever the order in which static objects go.
std::mutex& sinkMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink>* sink =
        new std::shared_ptr<LogSink>(std::make_shared<TextSink>(-1));
    return *sink;
}

std::shared_ptr<LogSink> currentSink() {
    std::lock_guard<std::mutex> guard(sinkMutex());
    return sinkSlot();
}

}  // namespace

void setDebugLevel(int level) { g_debugLevel.store(level); }
int debugLevel() { return g_debugLevel.load(); }

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    if (!sink) sink = std::make_shared<TextSink>(-1);
    std::lock_guard<std::mutex> guard(sinkMutex());
    std::shared_ptr<LogSink> previous = sinkSlot();
    sinkSlot() = std::move(sink);
    return previous;
}

std::shared_ptr<LogSink> openTextLogSink(const std::string& path) {
    if (path.empty()) return std::make_shared<TextSink>(-1);
    OwnFileRule rule;
    rule.what = "the log file";
    rule.fifo = true;
    struct stat st;
    const int fd = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, rule, &st);
    if (fd < 0) return nullptr;
    // Lines may name anything the process handles: its owner alone reads them.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        setErrorMessage("Can't make the log file '%s' readable by its owner alone: %s", path.c_str(),
                        std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<TextSink>(fd);
}

std::shared_ptr<LogSink> makeTextLogSink(const std::string& path) {
    std::shared_ptr<LogSink> sink = openTextLogSink(path);
    return sink ? sink : std::make_shared<TextSink>(-1);
}

Logger::Logger(const char* component, const char* file, int line, const char* function,
               const char* /*signature*/)
    : m_component(component ? component : ""),
      m_file(file ? file : ""),
      m_line(line),
      m_function(function ? function : "") {}

void Logger::put(int level, const char* format, ...) const {
    if (level > g_debugLevel.load() || !format) return;
    LogRecord record;
    va_list args;
    va_start(args, format);
    record.text = formatText(format, args);
    va_end(args);
    boundMessageText(record.text);
    record.level = level;
    record.component = m_component;
    record.file = m_file;
    record.line = m_line;
    record.function = m_function;
    currentSink()->write(record);
}

Logger Log2(const char* component, const char* file, int line, const char* function,
            const char* signature) {
    return Logger(component, file, line, function, signature);
}

// ---------------------------------------------------------------------------

class LogCapture::Sink : public LogSink {
public:
    void write(const LogRecord& record) override {
        std::lock_guard<std::mutex> guard(mutex);
        records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()) { m_previous = setLogSink(m_sink); }

LogCapture::~LogCapture() { setLogSink(m_previous); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    return m_sink->records;
}

bool LogCapture::contains(const std::string& text, int level) const {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    for (const LogRecord& r : m_sink->records)
        if ((level == 0 || r.level == level) && r.text.find(text) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    m_sink->records.clear();
}

}  // namespace QXL
