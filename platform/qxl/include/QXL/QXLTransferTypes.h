// The framework's connection and transfer records: how a node is reached
// (QXLConnectivityInfo, QXLConnectionInfo, QXLAuthName's carriage), where a
// backup is kept (QXLDSLocation), the options of a backup or restore with their
// operation settings, the backup record, and the parameters of the four backup
// and restore parties.
//
// Each has a Writer and a Reader; inside a record's element its members are
// child elements numbered from 1 in member order (an optional member that was
// not given is absent; a record member is a child element of its own). What one
// node writes, the other reads back into the same members. Passwords travel
// Base64-coded and are never logged or shown.
#pragma once

#include <QXL/QXLAuthTypes.h>
#include <QXL/QXLHaul.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLValueTypes.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace QXL {

namespace Internal {
// An optional text: absent when not given.
int putOptionalText(QXLMessageIterator& it, const QXLOptionalProperty<std::string>& value, int id);
int getOptionalText(const QXLMessageIterator& it, QXLOptionalProperty<std::string>& value, int id);
// An information item with its sub-items (at most 16 levels deep).
int putInfo(QXLMessageIterator& it, const QXLInfo& info, int id);
int getInfo(const QXLMessageIterator& it, QXLInfo& info, int id);
}  // namespace Internal

// An information item as one element of namespace id 292, type id 161:
// 1 name, 2 value, 3 flag, 4 one per sub-item (at most 16 levels deep).
struct QXLInfo::Writer : QXLWriterBaseT<QXLInfo::Writer> {
    static int getNSID() { return 292; }
    static int getTypeID() { return 161; }
    int operator()(QXLMessageIterator& it, const QXLInfo& v) const;
};
struct QXLInfo::Reader {
    int operator()(const QXLMessageIterator& it, QXLInfo& v) const;
};

// Data that travels beside an information item (the metadata of a backup): a
// text the parties carry unchanged. Element 1307 in the backup stages.
class QXLAnyData {
public:
    std::string text;

    // 1 the text.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLAnyData& v) const { return it.putValue(v.text, 1); }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLAnyData& v) const
        {
            std::string text;
            if (it.checkChild(1) == 0 && it.getValue(text, 1) != 0)
                return -1;
            v.text = text;
            return 0;
        }
    };
};

// QXLAuthName (QXLAuthTypes.h) in a message: 1 name, 2 domain (both optional
// texts), 3 realm.
struct QXLAuthNameWriter : QXLWriterBaseT<QXLAuthNameWriter> {
    int operator()(QXLMessageIterator& it, const QXLAuthName& v) const;
};
struct QXLAuthNameReader {
    int operator()(const QXLMessageIterator& it, QXLAuthName& v) const;
};
template <>
struct QXLDefaultWriter<QXLAuthName> {
    typedef QXLAuthNameWriter type;
};
template <>
struct QXLDefaultReader<QXLAuthName> {
    typedef QXLAuthNameReader type;
};

// How a node is reached: a name, its address (for an agent node, its node id
// as text) and a port.
class QXLConnectivityInfo {
public:
    virtual ~QXLConnectivityInfo() = default;

    std::string name;
    std::string address;
    int32_t port = 0;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLConnectivityInfo& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLConnectivityInfo& v) const;
    };
};

// A node with the credentials to log in there. The password travels
// Base64-coded (member 5) and is never logged or shown.
class QXLConnectionInfo : public QXLConnectivityInfo {
public:
    QXLAuthName credentials;
    std::string password;

    // Members 1-3 as QXLConnectivityInfo, 4 credentials, 5 password.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLConnectionInfo& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLConnectionInfo& v) const;
    };
};

// Where backups are kept: a kind of location, its path, and the credentials
// and password to reach it (the password travels Base64-coded).
class QXLDSLocation {
public:
    int32_t type = 0;
    std::string path;
    QXLAuthName credentials;
    std::string password;

    friend bool operator==(const QXLDSLocation& a, const QXLDSLocation& b);

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLDSLocation& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLDSLocation& v) const;
    };
};

// Files left out of a backup and two flags of the framework's (not read by
// this system).
class QXLExcludeList {
public:
    std::vector<std::string> items;
    bool flag1 = false;
    bool flag2 = false;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLExcludeList& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLExcludeList& v) const;
    };
};

// How a backup is made: where the storage node is reached, the two chain
// limits (the longest incremental chain, the oldest chain in days), how many
// chains to keep, a number of the framework's, and the backup kind (0 full,
// 1 incremental, 2 the third kind). Each optional value knows whether it was
// given.
class QXLBackupOperationStuff {
public:
    QXLOptionalProperty<QXLConnectionInfo> connection;
    QXLOptionalProperty<int> maxChainLength;
    QXLOptionalProperty<int> maxChainAge;
    QXLOptionalProperty<int> keepCount;
    QXLOptionalProperty<int> reserved;
    QXLOptionalProperty<int> backupType;

