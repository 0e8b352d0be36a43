// A dispatcher with one built-in operator, "test", for exercising the serving
// core and qxlctl without any plug-in (qxlagent --test-dispatcher). Commands:
// - "echo": answers the argument tree as the result tree;
// - "progress": reports "steps" (default 3, at most 100) notices "step N",
//   percentage N*100/steps, then answers;
// - "sleep": waits "ms" milliseconds (at most ten minutes), then answers;
// - "fail": an error answer with "code" (default -1) and "text".
// Other operators and commands get the host's error answers.
#pragma once

#include <QXLAgent/QXLAgentServer.h>

namespace QXLAgent {

// Fills answer with the host's error answer for an operator nobody serves.
void answerUnknownOperator(const QXLAgentRequest& request, QXLAgentAnswer& answer);
// Fills answer with the host's error answer for a command the operator lacks.
void answerUnknownCommand(const QXLAgentRequest& request, QXLAgentAnswer& answer);

class QXLAgentTestDispatcher : public QXLAgentDispatcher {
public:
    static const char* const OPERATOR;  // "test"
    void dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                  QXLAgentAnswer& answer) override;
};

}  // namespace QXLAgent
