// Value casts and checked property access of QXP::SDK.
#include "sdkcore_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using QXP::SDK;
using SDKCoreTest::sim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The one failure code every fake returns, so a test can tell an SDK failure passed straight
// through from results the binding makes itself, such as TVL_ERR_INVALID_ARG or
// TVL_ERR_BUFFER_OVERRUN.
const TVL_RESULT FAILED = TVL_ERR_INVALID_HANDLE;

// What the fake getters and setters answer and saw.
struct Fake {
    TVL_UINT32 flag = 0;
    TVL_UINT16 word = 0;
    // Starts at a value that none of the tests pass, so a test can see whether a setter or an
    // indexed getter actually stored what it received.
    TVL_UINT32 passed = 0xDEAD;
    std::string text;
    long long reportedLength = -1;  // -1: the text's own length with its zero byte
    // Counts every fake call, failed or not; the text cases compare it with how many passes the
    // binding made.
    int calls = 0;
    int failCall = 0;  // the call (from 1) that fails; 0: none
};
Fake g_fake;

// Counts the call first and then compares, so failCall 1 fails the first call and failCall 2 the
// second; with failCall 0 the count is at least 1 and never matches.
bool failsNow() { return ++g_fake.calls == g_fake.failCall; }

// On failure it returns before writing, so the test can see that the binding leaves the caller's
// variable alone.
TVL_RESULT getFlag(TVL_HANDLE, TVL_UINT32* value) {
    if (failsNow())
        return FAILED;
    *value = g_fake.flag;
    return 0;
}
TVL_RESULT getWord(TVL_HANDLE, TVL_UINT16* value) {
    if (failsNow())
        return FAILED;
    *value = g_fake.word;
    return 0;
}
// Stores the value before deciding on failure, so a failing call still shows the converted value,
// as with -1 becoming 0xFFFFFFFF.
TVL_RESULT setFlag(TVL_HANDLE, TVL_UINT32 value) {
    g_fake.passed = value;
    return failsNow() ? FAILED : 0;
}
// Follows the two-pass protocol: a null buffer asks for the needed length, and a real buffer gets
// the text. The copy never adds a zero byte, so the binding itself must stop at a zero byte or at
// the buffer's end.
TVL_RESULT getText(TVL_HANDLE, TVL_CHAR* buffer, TVL_UINT32* length) {
    if (failsNow())
        return FAILED;
    // With "hello" and reportedLength -1, needed is 5 + 1 = 6. A reportedLength of 3 makes the
    // fake report less than the text really holds.
    const TVL_UINT32 needed = g_fake.reportedLength >= 0 ? static_cast<TVL_UINT32>(g_fake.reportedLength)
                                                         : static_cast<TVL_UINT32>(g_fake.text.size() + 1);
    if (buffer == nullptr) {
        *length = needed;
        return 0;
    }
    // Copies at most the text's own bytes. With "abcdef" and a length of 3 it copies "abc" and no
    // terminator, which is why the binding returns exactly "abc".
    std::memcpy(buffer, g_fake.text.data(), std::min<size_t>(*length, g_fake.text.size()));
    return 0;
}
// Records the index and then reuses getText, so the indexed form shares the same failure counting
// and two-pass behaviour.
TVL_RESULT getTextAt(TVL_HANDLE handle, TVL_UINT32 index, TVL_CHAR* buffer, TVL_UINT32* length) {
    g_fake.passed = index;
    return getText(handle, buffer, length);
}

class PropertyTest : public ::testing::Test {
protected:
    // Resets the fake's counters and the error text, because several tests expect an empty error
    // message or count calls from zero.
    void SetUp() override {
        g_fake = Fake();
        QXL::clearErrorMessage();
    }
};

