// Failure stubs: their selection by signature and what they return. Every slot
// holds its stub here (see failed_start_environment.cpp).
#include "sdk_test_support.h"

#include <gtest/gtest.h>


namespace {

using QXPTest::callWithDefaults;

// getFuncPtrWithFailedResult picks a stub by function type. Two slots with the same signature get
// the same pointer, and each slot already holds its stub.
TEST(FailureStubs, OneStubPerSignature) {
    auto fromHandle = QXP::getFuncPtrWithFailedResult(QXP::SDK.TvlHandle_FromString);
    auto fromDispCfg = QXP::getFuncPtrWithFailedResult(QXP::SDK.TvlDispCfg_FromString);
    EXPECT_EQ(reinterpret_cast<void*>(fromHandle), reinterpret_cast<void*>(fromDispCfg));
    EXPECT_EQ(fromHandle, QXP::SDK.TvlHandle_FromString);
    EXPECT_EQ(fromDispCfg, QXP::SDK.TvlDispCfg_FromString);
    // A different signature gets a different stub.
    EXPECT_NE(reinterpret_cast<void*>(QXP::SDK.TvlApi_Init), reinterpret_cast<void*>(fromHandle));
}

// The stub template is chosen by the slot's parameter count: returnFailedResult0 for Deinit, and
// returnFailedResult12, spelled out with all twelve parameter types, for the capture slot.
TEST(FailureStubs, StubTakesTheSlotsParameterCount) {
    EXPECT_EQ(&QXP::returnFailedResult0<TVL_RESULT>, QXP::SDK.TvlApi_Deinit);
    EXPECT_EQ((&QXP::returnFailedResult12<TVL_RESULT, TVL_HANDLE, unsigned int, unsigned int,
                                          unsigned int, unsigned int, unsigned int, unsigned int,
                                          unsigned int, unsigned int, void*, unsigned int*,
                                          unsigned int>),
              QXP::SDK.TvlDevSecondaryDisplay_SyncCaptureScaledScreenRegionToBuffer);
}

// Each stub returns TVL_ERR_UNSUPPORTED_FUNCTION and writes nothing through its out-pointers: the
// buffer still reads "keep", the length stays 8 and the type stays 77.
TEST(FailureStubs, StubsFailAtOnceAndTouchNothing) {
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION, QXP::SDK.TvlApi_Deinit());
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION, QXP::SDK.TvlApi_Init(0x50000));

    char buffer[8] = "keep";
    TVL_UINT32 length = sizeof buffer;
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION,
              QXP::SDK.TvlVmCfg_GetDefaultGateway(reinterpret_cast<TVL_HANDLE>(1), buffer, &length));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(sizeof buffer, length);

    TVL_HANDLE_TYPE type = 77;
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION, QXP::SDK.TvlHandle_GetType(reinterpret_cast<TVL_HANDLE>(1), &type));
    EXPECT_EQ(77u, type);

    // Slots of functions that return a handle (here a job) give no handle.
    EXPECT_EQ(nullptr, callWithDefaults(QXP::SDK.TvlSrv_Login));
    EXPECT_EQ(nullptr, callWithDefaults(QXP::SDK.TvlVm_Start));
}

// With the SDK not loaded, unnamed codes read "unknown result". Fixed texts and custom-message
// parameters still come through, because they need no SDK call.
TEST(FailureStubs, TextsAfterFailedStart) {
    EXPECT_FALSE(QXP::SDK.isLoaded());
    EXPECT_EQ("unknown result", QXP::tvlResultToString(TVL_ERR_INVALID_ARG));
    EXPECT_EQ("TVL API is not initialized", QXP::tvlResultToString(TVL_ERR_API_WASNT_INITIALIZED));
    EXPECT_STREQ("unknown result", QXP::tvlEventTypeToStringSimple(TET_VM_CRASHED));
    EXPECT_EQ("Custom text", QXP::tvlProcessMessageWithParams(TVL_ERR_CUSTOM_MESSAGE, {"Custom text"}));
}

}  // namespace
