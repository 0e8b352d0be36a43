/*
 * Gathers helpers for printf-style formatting, exact decimal parsing and printing, dotted IPv4
 * parsing, cutting and escaping text for messages, whole-file reading and writing, folder
 * creation, temporary names, a loose IPv6 test, four-part version numbers and unique names. File
 * helpers return -1 on failure after setting an error message that includes strerror of errno.
 * Cuts go through wholeCharacters so that a UTF-8 character is not split, and escapeControls uses
 * utf8Decode so that valid non-ASCII characters are kept.
 */
#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include "QXLRandom.h"
#include "QXLUtf8.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace QXL {

std::string formatText(const char* format, va_list args)
{
    // Most texts fit the stack buffer and are formatted once; a longer one
    // is formatted again into a string of its length.
    char small[256];
    va_list copy;
    // Each vsnprintf pass needs its own va_list copy, since a va_list can be walked only once, and
    // the caller's args stays unused.
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A negative result is an encoding error and zero is an empty text; both give an empty string.
    if (length <= 0)
        return std::string();
    // For example, a 300-byte result gives length 300, which is not below 256, so the text is
    // formatted again into a 300-byte string. The size + 1 lets vsnprintf put its terminator in
    // the string's own trailing null.
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length), '\0');
    va_copy(copy, args);
    std::vsnprintf(&text[0], text.size() + 1, format, copy);
    va_end(copy);
    return text;
}

namespace {

template <class T>
std::string numberToStr(T value) {
    // 32 bytes hold any 64-bit integer with its sign. to_chars writes no terminator, so r.ptr
    // marks the end.
    char buffer[32];
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// The whole text must be one decimal number of type T (see the header).
template <class T>
bool parseNumber(const std::string& text, T& out) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin == end) return false;
    T value{};
    // from_chars takes no leading whitespace or '+'. A text like "12x" stops early, so ptr != end
    // rejects it, and an out-of-range value sets ec. out is assigned only on success.
    std::from_chars_result r = std::from_chars(begin, end, value, 10);
    if (r.ec != std::errc() || r.ptr != end) return false;
    out = value;
    return true;
}

template <class T>
T parseOrZero(const std::string& text) {
    T value = 0;
    // A parse failure and the text "0" both give 0; the bool overloads tell them apart.
    return parseNumber(text, value) ? value : 0;
}

// Sets the error text "<what> '<path>': <reason>" and keeps errno as it was.
void fileError(const char* what, const std::string& path) {
    // errno is saved because setErrorMessage may change it, and is restored so that callers can
    // still test it.
    int saved = errno;
    setErrorMessage("%s '%s': %s", what, path.c_str(), std::strerror(saved));
    errno = saved;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string intToStr(int value) { return numberToStr(value); }
std::string longToStr(long value) { return numberToStr(value); }
std::string longlongToStr(long long value) { return numberToStr(value); }
std::string ulongToStr(unsigned long value) { return numberToStr(value); }

bool strToInt(const std::string& text, int& out) { return parseNumber(text, out); }
int strToInt(const std::string& text) { return parseOrZero<int>(text); }
bool strToLonglong(const std::string& text, long long& out) { return parseNumber(text, out); }
long long strToLonglong(const std::string& text) { return parseOrZero<long long>(text); }
bool strToUlong(const std::string& text, unsigned long& out) { return parseNumber(text, out); }
unsigned long strToUlong(const std::string& text) { return parseOrZero<unsigned long>(text); }

bool strToIp(const std::string& text, unsigned int& out) {
    unsigned int address = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        size_t start = pos;
        while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
        size_t digits = pos - start;
        // The scan stops after four digits, so a long digit run is rejected as more than three
        // digits without overflowing value.
        if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return false;
        unsigned int value = 0;
        for (size_t i = start; i < pos; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 255) return false;
        address = (address << 8) | value;
    }
    if (pos != text.size()) return false;
    out = address;
    return true;
}

unsigned int strToIp(const std::string& text) {
    unsigned int address = 0;
    return strToIp(text, address) ? address : 0;
}

// Changes only ASCII A to Z; all other bytes, including UTF-8 sequences, are copied unchanged.
std::string toLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

