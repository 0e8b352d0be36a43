#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>

#include "QXLRandom.h"

#include <cerrno>
#include <cstring>

namespace QXL {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int QXLGUIDBase::generate() {
    unsigned char bytes[SIZE];
    if (!detail::randomBytes(bytes, SIZE)) {
        setErrorMessage("Can't generate GUID: %s", std::strerror(errno));
        return -1;
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::memcpy(m_bytes, bytes, SIZE);
    return 0;
}

bool QXLGUIDBase::isValid() const {
    for (unsigned char b : m_bytes)
        if (b != 0) return true;
    return false;
}

std::string QXLGUIDBase::toString() const {
    static const char digits[] = "0123456789abcdef";
    std::string text(36, '-');
    char* out = &text[0];
    for (int i = 0; i < SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // over a hyphen
        *out++ = digits[m_bytes[i] >> 4];
        *out++ = digits[m_bytes[i] & 0x0F];
    }
    return text;
}

int QXLGUIDBase::fromText(const char* text, size_t length) {
    if (length == 38 && text[0] == '{' && text[37] == '}') {
        ++text;
        length = 36;
    }
    if (length != 36) return -1;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return -1;

    // The 32 digits in order, two to a byte: a table of digit values (0xFF
    // for anything else) instead of a branch per character.
    static const struct Digits {
        unsigned char value[256];
        Digits() {
            std::memset(value, 0xFF, sizeof value);
            for (int c = 0; c < 256; ++c)
                if (hexValue(static_cast<char>(c)) >= 0) value[c] = static_cast<unsigned char>(hexValue(static_cast<char>(c)));
        }
    } digits;
    static const unsigned char kAt[SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    unsigned char bytes[SIZE];
    unsigned bad = 0;
    for (int i = 0; i < SIZE; ++i) {
        const unsigned char high = digits.value[static_cast<unsigned char>(text[kAt[i]])];
        const unsigned char low = digits.value[static_cast<unsigned char>(text[kAt[i] + 1])];
        bad |= (high | low) & 0xF0u;
        bytes[i] = static_cast<unsigned char>((high << 4) | (low & 0x0F));
    }
    if (bad) return -1;
    std::memcpy(m_bytes, bytes, SIZE);
    return 0;
}

}  // namespace QXL
