// Requests of functionals and their contexts.
//
// Every functional is also a request: the request owns a context in which the
// request modificators record how the functional's operations are to run
// (handler, command name, synchronous or not, time-out, priority, progress,
// logging, session ...) and through which the running operation reports
// progress back to the requester.
//
// The context is shared between the request's own thread and the threads that
// report progress (SDK event threads): all of it is thread-safe. Progress goes to
// the handler installed with sync() or async(); one handler is never called from
// two threads at once, and it is called without the context's option lock held,
// so a handler may read the options of the context that calls it.
#pragma once

#include <QXL/QXLAccessProvider.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace QXL {

class QXLMessage;
class QXLMessageIterator;
class QXLMsgWriter;

// The time limit a request message gives in whole seconds: its header
// "timeout", else its top element's child named "timeout"; 0 when it gives
// none that reads.
int requestTimeoutS(const QXLMessageIterator* in);

// The result record a local command ends with: its code (0 success) and text.
struct QXLRequestErrorData {
    QXLRequestErrorData(int code = 0, const std::string& text = std::string()) : code(code), text(text) {}
    int code;
    std::string text;
};

// The options of one request as the modificators record them.
struct QXLRequestOptions {
    QXLRequestHandlerSP handler;
    std::string commandName;
    bool synchronous = true;
    int32_t timeout = 0;
    bool timeoutFlag = false;
    std::string remoteTarget;
    bool remote = false;
    int32_t priority = 0;
    bool exclusive = false;
    QXLConnectionSP connection;
    bool progress = true;
    bool log = true;
    std::string session;
    bool store = false;
};

class QXLRequestContextPrototype : public QXLRefCounter {
public:
    QXLRequestContextPrototype() = default;
    ~QXLRequestContextPrototype() override = default;

    // A consistent copy of every option.
    QXLRequestOptions getOptions() const;

    void setHandler(const QXLRequestHandlerSP& handler);
    void setCommandName(const std::string& name);
    void setSynchronous(bool synchronous);
    void setTimeout(int32_t value);
    void setTimeoutFlag(bool flag);
    void setRemoteTarget(const std::string& target);
    void setRemote(bool flag);
    void setPriority(int32_t value);
    void setExclusive(bool flag);
    void setConnection(const QXLConnectionSP& connection);
    void setProgress(bool flag);
    void setLog(bool flag);
    void setSession(const std::string& id);
    void setStore(bool flag);

    // The handler installed with sync() or async() (empty when none).
    QXLRequestHandlerSP getProgressHandler() const;
    std::string getCommandName() const;
    int32_t getTimeout() const;
    bool getTimeoutFlag() const;

    // Hands a progress record to the handler, unless progress is switched off or
    // there is no handler. Safe from any thread.
    void reportProgress(const QXLRequestProgressData& data);
    // A progress record whose text is the formatted text. A text that is not a
    // literal must be passed as "%s", text.
    void freportProgress(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Hands the outcome of a command to the handler: handleError for a failing
    // code, handleOk for 0 (delivered like progress, also when progress is off).
    void reportOutcome(const QXLRequestErrorData& record);

private:
    mutable std::mutex m_mutex;
    QXLRequestOptions m_options;
    std::recursive_mutex m_delivery;  // serialises calls into the handler; a handler may report again
};

// The context of a request served in the agent's own process.
class QXLRequestContextLocalPrototype : public QXLRequestContextPrototype {
public:
    ~QXLRequestContextLocalPrototype() override = default;
};

typedef boost::intrusive_ptr<QXLRequestContextPrototype> QXLRequestContextSP;
typedef boost::intrusive_ptr<QXLRequestContextLocalPrototype> QXLRequestContextLocalSP;

// The framework's request: it owns the request context, made on first use by
// createContext() (thread-safe).
class QXLRequest {
public:
    QXLRequest() = default;
    QXLRequest(const QXLRequest&) = delete;
    QXLRequest& operator=(const QXLRequest&) = delete;
    virtual ~QXLRequest() = default;

    QXLRequestContextSP getContext();

protected:
    virtual QXLRequestContextSP createContext();

private:
    // Guards the context's making. Not a std::once_flag: glibc ends every
    // call_once with a futex wake-up call to the kernel, one per request.
    std::mutex m_contextMutex;
    QXLRequestContextSP m_context;
};

// A request served in the agent's own process, on behalf of an access provider.
class QXLRequestLocal : public virtual QXLRequest {
public:
    explicit QXLRequestLocal(QXLAccessProviderSP access);
    ~QXLRequestLocal() override;

    // A new reference to the access provider (empty when built without one).
    QXLAccessProviderSP access() const { return m_access; }
    QXLRequestContextLocalSP getContextLocal();
    // The handler a caller installed with sync() or async(), to pass on to the
    // functionals this one uses.
    QXLRequestHandlerSP getProgressHandler();

    // The command of a local party: opened by beginCommand, closed by exactly one
    // endCommand or endCommandWithAnswer, which answer the record's code (a
    // failing code with a text also makes that text the error text; with an
    // empty text the thread's error text stays, as the local stages leave their
    // failure text there) and hand the outcome to the handler installed with
    // sync() or async(). endCommandWithAnswer takes the writer, writes the
    // answer with it and frees it; -1 when no command is open or the answer
    // cannot be written.
    void beginCommand();
    int endCommand(const QXLRequestErrorData& record);
    int endCommandWithAnswer(QXLMsgWriter* answer, const QXLRequestErrorData& record);
    // The answer of the last command that ended with one (null otherwise); it
    // belongs to the request.
    const QXLMessage* getAnswer() const { return m_answer.get(); }
    // How the last command ended: its code and its failure text (the record's
    // text, else the thread's error text at the end); the code -1 when no
    // command has ended since the last beginCommand.
    const QXLRequestErrorData& getRecord() const { return m_record; }
    // Whether the last command opened has ended (with a record).
    bool hasRecord() const { return m_hasRecord; }

protected:
    QXLRequestContextSP createContext() override;

private:
    QXLAccessProviderSP m_access;
    bool m_commandOpen = false;
    std::shared_ptr<QXLMessage> m_answer;
    QXLRequestErrorData m_record{-1, "The command has not ended"};
    bool m_hasRecord = false;
};

}  // namespace QXL
