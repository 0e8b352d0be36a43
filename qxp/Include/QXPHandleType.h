// Checks of a handle's SDK type that never abort on SDK data.
#pragma once

#include "QXPHandle.h"

namespace QXP {

// False only when the SDK names another type than expected: an empty handle
// or a failed type query is no proof of a wrong handle (the SDK calls made
// with it fail and are answered), so a check of the type never aborts the
// agent when the SDK fails. Leaves the error text alone.
bool handleMayBe(const QXPHandle& handle, TVL_HANDLE_TYPE expected);

}  // namespace QXP
