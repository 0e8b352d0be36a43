// The periodic operator's monitors: the table of running monitors, their
// reporter timers in the operator's event loop, and the three commands that
// start, re-time and stop them. A monitor is added to and removed from the
// event loop under the table's lock, so that the table and the loop always
// agree, also when requests come from several threads at once.
#include <QXL/QXLPeriodicCommon.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <vector>

namespace QXL {

namespace {

const long DEFAULT_PERIOD = 60;
const long MAX_PERIOD = 86400;

const int ELEMENT_DATA = 1307;
const char* const ELEMENT_MONITOR = "monitor";
const char* const ELEMENT_PERIOD = "period";

// The monitor a request names: its environment id (1866) and its name.
// Answers 400 and returns false when the id is missing or unreadable
// (QXLOperatorFunctionalPrototype::readEid).
bool readKey(QXLOperatorFunctionalPrototype& op, QXLMessageIterator* request, QXLMessageIterator* reply,
             QXLEID& eid, std::string& name)
{
    if (!op.readEid(request, reply, eid))
        return false;
    name.clear();
    request->getValue(name, std::string(ELEMENT_MONITOR));
    return true;
}

// The period a request gives: 1 when it is present, 0 when absent, -1 (after
// answering 400) when it is not a whole number of seconds in range.
int readPeriod(QXLOperatorFunctionalPrototype& op, QXLMessageIterator* request, QXLMessageIterator* reply,
               long& period)
{
    if (request->checkChild(std::string(ELEMENT_PERIOD)) != 0)
        return 0;
    std::string text;
    int seconds = 0;
    if (request->getValue(text, std::string(ELEMENT_PERIOD)) != 0 || !strToInt(text, seconds) || seconds < 1 ||
        seconds > MAX_PERIOD) {
        op.addError(reply, QXLErrors, 400, "period is invalid");
        return -1;
    }
    period = seconds;
    return 1;
}

std::string monitorText(const std::string& name, const QXLEID& eid)
{
    return "No monitor named '" + shownText(name) + "' runs for the environment " + eid.toString();
}

}  // namespace

void QXLPeriodicCommonPrototype::init()
{
    std::lock_guard<std::mutex> guard(m_monitorsMutex);
    m_monitorsStarted = true;
}

void QXLPeriodicCommonPrototype::disconnect(QXLAccesserSP accesser)
{
    {
        std::lock_guard<std::mutex> guard(m_monitorsMutex);
        m_monitorsStarted = false;
        if (m_eventLoop) {
            for (const auto& monitor : m_monitors)
                m_eventLoop->delHandler(monitor.second);
        }
        m_monitors.clear();
        m_current.reset();
    }
    QXLOperatorPeriodicPrototype::disconnect(accesser);
}

QXLMonitorDataReporterSP QXLPeriodicCommonPrototype::findMonitor(const Key& key) const
{
    std::lock_guard<std::mutex> guard(m_monitorsMutex);
    auto it = m_monitors.find(key);
    return it == m_monitors.end() ? QXLMonitorDataReporterSP() : it->second;
}

size_t QXLPeriodicCommonPrototype::monitorCount() const
{
    std::lock_guard<std::mutex> guard(m_monitorsMutex);
    return m_monitors.size();
}

int QXLPeriodicCommonPrototype::startMonitor(const Key& key, QXLMessage* packet, long period, int)
{
    auto_destroy<QXLMessage> owned(packet);
    {
        std::lock_guard<std::mutex> guard(m_monitorsMutex);
        if (!m_monitorsStarted || !m_eventLoop) {
            setErrorMessage("The operator '%s' did not start its monitors", m_id.c_str());
            return -1;
        }
    }
    QXLMonitorDataReporterSP reporter = newMonitor();
    if (!reporter) {
        setErrorMessage("The operator '%s' could not make a monitor", m_id.c_str());
        return -1;
    }
    reporter->setPacket(owned.release());
    reporter->set(period, 0);

    std::lock_guard<std::mutex> guard(m_monitorsMutex);
    if (!m_monitorsStarted || !m_eventLoop) {
        setErrorMessage("The operator '%s' did not start its monitors", m_id.c_str());
        return -1;
    }
    QXLMonitorDataReporterSP& slot = m_monitors[key];
    if (slot)
        m_eventLoop->delHandler(slot);
    slot = reporter;
    m_current = reporter;
    m_eventLoop->addHandler(reporter);
    return 0;
}

int QXLPeriodicCommonPrototype::stopMonitor(const Key& key)
{
    std::lock_guard<std::mutex> guard(m_monitorsMutex);
    auto it = m_monitors.find(key);
    if (it == m_monitors.end())
        return -1;
    if (m_eventLoop)
        m_eventLoop->delHandler(it->second);
    if (m_current == it->second)
        m_current.reset();
    m_monitors.erase(it);
    return 0;
}

void QXLPeriodicCommonPrototype::start_monitor(QXLMessageIterator* request, QXLMessageIterator* reply)
{
    QXLEID eid;
    std::string name;
    if (!readKey(*this, request, reply, eid, name))
        return;
    long period = DEFAULT_PERIOD;
    if (readPeriod(*this, request, reply, period) < 0)
        return;

    QXLMessage* packet = QXLMessage::getFactory()->createNew();
    packet->init(0);
    packet->setFlags(packet->getFlags() | QXLMessage::FLAG_EVENT);
    packet->setSubscriptionName(m_id);
    {
        QXLMessageIterator it(packet);
        it.putObj(eid, ID_EID);
        it.putValue(name, std::string(ELEMENT_MONITOR));
        it.addChild(ELEMENT_DATA);
    }
    if (startMonitor(Key(name, QXLGUID(eid)), packet, period, 0) != 0) {
        addError(reply, QXLErrors, 1, getErrorMessage());
        return;
    }
    addOk(reply);
}

void QXLPeriodicCommonPrototype::set_period(QXLMessageIterator* request, QXLMessageIterator* reply)
{
    QXLEID eid;
    std::string name;
    if (!readKey(*this, request, reply, eid, name))
        return;
    long period = 0;
    const int given = readPeriod(*this, request, reply, period);
    if (given < 0)
        return;
    if (given == 0) {
        addError(reply, QXLErrors, 400, "period is absent");
        return;
    }
    std::lock_guard<std::mutex> guard(m_monitorsMutex);
    auto it = m_monitors.find(Key(name, QXLGUID(eid)));
    if (it == m_monitors.end()) {
        addError(reply, QXLErrors, 1, monitorText(name, eid).c_str());
        return;
    }
    // Out of the loop and back in, so that the loop waits for the new due time.
    if (m_eventLoop)
        m_eventLoop->delHandler(it->second);
    it->second->set(period, 0);
    if (m_eventLoop)
        m_eventLoop->addHandler(it->second);
    addOk(reply);
}

void QXLPeriodicCommonPrototype::stop_monitor(QXLMessageIterator* request, QXLMessageIterator* reply)
{
    QXLEID eid;
    std::string name;
    if (!readKey(*this, request, reply, eid, name))
        return;
    if (stopMonitor(Key(name, QXLGUID(eid))) != 0) {
        addError(reply, QXLErrors, 1, monitorText(name, eid).c_str());
        return;
    }
    addOk(reply);
}

QXLMonitorDataReporterPrototype::~QXLMonitorDataReporterPrototype()
{
    if (m_packet != nullptr)
        m_packet->destroy();
}

void QXLMonitorDataReporterPrototype::setPacket(QXLMessage* packet)
{
    if (m_packet != nullptr)
        m_packet->destroy();
    m_packet = packet;
}

}  // namespace QXL
