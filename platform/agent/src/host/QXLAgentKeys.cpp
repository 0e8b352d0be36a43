// CURVE keys and peer addresses.
#include <QXLAgent/QXLAgentKeys.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <zmq.h>

#include <cctype>
#include <cstdint>

namespace QXLAgent {

namespace {

// The raw size of a CURVE key; Z85 writes each 4 bytes as 5 characters, so its text is 32 * 5 / 4
// = 40 characters (KEY_TEXT).
const size_t KEY_BYTES = 32;
const size_t KEY_TEXT = 40;

}  // namespace

bool isCurveKey(const std::string& text) {
    if (text.size() != KEY_TEXT)
        return false;
    // Scratch room only: the decoded bytes are thrown away, and success alone says the text is
    // Z85.
    uint8_t key[KEY_BYTES];
    return zmq_z85_decode(key, text.c_str()) != nullptr;
}

// Returns 0 with both keys as 40-character texts, or -1 with the error message set and the strings
// untouched.
int generateCurveKeyPair(std::string& publicKey, std::string& secretKey) {
    // One more than the text for the NUL that libzmq writes after it; assign() below leaves it
    // out.
    char pub[KEY_TEXT + 1];
    char sec[KEY_TEXT + 1];
    if (zmq_curve_keypair(pub, sec) != 0) {
        QXL::setErrorMessage("Can't make a key pair: %s", zmq_strerror(zmq_errno()));
        return -1;
    }
    publicKey.assign(pub, KEY_TEXT);
    secretKey.assign(sec, KEY_TEXT);
    return 0;
}

// An empty string means the secret key was not a CURVE key text or the public key could not be
// derived.
std::string curvePublicKeyOf(const std::string& secretKey) {
    if (!isCurveKey(secretKey))
        return std::string();
    char pub[KEY_TEXT + 1];
    if (zmq_curve_public(pub, secretKey.c_str()) != 0)
        return std::string();
    return std::string(pub, KEY_TEXT);
}

std::string curveKeyText(const std::string& binary) {
    if (binary.size() != KEY_BYTES)
        return std::string();
    char text[KEY_TEXT + 1];
    if (zmq_z85_encode(text, reinterpret_cast<const uint8_t*>(binary.data()), KEY_BYTES) == nullptr)
        return std::string();
    return std::string(text, KEY_TEXT);
}

// Only the value's '<', '>' and '&' are escaped; "a<b" under name k gives <e name="k">a&lt;b</e>.
std::string configElement(const std::string& name, const std::string& value) {
    std::string out = "<e name=\"" + name + "\">";
    for (char c : value) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out + "</e>";
}

std::string tcpEndpointOf(const std::string& address) {
    std::string host = "127.0.0.1";
    std::string port = address;
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        const bool bracketed = !host.empty() && host.front() == '[';
        // A bare IPv6 address needs its brackets, or its last part reads as the port.
        if (host.empty() || bracketed != (host.back() == ']') ||
            (!bracketed && host.find(':') != std::string::npos))
            return std::string();
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
                  c == ']' || c == '%'))
                return std::string();
    }
    int number = 0;
    if (!QXL::strToInt(port, number) || number < 1 || number > 65535)
        return std::string();
    // The port is written from the parsed number, not copied from the text.
    return "tcp://" + host + ":" + std::to_string(number);
}

}  // namespace QXLAgent
