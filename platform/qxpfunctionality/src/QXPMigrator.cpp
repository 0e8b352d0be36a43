/*
 * Converts migrator clone options and V2V migrate options to and from agent messages, and defines
 * derived parser factories that pair each with its framework base type. Each Writer fills the
 * message iterator and returns 0 or -1. Each Reader parses into a fresh local object and assigns
 * it to the output only after every field has read, so a failed read leaves the target unchanged.
 */
#include <QXPFunctionality/QXPMigrator.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include "QXPFieldIO.h"

#include <QXL/QXLDerivedParserFactory.h>
#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

namespace QXP {

namespace {

const char kConfig[] = "config";

const QXL::QXLDerivedParserFactoryT<QXPMigratorCloneOptions, QXL::QXLMigratorCloneOptions,
                                    QXL::QXLMigratorCloneOptions, QXPMigratorCloneOptions::Reader,
                                    QXPMigratorCloneOptions::Writer>
    g_cloneOptionsFactory(false);

const QXL::QXLDerivedParserFactoryT<QXPV2VMigrateOptions, QXL::QXLV2VMigrateOptions, QXL::QXLV2VMigrateOptions,
                                    QXPV2VMigrateOptions::Reader, QXPV2VMigrateOptions::Writer>
    g_v2vOptionsFactory(false);

const char kExtra[] = "extra";
const char kHost[] = "host";
const char kSession[] = "session";
const char kPort[] = "port";

}  // namespace

const char* const QXPRelocatorNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxprelocator";

QXPMigratorCloneOptions::~QXPMigratorCloneOptions() = default;

const char* QXPMigratorCloneOptions::Writer::getStrNSID() { return QXPTypesNamespace; }

int QXPMigratorCloneOptions::Writer::operator()(QXL::QXLMessageIterator& it,
                                                const QXPMigratorCloneOptions& options) const {
    detail::FieldWriter w(it);
    w("name", options.name);
    w("stop", options.stop);
    if (w.result() != 0)
        return -1;
    // The config child is written only when a config is present.
    if (!options.config)
        return 0;
    if (it.addChild(std::string(kConfig)) != 0)
        return -1;
    const int result = QXPEnvConfig::Writer()(it, *options.config);
    // The child is left even when writing the config failed, so the iterator returns to the parent
    // before -1 is returned.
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
    // The config child is optional; when it is absent, read.config stays empty, and the assignment
    // below clears any config the target held before.
    if (it.enterChild(std::string(kConfig)) == 0) {
        read.config.reset(new QXPEnvConfig(&it));
        it.leaveChild();
    }
    options.name = read.name;
    options.stop = read.stop;
    options.config = read.config;
    return 0;
}

QXPV2VMigrateOptions::~QXPV2VMigrateOptions() = default;

// Copies only the framework base fields; extra, host, sessionId and port keep their current
// values.
QXPV2VMigrateOptions& QXPV2VMigrateOptions::assignBase(const QXL::QXLV2VMigrateOptions& other) {
    flag1 = other.flag1;
    flag2 = other.flag2;
    flag3 = other.flag3;
    config = other.config;
    mode = other.mode;
    text = other.text;
    return *this;
}

const char* QXPV2VMigrateOptions::Writer::getStrNSID() { return QXPRelocatorNamespace; }

int QXPV2VMigrateOptions::Writer::operator()(QXL::QXLMessageIterator& it, const QXPV2VMigrateOptions& options) const {
    if (QXL::QXLV2VMigrateOptions::Writer()(it, options) != 0)
        return -1;
    // Any children with these names already present are removed first, so each appears at most
    // once after the writes below.
    for (const char* name : {kExtra, kHost, kSession, kPort})
        while (it.enterChild(std::string(name)) == 0)
            it.removeCurrent();
    // extra is written only when specified, as decimal text; host, the base64 session id and port
    // are always written.
    if (options.extra.isSpecified() && it.putValue(QXL::intToStr(options.extra.get()), std::string(kExtra)) != 0)
        return -1;
    if (it.putValue(options.host, std::string(kHost)) != 0 ||
        it.putValueBase64(options.sessionId, std::string(kSession)) != 0 ||
        it.putValue(QXL::intToStr(options.port), std::string(kPort)) != 0)
        return -1;
    return 0;
}

int QXPV2VMigrateOptions::Reader::operator()(const QXL::QXLMessageIterator& it, QXPV2VMigrateOptions& options) const {
    QXPV2VMigrateOptions read;
    if (QXL::QXLV2VMigrateOptions::Reader()(it, read) != 0) {
        QXL::setErrorMessage("Invalid framework options of migrate_optionsType");
        return -1;
    }
    // bad records the first field that failed; once it is set, the later checks are skipped, and
    // the error names that field.
    const char* bad = nullptr;
    std::string text;
    // Every field is optional: a missing child keeps the default of the fresh object, e.g. with no
    // port child read.port stays as constructed, while a port text that strToInt rejects sets bad
    // to "port".
    if (it.checkChild(std::string(kExtra)) == 0) {
        int extra = 0;
        if (it.getValue(text, std::string(kExtra)) != 0 || !QXL::strToInt(text, extra))
            bad = kExtra;
        else
            read.extra.set(extra);
    }
    if (bad == nullptr && it.checkChild(std::string(kHost)) == 0 && it.getValue(read.host, std::string(kHost)) != 0)
        bad = kHost;
    if (bad == nullptr && it.checkChild(std::string(kSession)) == 0 &&
        it.getValueBase64(read.sessionId, std::string(kSession)) != 0)
        bad = kSession;
    if (bad == nullptr && it.checkChild(std::string(kPort)) == 0 &&
        (it.getValue(text, std::string(kPort)) != 0 || !QXL::strToInt(text, read.port)))
        bad = kPort;
    if (bad != nullptr) {
        QXL::setErrorMessage("Invalid field '%s' of migrate_optionsType", bad);
        return -1;
    }
    // The output is replaced only after every field has read.
    options = read;
    return 0;
}

}  // namespace QXP
