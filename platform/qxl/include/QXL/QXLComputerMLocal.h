// The computer manager: the framework's interface for questions about the host
// (system, disks, network, date and time zones, reboot) and its local
// implementation on the machine the agent runs on.
//
// Results: 0 success; -2 partitions, -3 memory, -4 CPU, -5 network interfaces,
// -7 operating system could not be read; -33 the date could not be set, -34 read;
// -35 the time zones could not be read. The error text says why.
#pragma once

#include <QXL/QXLFunctional.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLValueTypes.h>

#include <set>
#include <string>
#include <vector>

namespace QXL {

class QXLComputerMBase : public QXLFunctional {
public:
    virtual int getDisk(std::vector<QXLDisk>* disks) = 0;
    virtual int getSystem(QXLSystemInfo* info) = 0;
    virtual int getNetwork(QXLNetwork* network) = 0;
    virtual int getDate(QXLDate* date) = 0;
    virtual int getZonesInfo(std::vector<QXLTimeZone>* zones) = 0;
    virtual int setDate(const QXLDate& date) = 0;
    virtual int reboot(bool force) = 0;
};

class QXLComputerM : public virtual QXLRequestModificator<QXLComputerM>, public virtual QXLComputerMBase {
public:
    QXLComputerM* getThis() override { return this; }
};

typedef boost::shared_ptr<QXLComputerM> QXLComputerMSP;

// The host's own answers. Setting the date and rebooting are simulated: the
// agent does not own the host clock or its power; a set date shifts the dates
// this process reports, a reboot is recorded and logged.
class QXLComputerMLocal : public QXLRequestModificatorLocal<QXLComputerM>, public virtual QXLComputerM {
public:
    explicit QXLComputerMLocal(QXLAccessProviderSP access);

    int getDisk(std::vector<QXLDisk>* disks) override;
    int getSystem(QXLSystemInfo* info) override;
    int getNetwork(QXLNetwork* network) override;
    int getDate(QXLDate* date) override;
    int getZonesInfo(std::vector<QXLTimeZone>* zones) override;
    int setDate(const QXLDate& date) override;
    int reboot(bool force) override;

    // How many reboots this process was asked for.
    static int rebootRequests();

protected:
    QXLOptionalProperty<std::set<std::string>> m_services;
};

}  // namespace QXL
