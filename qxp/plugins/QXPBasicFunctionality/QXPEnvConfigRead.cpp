// Placeholder definitions: reading a VM into an environment configuration is
// being built; until then a read answers -6 (0x80000009 from the workers).
#include "QXPEnvConfigRead.h"
#include "QXPEnvMLocal.h"

#include <QXPSDK.h>

#include <QXL/QXLError.h>

namespace QXP {

namespace {
const TVL_RESULT kNotAvailable = static_cast<TVL_RESULT>(0x80000009u);
}  // namespace

TVL_RESULT fillEnvConfig(QXPVirtualMachineSP, QXPEnvConfig&)
{
    QXL::setErrorMessage("Not available yet");
    return kNotAvailable;
}

void getStateAndTransition(VIRTUAL_MACHINE_STATE, int& status, int& transition)
{
    status = 0;
    transition = 1;
}

QXL::QXLEnvStatus makeEnvStatus(VIRTUAL_MACHINE_STATE state)
{
    int status = 0;
    int transition = 0;
    getStateAndTransition(state, status, transition);
    return QXL::QXLEnvStatus(status, transition);
}

const GuestOSTypes& guestOSTypes()
{
    static const GuestOSTypes empty;
    return empty;
}

unsigned findGuestOSCode(const QXL::QXLOS&)
{
    return GUEST_OS_OTHER;
}

bool readGuestOSCode(QXPVirtualMachineSP, unsigned&)
{
    QXL::setErrorMessage("Not available yet");
    return true;
}

TVL_RESULT checkQXLResult(int qxlResult, const char* title, TVL_RESULT tvlResult)
{
    return qxlResult != 0 ? checkTvlResult(tvlResult, title) : 0;
}

TVL_RESULT setDeviceInfoToEnv(QXPVirtualMachineDeviceSP, QXPVMDeviceSP* device)
{
    device->reset();
    QXL::setErrorMessage("Not available yet");
    return kNotAvailable;
}

TVL_DEVICE_TYPE getVMDeviceType(QXPVMDeviceSP)
{
    return 23;
}

void fillDeviceSummaryInfo(QXPVMDeviceSP)
{
}

TVL_RESULT fillEnvDevices(QXPVirtualMachineConfigSP, QXPEnvConfig&)
{
    QXL::setErrorMessage("Not available yet");
    return kNotAvailable;
}

QXPVMDeviceSP findEnvDeviceOfType(InstallContext&, TVL_DEVICE_TYPE)
{
    QXL::setErrorMessage("Not available yet");
    return QXPVMDeviceSP();
}

int QXPEnvMLocal::convertVMConfigToEnv(QXPVirtualMachineSP vm, QXPEnvConfig& config)
{
    return fillEnvConfig(vm, config) < 0 ? -6 : 0;
}

}  // namespace QXP
