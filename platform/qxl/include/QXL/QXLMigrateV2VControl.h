// The framework's control of a VM-to-VM migration: a haul control that is a
// local request on the access provider it was made on, with the two nodes of
// the migration and their access, and the connection step that finds a node
// from a connection information and logs in there (getServerAccess).
// A node's control derives from it and makes both parties as agents.
#pragma once

#include <QXL/QXLHaul.h>
#include <QXL/QXLRequestModificator.h>

namespace QXL {

class QXLMigrateV2VControl : public QXLHaulControl, public QXLRequestModificatorLocal<QXLHaulControl> {
public:
    explicit QXLMigrateV2VControl(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLHaulControl>(access) {}
    ~QXLMigrateV2VControl() override = default;

    QXLHaulControl* getThis() override { return this; }

    // The control's own access provider (QXLHaulControl::setAccess).
    using QXLHaulControl::setAccess;
    // The source of the migration is node, reached through access: the
    // driver that runs the control on the node holding the VM names that
    // node here, so the control makes its serializer there without a
    // connection step. An empty access leaves the source to the connection
    // step of the source connection information.
    void setAccess(const QXLEID& node, const QXLAccessProviderSP& access)
    {
        m_sourceNode = node;
        m_sourceAccess = access;
    }

    // Connects to the node connection describes (checkConnectionParams): its
    // address names this node or the one listed peer whose host it is, where
    // the connection's user logs in. 0 with node set to that node's id and
    // access to the access of that node (a QXLHaulNodeAccess with the login
    // token, on this control's access provider), so that agents made on it
    // send the token with their stages. Non-zero with the error text and
    // node and access unchanged: no connection information, an address of no
    // node or of more than one, a missing user name, a refused login, a node
    // that can't be reached. progress is the requester's handler; the
    // connection step reports nothing through it.
    int getServerAccess(QXLConnectionInfoSP& connection, QXLEID& node, QXLAccessProviderSP& access,
                        QXLRequestHandlerSP progress);

protected:
    // The nodes of the migration and their access, filled by getServerAccess
    // (empty until then).
    QXLEID m_sourceNode;
    QXLEID m_destinationNode;
    QXLAccessProviderSP m_sourceAccess;
    QXLAccessProviderSP m_destinationAccess;
};

}  // namespace QXL