// Any nonzero value becomes true, and the 32-bit casts wrap both ways (0xFFFFFFFF to -1 and back).
// The const char* casts must return the very same pointer, because EXPECT_EQ compares addresses
// here.
TEST_F(PropertyTest, ValueCastsFollowThePlainConversionRules) {
    EXPECT_TRUE(QXP::fromTvlType<bool>(TVL_UINT32(2)));
    EXPECT_FALSE(QXP::fromTvlType<bool>(TVL_UINT32(0)));
    EXPECT_EQ(1u, QXP::toTvlType<TVL_UINT32>(true));
    EXPECT_EQ(0u, QXP::toTvlType<TVL_UINT32>(false));
    EXPECT_EQ(65535, QXP::fromTvlType<int>(TVL_UINT16(0xFFFF)));
    EXPECT_EQ(-1, QXP::fromTvlType<int>(TVL_UINT32(0xFFFFFFFFu)));
    EXPECT_EQ(0xFFFFFFFFu, QXP::toTvlType<TVL_UINT32>(-1));
    const std::string text = "abc";
    EXPECT_EQ(text.c_str(), QXP::toTvlType<const char*>(text));
    const char literal[10] = "123456789";
    EXPECT_EQ(static_cast<const char*>(literal), QXP::toTvlType<const char*>(literal));
    QXL::QXLGUID id(0, 2);
    EXPECT_EQ("{" + id.toString() + "}", QXP::toTvlUuid(id));
}

TEST_F(PropertyTest, TypedGetterConvertsOnSuccessAndKeepsTheValueOnFailure) {
    g_fake.flag = 2;
    bool flag = false;
    EXPECT_EQ(0, SDK.propertyFromSDK(flag, &getFlag, nullptr, "Can't get flag"));
    EXPECT_TRUE(flag);

    g_fake.word = 0xFFFF;
    int word = 0;
    EXPECT_EQ(0, SDK.propertyFromSDK(word, &getWord, nullptr, "Can't get word"));
    EXPECT_EQ(65535, word);

    // Reset so the call count starts again at 0 and failCall 1 hits the next getter call.
    g_fake = Fake();
    g_fake.failCall = 1;
    int kept = 7;
    EXPECT_EQ(FAILED, SDK.propertyFromSDK(kept, &getWord, nullptr, "Can't get word"));
    EXPECT_EQ(7, kept);
    // The failure text is the given message followed by ". " and then further text.
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get word. "));
}

TEST_F(PropertyTest, SetterPassesConvertedValueAndChecksTheResult) {
    EXPECT_EQ(0, SDK.propertyToSDK(true, &setFlag, nullptr, "Can't set flag"));
    EXPECT_EQ(1u, g_fake.passed);
    EXPECT_EQ(0, SDK.propertyToSDK(false, &setFlag, nullptr, "Can't set flag"));
    EXPECT_EQ(0u, g_fake.passed);
    // Two setter calls have already been made in this test, so 3 makes the third one fail.
    g_fake.failCall = 3;
    EXPECT_EQ(FAILED, SDK.propertyToSDK(-1, &setFlag, nullptr, "Can't set flag"));
    EXPECT_EQ(0xFFFFFFFFu, g_fake.passed);
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't set flag. "));
}

// Calls is 1 when the first pass fails, reports a length of 0, or reports a length above
// MAX_SDK_TEXT_LENGTH, because the binding then never reads the text. Each failing case expects ""
// rather than "old", so the text getter empties the string on failure, unlike the integer getter.
TEST_F(PropertyTest, TextGetterReadsInTwoPasses) {
    struct Case {
        const char* name;
        std::string text;
        int failCall;
        long long reportedLength;
        TVL_RESULT result;
        std::string value;
        int calls;
    };
    const Case cases[] = {
        {"plain", "hello", 0, -1, 0, "hello", 2},
        {"cut at a zero byte", std::string("ab\0cd", 5), 0, -1, 0, "ab", 2},
        {"first call fails: no second call", "hello", 1, -1, FAILED, "", 1},
        {"second call fails", "hello", 2, -1, FAILED, "", 2},
        {"length 0: empty text, no second call", "", 0, 0, 0, "", 1},
        {"no zero byte: whole buffer", "abcdef", 0, 3, 0, "abc", 2},
        {"absurd length refused", "x", 0, QXP::QXPSDK::MAX_SDK_TEXT_LENGTH + 1, TVL_ERR_BUFFER_OVERRUN, "",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fake = Fake();
        g_fake.text = c.text;
        g_fake.failCall = c.failCall;
        g_fake.reportedLength = c.reportedLength;
        // Starts non-empty so every case shows whether the getter replaced the value, emptied it
        // or left it.
        std::string value = "old";
        EXPECT_EQ(c.result, SDK.propertyFromSDK(value, &getText, nullptr, "Can't get text"));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.calls, g_fake.calls);
    }
}

