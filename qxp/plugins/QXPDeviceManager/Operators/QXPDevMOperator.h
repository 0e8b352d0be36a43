// The device manager operator "qxpdevm": the host device requests of the
// agent's bus, answered by one QXPDevMLocal made for each request.
//
// The generic device requests and their code tables come from the
// framework's template QXLDevMOperatorCommonPrototype; this class adds
// "create_vm_device", starts the SDK when the operator starts and hands the
// operator's configuration to the SDK's wait times.
#pragma once

#include "QXPDevMLocal.h"

#include <QXL/QXLDevMOperatorCommon.h>
#include <QXL/QXLOpFactory.h>

#include <map>

namespace QXP {

typedef QXL::QXLDevMOperatorCommonPrototype<QXPDevMLocal, QXL::QXLOperatorDemandPrototype> QXPDevMOperatorBase;

class QXPDevMOperator : public QXPDevMOperatorBase {
public:
    QXPDevMOperator();
    ~QXPDevMOperator() override;

    // Starts the SDK (one count, kept for the life of the process). A failure
    // is logged; the operator still answers, its requests then fail through
    // the local's result codes.
    void init() override;
    // The SDK's wait times from the operator's configuration (when it has
    // one), then the base's reconfigure.
    int reconfigure() override;

    // "create_vm_device": element 1112, a VM device record of a known kind
    // (400 "device info is absent" otherwise), completed with the server's
    // defaults and written back as element 1112; a failure answers 1550.
    void createVMDevice(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
};

// Reply code -> message format of the operator's own request.
extern const std::map<int, const char*> QXPDevMErrors;

// The factory of "qxpdevm", registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPDevMOperator;

}  // namespace QXP
