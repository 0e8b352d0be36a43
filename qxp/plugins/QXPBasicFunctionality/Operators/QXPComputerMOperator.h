// The computer operator "qxpcomputerm": the host's system, disks, network,
// date and time zones, setting the date and rebooting, answered by one
// QXPComputerMLocal made for each request (without an access provider).
#pragma once

#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>

#include <map>

namespace QXP {

// Local result -> reply code, and reply code -> text (the failed operation's
// text is the argument). Filled once, only read afterwards.
extern const std::map<int, int> computermCodes;
extern const std::map<int, const char*> ComputerMErrors;

class QXPComputerMOperator : public QXL::QXLOperatorDemandPrototype {
public:
    QXPComputerMOperator();
    ~QXPComputerMOperator() override;

    // The framework's start, then one count of the SDK; a failed start is
    // logged and the operator keeps answering.
    void init() override;
    // The SDK wait times from the operator's configuration, then the base's.
    int reconfigure() override;

private:
    void getSystemInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getDiskInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getNetworkInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getDate(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void setDate(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void getZonesInfo(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);
    void reboot(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out);

protected:
    // A failed local result: its reply code (0 when the table does not list
    // it, still marked as an error) with the local's text.
    void fail(QXL::QXLMessageIterator* out, int result);
};

// The factory of "qxpcomputerm", registered when the plug-in loads.
extern boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPComputerMOperator;

}  // namespace QXP
