// The events file: where qxlagent appends what operators post (events,
// alerts, reports), and how qxlctl follows it.
//
// Each record is the posted message in its text form, written whole with one
// append: it starts with the line "<?xml ...?>" and ends with the line
// "</qxl-message>" (or a one-line "<qxl-message .../>"). Element text cannot
// hold either line, since '<' is always escaped in values.
//
// The file is bounded: a record that would take it past the bound is written
// to a new file instead. The full file is renamed to "<file>.1" (replacing
// the one there, the only earlier file kept) and a new "<file>" begins, so
// every record lies whole in one of the two. A follower reads the renamed
// file to its end, then the new one from its start.
#pragma once

#include <QXL/QXLMessage.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace QXLAgent {

class QXLAgentEventsFile {
public:
    // The bound of /agent/events_limit when none is configured (64 MiB),
    // and the bounds of the key.
    static constexpr long long DEFAULT_LIMIT = 64LL << 20;
    static constexpr long long MIN_LIMIT = 4096;
    static constexpr long long MAX_LIMIT = 1LL << 40;

    QXLAgentEventsFile() = default;
    ~QXLAgentEventsFile();
    QXLAgentEventsFile(const QXLAgentEventsFile&) = delete;
    QXLAgentEventsFile& operator=(const QXLAgentEventsFile&) = delete;

    // The earlier file kept beside path: "<path>.1".
    static std::string earlierPath(const std::string& path);

    // Opens path for appending (created with mode 0600: posts may name
    // anything the operators manage), rotated past limit bytes. Only a
    // regular file is rotated (a pipe or a device is written as it stands).
    // 0, or -1 with the error text.
    int open(const std::string& path, long long limit = DEFAULT_LIMIT);
    // A new bound (a reloaded configuration), from the next record on.
    void setLimit(long long limit);
    // Appends one record; callable from any thread. -1 with the error text when
    // the message has no text form or the write failed (nothing of the
    // record is left in the file then). A rotation that fails is logged and
    // the record goes to the current file.
    int append(const QXL::QXLMessage& message);

private:
    // Moves the full file to the earlier name and opens a new one; under
    // m_mutex. -1 (logged) leaves the current file as it was.
    int rotate();

    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    // The file's size: what it held when opened plus what this object wrote
    // since (one agent writes the file), so a post costs no stat().
    long long m_size = 0;
    long long m_limit = DEFAULT_LIMIT;
    // The size past which the next record rotates: the bound, or after a
    // failed rotation an eighth of it further on, so a rotation that cannot
    // be done is not tried again on every post.
    long long m_rotateAt = DEFAULT_LIMIT;
    bool m_rotates = false;  // a regular file
};

// Copies the records appended to path after the call to out, each once it is
// whole (through `show` when given, which returns the text to print). Returns 0 once `count` records are complete (count <= 0: never
// returns but on an error), 1 when timeoutMs (negative: no limit) passed
// first, -1 with the error text when the file cannot be read. It follows the
// rotation: once another file stands at path, it reads the one it holds to
// its end, then the new one from its start (or, when it fell more than a
// whole file behind, the earlier file "<path>.1" first).
// With `only` given, just the records of that subscription count and are
// copied: an operator's own (its name, "qxpproc_monitor") or an event kind
// ("qxl_event/env_status"); a name without "/" also takes its kinds
// ("qxl_event" takes "qxl_event/env_status").
int followEvents(const std::string& path, int count, int timeoutMs, std::FILE* out, const std::string& only = "",
                 const std::function<std::string(const std::string& record)>& show = nullptr);

}  // namespace QXLAgent
