// The default parser factories of the migrator's option types.
#include <QXL/QXLMigrator.h>

#include <QXL/QXLDerivedParserFactory.h>

namespace QXL {

namespace {

QXLDerivedParserFactoryT<QXLP2VMigrateOptions, QXLP2VMigrateOptions, QXLP2VMigrateOptions,
                         QXLP2VMigrateOptions::Reader, QXLP2VMigrateOptions::Writer>
    g_p2vFactory(true);
QXLDerivedParserFactoryT<QXLMigratorCloneOptions, QXLMigratorCloneOptions, QXLMigratorCloneOptions,
                         QXLMigratorCloneOptions::Reader, QXLMigratorCloneOptions::Writer>
    g_cloneFactory(true);

}  // namespace

}  // namespace QXL
