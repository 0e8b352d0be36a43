// The plug-in set's computer manager interface: the framework's, unchanged.
#pragma once

#include <QXL/QXLComputerMLocal.h>

namespace QXP {

class QXPComputerM : public virtual QXL::QXLComputerM {
public:
    ~QXPComputerM() override = default;
};

typedef boost::shared_ptr<QXPComputerM> QXPComputerMSP;

}  // namespace QXP
