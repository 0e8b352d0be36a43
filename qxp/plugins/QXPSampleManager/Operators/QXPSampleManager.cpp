// Entry of the sample manager plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it; the operator itself is
// created by the framework through the factory its file registers.
#include "QXPSampleManagerLocal.h"

extern "C" int initQXLPlugIn() { return initQXPSampleManagerLocal(); }

extern "C" int finiQXLPlugIn() { return finiQXPSampleManagerLocal(); }
