/*
 * Serves the "qxpnetworkm" operator. Each handler reads its request from `in`, makes a new
 * QXPNetworkMLocal with createLocalInstance and runs one local call. It then writes the reply to
 * `out` through answer: either an OK record followed by any payload, or an error coded from
 * QXPNetworkMErrors carrying the local's error text. add, del and set share readDevice to fetch
 * their single device, while the four service methods ignore their input. init takes the SDK
 * before any request runs, and reconfigure passes the configuration on to the SDK's wait times.
 */
#include "QXPNetworkMOperator.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

namespace QXP {

namespace {

const char kComponent[] = "QXPNetworkManager";

// Element ids of the requests and answers.
const int ID_NET_DEVICE = 2053;
const int ID_SERVICE_INFO = 1134;

// Reply codes.
enum {
    ADD_FAILED = 4300,
    DEL_FAILED = 4301,
    SET_FAILED = 4302,
    LIST_FAILED = 4303,
    LIST_NETWORKS_FAILED = 4305,
    SERVICE_START_FAILED = 4350,
    SERVICE_STOP_FAILED = 4351,
    SERVICE_RESTART_FAILED = 4352,
    SERVICE_INFO_FAILED = 4353,
};

}  // namespace

// Only the four network-service entries of the method table carry this namespace; the device
// entries give nullptr.
const char* const QXPNetworkMNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxpnetworkm";

// Each text has one %s, which addError fills with the failing call's error text.
const std::map<int, const char*> QXPNetworkMErrors = {
    {ADD_FAILED, "Can not add device: %s"},
    {DEL_FAILED, "Can not remove device: %s"},
    {SET_FAILED, "Can not set device: %s"},
    {LIST_FAILED, "Can not get list of devices: %s"},
    {LIST_NETWORKS_FAILED, "Cannot list virtual networks: %s"},
    {SERVICE_START_FAILED, "Can not start Talvane network service: %s"},
    {SERVICE_STOP_FAILED, "Can not stop Talvane network service: %s"},
    {SERVICE_RESTART_FAILED, "Can not restart Talvane network service: %s"},
    {SERVICE_INFO_FAILED, "Can not get Talvane network service info: %s"},
    {0, ""},
};

QXPNetworkMOperator::QXPNetworkMOperator()
{
    typedef QXPNetworkMOperator Op;
    // Static, so one array serves every operator instance. Only "list" declares an element,
    // ID_NET_DEVICE, for its answer.
    static const QXLOpMethodEntry methods[] = {
        {"add", method<Op>(&Op::add), 100, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"del", method<Op>(&Op::del), 100, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"set", method<Op>(&Op::set), 100, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"list", method<Op>(&Op::list), 100, nullptr, {{ID_NET_DEVICE}, {}, {QXL::QXLOpVm::none}}},
        {"get_network_service_info", method<Op>(&Op::getNetworkServiceInfo), 100, QXPNetworkMNamespace, {{}, {}, {QXL::QXLOpVm::none}}},
        {"start_network_service", method<Op>(&Op::startNetworkService), 100, QXPNetworkMNamespace, {{}, {}, {QXL::QXLOpVm::none}}},
        {"stop_network_service", method<Op>(&Op::stopNetworkService), 100, QXPNetworkMNamespace, {{}, {}, {QXL::QXLOpVm::none}}},
        {"restart_network_service", method<Op>(&Op::restartNetworkService), 100, QXPNetworkMNamespace, {{}, {}, {QXL::QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPNetworkMOperator::~QXPNetworkMOperator() = default;

void QXPNetworkMOperator::init()
{
    QXL::QXLOperatorDemandPrototype::init();
    // A failed SDK start is only logged, so the operator keeps running and its requests fail later
    // in the local calls.
    if (SDK.init() != 0)
        QXL_LOG(kComponent).put(QXL::LOG_ERROR, "Can't init local QXPNetworkM library: %s",
                                QXL::getErrorMessage());
}

int QXPNetworkMOperator::reconfigure()
{
    // Without a configuration the wait times are left as they are; the result is 0 either way.
    if (const QXL::QXLConfigurationSP configuration = getConfiguration()) {
        QXL::QXLMessageIterator it(configuration.get());
        SDK.initWaitTimes(it);
    }
    return 0;
}

boost::shared_ptr<QXPNetworkMLocal> QXPNetworkMOperator::createLocalInstance()
{
    // Each call builds a fresh local on its own synchronous access bound to this operator, so
    // handlers never share one.
    return boost::shared_ptr<QXPNetworkMLocal>(
        new QXPNetworkMLocal(QXL::QXLOpSyncAccessPrototype::createInstance("", QXL::QXLOperatorSP(this))));
}

bool QXPNetworkMOperator::readDevice(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, int failureCode,
                                    boost::shared_ptr<QXL::QXLNetDevice>& device)
{
    // One request changes one device: a second record is refused by the
    // frame before the handler runs.
    QXL::clearErrorMessage();
    // Success needs both a 0 return and a non-null device. The clearErrorMessage above makes any
    // text read afterwards belong to this read.
    if (in->getObject(device, QXL::QXLReaderDerivedValid<QXL::QXLNetDevice>(false), ID_NET_DEVICE) == 0 && device)
        return true;
    // A record that is there but does not read says which field.
    const std::string why = QXL::getErrorMessage();
    // An error text of "bad mtu" becomes "invalid packet: bad mtu". The temporary's c_str stays
    // valid until addError returns, because it lives to the end of the full expression.
    addError(out, QXPNetworkMErrors, failureCode, why.empty() ? "invalid packet" : ("invalid packet: " + why).c_str());
    return false;
}

void QXPNetworkMOperator::answer(QXL::QXLMessageIterator* out, int result, int failureCode,
                                 const std::function<void()>& success)
{
    // A nonzero result writes only the error. The payload callback runs after addOk, so a failing
    // write inside it adds an error after the OK.
    if (result != 0) {
        addError(out, QXPNetworkMErrors, failureCode, QXL::getErrorMessage());
        return;
    }
    addOk(out);
    if (success)
        success();
}

void QXPNetworkMOperator::add(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    boost::shared_ptr<QXL::QXLNetDevice> device;
    if (!readDevice(in, out, ADD_FAILED, device))
        return;
    // The device is passed by address, so the record written back is whatever the local left in
    // it.
    const int result = createLocalInstance()->add(&device);
    answer(out, result, ADD_FAILED, [&] {
        if (out->putObject(device, QXL::QXLWriterDerived<QXL::QXLNetDevice>(), ID_NET_DEVICE) != 0)
            addError(out, QXPNetworkMErrors, ADD_FAILED, "the device can't be written");
    });
}

void QXPNetworkMOperator::del(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    boost::shared_ptr<QXL::QXLNetDevice> device;
    // readDevice returned true only with a non-null device, so dereferencing it here is covered by
    // that check.
    if (readDevice(in, out, DEL_FAILED, device))
        answer(out, createLocalInstance()->del(*device), DEL_FAILED, nullptr);
}

void QXPNetworkMOperator::set(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    boost::shared_ptr<QXL::QXLNetDevice> device;
    if (readDevice(in, out, SET_FAILED, device))
        answer(out, createLocalInstance()->set(*device), SET_FAILED, nullptr);
}

void QXPNetworkMOperator::list(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    // Whatever elements of the filter could be read select; none selects all.
    QXL::QXLNetDeviceList filter;
    // The read's result is ignored, so an unreadable filter never fails the request; whatever
    // elements it read still select.
    in->getObject(filter, QXL::QXLReaderDerivedList<int, QXL::QXLNetDevice>(ID_NET_DEVICE, 0, true), 0);
    QXL::QXLNetDeviceList result;
    answer(out, createLocalInstance()->list(&result, filter), LIST_FAILED, [&] {
        if (out->putObject(result, QXL::QXLWriterDerivedList<int, QXL::QXLNetDevice>(ID_NET_DEVICE), 0) != 0)
            addError(out, QXPNetworkMErrors, LIST_FAILED, "the device list can't be written");
    });
}

void QXPNetworkMOperator::getNetworkServiceInfo(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    // The request carries no input; only the filled info is written, under ID_SERVICE_INFO.
    QXPNetworkServiceInfo info;
    answer(out, createLocalInstance()->getNetworkServiceInfo(&info), SERVICE_INFO_FAILED, [&] {
        if (out->putObject(info, QXPNetworkServiceInfo::Writer(), ID_SERVICE_INFO) != 0)
            addError(out, QXPNetworkMErrors, SERVICE_INFO_FAILED, "the service information can't be written");
    });
}

void QXPNetworkMOperator::startNetworkService(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    // Service control answers only OK or the code with the local's text; it writes no payload.
    answer(out, createLocalInstance()->startNetworkService(), SERVICE_START_FAILED, nullptr);
}

void QXPNetworkMOperator::stopNetworkService(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    answer(out, createLocalInstance()->stopNetworkService(), SERVICE_STOP_FAILED, nullptr);
}

void QXPNetworkMOperator::restartNetworkService(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    answer(out, createLocalInstance()->restartNetworkService(), SERVICE_RESTART_FAILED, nullptr);
}

// Built during static initialization, so loading the library creates the factory for "qxpnetworkm"
// under this namespace, with the pool sizes the header gives.
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPNetworkMOperator =
    QXL::newOperatorFactory<QXPNetworkMOperator, 10, 20, 4, true>("qxpnetworkm", QXPNetworkMNamespace, 10);

}  // namespace QXP
