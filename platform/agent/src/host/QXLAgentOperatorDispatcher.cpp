// Requests to the operators of the loaded plug-ins.
#include <QXLAgent/QXLAgentOperatorDispatcher.h>

#include <QXL/QXLOperator.h>
#include <QXL/QXLUtils.h>

namespace QXLAgent {

void QXLAgentOperatorDispatcher::dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                                          QXLAgentAnswer& answer) {
    MessageSP reply = newMessage();
    m_host.dispatch(request.target, request.command, *request.args, *reply, progress);
    std::string code, text, error;
    reply->getHeader(QXL::QXL_REPLY_CODE, code);
    reply->getHeader(QXL::QXL_REPLY_TEXT, text);
    reply->getHeader(QXL::QXL_REPLY_ERROR, error);
    for (const char* header : {QXL::QXL_REPLY_CODE, QXL::QXL_REPLY_TEXT, QXL::QXL_REPLY_ERROR})
        reply->removeHeader(header);
    int number = 0;
    if (!QXL::strToInt(code, number)) {
        answer.fail(ANSWER_INTERNAL, "The request failed unexpectedly");
        return;
    }
    answer.code = number;
    answer.text = text;
    answer.error = number != 0 || error == "1";
    answer.result = reply;
}

}  // namespace QXLAgent
