// The XML text form of a message (docs/messages.md).
//
// Writing builds the text directly. Reading runs libxml2's SAX2 parser straight
// into the element tree: no DOM is built, a document type declaration (and so
// every entity but the five predefined ones) stops the parse, nothing is loaded
// from the network, and the text size, the nesting depth, the attributes on
// one element and the different attribute names are bounded. A header name
// given twice is refused, never silently overwritten.
#include <QXL/QXLMessage.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <strings.h>
#include <unordered_set>
#include <vector>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include "QXLMessageElement.h"
#include "QXLUtf8.h"

namespace QXL {

using Internal::QXLElement;

namespace {

const char kRootName[] = "qxl-message";
const char kElementName[] = "e";
const char kHeaderName[] = "h";

// ---------------------------------------------------------------- writing

}  // namespace

// True when the text is valid UTF-8 made only of characters XML 1.0 allows,
// leaving out DEL and the C1 controls (U+0080 to U+009F) as well: XML allows
// them, but a text that holds them travels Base64-encoded, so a message text
// shown on a terminal carries no control character but line layout.
bool Internal::isXmlText(std::string_view s) {
    const unsigned char* const begin = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* p = begin;
    const unsigned char* e = p + s.size();
#if defined(__SSE2__)
    // Sixteen bytes of printable ASCII at a time (signed: 0x80 and up are
    // below 0x20 as well); the first block holding anything else, and the
    // tail, are looked at in words or byte by byte.
    while (e - p >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20)),
                                           _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)))) != 0)
            break;
        p += 16;
    }
#endif
    // Then eight bytes at a time.
    while (e - p >= 8) {
        uint64_t x = 0;
        std::memcpy(&x, p, 8);
        if (!printableWord(x))
            break;
        p += 8;
    }
    // A tail of fewer than eight bytes (most names and short values are all
    // tail) in one word: the text's last eight bytes when it has them (those
    // before the tail were looked at already), else the tail padded with
    // spaces. Printable through, the text is; else the bytes are decoded below.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (e - p < 8 && p < e) {
        uint64_t x = 0;
        if (e - begin >= 8)
            std::memcpy(&x, e - 8, 8);
        else
            x = shortWord(p, static_cast<size_t>(e - p));
        if (printableWord(x))
            return true;
    }
#endif
    while (p < e) {
        // Printable ASCII, the bulk of every text, needs no decoding.
        if (*p >= 0x20 && *p < 0x7F) {
            ++p;
            continue;
        }
        unsigned cp = 0;
        const size_t n = Internal::utf8Decode(p, e, cp);
        if (n == 0 || (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || (cp >= 0x7F && cp < 0xA0) ||
            cp == 0xFFFE || cp == 0xFFFF)
            return false;
        p += n;
    }
    return true;
}

bool Internal::checkXmlText(std::string_view text, const char* what) {
    if (isXmlText(text))
        return true;
    setErrorMessage("Can't use \"%s\" as %s: it is not valid UTF-8 text without control characters",
                    escapeControls(shownText(std::string(text.substr(0, kShownBytes + 4)))).c_str(), what);
    return false;
}

namespace {

using Internal::isXmlText;

// What the text writer must look at in a byte: kEscText / kEscAttr mark the
// characters replaced in element text / in attributes, kControl a byte no
// text may hold (C0 controls but tab and line ends, DEL), kHigh a byte of a
// multi-byte UTF-8 character.
enum : unsigned char { kEscText = 1, kEscAttr = 2, kControl = 4, kHigh = 8 };
struct ByteClasses {
    unsigned char of[256] = {};
    constexpr ByteClasses() {
        for (int c = 0; c < 0x20; ++c)
            of[c] = kControl;
        of[0x7F] = kControl;
        for (int c = 0x80; c < 0x100; ++c)
            of[c] = kHigh;
        of[static_cast<unsigned char>('&')] = of[static_cast<unsigned char>('<')] = kEscText | kEscAttr;
        of[static_cast<unsigned char>('>')] = of[static_cast<unsigned char>('\r')] = kEscText | kEscAttr;
        of[static_cast<unsigned char>('"')] = of[static_cast<unsigned char>('\n')] = kEscAttr;
        of[static_cast<unsigned char>('\t')] = kEscAttr;
    }
};
constexpr ByteClasses kBytes;

#if defined(__SSE2__)
// One bit per byte of the 16 at b: set for a byte that is not printable
// ASCII or is one of & < > (and " in attributes).
inline __attribute__((always_inline)) unsigned specialBytes(__m128i b, bool attribute) {
    // Signed: bytes of 0x80 and up are below 0x20 as well.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)));
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('&')),
                                                 _mm_cmpeq_epi8(b, _mm_set1_epi8('<'))));
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('>')),
                                                 _mm_cmpeq_epi8(b, _mm_set1_epi8(attribute ? '"' : '&'))));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The index of the first byte at or after i that is not printable ASCII or
// is one of & < > (and " in attributes), looked for 16 bytes at a time; n
// when there is none.
inline size_t skipPlainBlocks(const char* p, size_t i, size_t n, bool attribute) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const unsigned mask = specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), attribute);
        if (mask != 0)
            return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i < n && n >= 16) {
        // The rest: the text's last sixteen bytes, those before i (looked
        // at already) shifted out.
        const size_t at = n - 16;
        const unsigned mask =
            specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), attribute) >> (i - at);
        return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
    }
    if (i < n) {
        // The rest of a short text, copied into a block of its own (no read
        // past the text).
        alignas(16) char block[16] = {};
        std::memcpy(block, p + i, n - i);
        const unsigned mask = specialBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), attribute) &
                              ((1u << (n - i)) - 1u);
        return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
    }
#else
    (void)p;
    (void)n;
    (void)attribute;
#endif
    return i;
}

// Appends the text with the characters XML needs replaced (in an attribute
// value when attribute is set) in one pass, checking on the way that it is
// what isXmlText accepts; false when it is not (part of it may be appended).
// Starts looking at byte i, the bytes before it being plain.
template <class Out>
__attribute__((noinline)) bool writeTextFrom(Out& out, const std::string& s, bool attribute, size_t i) {
    const unsigned char escape = attribute ? kEscAttr : kEscText;
    const unsigned char look = escape | kControl | kHigh;
    const char* const p = s.data();
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not appended yet
    while (i < n) {
        i = skipPlainBlocks(p, i, n, attribute);
        if (i >= n)
            break;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const unsigned char cls = kBytes.of[c];
        if ((cls & look) == 0) {
            ++i;
            continue;
        }
        if (cls & kControl)
            return false;
        if (cls & kHigh) {
            unsigned cp = 0;
            const unsigned char* at = reinterpret_cast<const unsigned char*>(p + i);
            const size_t len = Internal::utf8Decode(at, at + (n - i), cp);
            if (len == 0 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF)
                return false;
            i += len;
            continue;
        }
        if (cls & escape) {
            out.append(p + run, i - run);
            switch (c) {
            case '&': out.append("&amp;", 5); break;
            case '<': out.append("&lt;", 4); break;
            case '>': out.append("&gt;", 4); break;
            case '"': out.append("&quot;", 6); break;
            case '\r': out.append("&#13;", 5); break;
            case '\n': out.append("&#10;", 5); break;
            default: out.append("&#9;", 4); break;
            }
            run = i + 1;
        }
        ++i;
    }
    out.append(p + run, n - run);
    return true;
}

// The longest text isPlainShort looks at.
const size_t kShortText = 32;

// True when the n bytes at p (n <= kShortText) are printable ASCII with
// nothing to replace (in an attribute value when attribute is set): looked
// at in one or two blocks made of at most two loads that may overlap,
// without a loop or a call.
inline __attribute__((always_inline)) bool isPlainShort(const char* p, size_t n, bool attribute) {
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n == 0)
        return true;
    if (n >= 16) {
        // The first sixteen bytes and the last sixteen.
        return (specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), attribute) |
                specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), attribute)) == 0;
    }
    uint64_t lo = 0, hi = 0;
    if (n >= 8) {
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + n - 8, 8);
    } else {
        // Padded with spaces, which are plain.
        lo = hi = Internal::shortWord(reinterpret_cast<const unsigned char*>(p), n);
    }
    return specialBytes(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)), attribute) == 0;
#else
    const unsigned char look = (attribute ? kEscAttr : kEscText) | kControl | kHigh;
    for (size_t i = 0; i < n; ++i)
        if ((kBytes.of[static_cast<unsigned char>(p[i])] & look) != 0)
            return false;
    return true;
#endif
}

// writeTextFrom for the whole text. A short text (most values and names) is
// looked at here, without a call, and one with nothing to replace or check
// is copied whole.
template <class Out>
inline bool writeText(Out& out, const std::string& s, bool attribute) {
    const size_t n = s.size();
    if (n <= kShortText && isPlainShort(s.data(), n, attribute)) {
        out.append(s.data(), n);
        return true;
    }
    return writeTextFrom(out, s, attribute, 0);
}

