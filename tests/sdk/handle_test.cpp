// QXPHandle against fake reference-counting slots that record every call.
#include "QXPHandle.h"
#include "QXPHandleType.h"
#include "sdk_test_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using QXP::QXPHandle;
using QXP::QXPHandleSP;
using QXPTest::SlotOverride;

namespace {

// The single failing result every fake returns; fakeInvalidHandleDescription ignores the code it
// is given, so each expected error text ends in "Invalid handle".
const TVL_RESULT FAILED = TVL_ERR_INVALID_HANDLE;

// Shared record of fake calls plus switches that make single fakes fail; SetUp replaces it with a
// default one so each test sees only its own calls.
struct Calls {
    std::vector<std::string> log;  // "AddRef 1", "Free 1", "GetType 1"
    bool addRefFails = false;
    bool freeFails = false;
    bool getTypeFails = false;
};
Calls g_calls;

// The fakes never dereference a handle, so small integers serve as handles and show up in the log,
// with nullptr logged as 0.
long id(TVL_HANDLE h) { return reinterpret_cast<long>(h); }
TVL_HANDLE handle(long n) { return reinterpret_cast<TVL_HANDLE>(n); }

// Fails on nullptr as well as on the switch, so a null reference passed on to the SDK comes back
// as a failure.
TVL_RESULT fakeAddRef(TVL_HANDLE h) {
    g_calls.log.push_back("AddRef " + std::to_string(id(h)));
    return g_calls.addRefFails || h == nullptr ? FAILED : 0;
}
// The call is logged before the result is chosen, so a failed free still appears exactly once in
// the log.
TVL_RESULT fakeFree(TVL_HANDLE h) {
    g_calls.log.push_back("Free " + std::to_string(id(h)));
    return g_calls.freeFails ? FAILED : 0;
}
// On failure *type is left untouched; otherwise every handle reports THT_JOB.
TVL_RESULT fakeGetType(TVL_HANDLE h, TVL_HANDLE_TYPE* type) {
    g_calls.log.push_back("GetType " + std::to_string(id(h)));
    if (g_calls.getTypeFails)
        return FAILED;
    *type = THT_JOB;
    return 0;
}
// Answers the usual two-step query: with no buffer it reports the size including the terminating
// null, otherwise it copies the text with that null.
TVL_RESULT fakeInvalidHandleDescription(TVL_RESULT, TVL_BOOL, TVL_BOOL, TVL_STR buffer, TVL_UINT32* length) {
    static const char text[] = "Invalid handle";
    if (buffer == nullptr)
        *length = sizeof text;
    else
        std::copy(text, text + sizeof text, buffer);
    return 0;
}

class HandleTest : public ::testing::Test {
protected:
    // Clears the call record and the error text so calls() and getErrorMessage() reflect only the
    // current test.
    void SetUp() override {
        g_calls = Calls();
        QXL::clearErrorMessage();
    }
    std::vector<std::string> calls() const { return g_calls.log; }

