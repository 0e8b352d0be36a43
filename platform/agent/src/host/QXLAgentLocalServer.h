// The serving core on the agent's Unix socket (QXLAgentServer without a
// tcp:// endpoint). QXLAgentLocalServer.cpp says how it works.
#pragma once

#include <QXLAgent/QXLAgentServer.h>

#include <memory>
#include <string>

namespace QXLAgent {

class QXLAgentLocalServer {
public:
    QXLAgentLocalServer(std::shared_ptr<QXLAgentDispatcher> dispatcher, const QXLAgentServerOptions& options);
    ~QXLAgentLocalServer();
    QXLAgentLocalServer(const QXLAgentLocalServer&) = delete;
    QXLAgentLocalServer& operator=(const QXLAgentLocalServer&) = delete;

    static int checkSocket(const std::string& path);
    int start();
    void stop();
    size_t queuedRequests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Output a client has not read yet, from which on it counts as one that
// stopped reading: progress notices for it are dropped, and an answer for it
// drops its connection.
const size_t CLIENT_OUTPUT_BOUND = size_t(16) << 20;

}  // namespace QXLAgent
