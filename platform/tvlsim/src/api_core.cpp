// Exported functions: API start, result texts, debug names, handles, buffers
// and the generic lists.
#include "api_util.h"
#include "faults.h"
#include "sim.h"
#include "texts.h"

#include <sys/stat.h>

#include <cstring>

using namespace tvlsim;

namespace {

// Guest OS families the host runs, and the versions of each (type * 256 + n).
struct GuestFamily {
  // Family code reported by TvlApi_GetSupportedOsesTypes and matched against nGuestOsType; it also
  // becomes the high byte of every version value of the family.
  TVL_UINT16 type;
  // Low bytes of the version values, in table order; each one is combined with type as type * 256
  // + n, so family 9 with entry 20 gives 9 * 256 + 20 = 2324.
  std::vector<TVL_UINT8> versions;
};
// Built once, on the first call, as a function-local static and returned by reference. Both
// supported-OS calls walk it front to back, so the types list comes out in this table's order.
const std::vector<GuestFamily>& guestFamilies() {
  static const std::vector<GuestFamily> families = {
      {8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255}},
      {9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19, 20, 255}},
      {10, {1, 2, 3, 4, 5, 255}},
      {11, {1, 2, 3, 4, 5, 255}},
      {12, {1, 255}},
      {13, {1, 2, 3, 255}},
      {14, {1, 2, 3, 255}},
      {15, {1, 255}},
      {255, {1, 2, 255}},
  };
  return families;
}

// Packs each value into its own item of sizeof(TVL_UINT16) bytes, copied as the host stores it. A
// caller reading an item back through TvlOpTypeList_GetItem into a TVL_UINT16 therefore gets the
// same number. An empty input gives an empty list.
std::shared_ptr<OpTypeList> uint16List(const std::vector<TVL_UINT16>& values) {
  auto list = std::make_shared<OpTypeList>(sizeof(TVL_UINT16));
  for (TVL_UINT16 v : values) {
    std::vector<unsigned char> item(sizeof v);
    std::memcpy(item.data(), &v, sizeof v);
    list->items.push_back(std::move(item));
  }
  return list;
}

// Keeps the debug-name calls from handing a null pointer to the caller when a type has no name of
// its own.
const char* nameOr(const char* name, const char* fallback) { return name ? name : fallback; }

}  // namespace

// ------------------------------------------------------------------ API

