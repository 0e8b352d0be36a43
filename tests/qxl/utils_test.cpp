/*
 * Checks the helpers of QXLUtils: the text forms of integers; strict parsers for integers,
 * unsigned longs and dotted IPv4 addresses; escaping and bounding of texts for logs and error
 * messages; IPv6 resemblance and four-part versions; the scalarPair and noncopyable helpers; and
 * reading, writing and removing files, making deep folders and naming temporary files. Each parser
 * has a form with an output argument, which reports success and leaves the output alone on
 * failure, and a form that returns the value or 0. Each file test runs in a fresh folder that is
 * made for it and removed afterwards.
 */
#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>
#include "../support/test_dirs.h"

using namespace QXL;

// ---------------------------------------------------------------------------
// Numbers

TEST(Numbers, TextOfNumbers) {
    EXPECT_EQ("0", intToStr(0));
    // The minimum values are the ones whose magnitude exceeds the type's maximum by one, so they
    // test the sign handling at its edge.
    EXPECT_EQ("-2147483648", intToStr(INT_MIN));
    EXPECT_EQ("2147483647", intToStr(INT_MAX));
    EXPECT_EQ("-9223372036854775808", longlongToStr(LLONG_MIN));
    EXPECT_EQ(std::to_string(LONG_MAX), longToStr(LONG_MAX));
    EXPECT_EQ(std::to_string(ULONG_MAX), ulongToStr(ULONG_MAX));
}

namespace {

// One input text and its expected result as int; value is also the expected result as long long
// for the cases fitsLonglong accepts.
struct ParseCase {
    const char* text;
    bool isInt;  // parses as int
    long long value;
};

// Texts around the limits of int; checked for every parser with its own range.
const ParseCase kCases[] = {
    {"0", true, 0},
    {"42", true, 42},
    {"-42", true, -42},
    {"-0", true, 0},
    {"007", true, 7},
    {"2147483647", true, 2147483647},
    {"-2147483648", true, -2147483648LL},
    {"2147483648", false, 2147483648LL},     // over int, fine for long long
    {"-2147483649", false, -2147483649LL},
    {"9223372036854775807", false, LLONG_MAX},
    {"", false, 0},
    {"-", false, 0},
    {"+5", false, 0},
    {" 5", false, 0},
    {"5 ", false, 0},
    {"5\n", false, 0},
    {"12abc", false, 0},
    {"abc", false, 0},
    {"1.5", false, 0},
    {"0x10", false, 0},
    {"1e3", false, 0},
    {"--1", false, 0},
    {"9223372036854775808", false, 0},        // over long long too
    {"99999999999999999999999999", false, 0},
};

// These are the texts that parse as long long: every int case plus the three beyond int but within
// long long. For example, 2147483648 fails as int but parses as long long.
bool fitsLonglong(const ParseCase& c) {
    std::string t = c.text;
    return c.isInt || t == "2147483648" || t == "-2147483649" || t == "9223372036854775807";
}

}  // namespace

TEST(Numbers, StrToIntRefusesAllButOneWholeNumberInRange) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.text);
        // 12345 is a sentinel: a refused text must leave out unchanged, and the one-argument form
        // must return 0.
        int out = 12345;
        EXPECT_EQ(c.isInt, strToInt(c.text, out));
        EXPECT_EQ(c.isInt ? c.value : 12345, out);
        EXPECT_EQ(c.isInt ? c.value : 0, strToInt(c.text));
    }
}

TEST(Numbers, StrToLonglongRefusesAllButOneWholeNumberInRange) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.text);
        long long out = 12345;
        bool fits = fitsLonglong(c);
        EXPECT_EQ(fits, strToLonglong(c.text, out));
        EXPECT_EQ(fits ? c.value : 12345, out);
        EXPECT_EQ(fits ? c.value : 0, strToLonglong(c.text));
    }
}

// Unlike the signed parsers, this one refuses every sign, even in -0. The maximum parses only
// where unsigned long has 64 bits, and one more than that overflows.
TEST(Numbers, StrToUlongRefusesSignsAndOverflow) {
    const struct {
        const char* text;
        bool ok;
        unsigned long value;
    } cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"18446744073709551615", sizeof(unsigned long) == 8, ULONG_MAX},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"-0", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        {"1 ", false, 0},
        {"1x", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long out = 777;
        EXPECT_EQ(c.ok, strToUlong(c.text, out));
        EXPECT_EQ(c.ok ? c.value : 777ul, out);
        EXPECT_EQ(c.ok ? c.value : 0ul, strToUlong(c.text));
    }
}

