// Entry of libQXPSampleManagerLocal. The sample manager plug-in calls init
// when it is loaded and fini when it is unloaded.
#pragma once

extern "C" {

// Registers, once per process, a plain local factory of QXPSampleMLocal under
// "talvane" in the plug-in kit's sample-manager multiplexer. Returns 0.
int initQXPSampleManagerLocal();

// Unregisters it when it is registered. Returns 0.
int finiQXPSampleManagerLocal();
}
