// The local computer manager of the plug-in set: the host description comes
// from the virtualisation server; disks, network, date, time zones and reboot
// stay the framework's own.
#pragma once

#include "QXPLocalJobProgressReporter.h"

#include <QXPFunctionality/QXPComputerM.h>

#include <QXL/QXLComputerMLocal.h>

namespace QXP {

class QXPComputerMLocal : public QXL::QXLComputerMLocal,
                          public virtual QXPComputerM,
                          public QXPLocalJobProgressReporter<QXPComputerMLocal> {
public:
    explicit QXPComputerMLocal(QXL::QXLAccessProviderSP access);
    ~QXPComputerMLocal() override;

    // The host as the server's configuration describes it: architecture, CPU
    // speed, count and model, memory size and the OS type, name and version.
    // 0; -4 when the configuration or a CPU figure cannot be read, -3 the
    // memory size, -7 the OS; the error text is the server's. Fields written
    // before a failure keep their values: a failed description is not usable.
    int getSystem(QXL::QXLSystemInfo* info) override;
};

}  // namespace QXP
