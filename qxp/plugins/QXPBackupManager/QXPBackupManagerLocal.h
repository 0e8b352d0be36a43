// libQXPBackupManagerLocal: the local halves of a backup and of a restore.
//
// A backup runs in three parties: the control drives the deserializer (the
// storage node) through "getSession", "getPort", "get_backup_type", the
// serializer (the VM's node) through "backup" and "get_metadata", and the
// deserializer again through "put_metadata" and "cleanup_old_backups". A
// restore: serializer (the storage node) "getSession", "getPort", then the
// deserializer (the VM's node) "restore". The VM's data moves between the two
// virtualisation servers; the stages carry the receiving server's session id
// and command port, the options and the backup's metadata.
//
// docs/backup-local.md has the rules (history decisions, obsolete backups,
// the one SDK count of the library, per-VM serialisation on the storage node).
#pragma once

#include "QXPBackupSerializers.h"
#include "QXPLocalJobProgressReporter.h"

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLHaul.h>
#include <QXL/QXLTransferTypes.h>

#include <memory>
#include <string>
#include <vector>

namespace QXP {

struct QXPServerBackup;

// The VM's node of a backup.
class QXPBackupSerializerLocalPrototype : public QXPBackupSerializerPrototype,
                                          public QXPLocalJobProgressReporter<QXPBackupSerializerLocalPrototype>,
                                          public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    explicit QXPBackupSerializerLocalPrototype(QXL::QXLAccessProviderSP access);
    ~QXPBackupSerializerLocalPrototype() override;
    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // Options of another kind than QXPBackupOptions come from the stage
    // operator of another plug-in set; empty options read as defaults.
    int backup(const QXPBackupOptions& options) override;
    int getMetadata(QXL::QXLInfo* info, QXL::QXLAnyData* data) override;

    // The parameters init() stored, or null when they are of another kind.
    QXL::QXLBackupSerializerParams* params();

private:
    // After a backup whose outcome could not be read: 0 with m_backupId set
    // when the storage server lists exactly one backup of `vm` that `before`
    // (its list read before, null when that could not be read) does not,
    // else 1 with a text saying that the backup may have been made.
    int findMadeBackup(const QXL::QXLEID& vm, const QXPBackupOptions& options,
                       const std::vector<QXPServerBackup>* before);

    std::string m_backupId;
};

class QXPBackupVmSlot;

// The storage node of a backup.
class QXPBackupDeserializerLocalPrototype : public QXPBackupDeserializerPrototype,
                                            public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    explicit QXPBackupDeserializerLocalPrototype(QXL::QXLAccessProviderSP access);
    ~QXPBackupDeserializerLocalPrototype() override;
    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // Stores the parameters, takes the VM's slot on this node (waiting at
    // most the slot wait), and collects the backups the new one makes
    // obsolete.
    int init(QXL::QXLConnectionInfoSP connection, QXL::QXLHaulParamsSP params) override;
    // Gives the VM's slot back (also done when the party is destroyed).
    int finish() override;

    int getSession(std::string* session) override;
    int getPort(int* port) override;
    int getBackupType(int* type) override;
    int putMetadata(const QXL::QXLInfo& info, const QXL::QXLAnyData& data) override;
    int cleanupOldBackups() override;

    QXL::QXLBackupDeserializerParams* params();
    // The names collected by init, in removal order.
    const std::vector<std::string>& obsoleteBackups() const { return m_obsolete; }

private:
    std::vector<std::string> m_obsolete;
    std::string m_newBackupName;  // "<vm>@<id>" of the backup put_metadata stored
    std::unique_ptr<QXPBackupVmSlot> m_slot;
};

// The storage node of a restore.
class QXPRestoreSerializerLocalPrototype : public QXPRestoreSerializerPrototype,
                                           public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    explicit QXPRestoreSerializerLocalPrototype(QXL::QXLAccessProviderSP access);
    ~QXPRestoreSerializerLocalPrototype() override;
    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }

    int getSession(std::string* session) override;
    int getPort(int* port) override;
};

// The VM's node of a restore.
class QXPRestoreDeserializerLocalPrototype
    : public QXPRestoreDeserializerPrototype,
      public QXPLocalJobProgressReporter<QXPRestoreDeserializerLocalPrototype>,
      public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    explicit QXPRestoreDeserializerLocalPrototype(QXL::QXLAccessProviderSP access);
    ~QXPRestoreDeserializerLocalPrototype() override;
    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }

    int restore(const QXPRestoreOptions& options) override;

    QXL::QXLRestoreDeserializerParams* params();
};

// Splits a backup id "<vm id>@<server backup id>" at its first "@": 0, or -1
// with the error text "Incorrect backupID: %s" when there is no "@" or the
// VM part is no GUID.
int splitBackupId(const std::string& backupId, QXL::QXLEID& vm, std::string& uuid);

// The one SDK count of this library: taken by the first stage that needs the
// SDK, kept until finiQXPBackupManagerLocal. Every stage and the backup helper
// bring the SDK up through it (never through QXPSDK::init directly), so no
// stage can unload the SDK under another. isLoaded()/init() fit the stage
// frame (beginStage).
class QXPBackupSdk {
public:
    static QXPBackupSdk& instance();
    // True when this library holds its count and the SDK is loaded.
    bool isLoaded() const;
    // Takes the count when not held yet: 0, or the SDK's failure.
    int init();
    // Gives the count back when held (fini only).
    void release();
};

// Per-VM serialisation of backups on the storage node: one slot per VM.
class QXPBackupVmSlot {
public:
    // Waits at most the slot wait for the VM's slot: held() tells.
    explicit QXPBackupVmSlot(const QXL::QXLEID& vm);
    ~QXPBackupVmSlot();
    bool held() const { return m_held; }

    enum { DEFAULT_WAIT_MS = 120000, MAX_WAIT_MS = 3600000 };
    // How long a second transfer of a VM waits for the first (milliseconds;
    // default DEFAULT_WAIT_MS, below the agent side's no-progress limit; 0: not
    // at all). Returns the previous value.
    static int setWait(int milliseconds);

private:
    QXL::QXLEID m_vm;
    bool m_held;
};

}  // namespace QXP

extern "C" {
int initQXPBackupManagerLocal();
int finiQXPBackupManagerLocal();
}
