/*
 * Keeps a process-wide registry of operator factories by name, and runs operator commands through
 * accesser prototypes. serve is the core of every dispatch. It runs the operator's handleIncoming
 * inside a QXLOpRequestScope and catches exceptions. It then turns whatever ended up in the reply
 * into one outcome: code, text and error headers plus a return value. The base dispatch calls
 * serve directly. The pool variant admits a bounded number of concurrent commands, with a bounded
 * wait queue. The single variant runs one command at a time. post hands messages the operator
 * posts to whatever sink was set.
 */
#include <QXL/QXLOpFactory.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <chrono>
#include <exception>

namespace QXL {

// A function-local static, built on first call with thread-safe initialization, so every caller in
// the process shares this one registry.
QXLOperatorRegistry& QXLOperatorRegistry::instance()
{
    static QXLOperatorRegistry registry;
    return registry;
}

// Returns 0 on success and -1 when the factory is null, has no name, or its name is taken. The
// first factory under a name stays; a later one with the same name is dropped, not swapped in.
int QXLOperatorRegistry::add(const QXLOpFactorySP& factory)
{
    if (!factory || factory->getName().empty()) {
        QXL_LOG("QXL").put(LOG_ERROR, "An operator factory without a name is not registered");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_factories.insert(std::make_pair(factory->getName(), factory)).second) {
        QXL_LOG("QXL").put(LOG_ERROR, "An operator named '%s' is registered already; the second is ignored",
                           factory->getName().c_str());
        return -1;
    }
    return 0;
}

int QXLOperatorRegistry::remove(const std::string& name)
{
    // Declared before the guard, so it is destroyed after the guard unlocks; destruction runs in
    // reverse declaration order.
    QXLOpFactorySP removed;  // released unlocked: nothing of the factory runs under the lock
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_factories.find(name);
    if (it == m_factories.end())
        return -1;
    removed.swap(it->second);
    m_factories.erase(it);
    return 0;
}

// Returns a shared reference, so a factory removed meanwhile stays alive for this caller. An
// unknown name gives an empty pointer.
QXLOpFactorySP QXLOperatorRegistry::find(const std::string& name) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_factories.find(name);
    return it == m_factories.end() ? QXLOpFactorySP() : it->second;
}

// A copy of the names in the map's key order, taken under the lock; later additions or removals do
// not change it.
std::vector<std::string> QXLOperatorRegistry::names() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> names;
    for (const auto& entry : m_factories)
        names.push_back(entry.first);
    return names;
}

namespace {

// Writes the three headers that serve reads as a failure: the code, the text (a generic sentence
// when empty) and error "1".
void answerError(QXLMessage& reply, int code, const std::string& text)
{
    reply.setHeader(QXL_REPLY_CODE, intToStr(code));
    reply.setHeader(QXL_REPLY_TEXT, text.empty() ? std::string("The request failed") : text);
    reply.setHeader(QXL_REPLY_ERROR, "1");
}

// A reply counts as answered when its root holds a value or has at least one child element.
bool hasResult(const QXLMessage& reply)
{
    QXLMessageIterator it(&reply);
    return it.hasValue() || it.enterFirstChild() == 0;
}

}  // namespace

QXLAccesserPrototype::QXLAccesserPrototype(QXLOperatorSP op, QXLOpFactorySP factory)
    : m_operator(std::move(op)), m_factory(std::move(factory))
{
}

int QXLAccesserPrototype::dispatch(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                                   const QXLProgressSink& progress)
{
    return serve(command, request, reply, progress);
}

