// Entry of the network operator plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it; the operator itself is
// created by the framework through the factory its file registers.
#include "QXPNetworkManagerLocal.h"

extern "C" int initQXLPlugIn() { return initQXPNetworkManagerLocal(); }

extern "C" int finiQXLPlugIn() { return finiQXPNetworkManagerLocal(); }
