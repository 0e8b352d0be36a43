#include "command_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace tvlsim {

namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kIdleSeconds = 10;  // a silent peer is dropped after this

}  // namespace

bool Connection::readLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n <= 0)
      return false;
    if (c == '\n')
      return true;
    if (line.size() >= kMaxLine)
      return false;
    line.push_back(c);
  }
}

bool Connection::writeLine(const std::string& text) {
  const std::string line = text + "\n";
  return write(line.data(), line.size());
}

bool Connection::read(char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::write(const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

CommandPort::CommandPort(SessionCheck isValidSession) : isValidSession_(std::move(isValidSession)) {
  addCommand("PING", [](const std::string&) { return std::string("PONG"); });
}

CommandPort::~CommandPort() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(stopFds_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, stopFds_[0], stopFds_[1]})
    if (fd >= 0)
      ::close(fd);
}

uint16_t CommandPort::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port_ || listenFd_ >= 0)
    return port_;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::pipe2(stopFds_, O_CLOEXEC) != 0)
    return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from outside the machine
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return port_;
}

void CommandPort::addCommand(const std::string& name, Command command) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_[name] = std::move(command);
}

void CommandPort::addStreamCommand(const std::string& name, StreamCommand command) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamCommands_[name] = std::move(command);
}

void CommandPort::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents)
      return;
    if (!(fds[0].revents & POLLIN))
      continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    converse(fd);
    ::close(fd);
  }
}

void CommandPort::converse(int fd) {
  Connection peer(fd);
  std::string line;
  if (!peer.readLine(line))
    return;
  const std::string hello = "HELLO ";
  if (line.compare(0, hello.size(), hello) != 0 || !isValidSession_(line.substr(hello.size()))) {
    peer.writeLine("DENIED");
    return;
  }
  if (!peer.writeLine("OK"))
    return;
  while (peer.readLine(line)) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    Command command;
    StreamCommand stream;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = commands_.find(name);
      if (it != commands_.end())
        command = it->second;
      auto st = streamCommands_.find(name);
      if (st != streamCommands_.end())
        stream = st->second;
    }
    if (stream) {
      if (!stream(args, peer))
        return;
      continue;
    }
    if (!peer.writeLine(command ? command(args) : "ERROR unknown command"))
      return;
  }
}

}  // namespace tvlsim
