// Where a simulated server is on the network: the address its command port
// listens on beside loopback, and the peer addresses it sends transfers to and
// accepts them from.
//
// Both come from the process's environment when the server is made
// (TVLSIM_LISTEN_ADDRESS: one IPv4 or IPv6 address; TVLSIM_PEER_ADDRESSES:
// addresses or address/prefix ranges split by commas or blanks; loopback,
// "127.0.0.0/8,::1", when unset), or from TvlSim_SetServerAddresses. Names are
// not accepted in either: an address is taken as written. A value that does not
// parse fails closed: the port opens on no address, or no peer is admitted
// beyond the server's own loopback.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tvlsim {

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6; 0: none
  std::array<uint8_t, 16> bytes{};

  // A numeric address; false for anything else (names included).
  static bool parse(const std::string& text, IpAddress* out);
  static IpAddress fromSockaddr(const sockaddr* address);
  // IPv4 addresses mapped into IPv6 ("::ffff:a.b.c.d") become IPv4.
  IpAddress unmapped() const;
  bool isLoopback() const;
  bool isUnspecifiedOrMulticast() const;
  std::string text() const;
  // A socket address of this address and port.
  socklen_t toSockaddr(uint16_t port, sockaddr_storage* out) const;
  bool operator==(const IpAddress& other) const { return family == other.family && bytes == other.bytes; }
};

struct AddressRange {
  IpAddress base;
  unsigned bits = 0;
  bool contains(const IpAddress& address) const;
};

class NetAddresses {
 public:
  static constexpr const char* kDefaultPeers = "127.0.0.0/8,::1";

  // Loopback only, loopback peers.
  NetAddresses();
  // What the environment says.
  static NetAddresses fromEnvironment();

  // Sets both; an empty listen address means loopback only, an empty peer
  // list the default. False (and nothing changed) when either does not parse.
  bool set(const std::string& listen, const std::string& peers);

  // The address beside loopback; family 0 when there is none.
  const IpAddress& listen() const { return listen_; }
  // False when the configured listen address did not parse (the port then
  // opens on no address).
  bool listenUsable() const { return listenUsable_; }
  // A peer this server may send to or accept from: one in the list, the
  // machine's own loopback address (127.0.0.1, ::1) or the listen address.
  bool admits(const IpAddress& peer) const;

 private:
  static bool parseList(const std::string& text, std::vector<AddressRange>* out);

  IpAddress listen_;
  bool listenUsable_ = true;
  std::vector<AddressRange> peers_;
};

}  // namespace tvlsim
