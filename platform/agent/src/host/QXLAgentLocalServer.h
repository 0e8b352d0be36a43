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
    size_t unsentBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Shared by the serving cores of the local socket and of peers.
// Runs one request through the dispatcher: an exception that escapes it is
// answered as an internal failure, the answer carries the request's id and a
// result tree, and a failed answer is logged.
void serveRequest(QXLAgentDispatcher& dispatcher, const QXLAgentRequest& request, const std::string& id,
                  const ProgressReporter& progress, QXLAgentAnswer& answer);
// An answer's text; one whose result tree cannot be written is sent as an
// internal failure, so the client still gets an answer.
QXLAgentText encodeAnswer(const QXLAgentAnswer& answer);

}  // namespace QXLAgent
