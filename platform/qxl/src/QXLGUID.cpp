#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>

#include "QXLRandom.h"

#include <cerrno>
#include <cstring>

namespace QXL {

namespace {

// Offsets of the hyphens in the 36-character text form.
bool isHyphenAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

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
    std::string text;
    text.reserve(36);
    for (int i = 0; i < SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[m_bytes[i] >> 4];
        text += digits[m_bytes[i] & 0x0F];
    }
    return text;
}

int QXLGUIDBase::fromText(const char* text, size_t length) {
    size_t begin = 0;
    if (length == 38 && text[0] == '{' && text[37] == '}') {
        begin = 1;
        length = 36;
    }
    if (length != 36) return -1;

    unsigned char bytes[SIZE];
    int nibbles = 0;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[begin + i];
        if (isHyphenAt(i)) {
            if (c != '-') return -1;
            continue;
        }
        int v = hexValue(c);
        if (v < 0) return -1;
        if (nibbles % 2 == 0)
            bytes[nibbles / 2] = static_cast<unsigned char>(v << 4);
        else
            bytes[nibbles / 2] = static_cast<unsigned char>(bytes[nibbles / 2] | v);
        ++nibbles;
    }
    std::memcpy(m_bytes, bytes, SIZE);
    return 0;
}

}  // namespace QXL