namespace {

void putHex(std::string& out, const char* prefix, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    out += prefix;
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

}  // namespace

namespace {

// n, or less so that text is not cut inside a UTF-8 character.
size_t wholeCharacters(const std::string& text, size_t n) {
    if (n >= text.size())
        return text.size();
    size_t cut = n;
    // Back over continuation bytes (10xxxxxx) to the character's first byte.
    while (cut > 0 && n - cut < 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // At most three continuation bytes are stepped over. If a fourth is found, the text is not
    // valid UTF-8 there and the cut stays at n. For example, "aé" (61 C3 A9) with n = 2 sees A9, a
    // continuation byte, and steps back to 1, so the half character is dropped.
    return n - cut < 4 ? cut : n;
}

}  // namespace

size_t shownLength(const std::string& text) { return wholeCharacters(text, kShownBytes); }

std::string shownText(const std::string& text) {
    const size_t shown = shownLength(text);
    // "..." is added only when something was cut.
    return shown < text.size() ? text.substr(0, shown) + "..." : text;
}

std::string quoted(const std::string& text) { return "'" + shownText(text) + "'"; }

std::string invalidText(const std::string& name, const std::string& text) {
    return name + " is invalid: " + quoted(text);
}

void boundMessageText(std::string& text) {
    if (text.size() <= kMaxMessageText)
        return;
    // Cutting to kMaxMessageText - 3 leaves room for "...", so the result is at most
    // kMaxMessageText bytes.
    text.resize(wholeCharacters(text, kMaxMessageText - 3));
    text += "...";
}

std::string escapeControls(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const e = p + text.size();
    const unsigned char* q = p;
    // Fast path: a text of printable ASCII alone is returned as it is, without building a copy.
    while (q < e && *q >= 0x20 && *q < 0x7F)
        ++q;
    if (q == e)
        return text;  // plain printable ASCII, the usual case
    // The printable prefix is copied unchanged, and escaping starts at the first other byte.
    std::string out(text.data(), static_cast<size_t>(q - p));
    out.reserve(text.size() + 16);
    for (p = q; p < e;) {
        const unsigned c = *p;
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++p;
        } else if (c == '\n') {
            out += "\\n";
            ++p;
        } else if (c == '\r') {
            out += "\\r";
            ++p;
        } else if (c == '\t') {
            out += "\\t";
            ++p;
        } else if (c < 0x80) {
            putHex(out, "\\x", c);
            ++p;
        } else {
            unsigned cp = 0;
            const size_t n = Internal::utf8Decode(p, e, cp);
            // A byte that starts no valid character is escaped on its own, and scanning resumes at
            // the next byte.
            if (n == 0) {
                putHex(out, "\\x", c);
                ++p;
            } else if (cp < 0xA0) {
                putHex(out, "\\u00", cp);
                p += 2;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
        }
    }
    return out;
}

int file2str(const std::string& path, std::string& content, bool append) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        fileError("Can't open file", path);
        return -1;
    }
    std::string data;
    // The file is read in 64 KiB chunks until fread returns 0, at end of file or on error.
    std::vector<char> buffer(64 * 1024);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) data.append(buffer.data(), n);
    bool failed = std::ferror(file) != 0;
    // errno is saved before fclose, which may change it.
    int saved = errno;
    std::fclose(file);
    if (failed) {
        errno = saved;
        fileError("Can't read file", path);
        return -1;
    }
    // On failure the function returns earlier, so content is touched only after the whole file was
    // read.
    if (append)
        content += data;
    else
        content.swap(data);
    return 0;
}

int str2file(const std::string& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        fileError("Can't create file", path);
        return -1;
    }
    bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    int saved = errno;
    // fclose flushes; a full disk may show only here.
    if (std::fclose(file) != 0 && written) {
        saved = errno;
        written = false;
    }
    if (!written) {
        errno = saved;
        fileError("Can't write file", path);
        return -1;
    }
    return 0;
}

int removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        fileError("Can't remove file", path);
        return -1;
    }
    return 0;
}

