// What the basic locals need of a VM of the local server: finding it by its
// id, its statistics snapshot and the check of a guest account. The server
// model's VM lookup and VM operations are not part of libQXPCommon yet; until
// they are, these calls answer TVL_ERR_UNSUPPORTED_FUNCTION with an error
// text that says so, so every VM request fails cleanly as "not found".
#pragma once

#include "QXPServer.h"
#include "QXPStatistics.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLGUID.h>

#include <string>

namespace QXP {
namespace VMAccess {

// 0 with *vm set, or a negative result with the error text set.
TVL_RESULT findVM(QXPServer& server, const QXL::QXLEID& id, QXPVirtualMachineSP* vm);
// A statistics snapshot of the VM.
TVL_RESULT getStatistics(QXPVirtualMachine& vm, QXPStatisticsSP* statistics);
// Checks a guest account with its password inside the VM; negative when it is
// refused, with the reason as error text. The password reaches only the SDK.
TVL_RESULT checkAuth(QXPVirtualMachine& vm, const std::string& user, const std::string& password);

}  // namespace VMAccess
}  // namespace QXP
