/*
 * Each getter checks its output pointer first, then reads from the server, and every -1 path
 * leaves an error text. The port check also rejects values outside 1 to 65535. The mask hides any
 * non-empty id behind one fixed text of eight asterisks.
 */
#include "QXPLocalEndpoint.h"

#include "QXPServer.h"

#include <QXL/QXLError.h>

namespace QXP {

int localSessionId(const QXPServer& server, std::string* id)
{
    if (id == nullptr) {
        QXL::setErrorMessage("No place for the session id");
        return -1;
    }
    id->clear();
    const std::string current = server.getSessionUuid();
    if (current.empty() || !server.connectedLocal()) {
        QXL::setErrorMessage("%s", QXPServer::kNotLoggedIn);
        return -1;
    }
    *id = current;
    return 0;
}

int localCommandPort(const QXPServer& server, int* port)
{
    if (port == nullptr) {
        QXL::setErrorMessage("No place for the command port");
        return -1;
    }
    int read = -1;
    // The error text is cleared first so that, after a failed read, an empty text shows that
    // getCmdPort set none, and only then is the generic text with the read value written.
    QXL::clearErrorMessage();
    // A port that reads fine but lies outside 1..65535, such as 0 or 70000, fails like a failed
    // read.
    if (server.getCmdPort(&read) < 0 || read <= 0 || read > 65535) {
        if (std::string(QXL::getErrorMessage()).empty())
            QXL::setErrorMessage("Talvane Server answered no usable command port (%d)", read);
        *port = -1;
        return -1;
    }
    *port = read;
    return 0;
}

// An empty id stays empty, so a log line tells a missing id apart from a hidden one.
std::string maskedSessionId(const std::string& id) { return id.empty() ? std::string() : std::string("********"); }

}  // namespace QXP