TVLSIM_EXPORT TVL_RESULT TvlApi_Init(TVL_UINT32 version) {
  // Goes through TVLSIM_CALL_NOINIT, as Deinit does, where every other call in this file uses
  // TVLSIM_CALL. Checking the version and starting up are left to apiInit.
  return TVLSIM_CALL_NOINIT(TvlApi_Init, [&] { return sim().apiInit(version); });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_Deinit(void) {
  return TVLSIM_CALL_NOINIT(TvlApi_Deinit, [&] { return sim().apiDeinit(); });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_GetResultDescription(TVL_RESULT nErrCode, TVL_BOOL bIsBriefMessage,
                                                     TVL_BOOL /*bFormated*/, TVL_STR sErrString,
                                                     TVL_UINT32* pnErrStringBufLength) {
  // A code with no text entry fails with TVL_ERR_INVALID_ARG before anything is copied.
  // bIsBriefMessage picks the short or the long text, and the formatting flag is not read.
  return TVLSIM_CALL(TvlApi_GetResultDescription, [&] {
    const ResultText* r = findResult(nErrCode);
    if (!r)
      return TVL_ERR_INVALID_ARG;
    const TVL_RESULT copied = copyText(bIsBriefMessage ? r->brief : r->full, sErrString, pnErrStringBufLength);
    // Only a size query (no buffer) that succeeds has its length passed through reportedCount
    // under this function's name. A call with a buffer returns copyText's result unchanged.
    if (!sErrString && copied == TVL_ERR_SUCCESS)
      *pnErrStringBufLength = reportedCount(TVLSIM_FN(TvlApi_GetResultDescription), *pnErrStringBufLength);
    return copied;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_CreateStringsList(TVL_HANDLE* phList) {
  // A null phList fails before any list is created; otherwise a new empty list is handed out
  // through it.
  return TVLSIM_CALL(TvlApi_CreateStringsList, [&] {
    if (!phList)
      return TVL_ERR_INVALID_ARG;
    sim().handOut(std::make_shared<StringList>(), phList);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_CreateHandlesList(TVL_HANDLE* phList) {
  return TVLSIM_CALL(TvlApi_CreateHandlesList, [&] {
    if (!phList)
      return TVL_ERR_INVALID_ARG;
    sim().handOut(std::make_shared<HandleList>(), phList);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_CreateOpTypeList(TVL_SIZE nTypeSize, TVL_HANDLE* phList) {
  return TVLSIM_CALL(TvlApi_CreateOpTypeList, [&] {
    // The item size must be 1 to 64 bytes. AddItem and GetItem later copy exactly this many bytes
    // per item.
    if (!phList || nTypeSize == 0 || nTypeSize > 64)
      return TVL_ERR_INVALID_ARG;
    sim().handOut(std::make_shared<OpTypeList>(nTypeSize), phList);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_GetSupportedOsesTypes(TVL_UINT8 /*nHostOsType*/, TVL_HANDLE* phOsesTypesList) {
  // nHostOsType is not read, so every host gets the same family list.
  return TVLSIM_CALL(TvlApi_GetSupportedOsesTypes, [&] {
    if (!phOsesTypesList)
      return TVL_ERR_INVALID_ARG;
    std::vector<TVL_UINT16> types;
    for (const GuestFamily& f : guestFamilies())
      types.push_back(f.type);
    sim().handOut(uint16List(types), phOsesTypesList);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_GetSupportedOsesVersions(TVL_UINT8 /*nHostOsType*/, TVL_UINT8 nGuestOsType,
                                                         TVL_HANDLE* phGuestsList) {
  return TVLSIM_CALL(TvlApi_GetSupportedOsesVersions, [&] {
    if (!phGuestsList)
      return TVL_ERR_INVALID_ARG;
    // Linear search by family code. An unknown nGuestOsType leaves phGuestsList untouched and ends
    // in TVL_ERR_INVALID_ARG after the loop.
    for (const GuestFamily& f : guestFamilies()) {
      if (f.type != nGuestOsType)
        continue;
      std::vector<TVL_UINT16> versions;
      for (TVL_UINT8 n : f.versions)
        versions.push_back(static_cast<TVL_UINT16>(f.type * 256 + n));
      sim().handOut(uint16List(versions), phGuestsList);
      return TVL_ERR_SUCCESS;
    }
    return TVL_ERR_INVALID_ARG;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlBuffer_Free(TVL_VOID_PTR pBuffer) {
  return TVLSIM_CALL(TvlBuffer_Free, [&] {
    // The pointer goes to freeBuffer, and any pointer it rejects gives TVL_ERR_INVALID_ARG.
    return sim().freeBuffer(pBuffer) ? TVL_ERR_SUCCESS : TVL_ERR_INVALID_ARG;
  });
}

// ------------------------------------------------------------------ debug

TVLSIM_EXPORT TVL_RESULT TvlDbg_GetHandlesNum(TVL_UINT32* pNum, TVL_HANDLE_TYPE type) {
  return TVLSIM_CALL(TvlDbg_GetHandlesNum, [&] {
    if (!pNum)
      return TVL_ERR_INVALID_ARG;
    *pNum = sim().handles.count(type);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlDbg_TvlResultToString(TVL_RESULT value, TVL_CONST_STR* pResult) {
  return TVLSIM_CALL(TvlDbg_TvlResultToString, [&] {
    if (!pResult)
      return TVL_ERR_INVALID_ARG;
    const ResultText* r = findResult(value);
    *pResult = r ? r->name : "TVL_ERR_UNKNOWN";
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlDbg_HandleTypeToString(TVL_HANDLE_TYPE value, TVL_CONST_STR* pResult) {
  return TVLSIM_CALL(TvlDbg_HandleTypeToString, [&] {
    if (!pResult)
      return TVL_ERR_INVALID_ARG;
    *pResult = nameOr(handleTypeName(value), "THT_UNKNOWN");
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlDbg_EventTypeToString(TVL_EVENT_TYPE value, TVL_CONST_STR* pResult) {
  return TVLSIM_CALL(TvlDbg_EventTypeToString, [&] {
    if (!pResult)
      return TVL_ERR_INVALID_ARG;
    *pResult = nameOr(eventTypeName(value), "TET_UNKNOWN");
    return TVL_ERR_SUCCESS;
  });
}

// ---------------------------------------------------------------- handles

TVLSIM_EXPORT TVL_RESULT TvlHandle_AddRef(TVL_HANDLE handle) {
  return TVLSIM_CALL(TvlHandle_AddRef, [&] {
    // The handle table's own result is returned as is, for both adding and releasing a reference.
    return sim().handles.addRef(handle);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlHandle_Free(TVL_HANDLE handle) {
  return TVLSIM_CALL(TvlHandle_Free, [&] {
    return sim().handles.release(handle);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlHandle_GetType(TVL_HANDLE handle, TVL_HANDLE_TYPE* pType) {
  return TVLSIM_CALL(TvlHandle_GetType, [&] {
    if (!pType)
      return TVL_ERR_INVALID_ARG;
    // A handle the table does not know gives TVL_ERR_INVALID_HANDLE, and *pType is then left
    // unchanged.
    return sim().handles.typeOf(handle, pType) ? TVL_ERR_SUCCESS : TVL_ERR_INVALID_HANDLE;
  });
}

// ------------------------------------------------------------------ lists

namespace {

// Finds the list by handle and expected type, then runs body with the list's own mutex held.
// Counting, reading and removing on one list therefore never interleave. When find yields nothing,
// body never runs and the result is TVL_ERR_INVALID_HANDLE.
template <class List, class Body>
TVL_RESULT withList(TVL_HANDLE h, TVL_HANDLE_TYPE type, Body&& body) {
  auto list = sim().find<List>(h, type);
  if (!list)
    return TVL_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(list->mutex);
  return body(*list);
}

template <class List>
TVL_RESULT countItems(TVL_HANDLE h, TVL_HANDLE_TYPE type, TVL_UINT32* pnCount) {
  // The null check comes before the lookup, so a null pnCount gives TVL_ERR_INVALID_ARG even with
  // a bad handle.
  if (!pnCount)
    return TVL_ERR_INVALID_ARG;
  return withList<List>(h, type, [&](List& l) {
    *pnCount = static_cast<TVL_UINT32>(l.items.size());
    return TVL_ERR_SUCCESS;
  });
}

template <class List>
TVL_RESULT removeItem(TVL_HANDLE h, TVL_HANDLE_TYPE type, TVL_UINT32 index) {
  return withList<List>(h, type, [&](List& l) {
    // An index equal to the size is already out of range. Erasing shifts later items down, so each
    // index past the removed one drops by one.
    if (index >= l.items.size())
      return TVL_ERR_INVALID_ARG;
    l.items.erase(l.items.begin() + index);
    return TVL_ERR_SUCCESS;
  });
}

}  // namespace

TVLSIM_EXPORT TVL_RESULT TvlStrList_GetItemsCount(TVL_HANDLE hList, TVL_UINT32* pnCount) {
  return TVLSIM_CALL(TvlStrList_GetItemsCount, [&] {
    const TVL_RESULT r = countItems<StringList>(hList, THT_STRINGS_LIST, pnCount);
    // reportedCount is applied only on success and only to string lists; the handle and
    // opaque-type lists report their raw size.
    if (r == TVL_ERR_SUCCESS)
      *pnCount = reportedCount(TVLSIM_FN(TvlStrList_GetItemsCount), *pnCount);
    return r;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlStrList_AddItem(TVL_HANDLE hList, TVL_CONST_STR sItem) {
  return TVLSIM_CALL(TvlStrList_AddItem, [&] {
    if (!sItem)
      return TVL_ERR_INVALID_ARG;
    return withList<StringList>(hList, THT_STRINGS_LIST, [&](StringList& l) {
      l.items.emplace_back(sItem);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlStrList_GetItem(TVL_HANDLE hList, TVL_UINT32 nIndex, TVL_STR sBuf,
                                            TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlStrList_GetItem, [&] {
    return withList<StringList>(hList, THT_STRINGS_LIST, [&](StringList& l) {
      // itemIndex maps nIndex under the count function's name. The bounds check that follows uses
      // the real size, so whatever it maps to cannot read past the end.
      const TVL_UINT32 index =
          itemIndex(TVLSIM_FN(TvlStrList_GetItemsCount), nIndex, static_cast<uint32_t>(l.items.size()));
      if (index >= l.items.size())
        return TVL_ERR_INVALID_ARG;
      return copyText(l.items[index], sBuf, pnBufLength);
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlStrList_RemoveItem(TVL_HANDLE hList, TVL_UINT32 nIndex) {
  return TVLSIM_CALL(TvlStrList_RemoveItem, [&] { return removeItem<StringList>(hList, THT_STRINGS_LIST, nIndex); });
}

TVLSIM_EXPORT TVL_RESULT TvlHndlList_GetItemsCount(TVL_HANDLE hList, TVL_UINT32* pnCount) {
  return TVLSIM_CALL(TvlHndlList_GetItemsCount, [&] { return countItems<HandleList>(hList, THT_HANDLES_LIST, pnCount); });
}

TVLSIM_EXPORT TVL_RESULT TvlHndlList_AddItem(TVL_HANDLE hList, TVL_HANDLE hItem) {
  return TVLSIM_CALL(TvlHndlList_AddItem, [&] {
    // The item handle is resolved before the list is locked. The list stores the object itself,
    // not the handle value.
    ObjectSP item = sim().handles.find(hItem);
    if (!item)
      return TVL_ERR_INVALID_HANDLE;
    return withList<HandleList>(hList, THT_HANDLES_LIST, [&](HandleList& l) {
      l.items.push_back(item);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlHndlList_GetItem(TVL_HANDLE hList, TVL_UINT32 nIndex, TVL_HANDLE* phItem) {
  return TVLSIM_CALL(TvlHndlList_GetItem, [&] {
    if (!phItem)
      return TVL_ERR_INVALID_ARG;
    ObjectSP item;
    // The object is copied out while the lock is held. It is handed out only after withList
    // returns, so handOut runs without the list's mutex.
    const TVL_RESULT r = withList<HandleList>(hList, THT_HANDLES_LIST, [&](HandleList& l) {
      if (nIndex >= l.items.size())
        return TVL_ERR_INVALID_ARG;
      item = l.items[nIndex];
      return TVL_ERR_SUCCESS;
    });
    if (r == TVL_ERR_SUCCESS)
      sim().handOut(item, phItem);
    return r;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlHndlList_RemoveItem(TVL_HANDLE hList, TVL_UINT32 nIndex) {
  return TVLSIM_CALL(TvlHndlList_RemoveItem, [&] { return removeItem<HandleList>(hList, THT_HANDLES_LIST, nIndex); });
}

TVLSIM_EXPORT TVL_RESULT TvlOpTypeList_GetItemsCount(TVL_HANDLE hList, TVL_UINT32* pnCount) {
  return TVLSIM_CALL(TvlOpTypeList_GetItemsCount,
                     [&] { return countItems<OpTypeList>(hList, THT_OPAQUE_TYPE_LIST, pnCount); });
}

TVLSIM_EXPORT TVL_RESULT TvlOpTypeList_AddItem(TVL_HANDLE hList, const void* pnValue) {
  return TVLSIM_CALL(TvlOpTypeList_AddItem, [&] {
    if (!pnValue)
      return TVL_ERR_INVALID_ARG;
    return withList<OpTypeList>(hList, THT_OPAQUE_TYPE_LIST, [&](OpTypeList& l) {
      const auto* bytes = static_cast<const unsigned char*>(pnValue);
      // Reads exactly itemSize bytes from pnValue, so the caller's value must be at least that
      // large.
      l.items.emplace_back(bytes, bytes + l.itemSize);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlOpTypeList_GetItem(TVL_HANDLE hList, TVL_UINT32 nIndex, void* pnValue) {
  return TVLSIM_CALL(TvlOpTypeList_GetItem, [&] {
    if (!pnValue)
      return TVL_ERR_INVALID_ARG;
    return withList<OpTypeList>(hList, THT_OPAQUE_TYPE_LIST, [&](OpTypeList& l) {
      if (nIndex >= l.items.size())
        return TVL_ERR_INVALID_ARG;
      // Writes exactly itemSize bytes into pnValue, the size fixed when the list was created.
      std::memcpy(pnValue, l.items[nIndex].data(), l.itemSize);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlOpTypeList_RemoveItem(TVL_HANDLE hList, TVL_UINT32 nIndex) {
  return TVLSIM_CALL(TvlOpTypeList_RemoveItem,
                     [&] { return removeItem<OpTypeList>(hList, THT_OPAQUE_TYPE_LIST, nIndex); });
}

TVLSIM_EXPORT TVL_RESULT TvlOpTypeList_GetTypeSize(TVL_HANDLE hList, TVL_SIZE* pnSize) {
  return TVLSIM_CALL(TvlOpTypeList_GetTypeSize, [&] {
    if (!pnSize)
      return TVL_ERR_INVALID_ARG;
    return withList<OpTypeList>(hList, THT_OPAQUE_TYPE_LIST, [&](OpTypeList& l) {
      *pnSize = l.itemSize;
      return TVL_ERR_SUCCESS;
    });
  });
}

// ------------------------------------------------------------ process settings

// The SDK of a server never runs inside a guest.
TVLSIM_EXPORT TVL_RESULT TvlApi_IsGuestOs(TVL_BOOL* pbIsGuestOs) {
  return TVLSIM_CALL(TvlApi_IsGuestOs, [&] {
    if (!pbIsGuestOs)
      return TVL_ERR_INVALID_ARG;
    *pbIsGuestOs = 0;
    return TVL_ERR_SUCCESS;
  });
}

// The simulator writes no log of its own, so the logging settings are only
// checked: console logging takes any flag, the log path must be an existing
// directory named by an absolute path.
TVLSIM_EXPORT TVL_RESULT TvlApi_SwitchConsoleLogging(TVL_BOOL) {
  return TVLSIM_CALL(TvlApi_SwitchConsoleLogging, [&] { return TVL_ERR_SUCCESS; });
}

TVLSIM_EXPORT TVL_RESULT TvlApi_SetLogPath(TVL_CONST_STR sLogPath) {
  return TVLSIM_CALL(TvlApi_SetLogPath, [&] {
    struct stat st;
    // A null, relative or missing path is rejected, and so is a path that is not a directory. stat
    // follows symbolic links, so a link to a directory passes.
    if (!sLogPath || sLogPath[0] != '/' || ::stat(sLogPath, &st) != 0 || !S_ISDIR(st.st_mode))
      return TVL_ERR_INVALID_ARG;
    return TVL_ERR_SUCCESS;
  });
}

// ------------------------------------------------------------ texts of handles

// The text of any handle whose type has a ToString of its own.
TVLSIM_EXPORT TVL_RESULT TvlHandle_ToString(TVL_HANDLE hHandle, TVL_VOID_PTR* pBuffer) {
  return TVLSIM_CALL(TvlHandle_ToString, [&] {
    ObjectSP o = sim().handles.find(hHandle);
    if (!o)
      return TVL_ERR_INVALID_HANDLE;
    // Dispatches on the object's type to that type's own ToString, with the same handle and
    // buffer, so the result is whatever that call returns.
    switch (o->type()) {
      case THT_VIRTUAL_MACHINE: return TvlVm_ToString(hHandle, pBuffer);
      case THT_DISP_CONFIG: return TvlDispCfg_ToString(hHandle, pBuffer);
      case THT_USER_PROFILE: return TvlUsrCfg_ToString(hHandle, pBuffer);
      case THT_LOGIN_RESPONSE: return TvlLoginResponse_ToString(hHandle, pBuffer);
      // Every virtual device type shares TvlVmDev_ToString.
      case THT_VIRTUAL_DEV_FLOPPY:
      case THT_VIRTUAL_DEV_HARD_DISK:
      case THT_VIRTUAL_DEV_NET_ADAPTER:
      case THT_VIRTUAL_DEV_PARALLEL_PORT:
      case THT_VIRTUAL_DEV_SERIAL_PORT:
      case THT_VIRTUAL_DEV_OPTICAL_DISK:
      case THT_VIRTUAL_DEV_USB_DEVICE:
      case THT_VIRTUAL_DEV_SOUND:
      case THT_VIRTUAL_DEV_GENERIC_PCI:
      case THT_VIRTUAL_DEV_GENERIC_SCSI: return TvlVmDev_ToString(hHandle, pBuffer);
      // For a type with no ToString, a non-null buffer pointer gives TVL_ERR_UNSUPPORTED_OPERATION
      // and a null one gives TVL_ERR_INVALID_ARG.
      default: return pBuffer ? TVL_ERR_UNSUPPORTED_OPERATION : TVL_ERR_INVALID_ARG;
    }
  });
}

// The expression given to the macro looks h up in the handle table; the event version passes
// isLive instead.
TVLSIM_UNSUPPORTED_FROM_STRING(TvlHandle_FromString, sim().handles.find(h))
