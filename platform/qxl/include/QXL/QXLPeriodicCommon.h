// The periodic operator with monitors: a client starts a monitor of one
// environment, and a reporter timer of the operator's event loop then sends
// the client a report at the monitor's period until the monitor is stopped.
//
// Commands the base answers (the operator enters them in its method table):
// - "start_monitor": element 1866 the environment id ("eid is absent"), the
//   element named "monitor" the monitor's name (optional, ""), the element
//   named "period" its period in seconds (optional, 60; 1 to 86400, else
//   "period is invalid"). A monitor runs per name and environment; starting
//   one under a name and environment that already run replaces it.
// - "set_period": 1866, "monitor", "period" (required, "period is absent"):
//   the running monitor's next report comes a period from now.
// - "stop_monitor": 1866, "monitor": the monitor sends no report after the
//   answer.
// Arguments missing or unreadable are answered with error 400, a monitor that
// does not run with error 1.
//
// A report starts as a copy of the monitor's packet: an event message
// (flag 0x20) with the operator's id as its subscription name, the monitor's
// environment id at 1866, its name at "monitor" and an empty element 1307 for
// the report's data. Reporters post it through the operator.
#pragma once

#include <QXL/QXLOperator.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace QXL {

class QXLMonitorDataReporterPrototype;
typedef boost::intrusive_ptr<QXLMonitorDataReporterPrototype> QXLMonitorDataReporterSP;

class QXLPeriodicCommonPrototype : public QXLOperatorPeriodicPrototype {
public:
    // A monitor's name and environment id.
    typedef std::pair<std::string, QXLGUID> Key;

    QXLPeriodicCommonPrototype() : QXLOperatorPeriodicPrototype(0, 0) {}

    // The framework's start of the periodic machinery: monitors can be started
    // from now on. Until it ran, "start_monitor" is answered with error 1.
    void init() override;
    // Stops every monitor (waiting for a report being made), then the base's
    // disconnect. No monitor starts afterwards.
    void disconnect(QXLAccesserSP accesser) override;

    // The reporter of a new monitor, made while "start_monitor" is served;
    // empty when none can be made.
    virtual QXLMonitorDataReporterSP newMonitor() = 0;

    void set_period(QXLMessageIterator* request, QXLMessageIterator* reply);
    virtual void start_monitor(QXLMessageIterator* request, QXLMessageIterator* reply);
    void stop_monitor(QXLMessageIterator* request, QXLMessageIterator* reply);

    // The reporter of the running monitor under key, or empty.
    QXLMonitorDataReporterSP findMonitor(const Key& key) const;
    size_t monitorCount() const;

protected:
    // Starts the monitor under key with the reporter newMonitor() makes, the
    // packet (taken over) and the period in seconds; a monitor running under
    // key is stopped first. 0, or -1 with the error text.
    virtual int startMonitor(const Key& key, QXLMessage* packet, long period, int flags);
    // 0 when the monitor under key ran and is stopped, -1 otherwise.
    virtual int stopMonitor(const Key& key);

    mutable std::mutex m_monitorsMutex;  // the table, the current reporter, the started flag
    std::map<Key, QXLMonitorDataReporterSP> m_monitors;
    QXLMonitorDataReporterSP m_current;  // the reporter started last
    bool m_monitorsStarted = false;
};

// The reporter of one monitor: a timer of the operator's event loop that
// makes and posts one report per tick.
class QXLMonitorDataReporterPrototype : public QXLTimeoutHandlerPrototype {
public:
    explicit QXLMonitorDataReporterPrototype(QXLPeriodicCommonPrototype* op)
        : QXLTimeoutHandlerPrototype(0, 0, 0, false), m_operator(op)
    {
    }
    ~QXLMonitorDataReporterPrototype() override;
    // 0 when the reporter can run.
    virtual int init() = 0;

    // The packet its reports start from (taken over; null: none).
    void setPacket(QXLMessage* packet);
    const QXLMessage* getPacket() const { return m_packet; }

protected:
    QXLMessage* m_packet = nullptr;          // owned
    QXLPeriodicCommonPrototype* m_operator;  // not owned; it stops the reporter before it goes
};

}  // namespace QXL
