/*
 * Moves a directory tree between simulated servers over one connection, and opens that connection.
 * sendTree lists and sorts the tree, then writes frames of a kind byte and a big-endian 32-bit
 * length: 'D' for a folder, 'F' with an 8-byte size and the relative path for a file, then 'B'
 * byte frames or 'Z' zero-run frames, and 'E' to close. receiveTree reads these frames back into
 * files with holes. Text lines carry words hex-encoded by toWire and errors as "ERROR code text".
 * PeerLink::open connects and greets with the session id first.
 */
#include "transfer.h"

#include "sim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace tvlsim {

namespace {

// The number of 'D' and 'F' frames receiveTree accepts before 'E'; a stream with more is refused.
constexpr uint64_t kMaxEntries = 100000;
// 1 << 40 bytes, which is 1 TiB; an 'F' frame announcing more is refused before its file is
// created.
constexpr uint64_t kMaxFileSize = uint64_t(1) << 40;
// The longest relative path, checked by sendTree before sending and by receiveTree against the
// frame length.
constexpr size_t kMaxPath = 4096;
constexpr size_t kHeader = 5;  // kind byte and 32-bit length
// The send and receive timeout set on each socket PeerLink opens, so a silent peer fails a read or
// write after this many seconds instead of blocking forever.
constexpr int kIdleSeconds = 10;

// Gives the value of one hex digit in either case, or -1 so that fromWire rejects the word.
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
  // Rejects absolute paths, embedded NULs (a NUL would cut the path short when handed to open) and
  // empty, "." or ".." components; "a//b" and "a/../b" both fail on their parts.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos)
    return false;
  std::istringstream in(path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (part.empty() || part == "." || part == "..")
      return false;
  // getline yields no empty part for a trailing slash ("a/b/" gives only "a" and "b"), so that
  // case is caught here.
  return path.back() != '/';
}

}  // namespace

