// The local environment functional of the VMs. For now it holds the one
// process-wide session to the local virtualisation server that every local
// functional of the plug-in set uses; the environment operations join it here.
#pragma once

#include "QXPServer.h"

namespace QXP {

class QXPEnvMLocal {
public:
    // The process-wide session to the local server. Created once and never
    // replaced; when it is not connected, it is re-created and logged in on the
    // caller's thread. A server that cannot be reached is logged ("Couldn't
    // connect to Talvane Server") and the same, unconnected session returned:
    // its guarded calls then fail. Any number of threads may use the session.
    static QXPServer& localServer();

    // Drops the local session's handle, flag and cache when a session was ever
    // made; never creates one and never logs in. The library's fini entry
    // calls it, so an unload cannot block on a server that does not answer.
    static void releaseLocalServer();
};

}  // namespace QXP
