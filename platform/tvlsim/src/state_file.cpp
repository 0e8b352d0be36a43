#include "state_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace tvlsim {

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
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

bool writeAtomically(const std::string& path, const std::string& content, mode_t mode) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  ::fchmod(fd, mode);  // an older temporary file keeps its mode otherwise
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
  if (::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool overwriteRecords(const std::string& path, const std::string& content, mode_t mode) {
  // One page at most: a write of it is never cut short by the process's end.
  constexpr size_t kMost = 4096;
  const int fd = content.size() < kMost ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (fd < 0)
    return writeAtomically(path, content, mode);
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

bool readFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  *content = all.str();
  return true;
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
