// The wire of bundle transfers between simulated servers: texts, the entries
// of a directory tree, and the client side of a command-port connection.
//
// A tree travels as lines "D <path>" (a directory) and "F <path> <size>"
// followed by the file's bytes, ended by "END"; paths are relative, in wire
// text, and are checked before the receiver touches a file.
#pragma once

#include "command_port.h"
#include "tvl_sdk.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvlsim {

// A text as one word: "x" followed by its bytes in hexadecimal.
std::string toWire(const std::string& text);
bool fromWire(const std::string& word, std::string* text);
std::vector<std::string> splitWords(const std::string& line);
bool parseU32(const std::string& word, uint32_t* value);
bool parseU64(const std::string& word, uint64_t* value);
std::string errorLine(TVL_RESULT code);  // "ERROR <code>"
// The code of an "ERROR <code>" line, else TVL_ERR_BACKUP_TRANSFER_FAILED.
TVL_RESULT errorOf(const std::string& line);

// Sends the regular files and directories below `dir` (links are skipped);
// `sent` learns the bytes sent so far of `total`.
bool sendTree(Connection& peer, const std::string& dir, uint64_t total,
              const std::function<void(uint64_t sent, uint64_t total)>& sent);
// Receives a tree into `dir` (which exists); false on a broken or unsafe
// stream. `received` learns the bytes received so far.
bool receiveTree(Connection& peer, const std::string& dir, uint64_t* size,
                 const std::function<void(uint64_t received)>& received = {});
// The total size of the regular files below `dir`.
uint64_t treeSize(const std::string& dir);

// A connection to a server's command port on the loopback address, greeted
// with a session id of that server.
class PeerLink {
 public:
  PeerLink() = default;
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;
  // TVL_ERR_CANT_CONNECT_TO_SERVER for an address that is not loopback or a
  // port that does not answer; TVL_ERR_ACCESS_DENIED when the server refuses
  // the session id.
  TVL_RESULT open(const std::string& address, uint32_t port, const std::string& sessionId);
  Connection& peer() { return *peer_; }

 private:
  int fd_ = -1;
  std::unique_ptr<Connection> peer_;
};

}  // namespace tvlsim
