// Entry of the basic operator plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it. The operators themselves
// are created by the framework through the factories their files register.
#include "QXPBasicFunctionalityLocal.h"

#include <QXPFunctionality/QXPFunctionalityAgent.h>

extern "C" int initQXLPlugIn()
{
    QXP::initQXPFunctionalityAgent();
    return initQXPBasicFunctionalityLocal();
}

extern "C" int finiQXLPlugIn()
{
    QXP::finiQXPFunctionalityAgent();
    return finiQXPBasicFunctionalityLocal();
}
