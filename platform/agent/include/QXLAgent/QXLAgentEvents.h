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
//
// The file is the agent's own and is read as such (QXL/QXLOwnFile.h): never
// through a link, only a regular file (or, for the writer, a FIFO) of its
// user, in a folder others cannot write. Nothing waits on it: a FIFO
// takes what it can at once, and a record it cannot take is dropped and
// counted, as is one that would take a file that cannot be rotated past
// twice its bound.
#pragma once

#include <QXL/QXLMessage.h>

#include <chrono>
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

    // Opens path for appending (created with mode 0600, and a regular file
    // found with another mode made 0600: posts may name anything the
    // operators manage), rotated past limit bytes. Refused: a link, anything
    // but a regular file or a FIFO, one of another user, a folder others can
    // write, a FIFO nobody reads. Only a regular file is rotated. 0, or -1
    // with the error text.
    int open(const std::string& path, long long limit = DEFAULT_LIMIT);
    // A new bound (a reloaded configuration), from the next record on.
    void setLimit(long long limit);
    // Appends one record; callable from any thread. 0 when it was written;
    // 1 when it was dropped and counted (a FIFO that takes nothing now, or
    // a file that cannot be rotated and holds twice its bound; the first
    // drop of a run is logged, and its count once records go again); -1 with
    // the error text when the message has no text form or the write failed
    // (nothing of the record is left in the file then). A rotation that
    // fails is logged and the record goes to the current file.
    int append(const QXL::QXLMessage& message);
    // Records dropped since open().
    unsigned long long dropped() const;

private:
    // Moves the full file to the earlier name and opens a new one; under
    // m_mutex. -1 (logged) leaves the current file as it was.
    int rotate();
    // Writes a record to the FIFO; under m_mutex.
    int appendToPipe(const std::string& text);
    // Counts a record dropped (why: for the log); under m_mutex.
    int drop(const char* why);
    // Logs the end of a run of drops; under m_mutex.
    void taken();
    void closeAll();

    mutable std::mutex m_mutex;
    int m_fd = -1;
    int m_folder = -1;  // the file's folder (O_PATH): the rotation's names are in it
    std::string m_path;
    std::string m_leaf;  // the file's name in m_folder
    // The file's size: what it held when opened plus what this object wrote
    // since (one agent writes the file), so a post costs no stat().
    long long m_size = 0;
    long long m_limit = DEFAULT_LIMIT;
    // The size past which the next record rotates: the bound, or after a
    // failed rotation an eighth of it further on, so a rotation that cannot
    // be done is not tried again on every post.
    long long m_rotateAt = DEFAULT_LIMIT;
    bool m_rotates = false;  // a regular file
    bool m_pipe = false;     // a FIFO
    // What a FIFO did not take of the last record: written before the next
    // one, which is dropped while it waits, so every record a reader gets is
    // whole.
    std::string m_pipeRest;
    unsigned long long m_dropped = 0, m_droppedInRun = 0;
    std::chrono::steady_clock::time_point m_lastRotation;  // the last one tried
};

// Copies the records appended to path after the call to out, each once it is
// whole (through `show` when given, which returns the text to print). Returns 0 once `count` records are complete (count <= 0: never
// returns but on an error), 1 when timeoutMs (negative: no limit) passed
// first, -1 with the error text when the file cannot be read or is refused
// (a link, not a regular file, of a user but this one and root, in a folder
// others can write). It follows the rotation: once another file stands at
// path, it reads the one it holds to its end, then the new one from its
// start (or, when it fell more than a whole file behind, the earlier file
// "<path>.1" first); it never goes back to a file it read before.
// With `only` given, just the records of that subscription count and are
// copied: an operator's own (its name, "qxpproc_monitor") or an event kind
// ("qxl_event/env_status"); a name without "/" also takes its kinds
// ("qxl_event" takes "qxl_event/env_status").
int followEvents(const std::string& path, int count, int timeoutMs, std::FILE* out, const std::string& only = "",
                 const std::function<std::string(const std::string& record)>& show = nullptr);

}  // namespace QXLAgent
