// The receiver of a long operation's progress: messages and percentages that
// the operation's job events carry while the caller waits for the job. It is
// called on the SDK's event threads while the requesting thread waits.
#pragma once

#include <string>

namespace QXP {

class QXPJobProgressReporter {
public:
    QXPJobProgressReporter() {}
    virtual ~QXPJobProgressReporter() {}

    virtual void reportProgressPercentage(const std::string& message, int percentage) = 0;
    virtual void reportMessage(const std::string& message) = 0;
};

}  // namespace QXP
