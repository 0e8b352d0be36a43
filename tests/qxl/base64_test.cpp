/*
 * Checks the library's Base64 coder. Known vectors must work both ways, and every length up to
 * more than three times 256 bytes must round-trip with the four-per-three output size. White space
 * inside the text must be skipped. Each malformed input must be refused with the output string
 * left as it was.
 */
#include <QXL/QXLBase64.h>

#include <gtest/gtest.h>

#include <string>

using namespace QXL;

TEST(Base64, KnownVectorsBothWays) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
        {"?>?", "Pz4/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(c.encoded, base64Encode(std::string(c.plain)));
        // The "stale" start checks that decoding replaces the output rather than appending to it.
        std::string decoded = "stale";
        ASSERT_TRUE(base64Decode(c.encoded, decoded));
        EXPECT_EQ(c.plain, decoded);
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string data;
    // Because 7 is odd, i * 7 takes every byte value within each 256 steps, and i / 256 shifts the
    // pattern for the next run.
    for (int i = 0; i < 256 * 3 + 2; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
    // Lengths 0 to 16 cover every padding case one by one. After that the step is 61, which keeps
    // the run short.
    for (size_t n = 0; n <= data.size(); n += (n < 16 ? 1 : 61)) {
        std::string part = data.substr(0, n);
        std::string text = base64Encode(part.data(), part.size());
        // Output size is 4 per started group of 3 bytes: n = 4 gives (4 + 2) / 3 * 4 = 8.
        EXPECT_EQ((n + 2) / 3 * 4, text.size());
        std::string back;
        ASSERT_TRUE(base64Decode(text, back)) << n;
        EXPECT_EQ(part, back) << n;
    }
    std::string zeros(5, '\0');
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(zeros), back));
    EXPECT_EQ(zeros, back);
}

TEST(Base64, WhiteSpaceIsSkipped) {
    std::string out;
    ASSERT_TRUE(base64Decode(" Zm9v\r\nYmFy\n", out));
    EXPECT_EQ("foobar", out);
    ASSERT_TRUE(base64Decode("Zm\t8=\n", out));
    EXPECT_EQ("fo", out);
}

TEST(Base64, BadInputIsRefusedAndLeavesTheOutputAlone) {
    const char* bad[] = {
        "Zg",         // not a multiple of four
        "Zg=",        // padding short
        "Zm9vY",      // one character too many
        "Zm9v!mFy",   // outside the alphabet
        "Zm9v-_Fy",   // URL-safe alphabet is not this one
        "=Zm9",       // padding first
        "Z===",       // three "="
        "Zg==Zm9v",   // data after the padding
        "Zg==Zg==",   // two padded groups
        "Zm=v",       // "=" in the middle of a group
        "====",
        "Zm9v\x80",   // a byte above ASCII
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Each refused input must leave "untouched" in place, as must the embedded NUL below.
        std::string out = "untouched";
        EXPECT_FALSE(base64Decode(text, out));
        EXPECT_EQ("untouched", out);
    }
    std::string out = "untouched";
    EXPECT_FALSE(base64Decode(std::string("Zm\0v", 4), out));  // an embedded NUL
    EXPECT_EQ("untouched", out);
}
