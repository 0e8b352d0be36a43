// Entry of the backup manager plug-in: the agent calls initQXLPlugIn after
// loading it and finiQXLPlugIn before unloading it. The operators are created
// by the framework through the factories their file registers.
#include "QXPBackupManagerLocal.h"

extern "C" int initQXLPlugIn() { return initQXPBackupManagerLocal(); }

extern "C" int finiQXLPlugIn() { return finiQXPBackupManagerLocal(); }