int mkDeepDir(const std::string& path, mode_t mode, bool isFilePath) {
    std::string folder = path;
    // For a file path, only its folder is created: "/var/x/file.txt" gives "/var/x", and
    // "file.txt", which has no slash, needs nothing.
    if (isFilePath) {
        size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos) return 0;  // a file in the current folder
        folder.erase(slash);
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // An empty path or the root folder needs nothing created.
    if (folder.empty() || folder == "/") return 0;

    // Create each missing level from the top down; a level made meanwhile by
    // another thread or process (EEXIST) is fine when it is a folder.
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts past the first character, so "/a/b" yields "/a" then "/a/b", and "a/b"
        // yields "a" then "a/b". Once pos is npos, substr gives the whole path and the loop ends
        // after it.
        pos = folder.find('/', pos + 1);
        std::string level = folder.substr(0, pos);
        // A doubled slash yields a level ending in '/', which names the same folder as the level
        // before and is skipped.
        if (level.empty() || level.back() == '/') continue;  // "//" in the path
        if (::mkdir(level.c_str(), mode) != 0) {
            int error = errno;
            if (isDirectory(level)) continue;
            // If something that is not a folder exists at that level, the EEXIST from mkdir is
            // reported as ENOTDIR.
            errno = error == EEXIST ? ENOTDIR : error;
            fileError("Can't create folder", level);
            return -1;
        }
    }
    return 0;
}

int TemporaryFile::generateTmpName(std::string& path, const std::string& folder) {
    if (folder.empty()) {
        setErrorMessage("Can't make a temporary name: no folder given");
        return -1;
    }
    if (!isDirectory(folder)) {
        fileError("Can't make a temporary name in", folder);
        return -1;
    }
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string prefix = folder;
    // folder is known to be non-empty here, so back() is valid.
    if (prefix.back() != '/') prefix += '/';
    prefix += "tmp";
    // A clash of twelve random characters is as good as impossible; a few tries
    // cover the case anyway.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[12];
        if (!detail::randomBytes(random, sizeof random)) {
            fileError("Can't make a temporary name in", folder);
            return -1;
        }
        std::string candidate = prefix;
        // Each random byte maps to one of the 36 characters, giving tmp followed by 12 characters.
        for (unsigned char r : random) candidate += alphabet[r % 36];
        struct stat st;
        // A name is accepted only when lstat reports ENOENT; lstat counts even a dangling symbolic
        // link as taken. No file is created here.
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
            path.swap(candidate);
            return 0;
        }
    }
    setErrorMessage("Can't make a temporary name in '%s'", folder.c_str());
    return -1;
}

bool QXLIPv6::isResembling(const std::string& text) {
    size_t end = text.find('%');
    if (end == 0 || end + 1 == text.size()) return false;  // no address, or an empty zone
    if (end == std::string::npos) end = text.size();
    int colons = 0;
    // Only the characters used and the colon count are checked; a text that passes may still not
    // be a valid address.
    for (size_t i = 0; i < end; ++i) {
        char c = text[i];
        if (c == ':')
            ++colons;
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.'))
            return false;
    }
    return colons >= 2;
}

namespace Version {
namespace Format {

MMBR::MMBR(const std::string& text) : m_value(0, 0, 0, 0) { fromString(text); }

bool MMBR::fromString(const std::string& text) {
    uint32_t parts[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int i = 0;; ++i) {
        // A fifth dotted part fails.
        if (i == 4) return false;  // a fifth part
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned long value = 0;
        // An empty part, as in "1..2" or a trailing dot, fails in strToUlong. The upper limit
        // matters where unsigned long is wider than 32 bits.
        if (!strToUlong(part, value) || value > 0xFFFFFFFFul) return false;
        parts[i] = static_cast<uint32_t>(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Missing parts stay 0, so "1.2" gives (1,2,0,0). On any failure the function returns earlier
    // and m_value keeps its old value.
    m_value = std::make_tuple(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

std::string MMBR::toString() const {
    return ulongToStr(getMajor()) + "." + ulongToStr(getMinor()) + "." + ulongToStr(getBuild()) + "." +
           ulongToStr(getRevision());
}

}  // namespace Format
}  // namespace Version

// A free name is kept as it is. Otherwise numbering starts at 2: with "Disk" and "Disk (2)" taken,
// name becomes "Disk (3)".
void makeUniqueName(std::string& name, const std::set<std::string>& taken)
{
    if (taken.count(name) == 0)
        return;
    for (unsigned long n = 2;; ++n) {
        std::string candidate = name + " (" + ulongToStr(n) + ")";
        if (taken.count(candidate) == 0) {
            name = candidate;
            return;
        }
    }
}

}  // namespace QXL
