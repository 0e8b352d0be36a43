/*
 * Formats a printf-style sentence from the variable arguments and hands the text to the manager's
 * reportMessage, and reads a VM's name without passing on a failed read.
 */
#include "QXPEnvMLocalLife.h"

#include <QXL/QXLUtils.h>

#include <cstdarg>

namespace QXP {
namespace EnvLife {

void report(QXPEnvMLocal& manager, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = QXL::formatText(format, args);
    va_end(args);
    manager.reportMessage(text);
}

std::string nameOf(const QXPVirtualMachine& vm)
{
    std::string name;
    if (vm.getName(&name) < 0)
        name.clear();
    return name;
}

}  // namespace EnvLife
}  // namespace QXP
