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

int QXPEnvMLocal::getVtInfo(QXL::QXLVtInfoSP*)
{
    return notBuilt();
}

int QXPEnvMLocal::getVtSettings(QXL::QXLVtSettingsSP*)
{
    return notBuilt();
}

int QXPEnvMLocal::setVtSettings(const QXL::QXLVtSettings&)
{
    return notBuilt();
}

int QXPEnvMLocal::getScreenshotFilename(std::string*, QXPVirtualMachineSP, bool) const
{
    return notBuilt();
}

int QXPEnvMLocal::getScreenshot(std::string*, const QXL::QXLEID&, bool)
{
    return notBuilt();
}

int QXPEnvMLocal::getConsoleInfo(const QXL::QXLEID&, QXL::QXLVncConsoleInfo*)
{
    return notBuilt();
}
}  // namespace QXP
