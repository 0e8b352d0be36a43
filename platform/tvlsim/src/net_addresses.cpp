/*
 * Parses, normalises, tests and formats numeric IPv4 and IPv6 addresses, and decides which peers a
 * simulated server admits. Both parse and fromSockaddr return an unmapped address. An IPv4 address
 * mapped into IPv6 therefore compares equal to its plain IPv4 form, whether it arrives as
 * configured text or as a socket peer. NetAddresses holds one listen address and a list of prefix
 * ranges. set replaces both only when both parse. fromEnvironment falls back to parsing each part
 * on its own.
 */
#include "net_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace tvlsim {

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Byte length of an address family; family 0 gives 0, so loops over its bytes run zero times.
size_t sizeOf(int family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool IpAddress::parse(const std::string& text, IpAddress* out) {
  IpAddress a;
  // IPv4 is tried first and fills only bytes 0..3, leaving the other twelve zero as operator==
  // compares all 16; on failure *out is untouched.
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1)
    a.family = AF_INET;
  else if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1)
    a.family = AF_INET6;
  else
    return false;
  *out = a.unmapped();
  return true;
}

// Any family other than AF_INET or AF_INET6 yields family 0 and all-zero bytes, which admits
// rejects.
IpAddress IpAddress::fromSockaddr(const sockaddr* address) {
  IpAddress a;
  if (address->sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  }
  return a.unmapped();
}

IpAddress IpAddress::unmapped() const {
  if (family != AF_INET6 || std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0)
    return *this;
  IpAddress v4;
  v4.family = AF_INET;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

// Any 127.x.x.x counts for IPv4, but only ::1 for IPv6.
bool IpAddress::isLoopback() const {
  if (family == AF_INET)
    return bytes[0] == 127;
  static const std::array<uint8_t, 16> v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == AF_INET6 && bytes == v6;
}

bool IpAddress::isUnspecifiedOrMulticast() const {
  const size_t n = sizeOf(family);
  bool zero = true;
  for (size_t i = 0; i < n; ++i)
    zero = zero && bytes[i] == 0;
  if (zero)
    return true;
  return family == AF_INET ? (bytes[0] & 0xF0) == 0xE0 : bytes[0] == 0xFF;
}

// Empty text for family 0.
std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = "";
  if (family)
    ::inet_ntop(family, bytes.data(), out, sizeof out);
  return out;
}

socklen_t IpAddress::toSockaddr(uint16_t port, sockaddr_storage* out) const {
  // Zeroing leaves fields not set below, such as the IPv6 flow label and scope id, at 0.
  std::memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, bytes.data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, bytes.data(), 16);
  return sizeof *in6;
}

bool AddressRange::contains(const IpAddress& address) const {
  if (address.family != base.family)
    return false;
  unsigned left = bits;
  for (size_t i = 0; left > 0; ++i) {
    const unsigned take = left >= 8 ? 8 : left;
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> take);
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask))
      return false;
    left -= take;
  }
  return true;
}

NetAddresses::NetAddresses() { parseList(kDefaultPeers, &peers_); }

// When set rejects the pair, each part is parsed alone. A bad listen address leaves listenUsable_
// false with no listen address. A bad peer list leaves peers_ empty, so only loopback and the
// listen address are admitted.
NetAddresses NetAddresses::fromEnvironment() {
  NetAddresses out;
  if (!out.set(env("TVLSIM_LISTEN_ADDRESS"), env("TVLSIM_PEER_ADDRESSES"))) {
    // Fails closed: what did not parse is not guessed at.
    IpAddress listen;
    const std::string text = env("TVLSIM_LISTEN_ADDRESS");
    out.listenUsable_ = text.empty() || (IpAddress::parse(text, &listen) && !listen.isUnspecifiedOrMulticast());
    if (out.listenUsable_)
      out.listen_ = listen;
    std::vector<AddressRange> peers;
    const std::string list = env("TVLSIM_PEER_ADDRESSES");
    out.peers_.clear();
    if (parseList(list.empty() ? kDefaultPeers : list, &peers))
      out.peers_ = peers;
  }
  return out;
}

bool NetAddresses::set(const std::string& listen, const std::string& peers) {
  IpAddress address;
  // Both values are checked before any member changes, so a failure leaves the object as it was.
  if (!listen.empty() && (!IpAddress::parse(listen, &address) || address.isUnspecifiedOrMulticast()))
    return false;
  std::vector<AddressRange> ranges;
  if (!parseList(peers.empty() ? kDefaultPeers : peers, &ranges))
    return false;
  listen_ = address;
  listenUsable_ = true;
  peers_ = ranges;
  return true;
}

bool NetAddresses::admits(const IpAddress& peer) const {
  const IpAddress a = peer.unmapped();
  IpAddress v4, v6;
  IpAddress::parse("127.0.0.1", &v4);
  IpAddress::parse("::1", &v6);
  if (a.family == 0)
    return false;
  if (a == v4 || a == v6 || (listen_.family && a == listen_))
    return true;
  for (const AddressRange& range : peers_)
    if (range.contains(a))
      return true;
  return false;
}

bool NetAddresses::parseList(const std::string& text, std::vector<AddressRange>* out) {
  std::vector<AddressRange> ranges;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(", \t\n", at);
    const std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (item.empty())
      continue;
    AddressRange range;
    const size_t slash = item.find('/');
    if (!IpAddress::parse(item.substr(0, slash), &range.base))
      return false;
    const unsigned maxBits = static_cast<unsigned>(sizeOf(range.base.family) * 8);
    range.bits = maxBits;
    if (slash != std::string::npos) {
      const std::string bits = item.substr(slash + 1);
      // At most three digits keeps stoul in range; the prefix may not exceed 32 bits for IPv4 or
      // 128 for IPv6.
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
          static_cast<unsigned>(std::stoul(bits)) > maxBits)
        return false;
      range.bits = static_cast<unsigned>(std::stoul(bits));
    }
    ranges.push_back(range);
  }
  *out = ranges;
  return true;
}

}  // namespace tvlsim
