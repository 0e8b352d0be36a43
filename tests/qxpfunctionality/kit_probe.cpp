// A module loaded at run time, standing in for another library of the process
// that uses the plug-in kit: it answers the kit's address as it sees it.
#include <QXPFunctionality/QXPLibFunctionality.h>

extern "C" void* qxpfKitProbe()
{
    return QXP::QXPLibFunctionality::kit();
}
