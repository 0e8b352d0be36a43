// What several sources of the agent's host share.
#pragma once

#include <cstdint>

#include <unistd.h>

namespace QXLAgent {

// The component the agent's host logs under.
const char* const LOG = "qxlagent";

// Time a stopping server gives its last answers to reach their clients.
const int CLOSE_LINGER_MS = 2000;

// Wakes a poll() that waits on the eventfd fd.
inline void signalEventFd(int fd) {
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    ssize_t written = ::write(fd, &one, sizeof(one));
    (void)written;
}

}  // namespace QXLAgent
