// Entry of libQXPBasicFunctionalityLocal. The basic operator plug-in calls init
// when it is loaded and fini when it is unloaded; both run on the agent's
// plug-in loading thread while no request runs.
#pragma once

extern "C" {

// Registers the library's local factories under "talvane" in the framework
// kit and the plug-in kit, and the guest authentication factory for realm
// type 10000. Does nothing when already registered. Returns 0.
int initQXPBasicFunctionalityLocal();

// Unregisters them in registration order and, when the SDK is loaded, drops
// the local server session (without logging in) and gives back one SDK count.
// Does nothing when not registered. Returns 0.
int finiQXPBasicFunctionalityLocal();
}

namespace QXP {
// The key under which every factory of the plug-in set is registered.
extern const char* const kFactoryKey;
}  // namespace QXP
