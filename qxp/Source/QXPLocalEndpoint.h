// What another node's server needs to send this server data: the id of a
// session on this server (the sender presents it as its credential) and this
// server's command port. The local stages of the transfers answer these two.
#pragma once

#include <string>

namespace QXP {

class QXPServer;

// 0 with the session's id in *id. -1, with the not-logged-in text as the
// error text and *id emptied, when the session is not connected or has no id
// (an id kept from a session that was since released is no credential).
int localSessionId(const QXPServer& server, std::string* id);

// 0 with the server's command port in *port. -1, with *port set to -1 and
// the server's text as the error text, when the port cannot be read.
int localCommandPort(const QXPServer& server, int* port);

// The text logged in place of a session id (a credential to this server).
std::string maskedSessionId(const std::string& id);

}  // namespace QXP
