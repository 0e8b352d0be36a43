// What the agent host serves itself, beside the operators:
//
// - Guest authentication: target "qxlagent", command "authenticate", with the
//   arguments "realm" (a realm type, decimal: 10000 for the guest accounts of
//   the VMs), "vm" (the guest's VM id), "user" and "password". The host hands
//   them to the framework's authentication registry (QXLAuthMBaseLocalManager)
//   and answers its result: 0 and "authenticated" = 1, or the module's code and
//   text. Served to local clients only. The password is never logged.
// - The backup subscribers' "refresh" (QXLBackupSubscriberAgent): agent
//   requests to this node with target "backup_subscriber" are answered by the
//   host, which posts one record for each (what a subscribed client sees).
#pragma once

#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLRequestAgent.h>

#include <functional>
#include <memory>

namespace QXLAgent {

constexpr const char* HOST_AUTHENTICATE = "authenticate";

// Answers one authentication request (arguments as above).
void authenticateGuest(const QXLAgentRequest& request, QXLAgentAnswer& answer);

// Agent requests of the operators: those of this node to the host's own
// receivers are served here, everything else goes to the inner transport.
class QXLAgentHostTransport : public QXL::QXLAgentTransport {
public:
    typedef std::function<void(const QXL::QXLMessage&)> Post;

    QXLAgentHostTransport(std::shared_ptr<QXL::QXLAgentTransport> inner, Post post)
        : m_inner(std::move(inner)), m_post(std::move(post))
    {
    }
    int send(const QXL::QXLEID& eid, const std::string& target, const QXL::QXLMessage& request,
             QXL::QXLMessage& answer, const QXL::QXLProgressSink& progress) override;

private:
    std::shared_ptr<QXL::QXLAgentTransport> m_inner;
    Post m_post;
};

}  // namespace QXLAgent
