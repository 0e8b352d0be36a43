// The four parties of a backup and of a restore as the control sees them:
// the stage operations each role offers. Header-only, so that the backup
// control plug-in (which reaches the parties through agents) links none of
// the local parties' library.
//
// Backup: the deserializer (storage node) "getSession", "getPort",
// "get_backup_type"; the serializer (the VM's node) "backup",
// "get_metadata"; the deserializer "put_metadata", "cleanup_old_backups".
// Restore: the serializer (storage node) "getSession", "getPort"; the
// deserializer (the VM's node) "restore".
#pragma once

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLHaul.h>
#include <QXL/QXLTransferTypes.h>

#include <string>

namespace QXP {

class QXPBackupSerializerPrototype : public QXL::QXLHaulSerializerPrototype {
public:
    QXPBackupSerializerPrototype() {}
    ~QXPBackupSerializerPrototype() override {}

    virtual int backup(const QXPBackupOptions& options) = 0;
    virtual int getMetadata(QXL::QXLInfo* info, QXL::QXLAnyData* data) = 0;
};

class QXPBackupDeserializerPrototype : public QXL::QXLHaulDeserializerPrototype {
public:
    QXPBackupDeserializerPrototype() {}
    ~QXPBackupDeserializerPrototype() override {}

    virtual int getSession(std::string* session) = 0;
    virtual int getPort(int* port) = 0;
    virtual int getBackupType(int* type) = 0;
    virtual int putMetadata(const QXL::QXLInfo& info, const QXL::QXLAnyData& data) = 0;
    virtual int cleanupOldBackups() = 0;
};

class QXPRestoreSerializerPrototype : public QXL::QXLHaulSerializerPrototype {
public:
    QXPRestoreSerializerPrototype() {}
    ~QXPRestoreSerializerPrototype() override {}

    virtual int getSession(std::string* session) = 0;
    virtual int getPort(int* port) = 0;
};

class QXPRestoreDeserializerPrototype : public QXL::QXLHaulDeserializerPrototype {
public:
    QXPRestoreDeserializerPrototype() {}
    ~QXPRestoreDeserializerPrototype() override {}

    virtual int restore(const QXPRestoreOptions& options) = 0;
};

typedef boost::intrusive_ptr<QXPBackupSerializerPrototype> QXPBackupSerializerSP;
typedef boost::intrusive_ptr<QXPBackupDeserializerPrototype> QXPBackupDeserializerSP;
typedef boost::intrusive_ptr<QXPRestoreSerializerPrototype> QXPRestoreSerializerSP;
typedef boost::intrusive_ptr<QXPRestoreDeserializerPrototype> QXPRestoreDeserializerSP;

}  // namespace QXP
