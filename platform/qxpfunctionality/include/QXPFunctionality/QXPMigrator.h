// The migrator's clone options of this plug-in set: the name of the copies,
// whether the source is stopped while it is copied, and the configuration each
// copy gets. Read and written as a derived type of the framework's clone
// options (its parser factory is registered by the library).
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

}  // namespace QXP
