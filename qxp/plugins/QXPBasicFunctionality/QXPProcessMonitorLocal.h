// The local process monitor: the processes of the virtualisation host or of
// one VM, from the server's statistics, in the framework's process-list form.
#pragma once

#include <QXPFunctionality/QXPProcessMonitor.h>

#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLValueTypes.h>

#include <string>

namespace QXP {

struct QXPProcessStatistics;

class QXPProcessMonitorLocal : public QXL::QXLRequestModificatorLocal<QXPProcessMonitor>,
                               public virtual QXPProcessMonitor {
public:
    // The access provider may be empty.
    explicit QXPProcessMonitorLocal(QXL::QXLAccessProviderSP access);
    ~QXPProcessMonitorLocal() override;

    // Starting processes is not offered: -1 for every input.
    int start(const QXL::QXLEID& id, int flags, const std::string command, int timeout, bool wait) override;

    // The processes of the host (id EID_LOCAL, EID_INVALID or the node's own
    // id) or of the VM with that id; filter, flags and all are ignored. 0; 317
    // when the VM is not found, 1901 when the statistics cannot be read, and
    // then the list keeps what it held. A host or VM that reports no process
    // gets one placeholder row.
    int get(QXL::QXLProcessList* list, const QXL::QXLEID& id, const std::string filter, int flags,
            bool all) override;

    // The row of one process record, its five columns filled.
    static QXL::QXLProcessInfo processRow(const QXPProcessStatistics& process);
    // A total time in milliseconds as "hh:mm:ss"; the hours do not wrap.
    static std::string timeText(long long milliseconds);
};

}  // namespace QXP
