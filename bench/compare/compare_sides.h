// The two sides bench/side-by-side measures: a server process on a fresh
// host of N VMs and the clients that talk to it, each client on a connection
// of its own. compare_bench.cpp has the agent's side and the measuring;
// compare_daemon.cpp the daemon's (built only where its client library is
// installed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace comparebench {

// One client of a side, used by one thread. Each call answers true when the
// server answered the request as done; the VM is given by its index,
// 0 .. vms - 1 of the host the side was started with.
class Client {
public:
    virtual ~Client() = default;
    // A VM's record: its configuration and its run state.
    virtual bool getInfo(long vm) = 0;
    // The ids of every VM of the host.
    virtual bool list() = 0;
    // Starts the VM and stops it at once (a forced stop).
    virtual bool startStop(long vm) = 0;
};

class Side {
public:
    virtual ~Side() = default;
    virtual const char* name() const = 0;
    // Starts the server on a fresh host of `vms` VMs; an error text, empty
    // once it serves and its host is complete.
    virtual std::string start(long vms) = 0;
    // The server's process (0 when none runs).
    virtual pid_t pid() const = 0;
    // When the server's process was started (by start()).
    std::chrono::steady_clock::time_point started() const { return m_started; }
    // Seconds after that before the server can have settled: work it does
    // once or at long intervals after a start.
    virtual int settleSeconds() const { return 0; }
    // A new connection; null with `error` set when none could be made.
    virtual std::unique_ptr<Client> connect(std::string& error) = 0;
    // Stops the server and removes everything it was given.
    virtual void stop() = 0;

protected:
    void noteStarted() { m_started = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point m_started;
};

// The daemon's side, or null (with the reason in `why`) where it cannot run:
// its client library is not built in, or its program is not installed.
std::unique_ptr<Side> makeDaemonSide(const std::string& workDir, std::string& why);

}  // namespace comparebench
