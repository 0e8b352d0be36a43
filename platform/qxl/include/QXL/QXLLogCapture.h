// A log sink that keeps every record in memory, for tests. While it lives it is
// the process-wide sink; its destructor puts the previous sink back.
#pragma once

#include <QXL/QXLLog.h>

#include <mutex>
#include <vector>

namespace QXL {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // True when some record has this level (0: any) and contains the text.
    bool contains(const std::string& text, int level = 0) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<LogSink> m_previous;
};

}  // namespace QXL
