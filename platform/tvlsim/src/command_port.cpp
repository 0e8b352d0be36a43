/*
 * Implements the command port and its line protocol. open binds the listeners once and starts a
 * thread running serve, which polls the listening sockets together with the read end of a stop
 * pipe. serve refuses peers the addresses do not admit and hands the others to take, which gives
 * each one a thread running converse and talk. talk requires "HELLO <session id>" as the first
 * line, then dispatches each line by its first word to a stream command or a line command. close,
 * under lifecycle_, wakes and joins the listener, drops connections that have not said HELLO, and
 * joins every connection thread.
 */
#include "command_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tvlsim {

// Each call gets its own deadline, kLineSeconds from now. looked keeps the search for a line end
// from rescanning bytes already searched. Example: buffered_ holds "AB", so looked becomes 2; a
// chunk "C\nD" arrives, the search from 2 finds '\n' at 3, line becomes "ABC" and buffered_ keeps
// "D".
bool Connection::readLine(std::string& line) {
  line.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLineSeconds);
  size_t looked = 0;  // bytes of buffered_ known to hold no line end
  for (;;) {
    const size_t end = buffered_.find('\n', looked);
    if (end != std::string::npos) {
      // A line end that lies beyond kMaxLine refuses the line even though it came whole.
      if (end > kMaxLine)
        return false;
      line.assign(buffered_, 0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    // With no line end in them, more than kMaxLine buffered bytes can never become an acceptable
    // line.
    if (buffered_.size() > kMaxLine)
      return false;
    looked = buffered_.size();
    // This is the time left to the deadline. At zero or below, poll is skipped and ready stays 0,
    // so the call fails as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd item{fd_, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&item, 1, static_cast<int>(left)) : 0;
    // The retry recomputes the time left, so an interrupted poll does not stretch the deadline.
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;  // the line did not come whole in time
    char chunk[4096];
    // The socket is not blocking here. If poll reported data but none is there (EAGAIN), the loop
    // goes back to poll under the deadline instead of waiting in recv.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // n == 0 is the peer's end of stream.
    if (n <= 0)
      return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

bool Connection::writeLine(const std::string& text) {
  // The text and its line end go out in one write.
  const std::string line = text + "\n";
  return write(line.data(), line.size());
}

// Bytes that readLine read past its line end are served first; the rest is waited for in recv.
// Each wait is bounded by the socket's SO_RCVTIMEO set in serve. On false, data may already be
// partly filled.
bool Connection::read(char* data, size_t size) {
  size_t got = std::min(size, buffered_.size());
  buffered_.copy(data, got);
  buffered_.erase(0, got);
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
    // MSG_NOSIGNAL makes a closed peer an error result rather than a SIGPIPE.
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Every port answers PING. commands_ is keyed by name, so a later addCommand("PING") replaces this
// one.
CommandPort::CommandPort(SessionCheck isValidSession) : isValidSession_(std::move(isValidSession)) {
  addCommand("PING", [](const std::string&) { return std::string("PONG"); });
}

CommandPort::~CommandPort() {
  std::lock_guard<std::mutex> lock(lifecycle_);
  close();
}

void CommandPort::close() {
  if (thread_.joinable()) {
    // One byte on the stop pipe wakes serve's poll. The listener is joined first, so no connection
    // is taken while the rest is torn down.
    const char stop = 1;
    (void)!::write(stopFds_[1], &stop, 1);
    thread_.join();
  }
  // Connections that have not said HELLO hold nothing: they go. The others
  // end within a line's time once their peer stops sending.
  std::list<ServedSP> served;
  {
    // Connections that said HELLO are left to finish. The list is swapped out so their threads are
    // joined without servedMutex_; converse takes that mutex at its end, so joining while holding
    // it would never return.
    std::lock_guard<std::mutex> lock(servedMutex_);
    for (const ServedSP& one : served_)
      if (!one->done && !one->greeted && !one->dropped) {
        ::shutdown(one->fd, SHUT_RDWR);
        one->dropped = true;
      }
    served.swap(served_);
  }
  for (const ServedSP& one : served)
    if (one->thread.joinable())
      one->thread.join();
  // The listening sockets are closed only after serve has returned.
  for (int fd : listenFds_)
    ::close(fd);
  for (int& fd : stopFds_)
    if (fd >= 0)
      ::close(std::exchange(fd, -1));
  listenFds_.clear();
  port_ = 0;
  // Clearing failed_ lets the next open try again.
  failed_ = false;
}

void CommandPort::setAddresses(const NetAddresses& addresses) {
  std::lock_guard<std::mutex> lock(lifecycle_);
  // The port closes before the new addresses are stored. The next open then binds anew with them,
  // and no listener keeps serving on the old ones.
  close();
  std::lock_guard<std::mutex> guard(mutex_);
  addresses_ = addresses;
}

NetAddresses CommandPort::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_;
}

namespace {

// A listening socket on address:port (0: the system chooses); -1 when it cannot be bound.
int listenOn(const IpAddress& address, uint16_t port, uint16_t* bound) {
  // The address's family picks the socket family. With port 0 the system chooses, and getsockname
  // reads back the port actually bound.
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_storage addr;
  socklen_t len = address.toSockaddr(port, &addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}

}  // namespace

uint16_t CommandPort::bindAll() {
  const NetAddresses addresses = this->addresses();
  if (!addresses.listenUsable())
    return 0;
  IpAddress loopback;
  IpAddress::parse("127.0.0.1", &loopback);  // never reachable from outside the machine
  const IpAddress& listen = addresses.listen();
  // Without a listen address, or when it is loopback itself, only loopback is bound, on a port the
  // system chooses.
  if (!listen.family || listen == loopback) {
    uint16_t port = 0;
    const int fd = listenOn(loopback, 0, &port);
    if (fd < 0)
      return 0;
    listenFds_ = {fd};
    return port;
  }
  // The node's address first, then loopback on the same port: peers learn one
  // port number for both. Another program may hold that port on loopback; a
  // few other ports are tried then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint16_t port = 0, same = 0;
    const int outer = listenOn(listen, 0, &port);
    if (outer < 0)
      return 0;
    // Loopback is asked for exactly the port just bound on the listen address, so same only
    // receives that number.
    const int inner = listenOn(loopback, port, &same);
    if (inner >= 0) {
      listenFds_ = {outer, inner};
      return port;
    }
    ::close(outer);
  }
  // After eight tries where loopback could not take the port, the port stays unopened.
  return 0;
}

uint16_t CommandPort::open() {
  std::lock_guard<std::mutex> lock(lifecycle_);
  // An open port gives its number again. After a failed open, 0 comes back at once until close
  // clears failed_, which setAddresses does.
  if (port_ || failed_)
    return port_;
  // failed_ is set before any step that can fail, so every early return leaves it set.
  failed_ = true;
  if (::pipe2(stopFds_, O_CLOEXEC) != 0)
    return 0;
  port_ = bindAll();
  if (!port_)
    return 0;
  failed_ = false;
  // The thread gets copies of the descriptors rather than reading the members that close clears.
  thread_ = std::thread([this, fds = listenFds_, stop = stopFds_[0]] { serve(fds, stop); });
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

void CommandPort::serve(std::vector<int> listenFds, int stopFd) {
  std::vector<pollfd> fds;
  for (int fd : listenFds)
    fds.push_back({fd, POLLIN, 0});
  fds.push_back({stopFd, POLLIN, 0});
  for (;;) {
    // The wait has no time limit; only a connection or the stop pipe wakes it. Any error other
    // than EINTR ends the listener thread.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // The stop pipe is the last entry. Any event on it ends serving, even with connections waiting
    // to be accepted.
    if (fds.back().revents)
      return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN))
        continue;
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      // These time-outs bound how long Connection::read and write may block without progress.
      // readLine keeps its own per-line deadline.
      timeval idle{kLineSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
      // The addresses are read afresh for each accepted connection, under mutex_.
      if (addresses().admits(IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from)))) {
        take(fd);
        continue;
      }
      // The refusal is written on the listener thread; the send time-out bounds how long that can
      // block.
      Connection(fd).writeLine("REFUSED");
      ::close(fd);
    }
  }
}

