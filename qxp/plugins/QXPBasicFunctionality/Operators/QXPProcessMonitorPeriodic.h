// The periodic process monitor "qxpproc_monitor": the process list of the
// host or of a VM, once on request ("get") or periodically through a monitor
// ("start_monitor", "set_period", "stop_monitor" of the framework's periodic
// operator). Each list comes from a QXPProcessMonitorLocal made for it.
//
// A report is the monitor's packet with the list as element 1380 inside an
// element named by the operator's id inside element 1307, posted with
// post(message, -1).
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLPeriodicCommon.h>

#include <map>
#include <mutex>
#include <string>

namespace QXP {

// The query of one process list: the environment (1866), a text (1240), a
// number (1377; -1 when the request has none) and a flag (1378 present).
struct QXPProcessData {
    QXL::QXLEID eid;
    std::string text;
    int number = -1;
    bool flag = false;
};

// The operator's error texts: 1901 "Error getting processes info.", 0 "".
extern const std::map<int, const char*> ProcErrors;

class QXPProcessMonitorPeriodic : public QXL::QXLPeriodicCommonPrototype {
public:
    QXPProcessMonitorPeriodic();
    ~QXPProcessMonitorPeriodic() override;

    // Starts the SDK (one count, kept for the life of the process), then the
    // framework's periodic machinery. When the SDK does not start, the failure
    // is logged and no monitor can be started; "get" still answers (1901).
    void init() override;
    // The operator's own timer does nothing.
    void timeoutEvent(long, unsigned int) override {}
    // A reporter with a copy of the query being started; called by the
    // framework's start_monitor while start_monitor below holds the query.
    QXL::QXLMonitorDataReporterSP newMonitor() override;
    // Reads the query, then starts the monitor through the framework.
    void start_monitor(QXL::QXLMessageIterator* request, QXL::QXLMessageIterator* reply) override;
    // "get": the process list at 1380, or 1901.
    void get(QXL::QXLMessageIterator* request, QXL::QXLMessageIterator* reply);

private:
    // The query of the start_monitor being served; held under m_queryMutex
    // from its reading until the framework's start_monitor has returned, so
    // that each monitor copies the query of its own request.
    QXPProcessData m_query;
    std::mutex m_queryMutex;
};

// The reporter of one process monitor: every tick lists the processes again
// and posts them; a tick whose listing fails posts nothing.
class QXPProcessMonitorDataReporter : public QXL::QXLMonitorDataReporterPrototype {
public:
    QXPProcessMonitorDataReporter(QXL::QXLPeriodicCommonPrototype* op, const QXPProcessData& query);
    ~QXPProcessMonitorDataReporter() override;

    void timeoutEvent(long now, unsigned int late) override;
    int init() override { return 0; }

    const QXPProcessData& query() const { return m_query; }

private:
    const QXPProcessData m_query;
};

// The factory of "qxpproc_monitor" (one request at a time; the operator starts
// when the plug-in loads), registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPProcessMonitorPeriodic;

}  // namespace QXP
