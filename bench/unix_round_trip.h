// The yardstick of the request benchmarks: a raw round trip of 64 bytes over
// a Unix stream socket between two threads of this process (write, the other
// thread reads and writes back, read), with no framing or parsing at all. On
// a shared, noisy machine the benchmarks report their latencies as multiples
// of it, measured in the same run.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace benchsupport {

// Reads or writes exactly size bytes; false when the other end is gone.
inline bool exactly(int fd, char* data, size_t size, bool write) {
    for (size_t done = 0; done < size;) {
        const ssize_t n =
            write ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The median, over batches of round trips, of one raw round trip (us); -1
// when no socket pair could be made.
inline double rawUnixRoundTripUs(int batches = 7, int tripsPerBatch = 2000) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    std::thread echo([fd = fds[1]] {
        char buffer[64];
        while (exactly(fd, buffer, sizeof(buffer), false) && exactly(fd, buffer, sizeof(buffer), true)) {
        }
    });
    char buffer[64] = {};
    std::vector<double> perTrip;
    for (int b = 0; b < batches; ++b) {
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < tripsPerBatch; ++i)
            if (!exactly(fds[0], buffer, sizeof(buffer), true) || !exactly(fds[0], buffer, sizeof(buffer), false))
                break;
        perTrip.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count() /
                          tripsPerBatch);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    std::sort(perTrip.begin(), perTrip.end());
    return perTrip[perTrip.size() / 2];
}

}  // namespace benchsupport
