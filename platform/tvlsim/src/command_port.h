// A simulated server's command port: a TCP listener on 127.0.0.1 and, when
// the server has one, on its listen address (the same port on both), through
// which peers (another simulated server doing a migration or a backup) reach
// the server. A peer whose address the server does not admit gets "REFUSED"
// and the end; any other connection first names a live session id of this
// server ("HELLO <session id>"); any other first line ends it. Families add
// their commands with addCommand.
#pragma once

#include "net_addresses.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvlsim {

// The peer of one accepted connection, for commands that exchange more than
// one line (data transfers). Reads and writes time out like the lines do.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // One line without its end; false on end of stream, error, time-out or a
  // line longer than the port's bound.
  bool readLine(std::string& line);
  bool writeLine(const std::string& text);
  bool read(char* data, size_t size);
  bool write(const char* data, size_t size);

 private:
  const int fd_;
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
  // (waiting for the connection it serves) and opens anew on next use.
  void setAddresses(const NetAddresses& addresses);
  NetAddresses addresses() const;
  void addCommand(const std::string& name, Command command);
  void addStreamCommand(const std::string& name, StreamCommand command);

 private:
  void serve(std::vector<int> listenFds, int stopFd);
  void converse(int fd);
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
};

}  // namespace tvlsim
