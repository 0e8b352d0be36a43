#include <QXL/QXLRequest.h>

namespace QXL {

QXLRequestOptions QXLRequestContextPrototype::getOptions() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_options;
}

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