TEST(Numbers, StrToIpReadsDottedDecimalOnly) {
    const struct {
        const char* text;
        bool ok;
        unsigned int value;
    } cases[] = {
        {"192.168.0.1", true, 0xC0A80001u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"127.0.0.1", true, 0x7F000001u},
        {"256.0.0.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"01.2.3.4", false, 0},   // a leading zero may mean octal elsewhere
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4x", false, 0},
        {"1.2.3.1000", false, 0},
        {"-1.2.3.4", false, 0},
        {"host.example", false, 0},
        {"::1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned int out = 99;
        EXPECT_EQ(c.ok, strToIp(c.text, out));
        EXPECT_EQ(c.ok ? c.value : 99u, out);
        EXPECT_EQ(c.value, strToIp(c.text));
    }
}

// ---------------------------------------------------------------------------
// Texts and small values

TEST(Text, ToLowerChangesAsciiLettersOnly) {
    EXPECT_EQ("image.dmg", toLower("Image.DMG"));
    EXPECT_EQ("", toLower(""));
    // Only the ASCII letters A to Z change; the two bytes of a UTF-8 letter pass through
    // unchanged.
    EXPECT_EQ("a1-_\xC3\x84z", toLower("A1-_\xC3\x84Z"));  // UTF-8 bytes kept
}

TEST(Text, EscapeControlsEscapesEveryControlCharacterAndKeepsTheRest) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text 123 ~", "plain text 123 ~"},
        {"", ""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\x07", "bell\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b" "2J", "\\u009b2J"},                       // C1 CSI as UTF-8
        {"\x9b" "2J", "\\x9b2J"},                               // a lone C1 byte: not UTF-8
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // kept
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                       // U+00A0 is no control
        {"cut \xe2\x82", "cut \\xe2\\x82"},                      // a truncated sequence
        {"over \xc0\x80", "over \\xc0\\x80"},                    // an overlong NUL
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, escapeControls(c.text)) << c.shown;
}

// A value quoted in an error text or a log line: its first 64 bytes, never
// the middle of a UTF-8 character, then "..."; a message text past 4096
// bytes keeps its start and ends in "...".
TEST(Text, QuotedValuesAndMessageTextsAreBounded) {
    const std::string euro = "\xe2\x82\xac";  // three bytes
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::string(64, 'a') + "..."},
        {std::string(1 << 20, 'a'), std::string(64, 'a') + "..."},
        // A character across byte 64 is left out whole.
        {std::string(62, 'a') + euro + "b", std::string(62, 'a') + "..."},
        {std::string(61, 'a') + euro + "b", std::string(61, 'a') + euro + "..."},
        {std::string(63, 'a') + euro, std::string(63, 'a') + "..."},
    };
    for (const auto& c : cases) {
        // With 62 letters, the three-byte euro would take bytes 62 to 64 and cross the 64-byte
        // bound, so it is dropped whole. With 61 letters it ends at byte 63 and is kept, and the
        // cut falls on the b.
        EXPECT_EQ(c.shown, shownText(c.text)) << c.text.size() << " bytes";
        EXPECT_LE(shownLength(c.text), kShownBytes);
    }

    // A text exactly kMaxMessageText bytes long is left as it is.
    std::string text(kMaxMessageText, 'm');
    boundMessageText(text);
    EXPECT_EQ(std::string(kMaxMessageText, 'm'), text);
    // This text is kMaxMessageText + 3 bytes long. Keeping kMaxMessageText - 3 bytes before the
    // "..." would split the euro, which starts at byte kMaxMessageText - 4, so the whole character
    // is dropped and the result is one byte under the bound.
    text = std::string(kMaxMessageText - 4, 'm') + euro + "tail";
    boundMessageText(text);
    EXPECT_EQ(std::string(kMaxMessageText - 4, 'm') + "...", text);
    EXPECT_LE(text.size(), kMaxMessageText);
}

