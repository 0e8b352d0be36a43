// A simulated server's command port: a TCP listener on the loopback address
// through which peers (another simulated server doing a migration or a
// backup) reach the server. A connection first names a live session id of
// this server ("HELLO <session id>"); any other first line ends it. Families
// add their commands with addCommand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
  void addCommand(const std::string& name, Command command);
  void addStreamCommand(const std::string& name, StreamCommand command);

 private:
  void serve();
  void converse(int fd);

  const SessionCheck isValidSession_;
  std::mutex mutex_;
  std::map<std::string, Command> commands_;
  std::map<std::string, StreamCommand> streamCommands_;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tvlsim
