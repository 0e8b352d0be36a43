/*
 * Checks and quotes text values before they are stored, and parses IPv4 addresses and masks.
 */
#include "QXPValueCheck.h"

#include <QXL/QXLUtils.h>

#include <arpa/inet.h>

namespace QXP {

std::string quoteValue(const std::string& value) {
    const size_t shown = QXL::shownLength(value);
    std::string quoted = "'";
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        // Bytes below 0x20 and 0x7f become '?', so a quoted value cannot break a log line.
        quoted += (c < 0x20 || c == 0x7f) ? '?' : value[i];
    }
    quoted += "'";
    // Example: a 500-byte value cut to its shown length ends with "... (500 bytes)".
    if (shown < value.size())
        quoted += "... (" + std::to_string(value.size()) + " bytes)";
    return quoted;
}

std::string tooLong(const char* what, int id, const char* name, size_t size, size_t max) {
    return std::string(what) + " " + std::to_string(id) + " (" + name + ") holds " + std::to_string(size) +
           " bytes, more than " + std::to_string(max);
}

size_t findControlCharacter(const std::string& value) {
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f)
            return i;
    }
    return std::string::npos;
}

bool checkStoredName(const std::string& field, const std::string& value, std::string* why) {
    if (value.size() > kMaxStoredName) {
        *why = field + " is longer than " + std::to_string(kMaxStoredName) + " bytes";
        return false;
    }
    const size_t bad = findControlCharacter(value);
    if (bad != std::string::npos) {
        *why = field + " " + quoteValue(value) + " holds a control character at byte " + std::to_string(bad);
        return false;
    }
    return true;
}

bool parseIPv4(const std::string& text, uint32_t* address) {
    in_addr parsed{};
    // inet_pton takes exactly the dotted quad of four decimal numbers.
    if (text.size() > 15 || text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

bool isNetMask(uint32_t mask) {
    if (mask == 0)
        return false;
    const uint32_t inverted = ~mask;
    // Example: 0xFFFFFF00 inverts to 0xFF, and 0xFF & 0x100 is 0, so it is a mask. 0xFF00FF00
    // inverts to 0x00FF00FF, and the AND with 0x00FF0100 is nonzero, so it is not. A mask of 0
    // would pass this test, which is why it is refused above.
    return (inverted & (inverted + 1)) == 0;  // only the trailing bits are zero
}

}  // namespace QXP
