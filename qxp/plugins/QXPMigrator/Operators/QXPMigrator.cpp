// Entry of the migrator plug-in: the agent calls initQXLPlugIn after loading
// it and finiQXLPlugIn before unloading it. The operators "qxprelocator",
// "qxp_migrate_serializer" and "qxp_migrate_deserializer" are created by the
// framework through the factories their files register.
#include "QXPMigrateSerializersLocal.h"

extern "C" int initQXLPlugIn() { return initQXPMigratorLocal(); }

extern "C" int finiQXLPlugIn() { return finiQXPMigratorLocal(); }