// Writing at a place in the text buffer that has room enough (see
// TextOut::room): each answers the place after what it wrote. The parts of
// an element's start are written this way, so the buffer's size and end are
// looked at once for all of them, not once per part.
template <size_t N>
inline char* putLiteral(char* w, const char (&s)[N]) {
    std::memcpy(w, s, N - 1);
    return w + N - 1;
}

const char kSpaces[17] = "                ";

// n spaces; needs room for n + 16 bytes (whole blocks of sixteen are
// stored, the surplus of the last is written over by what follows).
inline char* putSpaces(char* w, size_t n) {
    for (size_t i = 0; i < n; i += 16)
        std::memcpy(w + i, kSpaces, 16);
    return w + n;
}

// "00" to "99": the digits of a number two at a time.
const char kDigitPairs[201] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                              "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                              "8081828384858687888990919293949596979899";

const size_t kNumberRoom = 24;

// A number's decimal digits; needs room for kNumberRoom bytes. Most numbers
// written are element and namespace ids of up to four digits, written
// directly.
inline __attribute__((always_inline)) char* putNumber(char* w, long long value) {
    if (value >= 0 && value < 10000) {
        const unsigned v = static_cast<unsigned>(value);
        if (v < 10) {
            *w = static_cast<char>('0' + v);
            return w + 1;
        }
        if (v < 100) {
            std::memcpy(w, kDigitPairs + 2 * v, 2);
            return w + 2;
        }
        if (v < 1000) {
            *w = static_cast<char>('0' + v / 100);
            std::memcpy(w + 1, kDigitPairs + 2 * (v % 100), 2);
            return w + 3;
        }
        std::memcpy(w, kDigitPairs + 2 * (v / 100), 2);
        std::memcpy(w + 2, kDigitPairs + 2 * (v % 100), 2);
        return w + 4;
    }
    return std::to_chars(w, w + kNumberRoom, value).ptr;
}

// The text being written, in a buffer of the thread's kept between writes
// (no size estimate, no zero-filling, no reallocation once it has grown to
// the thread's usual answer): appends without std::string's bookkeeping per
// call; done() hands the text over. Has the appends the writers below use.
class TextOut {
public:
    TextOut();
    ~TextOut();
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    void append(const char* p, size_t n) {
        if (n > m_cap - m_used)
            grow(n);
        copyBytes(m_buf + m_used, p, n);
        m_used += n;
    }
    TextOut& operator+=(char c) {
        if (m_used == m_cap)
            grow(1);
        m_buf[m_used++] = c;
        return *this;
    }
    // Literals: their length is known, so the copy is inlined.
    template <size_t N>
    TextOut& operator+=(const char (&s)[N]) {
        if (N - 1 > m_cap - m_used)
            grow(N - 1);
        std::memcpy(m_buf + m_used, s, N - 1);
        m_used += N - 1;
        return *this;
    }
    TextOut& operator+=(const std::string& s) {
        append(s.data(), s.size());
        return *this;
    }
    void appendSpaces(size_t n) { advanceTo(putSpaces(room(n + 16), n)); }
    void appendNumber(long long value) { advanceTo(putNumber(room(kNumberRoom), value)); }
    // The place to write up to n more bytes at; advanceTo(end of what was
    // written there) makes them part of the text.
    char* room(size_t n) {
        if (n > m_cap - m_used)
            grow(n);
        return m_buf + m_used;
    }
    void advanceTo(char* end) { m_used = static_cast<size_t>(end - m_buf); }
    size_t size() const { return m_used; }
    // Drops what was appended after the first `size` bytes.
    void truncate(size_t size) { m_used = size; }
    // The text written.
    void done(std::string& text) const { text.assign(m_buf, m_used); }
    // The text written, in a buffer that is the caller's from now on (never
    // null, even for no text): the writer's own when the text fills most of
    // it, else a copy of the text's size.
    char* release(size_t& size);

    // The namespace name last written that needed no escape (the same shared
    // name is on most elements of a message).
    const void* plainNsName = nullptr;

    struct Block16 {
        char bytes[16];
    };

    // The first and the last sizeof(Word) of n bytes (sizeof(Word) <= n <=
    // 2 * sizeof(Word)): every byte, some of them twice.
    template <class Word>
    static void copyEnds(char* to, const char* from, size_t n) {
        Word a, b;
        std::memcpy(&a, from, sizeof a);
        std::memcpy(&b, from + n - sizeof b, sizeof b);
        std::memcpy(to, &a, sizeof a);
        std::memcpy(to + n - sizeof b, &b, sizeof b);
    }

    // A copy of a few bytes (most values, names and literals are shorter
    // than thirty-two) done in place with at most two overlapping loads and
    // stores, without a call; longer ones go to memcpy.
    static void copyBytes(char* to, const char* from, size_t n) {
        if (n > 32) {
            std::memcpy(to, from, n);
        } else if (n >= 16) {
            copyEnds<Block16>(to, from, n);
        } else if (n >= 8) {
            copyEnds<uint64_t>(to, from, n);
        } else if (n >= 4) {
            copyEnds<uint32_t>(to, from, n);
        } else if (n > 0) {
            const char a = from[0], b = from[n / 2], c = from[n - 1];
            to[0] = a;
            to[n / 2] = b;
            to[n - 1] = c;
        }
    }

private:
    void grow(size_t n);

    char* m_buf = nullptr;
    size_t m_cap = 0;
    size_t m_used = 0;
};

// The thread's text buffer between writes; kept up to kKeptTextBuffer bytes.
const size_t kKeptTextBuffer = 64u << 10;
const size_t kFirstTextBuffer = 16u << 10;

struct KeptTextBuffer {
    char* buf = nullptr;
    size_t cap = 0;
    // The size of the buffer last handed to a caller: the next buffer starts
    // that large, so a thread whose texts leave in their buffers does not
    // grow each one anew.
    size_t released = 0;
    ~KeptTextBuffer() {
        std::free(buf);
        buf = nullptr;
        cap = 0;
    }
};

thread_local KeptTextBuffer t_textBuffer;

TextOut::TextOut() {
    // Taken out of the keeping while in use.
    m_buf = t_textBuffer.buf;
    m_cap = t_textBuffer.cap;
    t_textBuffer.buf = nullptr;
    t_textBuffer.cap = 0;
}

TextOut::~TextOut() {
    if (m_buf != nullptr && m_cap <= kKeptTextBuffer && t_textBuffer.buf == nullptr) {
        t_textBuffer.buf = m_buf;
        t_textBuffer.cap = m_cap;
        return;
    }
    std::free(m_buf);
}

char* TextOut::release(size_t& size) {
    size = m_used;
    if (m_buf == nullptr || m_used * 2 < m_cap) {
        // A short text (a progress notice) gets a buffer of its own size and
        // the thread keeps its own: a text waiting in a queue never holds
        // much more memory than it needs.
        char* copy = static_cast<char*>(std::malloc(m_used > 0 ? m_used : 1));
        if (copy == nullptr)
            throw std::bad_alloc();
        if (m_used > 0)
            std::memcpy(copy, m_buf, m_used);
        m_used = 0;
        return copy;
    }
    // The buffer itself leaves, trimmed to the text (in place, no copy).
    char* buf = m_buf;
    if (m_used > 0 && m_used < m_cap) {
        char* trimmed = static_cast<char*>(std::realloc(m_buf, m_used));
        if (trimmed != nullptr)
            buf = trimmed;
    }
    t_textBuffer.released = std::min(m_cap, kKeptTextBuffer);
    m_buf = nullptr;
    m_cap = 0;
    m_used = 0;
    return buf;
}

void TextOut::grow(size_t n) {
    const size_t cap = std::max({m_cap * 2, m_used + n, kFirstTextBuffer, t_textBuffer.released});
    char* buf = static_cast<char*>(std::realloc(m_buf, cap));
    if (buf == nullptr)
        throw std::bad_alloc();
    m_buf = buf;
    m_cap = cap;
}

// An attribute whose value is known to be text (isXmlText); the prefix is
// ` name="`.
template <size_t N>
void putAttr(TextOut& out, const char (&prefix)[N], const std::string& value) {
    out += prefix;
    writeText(out, value, true);
    out += '"';
}

template <size_t N>
void putAttr(TextOut& out, const char (&prefix)[N], long long value) {
    out += prefix;
    out.appendNumber(value);
    out += '"';
}

// putNameAttr for a name longer than kShortText or with bytes to replace or
// check.
template <size_t N>
__attribute__((noinline)) bool putLongNameAttr(TextOut& out, const char (&prefix)[N], const std::string& value,
                                               const char* what) {
    out += prefix;
    if (!writeText(out, value, true))
        return Internal::checkXmlText(value, what);
    out += '"';
    return true;
}

