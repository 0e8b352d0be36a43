// Requests to the operators of the loaded plug-ins.
#include <QXLAgent/QXLAgentOperatorDispatcher.h>

#include <QXLAgent/QXLAgentHostServices.h>

#include <QXL/QXLOperator.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <memory>

namespace QXLAgent {

namespace {

// The running operators and the commands of each, in name order:
// <e name="operator"><e name="name">N</e><e name="command">C</e>...</e> ...
MessageSP runningOperators(QXL::QXLOperatorHost& host) {
    // Each operator becomes one "operator" child, and its name and commands are children of that.
    MessageSP list = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(list->createIterator());
    for (const std::string& name : host.operatorNames()) {
        const QXL::QXLOperatorSP op = host.getOperator(name);
        // A listed name that getOperator no longer resolves is left out.
        if (!op)
            continue;
        const auto add = [&it](const char* element, const std::string& value) {
            it->addChild(element);
            it->putValue(value);
            it->leaveChild();
        };
        it->addChild("operator");
        add("name", name);
        // Only functional prototypes list commands; any other operator appears with its name
        // alone.
        if (auto* functional = dynamic_cast<QXL::QXLOperatorFunctionalPrototype*>(op.get())) {
            for (const auto& method : functional->methods()) {
                // Methods with an empty name or no handler are not offered as commands.
                if (!method.first.empty() && method.second.handler != nullptr)
                    add("command", method.first);
            }
        }
        it->leaveChild();
    }
    return list;
}

}  // namespace

void QXLAgentOperatorDispatcher::dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                                          QXLAgentAnswer& answer) {
    // These two host requests are answered here and never reach m_host.
    if (request.target == HOST_TARGET && request.command == HOST_OPERATORS) {
        answer.code = 0;
        answer.error = false;
        answer.result = runningOperators(m_host);
        return;
    }
    if (request.target == HOST_TARGET && request.command == HOST_AUTHENTICATE) {
        authenticateGuest(request, answer);
        return;
    }
    MessageSP reply = newMessage();
    m_host.dispatch(request.target, request.command, *request.args, *reply, progress);
    std::string code, text, error;
    reply->getHeader(QXL::QXL_REPLY_CODE, code);
    reply->getHeader(QXL::QXL_REPLY_TEXT, text);
    reply->getHeader(QXL::QXL_REPLY_ERROR, error);
    // The status headers are moved into the answer's fields, so the result tree keeps only the
    // reply's other contents.
    for (const char* header : {QXL::QXL_REPLY_CODE, QXL::QXL_REPLY_TEXT, QXL::QXL_REPLY_ERROR})
        reply->removeHeader(header);
    int number = 0;
    // A code that strToInt does not accept, whether it was never set or is not a number, becomes
    // an internal failure.
    if (!QXL::strToInt(code, number)) {
        answer.fail(ANSWER_INTERNAL, "The request failed unexpectedly");
        return;
    }
    answer.code = number;
    answer.text = text;
    // For example, code 0 with error "1" is a failure, and code 3 is a failure whatever the error
    // header says.
    answer.error = number != 0 || error == "1";
    answer.result = reply;
}

}  // namespace QXLAgent
