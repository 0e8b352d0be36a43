/*
 * Answers the process-list request of the host or of one VM. get picks the statistics source from
 * the id, reads its process records, turns each into a row through processRow and timeText, and
 * tallies per-state counters and a total. Every failure returns before the list is reset, so the
 * caller's list stays as it was.
 */
#include "QXPProcessMonitorLocal.h"

#include "QXPEnvMLocal.h"
#include "QXPStatistics.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLInstance.h>
#include <QXL/QXLValueTypes.h>

#include <cstdio>
#include <vector>

namespace QXP {

namespace {

// Counter of each process state (running, sleeping, ...); -1: none.
int stateCounter(TVL_PROCESS_STATE_TYPE state)
{
    // State 0 bumps slot 2, state 1 slot 0, state 2 slot 4, state 3 slot 1 and state 4 slot 5.
    // Slot 3 is never bumped here, and any other state bumps only the total.
    switch (state) {
    case 0:
        return 2;
    case 1:
        return 0;
    case 2:
        return 4;
    case 3:
        return 1;
    case 4:
        return 5;
    default:
        return -1;
    }
}

// Index of the total, one past the state slots 0 to 5. It is counted for every process, whatever
// its state.
const int kRowCount = 6;

bool isHost(const QXL::QXLEID& id)
{
    return id == QXL::QXLEID::EID_LOCAL || id == QXL::QXLEID::EID_INVALID ||
           id == QXL::QXLConfiguration::getLocalEID();
}

}  // namespace

QXPProcessMonitorLocal::QXPProcessMonitorLocal(QXL::QXLAccessProviderSP access)
    : QXL::QXLRequestModificatorLocal<QXPProcessMonitor>(access)
{
}

QXPProcessMonitorLocal::~QXPProcessMonitorLocal() {}

int QXPProcessMonitorLocal::start(const QXL::QXLEID&, int, const std::string, int, bool) { return -1; }

std::string QXPProcessMonitorLocal::timeText(long long milliseconds)
{
    char text[64];
    // Hours are not taken modulo 24; minutes and seconds are. For example, 3,723,000 ms gives 1 h,
    // 62 % 60 = 2 min and 3723 % 60 = 3 s, so "01:02:03".
    std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", static_cast<int>(milliseconds / 3600000),
                  static_cast<int>((milliseconds / 60000) % 60), static_cast<int>((milliseconds / 1000) % 60));
    return text;
}

QXL::QXLProcessInfo QXPProcessMonitorLocal::processRow(const QXPProcessStatistics& process)
{
    QXL::QXLProcessInfo row;
    row.pid = process.processId;
    row.columns["user"] = process.ownerUserName;
    // Integer division truncates: 1536 becomes "1".
    row.columns["rss"] = std::to_string(process.realMemoryUsage / 1024);
    row.columns["command"] = process.commandName;
    row.columns["%cpu"] = std::to_string(process.cpuUsage);
    row.columns["time"] = timeText(process.totalTime);
    return row;
}

int QXPProcessMonitorLocal::get(QXL::QXLProcessList* list, const QXL::QXLEID& id, const std::string, int, bool)
{
    QXPServer& server = QXPEnvMLocal::localServer();
    QXPStatisticsSP statistics;
    if (isHost(id)) {
        if (server.getStatistics(&statistics) != 0 || !statistics)
            return 1901;
    } else {
        // A VM whose lookup failed may well exist: the statistics failed.
        QXPVirtualMachineSP vm;
        if (const int code = server.lookUp(id, QXPServer::Kind::VM).answer(317, 1901, vm))
            return code;
        if (vm->getStatistics(&statistics) != 0 || !statistics)
            return 1901;
    }
    std::vector<QXPProcessStatistics> processes;
    if (statistics->getProcessStatistics(processes) != 0)
        return 1901;

    *list = QXL::QXLProcessList();
    for (const QXPProcessStatistics& process : processes) {
        list->processes.push_back(processRow(process));
        const int counter = stateCounter(process.state);
        if (counter >= 0)
            ++list->counters[counter];
        ++list->counters[kRowCount];
    }
    // With no process at all, the list gets one row with pid 1 and counts 1 in slot 0 and in the
    // total, so it is never empty. Its "pri" column is one processRow does not fill.
    if (list->counters[kRowCount] == 0) {
        list->counters[0] = 1;
        list->counters[kRowCount] = 1;
        QXL::QXLProcessInfo placeholder;
        placeholder.pid = 1;
        placeholder.columns = {{"user", "System"}, {"pri", "1"},    {"rss", "0"},
                               {"command", "FakeProcess"}, {"%cpu", "0"}, {"time", "00:00:00"}};
        list->processes.push_back(placeholder);
    }
    return 0;
}

}  // namespace QXP