// Each byte becomes two lowercase hex digits after an 'x', so text with spaces or newlines travels
// as one word; "Hi" gives "x4869" and "" gives "x".
std::string toWire(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool fromWire(const std::string& word, std::string* text) {
  // A valid word is 'x' followed by whole digit pairs, hence the odd length; the same check keeps
  // word[i + 1] inside the string.
  if (word.empty() || word[0] != 'x' || word.size() % 2 != 1)
    return false;
  // Decodes into a local string, so *text is assigned only when every pair is valid and a failed
  // call leaves it as it was.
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

// Any run of whitespace separates words; an empty or blank line gives no words.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    words.push_back(w);
  return words;
}

bool parseU64(const std::string& word, uint64_t* value) {
  // Digits only, since stoull alone would accept leading spaces and a sign ("-1" would wrap to the
  // maximum). A 20-digit value can still exceed 2^64 - 1; stoull then throws out_of_range, which
  // is caught below.
  if (word.empty() || word.size() > 20 || !std::all_of(word.begin(), word.end(), ::isdigit))
    return false;
  try {
    *value = std::stoull(word);
  } catch (...) {
    return false;
  }
  return true;
}

// Rejects values above 0xFFFFFFFF instead of truncating them.
bool parseU32(const std::string& word, uint32_t* value) {
  uint64_t v = 0;
  if (!parseU64(word, &v) || v > 0xFFFFFFFFull)
    return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// For example, code 0x80000005 with text "no" gives "ERROR 2147483653 x6e6f"; with empty text the
// third word is left out.
std::string errorLine(TVL_RESULT code, const std::string& text) {
  return "ERROR " + std::to_string(static_cast<uint32_t>(code)) + (text.empty() ? "" : " " + toWire(text));
}

// Accepts only "ERROR code" or "ERROR code hexword" with the code's top bit set. Anything else, a
// bad hex word included, maps to TVL_ERR_BACKUP_TRANSFER_FAILED and leaves *text untouched.
TVL_RESULT errorOf(const std::string& line, std::string* text) {
  const std::vector<std::string> w = splitWords(line);
  uint32_t code = 0;
  std::string said;
  if ((w.size() == 2 || (w.size() == 3 && fromWire(w[2], &said))) && w[0] == "ERROR" && parseU32(w[1], &code) &&
      (code & 0x80000000u)) {
    if (text)
      *text = said;
    return static_cast<TVL_RESULT>(code);
  }
  return TVL_ERR_BACKUP_TRANSFER_FAILED;
}

// Adds the sizes of regular files and skips symlinks, which is_regular_file alone would follow.
// The first iteration error ends the walk and returns the sum so far.
uint64_t treeSize(const std::string& dir) {
  uint64_t size = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      size += it->file_size(ec);
  return size;
}

namespace {

// Writes big-endian, so 300 goes out as the bytes 00 00 01 2C.
void put32(char* out, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8)
    out[i] = static_cast<char>(v & 0xFF);
}
void put64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[i] = static_cast<char>(v & 0xFF);
}
// The inverse of put32 and put64, reading n bytes with the most significant byte first.
uint64_t get(const char* in, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Writes a frame whose payload already lies at frame + kHeader.
bool sendFrame(Connection& peer, char kind, char* frame, size_t payload) {
  // The caller keeps kHeader free bytes before the payload, so header and payload leave in one
  // write without a copy.
  frame[0] = kind;
  put32(frame + 1, static_cast<uint32_t>(payload));
  return peer.write(frame, kHeader + payload);
}

// 'F' frames put the 8-byte file size before the path; 'D' frames carry the path alone.
bool sendPathFrame(Connection& peer, char kind, const std::string& rel, const char* prefix = nullptr,
                   size_t prefixSize = 0) {
  std::vector<char> frame(kHeader + prefixSize + rel.size());
  if (prefixSize)
    std::memcpy(frame.data() + kHeader, prefix, prefixSize);
  std::memcpy(frame.data() + kHeader + prefixSize, rel.data(), rel.size());
  return sendFrame(peer, kind, frame.data(), prefixSize + rel.size());
}

// The buffer equals itself shifted by one byte only when all its bytes are equal, and the first
// byte is then required to be zero; for {0,0,0}, bytes 0-1 are compared with bytes 1-2. An empty
// chunk never counts as all zero.
bool allZero(const char* data, size_t n) { return n && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0; }

// Reads until n bytes are in or the file ends; false on a read error.
bool readFull(int fd, char* data, size_t n, size_t* got) {
  *got = 0;
  // EINTR is retried; end of file stops early with *got short, which the caller checks.
  while (*got < n) {
    const ssize_t r = ::read(fd, data + *got, n - *got);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return false;
    if (r == 0)
      break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    // A zero-byte write counts as failure, so the loop cannot spin without making progress.
    if (w <= 0)
      return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Owns one descriptor and closes it on every return path; copying is deleted so the descriptor is
// closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends one regular file: its 'F' frame and its content, exactly `size` bytes.
bool sendFile(Connection& peer, const fs::path& path, const std::string& rel, uint64_t size, std::vector<char>& frame,
              uint64_t* done, uint64_t total, const TreeProgress& progress) {
  // O_NOFOLLOW makes open fail if the entry became a symlink after the walk, and a failed open
  // sends nothing.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  char sizeBytes[8];
  put64(sizeBytes, size);
  if (file.get() < 0 || !sendPathFrame(peer, 'F', rel, sizeBytes, sizeof sizeBytes))
    return false;
  for (uint64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kMaxFrame));
    size_t got = 0;
    // A file that shrank meanwhile cannot keep the size announced: the stream breaks.
    if (!readFull(file.get(), frame.data() + kHeader, want, &got) || got != want)
      return false;
    bool sent;
    // A zero chunk of any length goes out as a 13-byte frame: the header plus an 8-byte count
    // written over the data.
    if (allZero(frame.data() + kHeader, want)) {
      put64(frame.data() + kHeader, want);
      sent = sendFrame(peer, 'Z', frame.data(), 8);
    } else {
      sent = sendFrame(peer, 'B', frame.data(), want);
    }
    if (!sent)
      return false;
    // done counts file bytes, zero runs included, so progress follows content rather than bytes on
    // the wire.
    left -= want;
    *done += want;
    if (progress)
      progress(*done, total);
  }
  return true;
}

// Receives the content of one file announced with `size` bytes into `fd`.
bool receiveFile(Connection& peer, int fd, uint64_t size, std::vector<char>& buffer, uint64_t* received,
                 uint64_t total, const TreeProgress& progress) {
  // Each frame must fit in what remains of the announced size; an unknown kind, an empty 'B' or an
  // oversized frame aborts the file.
  for (uint64_t left = size; left > 0;) {
    char header[kHeader];
    if (!peer.read(header, sizeof header))
      return false;
    const uint32_t length = static_cast<uint32_t>(get(header + 1, 4));
    uint64_t n = 0;
    if (header[0] == 'B') {
      if (length == 0 || length > kMaxFrame || length > left || !peer.read(buffer.data(), length) ||
          !writeFull(fd, buffer.data(), length))
        return false;
      n = length;
    } else if (header[0] == 'Z') {
      char bytes[8];
      if (length != 8 || !peer.read(bytes, 8))
        return false;
      n = get(bytes, 8);
      // Seeking forward instead of writing leaves a hole, so zero runs need no data written.
      if (n == 0 || n > left || ::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0)
        return false;
    } else {
      return false;
    }
    left -= n;
    *received += n;
    if (progress)
      progress(*received, total);
  }
  // A hole at the end leaves the file short until its size is set.
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

// Lists everything first and then sorts. Path order is component-wise, so each folder comes before
// its contents.
bool sendTree(Connection& peer, const std::string& dir, uint64_t total, const TreeProgress& progress) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec)
    return false;
  std::sort(entries.begin(), entries.end());
  // Paced by $TVLSIM_TRANSFER_MS: the content takes that long in all, each
  // frame its share (at most 5 s, below the receiver's silence limit).
  const std::chrono::milliseconds pace = millisecondsFromEnvironment("TVLSIM_TRANSFER_MS");
  const auto start = std::chrono::steady_clock::now();
  // For example, a pace of 2000 ms with half the total sent sleeps until start + 1000 ms; a zero
  // pace or a zero total skips sleeping.
  const TreeProgress paced = [&](uint64_t sent, uint64_t all) {
    if (pace.count() > 0 && all > 0) {
      const auto until = start + std::chrono::milliseconds(static_cast<int64_t>(
                                     static_cast<double>(pace.count()) * static_cast<double>(sent) / all));
      std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    }
    if (progress)
      progress(sent, all);
  };
  uint64_t done = 0;
  // One buffer serves every data frame and the closing 'E'.
  std::vector<char> frame(kHeader + kMaxFrame);
  for (const fs::path& p : entries) {
    // generic_string gives '/' separators, the form that isSafeRelative checks on the receiving
    // side.
    const std::string rel = fs::relative(p, dir, ec).generic_string();
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || rel.size() > kMaxPath)
      return false;
    if (fs::is_directory(st)) {
      if (!sendPathFrame(peer, 'D', rel))
        return false;
      continue;
    }
    // Symlinks, sockets and devices are skipped without a frame; symlink_status keeps links from
    // being followed.
    if (!fs::is_regular_file(st))
      continue;
    const uint64_t size = fs::file_size(p, ec);
    if (ec || !sendFile(peer, p, rel, size, frame, &done, total, paced))
      return false;
  }
  return sendFrame(peer, 'E', frame.data(), 0);
}

