// The plug-in set's device manager interface: the framework's, plus the
// creation of a standalone VM device record with the host's defaults.
#pragma once

#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLDevM.h>

#include <boost/shared_ptr.hpp>

namespace QXP {

class QXPDevM : public virtual QXL::QXLDevM {
public:
    ~QXPDevM() override = default;

    // Completes device (a record of a known kind) with the defaults the
    // virtualisation server gives a new device of that kind.
    virtual int createVMDevice(boost::shared_ptr<QXPVMDevice> device) = 0;
};

typedef boost::shared_ptr<QXPDevM> QXPDevMSP;

}  // namespace QXP
