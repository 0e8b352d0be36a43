// The process monitor operator: reads the query of "get" and "start_monitor"
// (an environment id is required; a number that does not read as one is
// refused), lists the processes through a local made per list, and answers
// every listing failure with 1901. Monitors run in the framework's periodic
// operator; their reporters post one report per tick.
#include "QXPProcessMonitorPeriodic.h"

#include "QXPProcessMonitorLocal.h"
#include "QXPSDK.h"
#include "QXPValueCheck.h"

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLValueTypes.h>

namespace QXP {

namespace {

const int ELEMENT_TEXT = 1240;
const int ELEMENT_NUMBER = 1377;
const int ELEMENT_FLAG = 1378;
const int ELEMENT_PROCESSES = 1380;
const int ELEMENT_DATA = 1307;

const int ERROR_PROCESSES = 1901;

// Reads the query of a "get" or "start_monitor" request. Answers 400 and
// returns false when the environment id is missing or the number does not
// read as one.
bool readQuery(QXPProcessMonitorPeriodic& op, QXL::QXLMessageIterator* request, QXL::QXLMessageIterator* reply,
               QXPProcessData& query)
{
    if (!op.readEid(request, reply, query.eid))
        return false;
    query.text.clear();
    if (request->checkChild(ELEMENT_TEXT) == 0)
        request->getValue(query.text, ELEMENT_TEXT);
    query.number = -1;
    if (request->checkChild(ELEMENT_NUMBER) == 0 && request->getValue(query.number, ELEMENT_NUMBER) != 0) {
        op.addError(reply, QXL::QXLErrors, 400, "number is invalid");
        return false;
    }
    query.flag = request->checkChild(ELEMENT_FLAG) == 0;
    return true;
}

// The processes the query asks for: 0, or the local's error code.
int listProcesses(const QXPProcessData& query, QXL::QXLProcessList& list)
{
    QXPProcessMonitorLocal local{QXL::QXLAccessProviderSP()};
    return local.get(&list, query.eid, query.text, query.number, query.flag);
}

}  // namespace

const std::map<int, const char*> ProcErrors = {
    {1901, "Error getting processes info."},
    {0, ""},
};

QXPProcessMonitorPeriodic::QXPProcessMonitorPeriodic()
{
    static const QXLOpMethodEntry rows[] = {
        {"set_period", method(&QXL::QXLPeriodicCommonPrototype::set_period), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"start_monitor", method(&QXPProcessMonitorPeriodic::start_monitor), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"stop_monitor", method(&QXL::QXLPeriodicCommonPrototype::stop_monitor), 0, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"get", method(&QXPProcessMonitorPeriodic::get), 100, nullptr, {{}, {}, {QXL::QXLOpVm::none}}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(rows);
}

QXPProcessMonitorPeriodic::~QXPProcessMonitorPeriodic() {}

void QXPProcessMonitorPeriodic::init()
{
    if (SDK.init() != 0) {
        QXL_LOG("QXPBasicFunctionality")
            .put(QXL::LOG_ERROR, "Can't init QXPProcessMonitorPeriodic: %s", QXL::getErrorMessage());
        return;
    }
    if (m_eventLoop)
        m_eventLoop->delHandler(QXL::QXLTimeoutHandlerSP(this));
    QXL::QXLPeriodicCommonPrototype::init();
}

QXL::QXLMonitorDataReporterSP QXPProcessMonitorPeriodic::newMonitor()
{
    QXL::QXLMonitorDataReporterSP reporter(new QXPProcessMonitorDataReporter(this, m_query));
    if (reporter->init() != 0)
        return QXL::QXLMonitorDataReporterSP();
    return reporter;
}

void QXPProcessMonitorPeriodic::start_monitor(QXL::QXLMessageIterator* request, QXL::QXLMessageIterator* reply)
{
    QXPProcessData query;
    if (!readQuery(*this, request, reply, query))
        return;
    // The monitor's name and its query are kept (and copied into every
    // report) for the monitor's life: both are bounded.
    std::string name;
    request->getValue(name, std::string("monitor"));
    for (const auto& [field, value] : {std::make_pair("monitor", &name), std::make_pair("text", &query.text)}) {
        if (value->size() > kMaxStoredName) {
            const std::string why =
                std::string(field) + " is invalid: longer than " + std::to_string(kMaxStoredName) + " bytes";
            addError(reply, QXL::QXLErrors, 400, why.c_str());
            return;
        }
    }
    // A monitor starts only for what get would list: a VM that does not
    // exist answers as get does, and no monitor is started.
    QXL::QXLProcessList list;
    if (listProcesses(query, list) != 0) {
        addError(reply, ProcErrors, ERROR_PROCESSES, QXL::getErrorMessage());
        return;
    }
    std::lock_guard<std::mutex> guard(m_queryMutex);
    m_query = query;
    QXL::QXLPeriodicCommonPrototype::start_monitor(request, reply);
}

void QXPProcessMonitorPeriodic::get(QXL::QXLMessageIterator* request, QXL::QXLMessageIterator* reply)
{
    QXPProcessData query;
    if (!readQuery(*this, request, reply, query))
        return;
    QXL::QXLProcessList list;
    if (listProcesses(query, list) != 0) {
        addError(reply, ProcErrors, ERROR_PROCESSES, QXL::getErrorMessage());
        return;
    }
    reply->putObj(list, ELEMENT_PROCESSES);
}

QXPProcessMonitorDataReporter::QXPProcessMonitorDataReporter(QXL::QXLPeriodicCommonPrototype* op,
                                                             const QXPProcessData& query)
    : QXL::QXLMonitorDataReporterPrototype(op), m_query(query)
{
}

QXPProcessMonitorDataReporter::~QXPProcessMonitorDataReporter() {}

void QXPProcessMonitorDataReporter::timeoutEvent(long, unsigned int)
{
    QXL::QXLProcessList list;
    if (listProcesses(m_query, list) != 0 || m_packet == nullptr)
        return;
    QXL::QXLMessage* report = m_packet->copy(0);
    {
        QXL::QXLMessageIterator it(report);
        if (it.enterChild(ELEMENT_DATA) != 0)
            it.addChild(ELEMENT_DATA);
        it.addChild(m_operator->getID());
        it.putObj(list, ELEMENT_PROCESSES);
    }
    m_operator->post(report, -1);
}

boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPProcessMonitorPeriodic =
    QXL::newOperatorFactory<QXPProcessMonitorPeriodic, 1, 1, 1, true>(
        "qxpproc_monitor", "http://qxp.localdomain/webservices/qxp/4.0.0/qxpprocmonitor", 10);

}  // namespace QXP
