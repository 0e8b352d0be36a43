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

int QXPEnvMLocal::autoIPAllocate(boost::shared_ptr<QXPEnvConfig>, const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::set(const QXL::QXLEID&, const QXL::QXLEnvConfig&, QXL::QXLEnvConfig*, const std::set<std::string>&, bool, const char*)
{
    return notBuilt();
}

int QXPEnvMLocal::setWithLock(bool, const QXL::QXLEID&, const QXL::QXLEnvConfig&, QXL::QXLEnvConfig*, const std::set<std::string>&, bool, const char*)
{
    return notBuilt();
}

int QXPEnvMLocal::setTemplate(const QXL::QXLEID&, const QXL::QXLEnvConfig&, QXL::QXLEnvConfig*)
{
    return notBuilt();
}

int QXPEnvMLocal::reinstall(const QXL::QXLEID&)
{
    return notBuilt();
}

int QXPEnvMLocal::updateDevice(const QXL::QXLEID&, const std::string&, QXPVMDeviceSP)
{
    return notBuilt();
}

int QXPEnvMLocal::createVMDevice(QXPVMDeviceSP)
{
    return notBuilt();
}
}  // namespace QXP
