// Placeholder definitions: writing an environment configuration into a VM is
// being built; until then a write answers -6.
#include "QXPEnvMLocal.h"

#include <QXL/QXLError.h>

namespace QXP {

int QXPEnvMLocal::setConfigAndCommit(QXPVirtualMachineSP, const QXPEnvConfig&, ConfigFilter)
{
    QXL::setErrorMessage("Not available yet");
    return -6;
}

int QXPEnvMLocal::getDeviceSummary(QXPVMDeviceList*)
{
    QXL::setErrorMessage("Not available yet");
    return -6;
}

}  // namespace QXP
