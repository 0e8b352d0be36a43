/*
 * Ends a local request's command. beginCommand opens it and clears the previous answer, and either
 * end call closes it, keeps the outcome record and reports it to the context. Ending with no open
 * command fails with -1 and leaves the record unchanged. A failure record without text takes the
 * thread's current error text.
 */
#include <QXL/QXLRequest.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLWriterTemplates.h>

namespace QXL {

namespace {

// The record as it is kept: a failure without a text of its own takes the
// thread's error text, which the local stages set before ending.
QXLRequestErrorData finalRecord(const QXLRequestErrorData& record)
{
    if (record.code == 0 || !record.text.empty())
        return record;
    return QXLRequestErrorData(record.code, getErrorMessage());
}

}  // namespace

void QXLRequestLocal::beginCommand()
{
    m_commandOpen = true;
    m_answer.reset();
    // This record stands until an end call, with m_hasRecord false meanwhile.
    m_record = QXLRequestErrorData(-1, "The command has not ended");
    m_hasRecord = false;
}

int QXLRequestLocal::endCommand(const QXLRequestErrorData& record)
{
    if (!m_commandOpen) {
        setErrorMessage("No command is open on this request");
        return -1;
    }
    m_commandOpen = false;
    m_hasRecord = true;
    // A given text becomes the thread's error; with an empty text the existing thread error is
    // kept and copied into the record.
    if (record.code != 0 && !record.text.empty())
        setErrorMessage("%s", record.text.c_str());
    m_record = finalRecord(record);
    getContext()->reportOutcome(m_record);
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
    m_hasRecord = true;
    // A failure keeps no answer, so m_answer stays empty from beginCommand.
    if (record.code != 0) {
        if (!record.text.empty())
            setErrorMessage("%s", record.text.c_str());
        m_record = finalRecord(record);
        getContext()->reportOutcome(m_record);
        return record.code;
    }
    std::shared_ptr<QXLMessage> message(QXLMessage::getFactory()->createNew(),
                                        [](QXLMessage* m) { m->destroy(); });
    message->init(0);
    // A null writer gives an empty answer message; a writer failure records -1 and leaves m_answer
    // empty.
    if (writer) {
        QXLMessageIterator it(message.get());
        if (writer->write(it) != 0) {
            setErrorMessage("The answer of the command cannot be written");
            m_record = QXLRequestErrorData(-1, getErrorMessage());
            getContext()->reportOutcome(m_record);
            return -1;
        }
    }
    m_answer = message;
    m_record = record;
    getContext()->reportOutcome(record);
    return 0;
}

}  // namespace QXL
