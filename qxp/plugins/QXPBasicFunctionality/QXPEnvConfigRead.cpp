// Placeholder definitions: reading a VM into an environment configuration is
// being built; until then a read answers -6.
#include "QXPEnvMLocal.h"

#include <QXL/QXLError.h>

namespace QXP {

int QXPEnvMLocal::convertVMConfigToEnv(QXPVirtualMachineSP, QXPEnvConfig&)
{
    QXL::setErrorMessage("Not available yet");
    return -6;
}

}  // namespace QXP
