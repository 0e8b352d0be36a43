/*
 * Delivers a request's progress texts and final outcome to the handler in its options. Each call
 * gets the handler first. It then calls the handler while holding the recursive m_delivery lock,
 * so deliveries are serialized and a handler may report again from inside its own callback.
 */
#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLUtils.h>

#include <cstdarg>

namespace QXL {

void QXLRequestContextPrototype::reportProgress(const QXLRequestProgressData& data)
{
    // The handler is copied out under m_mutex and called only after that lock is released, so
    // m_mutex is never held while a callback runs.
    QXLRequestHandlerSP handler;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_options.progress)
            return;
        handler = m_options.handler;
    }
    if (!handler)
        return;
    std::lock_guard<std::recursive_mutex> delivery(m_delivery);
    handler->onProgress(data);
}

void QXLRequestContextPrototype::freportProgress(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    reportProgress(QXLRequestProgressData(text));
}

void QXLRequestContextPrototype::reportOutcome(const QXLRequestErrorData& record)
{
    QXLRequestHandlerSP handler = getProgressHandler();
    if (!handler)
        return;
    std::lock_guard<std::recursive_mutex> delivery(m_delivery);
    if (record.code != 0)
        handler->handleError(record);
    else
        handler->handleOk();
}

}  // namespace QXL