    SlotOverride<decltype(QXP::SDK.TvlHandle_AddRef)> m_addRef{QXP::SDK.TvlHandle_AddRef, &fakeAddRef};
    SlotOverride<decltype(QXP::SDK.TvlHandle_Free)> m_free{QXP::SDK.TvlHandle_Free, &fakeFree};
    SlotOverride<decltype(QXP::SDK.TvlHandle_GetType)> m_type{QXP::SDK.TvlHandle_GetType, &fakeGetType};
    SlotOverride<decltype(QXP::SDK.TvlApi_GetResultDescription)> m_text{
        QXP::SDK.TvlApi_GetResultDescription, &fakeInvalidHandleDescription};
    QXL::LogCapture m_log;
};

typedef std::vector<std::string> Strings;

TEST_F(HandleTest, EmptyHandleMakesNoSdkCall) {
    {
        QXPHandleSP h = QXPHandle::create(nullptr, false);
        ASSERT_TRUE(h);
        EXPECT_FALSE(h->isValid());
        EXPECT_EQ(nullptr, h->handle());
        EXPECT_EQ(0, static_cast<int>(h->type()));
        h->release();
    }
    EXPECT_EQ(Strings(), calls());
}

// Trace: handle 1 is adopted without AddRef and handle 2 gets one; copy and shared point at one
// object, so the reset frees nothing. Locals die in reverse order, so copy frees 2 before owned
// frees 1.
TEST_F(HandleTest, ReferenceIsGivenBackExactlyOnce) {
    {
        QXPHandleSP owned = QXPHandle::create(handle(1), false);
        QXPHandleSP shared = QXPHandle::create(handle(2), true);
        QXPHandleSP copy = shared;
        shared.reset();
        EXPECT_EQ((Strings{"AddRef 2"}), calls());
        EXPECT_EQ(handle(2), copy->handle());
    }
    EXPECT_EQ((Strings{"AddRef 2", "Free 2", "Free 1"}), calls());
}

// handlePtr frees the held handle and hands out the emptied field for an SDK out-parameter; a
// second call finds it null and frees nothing. Whatever is then written there is owned and freed
// at destruction.
TEST_F(HandleTest, HandlePtrFreesHeldHandleOnce) {
    QXPHandleSP h = QXPHandle::create(handle(7), false);
    TVL_HANDLE* field = h->handlePtr();
    EXPECT_EQ(nullptr, *field);
    h->handlePtr();
    EXPECT_EQ((Strings{"Free 7"}), calls());
    *field = handle(8);  // as an SDK function writing an out-handle
    EXPECT_TRUE(h->isValid());
    h.reset();
    EXPECT_EQ((Strings{"Free 7", "Free 8"}), calls());
}

// After a failed AddRef the object holds nothing, so destruction frees nothing; the text joins the
// binding's message and the SDK description with ". ".
TEST_F(HandleTest, FailedAddRefGivesEmptyHandleAndFreesNothing) {
    g_calls.addRefFails = true;
    {
        QXPHandleSP h = QXPHandle::create(handle(3), true);
        ASSERT_TRUE(h);
        EXPECT_FALSE(h->isValid());
    }
    EXPECT_EQ((Strings{"AddRef 3"}), calls());
    EXPECT_STREQ("Can't add reference to Talvane SDK handle. Invalid handle", QXL::getErrorMessage());
    EXPECT_TRUE(m_log.contains("Talvane SDK failure: Can't add reference to Talvane SDK handle",
                               QXL::LOG_ERROR));
}

// The binding does not check for null itself; it passes nullptr on to AddRef (logged as "AddRef
// 0") and reports that call's failure.
TEST_F(HandleTest, NullWithAddRefAsksSdkAndReportsFailure) {
    QXPHandleSP h = QXPHandle::create(nullptr, true);
    EXPECT_FALSE(h->isValid());
    EXPECT_EQ((Strings{"AddRef 0"}), calls());
    EXPECT_STREQ("Can't add reference to Talvane SDK handle. Invalid handle", QXL::getErrorMessage());
}

// A failed free still counts as given back: later release calls and the destruction make no second
// Free.
TEST_F(HandleTest, FailedFreeIsReportedAndNotRepeated) {
    g_calls.freeFails = true;
    QXPHandleSP h = QXPHandle::create(handle(4), false);
    h->release();
    h->release();
    h.reset();
    EXPECT_EQ((Strings{"Free 4"}), calls());
    EXPECT_STREQ("Can't free Talvane SDK handle. Invalid handle", QXL::getErrorMessage());
}

// type() caches nothing, so three calls make three GetType calls; on failure it returns 0 and
// leaves the earlier error text in place.
TEST_F(HandleTest, TypeAsksSdkEachTimeAndFailureLeavesErrorText) {
    QXPHandleSP h = QXPHandle::create(handle(5), false);
    EXPECT_EQ(THT_JOB, h->type());
    EXPECT_EQ(THT_JOB, h->type());
    QXL::setErrorMessage("earlier text");
    g_calls.getTypeFails = true;
    EXPECT_EQ(0, static_cast<int>(h->type()));
    EXPECT_STREQ("earlier text", QXL::getErrorMessage());
    EXPECT_EQ((Strings{"GetType 5", "GetType 5", "GetType 5"}), calls());
}

// handleMayBe asks the SDK once and keeps the answer in knownType; writing a new reference through
// handlePtr frees 5 and forgets it. If the SDK cannot tell the type, the check passes and nothing
// is stored.
TEST_F(HandleTest, ATypeCheckAfterATypeWasToldDoesNotAskAgainUntilTheReferenceChanges) {
    QXPHandleSP h = QXPHandle::create(handle(5), false);
    EXPECT_EQ(0, static_cast<int>(h->knownType()));
    EXPECT_TRUE(QXP::handleMayBe(*h, THT_JOB));                 // asks
    EXPECT_EQ(THT_JOB, h->knownType());
    EXPECT_FALSE(QXP::handleMayBe(*h, THT_VIRTUAL_MACHINE));    // what it was told
    EXPECT_EQ((Strings{"GetType 5"}), calls());
    *h->handlePtr() = handle(6);                                  // another reference: told nothing yet
    EXPECT_EQ(0, static_cast<int>(h->knownType()));
    g_calls.getTypeFails = true;
    EXPECT_TRUE(QXP::handleMayBe(*h, THT_VIRTUAL_MACHINE)) << "a type the SDK can't tell is no other type";
    EXPECT_EQ(0, static_cast<int>(h->knownType()));
    EXPECT_EQ((Strings{"GetType 5", "Free 5", "GetType 6"}), calls());
}

}  // namespace
