// The SDK's fixed texts: result names and descriptions, event and handle type names.
#pragma once

#include "tvl_sdk.h"

namespace tvlsim {

struct ResultText {
  TVL_RESULT code;
  const char* name;
  const char* brief;
  const char* full;
};

// The row of a result code, or null when the SDK has no text for it.
const ResultText* findResult(TVL_RESULT code);
const char* eventTypeName(TVL_EVENT_TYPE type);  // null when unknown
const char* handleTypeName(TVL_HANDLE_TYPE type);  // null when unknown
const char* vmStateName(VIRTUAL_MACHINE_STATE state);  // "VMS_RUNNING", ...; null when unknown

}  // namespace tvlsim