// An attribute holding one of an element's names; false, with the error text
// set, when the name is no text the form can carry. A short plain name (most
// are) is written here without a call: the prefix, the name and the closing
// quote at one place.
template <size_t N>
inline __attribute__((always_inline)) bool putNameAttr(TextOut& out, const char (&prefix)[N], const std::string& value,
                                                      const char* what) {
    const size_t n = value.size();
    if (n <= kShortText && isPlainShort(value.data(), n, true)) {
        char* w = putLiteral(out.room(N + kShortText), prefix);
        TextOut::copyBytes(w, value.data(), n);
        w[n] = '"';
        out.advanceTo(w + n + 1);
        return true;
    }
    return putLongNameAttr(out, prefix, value, what);
}

// The namespace name: a shared name written before without escapes is
// copied as it stands.
bool putNsName(TextOut& out, const Internal::SharedText& ns) {
    if (ns.id() == out.plainNsName) {
        const std::string& name = ns.str();
        char* w = putLiteral(out.room(name.size() + 11), " ns-name=\"");
        std::memcpy(w, name.data(), name.size());
        w += name.size();
        *w++ = '"';
        out.advanceTo(w);
        return true;
    }
    const size_t start = out.size();
    if (!putNameAttr(out, " ns-name=\"", ns.str(), "a namespace name"))
        return false;
    if (out.size() - start == ns.size() + sizeof(" ns-name=\"\"") - 1)
        out.plainNsName = ns.id();
    return true;
}

// The attributes of an element's own data after its id (not its value);
// false, with the error text set, at the first name the text form could not
// carry.
bool putOwnAttrs(TextOut& out, const QXLElement& e) {
    if (!e.name.empty() && !putNameAttr(out, " name=\"", e.name, "an element name"))
        return false;
    if (e.nsId != 0)
        putAttr(out, " ns=\"", e.nsId);
    if (!e.nsName.empty() && !putNsName(out, e.nsName))
        return false;
    // Types and item namespaces are on few elements: one look for all.
    if ((e.typeNsId | e.typeId | e.itemNsId) == 0 && e.typeNsName.empty() && e.typeName.empty() &&
        e.itemNsName.empty()) {
        if (e.emptyList)
            out += " list=\"empty\"";
        return true;
    }
    if (e.typeNsId != 0)
        putAttr(out, " type-ns=\"", e.typeNsId);
    if (e.typeId != 0)
        putAttr(out, " type=\"", e.typeId);
    if (!e.typeNsName.empty() && !putNameAttr(out, " type-ns-name=\"", e.typeNsName, "a type namespace name"))
        return false;
    if (!e.typeName.empty() && !putNameAttr(out, " type-name=\"", e.typeName, "a type name"))
        return false;
    if (e.itemNsId != 0)
        putAttr(out, " item-ns=\"", e.itemNsId);
    if (!e.itemNsName.empty() && !putNameAttr(out, " item-ns-name=\"", e.itemNsName, "an item namespace name"))
        return false;
    if (e.emptyList)
        out += " list=\"empty\"";
    return true;
}

void writeHeader(TextOut& out, const std::string& name, const std::string& value) {
    out += "  <h";
    putAttr(out, " name=\"", name);
    const size_t mark = out.size();
    out += " value=\"";
    if (writeText(out, value, true)) {
        out += '"';
    } else {
        out.truncate(mark);
        out += " enc=\"base64\" value=\"";
        out += base64Encode(value);
        out += '"';
    }
    out += "/>\n";
}

// The start of the top element, with the message's own attributes.
void writeTopStart(TextOut& out, const std::string& id, const std::string& subscription, int flags) {
    out += "<qxl-message";
    putAttr(out, " format=\"", static_cast<long long>(QXLMessage::FORMAT_VERSION));
    if (!id.empty())
        putAttr(out, " msg-id=\"", id);
    if (flags != 0)
        putAttr(out, " flags=\"", static_cast<long long>(flags));
    if (!subscription.empty())
        putAttr(out, " subscription=\"", subscription);
}

// The end tag of an element: "</e>" or "</qxl-message>".
inline __attribute__((always_inline)) void writeEndTag(TextOut& out, bool top) {
    if (top)
        out += "</qxl-message>\n";
    else
        out += "</e>\n";
}

// writeLeafValue for a value longer than kShortText, or one with bytes to
// replace or check.
__attribute__((noinline)) void writeLongLeafValue(TextOut& out, const std::string& value, bool top) {
    const size_t mark = out.size();
    out += '>';
    if (!writeText(out, value, false)) {
        out.truncate(mark);
        out += " enc=\"base64\">";
        out += base64Encode(value);
    }
    writeEndTag(out, top);
}

// The rest of an element with a value and no children, after its start
// tag's attributes: an empty value as an attribute, any other as the
// element's text, Base64-encoded (marked enc="base64") when it is no text
// the form can carry; then the end. Most values are short plain texts,
// written here without a call: ">", the value and the end tag at one place.
inline __attribute__((always_inline)) void writeLeafValue(TextOut& out, const std::string& value, bool top) {
    const size_t n = value.size();
    if (n == 0) {
        out += " value=\"\"/>\n";
        return;
    }
    if (n <= kShortText && isPlainShort(value.data(), n, false)) {
        char* w = out.room(1 + kShortText + sizeof("</qxl-message>\n"));
        *w++ = '>';
        TextOut::copyBytes(w, value.data(), n);
        w += n;
        w = top ? putLiteral(w, "</qxl-message>\n") : putLiteral(w, "</e>\n");
        out.advanceTo(w);
        return;
    }
    writeLongLeafValue(out, value, top);
}

// The start of an element's tag up to its name: its indentation and "<e",
// and its id when it has one.
inline __attribute__((always_inline)) void writeStartTag(TextOut& out, int id, int depth) {
    const size_t indent = static_cast<size_t>(depth) * 2;
    char* w = out.room(indent + 16 + 8 + kNumberRoom);
    if (depth != 0)
        w = putLiteral(putSpaces(w, indent), "<e");
    if (id != 0) {
        w = putNumber(putLiteral(w, " id=\""), id);
        *w++ = '"';
    }
    out.advanceTo(w);
}

// Writes the element and its children; false (error text set, the text half
// written) when one of them holds a name the text form cannot carry. A value
// that is no such text travels Base64-encoded, marked enc="base64". The top
// element's start (its tag and the message's attributes) is written by the
// caller, and only the top element carries the headers.
bool writeElement(TextOut& out, const QXLElement& e, int depth,
                  const std::map<std::string, std::string>* headers = nullptr) {
    const bool top = depth == 0;
    // The start tag up to the element's id, written in one go: the
    // indentation (and the room its last block of spaces needs), "<e",
    // " id=\"" and the number with its closing quote.
    writeStartTag(out, e.id, depth);
    if (!putOwnAttrs(out, e))
        return false;
    const bool hasHeaders = headers != nullptr && !headers->empty();
    const bool leaf = e.first == nullptr && !hasHeaders;
    if (leaf && !e.hasValue) {
        out += "/>\n";
        return true;
    }
    if (e.hasValue && leaf) {
        writeLeafValue(out, e.value, top);
        return true;
    }
    if (e.hasValue) {
        const size_t mark = out.size();
        out += " value=\"";
        if (writeText(out, e.value, true)) {
            out += '"';
        } else {
            out.truncate(mark);
            out += " enc=\"base64\" value=\"";
            out += base64Encode(e.value);
            out += '"';
        }
    }
    out += ">\n";
    if (hasHeaders)
        for (const auto& h : *headers) {
            if (h.first.empty() || !Internal::checkXmlText(h.first, "a header name")) {
                if (h.first.empty())
                    setErrorMessage("Can't use an empty text as a header name");
                return false;
            }
            writeHeader(out, h.first, h.second);
        }
    for (const QXLElement* c = e.first; c != nullptr; c = c->next)
        if (!writeElement(out, *c, depth + 1))
            return false;
    out.appendSpaces(static_cast<size_t>(depth) * 2);
    writeEndTag(out, top);
    return true;
}

// ---------------------------------------------------------------- reading

