// CURVE key pairs of agents that serve each other over tcp://. Keys travel
// and are configured in ZeroMQ's Z85 text form (40 characters for 32 bytes).
// A secret key is a secret: it is never logged, quoted in an error text or
// handed to operators.
#pragma once

#include <string>

namespace QXLAgent {

// True when text is a CURVE key in Z85 form.
bool isCurveKey(const std::string& text);

// A new key pair; 0, or -1 with the error text (no CURVE support).
int generateCurveKeyPair(std::string& publicKey, std::string& secretKey);

// The public key that belongs to secretKey; empty when it is no key.
std::string curvePublicKeyOf(const std::string& secretKey);

// The Z85 form of a 32-byte binary key (as ZeroMQ hands it to the
// authentication handler); empty for another size.
std::string curveKeyText(const std::string& binary);

// The configuration element <e name="NAME">VALUE</e> with value escaped for
// XML (Z85 keys may hold '<', '>' and '&').
std::string configElement(const std::string& name, const std::string& value);

// "tcp://HOST:PORT" from a configured address "HOST:PORT", "[IPV6]:PORT" or
// "PORT" (the loopback address 127.0.0.1); empty when it is none of these.
std::string tcpEndpointOf(const std::string& address);

}  // namespace QXLAgent
