// What the events-file tests share: an events file's text cut into its
// records, and whether a process follows a file yet.
#pragma once

#include <QXLAgent/QXLAgentEvents.h>

#include <QXL/QXLUtils.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

// The records of an events file's text, each from its "<?xml" line to the
// line that ends it, and whether the text is nothing but whole records.
struct EventRecords {
    std::vector<std::string> records;
    bool whole = true;
};

inline EventRecords recordsOf(const std::string& text) {
    EventRecords out;
    std::string record;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            out.whole = false;  // a line without its end
            break;
        }
        const std::string line = text.substr(at, end - at + 1);
        at = end + 1;
        if (record.empty() && line.compare(0, 5, "<?xml") != 0)
            out.whole = false;  // a line outside any record
        record += line;
        if (line == "</qxl-message>\n" ||
            (line.compare(0, 12, "<qxl-message") == 0 && line.compare(line.size() - 3, 3, "/>\n") == 0)) {
            out.records.push_back(record);
            record.clear();
        }
    }
    if (!record.empty())
        out.whole = false;
    return out;
}

inline EventRecords recordsOfFile(const std::string& path) {
    std::string text;
    QXL::file2str(path, text);
    return recordsOf(text);
}

// The text of the record's element `name` ("" when it has none).
inline std::string recordValue(const std::string& record, const std::string& name) {
    const std::string open = "<e name=\"" + name + "\">";
    const size_t at = record.find(open);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + open.size();
    return record.substr(begin, record.find("</e>", begin) - begin);
}

// Whether process pid holds path open for reading at an offset past its
// start: a follower started on a file that is not empty has then taken its
// place at the end, and sees every record appended after.
inline bool follows(pid_t pid, const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(fds)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink((proc + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != resolved)
            continue;
        std::string info;
        QXL::file2str(proc + "/fdinfo/" + entry->d_name, info);
        long long pos = 0;
        unsigned flags = 0;
        const size_t p = info.find("pos:"), f = info.find("flags:");
        if (p == std::string::npos || f == std::string::npos)
            continue;
        pos = std::atoll(info.c_str() + p + 4);
        flags = static_cast<unsigned>(std::strtoul(info.c_str() + f + 6, nullptr, 8));
        found = (flags & 3u) == 0 && pos > 0;  // read-only, past the start
        if (found)
            break;
    }
    ::closedir(fds);
    return found;
}

// Waits (at most a minute) until pid follows path.
inline bool waitUntilFollowing(pid_t pid, const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        if (follows(pid, path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace agenttest