// The first place at or after p where the needle starts, or null.
const char* findText(const char* p, const char* e, const char* needle) {
    const size_t n = std::strlen(needle);
    while (p < e) {
        const void* hit = std::memchr(p, needle[0], static_cast<size_t>(e - p));
        if (hit == nullptr)
            return nullptr;
        p = static_cast<const char*>(hit);
        if (static_cast<size_t>(e - p) < n)
            return nullptr;
        if (std::memcmp(p, needle, n) == 0)
            return p;
        ++p;
    }
    return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the text, before the parser sees it, that refuses what would
// make the parse cost more than in proportion to the text:
// - more than `maxAttributes` attributes on one tag: the parser compares each
//   attribute of a tag with every one before it (n² steps for n attributes);
// - more than `maxNames` different attribute and instruction names in the
//   text: the parser keeps every name in a table whose buckets stop growing,
//   so a text of n different names costs n² steps.
// Comments and CDATA sections are skipped. At a declaration ("<!DOCTYPE",
// ...) the pass stops: the parser refuses it before any element after it is
// read. Malformed text is left for the parser to refuse.
bool markupWithinBounds(const char* text, size_t size, const QXLMessageLimits& lim, std::string& why) {
    const char* p = text;
    const char* const e = text + size;
    std::unordered_set<std::string_view> names;
    const auto newName = [&](const char* b, const char* end) {
        names.insert(std::string_view(b, static_cast<size_t>(end - b)));
        if (names.size() <= static_cast<size_t>(lim.maxNames))
            return true;
        why = "the text uses more than " + std::to_string(lim.maxNames) + " different attribute names";
        return false;
    };
    while (p < e) {
        const void* hit = std::memchr(p, '<', static_cast<size_t>(e - p));
        if (hit == nullptr)
            return true;
        p = static_cast<const char*>(hit) + 1;
        if (p == e)
            return true;
        const char* end = nullptr;
        if (*p == '!') {
            if (e - p >= 3 && std::memcmp(p, "!--", 3) == 0)
                end = findText(p + 3, e, "-->");
            else if (e - p >= 8 && std::memcmp(p, "![CDATA[", 8) == 0)
                end = findText(p + 8, e, "]]>");
            else
                return true;
            if (end == nullptr)
                return true;
            p = end + 3;
            continue;
        }
        if (*p == '?') {
            const char* target = ++p;
            while (p < e && !isSpace(*p) && *p != '?')
                ++p;
            if (!newName(target, p))
                return false;
            end = findText(p, e, "?>");
            if (end == nullptr)
                return true;
            p = end + 2;
            continue;
        }
        if (*p == '/')
            continue;
        // A start tag: its name, then name="value" pairs up to ">" or "/>".
        while (p < e && !isSpace(*p) && *p != '>' && *p != '/' && *p != '<')
            ++p;
        int count = 0;
        while (p < e && *p != '>' && *p != '<') {
            if (isSpace(*p) || *p == '/') {
                ++p;
                continue;
            }
            if (*p == '"' || *p == '\'') {
                const void* close = std::memchr(p + 1, *p, static_cast<size_t>(e - p - 1));
                if (close == nullptr)
                    return true;
                p = static_cast<const char*>(close) + 1;
                continue;
            }
            const char* name = p;
            while (p < e && !isSpace(*p) && *p != '=' && *p != '>' && *p != '/' && *p != '<' && *p != '"' &&
                   *p != '\'')
                ++p;
            if (p == name) {
                ++p;  // a stray "=": malformed, the parser refuses it
                continue;
            }
            if (++count > lim.maxAttributes) {
                why = "an element has more than " + std::to_string(lim.maxAttributes) + " attributes";
                return false;
            }
            if (!newName(name, p))
                return false;
        }
    }
    return true;
}

struct Builder {
    xmlParserCtxtPtr ctxt = nullptr;
    int maxDepth = 0;
    std::unique_ptr<QXLElement> top;
    QXLElement* current = nullptr;
    int depth = 0;           // 0 outside the root, 1 in the root
    bool sawRoot = false;
    std::string text;        // character data of the current element
    bool valueAttr = false;  // the current element had a "value" attribute
    bool base64 = false;     // the current element's value is Base64-encoded
    std::string error;
    int flags = 0;
    std::string msgId;
    std::string subscription;
    std::map<std::string, std::string> headers;
    bool inHeader = false;     // inside an <h> element
    bool topHasHeaders = false;
    Internal::SharedText lastTypeNsName;  // the type namespace last read
    Internal::SharedText lastNsName;      // the namespace last read (checked)
    // Read by the plain reader: each attribute's second pointer ends its name,
    // and its value is printable ASCII without DEL, "<" or "&" (so it holds no
    // reference, and is text any name may be).
    bool plain = false;

    // True when the current element's character data would be its value.
    bool takesText() const { return current->first == nullptr && !(current == top.get() && topHasHeaders); }

    void fail(const std::string& why) {
        if (error.empty())
            error = why;
        xmlStopParser(ctxt);
    }
};

// Per-element state that has to survive children (the value attribute and encoding).
struct Pending {
    bool valueAttr;
    bool base64;
};

bool attrNumber(const char* b, const char* e, int& out) {
    // One to nine digits (every id the writer writes) are read in place.
    if (e > b && e - b <= 9) {
        unsigned v = 0;
        const char* p = b;
        for (; p != e; ++p) {
            const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
            if (digit > 9)
                break;
            v = v * 10 + digit;
        }
        if (p == e) {
            out = static_cast<int>(v);
            return true;
        }
    }
    if (b == e)
        return false;
    if (*b == '+')
        return false;
    int v = 0;
    std::from_chars_result r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e)
        return false;
    out = v;
    return true;
}

// An attribute's value as text.
// libxml2 hands attribute values over with every "&" written as "&#38;" (its
// form for a parse that substitutes no entities); every other reference is
// already resolved, so turning each "&#38;" back into "&" gives the exact text.
std::string attrText(const char* b, const char* e) {
    if (std::memchr(b, '&', static_cast<size_t>(e - b)) == nullptr)
        return std::string(b, e);
    std::string value(b, e);
    size_t pos = value.find("&#38;");
    if (pos == std::string::npos)
        return value;
    std::string out;
    out.reserve(value.size());
    size_t from = 0;
    for (; pos != std::string::npos; pos = value.find("&#38;", from)) {
        out.append(value, from, pos - from);
        out += '&';
        from = pos + 5;
    }
    out.append(value, from, std::string::npos);
    return out;
}

// The attributes of the format, in the order of kAttrNames.
enum class Attr : unsigned char {
    Id,
    Name,
    Ns,
    NsName,
    TypeNs,
    Type,
    TypeNsName,
    TypeName,
    ItemNs,
    ItemNsName,
    List,
    Enc,
    Value,
    Format,
    Flags,
    MsgId,
    Subscription,
    Unknown
};
// (Views of the literals: each name's size is known without counting, and
// data() is the literal itself, NUL-terminated, for the handlers.)
constexpr std::string_view kAttrNames[] = {"id",     "name",  "ns",     "ns-name",      "type-ns",
                                           "type",   "type-ns-name", "type-name", "item-ns", "item-ns-name",
                                           "list",   "enc",   "value",  "format",       "flags",
                                           "msg-id", "subscription"};
const size_t kAttrCount = sizeof kAttrNames / sizeof kAttrNames[0];
static_assert(kAttrCount == static_cast<size_t>(Attr::Unknown), "a name for each attribute of the format");

template <size_t N>
constexpr bool sameName(const char* name, const char (&literal)[N]) {
    return __builtin_memcmp(name, literal, N - 1) == 0;
}

// Which attribute of the format the name of `size` bytes is, told by its
// size and then one compare or two.
constexpr __attribute__((always_inline)) Attr attrKind(const char* name, size_t size) {
    switch (size) {
    case 2:
        if (sameName(name, "id"))
            return Attr::Id;
        if (sameName(name, "ns"))
            return Attr::Ns;
        break;
    case 3:
        if (sameName(name, "enc"))
            return Attr::Enc;
        break;
    case 4:
        if (sameName(name, "name"))
            return Attr::Name;
        if (sameName(name, "type"))
            return Attr::Type;
        if (sameName(name, "list"))
            return Attr::List;
        break;
    case 5:
        if (sameName(name, "value"))
            return Attr::Value;
        if (sameName(name, "flags"))
            return Attr::Flags;
        break;
    case 6:
        if (sameName(name, "format"))
            return Attr::Format;
        if (sameName(name, "msg-id"))
            return Attr::MsgId;
        break;
    case 7:
        if (sameName(name, "ns-name"))
            return Attr::NsName;
        if (sameName(name, "type-ns"))
            return Attr::TypeNs;
        if (sameName(name, "item-ns"))
            return Attr::ItemNs;
        break;
    case 9:
        if (sameName(name, "type-name"))
            return Attr::TypeName;
        break;
    case 12:
        if (sameName(name, "type-ns-name"))
            return Attr::TypeNsName;
        if (sameName(name, "item-ns-name"))
            return Attr::ItemNsName;
        if (sameName(name, "subscription"))
            return Attr::Subscription;
        break;
    default:
        break;
    }
    return Attr::Unknown;
}

// The switch above and kAttrNames name the same attributes.
constexpr bool attrKindsMatchNames() {
    for (size_t i = 0; i < kAttrCount; ++i)
        if (attrKind(kAttrNames[i].data(), kAttrNames[i].size()) != static_cast<Attr>(i))
            return false;
    return true;
}
static_assert(attrKindsMatchNames(), "attrKind tells every name of kAttrNames as its own attribute");

// Sets a text, most often one still empty (an element's new text), to the n
// bytes at p: into an empty one they are appended, which copies them without
// assign()'s look at whether they overlap the text's own bytes.
inline void setText(std::string& out, const char* p, size_t n) {
    if (out.empty())
        out.append(p, n);
    else
        out.assign(p, n);
}

// An attribute's value into `out`; true when it is text a name may be
// (isXmlText). A value the plain reader read is such text as it stands.
bool attrName(const Builder& b, std::string& out, const char* vb, const char* ve) {
    if (b.plain) {
        setText(out, vb, static_cast<size_t>(ve - vb));
        return true;
    }
    out = attrText(vb, ve);
    return isXmlText(out);
}

