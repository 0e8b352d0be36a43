// The migrator operator template: the framework's migration requests
// ("migrate_p2v", "migrate_v2v", "migrate_v2p", "move", "clone",
// "calc_env_config") answered by one local migrator (Local) made for each
// request.
//
// A handler reads its arguments by element id (a missing or unreadable
// required one is answered with error 400 and a text naming it, and nothing
// else happens), makes the migrator on a synchronous access provider of the
// operator, lists the environment ids the request names, and runs the
// operation under a synchronous request handler. The handlers write no answer
// themselves: the migrator ends its command with a record and, where there is
// one, an answer. The request handler turns a failure into the reply with the
// local code translated through LocalMigratorCodes (a code the table does not
// list passes unchanged) and the format of QXLMigratorErrors; a command that
// succeeded gives its answer as the reply (an empty success without one).
//
// The two tables are filled once (std::call_once), by the first construction
// of an operator of the class, and only read afterwards; a lookup never inserts.
#pragma once

#include <QXL/QXLElementIds.h>
#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLMigrator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <mutex>
#include <string>

namespace QXL {

template <class Local, class Base>
class QXLMigratorOperatorCommon : public Base {
public:
    // Element ids of the framework's vocabulary that the requests use.
    enum ElementId {
        ID_EID_LIST = 1899,
        ID_SOURCE = 1649,
        ID_DESTINATION = 1652,
        ID_COUNT = 1259,
        ID_OPTIONS = 1260,
        ID_CONFIG = 1185,
    };
    // The request time-out: the request message's header, else its top
    // element's child of this name (decimal seconds).
    static const char* const TIMEOUT_KEY;

    // Local result code -> reply code; reply code -> message format.
    static std::map<int, int> LocalMigratorCodes;
    static std::map<int, const char*> QXLMigratorErrors;
    // Held while the tables are filled.
    static QXLLock updateLock;

    QXLMigratorOperatorCommon();
    ~QXLMigratorOperatorCommon() override = default;

    // A new local migrator for one request, on a synchronous access provider
    // of this operator with its progress on; the request's time-out (when
    // greater than 0) becomes the migrator's.
    boost::shared_ptr<QXLMigrator> getMigrator(QXLMessageIterator* in, QXLMessageIterator* out);
    // The handler the migrator runs under: progress to the requester, failures
    // into the reply through the two tables.
    boost::intrusive_ptr<QXLRequestHandlerPrototype> getHandler(QXLMessageIterator* in, QXLMessageIterator* out);

    // ---- the requests (request iterator, reply iterator) ----
    void migratePhysicalToVirtual(QXLMessageIterator* in, QXLMessageIterator* out);
    void migrateVirtualToVirtual(QXLMessageIterator* in, QXLMessageIterator* out);
    void migrateVirtualToPhysical(QXLMessageIterator* in, QXLMessageIterator* out);
    void move(QXLMessageIterator* in, QXLMessageIterator* out);
    void clone(QXLMessageIterator* in, QXLMessageIterator* out);
    void calcEnvConfig(QXLMessageIterator* in, QXLMessageIterator* out);

    // The request's time-out in seconds (0 when it gives none that reads).
    static int requestTimeout(const QXLMessageIterator* in);

protected:
    // The log component of the deliverable that instantiates the template.
    virtual const char* logComponent() const { return "QXL"; }

private:
    void argumentMissing(QXLMessageIterator* out, const char* text) { this->addError(out, QXLErrors, 400, text); }
    // Options of element 1260, read with the derived-type reader of T (a
    // registered derived class is read in full): absent leaves them empty;
    // present but unreadable answers 400 and gives false.
    template <class T>
    bool readOptions(QXLMessageIterator* in, QXLMessageIterator* out, boost::shared_ptr<T>& options);
    // The interface the operation runs on: the migrator under getHandler.
    QXLMigrator* run(const boost::shared_ptr<QXLMigrator>& migrator, QXLMessageIterator* in,
                     QXLMessageIterator* out)
    {
        return migrator->sync(getHandler(in, out), std::string());
    }
    // After the operation: when its command succeeded and the reply holds no
    // outcome yet, the command's answer becomes the reply (an empty success
    // without one). A command that ended with a failure was answered by the
    // handler; one that never ended leaves the reply empty.
    void answerSuccess(const boost::shared_ptr<QXLMigrator>& migrator, QXLMessageIterator* out);

