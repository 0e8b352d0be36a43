// Request modificators: the options interface every functional interface X
// carries. Each option operation records the option in the functional's request
// context and returns the functional itself as X (the value of getThis()).
//
// - QXLRequestModificator<X>: the interface.
// - QXLRequestModificatorImpl<X>: stores the options in the request context.
// - QXLRequestModificatorLocal<X>: for functionals that work in the agent's own
//   process: transactions are no-ops, and the options that only make sense for
//   another agent (remote, exclusive, connection, session) are ignored.
#pragma once

#include <QXL/QXLRequest.h>

#include <cstdint>
#include <string>

namespace QXL {

template <class X>
class QXLRequestModificator {
public:
    virtual ~QXLRequestModificator() = default;

    virtual int beginTransaction() = 0;
    virtual int endTransaction(QXLRequestHandlerSP handler) = 0;
    virtual X* async(QXLRequestHandlerSP handler, const std::string& name) = 0;
    virtual X* sync(QXLRequestHandlerSP handler, const std::string& name) = 0;
    virtual X* timeout(int32_t value, bool flag) = 0;
    virtual X* remote(const std::string& target, bool flag) = 0;
    virtual X* priority(int32_t value) = 0;
    virtual X* exclusive() = 0;
    virtual X* connection(QXLConnectionSP connection) = 0;
    virtual X* progress(bool flag) = 0;
    virtual X* log(bool flag) = 0;
    virtual X* session(const std::string& id) = 0;
    virtual X* store() = 0;
    virtual X* getThis() = 0;
};

template <class X>
class QXLRequestModificatorImpl : public virtual QXLRequestModificator<X>, public virtual QXLRequest {
public:
    // Only records the options; nothing is started or waited for. An empty name
    // keeps the command name the context already has.
    X* async(QXLRequestHandlerSP handler, const std::string& name) override
    {
        return setHandler(handler, name, false);
    }

    X* sync(QXLRequestHandlerSP handler, const std::string& name) override
    {
        return setHandler(handler, name, true);
    }

    X* timeout(int32_t value, bool flag) override
    {
        QXLRequestContextSP context = this->getContext();
        context->setTimeout(value);
        context->setTimeoutFlag(flag);
        return this->getThis();
    }

    X* remote(const std::string& target, bool flag) override
    {
        QXLRequestContextSP context = this->getContext();
        context->setRemoteTarget(target);
        context->setRemote(flag);
        return this->getThis();
    }

    X* priority(int32_t value) override
    {
        this->getContext()->setPriority(value);
        return this->getThis();
    }

    X* exclusive() override
    {
        this->getContext()->setExclusive(true);
        return this->getThis();
    }

    X* connection(QXLConnectionSP connection) override
    {
        this->getContext()->setConnection(connection);
        return this->getThis();
    }

    X* progress(bool flag) override
    {
        this->getContext()->setProgress(flag);
        return this->getThis();
    }

    X* log(bool flag) override
    {
        this->getContext()->setLog(flag);
        return this->getThis();
    }

    X* session(const std::string& id) override
    {
        this->getContext()->setSession(id);
        return this->getThis();
    }

    X* store() override
    {
        this->getContext()->setStore(true);
        return this->getThis();
    }

private:
    X* setHandler(const QXLRequestHandlerSP& handler, const std::string& name, bool synchronous)
    {
        QXLRequestContextSP context = this->getContext();
        context->setHandler(handler);
        if (!name.empty())
            context->setCommandName(name);
        context->setSynchronous(synchronous);
        return this->getThis();
    }
};

template <class X>
class QXLRequestModificatorLocal : public QXLRequestModificatorImpl<X>, public QXLRequestLocal {
public:
    explicit QXLRequestModificatorLocal(QXLAccessProviderSP access) : QXLRequestLocal(access) {}

    int beginTransaction() override { return 0; }
    int endTransaction(QXLRequestHandlerSP) override { return 0; }
    X* remote(const std::string&, bool) override { return this->getThis(); }
    X* exclusive() override { return this->getThis(); }
    X* connection(QXLConnectionSP) override { return this->getThis(); }
    X* session(const std::string&) override { return this->getThis(); }
};

}  // namespace QXL