// Applies one attribute to an element; false for a malformed known attribute.
bool applyAttr(Builder& b, QXLElement& e, Attr kind, const char* vb, const char* ve, bool isRoot) {
    // A text is made only for the attributes that hold one, not the numbers,
    // and only where the value is not taken as it stands.
    switch (kind) {
    case Attr::Id:
        return attrNumber(vb, ve, e.id) && e.id != 0;
    // Names are read only where they could be written again (the setters and
    // save() refuse control characters in them), so what is read is sendable.
    case Attr::Name:
        return attrName(b, e.name, vb, ve) && !e.name.empty();
    case Attr::Ns:
        return attrNumber(vb, ve, e.nsId);
    case Attr::NsName: {
        // Most elements hold their parent's namespace, or that of the
        // element read before them (the fields of a typed element whose
        // own namespace is a type's), read and checked before: it is
        // shared then.
        const std::string_view raw(vb, static_cast<size_t>(ve - vb));
        if (b.plain || raw.find('&') == std::string_view::npos) {
            if (e.parent != nullptr && e.parent->nsName.str() == raw) {
                e.nsName = e.parent->nsName;
                return true;
            }
            if (!b.lastNsName.empty() && b.lastNsName.str() == raw) {
                e.nsName = b.lastNsName;
                return true;
            }
        }
        std::string value;
        const bool named = attrName(b, value, vb, ve);
        if (e.parent != nullptr && e.parent->nsName.str() == value)
            e.nsName = e.parent->nsName;
        else
            e.nsName = value;
        if (!named)
            return false;
        b.lastNsName = e.nsName;
        return true;
    }
    case Attr::TypeNs:
        return attrNumber(vb, ve, e.typeNsId);
    case Attr::Type:
        return attrNumber(vb, ve, e.typeId);
    case Attr::TypeNsName: {
        // Most typed elements of a message name one type namespace: the last
        // one read (and checked) is shared when it is the same.
        const std::string_view raw(vb, static_cast<size_t>(ve - vb));
        if (!b.lastTypeNsName.empty() && (b.plain || raw.find('&') == std::string_view::npos) &&
            b.lastTypeNsName.str() == raw) {
            e.typeNsName = b.lastTypeNsName;
            return true;
        }
        std::string value;
        const bool named = attrName(b, value, vb, ve);
        e.typeNsName = value;
        if (!named)
            return false;
        b.lastTypeNsName = e.typeNsName;
        return true;
    }
    case Attr::TypeName:
        return attrName(b, e.typeName, vb, ve);
    case Attr::ItemNs:
        return attrNumber(vb, ve, e.itemNsId);
    case Attr::ItemNsName: {
        std::string value;
        const bool named = attrName(b, value, vb, ve);
        e.itemNsName = value;
        return named;
    }
    case Attr::List:
        e.emptyList = attrText(vb, ve) == "empty";
        if (e.emptyList && e.parent != nullptr)
            e.parent->markerChild = true;
        return e.emptyList;
    case Attr::Enc:
        b.base64 = attrText(vb, ve) == "base64";
        return b.base64;
    case Attr::Value:
        e.hasValue = true;
        if (b.plain)
            setText(e.value, vb, static_cast<size_t>(ve - vb));
        else
            e.value = attrText(vb, ve);
        b.valueAttr = true;
        return true;
    case Attr::Format:
        if (!isRoot)
            return true;
        {
            int version = 0;
            if (!attrNumber(vb, ve, version) || version < 1) {
                b.fail("bad message format version");
                return true;
            }
            if (version > QXLMessage::FORMAT_VERSION) {
                b.fail("message format version " + attrText(vb, ve) + " is newer than this reader (" +
                       std::to_string(QXLMessage::FORMAT_VERSION) + ")");
                return true;
            }
        }
        return true;
    case Attr::Flags:
        return !isRoot || attrNumber(vb, ve, b.flags);
    case Attr::MsgId:
        return !isRoot || attrName(b, b.msgId, vb, ve);
    case Attr::Subscription:
        return !isRoot || attrName(b, b.subscription, vb, ve);
    case Attr::Unknown:
        break;
    }
    // Unknown attributes are left for later versions of the format.
    return true;
}

// The stack of pending per-element states lives beside the builder.
struct SaxState {
    Builder b;
    std::vector<Pending> pending;
};

bool decodeValue(Builder& b, QXLElement& e) {
    if (!b.base64 || !e.hasValue)
        return true;
    std::string raw;
    if (!base64Decode(e.value, raw))
        return false;
    e.value.swap(raw);
    return true;
}

void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
             const xmlChar** namespaces, int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    (void)prefix;
    (void)namespaces;
    (void)nbDefaulted;
    SaxState& s = *static_cast<SaxState*>(ctx);
    Builder& b = s.b;
    if (!b.error.empty())
        return;
    const char* tag = reinterpret_cast<const char*>(localname);
    if (uri != nullptr || nbNamespaces != 0) {
        b.fail("XML namespaces are not part of the message format");
        return;
    }
    QXLElement* e = nullptr;
    const bool isRoot = b.depth == 0;
    if (isRoot) {
        if (b.sawRoot || std::strcmp(tag, kRootName) != 0) {
            b.fail(std::string("the top element must be <") + kRootName + ">");
            return;
        }
        b.sawRoot = true;
        b.top.reset(new QXLElement());
        e = b.top.get();
    } else if (b.inHeader) {
        b.fail("a header holds elements");
        return;
    } else if (std::strcmp(tag, kHeaderName) == 0) {
        if (b.current != b.top.get()) {
            b.fail("a header stands below the top element");
            return;
        }
        std::string name, value;
        bool base64 = false, hasName = false;
        for (int i = 0; i < nbAttributes; ++i) {
            const xmlChar** a = attributes + 5 * i;
            const std::string attr(reinterpret_cast<const char*>(a[0]));
            const std::string text = attrText(reinterpret_cast<const char*>(a[3]), reinterpret_cast<const char*>(a[4]));
            if (attr == "name") {
                name = text;
                hasName = true;
            } else if (attr == "value") {
                value = text;
            } else if (attr == "enc") {
                base64 = text == "base64";
            }
        }
        if (!hasName || name.empty()) {
            b.fail("a header without a name");
            return;
        }
        if (!isXmlText(name)) {
            b.fail("a header name is not valid UTF-8 text without control characters");
            return;
        }
        if (base64) {
            std::string raw;
            if (!base64Decode(value, raw)) {
                b.fail("a Base64 header value does not decode");
                return;
            }
            value.swap(raw);
        }
        if (!b.headers.emplace(name, value).second) {
            b.fail("the header \"" + shownText(name) + "\" is given twice");
            return;
        }
        b.inHeader = true;
        b.topHasHeaders = true;
        b.text.clear();
        return;
    } else {
        if (std::strcmp(tag, kElementName) != 0) {
            b.fail(std::string("unknown element <") + tag + ">");
            return;
        }
        if (b.depth > b.maxDepth) {
            b.fail("elements nested deeper than " + std::to_string(b.maxDepth));
            return;
        }
        s.pending.push_back(Pending{b.valueAttr, b.base64});
        b.text.clear();
        e = new QXLElement();
        b.current->append(e);
    }
    b.current = e;
    b.valueAttr = false;
    b.base64 = false;
    ++b.depth;
    for (int i = 0; i < nbAttributes && b.error.empty(); ++i) {
        const xmlChar** a = attributes + 5 * i;
        if (a[2] != nullptr) {
            b.fail("XML namespaces are not part of the message format");
            return;
        }
        const char* name = reinterpret_cast<const char*>(a[0]);
        // The plain reader gives the name's end where the parser gives the
        // prefix, which an attribute read without namespaces never has.
        const size_t size = b.plain ? static_cast<size_t>(a[1] - a[0]) : std::strlen(name);
        if (!applyAttr(b, *e, attrKind(name, size), reinterpret_cast<const char*>(a[3]),
                       reinterpret_cast<const char*>(a[4]), isRoot))
            b.fail("bad attribute \"" + std::string(name) + "\"");
    }
    if (!isRoot && e->id == 0 && e->name.empty())
        b.fail("an element has neither an id nor a name");
    if (!isRoot)
        e->parent->noteChildId(e->id);
}

void onEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    (void)localname;
    (void)prefix;
    (void)uri;
    SaxState& s = *static_cast<SaxState*>(ctx);
    Builder& b = s.b;
    if (!b.error.empty() || b.current == nullptr)
        return;
    if (b.inHeader) {
        b.inHeader = false;
        return;
    }
    QXLElement* e = b.current;
    if (b.takesText() && !b.text.empty()) {
        // A leaf's character data is its value, exactly as written.
        e->hasValue = true;
        e->value.swap(b.text);
    }
    b.text.clear();
    if (e->emptyList && (e->first != nullptr || e->hasValue)) {
        b.fail("an empty-list marker holds a value or elements");
        return;
    }
    if (!decodeValue(b, *e)) {
        b.fail("a Base64 value does not decode");
        return;
    }
    --b.depth;
    b.current = e->parent;
    if (!s.pending.empty()) {
        b.valueAttr = s.pending.back().valueAttr;
        b.base64 = s.pending.back().base64;
        s.pending.pop_back();
    }
}

