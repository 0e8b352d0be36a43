// The migrator operator "qxprelocator": the framework's migration requests
// answered by one QXPMigratorLocal made for each request.
//
// The requests, their arguments and the code tables are the framework's
// template QXLMigratorOperatorCommon; this class starts the SDK when the
// operator starts and hands the operator's configuration to the SDK's wait
// times.
#pragma once

#include "QXPMigratorLocal.h"

#include <QXL/QXLMigratorOperatorCommon.h>
#include <QXL/QXLOpFactory.h>

namespace QXP {

typedef QXL::QXLMigratorOperatorCommon<QXPMigratorLocal, QXL::QXLOperatorDemandPrototype> QXPMigratorOperatorBase;

class QXPMigratorOperator : public QXPMigratorOperatorBase {
public:
    QXPMigratorOperator();
    ~QXPMigratorOperator() override;

    // Starts the SDK (one count, kept for the life of the process). A failure
    // is logged; the operator still answers, its requests then fail through
    // the migrator's result codes.
    void init() override;
    // The SDK's wait times from the operator's configuration (when it has
    // one), then the frame's reconfigure.
    int reconfigure() override;

protected:
    const char* logComponent() const override { return "QXPMigrator"; }
};

// The factory of "qxprelocator", registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPMigratorOperator;

}  // namespace QXP
