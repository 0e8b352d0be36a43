// The network manager: the framework's interface for the host's network
// devices (list, add, change, delete), and the filter rule its lists use.
#pragma once

#include <QXL/QXLFunctional.h>
#include <QXL/QXLNetDevice.h>
#include <QXL/QXLRequestModificator.h>

#include <boost/shared_ptr.hpp>

namespace QXL {

class QXLNetworkMBase : public QXLFunctional {
public:
    virtual int add(boost::shared_ptr<QXLNetDevice>* device) = 0;
    virtual int list(QXLNetDeviceList* out, const QXLNetDeviceList& filter) = 0;
    virtual int set(const QXLNetDevice& device) = 0;
    virtual int del(const QXLNetDevice& device) = 0;
};

class QXLNetworkM : public virtual QXLRequestModificator<QXLNetworkM>, public virtual QXLNetworkMBase {
public:
    QXLNetworkM* getThis() override { return this; }
};

typedef boost::shared_ptr<QXLNetworkM> QXLNetworkMSP;

// Whether record matches one filter element. A filter element selects by what
// it says and leaves the rest open:
// - its class: a plain QXLNetDevice matches every class; a QXLNetNIC or a
//   QXLNetBridge matches records of that class or of a class derived from it;
//   any other class matches records of exactly that class;
// - its system name and network id, when not empty: equal texts;
// - its state, when not 0: the same state;
// - a QXLNetNIC's MAC address, when not empty: equal, whatever the case.
bool checkFilter(const QXLNetDevice& record, const QXLNetDevice& filter);

}  // namespace QXL
