#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>

#include "QXLRandom.h"

#include <cerrno>
#include <cstring>

namespace QXL {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two lower-case digits of every byte value, and the value of every
// character as a digit (0xFF for anything else): a look-up per byte or
// character instead of a branch.
struct HexTables {
    char pairs[512];
    unsigned char value[256];
    constexpr HexTables() : pairs(), value() {
        for (int b = 0; b < 256; ++b) {
            pairs[2 * b] = kDigits[b >> 4];
            pairs[2 * b + 1] = kDigits[b & 0x0F];
            const int v = hexValue(static_cast<char>(b));
            value[b] = static_cast<unsigned char>(v >= 0 ? v : 0xFF);
        }
    }
};
constexpr HexTables kHex;

// Where each byte's two digits stand in the 36 characters of the text form.
constexpr unsigned char kAt[QXLGUIDBase::SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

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
    std::string text(36, '-');
    char* out = &text[0];
    // Unrolled, every place is a constant.
#pragma GCC unroll 16
    for (int i = 0; i < SIZE; ++i)
        std::memcpy(out + kAt[i], &kHex.pairs[2 * m_bytes[i]], 2);
    return text;
}

int QXLGUIDBase::fromText(const char* text, size_t length) {
    if (length == 38 && text[0] == '{' && text[37] == '}') {
        ++text;
        length = 36;
    }
    if (length != 36) return -1;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return -1;

    // The 32 digits in order, two to a byte.
    unsigned char bytes[SIZE];
    unsigned bad = 0;
    for (int i = 0; i < SIZE; ++i) {
        const unsigned char high = kHex.value[static_cast<unsigned char>(text[kAt[i]])];
        const unsigned char low = kHex.value[static_cast<unsigned char>(text[kAt[i] + 1])];
        bad |= (high | low) & 0xF0u;
        bytes[i] = static_cast<unsigned char>((high << 4) | (low & 0x0F));
    }
    if (bad) return -1;
    std::memcpy(m_bytes, bytes, SIZE);
    return 0;
}

}  // namespace QXL
