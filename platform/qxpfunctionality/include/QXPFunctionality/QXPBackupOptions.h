// The options of a backup and of a restore of this plug-in set: the
// framework's backup options plus where the storage (or source) node's server
// is reached: its address, a session id on it and its command port. They
// travel in the stage requests "backup" and "restore" under element 1260.
#pragma once

#include <QXL/QXLTransferTypes.h>

#include <cstdint>
#include <string>

namespace QXP {

// The schema namespace of the options' elements.
extern const char* const QXPBackupNamespace;

class QXPBackupOptions : public QXL::QXLBackupOptions {
public:
    QXPBackupOptions();
    ~QXPBackupOptions() override;

    std::string targetAddress;  // the other node's server address
    std::string session;        // a session id on that server (a credential: never logged)
    int32_t port = 0;           // that server's command port (0 until a stage gave it)

    // The base's members 1-8, then 9 target address, 10 session (Base64),
    // 11 port; element type "backup_optionsType" of QXPBackupNamespace.
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "backup_optionsType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPBackupOptions& v) const;
    };
    // A read that fails changes nothing; an absent member 9-11 reads as empty
    // (or 0).
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPBackupOptions& v) const;
    };
};

class QXPRestoreOptions : public QXPBackupOptions {
public:
    QXPRestoreOptions();
    ~QXPRestoreOptions() override;

    // As QXPBackupOptions, element type "restore_optionsType".
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "restore_optionsType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPRestoreOptions& v) const
        {
            return QXPBackupOptions::Writer()(it, v);
        }
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPRestoreOptions& v) const
        {
            return QXPBackupOptions::Reader()(it, v);
        }
    };
};

}  // namespace QXP