// The compressed, full, zone-suffixed and IPv4-tailed forms are accepted. A host with a port,
// brackets, a % with nothing after or before it, and letters past f are refused.
TEST(Text, IPv6Resemblance) {
    const struct {
        const char* text;
        bool resembles;
    } cases[] = {
        {"::1", true},
        {"::", true},
        {"fe80::1%eth0", true},
        {"2001:DB8:0:0:8:800:200C:417A", true},
        {"::ffff:192.168.0.1", true},
        {"192.168.0.1", false},
        {"host:8080", false},
        {"[::1]", false},
        {"fe80::1%", false},
        {"%eth0", false},
        {"gg::1", false},
        {"host.example", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.resembles, QXLIPv6::isResembling(c.text)) << c.text;
}

// MMBR holds four numeric parts compared in order; a text may give one to four parts, and the
// parts it leaves out are 0.
TEST(Version, ReadsAndComparesFourParts) {
    using Version::Format::MMBR;
    EXPECT_LT(MMBR(6, 0, 0, 0), MMBR(6, 0, 0, 1));
    EXPECT_LT(MMBR(6, 0, 0, 1), MMBR(6, 1, 0, 0));
    // As numbers 9 is below 10, though as texts "9" sorts after "10".
    EXPECT_LT(MMBR(6, 9, 23835, 1111922), MMBR(6, 10, 0, 0));  // numbers, not texts
    EXPECT_GT(MMBR("6.9.23835.1111923"), MMBR(6, 9, 23835, 1111922));
    EXPECT_EQ(MMBR(7, 0, 0, 0), MMBR("7"));
    EXPECT_EQ(MMBR(7, 2, 0, 0), MMBR("7.2"));
    EXPECT_EQ("6.9.23835.1111922", MMBR("6.9.23835.1111922").toString());
    // A part may reach 4294967295, and 4294967296 is refused below, so each part fits in 32
    // unsigned bits.
    EXPECT_EQ(4294967295u, MMBR("4294967295.0.0.0").getMajor());

    for (const char* bad : {"", "6.", ".6", "6..1", "1.2.3.4.5", "6.x", "v6", "4294967296", "6.0 beta"}) {
        SCOPED_TRACE(bad);
        // A refused text constructs the default version, and fromString returns false and leaves
        // an existing value unchanged.
        EXPECT_EQ(MMBR(), MMBR(bad));
        MMBR kept(1, 2, 3, 4);
        EXPECT_FALSE(kept.fromString(bad));
        EXPECT_EQ(MMBR(1, 2, 3, 4), kept);
    }
}

TEST(ScalarPair, FillsAMapFromAConstantTable) {
    typedef std::map<int, std::string> Names;
    // Each row converts to the map's element type, so the map's range constructor reads the table
    // directly; row 0 shows that an empty name is stored as an empty string.
    static const scalarPair<Names, int, const char*> rows[] = {{2, "two"}, {1, "one"}, {0, ""}};
    Names names(std::begin(rows), std::end(rows));
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ("one", names[1]);
    EXPECT_EQ("two", names[2]);
    EXPECT_EQ("", names[0]);

    // With only the map type given, a row is still written as a key and a value in braces.
    static const scalarPair<Names> plain[] = {{5, "five"}};
    Names more(std::begin(plain), std::end(plain));
    EXPECT_EQ("five", more.at(5));
}

namespace {
class Owner : public noncopyable_::noncopyable {};
}  // namespace

// Deriving from noncopyable removes copy construction and copy assignment but keeps default
// construction.
TEST(Noncopyable, DerivedObjectsCanNeitherBeCopiedNorAssigned) {
    EXPECT_FALSE(std::is_copy_constructible<Owner>::value);
    EXPECT_FALSE(std::is_copy_assignable<Owner>::value);
    EXPECT_TRUE(std::is_default_constructible<Owner>::value);
}

// ---------------------------------------------------------------------------
// Files

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_root = qxptest::makeUniqueFolder(qxptest::programStateFolder(), "files-", &error);
        ASSERT_NE("", m_root) << error;
    }
    // Removes the whole per-test folder, along with anything a failing test left in it.
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::string path(const std::string& leaf) const { return m_root + "/" + leaf; }
    // Uses stat, which follows links, so a link to a folder also counts as a folder.
    static bool isDir(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string m_root;
};

}  // namespace

TEST_F(Files, WriteThenReadKeepsEveryByte) {
    // 21 bytes with an embedded NUL and a 0xff byte, so the round trip is checked for every byte,
    // not just for text up to the first zero.
    std::string data("line 1\nline 2\0binary\xff", 21);
    ASSERT_EQ(0, str2file(path("a.txt"), data));
    std::string read = "old";
    ASSERT_EQ(0, file2str(path("a.txt"), read));
    EXPECT_EQ(data, read);

    // Writing a shorter text replaces the whole file. Reading with the third argument true appends
    // to the output, which gives "shortshort".
    ASSERT_EQ(0, str2file(path("a.txt"), "short"));  // truncates
    ASSERT_EQ(0, file2str(path("a.txt"), read));
    EXPECT_EQ("short", read);
    ASSERT_EQ(0, file2str(path("a.txt"), read, true));
    EXPECT_EQ("shortshort", read);

    ASSERT_EQ(0, str2file(path("empty"), ""));
    ASSERT_EQ(0, file2str(path("empty"), read));
    EXPECT_EQ("", read);
}

