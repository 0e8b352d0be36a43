#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestProgressData.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace QXL {

void QXLRequestContextPrototype::reportProgress(const QXLRequestProgressData& data)
{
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
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(again);
    reportProgress(QXLRequestProgressData(text));
}

}  // namespace QXL