    static void fillTables();
    static std::once_flag s_tablesOnce;
};

// ---- static members ----

template <class Local, class Base>
const char* const QXLMigratorOperatorCommon<Local, Base>::TIMEOUT_KEY = "timeout";
template <class Local, class Base>
std::map<int, int> QXLMigratorOperatorCommon<Local, Base>::LocalMigratorCodes;
template <class Local, class Base>
std::map<int, const char*> QXLMigratorOperatorCommon<Local, Base>::QXLMigratorErrors;
template <class Local, class Base>
QXLLock QXLMigratorOperatorCommon<Local, Base>::updateLock;
template <class Local, class Base>
std::once_flag QXLMigratorOperatorCommon<Local, Base>::s_tablesOnce;

// ---- construction ----

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::fillTables()
{
    static const std::pair<int, int> codes[] = {
        {3301, 1}, {3302, 1}, {3303, 1}, {3304, 1},   {3305, 1}, {3306, 1}, {-1, 1}, {-101, 1006},
        {2, 1},    {-424, 424}, {-12, 428}, {-6, 400}, {-11, 1},  {-8, 1},   {404, 1}, {0, 0},
    };
    static const std::pair<int, const char*> texts[] = {
        {1006, "Private area already exists : %s"},
        {1329, "Migrate object already exists: %s"},
        {1320, "Can not migrate: %s"},
        {0, ""},
    };
    QXLGuard guard(updateLock);
    LocalMigratorCodes = std::map<int, int>(std::begin(codes), std::end(codes));
    QXLMigratorErrors = std::map<int, const char*>(std::begin(texts), std::end(texts));
}

template <class Local, class Base>
QXLMigratorOperatorCommon<Local, Base>::QXLMigratorOperatorCommon()
{
    // call_once: an operator built meanwhile on another thread waits for the
    // tables, and nobody reads them half filled.
    std::call_once(s_tablesOnce, &QXLMigratorOperatorCommon::fillTables);

    typedef QXLMigratorOperatorCommon Self;
    // What each command does to the VM it names (QXLVmGate.h); a VM-to-VM
    // migration reaches its VMs through its transfer's stages.
    const QXLOpVm none{QXLOpVm::none}, reads{QXLOpVm::reads, ID_EID}, replaces{QXLOpVm::replaces, ID_EID};
    static const QXLOperatorFunctionalPrototype::QXLOpMethodEntry methods[] = {
        {"migrate_p2v", Base::method(&Self::migratePhysicalToVirtual), 100, nullptr, {{}, {}, none}},
        {"migrate_v2v", Base::method(&Self::migrateVirtualToVirtual), 100, nullptr,
         {{ID_EID_LIST}, {}, {QXLOpVm::stages}}},
        {"migrate_v2p", Base::method(&Self::migrateVirtualToPhysical), 100, nullptr, {{}, {}, reads}},
        {"move", Base::method(&Self::move), 100, nullptr, {{}, {}, replaces}},
        {"clone", Base::method(&Self::clone), 100, nullptr, {{}, {}, reads}},
        {"calc_env_config", Base::method(&Self::calcEnvConfig), 100, nullptr, {{}, {}, none}},
        {"", nullptr, 0, nullptr},
    };
    this->addMethods(methods);
    static const QXLOperatorFunctionalPrototype::QXLOpTimeOutEntry timeouts[] = {
        {"migrate", 36000}, {"clone", 36000}, {"move", 36000}, {"", 0},
    };
    this->addTimeouts(timeouts);
}

// ---- helpers ----

template <class Local, class Base>
int QXLMigratorOperatorCommon<Local, Base>::requestTimeout(const QXLMessageIterator* in)
{
    const QXLMessage* message = in != nullptr ? in->getMessage() : nullptr;
    if (message == nullptr)
        return 0;
    std::string text;
    int seconds = 0;
    if (message->getHeader(TIMEOUT_KEY, text) == 0 && strToInt(text, seconds))
        return seconds;
    const QXLMessageIterator top(message);
    if (top.getValue(text, std::string(TIMEOUT_KEY)) == 0 && strToInt(text, seconds))
        return seconds;
    return 0;
}

template <class Local, class Base>
boost::shared_ptr<QXLMigrator> QXLMigratorOperatorCommon<Local, Base>::getMigrator(QXLMessageIterator* in,
                                                                                   QXLMessageIterator*)
{
    boost::intrusive_ptr<QXLOpSyncAccessPrototype> access =
        QXLOpSyncAccessPrototype::createInstance(std::string(), QXLOperatorSP(this));
    access->muteProgress(false);
    boost::shared_ptr<QXLMigrator> migrator(new Local(access));
    const int seconds = requestTimeout(in);
    if (seconds > 0) {
        QXL_LOG(logComponent()).put(LOG_DEBUG, "[%s] set timeout '%d' sec for migrator", "getMigrator", seconds);
        migrator->timeout(seconds, true);
    }
    return migrator;
}

template <class Local, class Base>
boost::intrusive_ptr<QXLRequestHandlerPrototype>
QXLMigratorOperatorCommon<Local, Base>::getHandler(QXLMessageIterator* in, QXLMessageIterator* out)
{
    return boost::intrusive_ptr<QXLRequestHandlerPrototype>(new QXLOpRequestSyncHandlerPrototype(
        in, out, boost::intrusive_ptr<QXLOperatorFunctionalPrototype>(this), QXLMigratorErrors, &LocalMigratorCodes));
}

template <class Local, class Base>
template <class T>
bool QXLMigratorOperatorCommon<Local, Base>::readOptions(QXLMessageIterator* in, QXLMessageIterator* out,
                                                         boost::shared_ptr<T>& options)
{
    options.reset();
    if (in->checkChild(ID_OPTIONS) != 0)
        return true;
    if (in->getObject(options, QXLReaderID(QXLReaderDerivedValid<T>(true), ID_OPTIONS, 1), 0) != 0 || !options) {
        options.reset();
        argumentMissing(out, "Invalid options were specified");
        return false;
    }
    return true;
}

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::answerSuccess(const boost::shared_ptr<QXLMigrator>& migrator,
                                                           QXLMessageIterator* out)
{
    const QXLRequestLocal* local = dynamic_cast<const QXLRequestLocal*>(migrator.get());
    std::string code;
    if (local == nullptr || !local->hasRecord() || local->getRecord().code != 0 ||
        out->getMessage()->getHeader(QXL_REPLY_CODE, code) == 0)
        return;
    const QXLMessage* answer = local->getAnswer();
    if (answer != nullptr) {
        QXLMessageIterator source(answer);
        if (out->copyChildrenFrom(source) != 0)
            return this->addError(out, QXLErrors, 1, "The answer of the migrator cannot be written");
    }
    this->addOk(out);
}

// ---- the requests ----

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::migratePhysicalToVirtual(QXLMessageIterator* in, QXLMessageIterator* out)
{
    if (this->reportTimeoutS(in, "migrate") != 0)
        return;
    QXLConnectionInfo source;
    if (in->getObj(source, ID_SOURCE) != 0)
        return argumentMissing(out, "src is missing or invalid");
    boost::shared_ptr<QXLP2VMigrateOptions> options;
    if (!readOptions(in, out, options))
        return;
    boost::shared_ptr<QXLMigrator> migrator = getMigrator(in, out);
    this->reportStart(in);
    QXLEID newEid;
    run(migrator, in, out)->migratePhysicalToVirtual(source, options, &newEid);
    answerSuccess(migrator, out);
    if (newEid.isValid())
        this->listEnvId(newEid);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::migrateVirtualToVirtual(QXLMessageIterator* in, QXLMessageIterator* out)
{
    if (this->reportTimeoutS(in, "migrate") != 0)
        return;
    QXLEIDList eids;
    if (in->getObject(eids, QXLReaderSet(QXLGUIDReader(), ID_EID_LIST, 1), 0) != 0)
        return argumentMissing(out, "source eid is missing or invalid");
    QXLConnectionInfo destination;
    if (in->getObj(destination, ID_DESTINATION) != 0)
        return argumentMissing(out, "dst is missing or invalid");
    boost::shared_ptr<QXLV2VMigrateOptions> options;
    if (!readOptions(in, out, options))
        return;
    boost::shared_ptr<QXLMigrator> migrator = getMigrator(in, out);
    for (const QXLEID& eid : eids)
        this->listEnvId(eid);
    this->reportStart(in);
    run(migrator, in, out)->migrateVirtualToVirtual(eids, destination, options);
    answerSuccess(migrator, out);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::migrateVirtualToPhysical(QXLMessageIterator* in, QXLMessageIterator* out)
{
    if (this->reportTimeoutS(in, "migrate") != 0)
        return;
    QXLEID eid;
    if (in->getObj(eid, ID_EID) != 0)
        return argumentMissing(out, "source eid is missing or invalid");
    QXLConnectionInfo destination;
    if (in->getObj(destination, ID_DESTINATION) != 0)
        return argumentMissing(out, "dst is missing or invalid");
    boost::shared_ptr<QXLV2PMigrateOptions> options;
    if (!readOptions(in, out, options))
        return;
    boost::shared_ptr<QXLMigrator> migrator = getMigrator(in, out);
    this->listEnvId(eid);
    this->reportStart(in);
    run(migrator, in, out)->migrateVirtualToPhysical(eid, destination, options);
    answerSuccess(migrator, out);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::move(QXLMessageIterator* in, QXLMessageIterator* out)
{
    if (this->reportTimeoutS(in, "move") != 0)
        return;
    // The id is optional here: without it the empty id is passed on.
    QXLEID eid;
    if (in->getObj(eid, ID_EID) != 0)
        eid = QXLEID();
    boost::shared_ptr<QXLEnvConfig> config;
    if (in->getObject(config, QXLReaderID(QXLReaderPointerT<QXLEnvConfig::Reader>(), ID_CONFIG, 1), 0) != 0)
        return argumentMissing(out, "config is absent");
    boost::shared_ptr<QXLMigrator> migrator = getMigrator(in, out);
    if (eid.isValid())
        this->listEnvId(eid);
    this->reportStart(in);
    run(migrator, in, out)->move(eid, config);
    answerSuccess(migrator, out);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::clone(QXLMessageIterator* in, QXLMessageIterator* out)
{
    if (this->reportTimeoutS(in, "clone") != 0)
        return;
    QXLEID eid;
    if (in->getObj(eid, ID_EID) != 0)
        return argumentMissing(out, "source eid is missing or invalid");
    int count = 0;
    if (in->getValue(count, ID_COUNT) != 0)
        return argumentMissing(out, "dst is missing or invalid");
    boost::shared_ptr<QXLMigratorCloneOptions> options;
    if (!readOptions(in, out, options))
        return;
    boost::shared_ptr<QXLMigrator> migrator = getMigrator(in, out);
    this->listEnvId(eid);
    this->reportStart(in);
    QXLEIDList copies;
    run(migrator, in, out)->clone(eid, count, &copies, options);
    answerSuccess(migrator, out);
    for (const QXLEID& copy : copies)
        this->listEnvId(copy);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLMigratorOperatorCommon<Local, Base>::calcEnvConfig(QXLMessageIterator* in, QXLMessageIterator* out)
{
    boost::shared_ptr<QXLMigrator> migrator = getMigrator(in, out);
    this->reportStart(in);
    boost::shared_ptr<QXLEnvConfig> config;
    boost::shared_ptr<QXLCalculateHWNodeNotes> notes;
    run(migrator, in, out)->calcEnvConfig(&config, &notes);
    answerSuccess(migrator, out);
    this->reportFinish(in);
}

}  // namespace QXL
