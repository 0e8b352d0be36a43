// The environment operator "qxpenvm": every environment (VM) request of the
// agent's bus, answered by one QXPEnvMLocal made for the request.
//
// The generic environment commands, the time-out table, the synchronous
// request handler and the translation of the local's result codes come from
// the framework's template QXLEnvMOperatorCommon; this class registers it
// under "qxpenvm" and starts the SDK when the operator starts. The VM commands
// of the plug-in's own namespace (reset, reg, snapshots, screenshots, ...) and
// the reading of the operator's configuration join this class: their method
// table is inserted by the constructor after the base's, and reconfigure()
// overrides the base's.
#pragma once

#include "QXPEnvMLocal.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLEnvMOperatorCommon.h>
#include <QXL/QXLOpFactory.h>

namespace QXL {

// The plug-in's types of the environment commands.
template <>
struct QXLEnvMOperatorTypes<QXP::QXPEnvMLocal> {
    typedef QXP::QXPEnvConfig EnvConfig;
    typedef QXP::QXPVtSettings VtSettings;
    typedef QXP::QXPVtInfo VtInfo;
};

}  // namespace QXL

namespace QXP {

typedef QXL::QXLEnvMOperatorCommon<QXPEnvMLocal, QXL::QXLOperatorDemandPrototype> QXPEnvMOperatorBase;

class QXPEnvMOperator : public QXPEnvMOperatorBase {
public:
    QXPEnvMOperator();
    ~QXPEnvMOperator() override;

    // Starts the SDK (one count, kept for the life of the process). A failure
    // is logged; the operator still answers, its requests then fail through
    // the local's result codes.
    void init() override;
};

// The factory of "qxpenvm" (numeric namespace 264, a pool of 10 running and
// 20 waiting requests), registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPEnvMOperator;

}  // namespace QXP
