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

class CommandPort {
 public:
  // A command gets the rest of its line and returns the answer line.
  using Command = std::function<std::string(const std::string& args)>;
  using SessionCheck = std::function<bool(const std::string& sessionId)>;

  explicit CommandPort(SessionCheck isValidSession);
  ~CommandPort();
  CommandPort(const CommandPort&) = delete;
  CommandPort& operator=(const CommandPort&) = delete;

  // Opens the listener on first use; the port number, or 0 when it cannot.
  uint16_t open();
  void addCommand(const std::string& name, Command command);

 private:
  void serve();
  void converse(int fd);

  const SessionCheck isValidSession_;
  std::mutex mutex_;
  std::map<std::string, Command> commands_;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tvlsim