// A failing call sets errno to the reason (ENOENT here) and leaves the output string unchanged;
// for a read, the error text also names the path.
TEST_F(Files, FailuresKeepErrnoTheErrorTextAndTheOutput) {
    std::string read = "kept";
    errno = 0;
    EXPECT_NE(0, file2str(path("missing"), read));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ("kept", read);
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(path("missing")));

    // Reading a folder fails as well and still leaves the output alone.
    EXPECT_NE(0, file2str(m_root, read));  // a folder is not a file
    EXPECT_EQ("kept", read);

    errno = 0;
    EXPECT_NE(0, str2file(path("no/such/dir/f"), "x"));
    EXPECT_EQ(ENOENT, errno);

    errno = 0;
    EXPECT_NE(0, removeFile(path("missing")));
    EXPECT_EQ(ENOENT, errno);
}

// removeFile deletes a plain file but refuses a folder, which stays in place.
TEST_F(Files, RemoveFileRemovesOneFileAndNoFolder) {
    ASSERT_EQ(0, str2file(path("f"), "x"));
    EXPECT_EQ(0, removeFile(path("f")));
    EXPECT_NE(0, ::access(path("f").c_str(), F_OK));
    ASSERT_EQ(0, mkDeepDir(path("d")));
    EXPECT_NE(0, removeFile(path("d")));
    EXPECT_TRUE(isDir(path("d")));
}

// Levels that already exist, a trailing slash and a doubled slash are all accepted; only the
// missing levels are made.
TEST_F(Files, MkDeepDirCreatesEveryMissingLevel) {
    EXPECT_EQ(0, mkDeepDir(path("a/b/c")));
    EXPECT_TRUE(isDir(path("a/b/c")));
    EXPECT_EQ(0, mkDeepDir(path("a/b/c")));    // already there
    EXPECT_EQ(0, mkDeepDir(path("a/b/c/")));   // trailing slash
    EXPECT_EQ(0, mkDeepDir(path("x//y")));     // doubled slash
    EXPECT_TRUE(isDir(path("x/y")));

    // With isFilePath, the folder of the file is made and the file is not.
    EXPECT_EQ(0, mkDeepDir(path("p/q/file.txt"), 0755, true));
    // With isFilePath true, the last part is taken as a file name: p/q is made and file.txt is
    // not, so the file can then be written there.
    EXPECT_TRUE(isDir(path("p/q")));
    EXPECT_NE(0, ::access(path("p/q/file.txt").c_str(), F_OK));
    EXPECT_EQ(0, str2file(path("p/q/file.txt"), "x"));

    // The mode is used for new levels (under the process umask).
    mode_t old = ::umask(0);
    // The umask is 0 around this call, so the bits checked below come from the given mode alone.
    EXPECT_EQ(0, mkDeepDir(path("m/n"), 0700));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(0, ::stat(path("m/n").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// A path through a plain file fails with ENOTDIR. A path naming the file itself also fails,
// because it exists but is not a folder.
TEST_F(Files, MkDeepDirFailsThroughAFile) {
    ASSERT_EQ(0, str2file(path("plain"), "x"));
    errno = 0;
    EXPECT_NE(0, mkDeepDir(path("plain/sub")));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_NE(0, mkDeepDir(path("plain")));
}

// generateTmpName only builds a name inside an existing folder and creates nothing; a trailing
// slash on the folder is not doubled.
TEST_F(Files, TemporaryNamesAreFreshAndInTheFolder) {
    std::string a, b;
    ASSERT_EQ(0, TemporaryFile::generateTmpName(a, m_root));
    ASSERT_EQ(0, TemporaryFile::generateTmpName(b, m_root + "/"));
    EXPECT_NE(a, b);
    EXPECT_EQ(m_root + "/tmp", a.substr(0, m_root.size() + 4));
    // The name is the folder, then "/tmp", then 12 more characters.
    EXPECT_EQ(m_root.size() + 4 + 12, a.size());
    EXPECT_EQ(std::string::npos, a.find("//"));
    EXPECT_NE(0, ::access(a.c_str(), F_OK));  // nothing is created
    EXPECT_EQ(0, str2file(a + ".iso", "image"));

    std::string kept = "kept";
    // An empty or missing folder makes the call fail and leaves the output untouched.
    EXPECT_NE(0, TemporaryFile::generateTmpName(kept, ""));
    EXPECT_NE(0, TemporaryFile::generateTmpName(kept, path("missing")));
    EXPECT_EQ("kept", kept);
}
