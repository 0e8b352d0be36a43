/*
 * Checks the GUID and environment-id types. Text parsing must accept bare or braced ids in any
 * case and must refuse every other shape without changing the id. The two-number form and the
 * bytes print most significant first, and every byte value in every place must round-trip.
 * Generated ids must be distinct version 4 ids. Ordering and equality must follow the bytes and
 * the text. EIDs must convert to and from GUIDs and share their ordered set.
 */
#include <QXL/QXLGUID.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>

using namespace QXL;

namespace {

// The lower-case, unbraced form that every accepted spelling must print back as.
const char kText[] = "0123abcd-4567-89ef-fedc-ba9876543210";

struct TextCase {
    const char* text;
    bool parses;
};

}  // namespace

TEST(GUID, TextFormsThatParseAndThatDoNot) {
    const TextCase cases[] = {
        {"0123abcd-4567-89ef-fedc-ba9876543210", true},
        {"{0123abcd-4567-89ef-fedc-ba9876543210}", true},
        {"0123ABCD-4567-89EF-FEDC-BA9876543210", true},
        {"{0123AbCd-4567-89eF-FEDC-ba9876543210}", true},
        {"", false},
        {"{}", false},
        {"0123abcd456789effedcba9876543210", false},          // no hyphens
        {"0123abcd-4567-89ef-fedc-ba987654321", false},       // one digit short
        {"0123abcd-4567-89ef-fedc-ba98765432100", false},     // one digit more
        {"0123abcd-4567-89ef-fedc-ba987654321g", false},      // not hex
        {"0123abcd_4567-89ef-fedc-ba9876543210", false},      // wrong separator
        {"0123abc-d4567-89ef-fedc-ba9876543210", false},      // hyphen misplaced
        {"{0123abcd-4567-89ef-fedc-ba9876543210", false},     // unbalanced brace
        {"0123abcd-4567-89ef-fedc-ba9876543210}", false},
        {"(0123abcd-4567-89ef-fedc-ba9876543210)", false},
        {" 0123abcd-4567-89ef-fedc-ba9876543210", false},     // white space
        {"{{0123abcd-4567-89ef-fedc-ba98765432}}", false},
        {"0123abcd-4567-89ef-fedc-ba9876543210\n", false},
        {"0x23abcd-4567-89ef-fedc-ba9876543210", false},
    };
    // A non-empty sentinel, so a failed parse that wrote part of the id shows up as a change.
    const QXLGUID before(7, 7);
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        QXLGUID id = before;
        int rc = id.fromString(c.text);
        if (c.parses) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(kText, id.toString());
        } else {
            EXPECT_NE(0, rc);
            EXPECT_EQ(before, id) << "a failed parse must leave the id alone";
        }
    }
}

TEST(GUID, NumbersGiveBytesMostSignificantFirst) {
    // The first number fills bytes 0–7 and the second fills bytes 8–15, each big-endian, so (0, 2)
    // ends in "02".
    EXPECT_EQ("00000000-0000-0000-0000-000000000002", QXLGUID(0, 2).toString());
    EXPECT_EQ("01020304-0506-0708-090a-0b0c0d0e0f10",
              QXLGUID(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull).toString());
    QXLGUID parsed;
    ASSERT_EQ(0, parsed.fromString("{01020304-0506-0708-090A-0B0C0D0E0F10}"));
    EXPECT_EQ(QXLGUID(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull), parsed);
    EXPECT_EQ(0x01, parsed.data()[0]);
    EXPECT_EQ(0x10, parsed.data()[15]);
}