void onCharacters(void* ctx, const xmlChar* ch, int len) {
    SaxState& s = *static_cast<SaxState*>(ctx);
    Builder& b = s.b;
    if (!b.error.empty() || b.current == nullptr)
        return;
    // Text between child elements is layout, not a value.
    if (!b.inHeader && b.takesText())
        b.text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void onInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<SaxState*>(ctx)->b.fail("document type declarations are refused");
}

void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    static_cast<SaxState*>(ctx)->b.fail("entity declarations are refused");
}

xmlEntityPtr onGetEntity(void*, const xmlChar*) { return nullptr; }

xmlParserInputPtr onResolveEntity(void* ctx, const xmlChar*, const xmlChar*) {
    static_cast<SaxState*>(ctx)->b.fail("external entities are refused");
    return nullptr;
}

void onStructuredError(void* ctx, xmlErrorPtr err) {
    // ctx is the parser's user data, the state.
    if (ctx == nullptr || err == nullptr)
        return;
    Builder& b = static_cast<SaxState*>(ctx)->b;
    if (err->level >= XML_ERR_ERROR && b.error.empty()) {
        std::string text = err->message ? err->message : "XML error";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        b.error = "line " + std::to_string(err->line) + ": " + text;
    }
    // Without recovery nothing after the first error is used: stop reading.
    if (err->level >= XML_ERR_ERROR && b.ctxt != nullptr)
        xmlStopParser(b.ctxt);
}

void onGenericError(void*, const char*, ...) {}

// ---------------------------------------------------------------- the plain reader

// Most texts are what the writer above makes: ASCII, the declaration it
// writes, the three elements and the attributes of the format, the five
// predefined entities in values. Such a text is read here in one pass,
// through the handlers above called as libxml2's parse calls them (the same
// names, attributes and character data), so the tree is the one libxml2's
// parse builds. At anything else the plain reader gives up and libxml2
// reads the text from its start: a byte outside printable ASCII, tab and
// line feed (in an attribute value, one outside printable ASCII or DEL); a
// reference in an attribute value or a character reference; a
// comment, CDATA section, instruction or declaration other than the
// writer's; an element or attribute name the format does not use, an
// attribute given twice or more than the limit; "]]>" in character data; a
// handler's refusal; anything malformed. So every refusal, and its text,
// comes from libxml2's parse.

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// The attribute names of the format (kAttrNames) and the declaration's "xml": at most this many
// different names in a text the plain reader reads.
const int kPlainNames = static_cast<int>(kAttrCount) + 1;
// libxml2's own bound on nesting is looser; a text this deep is left to it.
const size_t kPlainDepth = 256;

// A blank of the plain reader: space, tab or line feed (one test of a bit).
inline bool plainSpace(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= ' ' && ((uint64_t(1) << u) & ((uint64_t(1) << ' ') | (uint64_t(1) << '\t') | (uint64_t(1) << '\n'))) != 0;
}
void skipPlainSpace(const char*& p, const char* e) {
    while (p < e && plainSpace(*p))
        ++p;
}
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The characters a name goes on with: letters, digits, "_", "-" and ".".
struct NameChars {
    bool is[256] = {};
    NameChars() {
        for (int c = 0; c < 256; ++c)
            is[c] = nameStart(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
};
const NameChars kNameChars;
bool nameChar(char c) { return kNameChars.is[static_cast<unsigned char>(c)]; }

// True when every byte is printable ASCII, tab or line feed.
bool plainByte(char b) {
    const unsigned char c = static_cast<unsigned char>(b);
    return c < 0x80 && (c >= 0x20 || c == '\t' || c == '\n');
}

bool plainBytes(const char* p, const char* e) {
    // Eight bytes at a time: a byte below 0x20 borrows into its top bit, 0x80
    // and up have it; a word so flagged (line ends do) is looked at byte by
    // byte.
    for (; e - p >= 8; p += 8) {
        uint64_t x = 0;
        std::memcpy(&x, p, 8);
        if ((((x - 0x2020202020202020ull) | x) & 0x8080808080808080ull) != 0)
            for (int i = 0; i < 8; ++i)
                if (!plainByte(p[i]))
                    return false;
    }
    for (; p < e; ++p)
        if (!plainByte(*p))
            return false;
    return true;
}

// What a byte may be where the plain reader reads text: kDataByte in
// character data that goes to the handler as it stands (printable ASCII but
// "<", "&" and "]", tab, line feed), kValueByte in an attribute value besides
// its quotes (printable ASCII but DEL, "<" and "&": text any name may be).
enum : unsigned char { kDataByte = 1, kValueByte = 2 };
struct PlainBytes {
    unsigned char of[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x7F; ++c)
            of[c] = kDataByte | kValueByte;
        of[0x7F] = kDataByte;
        of[static_cast<unsigned char>('\t')] = of[static_cast<unsigned char>('\n')] = kDataByte;
        of[static_cast<unsigned char>('<')] = of[static_cast<unsigned char>('&')] = 0;
        of[static_cast<unsigned char>(']')] = kValueByte;
    }
};
constexpr PlainBytes kPlainBytes;

// The first byte at or after p that ends a value quoted with `quote` or may
// not stand in one (see kValueByte); e when there is none. Sixteen bytes at
// a time while the text holds them.
inline const char* plainValueEnd(const char* p, const char* e, char quote) {
#if defined(__SSE2__)
    for (; e - p >= 16; p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed: 0x80 and up are below 0x20 as well.
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')), _mm_cmpeq_epi8(b, _mm_set1_epi8('&'))),
                         _mm_cmpeq_epi8(b, _mm_set1_epi8(quote))));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0)
            return p + __builtin_ctz(mask);
    }
#endif
    for (; p < e; ++p)
        if (*p == quote || (kPlainBytes.of[static_cast<unsigned char>(*p)] & kValueByte) == 0)
            return p;
    return e;
}

// The first byte at or after p that character data handed on as it stands
// may not hold (see kDataByte): "<" after a run the handler takes whole, or
// a byte the run must be looked at more closely for; e when there is none.
inline const char* plainDataEnd(const char* p, const char* e) {
#if defined(__SSE2__)
    for (; e - p >= 16; p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed: 0x80 and up are below 0x20 as well; tab and line feed are
        // the controls taken.
        const __m128i control =
            _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
                             _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)));
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(control, _mm_cmpeq_epi8(b, _mm_set1_epi8('<'))),
            _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('&')), _mm_cmpeq_epi8(b, _mm_set1_epi8(']'))));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0)
            return p + __builtin_ctz(mask);
    }
#endif
    for (; p < e; ++p)
        if ((kPlainBytes.of[static_cast<unsigned char>(*p)] & kDataByte) == 0)
            return p;
    return e;
}

// A name at p (advanced past it), or an empty view when there is none or it
// goes on with a character the plain reader does not take (":", say).
std::string_view readName(const char*& p, const char* e) {
    const char* b = p;
    if (p == e || !nameStart(*p))
        return {};
    while (p < e && nameChar(*p))
        ++p;
    if (p < e && !plainSpace(*p) && *p != '>' && *p != '/' && *p != '=')
        return {};
    return std::string_view(b, static_cast<size_t>(p - b));
}

// The end of the letters and "-" at p: of the name there when it is one
// of the format's attribute names, which are made of nothing else. Sixteen
// bytes at a time while the text holds them.
inline const char* formatNameEnd(const char* p, const char* e) {
#if defined(__SSE2__)
    if (e - p >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i part = _mm_or_si128(
            _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(b, _mm_set1_epi8('z' + 1))),
            _mm_cmpeq_epi8(b, _mm_set1_epi8('-')));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(part)) & 0xFFFFu;
        // Sixteen such bytes are no name of the format (a longer name is
        // none either: its end does not matter).
        return other != 0 ? p + __builtin_ctz(other) : p + 16;
    }
#endif
    while (p < e && ((*p >= 'a' && *p <= 'z') || *p == '-'))
        ++p;
    return p;
}

const char* elementLiteral(std::string_view name) {
    if (name == kElementName)
        return kElementName;
    if (name == kHeaderName)
        return kHeaderName;
    if (name == kRootName)
        return kRootName;
    return nullptr;
}

