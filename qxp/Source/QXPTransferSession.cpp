/*
 * Supplies a sending server with the local session id and command port, and refuses to give either
 * one when it cannot be used.
 */
#include "QXPTransferSession.h"

#include "QXPServer.h"

#include <QXL/QXLError.h>

namespace QXP {

int transferSessionId(const QXPServer& server, std::string& id)
{
    const std::string current = server.getSessionUuid();
    // Any one of the three conditions refuses the id, and id keeps its previous value.
    if (!server.loggedIn() || !server.connected() || current.empty()) {
        QXL::setErrorMessage("The local Talvane Server session is not connected");
        return -1;
    }
    id = current;
    return 0;
}

int transferCmdPort(const QXPServer& server, int& port)
{
    int read = 0;
    if (server.getCmdPort(&read) < 0)
        return -1;
    // Zero, negative values and values above 65535 are not valid TCP ports.
    if (read <= 0 || read > 65535) {
        QXL::setErrorMessage("Talvane Server has no listening port (%d)", read);
        return -1;
    }
    port = read;
    return 0;
}

// Every non-empty id gives the same fixed text, so a log shows neither the id nor its length; an
// empty id stays empty.
std::string maskedSessionId(const std::string& id) { return id.empty() ? std::string() : std::string("********"); }

}  // namespace QXP
