// The network operator "qxpnetworkm": the host-side virtual network adapters,
// the host's network devices and the server's network service, answered by
// one QXPNetworkMLocal made for each request.
#pragma once

#include "QXPNetworkMLocal.h"

#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>

#include <map>

namespace QXP {

// Reply codes of the operator's failures and their texts (the error text of
// the failed operation is the argument).
extern const std::map<int, const char*> QXPNetworkMErrors;

// The operator's namespace.
extern const char* const QXPNetworkMNamespace;

class QXPNetworkMOperator : public QXL::QXLOperatorDemandPrototype {
public:
    QXPNetworkMOperator();
    ~QXPNetworkMOperator() override;

    // The framework's start, then one count of the SDK; a failed start is
    // logged and the operator stays in service (its requests then fail).
    void init() override;
    // Hands the operator's configuration to the SDK's wait times; 0.
    int reconfigure() override;

    // The local functional of one request, on a synchronous access bound to
    // this operator. A deployment serving another kind of host replaces it.
    virtual boost::shared_ptr<QXPNetworkMLocal> createLocalInstance();

private:
    void add(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void del(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void set(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void list(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getNetworkServiceInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void startNetworkService(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void stopNetworkService(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void restartNetworkService(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);

    // Reads the device of add/del/set (element 2053); an unreadable one is
    // answered with failureCode and "invalid packet".
    bool readDevice(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, int failureCode,
                    boost::shared_ptr<QXL::QXLNetDevice>& device);
    // Answers a local result: 0 as written by success, else failureCode with
    // the error text the local left.
    void answer(QXL::QXLMessageIterator* out, int result, int failureCode, const std::function<void()>& success);
};

// The factory of "qxpnetworkm" (a pool of 10 running and 20 waiting requests),
// registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPNetworkMOperator;

}  // namespace QXP
