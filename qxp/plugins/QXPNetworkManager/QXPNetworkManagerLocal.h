// Entry of libQXPNetworkManagerLocal. The network operator plug-in calls init
// when it is loaded and fini when it is unloaded.
#pragma once

extern "C" {

// Registers, once per process, the local network manager under "talvane": the
// SDK-guarded factory in the framework kit's network multiplexer, then a plain
// one in the plug-in kit's. Returns 0.
int initQXPNetworkManagerLocal();

// Unregisters both, in the same order, when they are registered. Returns 0.
int finiQXPNetworkManagerLocal();
}
