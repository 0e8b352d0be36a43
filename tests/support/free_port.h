// A TCP port for a test server that no other test program on this machine is
// handed at the same time.
//
// Asking the kernel for a free port (bind to port 0, read it back, close) is
// not enough when test programs run side by side: between the close and the
// server's own bind another program may be handed the same port, and its
// server and ours then fight for it (one fails to start, or a client reaches
// the wrong server). So each port handed out is also claimed for the rest of
// the program's life by an abstract Unix socket named after it: another
// program that is handed the same port finds the claim and asks again. An
// abstract socket leaves no file behind and goes with the process, however it
// ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qxptest {

// A port free on address (an IPv4 text) and claimed by this program; 0 when
// none was found.
inline int freePortOn(const std::string& address) {
    static std::mutex claimsMutex;
    static std::vector<int>* claims = new std::vector<int>;  // held until exit
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
            ::close(probe);
            return 0;
        }
        socklen_t length = sizeof addr;
        int port = 0;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
        ::close(probe);
        if (port == 0)
            return 0;

        const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (claim < 0)
            return 0;
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        // sun_path[0] stays 0: the abstract namespace.
        const int used = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "qxp-test-port-%d", port);
        const socklen_t nameLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
        if (::bind(claim, reinterpret_cast<sockaddr*>(&name), nameLength) == 0) {
            std::lock_guard<std::mutex> guard(claimsMutex);
            claims->push_back(claim);
            return port;
        }
        ::close(claim);  // another program (or this one) holds the port: ask again
    }
    return 0;
}

inline int freeLoopbackPort() { return freePortOn("127.0.0.1"); }

}  // namespace qxptest
