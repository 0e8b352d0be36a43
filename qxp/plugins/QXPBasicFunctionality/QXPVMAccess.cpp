/*
 * Each VM access here fails with TVL_ERR_UNSUPPORTED_FUNCTION and sets the same error text.
 */
#include "QXPVMAccess.h"

#include <QXL/QXLError.h>

namespace QXP {
namespace VMAccess {

namespace {

TVL_RESULT unavailable()
{
    QXL::setErrorMessage("Virtual machine operations are not available in this build");
    return TVL_ERR_UNSUPPORTED_FUNCTION;
}

}  // namespace

TVL_RESULT findVM(QXPServer&, const QXL::QXLEID&, QXPVirtualMachineSP* vm)
{
    // Outputs are emptied first, so callers never read a leftover VM or snapshot.
    vm->reset();
    return unavailable();
}

TVL_RESULT getStatistics(QXPVirtualMachine&, QXPStatisticsSP* statistics)
{
    statistics->reset();
    return unavailable();
}

TVL_RESULT checkAuth(QXPVirtualMachine&, const std::string&, const std::string&)
{
    return unavailable();
}

}  // namespace VMAccess
}  // namespace QXP
