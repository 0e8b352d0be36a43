/*
 * Converts bytes to and from base64 text using '+', '/' and '=' padding. Encoding takes whole
 * groups of three bytes, then pads the one or two bytes left over. Decoding ignores whitespace and
 * rejects any other character outside the alphabet. It also rejects '=' in the wrong place and any
 * text after a padded group.
 */
#include <QXL/QXLBase64.h>

namespace QXL {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for anything else.
int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64Encode(const void* data, size_t size) {
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::string text;
    // Four characters are reserved per started group of three bytes. For example, 4 bytes reserve
    // (4+2)/3*4 = 8.
    text.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    // One byte left over gives two characters and "==". For example, "M" (77) gives the 6-bit
    // values 19 and 16, which is "TQ==". Two bytes left over give three characters and '=', e.g.
    // "Ma" gives "TWE=".
    if (size - i == 1) {
        unsigned v = in[i] << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    } else if (size - i == 2) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

std::string base64Encode(const std::string& data) { return base64Encode(data.data(), data.size()); }

bool base64Decode(const std::string& text, std::string& out) {
    std::string result;
    result.reserve(text.size() / 4 * 3);
    unsigned quad[4];
    int filled = 0;   // characters of the current group of four
    int padding = 0;  // "=" seen; only more "=" may follow
    for (unsigned char c : text) {
        if (isSpace(c)) continue;
        // For example, "TQ==" passes, while "T===" fails at its first '=' because only one
        // character precedes it.
        if (c == '=') {
            // At most two, and only in the third or fourth place of the last group.
            if (filled < 2 || ++padding > 2) return false;
            quad[filled++] = 0;
        } else {
            int v = valueOf(c);
            if (v < 0 || padding > 0) return false;
            quad[filled++] = static_cast<unsigned>(v);
        }
        if (filled == 4) {
            unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
            result += static_cast<char>((v >> 16) & 0xFF);
            // Each '=' drops one trailing byte. One '=' keeps two bytes, two keep one, so "TQ=="
            // decodes to the single byte 77.
            if (padding < 2) result += static_cast<char>((v >> 8) & 0xFF);
            if (padding < 1) result += static_cast<char>(v & 0xFF);
            filled = 0;
            if (padding > 0) padding = 3;  // the group with padding ends the text
        }
    }
    // A partial final group fails, e.g. "TQ=". out is replaced only on success.
    if (filled != 0) return false;
    out.swap(result);
    return true;
}

}  // namespace QXL
