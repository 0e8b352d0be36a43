// The template operator "qxpsample_manager": VM templates of the local server
// listed, made, changed, deleted and converted, copied to and from a
// templates storage, and VMs reinstalled from them, each request answered by
// one QXPSampleMLocal made for it.
#pragma once

#include "QXPSampleMLocal.h"

#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>

#include <map>

namespace QXP {

// Reply codes of the operator's failures and their texts (the error text of
// the failed operation is the argument).
extern const std::map<int, const char*> QXPSampleMErrors;

// The operator's namespace.
extern const char* const QXPSampleMNamespace;

class QXPSampleMOperator : public QXL::QXLOperatorAsyncPrototype {
public:
    QXPSampleMOperator();
    ~QXPSampleMOperator() override;

    // The framework's start, then one count of the SDK; a failed start is
    // logged and the operator stays in service (its requests then fail).
    void init() override;
    // Hands the operator's configuration to the SDK's wait times (none: they
    // stay as they are), then the framework's reconfigure.
    int reconfigure() override;

    // The local functional of one request, on a synchronous access bound to
    // this operator.
    virtual boost::shared_ptr<QXPSampleMLocal> createLocalInstance();
    // The request handler the local functional runs under: progress to the
    // requester, failures through QXPSampleMErrors.
    QXL::QXLRequestHandlerSP getHandler(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    // 0: an empty success answer; otherwise the code's error with text (when
    // given) as the message.
    void addReply(QXL::QXLMessageIterator* out, int code, const char* text);

private:
    void add(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void del(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void set(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void get(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void clone(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void convertS2V(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void convertV2S(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void cloneV2S(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void importSample(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void exportSample(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void reinstall(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);

    // The shared step of convert_to_sample and clone_to_sample.
    void fromVm(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, bool clone);

    // The local functional of this request under its handler.
    QXPSampleMLocal* local(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out,
                           boost::shared_ptr<QXPSampleMLocal>& owner);
};

// The factory of "qxpsample_manager" (a pool of 10 running and 20 waiting
// requests), registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPSampleMOperator;

}  // namespace QXP