// Only finished connections are joined. converse sets done under servedMutex_ as its last step, so
// each such join returns at once.
void CommandPort::reapLocked() {
  for (auto it = served_.begin(); it != served_.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    (*it)->thread.join();  // at its end already
    it = served_.erase(it);
  }
}

void CommandPort::take(int fd) {
  std::lock_guard<std::mutex> lock(servedMutex_);
  reapLocked();
  if (served_.size() >= kMaxConnections) {
    Connection(fd).writeLine("BUSY");
    ::close(fd);
    return;
  }
  // The oldest connection that has not said HELLO makes room for the new one.
  const auto greeting = [](const ServedSP& one) { return !one->greeted && !one->dropped && !one->done; };
  // Example: with kMaxGreeting 8 and 8 connections not yet greeted, count is 8. The oldest is shut
  // down, count drops to 7 and the loop ends; the new connection makes 8 again. A dropped
  // connection stays listed until its thread ends and is reaped.
  size_t count = static_cast<size_t>(std::count_if(served_.begin(), served_.end(), greeting));
  for (auto it = served_.begin(); count >= kMaxGreeting && it != served_.end(); ++it)
    if (greeting(*it)) {
      ::shutdown((*it)->fd, SHUT_RDWR);  // its thread sees the end and closes it
      (*it)->dropped = true;
      --count;
    }
  // The list and the connection's thread share the record, so it lives as long as either needs it.
  auto served = std::make_shared<Served>();
  served->fd = fd;
  try {
    // If no thread can be made, the fd is closed without a reply and the connection is never
    // listed.
    served->thread = std::thread([this, served] { converse(served); });
  } catch (const std::system_error&) {
    ::close(fd);  // no thread for it now
    return;
  }
  // take still holds servedMutex_, so the new thread cannot set done before this push.
  served_.push_back(served);
}

