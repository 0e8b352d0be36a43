#include "QXPEnvMOperator.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

namespace QXP {

QXPEnvMOperator::QXPEnvMOperator() {}

QXPEnvMOperator::~QXPEnvMOperator() {}

void QXPEnvMOperator::init()
{
    QXPEnvMOperatorBase::init();
    if (SDK.init() != 0)
        QXL_LOG("QXPBasicFunctionality").put(QXL::LOG_ERROR, "Can't init QXPEnvMOperator: %s", QXL::getErrorMessage());
}

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPEnvMOperator =
    QXL::newOperatorFactory<QXPEnvMOperator, 10, 20, 4, true>("qxpenvm", 264, 10);

}  // namespace QXP