// *size sums the content bytes of all files received, zero runs included.
bool receiveTree(Connection& peer, const std::string& dir, uint64_t* size, uint64_t total,
                 const TreeProgress& progress) {
  *size = 0;
  std::vector<char> buffer(kMaxFrame);
  // Each 'D' or 'F' frame uses one count, which bounds a peer that never sends 'E'.
  for (uint64_t count = 0; count <= kMaxEntries; ++count) {
    char header[kHeader];
    if (!peer.read(header, sizeof header))
      return false;
    const char kind = header[0];
    const uint32_t length = static_cast<uint32_t>(get(header + 1, 4));
    // 'E' must carry no payload.
    if (kind == 'E')
      return length == 0;
    // An 'F' payload is the size followed by the path; the length must exceed the prefix, so the
    // path is never empty.
    const size_t prefix = kind == 'F' ? 8 : 0;
    if ((kind != 'D' && kind != 'F') || length <= prefix || length > prefix + kMaxPath ||
        !peer.read(buffer.data(), length))
      return false;
    const std::string rel(buffer.data() + prefix, length - prefix);
    if (!isSafeRelative(rel))
      return false;
    const fs::path target = fs::path(dir) / rel;
    std::error_code ec;
    if (kind == 'D') {
      fs::create_directories(target, ec);
      if (ec)
        return false;
      continue;
    }
    const uint64_t fileSize = get(buffer.data(), 8);
    if (fileSize > kMaxFileSize)
      return false;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return false;
    // Bundle files may hold passwords: only their owner reads them here.
    Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0 || !receiveFile(peer, file.get(), fileSize, buffer, size, total, progress))
      return false;
  }
  return false;  // more entries than any bundle has
}

