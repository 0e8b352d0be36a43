/*
 * Describes the host for the framework's computer manager. It reads the local server's
 * configuration handle once, then asks the server for each CPU, memory and OS figure against that
 * same handle. The method stops at its first failed read with a code grouped by kind: -4 for the
 * configuration and CPU, -3 for memory, -7 for the OS.
 */
#include "QXPComputerMLocal.h"

#include "QXPEnvMLocal.h"
#include "QXPServer.h"

#include <QXL/QXLDebug.h>

#include <string>

namespace QXP {

namespace {

// Maps the server's CPU mode to an architecture name; any mode other than the two known ones gives
// "unknown".
const char* architectureText(TVL_CPU_MODE mode)
{
    switch (mode) {
    case TCM_CPU_MODE_32:
        return "i386";
    case TCM_CPU_MODE_64:
        return "x86_64";
    default:
        return "unknown";
    }
}

const char* osTypeText(TVL_HOST_OS_TYPE type)
{
    switch (type) {
    case THOT_MACOS:
        return "Mac";
    case THOT_LINUX:
        return "Linux";
    case THOT_WINDOWS:
        return "Windows";
    default:
        return "unknown";
    }
}

}  // namespace

QXPComputerMLocal::QXPComputerMLocal(QXL::QXLAccessProviderSP access)
    : QXL::QXLComputerMLocal(access)
{
}

QXPComputerMLocal::~QXPComputerMLocal() {}

int QXPComputerMLocal::getSystem(QXL::QXLSystemInfo* info)
{
    QXL_CHECK(QXP_COMPONENT, info != nullptr);

    // Fetched first because every later read takes this handle.
    QXPHandleSP config;
    if (QXPEnvMLocal::localServer().getServerConfig(&config) != 0)
        return -4;

    TVL_CPU_MODE mode = 0;
    if (QXPEnvMLocal::localServer().getCPUMode(&mode, config) != 0)
        return -4;
    info->architecture = architectureText(mode);

    int speed = 0, count = 0;
    if (QXPEnvMLocal::localServer().getCPUSpeed(&speed, config) != 0)
        return -4;
    info->cpuSpeed = static_cast<uint32_t>(speed);
    if (QXPEnvMLocal::localServer().getCPUCount(&count, config) != 0)
        return -4;
    info->cpuCount = static_cast<uint32_t>(count);
    if (QXPEnvMLocal::localServer().getCPUModel(&info->cpuModel, config) != 0)
        return -4;

    int memory = 0;
    if (QXPEnvMLocal::localServer().getMemorySize(&memory, config) != 0)
        return -3;
    info->memory.total = memory;  // widened with its sign, unconverted

    std::string name;
    if (QXPEnvMLocal::localServer().getOSName(&name, config) != 0)
        return -7;
    info->os.name = name;

    TVL_HOST_OS_TYPE type = 0;
    if (QXPEnvMLocal::localServer().getOSType(&type, config) != 0)
        return -7;
    // A host OS type outside the three known cases is stored as "unknown".
    info->os.platform = std::string(osTypeText(type));

    int major = 0, minor = 0, subminor = 0;
    if (QXPEnvMLocal::localServer().getOSVersion(&major, &minor, &subminor, config) != 0)
        return -7;
    // Joins the three parts with dots, e.g. 10, 15 and 7 give "10.15.7".
    info->os.version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(subminor);
    return 0;
}

}  // namespace QXP