// Every byte value in every position: the text holds its two digits, lower
// case, at the place of that byte, with the other places and the hyphens as
// they were, and reads back (upper case too) to the same bytes.
TEST(GUID, EveryByteValueInEveryPositionRoundTrips) {
    for (int position = 0; position < QXLGUIDBase::SIZE; ++position) {
        for (int value = 0; value < 256; ++value) {
            unsigned char bytes[QXLGUIDBase::SIZE];
            for (int i = 0; i < QXLGUIDBase::SIZE; ++i)
                bytes[i] = static_cast<unsigned char>(i == position ? value : 0x5A + i);
            char expected[40];
            std::snprintf(expected, sizeof expected,
                          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                          bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                          bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
            QXLGUID id;
            id.setData(bytes);
            const std::string text = id.toString();
            ASSERT_EQ(expected, text) << "byte " << position << " = " << value;
            std::string upper = text;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Both the printed lower-case text and its upper-case copy must parse back to exactly
            // the same 16 bytes.
            for (const std::string& form : {text, upper}) {
                QXLGUID parsed;
                ASSERT_EQ(0, parsed.fromString(form)) << form;
                ASSERT_EQ(0, std::memcmp(bytes, parsed.data(), QXLGUIDBase::SIZE)) << form;
            }
        }
    }
}

TEST(GUID, EmptyIsInvalidAndGenerateMakesDistinctVersion4Ids) {
    QXLGUID empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", empty.toString());

    std::set<QXLGUID> seen;
    for (int i = 0; i < 1000; ++i) {
        QXLGUID id;
        ASSERT_EQ(0, id.generate());
        EXPECT_TRUE(id.isValid());
        std::string text = id.toString();
        // In the printed text, index 14 holds the version digit and index 19 the variant digit. A
        // version 4 id has '4' and one of 8, 9, a or b there.
        EXPECT_EQ('4', text[14]) << text;
        EXPECT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
        seen.insert(id);
    }
    // All 1000 generated ids must differ.
    EXPECT_EQ(1000u, seen.size());

    QXLGUID id;
    id.generate();
    id.clear();
    EXPECT_FALSE(id.isValid());
}

TEST(GUID, OrderFollowsTheBytesAndTheText) {
    // a has the larger second half but loses to b on the first half. c's top bit is set, so it
    // must sort above b as an unsigned value.
    QXLGUID a(0, 0xFF), b(1, 0), c(0x8000000000000000ull, 0);
    EXPECT_TRUE(a < b && b < c);
    EXPECT_TRUE(a.toString() < b.toString() && b.toString() < c.toString());
    EXPECT_FALSE(b < b);
    EXPECT_TRUE(b <= b && b >= b && c > a && a != b);
}

// Pairs of ids that share their first 0-16 bytes and then differ anywhere
// after: the order and equality must follow the bytes (and the text),
// whichever half and whichever byte decides.
TEST(GUID, OrderAndEqualityFollowTheBytesWhereverTheyDiffer) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 2000; ++round) {
        unsigned char x[16], y[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = static_cast<unsigned char>(random());
            y[i] = static_cast<unsigned char>(random());
        }
        // The first round % 17 bytes are shared, so the first difference moves over every place.
        // When round % 17 is 16 the ids are equal.
        std::memcpy(y, x, round % 17);  // round % 17 == 16: equal ids
        QXLGUID a, b;
        a.setData(x);
        b.setData(y);
        const int bytes = std::memcmp(x, y, sizeof x);
        SCOPED_TRACE(a.toString() + " " + b.toString());
        EXPECT_EQ(bytes < 0, a < b);
        EXPECT_EQ(bytes > 0, b < a);
        EXPECT_EQ(bytes == 0, a == b);
        // Because the text is fixed-width lower-case hex, string order must agree with byte order.
        EXPECT_EQ(a.toString() < b.toString(), a < b);
    }
}

TEST(EID, ConvertsToAndFromGUIDByBytesAndComparesAsGUID) {
    QXLGUID guid;
    ASSERT_EQ(0, guid.fromString(kText));
    // The conversion keeps the bytes, so the EID prints the same text and compares equal to the
    // GUID.
    QXLEID eid = guid;
    EXPECT_EQ(kText, eid.toString());
    EXPECT_TRUE(eid == guid);
    QXLGUID back = eid;
    EXPECT_EQ(guid, back);

    EXPECT_FALSE(QXLEID::EID_INVALID.isValid());
    EXPECT_TRUE(QXLEID::EID_LOCAL.isValid());
    EXPECT_NE(QXLEID::EID_LOCAL, QXLEID::EID_INVALID);
    // A default-made EID equals EID_INVALID, which is not valid.
    EXPECT_EQ(QXLEID(), QXLEID::EID_INVALID);
}

TEST(EID, ListIsAnOrderedSetAndBothNamesAreOneType) {
    QXLEIDList ids;
    ids.insert(QXLEID(0, 3));
    ids.insert(QXLEID(0, 1));
    // Inserted through a GUID, this id equals the EID (0, 3), so the set keeps three ids, not
    // four.
    ids.insert(QXLGUID(0, 3));  // the same id through a GUID
    ids.insert(QXLEID(0, 2));
    ASSERT_EQ(3u, ids.size());
    EXPECT_EQ(QXLEID(0, 1), *ids.begin());
    EXPECT_EQ(QXLEID(0, 3), *ids.rbegin());

    QXLEnvIDList* same = &ids;  // one type under both names
    EXPECT_EQ(1u, same->count(QXLEID(0, 2)));
    EXPECT_TRUE(QXLEIDList().empty());
}
