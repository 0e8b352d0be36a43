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

// Receives what a request reports while it runs. Progress may arrive on any
// thread; the request context never calls one handler from two threads at once.
class QXLRequestHandlerPrototype : public virtual QXLRefCounter {
public:
    ~QXLRequestHandlerPrototype() override = default;
    virtual void onProgress(const QXLRequestProgressData& data) = 0;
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
