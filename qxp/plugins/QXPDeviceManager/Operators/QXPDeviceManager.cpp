// Entry of the device manager plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it. The operator "qxpdevm" is
// created by the framework through the factory its file registers.
#include "QXPDevMLocal.h"

extern "C" int initQXLPlugIn() { return initQXPDeviceManagerLocal(); }

extern "C" int finiQXLPlugIn() { return finiQXPDeviceManagerLocal(); }
