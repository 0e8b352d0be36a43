// Result checks and message texts, with the SDK's description and naming
// functions replaced by fakes that serve a table of texts.
#include "sdk_test_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using QXPTest::SlotOverride;

namespace {

// A failure code the simulated SDK does not define; the fakes describe it per test.
const TVL_RESULT PLAIN = TVL_RESULT_CODE(0x80000100u);

// One fake SDK entry: fakeDescription serves brief when its brief flag is set and full otherwise.
struct Description {
    std::string brief;
    std::string full;
};

// What the fake SDK knows; reset by the fixture.
std::map<TVL_RESULT, Description> g_descriptions;
// Counts every call to fakeDescription, failed ones included; FixedTextsNeedNoSdk checks that it
// stays at zero.
int g_descriptionCalls = 0;
// When set, the second call writes this many bytes without a terminating zero.
size_t g_unterminatedLength = 0;

// Follows a two-call protocol: with a null buffer it reports the size of the text plus its
// terminating zero, and with a buffer it copies the text. An unknown result or a short buffer
// gives TVL_ERR_INVALID_ARG. The third flag is ignored.
TVL_RESULT fakeDescription(TVL_RESULT result, TVL_BOOL brief, TVL_BOOL, TVL_STR buffer,
                           TVL_UINT32* length) {
    ++g_descriptionCalls;
    const auto it = g_descriptions.find(result);
    if (it == g_descriptions.end())
        return TVL_ERR_INVALID_ARG;
    const std::string& text = brief ? it->second.brief : it->second.full;
    // In unterminated mode the size call reports g_unterminatedLength, and the copy call writes
    // that many 'x' bytes with no zero, whatever *length says.
    if (g_unterminatedLength != 0) {
        if (buffer == nullptr)
            *length = static_cast<TVL_UINT32>(g_unterminatedLength);
        else
            std::memset(buffer, 'x', g_unterminatedLength);
        return 0;
    }
    if (buffer == nullptr) {
        *length = static_cast<TVL_UINT32>(text.size() + 1);
        return 0;
    }
    // The buffer must hold the text and its zero: "Plain" needs 6 bytes.
    if (*length < text.size() + 1)
        return TVL_ERR_INVALID_ARG;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// The names need not match the constants. The tests expect exactly these strings, for example
// "TVL_ERR_DEVICE_INDEX" for TVL_ERR_DEVICE_CANNOT_CONNECT in the log line of
// MessageLogLineListsParameters.
TVL_RESULT fakeResultName(TVL_RESULT result, TVL_CONST_STR* name) {
    static const std::map<TVL_RESULT, const char*> names = {
        {TVL_ERR_SUCCESS, "TVL_ERR_SUCCESS"},
        {TVL_ERR_DEVICE_CANNOT_CONNECT, "TVL_ERR_DEVICE_INDEX"},
        {TVL_ERR_HDD_IMAGE_NOT_FOUND, "TVL_ERR_NUMBERED"},
        {TVL_ERR_VM_WRONG_STATE, "TVL_ERR_VM_STATE"},
        {PLAIN, "TVL_ERR_PLAIN"},
    };
    const auto it = names.find(result);
    // An unlisted code fails here, and the code under test then reports "unknown result" (see
    // UnknownResultFallsBackToNames).
    if (it == names.end())
        return TVL_ERR_INVALID_ARG;
    *name = it->second;
    return 0;
}

class MessagesTest : public ::testing::Test {
protected:
    // Clears the fake's table, its counters and the stored error message, so no description or
    // text carries over from an earlier test.
    void SetUp() override {
        g_descriptions.clear();
        g_descriptionCalls = 0;
        g_unterminatedLength = 0;
        QXL::clearErrorMessage();
    }

    // Sets or overwrites both forms for one result code.
    static void describe(TVL_RESULT result, const std::string& brief, const std::string& full) {
        g_descriptions[result] = {brief, full};
    }

    // The overrides are built with the fixture and restored when it is destroyed, so each test
    // sees the fakes and later tests get the slots back.
    SlotOverride<decltype(QXP::SDK.TvlApi_GetResultDescription)> m_description{
        QXP::SDK.TvlApi_GetResultDescription, &fakeDescription};
    SlotOverride<decltype(QXP::SDK.TvlDbg_TvlResultToString)> m_name{QXP::SDK.TvlDbg_TvlResultToString,
                                                                      &fakeResultName};
    // Collects the log records written while the test runs.
    QXL::LogCapture m_log;
};


// checkTvlResult always returns its argument. The test expects no text and no log for 5 and 0, for
// a null title, or for a title with an explicit null detail. Only a failure with a title is
// reported.
TEST_F(MessagesTest, CheckSetsTextAndLogsOnlyForFailureWithTitle) {
    describe(PLAIN, "Plain failure.", "Plain failure.");

    EXPECT_EQ(5, QXP::checkTvlResult(5, "Can't do it"));
    EXPECT_EQ(0, QXP::checkTvlResult(0, "Can't do it"));
    EXPECT_EQ(PLAIN, QXP::checkTvlResult(PLAIN, nullptr));
    EXPECT_EQ(PLAIN, QXP::checkTvlResult(PLAIN, "Can't do it", nullptr));
    EXPECT_EQ(PLAIN, QXP::checkTvlResult(PLAIN, nullptr, "detail"));
    EXPECT_STREQ("", QXL::getErrorMessage());
    EXPECT_TRUE(m_log.records().empty());

    EXPECT_EQ(PLAIN, QXP::checkTvlResult(PLAIN, "Can't do it"));
    // The description loses its final full stop and is joined to the title with ". ", while the
    // log line joins them with " : ".
    EXPECT_STREQ("Can't do it. Plain failure", QXL::getErrorMessage());
    EXPECT_TRUE(m_log.contains("Talvane SDK failure: Can't do it : Plain failure", QXL::LOG_ERROR));

    // The detail follows the title after " : " in both the error text and the log line.
    EXPECT_EQ(PLAIN, QXP::checkTvlResult(PLAIN, "Can't start VM", "vm1"));
    EXPECT_STREQ("Can't start VM : vm1. Plain failure", QXL::getErrorMessage());
    EXPECT_TRUE(m_log.contains("Talvane SDK failure: Can't start VM : vm1 : Plain failure"));
}

// The failure log record carries QXP_COMPONENT as its component.
TEST_F(MessagesTest, InlineCheckLogsUnderIncludingComponent) {
    describe(PLAIN, "Plain failure", "Plain failure");
    QXP::checkTvlResult(PLAIN, "Title");
    bool found = false;
    for (const QXL::LogRecord& r : m_log.records())
        if (r.text.find("Talvane SDK failure") != std::string::npos) {
            EXPECT_EQ(QXP_COMPONENT, r.component);
            found = true;
        }
    EXPECT_TRUE(found);
}

// Timeout and not-initialised have built-in texts, so the description slot is never called. An
// info log line is still written, with the fixed text in place of the name.
TEST_F(MessagesTest, FixedTextsNeedNoSdk) {
    EXPECT_EQ("Time for operation is out. Talvane Server may be busy or connection to Talvane Server "
              "was lost. Please check the connection to Talvane Server and try again",
              QXP::tvlResultToString(TVL_ERR_TIMEOUT));
    EXPECT_EQ("TVL API is not initialized", QXP::tvlResultToString(TVL_ERR_API_WASNT_INITIALIZED));
    EXPECT_STREQ("TVL API is not initialized", QXP::tvlResultToStringSimple(TVL_ERR_API_WASNT_INITIALIZED));
    EXPECT_EQ(0, g_descriptionCalls);
    EXPECT_TRUE(m_log.contains("TVL message (TVL API is not initialized): TVL API is not initialized",
                               QXL::LOG_INFO));
    // Result 0 has empty fixed texts, so its message is its symbolic name.
    EXPECT_EQ("TVL_ERR_SUCCESS", QXP::tvlResultToString(0));
}

// PLAIN has a name but no description; 0x80000999 has neither.
TEST_F(MessagesTest, UnknownResultFallsBackToNames) {
    // No description: the symbolic name; no name either: "unknown result".
    EXPECT_EQ("TVL_ERR_PLAIN", QXP::tvlResultToString(PLAIN));
    EXPECT_EQ("unknown result", QXP::tvlResultToString(TVL_RESULT_CODE(0x80000999u)));
}

// Equal forms give one text and different forms are joined with ". ". Trailing punctuation and
// whitespace are trimmed, so "Brief (x)." loses both ")" and ".", and "Full, with more.  \n"
// becomes "Full, with more".
TEST_F(MessagesTest, BriefAndFullFormsAreJoinedUnlessEqual) {
    describe(PLAIN, "Same text.", "Same text.");
    EXPECT_EQ("Same text", QXP::tvlResultToString(PLAIN));
    describe(PLAIN, "Brief (x).", "Full, with more.  \n");
    EXPECT_EQ("Brief (x. Full, with more", QXP::tvlResultToString(PLAIN));
    // Compared before the final trimming: the filled-in forms differ only in a
    // trailing full stop, and both appear.
    describe(PLAIN, "A %1", "A %1 %2");
    EXPECT_EQ("A x. A x", QXP::tvlProcessMessageWithParams(PLAIN, {"x", "."}));
}

// Only the trailing "!?)" is trimmed; quotes, commas and the semicolon inside are kept. The
// two-byte é at the end of the full form survives, and so does its brief/full choice.
TEST_F(MessagesTest, DescriptionKeepsInnerPunctuationAndNonAsciiEnding) {
    describe(PLAIN, "Disk \"a\", b; c!?)", "Disk \xC3\xA9");
    EXPECT_EQ("Disk \"a\", b; c", QXP::tvlResultToString(PLAIN, true));
    EXPECT_EQ("Disk \xC3\xA9", QXP::tvlResultToString(PLAIN, false));
}

// The text is taken from exactly the 7 reported bytes, since no terminating zero follows them.
TEST_F(MessagesTest, DescriptionReadStaysWithinReportedLength) {
    describe(PLAIN, "ignored", "ignored");
    g_unterminatedLength = 7;
    EXPECT_EQ("xxxxxxx", QXP::tvlResultToString(PLAIN, true));
}

// The expected text keeps the italic tags while the link and bold tags go. The last ">" falls to
// the trailing-punctuation trim.
TEST_F(MessagesTest, MarkupIsStripped) {
    describe(PLAIN, "See <a href=\"x\">the <b>manual</b></a> or <i>not</i>",
             "See <a href=\"x\">the <b>manual</b></a> or <i>not</i>");
    EXPECT_EQ("See the manual or <i>not</i", QXP::tvlResultToString(PLAIN));
}

// One row of ParametersAreFixedUpAndFilledIn: the text served for result, the parameters passed
// in, and the filled-in message.
struct ParamCase {
    TVL_RESULT result;
    std::string text;
    std::vector<std::string> params;
    std::string expected;
};

// The fix-ups depend on the result code. Device kinds are named (6 is "Hard Disk", 15 is "USB", 99
// gives ""), and indexes rise by one (0 to 1, -1 to 0, 2147483647 to 2147483648). VMS_ names
// become state words, with an unknown one giving "" before the trailing space is trimmed. A custom
// message is the whole text, and placeholders without a parameter stay.
TEST_F(MessagesTest, ParametersAreFixedUpAndFilledIn) {
    const std::vector<ParamCase> cases = {
        {TVL_ERR_DEVICE_CANNOT_CONNECT, "Device %1 number %2", {"6", "0"}, "Device Hard Disk number 1"},
        {TVL_ERR_DEVICE_SOURCE_MISSING, "Device %1 number %2", {"99", "4"}, "Device  number 5"},
        {TVL_WRN_DEVICE_DISCONNECTED, "Device %1 number %2", {"15", "2147483647"}, "Device USB number 2147483648"},
        {TVL_ERR_HDD_IMAGE_NOT_FOUND, "Slot %1", {"3"}, "Slot 4"},
        {TVL_ERR_PARALLEL_PORT_NO_ACCESS, "Slot %1", {"-1"}, "Slot 0"},
        {TVL_ERR_VM_WRONG_STATE, "VM %1 is %2", {"vm", "VMS_DELETING_STATE"}, "VM vm is Merging"},
        {TVL_ERR_VM_WRONG_STATE, "VM %1 is %2", {"vm", "VMS_BOGUS"}, "VM vm is"},
        {TVL_ERR_CUSTOM_MESSAGE, "ignored %1", {"Whole message from the SDK"}, "Whole message from the SDK"},
        {TVL_ERR_GUEST_TOOLS_MESSAGE, "Kept %1", {}, "Kept %1"},
        {PLAIN, "%1 and %2 and %3", {"a", "b"}, "a and b and %3"},
        // A parameter that holds its own placeholder is inserted once.
        {PLAIN, "VM '%1' stopped", {"x%1y%1"}, "VM 'x%1y%1' stopped"},
        {PLAIN, "VM '%1' on %2", {"%2", "host"}, "VM 'host' on host"},
    };
    for (const ParamCase& c : cases) {
        // Names the failing row by its text and result code.
        SCOPED_TRACE(c.text + " / " + std::to_string(c.result));
        describe(c.result, c.text, c.text);
        EXPECT_EQ(c.expected, QXP::tvlProcessMessageWithParams(c.result, c.params));
    }
}

TEST_F(MessagesTest, PlaceholderTenIsFilledByParameterOneFirst) {
    // %1 is replaced before %10, so %10 becomes parameter 1 followed by "0".
    describe(PLAIN, "%10", "%10");
    std::vector<std::string> params = {"A", "", "", "", "", "", "", "", "", "J"};
    // Parameter 10 ("J") never appears, because no "%10" is left once %1 is filled in.
    EXPECT_EQ("A0", QXP::tvlProcessMessageWithParams(PLAIN, params));
}

// Each code here needs more parameters than given (image slot 1, device 2, VM state 2), so the
// result is its simple name instead of a filled-in text.
TEST_F(MessagesTest, TooFewParametersGiveSymbolicName) {
    const std::vector<std::pair<TVL_RESULT, std::vector<std::string>>> cases = {
        {TVL_ERR_HDD_IMAGE_NOT_FOUND, {}}, {TVL_ERR_DEVICE_CANNOT_CONNECT, {"6"}}, {TVL_ERR_VM_WRONG_STATE, {"vm"}}};
    for (const auto& c : cases) {
        describe(c.first, "Text %1 %2", "Text %1 %2");
        EXPECT_EQ(QXP::tvlResultToStringSimple(c.first),
                  QXP::tvlProcessMessageWithParams(c.first, c.second));
    }
}

// Even though the device kind 6 is shown as "Hard Disk" in the message, the caller's vector keeps
// "6" and "0".
TEST_F(MessagesTest, CallersParametersAreNotChanged) {
    describe(TVL_ERR_DEVICE_CANNOT_CONNECT, "%1 %2", "%1 %2");
    const std::vector<std::string> params = {"6", "0"};
    QXP::tvlProcessMessageWithParams(TVL_ERR_DEVICE_CANNOT_CONNECT, params);
    EXPECT_EQ((std::vector<std::string>{"6", "0"}), params);
}

// The log line shows the raw text with its placeholders, followed by each raw parameter with its
// index. A call with no parameters logs only the name and the text, and the check requires the
// line to match exactly.
TEST_F(MessagesTest, MessageLogLineListsParameters) {
    describe(TVL_ERR_DEVICE_CANNOT_CONNECT, "Device %1", "Device %1");
    QXP::tvlProcessMessageWithParams(TVL_ERR_DEVICE_CANNOT_CONNECT, {"6", "0"});
    EXPECT_TRUE(m_log.contains("TVL message (TVL_ERR_DEVICE_INDEX): Device %1, [0]: '6', [1]: '0'",
                               QXL::LOG_INFO));
    m_log.clear();
    describe(PLAIN, "Plain", "Plain");
    QXP::tvlResultToString(PLAIN);
    bool exact = false;
    for (const QXL::LogRecord& r : m_log.records())
        exact = exact || r.text == "TVL message (TVL_ERR_PLAIN): Plain";
    EXPECT_TRUE(exact);
}

// The three-argument form removes every span from a start marker to the next end marker; an
// unclosed "<z" stays. The two-argument form replaces every occurrence without rescanning inserted
// text, so "%1%1" becomes "%1%1%1%1".
TEST(FindAndReplace, ReplacesSpansAndTexts) {
    std::string text = "a<x>b<yy>c<z";
    QXP::find_and_replace(text, "<", ">", "");
    EXPECT_EQ("abc<z", text);
    text = "aXXbXX";
    QXP::find_and_replace(text, "XX", "Y");
    EXPECT_EQ("aYbY", text);
    text = "%1%1";
    QXP::find_and_replace(text, "%1", "%1%1");
    EXPECT_EQ("%1%1%1%1", text);
}

// Adds one to a decimal string past the int range: "2147483647" gives "2147483648". Text that is
// not a number becomes "1".
TEST(IncreaseInteger, RaisesByOneWithoutOverflow) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "1"}, {"-5", "-4"}, {"41", "42"}, {"2147483647", "2147483648"}, {"junk", "1"}};
    for (const auto& c : cases) {
        std::string text = c.first;
        QXP::increaseInteger(text);
        EXPECT_EQ(c.second, text) << c.first;
    }
}

}  // namespace
