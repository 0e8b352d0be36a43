/*
 * Turns connection parameters into a destination node and an access provider built from that
 * node's login token.
 */
#include <QXL/QXLMigrateV2VControl.h>

#include <QXL/QXLHaulAgent.h>

namespace QXL {

int QXLMigrateV2VControl::getServerAccess(QXLConnectionInfoSP& connection, QXLEID& node, QXLAccessProviderSP& access,
                                          QXLRequestHandlerSP)
{
    QXLEID found;
    const int result = checkConnectionParams(connection, found);
    if (result < 0)
        return -1;
    // Without its own access, this control requests as the local access.
    const QXLAccessProviderSP requester = getAccess() ? getAccess() : QXLRequestLocal::access();
    node = found;
    access = QXLAccessProviderSP(new QXLHaulNodeAccess(found, getLoginToken(found), requester));
    return 0;
}

}  // namespace QXL