// Turns byte progress into whole-percent reports scaled to ceiling; with ceiling 90, a third of
// the total reports 30. report runs only when the percent rises, and a zero total reports ceiling
// at once. last is shared, so every copy of the returned function keeps one high-water mark.
TreeProgress percentSteps(std::function<void(uint32_t)> report, uint32_t ceiling) {
  auto last = std::make_shared<uint32_t>(0);
  return [report = std::move(report), ceiling, last](uint64_t done, uint64_t total) {
    const uint32_t percent =
        total ? static_cast<uint32_t>(std::min<uint64_t>(ceiling, done * ceiling / total)) : ceiling;
    if (percent > *last) {
      *last = percent;
      report(percent);
    }
  };
}

// peer_ is released first, so the Connection built on fd_ is gone before the descriptor closes.
PeerLink::~PeerLink() {
  peer_.reset();
  if (fd_ >= 0)
    ::close(fd_);
}

TVL_RESULT PeerLink::open(const NetAddresses& self, const std::string& address, uint32_t port,
                          const std::string& sessionId) {
  // The session id goes into a "HELLO id" line, so spaces or line breaks would split that line.
  if (port == 0 || port > 65535 || sessionId.empty() || sessionId.find_first_of(" \r\n") != std::string::npos)
    return TVL_ERR_INVALID_ARG;
  // Addresses as written, or "localhost": a simulated server resolves no
  // other name (that would ask the network's name service).
  std::vector<IpAddress> candidates;
  IpAddress parsed;
  // "localhost" tries the IPv4 loopback address first, then the IPv6 one.
  if (address == "localhost") {
    for (const char* local : {"127.0.0.1", "::1"})
      if (IpAddress::parse(local, &parsed))
        candidates.push_back(parsed);
  } else if (IpAddress::parse(address, &parsed)) {
    candidates.push_back(parsed);
  }
  // Stops at the first candidate that connects; a candidate that fails to open, bind or connect
  // closes its socket and the next one is tried.
  for (const IpAddress& to : candidates) {
    if (fd_ >= 0)
      break;
    if (!self.admits(to) || to.isUnspecifiedOrMulticast())
      continue;
    const int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      continue;
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    sockaddr_storage addr;
    // Leave from the node's address, so the receiver sees who sends; the
    // machine's own loopback address is reached from loopback.
    const IpAddress& from = self.listen();
    const bool ownLoopback = to.text() == "127.0.0.1" || to.text() == "::1";
    bool bound = true;
    if (from.family == to.family && !ownLoopback) {
      const socklen_t len = from.toSockaddr(0, &addr);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    const socklen_t len = to.toSockaddr(static_cast<uint16_t>(port), &addr);
    if (bound && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
      fd_ = fd;
    else
      ::close(fd);
  }
  if (fd_ < 0)
    return TVL_ERR_CANT_CONNECT_TO_SERVER;
  // The connected descriptor is wrapped, and the greeting must be answered before the link is
  // usable.
  peer_ = std::make_unique<Connection>(fd_);
  std::string answer;
  if (!peer_->writeLine("HELLO " + sessionId) || !peer_->readLine(answer))
    return TVL_ERR_CANT_CONNECT_TO_SERVER;
  if (answer == "OK")
    return TVL_ERR_SUCCESS;
  // "OK" means success and "DENIED" means access denied; any other reply, or a failed write or
  // read, counts as unable to connect.
  return answer == "DENIED" ? TVL_ERR_ACCESS_DENIED : TVL_ERR_CANT_CONNECT_TO_SERVER;
}

}  // namespace tvlsim
