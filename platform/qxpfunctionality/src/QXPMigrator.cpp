#include <QXPFunctionality/QXPMigrator.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include "QXPFieldIO.h"

#include <QXL/QXLDerivedParserFactory.h>
#include <QXL/QXLError.h>

namespace QXP {

namespace {

const char kConfig[] = "config";

const QXL::QXLDerivedParserFactoryT<QXPMigratorCloneOptions, QXL::QXLMigratorCloneOptions,
                                    QXL::QXLMigratorCloneOptions, QXPMigratorCloneOptions::Reader,
                                    QXPMigratorCloneOptions::Writer>
    g_cloneOptionsFactory(false);

}  // namespace

QXPMigratorCloneOptions::~QXPMigratorCloneOptions() = default;

const char* QXPMigratorCloneOptions::Writer::getStrNSID() { return QXPTypesNamespace; }

int QXPMigratorCloneOptions::Writer::operator()(QXL::QXLMessageIterator& it,
                                                const QXPMigratorCloneOptions& options) const {
    detail::FieldWriter w(it);
    w("name", options.name);
    w("stop", options.stop);
    if (w.result() != 0)
        return -1;
    if (!options.config)
        return 0;
    if (it.addChild(std::string(kConfig)) != 0)
        return -1;
    const int result = QXPEnvConfig::Writer()(it, *options.config);
    it.leaveChild();
    return result == 0 ? 0 : -1;
}

int QXPMigratorCloneOptions::Reader::operator()(const QXL::QXLMessageIterator& it,
                                                QXPMigratorCloneOptions& options) const {
    QXPMigratorCloneOptions read;
    detail::FieldReader r(it);
    r("name", read.name);
    r("stop", read.stop);
    if (r.result() != 0) {
        QXL::setErrorMessage("Invalid field '%s' of migrator_clone_optionsType", r.badField().c_str());
        return -1;
    }
    if (it.enterChild(std::string(kConfig)) == 0) {
        read.config.reset(new QXPEnvConfig(&it));
        it.leaveChild();
    }
    options.name = read.name;
    options.stop = read.stop;
    options.config = read.config;
    return 0;
}

}  // namespace QXP
