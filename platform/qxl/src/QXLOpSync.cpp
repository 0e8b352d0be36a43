/*
 * Wraps an operator in a synchronous access provider, and relays a request's progress and errors
 * back into the operator's reply. Progress goes to the operator's reportProgress. Errors may have
 * their codes remapped through an optional table before addError writes them.
 */
#include <QXL/QXLOpSync.h>

#include <QXL/QXLError.h>

namespace QXL {

boost::intrusive_ptr<QXLOpSyncAccessPrototype> QXLOpSyncAccessPrototype::createInstance(const std::string& name,
                                                                                         QXLOperatorSP op)
{
    return boost::intrusive_ptr<QXLOpSyncAccessPrototype>(new QXLOpSyncAccessPrototype(name, std::move(op)));
}

QXLOpRequestSyncHandlerPrototype::QXLOpRequestSyncHandlerPrototype(
    QXLMessageIterator* request, QXLMessageIterator* reply, boost::intrusive_ptr<QXLOperatorFunctionalPrototype> op,
    const std::map<int, const char*>& texts, const std::map<int, int>* codes)
    : m_request(request), m_reply(reply), m_operator(std::move(op)), m_texts(texts), m_codes(codes)
{
}

void QXLOpRequestSyncHandlerPrototype::handleProgress(const QXLRequestProgressData& data)
{
    m_operator->reportProgress(m_request, data);
}

void QXLOpRequestSyncHandlerPrototype::handleError(const QXLRequestErrorData& data)
{
    // When a remap table is given, a code found in it is replaced by its mapped value; a code not
    // found is kept unchanged.
    int code = data.code;
    if (m_codes != nullptr) {
        std::map<int, int>::const_iterator it = m_codes->find(code);
        if (it != m_codes->end())
            code = it->second;
    }
    // Errors may arrive concurrently, and addError writes several reply headers, so the writes are
    // serialized per handler.
    std::lock_guard<std::mutex> guard(m_replyMutex);
    m_operator->addError(m_reply, m_texts, code, data.text.c_str());
}

}  // namespace QXL
