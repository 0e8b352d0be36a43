/*
 * Defines the "qxpdevm" operator's own request. The constructor registers its method table, init
 * starts the SDK, and reconfigure passes the configuration to the SDK's wait times. createVMDevice
 * reads a device record, has a fresh QXPDevMLocal complete it, and writes it back.
 */
#include "QXPDevMOperator.h"

#include "QXPSDK.h"

#include <QXPFunctionality/QXPTypesMessage.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <memory>

namespace QXP {

namespace {

// Reads a VM device record of a registered kind; any other element fails.
struct VMDeviceReader {
    int operator()(const QXL::QXLMessageIterator& it, QXPVMDeviceSP& device) const
    {
        return readVMDevice(it, device);
    }
};

const int ID_VM_DEVICE = 1112;

}  // namespace

// Code -1 passes the error text through as it is.
const std::map<int, const char*> QXPDevMErrors = {
    {1550, "Can't create VM device:%s"},
    {-1, "%s"},
    {0, ""},
};

QXPDevMOperator::QXPDevMOperator()
{
    // The entry with an empty name and a null method ends the table.
    static const QXLOpMethodEntry methods[] = {
        {"create_vm_device", method(&QXPDevMOperator::createVMDevice), 100, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPDevMOperator::~QXPDevMOperator() {}

void QXPDevMOperator::init()
{
    QXPDevMOperatorBase::init();
    if (SDK.init() != 0)
        QXL_LOG("QXPDeviceManager").put(QXL::LOG_ERROR, "Can't init local QXPDevM library: %s",
                                        QXL::getErrorMessage());
}

int QXPDevMOperator::reconfigure()
{
    if (const QXL::QXLConfigurationSP config = getConfiguration()) {
        std::unique_ptr<QXL::QXLMessageIterator> it(config->createIterator());
        SDK.initWaitTimes(*it);
    }
    return QXPDevMOperatorBase::reconfigure();
}

void QXPDevMOperator::createVMDevice(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXPVMDeviceSP device;
    // A failed read and a read that yields no device are both answered as a missing argument.
    if (in->getObject(device, VMDeviceReader(), ID_VM_DEVICE) != 0 || !device)
        return argumentMissing(out, "device info is absent");
    // A local with an empty access provider, made for this request alone.
    QXPDevMLocal local{QXL::QXLAccessProviderSP()};
    if (local.createVMDevice(device) != 0)
        return addError(out, QXPDevMErrors, 1550, QXL::getErrorMessage());
    // The record has already been completed when this write fails; only the answer reports the
    // failure.
    if (out->putObject(device, QXL::QXLWriterDerived<QXPVMDevice>(), ID_VM_DEVICE) != 0)
        addError(out, QXL::QXLErrors, 1, "The device could not be written into the answer");
}

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPDevMOperator =
    QXL::newOperatorFactory<QXPDevMOperator, 10, 20, 4, true>(
        "qxpdevm", "http://qxp.localdomain/webservices/qxp/4.0.0/qxpdevm", 10);

}  // namespace QXP