int QXLAccesserPrototype::serve(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                                const QXLProgressSink& progress)
{
    // Starts from an empty reply, so headers left from an earlier use cannot pass as this
    // command's outcome.
    reply.init(0);
    const std::string& name = m_operator->getID();
    std::string failure;
    {
        // The scope registers this request while the handler runs, so operator code can report
        // progress or a failure text by request. It closes at the brace below, before the reply is
        // judged.
        QXLOpRequestScope scope(&request, command, progress);
        QXLMessageIterator in(&request);
        QXLMessageIterator out(&reply);
        try {
            m_operator->handleIncoming(command, &in, &out);
        } catch (const std::exception& e) {
            failure = std::string("The command '") + command + "' of '" + name + "' failed: " + e.what();
        } catch (...) {
            failure = std::string("The command '") + command + "' of '" + name + "' failed";
        }
        // With no exception, a failure text the handler left through QXLOpRequestScope::setFailure
        // is kept for the no-answer case below.
        if (failure.empty())
            failure = scope.failure();
        else
            reply.init(0);  // a half-written result is not sent
    }
    std::string text;
    // An error header wins. Its code is returned (1 when unreadable), and a code of 0 becomes -1
    // so the caller still sees a failure. For example, code "424" returns 424.
    if (reply.getHeader(QXL_REPLY_ERROR, text) == 0) {
        int code = 1;
        reply.getHeader(QXL_REPLY_CODE, text);
        strToInt(text, code);
        return code != 0 ? code : -1;
    }
    // Otherwise, any code header or any content counts as success, and code and text are rewritten
    // to "0" and empty.
    if (reply.getHeader(QXL_REPLY_CODE, text) == 0 || hasResult(reply)) {
        reply.setHeader(QXL_REPLY_CODE, "0");
        reply.setHeader(QXL_REPLY_TEXT, "");
        return 0;
    }
    // An empty reply with no error header becomes code 1. Its text is the exception text, the
    // handler's own failure text, or a generic sentence, in that order.
    if (failure.empty())
        failure = std::string("The command '") + command + "' of '" + name + "' gave no answer";
    QXL_LOG("QXL").put(LOG_ERROR, "%s", failure.c_str());
    answerError(reply, 1, failure);
    return 1;
}

int QXLAccesserPrototype::post(QXLMessage* message, int flags)
{
    // The message is owned from here on and destroyed at return, whether or not a sink is present.
    auto_destroy<QXLMessage> owned(message);
    QXLPostSink sink;
    {
        std::lock_guard<std::mutex> guard(m_sinkMutex);
        // The sink is copied under the lock and called outside it, so setPostSink may run
        // concurrently without waiting for a post to finish.
        sink = m_postSink;
    }
    if (!sink) {
        setErrorMessage("Nobody receives what the operator '%s' posts", m_operator->getID().c_str());
        return -1;
    }
    sink(*message, flags);
    return 0;
}

void QXLAccesserPrototype::setPostSink(QXLPostSink sink)
{
    std::lock_guard<std::mutex> guard(m_sinkMutex);
    m_postSink = std::move(sink);
}

// The limits are clamped: at least one running command, no negative queue, and at least one second
// of waiting.
QXLAccesserPoolPrototype::QXLAccesserPoolPrototype(QXLOperatorSP op, QXLOpFactorySP factory, int running,
                                                   int waiting, int waitSeconds)
    : QXLAccesserPrototype(std::move(op), std::move(factory)),
      m_maxRunning(running > 0 ? running : 1),
      m_maxWaiting(waiting > 0 ? waiting : 0),
      m_waitSeconds(waitSeconds > 0 ? waitSeconds : 1)
{
}

int QXLAccesserPoolPrototype::dispatch(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                                       const QXLProgressSink& progress)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // When all slots are taken, a caller may wait only if a queue place is free, and then for
        // at most m_waitSeconds. For example, with 2 running, 2 allowed and 0 queue places, the
        // caller is refused at once.
        if (m_running >= m_maxRunning) {
            bool admitted = false;
            if (m_waiting < m_maxWaiting) {
                ++m_waiting;
                // The predicate is rechecked after every wakeup, so a spurious wakeup cannot admit
                // past the limit; wait_for returns the predicate's final value.
                admitted = m_free.wait_for(lock, std::chrono::seconds(m_waitSeconds),
                                           [&] { return m_running < m_maxRunning; });
                --m_waiting;
            }
            if (!admitted) {
                lock.unlock();
                reply.init(0);
                // A refusal is an ordinary error reply with code 1, and serve is never reached.
                answerError(reply, 1, "The operator '" + getOperator()->getID() + "' is busy");
                return 1;
            }
        }
        ++m_running;
    }
    // serve runs outside the lock, so up to m_maxRunning commands proceed together.
    int result = serve(command, request, reply, progress);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        --m_running;
    }
    // Called after the slot is released under the lock, so the woken waiter's predicate can see
    // the freed slot.
    m_free.notify_one();
    return result;
}

QXLAccesserSinglePrototype::QXLAccesserSinglePrototype(QXLOperatorSP op, QXLOpFactorySP factory)
    : QXLAccesserPrototype(std::move(op), std::move(factory))
{
}

int QXLAccesserSinglePrototype::dispatch(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                                         const QXLProgressSink& progress)
{
    // Runs one command at a time on this accesser; other callers block on the mutex with no limit
    // or timeout.
    std::lock_guard<std::mutex> guard(m_serial);
    return serve(command, request, reply, progress);
}

}  // namespace QXL
