// Operator factories, the registry they enter, and the accessers through which
// the agent serves an operator.
//
// A plug-in's source file builds one factory per operator in a static
// initialiser with newOperatorFactory, which enters it in the process's
// operator registry under the operator's name. The host then makes the operator
// (newOperator) and its accesser (newAccesser) and sends requests through the
// accesser's dispatch.
#pragma once

#include <QXL/QXLOperator.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {

class QXLOpFactory : public virtual QXLRefCounter {
public:
    QXLOpFactory(const char* name, int number) : m_name(name ? name : ""), m_number(number) {}
    ~QXLOpFactory() override = default;

    virtual QXLOperatorSP newOperator() = 0;
    virtual QXLAccesserSP newAccesser(QXLOperatorSP op) = 0;
    // Whether its operators are resident (see QXLOperatorPrototype::isResident).
    virtual bool isResident() const { return false; }

    const std::string& getName() const { return m_name; }
    // The number the factory was made with (10 or 1), kept for the framework.
    int getNumber() const { return m_number; }

private:
    std::string m_name;
    int m_number;
};

typedef boost::intrusive_ptr<QXLOpFactory> QXLOpFactorySP;

// The process's operator factories by operator name. Thread-safe. The registry
// keeps a reference to each factory until it is removed.
class QXLOperatorRegistry {
public:
    static QXLOperatorRegistry& instance();

    // 0 when entered; -1 (logged) when the name is empty or taken: the first
    // factory stays.
    int add(const QXLOpFactorySP& factory);
    // 0 when a factory of that name was removed, -1 otherwise.
    int remove(const std::string& name);
    QXLOpFactorySP find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, QXLOpFactorySP> m_factories;
};

// The post sink of an accesser: receives what the operator posts.
typedef std::function<void(const QXLMessage& message, int flags)> QXLPostSink;

// Serves one operator: runs requests into it and carries what it posts.
class QXLAccesserPrototype : public virtual QXLRefCounter {
public:
    QXLAccesserPrototype(QXLOperatorSP op, QXLOpFactorySP factory);
    ~QXLAccesserPrototype() override = default;

    // Serves one request: the command with the request's tree as its arguments.
    // The reply receives the answer: the result tree and the headers "code",
    // "text" and (on every error) "error". A handler that throws, or that writes
    // no answer, is answered with error 1. Returns the reply code; an error
    // answered with code 0 returns -1, so that 0 always means success.
    virtual int dispatch(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                         const QXLProgressSink& progress);
    int post(QXLMessage* message, int flags);
    void setPostSink(QXLPostSink sink);

    QXLOperatorSP getOperator() const { return m_operator; }
    QXLOpFactorySP getFactory() const { return m_factory; }

protected:
    int serve(const std::string& command, const QXLMessage& request, QXLMessage& reply,
              const QXLProgressSink& progress);

private:
    QXLOperatorSP m_operator;
    QXLOpFactorySP m_factory;
    std::mutex m_sinkMutex;
    QXLPostSink m_postSink;
};

// Serves requests concurrently: at most `running` at once, at most `waiting`
// more queued; a request that finds the queue full, or waits longer than
// `waitSeconds` for its turn, is answered with error 1 (busy).
class QXLAccesserPoolPrototype : public QXLAccesserPrototype {
public:
    QXLAccesserPoolPrototype(QXLOperatorSP op, QXLOpFactorySP factory, int running, int waiting, int waitSeconds);
    int dispatch(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                 const QXLProgressSink& progress) override;

private:
    const int m_maxRunning;
    const int m_maxWaiting;
    const int m_waitSeconds;
    std::mutex m_mutex;
    std::condition_variable m_free;
    int m_running = 0;
    int m_waiting = 0;
};

// Serves one request at a time, in the order they arrive.
class QXLAccesserSinglePrototype : public QXLAccesserPrototype {
public:
    QXLAccesserSinglePrototype(QXLOperatorSP op, QXLOpFactorySP factory);
    int dispatch(const std::string& command, const QXLMessage& request, QXLMessage& reply,
                 const QXLProgressSink& progress) override;

private:
    std::mutex m_serial;
};

namespace Internal {
inline void setOperatorNamespace(QXLOperatorPrototype& op, const char* ns) { op.setNamespace(std::string(ns ? ns : "")); }
inline void setOperatorNamespace(QXLOperatorPrototype& op, int ns) { op.setNamespace(ns); }
}  // namespace Internal

// The factory of the operator class Op. Ns is const char* (a namespace URI text,
// possibly empty) or int (a namespace id). The numbers select the accesser:
// 10, 20, 4 a pool accesser with those numbers, 1, 1, 1 a single accesser (and
// a resident operator).
template <class Op, class Ns, int A, int B, int C, bool F>
class QXLOperatorFactory : public QXLOpFactory {
    static_assert((A == 10 && B == 20 && C == 4) || (A == 1 && B == 1 && C == 1),
                  "an operator factory is of the form 10, 20, 4 or 1, 1, 1");
    static constexpr bool single = A == 1 && B == 1 && C == 1;

public:
    QXLOperatorFactory(const char* name, Ns ns, int number) : QXLOpFactory(name, number), m_ns(ns) {}

    QXLOperatorSP newOperator() override
    {
        QXLOperatorSP op(new Op());
        op->setID(getName());
        Internal::setOperatorNamespace(*op, m_ns);
        if (single)
            op->setResident(true);
        return op;
    }

    QXLAccesserSP newAccesser(QXLOperatorSP op) override
    {
        QXLOpFactorySP self(this);
        if (single)
            return QXLAccesserSP(new QXLAccesserSinglePrototype(op, self));
        return QXLAccesserSP(new QXLAccesserPoolPrototype(op, self, A, B, C));
    }

    bool isResident() const override { return single; }

private:
    Ns m_ns;
};

// Makes the factory of Op and enters it in the operator registry under name.
template <class Op, int A, int B, int C, bool F>
QXLOpFactorySP newOperatorFactory(const char* name, const char* ns, int number)
{
    QXLOpFactorySP factory(new QXLOperatorFactory<Op, const char*, A, B, C, F>(name, ns, number));
    QXLOperatorRegistry::instance().add(factory);
    return factory;
}

template <class Op, int A, int B, int C, bool F>
QXLOpFactorySP newOperatorFactory(const char* name, int ns, int number)
{
    QXLOpFactorySP factory(new QXLOperatorFactory<Op, int, A, B, C, F>(name, ns, number));
    QXLOperatorRegistry::instance().add(factory);
    return factory;
}

}  // namespace QXL
