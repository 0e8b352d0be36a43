// The backup subscribers of an agent: whoever keeps a view of the backups of
// this node's environments. QXLBackupSubscriberAgent asks them to read the
// backups again ("refresh"), for instance when the virtualisation server
// reports a finished backup.
//
// The request: target "backup_subscriber", command "refresh", one element
// ID_TYPE (1) per environment type whose backups changed. The agent host
// serves it (docs/agent-host.md); its answer carries nothing.
#pragma once

#include <QXL/QXLRequestAgent.h>

#include <string>
#include <vector>

namespace QXL {

class QXLBackupSubscriberAgent : public QXLRequestModificatorAgent<QXLBackupSubscriberAgent> {
public:
    static const char* const target;          // "backup_subscriber"
    static const char* const refreshCommand;  // "refresh"
    enum { ID_TYPE = 1 };

    QXLBackupSubscriberAgent(const QXLEID& eid, QXLAccessProviderSP access)
        : QXLRequestModificatorAgent<QXLBackupSubscriberAgent>(eid, access)
    {
    }
    ~QXLBackupSubscriberAgent() override {}
    QXLBackupSubscriberAgent* getThis() override { return this; }

    // Sends the request for the environment types; 0 when it was answered
    // with success, else the answer's code or -1 with the error text.
    int refresh(const std::vector<std::string>& types);
};

// Reads the types of a refresh request; -1 when an element is not a text.
int readBackupRefreshTypes(const QXLMessageIterator& args, std::vector<std::string>& types);

}  // namespace QXL
