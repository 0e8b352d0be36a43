// What a receiving node's transfer stage hands to the sending server: the
// session id of the local server session and the server's command port. Both
// refuse to answer what the sender could not use: a session that is not
// connected or has no id, a port query that failed or gave no port.
#pragma once

#include <string>

namespace QXP {

class QXPServer;

// The session id of server: 0, or -1 with the error text when the session is
// not connected or its id is empty.
int transferSessionId(const QXPServer& server, std::string& id);
// The command port of server: 0, or -1 with the error text (the server's when
// the query failed) when it cannot be read or is not in 1..65535; port is
// left as it was then.
int transferCmdPort(const QXPServer& server, int& port);

// The text logged in place of a session id.
std::string maskedSessionId(const std::string& id);

}  // namespace QXP
