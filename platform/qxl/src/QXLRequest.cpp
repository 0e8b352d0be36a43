/*
 * Reads a request's timeout and keeps the per-request options of a request context, with every
 * read and write of them taken under the context's mutex. A request makes its context lazily on
 * the first getContext call, through the virtual createContext, so a local request gets the local
 * context type. Getters return copies, so no caller holds a reference into the locked options.
 */
#include <QXL/QXLRequest.h>

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

namespace QXL {

// Seconds from the message's "timeout" header, else from a top-level "timeout" element, else 0. A
// null iterator or message gives 0, and a header text that strToInt rejects falls through to the
// element.
int requestTimeoutS(const QXLMessageIterator* in)
{
    const QXLMessage* message = in != nullptr ? in->getMessage() : nullptr;
    if (message == nullptr)
        return 0;
    std::string text;
    int seconds = 0;
    if (message->getHeader("timeout", text) == 0 && strToInt(text, seconds))
        return seconds;
    const QXLMessageIterator top(message);
    if (top.getValue(text, std::string("timeout")) == 0 && strToInt(text, seconds))
        return seconds;
    return 0;
}

QXLRequestOptions QXLRequestContextPrototype::getOptions() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_options;
}

// Each setter made by this macro locks m_mutex and assigns one field of m_options.
#define QXL_CONTEXT_SETTER(method, type, field)           \
    void QXLRequestContextPrototype::method(type value)   \
    {                                                     \
        std::lock_guard<std::mutex> guard(m_mutex);       \
        m_options.field = value;                          \
    }

QXL_CONTEXT_SETTER(setHandler, const QXLRequestHandlerSP&, handler)
QXL_CONTEXT_SETTER(setCommandName, const std::string&, commandName)
QXL_CONTEXT_SETTER(setSynchronous, bool, synchronous)
QXL_CONTEXT_SETTER(setTimeout, int32_t, timeout)
QXL_CONTEXT_SETTER(setTimeoutFlag, bool, timeoutFlag)
QXL_CONTEXT_SETTER(setRemoteTarget, const std::string&, remoteTarget)
QXL_CONTEXT_SETTER(setRemote, bool, remote)
QXL_CONTEXT_SETTER(setPriority, int32_t, priority)
QXL_CONTEXT_SETTER(setExclusive, bool, exclusive)
QXL_CONTEXT_SETTER(setConnection, const QXLConnectionSP&, connection)
QXL_CONTEXT_SETTER(setProgress, bool, progress)
QXL_CONTEXT_SETTER(setLog, bool, log)
QXL_CONTEXT_SETTER(setSession, const std::string&, session)
QXL_CONTEXT_SETTER(setStore, bool, store)

#undef QXL_CONTEXT_SETTER

QXLRequestHandlerSP QXLRequestContextPrototype::getProgressHandler() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_options.handler;
}

std::string QXLRequestContextPrototype::getCommandName() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_options.commandName;
}

int32_t QXLRequestContextPrototype::getTimeout() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_options.timeout;
}

bool QXLRequestContextPrototype::getTimeoutFlag() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_options.timeoutFlag;
}

// The mutex keeps two threads from both making a context; every caller shares the one context made
// first.
QXLRequestContextSP QXLRequest::getContext()
{
    std::lock_guard<std::mutex> guard(m_contextMutex);
    if (!m_context)
        m_context = createContext();
    return m_context;
}

QXLRequestContextSP QXLRequest::createContext()
{
    return QXLRequestContextSP(new QXLRequestContextPrototype);
}

QXLRequestLocal::QXLRequestLocal(QXLAccessProviderSP access) : m_access(std::move(access)) {}

QXLRequestLocal::~QXLRequestLocal() = default;

QXLRequestContextLocalSP QXLRequestLocal::getContextLocal()
{
    // Null when the context is not a QXLRequestContextLocalPrototype.
    return boost::dynamic_pointer_cast<QXLRequestContextLocalPrototype>(getContext());
}

QXLRequestHandlerSP QXLRequestLocal::getProgressHandler()
{
    return getContext()->getProgressHandler();
}

QXLRequestContextSP QXLRequestLocal::createContext()
{
    return QXLRequestContextSP(new QXLRequestContextLocalPrototype);
}

}  // namespace QXL