TEST_F(PropertyTest, IndexedTextGetterPassesTheIndex) {
    g_fake.text = "item";
    std::string value;
    // The index goes between the handle and the message and reaches the fake unchanged.
    EXPECT_EQ(0, SDK.propertyFromSDK(value, &getTextAt, nullptr, 5u, "Can't get item"));
    EXPECT_EQ("item", value);
    EXPECT_EQ(5u, g_fake.passed);
}

TEST_F(PropertyTest, GuidGetterTellsSdkFailureFromUnparsableText) {
    const QXL::QXLGUID original(0, 9);
    QXL::QXLGUID id = original;
    g_fake.text = "not a guid";
    // Text that cannot be parsed gives TVL_ERR_INVALID_ARG, keeps the old id, and sets no error
    // text; only the SDK failure below sets one.
    EXPECT_EQ(TVL_ERR_INVALID_ARG, SDK.propertyFromSDK(id, &getText, nullptr, "Can't get id"));
    EXPECT_EQ(original, id);
    EXPECT_STREQ("", QXL::getErrorMessage());

    g_fake = Fake();
    g_fake.failCall = 1;
    EXPECT_EQ(FAILED, SDK.propertyFromSDK(id, &getText, nullptr, "Can't get id"));
    EXPECT_EQ(original, id);
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get id. "));

    g_fake = Fake();
    const QXL::QXLGUID wanted(0x1234, 0x5678);
    // The braced form that toTvlUuid produces is the form the getter parses back.
    g_fake.text = "{" + wanted.toString() + "}";
    EXPECT_EQ(0, SDK.propertyFromSDK(id, &getText, nullptr, "Can't get id"));
    EXPECT_EQ(wanted, id);
}

class SimulatedPropertyTest : public SDKCoreTest::SimulatedSDKTest {};

// handleFromSDK puts a fresh handle object into out even when the SDK refuses. The old one is
// replaced and the new one is invalid, so callers must check the result and not the pointer.
TEST_F(SimulatedPropertyTest, ChildHandleGetterReplacesTheOutPointerEvenOnFailure) {
    QXP::QXPHandleSP event = SDKCoreTest::createEvent(100030, 0);
    QXP::QXPHandleSP before = QXP::QXPHandle::create(nullptr, false);
    QXP::QXPHandleSP out = before;
    // The event belongs to no job: the SDK refuses the job handle.
    EXPECT_LT(SDK.handleFromSDK(&out, SDK.TvlEvent_GetJob, event->handle(), "Can't get job"), 0);
    ASSERT_TRUE(out);
    EXPECT_NE(before.get(), out.get());
    EXPECT_FALSE(out->isValid());
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get job. "));

    QXP::QXPHandleSP job = startJob(SDKCoreTest::jobScript(0, 0));
    QXP::QXPHandleSP ofJob = SDKCoreTest::createEvent(100030, 0, {}, job->handle());
    EXPECT_EQ(0, SDK.handleFromSDK(&out, SDK.TvlEvent_GetJob, ofJob->handle(), "Can't get job"));
    EXPECT_EQ(job->handle(), out->handle());
}

TEST_F(SimulatedPropertyTest, SupportedGuestListsAppendReadableItems) {
    std::vector<int> types;
    ASSERT_EQ(0, SDK.getSupportedGuestTypes(types));
    ASSERT_GE(types.size(), 2u);

    std::vector<int> appended = {-1, -2, -3};
    // The expected list shows the second item failing to read: that item is skipped, the others
    // are appended after -1, -2, -3, and the call still returns 0.
    sim().FailFunction("TvlOpTypeList_GetItem", FAILED, 2, 1);
    EXPECT_EQ(0, SDK.getSupportedGuestTypes(appended));
    sim().ClearFailures();
    std::vector<int> expected = {-1, -2, -3, types[0]};
    expected.insert(expected.end(), types.begin() + 2, types.end());
    EXPECT_EQ(expected, appended);

    std::vector<int> versions;
    EXPECT_EQ(0, SDK.getSupportedGuests(types[0], versions));
    EXPECT_FALSE(versions.empty());

    std::vector<int> untouched = {4};
    // When the list itself cannot be fetched, the vector is left untouched and no error text is
    // set, unlike the property getters.
    sim().FailFunction("TvlApi_GetSupportedOsesTypes", FAILED, 1, 1);
    EXPECT_EQ(FAILED, SDK.getSupportedGuestTypes(untouched));
    EXPECT_THAT(untouched, ElementsAre(4));
    EXPECT_STREQ("", QXL::getErrorMessage());
}

}  // namespace
