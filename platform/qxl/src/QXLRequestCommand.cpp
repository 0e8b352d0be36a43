#include <QXL/QXLRequest.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLWriterTemplates.h>

namespace QXL {

void QXLRequestLocal::beginCommand()
{
    m_commandOpen = true;
    m_answer.reset();
}

int QXLRequestLocal::endCommand(const QXLRequestErrorData& record)
{
    if (!m_commandOpen) {
        setErrorMessage("No command is open on this request");
        return -1;
    }
    m_commandOpen = false;
    if (record.code != 0)
        setErrorMessage("%s", record.text.c_str());
    getContext()->reportOutcome(record);
    return record.code;
}

int QXLRequestLocal::endCommandWithAnswer(QXLMsgWriter* answer, const QXLRequestErrorData& record)
{
    std::unique_ptr<QXLMsgWriter> writer(answer);
    if (!m_commandOpen) {
        setErrorMessage("No command is open on this request");
        return -1;
    }
    m_commandOpen = false;
    if (record.code != 0) {
        setErrorMessage("%s", record.text.c_str());
        getContext()->reportOutcome(record);
        return record.code;
    }
    std::shared_ptr<QXLMessage> message(QXLMessage::getFactory()->createNew(),
                                        [](QXLMessage* m) { m->destroy(); });
    message->init(0);
    if (writer) {
        QXLMessageIterator it(message.get());
        if (writer->write(it) != 0) {
            setErrorMessage("The answer of the command cannot be written");
            getContext()->reportOutcome(QXLRequestErrorData(-1, getErrorMessage()));
            return -1;
        }
    }
    m_answer = message;
    getContext()->reportOutcome(record);
    return 0;
}

}  // namespace QXL