// Hands the character data in [b, e) to the handler, the predefined
// entities replaced; false at any other reference or at "]]>".
bool plainCharacters(SaxState& s, const char* b, const char* e) {
    while (b < e) {
        const char* amp = static_cast<const char*>(std::memchr(b, '&', static_cast<size_t>(e - b)));
        const char* run = amp != nullptr ? amp : e;
        for (const char* q = static_cast<const char*>(std::memchr(b, ']', static_cast<size_t>(run - b)));
             q != nullptr; q = static_cast<const char*>(std::memchr(q + 1, ']', static_cast<size_t>(run - q - 1))))
            if (run - q >= 3 && q[1] == ']' && q[2] == '>')
                return false;
        if (run > b)
            onCharacters(&s, reinterpret_cast<const xmlChar*>(b), static_cast<int>(run - b));
        if (amp == nullptr)
            return true;
        static const struct {
            const char* ref;
            size_t size;
            const char* ch;
        } kEntities[] = {{"&amp;", 5, "&"}, {"&lt;", 4, "<"}, {"&gt;", 4, ">"}, {"&quot;", 6, "\""}, {"&apos;", 6, "'"}};
        bool known = false;
        for (const auto& entity : kEntities)
            if (static_cast<size_t>(e - amp) >= entity.size && std::memcmp(amp, entity.ref, entity.size) == 0) {
                onCharacters(&s, reinterpret_cast<const xmlChar*>(entity.ch), 1);
                b = amp + entity.size;
                known = true;
                break;
            }
        if (!known)
            return false;
    }
    return true;
}

// Reads the text into s as libxml2's parse would; false when the plain
// reader gave up (s is then to be thrown away). Names, blanks and markup are
// checked by the grammar below; attribute values and character data by
// kPlainBytes and plainByte.
bool readPlain(const char* text, size_t size, const QXLMessageLimits& lim, SaxState& s) {
    if (lim.maxNames < kPlainNames || lim.maxAttributes < 1)
        return false;
    Builder& b = s.b;
    const char* p = text;
    const char* const e = text + size;
    const size_t declaration = sizeof kDeclaration - 1;
    if (size >= declaration && std::memcmp(p, kDeclaration, declaration) == 0)
        p += declaration;
    skipPlainSpace(p, e);
    std::vector<const char*> open;
    open.reserve(16);
    const int maxAttrs = std::min(lim.maxAttributes, static_cast<int>(kAttrCount));
    const xmlChar* attrs[5 * kAttrCount];
    for (;;) {
        if (p == e || *p != '<')
            return false;
        ++p;
        if (p < e && *p == '/') {
            ++p;
            // "</e>", the end of most elements, is told at once.
            if (e - p >= 2 && p[0] == 'e' && p[1] == '>' && !open.empty() && open.back() == kElementName) {
                p += 2;
            } else {
                const std::string_view name = readName(p, e);
                if (name.empty() || open.empty() || name != open.back())
                    return false;
                skipPlainSpace(p, e);
                if (p == e || *p != '>')
                    return false;
                ++p;
            }
            onEnd(&s, reinterpret_cast<const xmlChar*>(open.back()), nullptr, nullptr);
            open.pop_back();
        } else {
            const char* tag = nullptr;
            // "<e" and a blank, ">" or "/", the start of most elements, is told at once.
            if (e - p >= 2 && p[0] == 'e' && (plainSpace(p[1]) || p[1] == '>' || p[1] == '/')) {
                tag = kElementName;
                ++p;
            } else {
                tag = elementLiteral(readName(p, e));
            }
            if (tag == nullptr || open.size() >= kPlainDepth)
                return false;
            int n = 0;
            unsigned seen = 0;  // one bit per attribute of the format read on the tag
            bool closed = false;
            for (;;) {
                const char* before = p;
                skipPlainSpace(p, e);
                if (p == e)
                    return false;
                if (*p == '>') {
                    ++p;
                    break;
                }
                if (*p == '/') {
                    if (e - p < 2 || p[1] != '>')
                        return false;
                    p += 2;
                    closed = true;
                    break;
                }
                if (p == before || n == maxAttrs)
                    return false;
                // The name: one of the format's (one going on with another
                // name character is none, and meets no "=" below).
                const char* nameBegin = p;
                p = formatNameEnd(p, e);
                const size_t nameSize = static_cast<size_t>(p - nameBegin);
                const Attr kind = attrKind(nameBegin, nameSize);
                if (kind == Attr::Unknown)
                    return false;
                const unsigned bit = 1u << static_cast<unsigned>(kind);
                if ((seen & bit) != 0)
                    return false;
                seen |= bit;
                // '="', as the writer puts it, or blanks around the "=".
                if (e - p >= 2 && p[0] == '=' && (p[1] == '"' || p[1] == '\'')) {
                    ++p;
                } else {
                    skipPlainSpace(p, e);
                    if (p == e || *p != '=')
                        return false;
                    ++p;
                    skipPlainSpace(p, e);
                    if (p == e || (*p != '"' && *p != '\''))
                        return false;
                }
                const char quote = *p++;
                const char* vb = p;
                p = plainValueEnd(p, e, quote);
                if (p == e || *p != quote)
                    return false;
                const char* name = kAttrNames[static_cast<size_t>(kind)].data();
                const xmlChar** a = attrs + 5 * n++;
                a[0] = reinterpret_cast<const xmlChar*>(name);
                a[1] = reinterpret_cast<const xmlChar*>(name + nameSize);
                a[2] = nullptr;
                a[3] = reinterpret_cast<const xmlChar*>(vb);
                a[4] = reinterpret_cast<const xmlChar*>(p);
                ++p;
            }
            onStart(&s, reinterpret_cast<const xmlChar*>(tag), nullptr, nullptr, 0, nullptr, n, 0, attrs);
            if (closed)
                onEnd(&s, reinterpret_cast<const xmlChar*>(tag), nullptr, nullptr);
            else
                open.push_back(tag);
        }
        if (!b.error.empty())
            return false;
        if (open.empty())
            break;
        const char* lt = plainDataEnd(p, e);
        if (lt != e && *lt == '<') {
            // A run the handler takes as it stands. Before an end tag it is
            // the value of an element that takes text (the whole of it: the
            // element ends next), given to the element at once when no text
            // came before it; before a start tag it is layout, which the
            // start drops, or the plain reader gives up there.
            if (lt > p && e - lt >= 2 && lt[1] == '/' && !b.inHeader && b.takesText()) {
                if (b.text.empty()) {
                    b.current->hasValue = true;
                    setText(b.current->value, p, static_cast<size_t>(lt - p));
                } else {
                    onCharacters(&s, reinterpret_cast<const xmlChar*>(p), static_cast<int>(lt - p));
                }
            }
        } else {
            // A run that holds a reference, "]", or a byte the plain
            // reader may not take.
            lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(e - p)));
            if (lt == nullptr || !plainBytes(p, lt) || !plainCharacters(s, p, lt) || !b.error.empty())
                return false;
        }
        p = lt;
    }
    skipPlainSpace(p, e);
    return p == e && b.error.empty() && b.sawRoot && b.depth == 0;
}

std::once_flag g_xmlInit;

// A parser context of the thread, kept between reads: making one (its name
// dictionary, its stacks, its handler) is a good part of reading a short
// request. It is kept only after a read that succeeded, reset at once (no
// input, no document, no error, no line count left in it), and only while its
// name dictionary is small; any refused text, whatever the reason, drops the
// context, so the next read starts from a new one.
const int kMaxKeptNames = 128;

struct KeptParser {
    xmlParserCtxtPtr ctxt = nullptr;
    ~KeptParser() {
        if (ctxt != nullptr)
            xmlFreeParserCtxt(ctxt);
        ctxt = nullptr;
    }
};

thread_local KeptParser t_parser;

// The thread's kept context (it leaves the keeping: a read inside a handler
// would make its own), or a new one; null when none could be made.
xmlParserCtxtPtr takeParser() {
    xmlParserCtxtPtr ctxt = t_parser.ctxt;
    t_parser.ctxt = nullptr;
    return ctxt != nullptr ? ctxt : xmlNewParserCtxt();
}

// Keeps the context of a read that succeeded, or frees it.
void returnParser(xmlParserCtxtPtr ctxt, bool succeeded) {
    if (succeeded && t_parser.ctxt == nullptr && ctxt->dict != nullptr && xmlDictSize(ctxt->dict) <= kMaxKeptNames) {
        xmlCtxtReset(ctxt);
        ctxt->userData = nullptr;
        ctxt->_private = nullptr;
        t_parser.ctxt = ctxt;
        return;
    }
    xmlFreeParserCtxt(ctxt);
}

}  // namespace

namespace {
// Says, in front of the error text, that writing a message failed.
void failWrite() {
    const std::string why = getErrorMessage();
    setErrorMessage("Can't write a message: %s", why.c_str());
}

// Writes the whole text of a message with the given parts into out; false
// with the error text when it can't.
bool writeWhole(TextOut& out, const std::string& id, const std::string& subscription, int flags,
                const Internal::QXLElement& top, const std::map<std::string, std::string>& headers) {
    if (!Internal::checkXmlText(id, "a message id") || !Internal::checkXmlText(subscription, "a subscription name")) {
        failWrite();
        return false;
    }
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    writeTopStart(out, id, subscription, flags);
    if (!writeElement(out, top, 0, &headers)) {
        failWrite();
        return false;
    }
    return true;
}
}  // namespace

