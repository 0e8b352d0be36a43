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

int QXPEnvMLocal::start(const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::startImpl(const QXL::QXLEID&, bool)
{
    return notBuilt();
}

int QXPEnvMLocal::preStartAction(QXPVirtualMachineSP, bool)
{
    return notBuilt();
}

int QXPEnvMLocal::postStopAction(QXPVirtualMachineSP)
{
    return notBuilt();
}

int QXPEnvMLocal::stop(const QXL::QXLEID&, bool)
{
    return notBuilt();
}

int QXPEnvMLocal::restart(const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::destroy(const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::suspend(const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::pause(const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::reset(const QXL::QXLEID&)
{
    return notBuilt();
}
}  // namespace QXP
