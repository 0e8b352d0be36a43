// The events file: where qxlagent appends what operators post (events,
// alerts, reports), and how qxlctl follows it.
//
// Each record is the posted message in its text form, written whole with one
// append: it starts with the line "<?xml ...?>" and ends with the line
// "</qxl-message>" (or a one-line "<qxl-message .../>"). Element text cannot
// hold either line, since '<' is always escaped in values.
#pragma once

#include <QXL/QXLMessage.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace QXLAgent {

class QXLAgentEventsFile {
public:
    QXLAgentEventsFile() = default;
    ~QXLAgentEventsFile();
    QXLAgentEventsFile(const QXLAgentEventsFile&) = delete;
    QXLAgentEventsFile& operator=(const QXLAgentEventsFile&) = delete;

    // Opens path for appending (created with mode 0600: posts may name
    // anything the operators manage). 0, or -1 with the error text.
    int open(const std::string& path);
    // Appends one record; callable from any thread. -1 with the error text when
    // the message has no text form or the write failed.
    int append(const QXL::QXLMessage& message);

private:
    std::mutex m_mutex;
    int m_fd = -1;
};

// Copies the records appended to path after the call to out, line by line as
// they arrive. Returns 0 once `count` records are complete (count <= 0: never
// returns but on an error), 1 when timeoutMs (negative: no limit) passed
// first, -1 with the error text when the file cannot be read. It follows the
// file it opened: one that replaces it later is not seen.
// With `only` given, just the records of that subscription count and are
// copied: an operator's own (its name, "qxpproc_monitor") or an event kind
// ("qxl_event/env_status"); a name without "/" also takes its kinds
// ("qxl_event" takes "qxl_event/env_status").
int followEvents(const std::string& path, int count, int timeoutMs, std::FILE* out, const std::string& only = "");

}  // namespace QXLAgent
