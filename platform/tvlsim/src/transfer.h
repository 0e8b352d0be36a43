// The one transfer protocol of simulated servers: how a VM's bundle (or a
// backup's copy of it) moves over a command-port connection, for migrations
// and backups alike, and the client side of such a connection.
//
// Commands and answers are lines (texts in them as wire words, see toWire);
// a directory tree travels as binary frames, each a kind byte, a 32-bit
// big-endian payload length and the payload:
//   'D' <path>                      a directory
//   'F' <64-bit size> <path>        a regular file of that size; its content
//                                   follows as 'B' and 'Z' frames
//   'B' <bytes>                     content, at most kMaxFrame bytes
//   'Z' <64-bit length>             that many zero bytes (a hole)
//   'E'                             the end of the tree
// Paths are relative, of plain components, and checked before the receiver
// touches a file; sizes, entry counts and frame lengths are bounded.
#pragma once

#include "command_port.h"
#include "net_addresses.h"
#include "tvl_sdk.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvlsim {

constexpr size_t kMaxFrame = 1u << 20;

// A text as one word: "x" followed by its bytes in hexadecimal.
std::string toWire(const std::string& text);
bool fromWire(const std::string& word, std::string* text);
std::vector<std::string> splitWords(const std::string& line);
bool parseU32(const std::string& word, uint32_t* value);
bool parseU64(const std::string& word, uint64_t* value);
// "ERROR <code>", or "ERROR <code> <text as a wire word>".
std::string errorLine(TVL_RESULT code, const std::string& text = {});
// The code of an "ERROR <code> [<text>]" line (its text into *text), else
// TVL_ERR_BACKUP_TRANSFER_FAILED.
TVL_RESULT errorOf(const std::string& line, std::string* text = nullptr);

// Progress of a tree: bytes moved so far of the total.
using TreeProgress = std::function<void(uint64_t done, uint64_t total)>;

// Sends the regular files and directories below `dir` (links are skipped);
// `progress` learns the bytes sent as they go.
bool sendTree(Connection& peer, const std::string& dir, uint64_t total, const TreeProgress& progress = {});
// Receives a tree into `dir` (which exists); files are made readable by their
// owner only. False on a broken or unsafe stream. `size` is what arrived;
// `progress` learns it as it grows (against `total`).
bool receiveTree(Connection& peer, const std::string& dir, uint64_t* size, uint64_t total = 0,
                 const TreeProgress& progress = {});
// The total size of the regular files below `dir`.
uint64_t treeSize(const std::string& dir);

// A percentage that reports only when it rose: wraps a reporter of whole percents.
TreeProgress percentSteps(std::function<void(uint32_t percent)> report, uint32_t ceiling = 100);

// A connection to a server's command port, greeted with a session id of that
// server. It goes only to an address the sending server admits (its own
// NetAddresses), and leaves from the sending server's listen address, so the
// receiver sees the sender's node address.
class PeerLink {
 public:
  PeerLink() = default;
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;
  // TVL_ERR_INVALID_ARG for a bad port or session id;
  // TVL_ERR_CANT_CONNECT_TO_SERVER for an address not admitted, a port that
  // does not answer or a receiver that does not admit the sender;
  // TVL_ERR_ACCESS_DENIED when the receiver refuses the session id.
  TVL_RESULT open(const NetAddresses& self, const std::string& address, uint32_t port, const std::string& sessionId);
  Connection& peer() { return *peer_; }

 private:
  int fd_ = -1;
  std::unique_ptr<Connection> peer_;
};

}  // namespace tvlsim
