// The events file of qxlagent and its follower.
#include <QXLAgent/QXLAgentEvents.h>

#include <QXL/QXLError.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace QXLAgent {

namespace {

const int POLL_MS = 100;

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// True for the last line of a record.
bool endsRecord(const std::string& line) {
    return line == "</qxl-message>" || (startsWith(line, "<qxl-message") && line.size() >= 2 &&
                                        line.compare(line.size() - 2, 2, "/>") == 0);
}

// Whether a whole record belongs to the subscription `only`: its
// <qxl-message> line names it, or a kind of it.
bool recordOf(const std::string& record, const std::string& only) {
    const size_t open = record.find("<qxl-message");
    if (open == std::string::npos)
        return false;
    const size_t tagEnd = record.find('>', open);
    const std::string tag = record.substr(open, tagEnd == std::string::npos ? std::string::npos : tagEnd - open);
    const char* const attribute = " subscription=\"";
    const size_t at = tag.find(attribute);
    if (at == std::string::npos)
        return false;
    const size_t begin = at + std::strlen(attribute);
    const std::string name = tag.substr(begin, tag.find('"', begin) - begin);
    return name == only || (only.find('/') == std::string::npos && name.compare(0, only.size() + 1, only + "/") == 0);
}

}  // namespace

QXLAgentEventsFile::~QXLAgentEventsFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int QXLAgentEventsFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        QXL::setErrorMessage("Can't open the events file '%s': %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    return 0;
}

int QXLAgentEventsFile::append(const QXL::QXLMessage& message) {
    std::string text = message.toString();
    if (text.empty())
        return -1;
    if (text.back() != '\n')
        text += '\n';
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_fd < 0) {
        QXL::setErrorMessage("The events file is not open");
        return -1;
    }
    // One write per record, so a follower never sees two records interleaved.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            QXL::setErrorMessage("Can't write the events file: %s", std::strerror(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int followEvents(const std::string& path, int count, int timeoutMs, std::FILE* out, const std::string& only) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QXL::setErrorMessage("Can't open the events file '%s': %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    off_t offset = ::lseek(fd, 0, SEEK_END);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line, record;
    int records = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno != EINTR) {
            QXL::setErrorMessage("Can't read the events file '%s': %s", path.c_str(), std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (n > 0) {
            offset += n;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                bool counted = false;
                if (only.empty()) {
                    std::fprintf(out, "%s\n", line.c_str());
                    counted = endsRecord(line);
                } else {
                    // A record is copied whole once complete, when it is of `only`.
                    record += line + '\n';
                    if (endsRecord(line)) {
                        counted = recordOf(record, only);
                        if (counted)
                            std::fputs(record.c_str(), out);
                        record.clear();
                    }
                }
                line.clear();
                if (counted && ++records == count) {
                    std::fflush(out);
                    ::close(fd);
                    return 0;
                }
            }
            std::fflush(out);
            continue;
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

}  // namespace QXLAgent
