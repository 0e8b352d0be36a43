// The process monitor interface: processes of a VM's guest system.
#pragma once

#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLRequestModificator.h>

#include <string>

namespace QXL {
class QXLProcessList;
}

namespace QXP {

class QXPProcessMonitorBase : public QXL::QXLFunctional {
public:
    ~QXPProcessMonitorBase() override = default;

    // Starts a process in the guest of the VM.
    virtual int start(const QXL::QXLEID& id, int flags, const std::string command, int timeout, bool wait) = 0;
    // Lists the guest's processes.
    virtual int get(QXL::QXLProcessList* list, const QXL::QXLEID& id, const std::string filter, int flags,
                    bool all) = 0;
};

class QXPProcessMonitor : public virtual QXL::QXLRequestModificator<QXPProcessMonitor>,
                          public virtual QXPProcessMonitorBase {
public:
    QXPProcessMonitor* getThis() override { return this; }
};

}  // namespace QXP
