// The two stages every receiving party of this library answers alike: the
// local server's session id (element 1962, Base64) and command port (1704).
// A session that is not connected, an empty id or a port that cannot be read
// end the stage with -1 and the reason, never with a value the sender could
// not use.
#pragma once

#include "QXPBackupManagerLocal.h"

#include <string>

namespace QXP {

int sessionStage(QXL::QXLHaulSerializerBaseLocalPrototype& party, std::string* session);
int portStage(QXL::QXLHaulSerializerBaseLocalPrototype& party, int* port);

}  // namespace QXP
