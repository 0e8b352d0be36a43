#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace tvlsim {

std::string escape(const std::string& text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

void appendEscaped(std::string& out, const std::string& text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* const code = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
    if (!code)
      continue;
    out.append(text, from, i - from).append(code, 2);
    from = i + 1;
  }
  out.append(text, from, std::string::npos);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t'))
    fields.push_back(unescape(field));
  return fields;
}

uint32_t toU32(const std::string& text, uint32_t fallback) {
  // Nine digits and nothing else (what the settings hold) fit without a
  // check and read as stoul reads them; any other text takes stoul's way.
  if (!text.empty() && text.size() <= 9) {
    uint32_t v = 0;
    bool digits = true;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits)
      return v;
  }
  try {
    const unsigned long v = std::stoul(text);
    return v <= 0xFFFFFFFFul ? static_cast<uint32_t>(v) : fallback;
  } catch (...) {
    return fallback;
  }
}

namespace {

// Puts the finished temporary file in the place of path in one step. Where a
// file stands there already, the two are swapped and the former one removed
// after: a rename over an existing file makes a journalling file system push
// the new file's data out first (~0.1 ms here, on every configuration
// commit), while the swap leaves that to its usual write-back. Either way the
// file holds the whole former or the whole new text at every moment. A fresh
// file (its folder just made) is renamed at once: there is nothing to swap.
bool putInPlace(const std::string& temp, const std::string& path, bool fresh) {
  if (fresh)
    return std::rename(temp.c_str(), path.c_str()) == 0;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(temp.c_str()) == 0 || errno == ENOENT)
      return true;
    // Not a file that stood there (a folder): put it back and fail as a
    // rename over it would have.
    ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;  // nothing there yet, or no swap here
}

}  // namespace

bool writeAtomically(const std::string& path, const std::string& content, mode_t mode, bool fresh) {
  const std::string temp = temporaryOf(path);
  // The mode is set again unless the file is new and no umask takes from it
  // (the owner's bits alone): a temporary file left by a process that ended
  // mid-write keeps its former mode, and a new one loses what the umask takes.
  bool made = true;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd >= 0 && (!made || (mode & 077) != 0))
    ::fchmod(fd, mode);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || !putInPlace(temp, path, fresh)) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool overwriteRecords(const std::string& path, const std::string& content, mode_t mode, bool fresh) {
  // One page at most: a write of it is never cut short by the process's end.
  constexpr size_t kMost = 4096;
  const int fd = content.size() < kMost && !fresh ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (fd < 0)
    return writeAtomically(path, content, mode, fresh);
  struct stat st {};
  bool done = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) < kMost) {
    std::string text = content;
    const size_t size = static_cast<size_t>(st.st_size);
    if (text.size() < size) {
      // A line of blanks is no record; it keeps the length, so no truncation
      // (a second step) is needed.
      text.append(size - text.size() - 1, ' ');
      text += '\n';
    }
    ssize_t n;
    do {
      n = ::pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    done = n == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  return done || writeAtomically(path, content, mode);
}

namespace {

// Reads the open file to its end into *content: 0, or the read's errno.
int readToEnd(int fd, std::string* content) {
  std::string text;
  struct stat st {};
  // The size known beforehand sizes the buffer; a file that grows meanwhile
  // is read on to its end.
  size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  size_t used = 0;
  for (;;) {
    if (used == text.size())
      text.resize(used + room);
    const ssize_t n = ::read(fd, &text[used], text.size() - used);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      break;
    used += static_cast<size_t>(n);
    room = std::max<size_t>(used, 4096);
  }
  text.resize(used);
  *content = std::move(text);
  return 0;
}

}  // namespace

bool readFile(const std::string& path, std::string* content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const int failed = readToEnd(fd, content);
  ::close(fd);
  return failed == 0;
}

bool readStateFile(const std::string& path, std::string* content, std::string* error) {
  content->clear();
  // Not blocking: a pipe at the path is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT)
    return true;  // nothing stands there
  int failed = fd < 0 ? errno : 0;
  const char* why = nullptr;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      failed = errno;
    else if (S_ISDIR(st.st_mode))
      failed = EISDIR;
    else if (!S_ISREG(st.st_mode))
      why = "it is not a regular file";
    else
      failed = readToEnd(fd, content);
    ::close(fd);
  }
  if (failed == 0 && !why)
    return true;
  content->clear();
  *error = "can't read " + path + ": " + (why ? why : std::strerror(failed));
  return false;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tvlsim
