/*
 * Answers the requests of the "qxpcomputerm" operator about the host. The constructor registers
 * one method per request name. Each method asks a new QXPComputerMLocal, then writes either an OK
 * followed by the result object under its element id, or an error. Every local failure goes
 * through fail(), which turns the local result into a reply code through computermCodes, and
 * ComputerMErrors supplies that code's text. init() starts the base operator and then the SDK;
 * reconfigure() sets the SDK wait times before the base's reconfiguration.
 */
#include "QXPComputerMOperator.h"

#include "QXPComputerMLocal.h"
#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

namespace QXP {

namespace {

const char* const kComputerMNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxpcomputerm";

const int ID_SYSTEM = 1044;
const int ID_DISK = 1275;
const int ID_NETWORK = 1280;
const int ID_DATE = 1023;
const int ID_ZONE = 2007;
const int ID_FORCE = 1810;

// The {0, 0} and {0, ""} end entries go into the maps as well. For example, a local result of -3
// becomes reply code 1315, whose text "Can't get memory info: %s" takes the local's error message.
const std::pair<int, int> Map_computermCodes_Array[] = {
    {-2, 1314}, {-3, 1315}, {-4, 1316}, {-5, 1317}, {-7, 1335}, {-33, 1338}, {-34, 1339}, {-35, 1340}, {0, 0},
};
const std::pair<int, const char*> Map_ComputerMErrors_Array[] = {
    {1314, "Can't get partition info: %s"},   {1315, "Can't get memory info: %s"},
    {1316, "Can't get CPU info: %s"},         {1317, "Can't get per interface info: %s"},
    {1335, "Can't get OS info: %s"},          {1338, "Can't set the date: %s"},
    {1339, "Can't get the date: %s"},         {1340, "Can't get the time zones information: %s"},
    {0, ""},
};

}  // namespace

const std::map<int, int> computermCodes(std::begin(Map_computermCodes_Array), std::end(Map_computermCodes_Array));
const std::map<int, const char*> ComputerMErrors(std::begin(Map_ComputerMErrors_Array),
                                                 std::end(Map_ComputerMErrors_Array));

QXPComputerMOperator::QXPComputerMOperator()
{
    typedef QXPComputerMOperator Op;
    // Static, so the table is built once for every instance. Each request runs with QXLOpVm::none,
    // and the table ends with an entry that has an empty name and a null method.
    static const QXLOpMethodEntry methods[] = {
        {"get_system", method<Op>(&Op::getSystemInfo), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"get_disk", method<Op>(&Op::getDiskInfo), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"get_network", method<Op>(&Op::getNetworkInfo), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"get_date", method<Op>(&Op::getDate), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"set_date", method<Op>(&Op::setDate), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"get_zones_info", method<Op>(&Op::getZonesInfo), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"reboot", method<Op>(&Op::reboot), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPComputerMOperator::~QXPComputerMOperator() = default;

void QXPComputerMOperator::init()
{
    QXL::QXLOperatorDemandPrototype::init();
    if (SDK.init() != 0)
        QXL_LOG("QXPBasicFunctionality")
            .put(QXL::LOG_ERROR, "Can't init QXPComputerMOperator: %s", QXL::getErrorMessage());
}

int QXPComputerMOperator::reconfigure()
{
    // Without a configuration the SDK wait times stay as they were; the base's result is returned
    // either way.
    if (const QXL::QXLConfigurationSP configuration = getConfiguration()) {
        QXL::QXLMessageIterator it(configuration.get());
        SDK.initWaitTimes(it);
    }
    return QXL::QXLOperatorDemandPrototype::reconfigure();
}

void QXPComputerMOperator::fail(QXL::QXLMessageIterator* out, int result)
{
    // A result missing from computermCodes gives code 0, which ComputerMErrors lists (its end
    // entry) with an empty text.
    const std::map<int, int>::const_iterator code = computermCodes.find(result);
    addError(out, ComputerMErrors, code == computermCodes.end() ? 0 : code->second, QXL::getErrorMessage());
}

void QXPComputerMOperator::getSystemInfo(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    // A nonzero result returns before addOk, so the reply holds only the error; every method below
    // follows the same order.
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    QXL::QXLSystemInfo info;
    const int result = local.getSystem(&info);
    if (result != 0)
        return fail(out, result);
    addOk(out);
    out->putObj(info, ID_SYSTEM);
}

void QXPComputerMOperator::getDiskInfo(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    std::vector<QXL::QXLDisk> disks;
    const int result = local.getDisk(&disks);
    if (result != 0)
        return fail(out, result);
    addOk(out);
    // The disk list, the date and the zone list go out through putObject with a writer for their
    // element id, while the system and network objects go through putObj.
    out->putObject(disks, QXL::QXLWriterData(disks, ID_DISK), 0);
}

void QXPComputerMOperator::getNetworkInfo(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    QXL::QXLNetwork network;
    const int result = local.getNetwork(&network);
    if (result != 0)
        return fail(out, result);
    addOk(out);
    out->putObj(network, ID_NETWORK);
}

void QXPComputerMOperator::getDate(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    QXL::QXLDate date;
    const int result = local.getDate(&date);
    if (result != 0)
        return fail(out, result);
    addOk(out);
    out->putObject(date, QXL::QXLWriterData(date, ID_DATE), 0);
}

void QXPComputerMOperator::setDate(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLDate date;
    // An unreadable date is refused with 400 from the general QXLErrors table before the host is
    // touched, so fail()'s tables are not used for it.
    if (in->getObj(date, ID_DATE) != 0)
        return addError(out, QXL::QXLErrors, 400, "invalid date");
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    const int result = local.setDate(date);
    if (result != 0)
        return fail(out, result);
    addOk(out);
}

void QXPComputerMOperator::getZonesInfo(QXL::QXLMessageIterator*, QXL::QXLMessageIterator* out)
{
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    std::vector<QXL::QXLTimeZone> zones;
    const int result = local.getZonesInfo(&zones);
    if (result != 0)
        return fail(out, result);
    addOk(out);
    out->putObject(zones, QXL::QXLWriterData(zones, ID_ZONE), 0);
}

void QXPComputerMOperator::reboot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    // checkChild returns 0 when the request holds the ID_FORCE child, so the child's presence asks
    // for a forced reboot.
    const bool force = in->checkChild(ID_FORCE) == 0;
    QXPComputerMLocal local{QXL::QXLAccessProviderSP()};
    const int result = local.reboot(force);
    if (result != 0)
        return fail(out, result);
    addOk(out);
}

// A namespace-scope object, so it is built while the library's static objects are initialised,
// before the agent calls initQXLPlugIn.
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPComputerMOperator =
    QXL::newOperatorFactory<QXPComputerMOperator, 10, 20, 4, true>("qxpcomputerm", kComputerMNamespace, 10);

}  // namespace QXP