void CommandPort::converse(const ServedSP& served) {
  // Connection does not own the fd; converse closes it itself below.
  Connection peer(served->fd);
  talk(served, peer);
  std::lock_guard<std::mutex> lock(servedMutex_);
  ::close(served->fd);
  served->done = true;
}

void CommandPort::talk(const ServedSP& served, Connection& peer) {
  std::string line;
  // If the first line fails, the connection ends without a reply.
  if (!peer.readLine(line))
    return;
  const std::string hello = "HELLO ";
  // Anything other than "HELLO " followed by text the session check accepts, including "HELLO"
  // with no space, gets DENIED.
  if (line.compare(0, hello.size(), hello) != 0 || !isValidSession_(line.substr(hello.size()))) {
    peer.writeLine("DENIED");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(servedMutex_);
    // Once greeted, neither take nor close() drops the connection.
    served->greeted = true;
  }
  if (!peer.writeLine("OK"))
    return;
  while (peer.readLine(line)) {
    // The name is the text before the first space; the rest, or "" when there is no space, becomes
    // the arguments.
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    Command command;
    StreamCommand stream;
    {
      // Copies of the commands are taken under mutex_, so they run unlocked and later addCommand
      // calls do not change the one running.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = commands_.find(name);
      if (it != commands_.end())
        command = it->second;
      auto st = streamCommands_.find(name);
      if (st != streamCommands_.end())
        stream = st->second;
    }
    // A stream command takes precedence over a line command of the same name.
    if (stream) {
      if (!stream(args, peer))
        return;
      continue;
    }
    // An unknown name gets an error line, and the connection goes on.
    if (!peer.writeLine(command ? command(args) : "ERROR unknown command"))
      return;
  }
}

}  // namespace tvlsim
