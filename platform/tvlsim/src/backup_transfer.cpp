/*
 * Provides the wire helpers that both ends of a bundle transfer share, plus the client connection
 * PeerLink. Texts cross the wire as hex words through toWire and fromWire, numbers through
 * parseU32 and parseU64, and failures as "ERROR <code>" lines that errorOf turns back into codes.
 * sendTree walks a directory in sorted order and writes D and F entries with raw file bytes;
 * receiveTree reads the same stream, checking every path and size before writing, until END.
 * PeerLink connects only to loopback addresses and greets the server with HELLO before its peer()
 * is used.
 */
#include "backup_transfer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tvlsim {

namespace {

// Caps receiveTree applies: at most 100000 entries per tree and 2^40 bytes (1 TiB) per file;
// kChunk is the copy buffer size and kIdleSeconds the socket timeout PeerLink sets.
constexpr uint64_t kMaxEntries = 100000;
constexpr uint64_t kMaxFileSize = uint64_t(1) << 40;
constexpr size_t kChunk = 64 * 1024;
constexpr int kIdleSeconds = 10;

// Value 0 to 15 of a hex digit of either case, or -1, which fromWire takes as a malformed word.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A relative path of plain components only.
bool isSafeRelative(const std::string& path) {
  // "data/disk.img" passes; "/etc", "a/../b", "a//b" and "./a" fail, whether through an empty, "."
  // or ".." component or a leading slash.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos)
    return false;
  std::istringstream in(path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (part.empty() || part == "." || part == "..")
      return false;
  // getline yields no final empty part, so a trailing slash needs this separate test.
  return path.back() != '/';
}

}  // namespace

std::string toWire(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  // The leading "x" keeps even an empty text a non-empty word that splitWords keeps; each byte
  // becomes two lowercase digits, so "ab" becomes "x6162".
  std::string out = "x";
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool fromWire(const std::string& word, std::string* text) {
  // A valid word has odd length, "x" plus whole digit pairs; either case is accepted, and *text is
  // left alone on any failure.
  if (word.empty() || word[0] != 'x' || word.size() % 2 != 1)
    return false;
  std::string out;
  for (size_t i = 1; i < word.size(); i += 2) {
    const int hi = hexValue(word[i]), lo = hexValue(word[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  *text = out;
  return true;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    words.push_back(w);
  return words;
}

bool parseU64(const std::string& word, uint64_t* value) {
  // Digits only, at most 20 of them; stoull still throws for 20-digit values above
  // 18446744073709551615, which the catch turns into false.
  if (word.empty() || word.size() > 20 || !std::all_of(word.begin(), word.end(), ::isdigit))
    return false;
  try {
    *value = std::stoull(word);
  } catch (...) {
    return false;
  }
  return true;
}

bool parseU32(const std::string& word, uint32_t* value) {
  uint64_t v = 0;
  if (!parseU64(word, &v) || v > 0xFFFFFFFFull)
    return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string errorLine(TVL_RESULT code) { return "ERROR " + std::to_string(static_cast<uint32_t>(code)); }

TVL_RESULT errorOf(const std::string& line) {
  const std::vector<std::string> w = splitWords(line);
  uint32_t code = 0;
  // Only codes with the top bit set count; "OK", a malformed line or "ERROR 5" all become
  // TVL_ERR_BACKUP_TRANSFER_FAILED.
  if (w.size() == 2 && w[0] == "ERROR" && parseU32(w[1], &code) && (code & 0x80000000u))
    return static_cast<TVL_RESULT>(code);
  return TVL_ERR_BACKUP_TRANSFER_FAILED;
}

uint64_t treeSize(const std::string& dir) {
  uint64_t size = 0;
  std::error_code ec;
  // Stops at the first iteration error and returns the sum so far; is_regular_file follows links,
  // so the symlink test is what leaves out links to files.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      size += it->file_size(ec);
  return size;
}

bool sendTree(Connection& peer, const std::string& dir, uint64_t total,
              const std::function<void(uint64_t, uint64_t)>& sent) {
  // All paths are collected and sorted first, so a directory comes before its contents ("a" before
  // "a/b") and the receiver sees a stable order.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec)
    return false;
  std::sort(entries.begin(), entries.end());
  uint64_t done = 0;
  std::vector<char> buffer(kChunk);
  for (const fs::path& p : entries) {
    const std::string rel = fs::relative(p, dir, ec).generic_string();
    // symlink_status does not follow links, so links fall through to the skip below along with
    // other non-regular types.
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec)
      return false;
    if (fs::is_directory(st)) {
      if (!peer.writeLine("D " + toWire(rel)))
        return false;
      continue;
    }
    if (!fs::is_regular_file(st))
      continue;
    std::ifstream in(p, std::ios::binary);
    // The announced size is what the receiver reads; if the file shrinks meanwhile, the read fails
    // and the transfer ends.
    const uint64_t size = fs::file_size(p, ec);
    if (!in || ec || !peer.writeLine("F " + toWire(rel) + " " + std::to_string(size)))
      return false;
    for (uint64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!in.read(buffer.data(), static_cast<std::streamsize>(n)) || !peer.write(buffer.data(), n))
        return false;
      left -= n;
      done += n;
    }
    // The callback runs once per file with the running byte count, not once per chunk.
    if (sent)
      sent(done, total);
  }
  return peer.writeLine("END");
}

bool receiveTree(Connection& peer, const std::string& dir, uint64_t* size,
                 const std::function<void(uint64_t)>& received) {
  *size = 0;
  std::vector<char> buffer(kChunk);
  std::string line, rel;
  // count runs from 0 to kMaxEntries, and END is read in one of those turns, so a tree of 100000
  // entries passes while 100001 entries end in false.
  for (uint64_t count = 0; count <= kMaxEntries; ++count) {
    if (!peer.readLine(line))
      return false;
    if (line == "END")
      return true;
    const std::vector<std::string> w = splitWords(line);
    // The path is decoded and checked before it is joined to dir, so nothing is written outside
    // dir.
    if (w.size() < 2 || !fromWire(w[1], &rel) || !isSafeRelative(rel))
      return false;
    const fs::path target = fs::path(dir) / rel;
    std::error_code ec;
    if (w[0] == "D" && w.size() == 2) {
      fs::create_directories(target, ec);
      if (ec)
        return false;
      continue;
    }
    uint64_t fileSize = 0;
    if (w[0] != "F" || w.size() != 3 || !parseU64(w[2], &fileSize) || fileSize > kMaxFileSize)
      return false;
    fs::create_directories(target.parent_path(), ec);
    // trunc makes a file sent twice hold only its second copy; ec still holds the result of
    // create_directories.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (ec || !out)
      return false;
    for (uint64_t left = fileSize; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!peer.read(buffer.data(), n) || !out.write(buffer.data(), static_cast<std::streamsize>(n)))
        return false;
      left -= n;
    }
    *size += fileSize;
    if (received)
      received(*size);
  }
  return false;  // more entries than any bundle has
}

PeerLink::~PeerLink() {
  // The Connection is destroyed before the descriptor it was built on is closed.
  peer_.reset();
  if (fd_ >= 0)
    ::close(fd_);
}

TVL_RESULT PeerLink::open(const std::string& address, uint32_t port, const std::string& sessionId) {
  // The session id goes out in one line as "HELLO <id>", so a space, CR or LF would break that
  // line.
  if (port == 0 || port > 65535 || sessionId.empty() || sessionId.find_first_of(" \r\n") != std::string::npos)
    return TVL_ERR_INVALID_ARG;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return TVL_ERR_CANT_CONNECT_TO_SERVER;
  TVL_RESULT result = TVL_ERR_CANT_CONNECT_TO_SERVER;
  // Results are tried in getaddrinfo's order until one connects; non-loopback ones are skipped, so
  // a name that resolves only elsewhere ends in TVL_ERR_CANT_CONNECT_TO_SERVER.
  for (addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
    // Simulated servers talk to each other on this machine only.
    const bool loopback =
        (ai->ai_family == AF_INET &&
         (ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) >> 24) == 127) ||
        (ai->ai_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr));
    if (!loopback)
      continue;
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      continue;
    // Both timeouts make a silent peer fail a read or write after 10 seconds instead of blocking
    // forever.
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
      fd_ = fd;
    else
      ::close(fd);
  }
  ::freeaddrinfo(found);
  if (fd_ < 0)
    return result;
  peer_ = std::make_unique<Connection>(fd_);
  std::string answer;
  if (!peer_->writeLine("HELLO " + sessionId) || !peer_->readLine(answer))
    return TVL_ERR_CANT_CONNECT_TO_SERVER;
  // Any reply other than exactly "OK" is taken as a refusal; peer_ has been created even then.
  return answer == "OK" ? TVL_ERR_SUCCESS : TVL_ERR_ACCESS_DENIED;
}

}  // namespace tvlsim
