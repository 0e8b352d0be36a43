// Reading UTF-8 one character at a time (private to libQXL).
#pragma once

#include <cstddef>

namespace QXL {
namespace Internal {

// The length (1 to 4) of the valid UTF-8 character at p, before e, with its
// code point in cp; 0 for a byte that does not start one (a bad lead or
// continuation byte, a truncated sequence, an overlong form, a surrogate or a
// value past U+10FFFF).
inline size_t utf8Decode(const unsigned char* p, const unsigned char* e, unsigned& cp) {
    const unsigned c = *p;
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(e - p) < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace Internal
}  // namespace QXL
