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

int QXPEnvMLocal::create(QXL::QXLEnvSP*, const QXL::QXLEnvConfig&, const std::set<std::string>&, bool, const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::createFromTemplate(QXL::QXLEnvSP*, const QXL::QXLEnvConfig&, QXPVirtualMachineSP, const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::updateFromSample(QXL::QXLEID, const QXPEnvConfig&)
{
    return notBuilt();
}

int QXPEnvMLocal::setCloned(const QXL::QXLEID&, const QXL::QXLEID&, const QXPEnvConfig&)
{
    return notBuilt();
}
}  // namespace QXP