    // True when a chain of `length` backups (the full one and its incremental
    // ones) is longer than the chain-length limit; false when no limit was given.
    bool longChain(int length) const;
    // True when a chain whose full backup was made at `time` (seconds since the
    // epoch) is older than the age limit in days; false when no limit was
    // given. A limit below 0 counts as 0.
    bool oldChain(long time) const;
    // The clock of oldChain (std::time by default; null restores it); for tests.
    static void setClock(long (*clock)());

    // Members 1-6 in the order above; a value not given is absent.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLBackupOperationStuff& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLBackupOperationStuff& v) const;
    };
};

// The most bytes of a backup's description (the options' member 4) a request
// may give; the host stores it with the backup.
constexpr size_t kMaxBackupDescription = 4096;

// The options of a backup as the request gives them.
class QXLBackupOptions {
public:
    virtual ~QXLBackupOptions() = default;

    int32_t number = 0;                  // the framework's; not read by this system
    bool replace = false;                // replace the backups the new one makes obsolete
    std::string renewId;                 // id of the backup to renew
    std::string description;
    std::vector<std::string> texts;      // the framework's; not read by this system
    QXLExcludeList excludeList;
    QXLOptionalProperty<QXLDSLocation> customStorage;
    QXLBackupOperationStuff operation;

    // Members 1-8 in the order above.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLBackupOptions& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLBackupOptions& v) const;
    };
};

// The framework's options of a restore: the members of the backup options.
class QXLRestoreOptions : public QXLBackupOptions {
public:
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLRestoreOptions& v) const
        {
            return QXLBackupOptions::Writer()(it, v);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLRestoreOptions& v) const
        {
            return QXLBackupOptions::Reader()(it, v);
        }
    };
};

// The backup manager's settings: the operation settings.
class QXLBackupMConfig : public QXLBackupOperationStuff {
public:
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLBackupMConfig& v) const
        {
            return QXLBackupOperationStuff::Writer()(it, v);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLBackupMConfig& v) const
        {
            return QXLBackupOperationStuff::Reader()(it, v);
        }
    };
};

// An object kept in a backup storage.
class QXLDSObjectInfo {
public:
    virtual ~QXLDSObjectInfo() = default;

    long time = 0;        // seconds since the epoch
    int64_t size = 0;
    int32_t type = 0;     // backup kind
    std::string name;     // the object's name in the storage
    QXLEID storageId;     // the node that keeps it
    QXLInfo parameters;
    std::string storageType;   // the kind of node that keeps it (its environment type)
    std::string storageTitle;  // that node's title
};

// A backup as a storage keeps it.
class QXLBackup : public QXLDSObjectInfo {
public:
    QXLEID vmId;
    std::string description;
    int32_t number1 = 0;
    int32_t number2 = 0;
    int32_t number3 = 0;

    // 1 time, 2 size, 3 type, 4 name, 5 storage id, 6 parameters, 7 VM id,
    // 8 description, 9-11 the three numbers, 12 storage type, 13 storage
    // title (12 and 13 absent when empty, and read as empty when absent).
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLBackup& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLBackup& v) const;
    };
};

// The parameters of the four backup and restore parties. Their writers are
// what a stage request carries for the party (docs/transfer-framework.md).
class QXLBackupSerializerParams : public QXLHaulSerializerBaseParams {
public:
    QXLEID vmId;
    boost::shared_ptr<QXLBackupOptions> options;

    QXLEID namedVm() const override { return vmId; }

    // 1 VM id, 2 options (absent when there are none).
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLBackupSerializerParams& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLBackupSerializerParams& v) const;
    };
};

class QXLBackupDeserializerParams : public QXLHaulSerializerBaseParams {
public:
    QXLEID vmId;
    boost::shared_ptr<QXLBackupOptions> options;
    QXLBackupMConfig config;
    QXLBackup backup;

    // 1 VM id, 2 options (absent when there are none), 3 settings, 4 backup.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLBackupDeserializerParams& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLBackupDeserializerParams& v) const;
    };
};

class QXLRestoreSerializerParams : public QXLHaulSerializerBaseParams {
public:
    QXLOptionalProperty<QXLDSLocation> location;
    std::string backupId;

    // 1 location (absent when not given), 2 backup id.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLRestoreSerializerParams& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLRestoreSerializerParams& v) const;
    };
};

class QXLRestoreDeserializerParams : public QXLHaulSerializerBaseParams {
public:
    std::string backupId;
    QXLEID envId;
    boost::shared_ptr<QXLRestoreOptions> options;

    // The VM the restore replaces: the one its backup id names
    // ("<vm>@<backup>"), else envId.
    QXLEID namedVm() const override;

    // 1 backup id, 2 environment id, 3 options (absent when there are none).
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLRestoreDeserializerParams& v) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLRestoreDeserializerParams& v) const;
    };
};

}  // namespace QXL
