// The built-in test operator of the agent host.
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWaiter.h>

#include <memory>

namespace QXLAgent {

namespace {

// Bounds the 'progress' command's 'steps' argument, the 100 in its error text.
const int MAX_STEPS = 100;
// Ten minutes in milliseconds, the 600000 named in the 'sleep' error text.
const int MAX_SLEEP_MS = 10 * 60 * 1000;

// The integer argument name, or fallback when it is absent; false when present and bad.
bool intArgument(const QXLAgentRequest& request, const char* name, int fallback, int& value) {
    std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
    std::string text;
    // A non-zero return from getValue is taken as absent and yields the fallback; otherwise
    // strToInt alone decides whether the text is a valid number.
    if (it->getValue(text, std::string(name)) != 0) {
        value = fallback;
        return true;
    }
    return QXL::strToInt(text, value);
}

}  // namespace

const char* const QXLAgentTestDispatcher::OPERATOR = "test";

void answerUnknownOperator(const QXLAgentRequest& request, QXLAgentAnswer& answer) {
    answer.fail(ANSWER_UNKNOWN_OPERATOR, "Unknown operator '" + QXL::shownText(request.target) + "'");
}

void answerUnknownCommand(const QXLAgentRequest& request, QXLAgentAnswer& answer) {
    answer.fail(ANSWER_UNKNOWN_COMMAND,
                "The operator '" + QXL::shownText(request.target) + "' has no command '" + QXL::shownText(request.command) + "'");
}

void QXLAgentTestDispatcher::dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                                      QXLAgentAnswer& answer) {
    // The target is checked before the command, so a wrong target is answered as an unknown
    // operator whatever the command is.
    if (request.target != OPERATOR) {
        answerUnknownOperator(request, answer);
        return;
    }
    const std::string& command = request.command;
    if (command == "echo") {
        // The answer holds a copy of the arguments and releases it through destroy() rather than
        // delete.
        answer.result.reset(request.args->copy(0), [](QXL::QXLMessage* m) { m->destroy(); });
        return;
    }
    if (command == "progress") {
        int steps = 0;
        if (!intArgument(request, "steps", 3, steps) || steps < 1 || steps > MAX_STEPS) {
            answer.fail(ANSWER_BAD_REQUEST, "'steps' must be a number from 1 to 100");
            return;
        }
        for (int i = 1; i <= steps; ++i) {
            QXL::QXLRequestProgressData data("step " + QXL::intToStr(i));
            // Integer percentage per step: with 3 steps this gives 33, 66 and 100, and the last
            // step always gives 100 because i equals steps there.
            data.percentage = i * 100 / steps;
            progress(data);
        }
        return;
    }
    if (command == "sleep") {
        int ms = 0;
        if (!intArgument(request, "ms", 0, ms) || ms < 0 || ms > MAX_SLEEP_MS) {
            answer.fail(ANSWER_BAD_REQUEST, "'ms' must be a number from 0 to 600000");
            return;
        }
        // Blocks the calling thread for the whole wait; ms was checked to be non-negative, so the
        // cast keeps its value.
        QXL::QXLWaiter().wait(static_cast<unsigned>(ms));
        return;
    }
    if (command == "fail") {
        int code = 0;
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
        // The result is not checked, so a request without 'text' still fails with the given code.
        it->getValue(text, std::string("text"));
        // An absent 'code' falls back to -1, so it answers with -1; only an explicit 0 or a
        // non-number is refused.
        if (!intArgument(request, "code", -1, code) || code == 0) {
            answer.fail(ANSWER_BAD_REQUEST, "'code' must be a non-zero number");
            return;
        }
        answer.fail(code, text);
        return;
    }
    answerUnknownCommand(request, answer);
}

}  // namespace QXLAgent
