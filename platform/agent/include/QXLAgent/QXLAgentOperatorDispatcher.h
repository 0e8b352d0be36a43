// The dispatcher of qxlagent: serves each request through the operators of
// the loaded plug-ins (the operator frame's QXLOperatorHost).
#pragma once

#include <QXLAgent/QXLAgentServer.h>

#include <QXL/QXLOperatorHost.h>

namespace QXLAgent {

// The agent host answers this one request itself: target "qxlagent", command
// "operators" lists the running operators, each with its commands (the
// client's --help and --operators).
constexpr const char* HOST_TARGET = "qxlagent";
constexpr const char* HOST_OPERATORS = "operators";

// The frame answers in headers ("code", "text", "error" on every error) beside
// the result tree; they become the answer's code, text and error mark, and the
// tree its result. An unknown operator is answered by the frame (code 1). The
// host must outlive the dispatcher's use.
class QXLAgentOperatorDispatcher : public QXLAgentDispatcher {
public:
    explicit QXLAgentOperatorDispatcher(QXL::QXLOperatorHost& host) : m_host(host) {}
    void dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                  QXLAgentAnswer& answer) override;

private:
    QXL::QXLOperatorHost& m_host;
};

}  // namespace QXLAgent
