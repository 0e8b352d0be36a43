// A simulated server's command port: a TCP listener on 127.0.0.1 and, when
// the server has one, on its listen address (the same port on both), through
// which peers (another simulated server doing a migration or a backup) reach
// the server. A peer whose address the server does not admit gets "REFUSED"
// and the end; any other connection first names a live session id of this
// server ("HELLO <session id>"); any other first line ends it. Families add
// their commands with addCommand.
//
// Connections are served at once, each on a thread of its own: at most
// kMaxConnections (a connection past them gets "BUSY" and the end), of which
// at most kMaxGreeting have not said HELLO yet (a new one drops the oldest of
// those). A peer has kLineSeconds for each whole line, so a connection that
// trickles bytes holds nothing for long.
#pragma once

#include "net_addresses.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvlsim {

// The longest line (a backup's BACKUP_PUT carries its name and its
// description, up to 4096 bytes, as wire text, two characters a byte), and
// the time a whole line may take to come; a read or write of data that moves
// nothing for that long fails too (the sockets' time-outs).
constexpr size_t kMaxLine = 16384;
constexpr int kLineSeconds = 10;
// Connections served at once, and of them those that have not said HELLO.
constexpr size_t kMaxConnections = 32;
constexpr size_t kMaxGreeting = 8;

// The peer of one connection, for commands that exchange more than one line
// (data transfers): both ends (the port and PeerLink) talk through it.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // One line without its end; false on end of stream, error, a line longer
  // than kMaxLine, or one that did not come whole within kLineSeconds.
  bool readLine(std::string& line);
  bool writeLine(const std::string& text);
  bool read(char* data, size_t size);
  bool write(const char* data, size_t size);

 private:
  const int fd_;
  std::string buffered_;  // read past the last line: the start of what follows
};

class CommandPort {
 public:
  // A command gets the rest of its line and returns the answer line.
  using Command = std::function<std::string(const std::string& args)>;
  // A command that talks with the peer itself until it returns; false ends
  // the connection.
  using StreamCommand = std::function<bool(const std::string& args, Connection& peer)>;
  using SessionCheck = std::function<bool(const std::string& sessionId)>;

  explicit CommandPort(SessionCheck isValidSession);
  ~CommandPort();
  CommandPort(const CommandPort&) = delete;
  CommandPort& operator=(const CommandPort&) = delete;

  // Opens the listener on first use; the port number, or 0 when it cannot.
  uint16_t open();
  // Where the port listens and whom it admits. A port that is open closes
  // (dropping the connections that have not said HELLO and waiting for the
  // others) and opens anew on next use.
  void setAddresses(const NetAddresses& addresses);
  NetAddresses addresses() const;
  void addCommand(const std::string& name, Command command);
  void addStreamCommand(const std::string& name, StreamCommand command);

 private:
  // One connection served, on its own thread.
  struct Served {
    int fd = -1;
    bool greeted = false;  // it said HELLO with a live session
    bool dropped = false;  // shut down to make room (or by close()) before its HELLO
    bool done = false;     // its thread is at its end: fd is closed
    std::thread thread;
  };
  using ServedSP = std::shared_ptr<Served>;

  void serve(std::vector<int> listenFds, int stopFd);
  // Takes an accepted connection of an admitted peer: a thread of its own,
  // or "BUSY" at the bound.
  void take(int fd);
  // Serves the connection to its end, then closes it.
  void converse(const ServedSP& served);
  void talk(const ServedSP& served, Connection& peer);
  // Joins the threads of connections that ended; under servedMutex_.
  void reapLocked();
  void close();  // under lifecycle_
  uint16_t bindAll();  // under lifecycle_; 0 when a listener cannot be bound

  const SessionCheck isValidSession_;
  mutable std::mutex mutex_;  // commands and addresses; the port's thread takes it
  std::map<std::string, Command> commands_;
  std::map<std::string, StreamCommand> streamCommands_;
  NetAddresses addresses_;
  std::mutex lifecycle_;  // opening and closing; never taken by the port's thread
  std::vector<int> listenFds_;
  int stopFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool failed_ = false;  // an open failed: not tried again until the addresses change
  std::thread thread_;
  std::mutex servedMutex_;  // served_ and each one's flags
  std::list<ServedSP> served_;
};

}  // namespace tvlsim
