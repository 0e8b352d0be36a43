// A second deliverable of the process: it answers the address of the
// framework kit as it sees it.
#include <QXL/QXLFunctional.h>

extern "C" void* qxlframeKitProbe()
{
    return QXL::QXLLibFunctionality::kit();
}
