#include <QXL/QXLFunctional.h>

namespace QXL {

// The one framework kit of the process.
template class QXLFunctionality<QXLLibFunctionality>;

}  // namespace QXL
