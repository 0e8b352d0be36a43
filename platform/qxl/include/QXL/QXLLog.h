// Logging of the agent framework: one line per call, at a level, for a component.
#pragma once

#include <memory>
#include <string>

namespace QXL {

// Log levels: a line is written when its level is at most the process threshold.
enum LogLevel { LOG_ERROR = 1, LOG_WARNING = 2, LOG_INFO = 3, LOG_DEBUG = 4 };

// The process-wide threshold; lines of a greater level are dropped. Default 3.
void setDebugLevel(int level);
int debugLevel();

// One formatted log line as it reaches a sink.
struct LogRecord {
    int level = 0;
    std::string component;
    std::string file;
    int line = 0;
    std::string function;
    std::string text;
};

// Where log lines go. write() may be called from any thread at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Replaces the process-wide sink and returns the previous one. A null sink
// restores the default, which writes to standard error.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// A sink that appends one text line per record (time, level, component,
// function, text) to a file, or to standard error when the path is empty.
// The file is the process's own (QXLOwnFile.h: no link is followed; a
// regular file or a FIFO of this user, in a folder others cannot write),
// a regular one made readable by its owner alone (0600); a line a FIFO
// cannot take at once is dropped. Null with the error text when the file
// is refused or cannot be opened.
std::shared_ptr<LogSink> openTextLogSink(const std::string& path);
// The same, writing to standard error when the file is refused.
std::shared_ptr<LogSink> makeTextLogSink(const std::string& path = std::string());

// A logger bound to the place of the call; put() formats and writes one line.
// The function's full signature is taken for callers that pass it; the lines
// name the function alone.
class Logger {
public:
    Logger(const char* component, const char* file, int line, const char* function,
           const char* signature);

    // printf-style; a text that is not a literal must be passed as "%s", text.
    void put(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    const char* m_component;
    const char* m_file;
    int m_line;
    const char* m_function;
};

Logger Log2(const char* component, const char* file, int line, const char* function,
            const char* signature);

}  // namespace QXL

// The usual call: QXL_LOG("QXPCommon").put(QXL::LOG_ERROR, "...", ...);
#define QXL_LOG(component) ::QXL::Log2((component), __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__)
