// Counted prototypes that travel with a functional's requests: the access
// provider a functional is created on, the connection a request may use, and
// the handlers that receive a request's progress and outcome.
#pragma once

#include <QXL/QXLRefCounter.h>

namespace QXL {

class QXLRequestProgressData;

// The right to run requests on behalf of a requester. A functional keeps the
// provider it was created on and hands it to the objects it builds (requests to
// other agents, the IP pool utility). Functionals accept an empty provider.
class QXLAccessProviderPrototype : public virtual QXLRefCounter {
public:
    ~QXLAccessProviderPrototype() override = default;
};

// A connection to a peer that a request may be asked to use.
class QXLConnectionPrototype : public virtual QXLRefCounter {
public:
    ~QXLConnectionPrototype() override = default;
};

struct QXLRequestErrorData;

// Receives what a request reports while it runs and how it ends. Progress may
// arrive on any thread; the request context never calls one handler from two
// threads at once.
//
// The defaults: start, finish, ok and progress do nothing; time-out, cancel,
// disconnect and a broken connection end as errors -2, -3, -4 and -5 through
// defaultHandleError, which hands handleError a record with that code and a
// text saying what happened. The request context delivers progress through
// onProgress, which passes it on to handleProgress.
class QXLRequestHandlerPrototype : public virtual QXLRefCounter {
public:
    ~QXLRequestHandlerPrototype() override = default;

    // Asks the request to stop; the handler learns the outcome by handleCancel.
    virtual void cancel() {}
    virtual void handleStart() {}
    virtual void handleFinish() {}
    virtual void handleOk() {}
    virtual void handleError(const QXLRequestErrorData& data);
    virtual void handleProgress(const QXLRequestProgressData&) {}
    virtual void handleTimeout() { defaultHandleError(-2); }
    virtual void handleCancel() { defaultHandleError(-3); }
    virtual void handleBroken() { defaultHandleError(-5); }
    virtual void handleDisconnect() { defaultHandleError(-4); }
    // Whether a cancel of the request that handler serves may go ahead.
    virtual bool doCancel(const boost::intrusive_ptr<QXLRequestHandlerPrototype>&) { return true; }

    // The request context's entry for progress records.
    virtual void onProgress(const QXLRequestProgressData& data) { handleProgress(data); }

    // Ends the request as the error code with a text for it (see above).
    virtual void defaultHandleError(int code);
};

// A handler of a request that is sent to another agent.
class QXLRequestHandlerAgentPrototype : public QXLRequestHandlerPrototype {
public:
    ~QXLRequestHandlerAgentPrototype() override = default;
};

// The handler a local request runs its work under when the caller blocks.
class QXLRequestSyncHandlerPrototype : public QXLRequestHandlerPrototype {
public:
    ~QXLRequestSyncHandlerPrototype() override = default;
};

typedef boost::intrusive_ptr<QXLAccessProviderPrototype> QXLAccessProviderSP;
typedef boost::intrusive_ptr<QXLConnectionPrototype> QXLConnectionSP;
typedef boost::intrusive_ptr<QXLRequestHandlerPrototype> QXLRequestHandlerSP;

}  // namespace QXL
