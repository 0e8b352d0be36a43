// Text, number, file and small value utilities of the framework.
//
// Numbers are decimal. Each parser comes in two forms:
//  - `bool strToX(text, out)`: true when the whole text is one number that fits
//    the type; otherwise false and `out` is left as it was;
//  - `X strToX(text)`: the number, or 0 for such a text.
// A number is an optional "-" (signed types only) followed by decimal digits;
// an empty text, white space, a "+", trailing characters and values out of
// range are all refused.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>

namespace QXL {

// The text that vsnprintf makes of format and args (args is left unused up, so
// the caller still ends it with va_end); empty when nothing can be formatted.
std::string formatText(const char* format, va_list args);

std::string intToStr(int value);
std::string longToStr(long value);
std::string longlongToStr(long long value);
std::string ulongToStr(unsigned long value);

bool strToInt(const std::string& text, int& out);
int strToInt(const std::string& text);
bool strToLonglong(const std::string& text, long long& out);
long long strToLonglong(const std::string& text);
bool strToUlong(const std::string& text, unsigned long& out);
unsigned long strToUlong(const std::string& text);

// An IPv4 address in dotted-decimal text ("192.168.0.1") as a 32-bit number in
// host byte order (0xC0A80001). Exactly four decimal parts of 0 to 255 without
// leading zeros; anything else (a host name included) is refused: false, or 0.
bool strToIp(const std::string& text, unsigned int& out);
unsigned int strToIp(const std::string& text);

// Values from outside (a request, a peer, a file) that an error text or a log
// line quotes are cut to their first kShownBytes bytes: shownLength(text) is
// how many bytes of text are quoted (never the middle of a UTF-8 character),
// shownText(text) those bytes, followed by "..." when text is longer. Every
// quote of such a value goes through them: quoted(text) is shownText(text)
// between single quotes, invalidText(name, text) the answer "<name> is
// invalid: '<shown text>'". Callers pass the value as it came.
constexpr size_t kShownBytes = 64;
size_t shownLength(const std::string& text);
std::string shownText(const std::string& text);
std::string quoted(const std::string& text);
std::string invalidText(const std::string& name, const std::string& text);

// The most bytes of one error text (setErrorMessage, an operator's error
// answer) or of one log line's text. A longer one keeps its first bytes and
// ends in "..." (boundMessageText), so a value some caller quoted whole still
// cannot make an answer or a log line grow with it.
constexpr size_t kMaxMessageText = 4096;
void boundMessageText(std::string& text);

// ASCII letters to lower case; other bytes are kept.
std::string toLower(const std::string& text);

// The text with every control character written as an escape, for a log line
// or a terminal: line feed, carriage return and tab as \n, \r and \t, the other
// C0 characters and DEL as \xHH, the C1 characters (U+0080 to U+009F) as \u00HH,
// and each byte that is not part of valid UTF-8 as \xHH. Everything else,
// other characters of any script included, is kept.
std::string escapeControls(const std::string& text);

// Files. Each returns 0 on success; on failure -1, with errno as the system
// left it and the framework's error text naming the path and the reason.

// Reads the whole file into `content` (replacing it, or appended to it when
// `append` is true). On failure `content` is left as it was.
int file2str(const std::string& path, std::string& content, bool append = false);
// Creates or truncates the file and writes `content`. Fails when the folder of
// the file does not exist.
int str2file(const std::string& path, const std::string& content);
// Removes one file (not a folder). A missing file is a failure (ENOENT).
int removeFile(const std::string& path);
// Creates the folder `path` and its missing parents with `mode`; an existing
// folder is success. With `isFilePath` true, `path` names a file and only the
// folder that is to hold it is created.
int mkDeepDir(const std::string& path, mode_t mode = 0755, bool isFilePath = false);

class TemporaryFile {
public:
    // Sets `path` to a name that does not yet exist in the existing folder
    // `folder`: the folder, "/", "tmp" and twelve random letters and digits. Nothing
    // is created; the caller may add an extension. 0, or -1 with the error text
    // set (empty or missing folder, no random bytes).
    static int generateTmpName(std::string& path, const std::string& folder);
};

class QXLIPv6 {
public:
    // True when the text looks like an IPv6 address: at least two ":", and
    // otherwise only hex digits and "." (an embedded IPv4 part), optionally
    // followed by a zone ("%eth0"). No brackets: "[::1]" is not one.
    static bool isResembling(const std::string& text);
};

// Changes `name` into one that `taken` does not hold: the name itself when
// free, else the name followed by " (2)", " (3)" and so on, the first free one.
void makeUniqueName(std::string& name, const std::set<std::string>& taken);

namespace Version {
namespace Format {

// A four-part version: major, minor, build, revision; compared as a whole,
// major first.
class MMBR {
public:
    MMBR() : m_value(0, 0, 0, 0) {}
    MMBR(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision)
        : m_value(major, minor, build, revision) {}
    // From "M", "M.m", "M.m.b" or "M.m.b.r" (missing parts are 0); any other text
    // gives 0.0.0.0.
    explicit MMBR(const std::string& text);

    // As the text constructor, but says whether the text was a version; on
    // false the value is left as it was.
    bool fromString(const std::string& text);
    std::string toString() const;

    // (Not major()/minor(): those are macros of the C library.)
    uint32_t getMajor() const { return std::get<0>(m_value); }
    uint32_t getMinor() const { return std::get<1>(m_value); }
    uint32_t getBuild() const { return std::get<2>(m_value); }
    uint32_t getRevision() const { return std::get<3>(m_value); }

    friend bool operator==(const MMBR& a, const MMBR& b) { return a.m_value == b.m_value; }
    friend bool operator!=(const MMBR& a, const MMBR& b) { return a.m_value != b.m_value; }
    friend bool operator<(const MMBR& a, const MMBR& b) { return a.m_value < b.m_value; }
    friend bool operator>(const MMBR& a, const MMBR& b) { return b.m_value < a.m_value; }
    friend bool operator<=(const MMBR& a, const MMBR& b) { return !(b.m_value < a.m_value); }
    friend bool operator>=(const MMBR& a, const MMBR& b) { return !(a.m_value < b.m_value); }

private:
    std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> m_value;
};

}  // namespace Format
}  // namespace Version

// One row of a constant table from which a map is filled as a range:
//     static const QXL::scalarPair<std::map<int, std::string>> rows[] = {{1, "one"}, {2, "two"}};
//     std::map<int, std::string> names(std::begin(rows), std::end(rows));
// The key and value types of the row may differ from the map's (a C text for a
// std::string, say) as long as they convert.
template <class Map, class Key = typename Map::key_type, class Value = typename Map::mapped_type>
struct scalarPair {
    Key first;
    Value second;

    operator typename Map::value_type() const { return typename Map::value_type(first, second); }
};

namespace noncopyable_ {

// Base of classes whose objects must not be copied or assigned.
class noncopyable {
protected:
    noncopyable() {}
    ~noncopyable() {}

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace noncopyable_

}  // namespace QXL
