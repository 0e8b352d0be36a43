/*
 * Implements the "qxprelocator" operator, which adds SDK start-up and SDK wait-time configuration
 * to the framework's migrator operator. init runs the base first and then starts the SDK.
 * reconfigure passes the configuration to the SDK before the functional base's reconfigure.
 */
#include "QXPMigratorOperator.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <memory>

namespace QXP {

QXPMigratorOperator::QXPMigratorOperator() {}

QXPMigratorOperator::~QXPMigratorOperator() {}

void QXPMigratorOperator::init()
{
    QXPMigratorOperatorBase::init();
    // A failed SDK start is only logged, because init has no result through which to report it.
    if (SDK.init() != 0)
        QXL_LOG("QXPMigrator").put(QXL::LOG_ERROR, "Can't init local QXPMigrator library: %s",
                                   QXL::getErrorMessage());
}

int QXPMigratorOperator::reconfigure()
{
    if (const QXL::QXLConfigurationSP config = getConfiguration()) {
        std::unique_ptr<QXL::QXLMessageIterator> it(config->createIterator());
        SDK.initWaitTimes(*it);
    }
    // The result is the base's own, whether or not a configuration was present.
    return QXL::QXLOperatorFunctionalPrototype::reconfigure();
}

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPMigratorOperator =
    QXL::newOperatorFactory<QXPMigratorOperator, 10, 20, 4, true>(
        "qxprelocator", "http://qxp.localdomain/webservices/qxp/4.0.0/qxprelocator", 10);

}  // namespace QXP
