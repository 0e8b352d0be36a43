// The migrator's option classes of this plug-in set, each read and written as
// a derived type of its framework base (the library registers their parser
// factories):
// - QXPMigratorCloneOptions: the name of the copies, whether the source is
//   stopped while it is copied, and the configuration each copy gets;
// - QXPV2VMigrateOptions: the framework's VM-to-VM options plus where the VM
//   goes (the destination server's host, session id and command port), the
//   input of the migration stage "migrateVm2Vm".
#pragma once

#include <QXPFunctionality/QXPEnvConfig.h>

#include <QXL/QXLMigrator.h>
#include <QXL/QXLProperty.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace QXP {

class QXPMigratorCloneOptions : public QXL::QXLMigratorCloneOptions {
public:
    ~QXPMigratorCloneOptions() override;

    // The copy's name; with more than one copy, the stem of their names.
    std::string name;
    // Given and true: the source is stopped (forced) while it is copied.
    QXL::QXLOptionalProperty<bool> stop;
    // Applied to every copy when given.
    boost::shared_ptr<QXPEnvConfig> config;

    // One element of the plug-in types' namespace, type "migrator_clone_optionsType":
    // children "name", "stop" (when given) and "config" (when given).
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "migrator_clone_optionsType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPMigratorCloneOptions& options) const;
    };
    // A field that is present but unreadable fails the read; nothing is changed then.
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPMigratorCloneOptions& options) const;
    };
};

typedef boost::shared_ptr<QXPMigratorCloneOptions> QXPMigratorCloneOptionsSP;

// The namespace of the migrator's own types.
extern const char* const QXPRelocatorNamespace;

class QXPV2VMigrateOptions : public QXL::QXLV2VMigrateOptions {
public:
    // The framework part not given, the texts empty, the port 0.
    QXPV2VMigrateOptions() = default;
    ~QXPV2VMigrateOptions() override;

    QXL::QXLOptionalProperty<int> extra;  // travels unread
    // The destination server: its host, the id of a session there (a
    // credential: it travels Base64-coded and is never logged), its command port.
    std::string host;
    std::string sessionId;
    int port = 0;

    // Only the framework part of other, member by member with the flags
    // telling whether each was given; this object's own members stay.
    QXPV2VMigrateOptions& assignBase(const QXL::QXLV2VMigrateOptions& other);

    // Type "migrate_optionsType" of the relocator's namespace: the framework
    // part as children 1-6 (QXLV2VMigrateOptions::Writer), then "extra" (when
    // given), "host", "session" (Base64) and "port".
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "migrate_optionsType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPV2VMigrateOptions& options) const;
    };
    // A member that is present but unreadable fails the read; nothing is
    // changed then. Members that are absent keep their defaults.
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPV2VMigrateOptions& options) const;
    };
};

typedef boost::shared_ptr<QXPV2VMigrateOptions> QXPV2VMigrateOptionsSP;

}  // namespace QXP
