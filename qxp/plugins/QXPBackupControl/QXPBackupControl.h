// The controls of a backup and of a restore, run by the agent that received
// the request, and the four agent parties through which a control talks to a
// party on a node: each stage is one request to the stage operator of the
// party's role on that node ("qxp_backup_serializer",
// "qxp_backup_deserializer", "qxp_restore_serializer",
// "qxp_restore_deserializer").
//
// A party whose connection information is absent is local (the transfer
// kit's local party under "talvane", on this node); otherwise it is an agent:
// - the node that holds the VM (backup source, restore destination) is named
//   by its node id written as the address;
// - the storage node (backup destination, restore source) goes through the
//   connection step (checkConnectionParams): an address of this node or of
//   the one listed peer it names, logged into as the connection's user.
// Either both connection informations are given or neither.
//
// A backup (process): the storage node answers its server's session id,
// command port and the coming backup's kind; the VM's node has its server
// push the backup there; the VM's node's metadata go to the storage node,
// which then removes the backups the new one made obsolete. A restore: the
// storage node answers session id and port, the VM's node pulls the backup.
#pragma once

#include "QXPBackupSerializers.h"

#include <QXL/QXLBackupControl.h>
#include <QXL/QXLHaulAgent.h>

#include <string>

namespace QXP {

// The component the backup control plug-in logs under.
constexpr char kBackupControlComponent[] = "QXPBackupControl";

// The key of the plug-in set's factories in the transfer kit, and the second
// key of the restore control.
extern const char* const QXPBackupControlKey;       // "talvane"
extern const char* const QXPBackupControlLinuxKey;  // "talvaneLinux"

class QXPBackupControl : public QXL::BackupControl::Base {
public:
    explicit QXPBackupControl(QXL::QXLAccessProviderSP access);
    ~QXPBackupControl() override;

    // 0, or -1 with the error text (the failing stage's log text and its
    // reason); a control without its parties, its parameters or their
    // options fails the same way before any stage.
    int process() override;
    // The VM's node; empty (with the reason as error text) when the source
    // address is no node id or only one connection information is given.
    QXL::QXLHaulSerializerSP createSerializer() override;
    // The storage node; empty when its connection step fails.
    QXL::QXLHaulDeserializerSP createDeserializer() override;

    QXL::QXLHaulControl* getThis() override { return this; }
};

class QXPRestoreControl : public QXL::BackupControl::Base {
public:
    explicit QXPRestoreControl(QXL::QXLAccessProviderSP access);
    ~QXPRestoreControl() override;

    int process() override;
    // The storage node; empty when only one connection information is given
    // or its connection step fails.
    QXL::QXLHaulSerializerSP createSerializer() override;
    // The VM's node; empty when the destination address is no node id.
    QXL::QXLHaulDeserializerSP createDeserializer() override;

    QXL::QXLHaulControl* getThis() override { return this; }
};

class QXPBackupSerializerAgent : public QXPBackupSerializerPrototype,
                                 public QXL::QXLHaulSerializerBaseAgentPrototype {
public:
    static const char* const TARGET;  // "qxp_backup_serializer"

    QXPBackupSerializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPBackupSerializerAgent() override;

    // "backup" with the options in 1260.
    int backup(const QXPBackupOptions& options) override;
    // "get_metadata": the information item from 1134, the data item from 1307.
    int getMetadata(QXL::QXLInfo* info, QXL::QXLAnyData* data) override;
    // QXLBackupSerializerParams only (-1 otherwise: the stage is not sent).
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override;
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

class QXPBackupDeserializerAgent : public QXPBackupDeserializerPrototype,
                                   public QXL::QXLHaulSerializerBaseAgentPrototype {
public:
    static const char* const TARGET;  // "qxp_backup_deserializer"

    QXPBackupDeserializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPBackupDeserializerAgent() override;

    int getSession(std::string* session) override;  // "getSession": 1962, Base64
    int getPort(int* port) override;                 // "getPort": 1704
    int getBackupType(int* type) override;           // "get_backup_type": 1007
    // "put_metadata" with the information item in 1134 and the data in 1307.
    int putMetadata(const QXL::QXLInfo& info, const QXL::QXLAnyData& data) override;
    int cleanupOldBackups() override;  // "cleanup_old_backups"
    // QXLBackupDeserializerParams only.
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override;
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

class QXPRestoreSerializerAgent : public QXPRestoreSerializerPrototype,
                                  public QXL::QXLHaulSerializerBaseAgentPrototype {
public:
    static const char* const TARGET;  // "qxp_restore_serializer"

    QXPRestoreSerializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPRestoreSerializerAgent() override;

    int getSession(std::string* session) override;  // "getSession": 1962, Base64
    int getPort(int* port) override;                 // "getPort": 1704
    // QXLRestoreSerializerParams only.
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override;
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

class QXPRestoreDeserializerAgent : public QXPRestoreDeserializerPrototype,
                                    public QXL::QXLHaulSerializerBaseAgentPrototype {
public:
    static const char* const TARGET;  // "qxp_restore_deserializer"

    QXPRestoreDeserializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPRestoreDeserializerAgent() override;

    // "restore" with the options in 1260.
    int restore(const QXPRestoreOptions& options) override;
    // QXLRestoreDeserializerParams only.
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override;
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

}  // namespace QXP
