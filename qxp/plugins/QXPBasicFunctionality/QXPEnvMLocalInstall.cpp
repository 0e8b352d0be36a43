// Placeholder definitions: this family of operations is being built; each
// answers -3 (not supported) until then.
#include "QXPEnvMLocal.h"

#include <QXL/QXLError.h>

namespace QXP {

namespace {

int notBuilt()
{
    QXL::setErrorMessage("Not available yet");
    return -3;
}

}  // namespace

int QXPEnvMLocal::install(const QXL::QXLEID&, const Unattended::Windows&)
{
    return notBuilt();
}

int QXPEnvMLocal::install(const QXL::QXLEID&, const Unattended::Linux&)
{
    return notBuilt();
}

int QXPEnvMLocal::installOS(const QXL::QXLEID&, const std::string&, const std::string&, const std::string&)
{
    return notBuilt();
}

int QXPEnvMLocal::cleanupOnStop(QXPVirtualMachineSP)
{
    return notBuilt();
}
}  // namespace QXP