bool Internal::writeMessageText(const QXLMessage& message, std::string& text) {
    TextOut out;
    if (!writeWhole(out, message.m_id, message.m_subscription, message.m_flags, *message.m_top, message.m_headers)) {
        text.clear();
        return false;
    }
    out.done(text);
    return true;
}

bool Internal::writeMessageBuffer(const QXLMessage& message, char*& data, size_t& size) {
    data = nullptr;
    size = 0;
    TextOut out;
    if (!writeWhole(out, message.m_id, message.m_subscription, message.m_flags, *message.m_top, message.m_headers))
        return false;
    data = out.release(size);
    return true;
}

struct Internal::QXLElementTextWriter::State {
    TextOut out;
    int depth = 0;         // of the element written last
    bool opened = false;   // its start tag waits for its end: children, or none
    bool failed = false;
};

Internal::QXLElementTextWriter::QXLElementTextWriter() : m_state(new State) {}

Internal::QXLElementTextWriter::~QXLElementTextWriter() = default;

bool Internal::QXLElementTextWriter::begin(const std::string& id) {
    // Refused with the error text QXLMessage::setID gives such an id.
    if (!Internal::checkXmlText(id, "a message id")) {
        m_state->failed = true;
        return false;
    }
    if (!writeWhole(m_state->out, id, std::string(), 0, Internal::QXLElement(), {})) {
        m_state->failed = true;
        return false;
    }
    // writeWhole ended the top element, which has no children yet: it opens
    // again ("/>\n" taken back) for the children to come.
    m_state->out.truncate(m_state->out.size() - 3);
    m_state->opened = true;
    return true;
}

bool Internal::QXLElementTextWriter::startChild(const char* name) {
    State& s = *m_state;
    if (s.opened)
        s.out += ">\n";
    s.opened = false;
    writeStartTag(s.out, 0, ++s.depth);
    if (putNameAttr(s.out, " name=\"", std::string(name), "an element name"))
        return true;
    failWrite();
    s.failed = true;
    return false;
}

void Internal::QXLElementTextWriter::value(const char* name, const std::string& value) {
    if (m_state->failed || !startChild(name))
        return;
    writeLeafValue(m_state->out, value, false);
    --m_state->depth;
}

void Internal::QXLElementTextWriter::open(const char* name) {
    if (!m_state->failed && startChild(name))
        m_state->opened = true;
}

void Internal::QXLElementTextWriter::close() {
    State& s = *m_state;
    if (s.failed)
        return;
    if (s.opened) {
        s.out += "/>\n";
    } else {
        s.out.appendSpaces(static_cast<size_t>(s.depth) * 2);
        writeEndTag(s.out, s.depth == 0);
    }
    s.opened = false;
    --s.depth;
}

char* Internal::QXLElementTextWriter::release(size_t& size) {
    size = 0;
    if (m_state->failed)
        return nullptr;
    while (m_state->depth >= 0)
        close();
    return m_state->out.release(size);
}

char* QXLMessage::save(int flags, const char* encoding, int level) const {
    (void)flags;
    (void)level;
    if (encoding != nullptr && *encoding != '\0' && strcasecmp(encoding, "UTF-8") != 0 &&
        strcasecmp(encoding, "UTF8") != 0) {
        setErrorMessage("Message text encoding \"%s\" is not supported (only UTF-8)", shownText(encoding).c_str());
        return nullptr;
    }
    std::string out;
    if (!Internal::writeMessageText(*this, out))
        return nullptr;
    char* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text == nullptr) {
        setErrorMessage("Out of memory writing a message");
        return nullptr;
    }
    std::memcpy(text, out.data(), out.size());
    text[out.size()] = '\0';
    return text;
}

int QXLMessage::setID(const std::string& id) {
    if (!Internal::checkXmlText(id, "a message id"))
        return -1;
    m_id = id;
    return 0;
}

int QXLMessage::setSubscriptionName(const std::string& name) {
    if (!Internal::checkXmlText(name, "a subscription name"))
        return -1;
    m_subscription = name;
    return 0;
}

int QXLMessage::setHeader(const std::string& name, const std::string& value) {
    if (name.empty()) {
        setErrorMessage("Can't use an empty text as a header name");
        return -1;
    }
    if (!Internal::checkXmlText(name, "a header name"))
        return -1;
    m_headers[name] = value;
    return 0;
}

int QXLMessage::loadText(const char* text, size_t size, int flags) {
    (void)flags;
    const QXLMessageLimits lim = limits();
    if (text == nullptr || size == 0) {
        setErrorMessage("Can't read a message from an empty text");
        return -1;
    }
    if (size > lim.maxTextSize || size > static_cast<size_t>(INT32_MAX)) {
        setErrorMessage("Can't read a message: the text has %zu bytes, more than the limit of %zu", size,
                        lim.maxTextSize);
        return -1;
    }
    // What a read that succeeded gives the message.
    const auto adoptRead = [this](Builder& b) {
        adoptTop(b.top.release());
        m_flags = b.flags;
        m_id = b.msgId;
        m_subscription = b.subscription;
        m_headers.swap(b.headers);
    };
    {
        SaxState plain;
        plain.b.maxDepth = lim.maxDepth;
        plain.b.plain = true;
        if (readPlain(text, size, lim, plain)) {
            adoptRead(plain.b);
            return 0;
        }
    }
    std::string why;
    if (!markupWithinBounds(text, size, lim, why)) {
        setErrorMessage("Can't read a message: %s", why.c_str());
        return -1;
    }
    std::call_once(g_xmlInit, [] { xmlInitParser(); });

    SaxState state;
    state.b.maxDepth = lim.maxDepth;

    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof(sax));
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = onStart;
    sax.endElementNs = onEnd;
    sax.characters = onCharacters;
    sax.ignorableWhitespace = onCharacters;
    sax.cdataBlock = onCharacters;
    sax.internalSubset = onInternalSubset;
    sax.externalSubset = onInternalSubset;
    sax.entityDecl = onEntityDecl;
    sax.getEntity = onGetEntity;
    sax.getParameterEntity = onGetEntity;
    sax.resolveEntity = onResolveEntity;
    sax.serror = onStructuredError;
    sax.error = onGenericError;
    sax.warning = onGenericError;
    sax.fatalError = onGenericError;

    xmlParserCtxtPtr ctxt = takeParser();
    xmlParserInputBufferPtr input =
        ctxt != nullptr ? xmlParserInputBufferCreateMem(text, static_cast<int>(size), XML_CHAR_ENCODING_NONE) : nullptr;
    // The parser asks its input for more whenever fewer than 250 bytes are
    // left after its place, which for a short text (most requests) is at
    // every step. Blanks are allowed after the top element, so a text in an
    // encoding where "<" is one byte gets 256 of them after its end: the same
    // document, read without those asks. (Blanks cannot end a construct the
    // text leaves open, so a text cut short is still refused.)
    static const char kBlanks[] = "                                                                "
                                  "                                                                "
                                  "                                                                "
                                  "                                                                ";
    if (input != nullptr && size >= 2 && text[0] == '<' && text[1] != '\0' &&
        xmlParserInputBufferPush(input, static_cast<int>(sizeof kBlanks - 1), kBlanks) < 0) {
        xmlFreeParserInputBuffer(input);
        input = nullptr;
    }
    xmlParserInputPtr stream = input != nullptr ? xmlNewIOInputStream(ctxt, input, XML_CHAR_ENCODING_NONE) : nullptr;
    if (stream == nullptr) {
        if (input != nullptr)
            xmlFreeParserInputBuffer(input);
        if (ctxt != nullptr)
            xmlFreeParserCtxt(ctxt);
        setErrorMessage("Can't read a message: the XML parser could not start");
        return -1;
    }
    inputPush(ctxt, stream);
    std::memcpy(ctxt->sax, &sax, sizeof(sax));
    ctxt->userData = &state;
    ctxt->_private = &state;
    state.b.ctxt = ctxt;
    // No network, no DTD loading, no entity substitution, no default attributes.
    // libxml2 caps an attribute value at 10,000,000 bytes unless told otherwise,
    // and the writer puts header values and the values of elements with
    // children in attributes: the parser's own caps are lifted, and the
    // limits of this reader (text size, depth, attributes, names) bound it.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_HUGE);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;

    xmlParseDocument(ctxt);
    const bool wellFormed = ctxt->wellFormed != 0;

    Builder& b = state.b;
    if (b.error.empty() && !wellFormed)
        b.error = "the text is not well-formed XML";
    if (b.error.empty() && (!b.sawRoot || b.depth != 0))
        b.error = "the text ends before the message does";
    returnParser(ctxt, b.error.empty() && ctxt->errNo == XML_ERR_OK);
    if (!b.error.empty()) {
        setErrorMessage("Can't read a message: %s", b.error.c_str());
        return -1;
    }
    adoptRead(b);
    return 0;
}

}  // namespace QXL
