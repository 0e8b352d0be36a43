// Result texts, debug names, string/handle/op-type lists and guest OS lists.
#include "sim_support.h"

#include <vector>

namespace {

using simtest::SimTest;

// Adds one helper that reads result descriptions through the shared two-step text().
class TextsTest : public SimTest {
 protected:
  // brief picks the short form; the third argument is always passed as 0 here.
  std::string description(TVL_RESULT code, bool brief) {
    return text(sdk.TvlApi_GetResultDescription, code, TVL_BOOL(brief), TVL_BOOL(0));
  }
};

TEST_F(TextsTest, DescriptionsComeInTwoStepsWithBriefAndFullForms) {
  TVL_UINT32 len = 0;
  // With a null buffer only the length comes back: 17 characters plus the NUL gives 18.
  ASSERT_EQ(sdk.TvlApi_GetResultDescription(TVL_ERR_INVALID_ARG, 1, 0, nullptr, &len), 0);
  EXPECT_EQ(len, std::string("Invalid argument.").size() + 1) << "the length counts the NUL";
  EXPECT_EQ(description(TVL_ERR_INVALID_ARG, true), "Invalid argument.");
  EXPECT_NE(description(TVL_ERR_INVALID_ARG, false), description(TVL_ERR_INVALID_ARG, true));

  // Codes whose callers fill placeholders and strip markup.
  EXPECT_EQ(description(TVL_ERR_DEVICE_CANNOT_CONNECT, false),
            "The <a href=\"help:devices\">%1 %2</a> cannot be connected because its source is not available.");
  // Placeholders such as %1 and %2 come back unfilled, for callers to substitute.
  EXPECT_NE(description(TVL_ERR_VM_WRONG_STATE, false).find("%2"), std::string::npos);
  EXPECT_NE(description(TVL_ERR_HDD_IMAGE_NOT_FOUND, true).find("%1"), std::string::npos);
  EXPECT_EQ(description(TVL_ERR_GUEST_TOOLS_MESSAGE, false), "%1");

  // The length starts nonzero, so only the negative result shows that a code outside the table is
  // refused.
  TVL_UINT32 unknownLen = 5;
  EXPECT_LT(sdk.TvlApi_GetResultDescription(TVL_RESULT_CODE(0x8000ABCDu), 1, 0, nullptr, &unknownLen), 0);
}

// An 8-byte buffer gets 7 characters, "Invalid", plus a NUL; len is then rewritten to the 18
// needed.
TEST_F(TextsTest, AShortBufferGetsWhatFitsAndTheNeededLength) {
  char buf[8];
  TVL_UINT32 len = sizeof buf;
  EXPECT_EQ(sdk.TvlApi_GetResultDescription(TVL_ERR_INVALID_ARG, 1, 0, buf, &len), TVL_ERR_BUFFER_OVERRUN);
  EXPECT_STREQ(buf, "Invalid");
  EXPECT_EQ(len, std::string("Invalid argument.").size() + 1);
  // A zero length with a real buffer still counts as too small, while a null length pointer is an
  // argument error.
  len = 0;
  EXPECT_EQ(sdk.TvlApi_GetResultDescription(TVL_ERR_INVALID_ARG, 1, 0, buf, &len), TVL_ERR_BUFFER_OVERRUN);
  EXPECT_EQ(sdk.TvlApi_GetResultDescription(TVL_ERR_INVALID_ARG, 1, 0, buf, nullptr), TVL_ERR_INVALID_ARG);
}

TEST_F(TextsTest, DebugNamesOfResultsEventTypesAndHandleTypes) {
  const char* name = nullptr;
  ASSERT_EQ(sdk.TvlDbg_TvlResultToString(TVL_ERR_TIMEOUT, &name), 0);
  EXPECT_STREQ(name, "TVL_ERR_TIMEOUT");
  ASSERT_EQ(sdk.TvlDbg_TvlResultToString(0, &name), 0);
  EXPECT_STREQ(name, "TVL_ERR_SUCCESS");
  ASSERT_EQ(sdk.TvlDbg_EventTypeToString(TET_VM_BACKUP_PROGRESS, &name), 0);
  EXPECT_STREQ(name, "TET_VM_BACKUP_PROGRESS");
  ASSERT_EQ(sdk.TvlDbg_EventTypeToString(TET_UNKNOWN_EVENT, &name), 0);
  EXPECT_STREQ(name, "TET_UNKNOWN_EVENT");
  // An event type without a name maps to the fallback "TET_UNKNOWN" rather than failing.
  ASSERT_EQ(sdk.TvlDbg_EventTypeToString(4242, &name), 0);
  EXPECT_STREQ(name, "TET_UNKNOWN");
  ASSERT_EQ(sdk.TvlDbg_HandleTypeToString(THT_VIRTUAL_MACHINE, &name), 0);
  EXPECT_STREQ(name, "THT_VIRTUAL_MACHINE");
  EXPECT_EQ(sdk.TvlDbg_TvlResultToString(0, nullptr), TVL_ERR_INVALID_ARG);
}

class ListsTest : public SimTest {};

// Removing index 1 shifts "three" down to index 1, so index 2, which equals the count, is out of
// range for both get and remove.
TEST_F(ListsTest, StringListKeepsOrderAndRefusesBadIndexes) {
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  for (const char* s : {"one", "two", "three"})
    ASSERT_EQ(sdk.TvlStrList_AddItem(list, s), 0);
  EXPECT_EQ(sdk.TvlStrList_AddItem(list, nullptr), TVL_ERR_INVALID_ARG);
  ASSERT_EQ(sdk.TvlStrList_RemoveItem(list, 1), 0);
  TVL_UINT32 count = 0;
  ASSERT_EQ(sdk.TvlStrList_GetItemsCount(list, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(text(sdk.TvlStrList_GetItem, list, 0u), "one");
  EXPECT_EQ(text(sdk.TvlStrList_GetItem, list, 1u), "three");
  TVL_UINT32 len = 0;
  EXPECT_EQ(sdk.TvlStrList_GetItem(list, 2, nullptr, &len), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(sdk.TvlStrList_RemoveItem(list, 2), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(list);
}

// After the only handle reference is freed, the list still holds the object. GetItem returns the
// same raw value with a reference of its own, freed later, and zero live handles at the end shows
// nothing leaked.
TEST_F(ListsTest, HandleListHoldsItsOwnReferences) {
  TVL_HANDLE list = nullptr, item = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateHandlesList(&list), 0);
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&item), 0);
  ASSERT_EQ(sdk.TvlHndlList_AddItem(list, item), 0);
  ASSERT_EQ(sdk.TvlHandle_Free(item), 0);
  EXPECT_EQ(ctl.GetHandleRefs(item), 0u) << "the list keeps the object, not a handle reference";

  TVL_HANDLE again = nullptr;
  ASSERT_EQ(sdk.TvlHndlList_GetItem(list, 0, &again), 0);
  EXPECT_EQ(again, item) << "the object kept its raw value";
  TVL_HANDLE_TYPE type = 0;
  EXPECT_EQ(sdk.TvlHandle_GetType(again, &type), 0);
  EXPECT_EQ(type, THT_STRINGS_LIST);
  // 0x40 is a value the SDK never issued, so it is refused as a handle.
  EXPECT_EQ(sdk.TvlHndlList_AddItem(list, reinterpret_cast<TVL_HANDLE>(0x40)), TVL_ERR_INVALID_HANDLE);
  ASSERT_EQ(sdk.TvlHndlList_RemoveItem(list, 0), 0);
  // The preset 9 proves the call actually wrote the zero.
  TVL_UINT32 count = 9;
  ASSERT_EQ(sdk.TvlHndlList_GetItemsCount(list, &count), 0);
  EXPECT_EQ(count, 0u);
  sdk.TvlHandle_Free(again);
  sdk.TvlHandle_Free(list);
  EXPECT_EQ(ctl.GetLiveHandles(0), 0u);
}

TEST_F(ListsTest, SupportedGuestListsHoldSixteenBitCodes) {
  TVL_HANDLE types = nullptr;
  ASSERT_EQ(sdk.TvlApi_GetSupportedOsesTypes(255, &types), 0);
  TVL_SIZE size = 0;
  ASSERT_EQ(sdk.TvlOpTypeList_GetTypeSize(types, &size), 0);
  EXPECT_EQ(size, sizeof(TVL_UINT16));
  TVL_UINT32 count = 0;
  ASSERT_EQ(sdk.TvlOpTypeList_GetItemsCount(types, &count), 0);
  std::vector<TVL_UINT16> got;
  for (TVL_UINT32 i = 0; i < count; ++i) {
    TVL_UINT16 v = 0;
    ASSERT_EQ(sdk.TvlOpTypeList_GetItem(types, i, &v), 0);
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<TVL_UINT16>{8, 9, 10, 11, 12, 13, 14, 15, 255}));

  TVL_HANDLE linuxVersions = nullptr;
  // Each version code carries the type in its high byte, so type 9's last entry is 9*256+255 =
  // 2559. Type 7 is absent from the type list, so asking for its versions fails.
  ASSERT_EQ(sdk.TvlApi_GetSupportedOsesVersions(255, 9, &linuxVersions), 0);
  ASSERT_EQ(sdk.TvlOpTypeList_GetItemsCount(linuxVersions, &count), 0);
  EXPECT_EQ(count, 19u);
  TVL_UINT16 last = 0;
  ASSERT_EQ(sdk.TvlOpTypeList_GetItem(linuxVersions, count - 1, &last), 0);
  EXPECT_EQ(last, 9 * 256 + 255);
  TVL_HANDLE none = nullptr;
  EXPECT_EQ(sdk.TvlApi_GetSupportedOsesVersions(255, 7, &none), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(types);
  sdk.TvlHandle_Free(linuxVersions);
}

// The item size is fixed at creation and each get copies that many bytes. After index 0 is
// removed, the maximum value moves to index 0 and index 1 is out of range.
TEST_F(ListsTest, OpTypeListStoresItemsOfItsSize) {
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateOpTypeList(sizeof(uint32_t), &list), 0);
  const uint32_t values[] = {7, 0xFFFFFFFFu};
  for (uint32_t v : values)
    ASSERT_EQ(sdk.TvlOpTypeList_AddItem(list, &v), 0);
  uint32_t out = 0;
  ASSERT_EQ(sdk.TvlOpTypeList_GetItem(list, 1, &out), 0);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  ASSERT_EQ(sdk.TvlOpTypeList_RemoveItem(list, 0), 0);
  ASSERT_EQ(sdk.TvlOpTypeList_GetItem(list, 0, &out), 0);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  EXPECT_EQ(sdk.TvlOpTypeList_GetItem(list, 1, &out), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(sdk.TvlApi_CreateOpTypeList(0, &list), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(list);
}

// Both a pointer the SDK never handed out and null are rejected as argument errors.
TEST_F(ListsTest, FreeingABufferTheSdkNeverGaveFailsCleanly) {
  int local = 0;
  EXPECT_EQ(sdk.TvlBuffer_Free(&local), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(sdk.TvlBuffer_Free(nullptr), TVL_ERR_INVALID_ARG);
}

}  // namespace
