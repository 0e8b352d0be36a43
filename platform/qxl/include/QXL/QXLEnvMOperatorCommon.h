// The environment operator template: the generic environment commands of the
// framework's vocabulary ("create", "set", "start" ... "get_virtual_config")
// for one local environment manager class.
//
// Each handler reads its arguments from the request by element id, makes one
// Local for the request (on a synchronous access bound to the operator, or on
// none), installs the synchronous request handler (the Local's progress goes
// to the requester), calls one operation and writes the reply. A result code
// of the Local is translated into a reply code and text through the two
// process-wide tables LocalEnvMCodes and QXLEnvMErrors.
//
// The plug-in types the commands read and write (the environment
// configuration, the virtualisation settings and information) come from
// QXLEnvMOperatorTypes<Local>, which the plug-in specialises for its Local:
//
//   template <> struct QXLEnvMOperatorTypes<MyEnvMLocal> {
//       typedef MyEnvConfig EnvConfig;    // read from 1185, written by its Writer
//       typedef MyVtSettings VtSettings;  // a QXLVtSettings with Writer and Reader
//       typedef MyVtInfo VtInfo;          // a QXLVtInfo with Writer
//   };
//
// A derived operator adds its own commands after this class's constructor
// (addMethods keeps the first entry of a name) and may reuse operate() for
// further one-environment operations of its Local.
#pragma once

#include <QXL/QXLElementIds.h>
#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLEnvMLocal.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLUtils.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace QXL {

// The plug-in types of a Local (see above); no primary definition.
template <class Local>
struct QXLEnvMOperatorTypes;

// The reply codes of the environment commands' failures with their texts,
// ended by {0, ""}: each names the kind of failure before the operation's
// own text ("%s").
inline const std::pair<int, const char*>* envMErrorTexts()
{
    static const std::pair<int, const char*> texts[] = {
        {424, "This operation is not supported by generic operator. Use specific one instead."},
        {3800, "Error reading Environment configuration: %s"},
        {3801, "Some other operation is done with Environment at the moment: %s"},
        {3802, "Error invoking external utility: %s"},
        {3803, "Configuration error: %s"},
        {3804, "This operation is prohibited for this Environment: %s"},
        {3805, "Error writing Environment configuration: %s"},
        {1023, "Error IP address allocation from pool: %s"},
        {0, ""},
    };
    return texts;
}

// What the operation itself said in a failed environment command's reply
// text: the text without the kind its code names (the part of the code's
// text before "%s"). A text that does not start with it is returned whole.
inline std::string envMFailureReason(int code, const std::string& text)
{
    for (const std::pair<int, const char*>* t = envMErrorTexts(); t->first != 0; ++t) {
        if (t->first != code)
            continue;
        const std::string format = t->second;
        const size_t hole = format.find("%s");
        if (hole == std::string::npos || text.compare(0, hole, format, 0, hole) != 0)
            return text;
        return text.substr(hole);
    }
    return text;
}

template <class Local, class Base>
class QXLEnvMOperatorCommon : public Base {
public:
    typedef QXLEnvMOperatorTypes<Local> Types;
    typedef typename Types::EnvConfig EnvConfig;
    typedef typename Types::VtSettings VtSettings;
    typedef typename Types::VtInfo VtInfo;
    // A one-environment operation of the Local.
    typedef int (Local::*Operation)(const QXLEID& id);

    // Element ids of the framework's vocabulary that the commands use.
    enum ElementId {
        ID_CONFIG = 1185,
        ID_FORCE = 1152,
        ID_NAME_ITEM = 1305,
        ID_ENV = 1624,
        ID_SET_MODE = 1767,
        ID_SET_GUID_FORM = 1754,
        ID_GUID = 1284,
        ID_GUID_NAMES = 1017,
        ID_GUID_OTHERS = 1264,
        ID_CONFIG_FILTER = 1877,
        ID_PRIVATE_NAME = 1026,
        ID_PRIVATE_VALUE = 1018,
        ID_VT_SETTINGS = 1892,
        ID_VT_INFO = 1891,
        ID_START_TIME = 1063,
        ID_END_TIME = 1064,
        ID_LOG_COUNT = 1634,
        ID_LOG_OPTIONS = 1260,
        ID_LOG_TEXT = 1289,
        ID_VIRTUAL_CONFIG = 1872,
        ID_NATIVE_CONFIG = 2124,
    };

    // Reply code -> message format (at most one "%s"), and the Local's result
    // code -> reply code. Filled once, by the first construction of an
    // operator of this class, and only read afterwards.
    static std::map<int, const char*> QXLEnvMErrors;
    static std::map<int, int> LocalEnvMCodes;
    // Held while the tables are filled.
    static QXLLock updateLock;

    QXLEnvMOperatorCommon();
    ~QXLEnvMOperatorCommon() override = default;

    // ---- the commands (request iterator, reply iterator) ----
    void create(QXLMessageIterator* in, QXLMessageIterator* out);
    void set(QXLMessageIterator* in, QXLMessageIterator* out);
    void start(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::start); }
    void restart(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::restart); }
    void repair(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::repair); }
    void stop_repair(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::stop_repair); }
    void stop(QXLMessageIterator* in, QXLMessageIterator* out);
    void destroy(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::destroy); }
    void suspend(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::suspend); }
    void pause(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::pause); }
    void resume(QXLMessageIterator* in, QXLMessageIterator* out) { operate(in, out, &Local::resume); }
    void getList(QXLMessageIterator* in, QXLMessageIterator* out);
    void getInfo(QXLMessageIterator* in, QXLMessageIterator* out);
    void putPrivate(QXLMessageIterator* in, QXLMessageIterator* out);
    void getPrivate(QXLMessageIterator* in, QXLMessageIterator* out);
    void getVtSettings(QXLMessageIterator* in, QXLMessageIterator* out);
    void setVtSettings(QXLMessageIterator* in, QXLMessageIterator* out);
    void getVtInfo(QXLMessageIterator* in, QXLMessageIterator* out);
    void getLog(QXLMessageIterator* in, QXLMessageIterator* out);
    void getNativeConfig(QXLMessageIterator* in, QXLMessageIterator* out);
    void getVirtualConfig(QXLMessageIterator* in, QXLMessageIterator* out);

    // Answers the Local's result code: translated through LocalEnvMCodes (a
    // code it does not list stays as it is), with the format of QXLEnvMErrors
    // filled with the failed operation's text. A code without a format, or
    // whose format is empty, answers the operation's text itself, so the
    // answer's text is never empty; every such answer carries the error mark,
    // also with reply code 0.
    virtual void addEnvMError(QXLMessageIterator* out, int code);

protected:
    // The frame of a one-environment command: the id from 1866, start and
    // finish reports, the operation on a Local with the synchronous handler.
    void operate(QXLMessageIterator* in, QXLMessageIterator* out, Operation op);
    // The synchronous request handler a Local of this request runs under.
    boost::intrusive_ptr<QXLRequestHandlerPrototype> getHandler(QXLMessageIterator* in, QXLMessageIterator* out);
    // A synchronous access bound to this operator, for the Local of a request.
    QXLAccessProviderSP syncAccess();
    // Runs call(local) on a Local made for this request (on the synchronous
    // access, or on none) with the synchronous handler installed; a failure is
    // answered with addEnvMError. True when the call succeeded.
    template <class Call>
    bool run(QXLMessageIterator* in, QXLMessageIterator* out, bool onSyncAccess, Call call);
    // Answers error 1 when the result could not be written into the reply.
    void checkWritten(QXLMessageIterator* out, int written, const char* what)
    {
        if (written != 0) {
            const std::string text = std::string("The ") + what + " could not be written into the answer";
            this->addError(out, QXLErrors, 1, text.c_str());
        }
    }
    // Answers error 400 with the text naming the missing argument.
    void argumentMissing(QXLMessageIterator* out, const char* text) { this->addError(out, QXLErrors, 400, text); }
    // Answers error 400 for an argument that is there but does not read: the
    // argument's name and what the reader said (the element it could not read).
    void argumentUnreadable(QXLMessageIterator* out, const char* name)
    {
        const std::string text = std::string(name) + " is invalid: " + getErrorMessage();
        this->addError(out, QXLErrors, 400, text.c_str());
    }

    // A configuration read from a request that holds a field (other than a
    // list) twice: answered with 400 "<name> is invalid: Configuration element
    // N is given twice" (true).
    bool refuseRepeatedField(QXLMessageIterator* out, const QXLEnvConfig& config, const char* name)
    {
        const int repeated = config.repeatedField();
        if (repeated == 0)
            return false;
        const std::string text =
            std::string(name) + " is invalid: Configuration element " + std::to_string(repeated) + " is given twice";
        this->addError(out, QXLErrors, 400, text.c_str());
        return true;
    }

    // Readers of request arguments that are optional.
    static bool hasChild(const QXLMessageIterator* in, int id) { return in->checkChild(id) == 0; }
    static std::set<std::string> readTexts(const QXLMessageIterator* in, int id);
    static std::string readOptionalText(const QXLMessageIterator* in, int id);

private:
    static void fillTables();
    static std::once_flag s_tablesOnce;
};

// ---- static members ----

template <class Local, class Base>
std::map<int, const char*> QXLEnvMOperatorCommon<Local, Base>::QXLEnvMErrors;
template <class Local, class Base>
std::map<int, int> QXLEnvMOperatorCommon<Local, Base>::LocalEnvMCodes;
template <class Local, class Base>
QXLLock QXLEnvMOperatorCommon<Local, Base>::updateLock;
template <class Local, class Base>
std::once_flag QXLEnvMOperatorCommon<Local, Base>::s_tablesOnce;

// ---- construction ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::fillTables()
{
    static const std::pair<int, int> codes[] = {
        {-1, 1},     {-2, 0},     {-3, 424},   {-4, 3800}, {-5, 3801}, {-6, 3802},
        {-7, 3803},  {-8, 3804},  {-9, 3805},  {-10, 1023}, {414, 414}, {0, 0},
    };
    const std::pair<int, const char*>* texts = envMErrorTexts();
    const std::pair<int, const char*>* end = texts;
    while (end->first != 0)
        ++end;
    QXLGuard guard(updateLock);
    LocalEnvMCodes = std::map<int, int>(std::begin(codes), std::end(codes));
    QXLEnvMErrors = std::map<int, const char*>(texts, end + 1);
}

template <class Local, class Base>
QXLEnvMOperatorCommon<Local, Base>::QXLEnvMOperatorCommon()
{
    // call_once: a second operator built meanwhile waits for the tables, and
    // nobody reads them half filled.
    std::call_once(s_tablesOnce, &QXLEnvMOperatorCommon::fillTables);

    typedef QXLEnvMOperatorCommon Self;
    // What each command does to the VM it names (QXLVmGate.h): the frame
    // takes the VM's gate from it.
    const QXLOpVm none{QXLOpVm::none}, reads{QXLOpVm::reads, ID_EID}, replaces{QXLOpVm::replaces, ID_EID};
    static const QXLOperatorFunctionalPrototype::QXLOpMethodEntry methods[] = {
        // create: the id it makes, when given
        {"create", Base::method(&Self::create), 0, nullptr,
         {{ID_NAME_ITEM}, {{ID_CONFIG, "config|sample_conf"}}, replaces}},
        {"set", Base::method(&Self::set), 100, nullptr,
         {{ID_NAME_ITEM}, {{ID_CONFIG, "env"}, {ID_SET_MODE, "mode"}, {ID_SET_GUID_FORM, "guid form"}}, replaces}},
        {"start", Base::method(&Self::start), 100, nullptr, {{}, {}, reads}},
        {"restart", Base::method(&Self::restart), 100, nullptr, {{}, {}, reads}},
        {"repair", Base::method(&Self::repair), 100, nullptr, {{}, {}, reads}},
        {"stop_repair", Base::method(&Self::stop_repair), 100, nullptr, {{}, {}, reads}},
        {"stop", Base::method(&Self::stop), 100, nullptr, {{}, {}, reads}},
        {"destroy", Base::method(&Self::destroy), 0, nullptr, {{}, {}, replaces}},
        {"suspend", Base::method(&Self::suspend), 100, nullptr, {{}, {}, reads}},
        {"pause", Base::method(&Self::pause), 100, nullptr, {{}, {}, reads}},
        {"resume", Base::method(&Self::resume), 100, nullptr, {{}, {}, reads}},
        {"get_list", Base::method(&Self::getList), 100, nullptr, {{5}, {}, none}},  // statuses
        {"get_info", Base::method(&Self::getInfo), 100, nullptr, {{ID_EID}, {}, none}},
        // a private file in the VM's folder, which a backup copies
        {"put_private", Base::method(&Self::putPrivate), 0, nullptr, {{}, {}, replaces}},
        {"get_private", Base::method(&Self::getPrivate), 0, nullptr, {{}, {}, none}},
        {"get_vt_settings", Base::method(&Self::getVtSettings), 100, nullptr, {{}, {}, none}},
        {"set_vt_settings", Base::method(&Self::setVtSettings), 0, nullptr, {{}, {}, none}},  // the host's
        {"get_vt_info", Base::method(&Self::getVtInfo), 100, nullptr, {{}, {}, none}},
        {"get_log", Base::method(&Self::getLog), 100, nullptr, {{}, {}, none}},
        {"get_native_config", Base::method(&Self::getNativeConfig), 100, nullptr, {{}, {}, none}},
        {"get_virtual_config", Base::method(&Self::getVirtualConfig), 100, nullptr, {{}, {}, none}},
        {"", nullptr, 0, nullptr},
    };
    this->addMethods(methods);
    static const QXLOperatorFunctionalPrototype::QXLOpTimeOutEntry timeouts[] = {
        {"create", 3600}, {"operate", 300}, {"init", 1200}, {"clone", 3600}, {"move", 3600}, {"", 0},
    };
    this->addTimeouts(timeouts);
}

// ---- helpers ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::addEnvMError(QXLMessageIterator* out, int code)
{
    std::map<int, int>::const_iterator mapped = LocalEnvMCodes.find(code);
    const int replyCode = mapped == LocalEnvMCodes.end() ? code : mapped->second;
    this->addError(out, QXLEnvMErrors, replyCode, getErrorMessage());
}

template <class Local, class Base>
boost::intrusive_ptr<QXLRequestHandlerPrototype>
QXLEnvMOperatorCommon<Local, Base>::getHandler(QXLMessageIterator* in, QXLMessageIterator* out)
{
    return boost::intrusive_ptr<QXLRequestHandlerPrototype>(new QXLOpRequestSyncHandlerPrototype(
        in, out, boost::intrusive_ptr<QXLOperatorFunctionalPrototype>(this), QXLEnvMErrors, &LocalEnvMCodes));
}

template <class Local, class Base>
QXLAccessProviderSP QXLEnvMOperatorCommon<Local, Base>::syncAccess()
{
    return QXLOpSyncAccessPrototype::createInstance("", QXLOperatorSP(this));
}

template <class Local, class Base>
template <class Call>
bool QXLEnvMOperatorCommon<Local, Base>::run(QXLMessageIterator* in, QXLMessageIterator* out, bool onSyncAccess,
                                             Call call)
{
    Local local(onSyncAccess ? syncAccess() : QXLAccessProviderSP());
    local.sync(getHandler(in, out), "");
    const int result = call(local);
    if (result == 0)
        return true;
    addEnvMError(out, result);
    return false;
}

template <class Local, class Base>
std::set<std::string> QXLEnvMOperatorCommon<Local, Base>::readTexts(const QXLMessageIterator* in, int id)
{
    std::set<std::string> texts;
    in->getObject(texts, QXLReaderSet(QXLDefaultReader<std::string>::type(), id, 0), 0);
    return texts;
}

template <class Local, class Base>
std::string QXLEnvMOperatorCommon<Local, Base>::readOptionalText(const QXLMessageIterator* in, int id)
{
    std::string text;
    if (in->getValue(text, id) != 0)
        text.clear();
    return text;
}

// ---- one-environment commands ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::operate(QXLMessageIterator* in, QXLMessageIterator* out, Operation op)
{
    QXLEID eid;
    if (!this->readEid(in, out, eid))
        return;
    this->listEnvId(eid);
    this->reportStart(in);
    if (run(in, out, true, [&](Local& local) { return (local.*op)(eid); }))
        this->addOk(out);
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::stop(QXLMessageIterator* in, QXLMessageIterator* out)
{
    const bool force = hasChild(in, ID_FORCE);
    QXLEID eid;
    if (!this->readEid(in, out, eid))
        return;
    this->listEnvId(eid);
    this->reportStart(in);
    if (run(in, out, true, [&](Local& local) { return local.stop(eid, force); }))
        this->addOk(out);
    this->reportFinish(in);
}

// ---- creating and changing ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::create(QXLMessageIterator* in, QXLMessageIterator* out)
{
    if (this->reportTimeoutS(in, "create") != 0)
        return;
    const bool force = hasChild(in, ID_FORCE);
    QXLEID eid;
    if (!this->readEid(in, out, eid, false))
        return;
    EnvConfig config;
    if (!hasChild(in, ID_CONFIG))
        return argumentMissing(out, "config|sample_conf is absent");
    if (in->getObj(config, ID_CONFIG) != 0)
        return argumentUnreadable(out, "config|sample_conf");
    if (refuseRepeatedField(out, config, "config|sample_conf"))
        return;

    // The name the start report shows: the name, else the host name, else the
    // first configured address (unless it is the "any" address).
    std::string display;
    QXLOptionalProperty<std::string> text;
    if (config.getName(text) == 0 && text.isSpecified())
        display = text.get();
    if (display.empty() && config.getHostname(text) == 0 && text.isSpecified())
        display = text.get();
    if (display.empty()) {
        QXLOptionalProperty<QXLIPAddressList> addresses;
        if (config.getAddresses(addresses) == 0 && addresses.isSpecified() && !addresses.get().empty() &&
            addresses.get().front().address != "0.0.0.0")
            display = addresses.get().front().address;
    }
    boundMessageText(display);  // a name too long to store is not put whole into the notice
    if (display.empty())
        this->reportStart(in);
    else
        this->reportStart(in, "of \"" + display + "\"", "");

    const std::set<std::string> names = readTexts(in, ID_NAME_ITEM);
    QXLEnvSP env;
    if (run(in, out, true, [&](Local& local) { return local.create(&env, config, names, force, eid); })) {
        const int written = out->putObject(env, QXLWriterDerived<QXLEnv>(), ID_ENV);
        checkWritten(out, written, "new environment");
        if (written == 0)
            this->listEnvId(env->getEID());
    }
    this->reportFinish(in);
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::set(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLEID eid;
    if (!this->readEid(in, out, eid))
        return;
    this->listEnvId(eid);
    const std::string mode = readOptionalText(in, ID_SET_MODE);
    const char* modeArg = mode.empty() ? nullptr : mode.c_str();
    this->reportStart(in);

    if (!hasChild(in, ID_SET_GUID_FORM)) {
        const bool force = hasChild(in, ID_FORCE);
        EnvConfig config;
        if (!hasChild(in, ID_CONFIG)) {
            argumentMissing(out, "env is absent");
        } else if (in->getObj(config, ID_CONFIG) != 0) {
            argumentUnreadable(out, "env");
        } else if (!refuseRepeatedField(out, config, "env")) {
            const std::set<std::string> names = readTexts(in, ID_NAME_ITEM);
            EnvConfig output;
            if (run(in, out, true,
                    [&](Local& local) { return local.set(eid, config, &output, names, force, modeArg); }))
                checkWritten(out, out->putObject(output, typename EnvConfig::Writer(), ID_CONFIG), "configuration");
        }
    } else {
        // The GUID form: its arguments are inside 1754. The iterator comes back
        // out, so the finish report and the handler see the request element.
        QXLGUID guid;
        std::set<std::string> names;
        std::set<std::string> others;
        if (in->enterChild(ID_SET_GUID_FORM) == 0) {
            if (in->getObj(guid, ID_GUID) != 0)
                guid = QXLGUID();
            names = readTexts(in, ID_GUID_NAMES);
            others = readTexts(in, ID_GUID_OTHERS);
            in->leaveChild();
        }
        if (run(in, out, true, [&](Local& local) { return local.set(eid, guid, modeArg, names, others); }))
            this->addOk(out);
    }
    this->reportFinish(in);
}

// ---- lists and information ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getList(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLEnvMListOptions options;
    if (in->getObject(options, typename QXLEnvMListOptions::Reader(), 0) != 0)
        options = QXLEnvMListOptions();
    QXLEnvIDList ids;
    if (!run(in, out, false, [&](Local& local) { return local.getList(&ids, options); }))
        return;
    if (ids.empty())
        return this->addOk(out);
    checkWritten(out, out->putObject(ids, QXLWriterList(QXLGUIDWriter(), ID_EID), 0), "list");
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getInfo(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLEnvIDList ids;
    if (in->getObject(ids, QXLReaderSet(QXLGUIDReader(), ID_EID, 0), 0) != 0) {
        // Ids that are there but do not read are the request's mistake: it
        // does not ask for every environment then.
        if (hasChild(in, ID_EID)) {
            std::string bad;
            for (const std::string& text : readTexts(in, ID_EID)) {
                QXLGUID id;
                if (id.fromString(text) != 0) {
                    bad = text;
                    break;
                }
            }
            const std::string why = invalidText("eid", bad);
            return argumentMissing(out, why.c_str());
        }
        ids.clear();
    }
    // Without 1185 no configuration is wanted; with it, the parts 1877 selects
    // (all when 1877 is absent or unreadable).
    unsigned filter = 0;
    if (hasChild(in, ID_CONFIG)) {
        filter = static_cast<unsigned>(-1);
        if (in->enterChild(ID_CONFIG_FILTER) == 0) {
            unsigned read = 0;
            if (QXLEnvConfig::FilterConfigReader()(*in, read) == 0)
                filter = read;
            in->leaveChild();
        }
    }
    QXLEnvList envs;
    if (!run(in, out, false, [&](Local& local) { return local.getInfo(ids, &envs, filter); }))
        return;
    if (envs.empty())
        return this->addOk(out);
    // A record and configuration that only this answer holds are dropped once
    // written: their fields move into the answer instead of being copied.
    for (const QXLEnvSP& env : envs) {
        const boost::shared_ptr<QXLEnvConfig> config = env ? env->getConfig() : boost::shared_ptr<QXLEnvConfig>();
        if (config && env.use_count() == 1 && config.use_count() == 2)
            config->handOverOnWrite();
    }
    checkWritten(out, out->putObject(envs, QXLWriterDerivedList<int, QXLEnv>(ID_ENV), 0), "environments");
}

// ---- private data ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::putPrivate(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLEID eid;
    std::string name;
    std::string value;
    if (!this->readEid(in, out, eid))
        return;
    if (in->getValue(name, ID_PRIVATE_NAME) != 0)
        return argumentMissing(out, "name is absent");
    if (in->getValueBase64(value, ID_PRIVATE_VALUE) != 0)
        return argumentMissing(out, "value is absent");
    if (run(in, out, false, [&](Local& local) { return local.putPrivate(eid, name, value); }))
        this->addOk(out);
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getPrivate(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLEID eid;
    std::string name;
    if (!this->readEid(in, out, eid))
        return;
    if (in->getValue(name, ID_PRIVATE_NAME) != 0)
        return argumentMissing(out, "name is absent");
    std::string value;
    if (run(in, out, false, [&](Local& local) { return local.getPrivate(eid, name, &value); }))
        checkWritten(out, out->putValueBase64(value, ID_PRIVATE_VALUE), "value");
}

// ---- virtualisation settings and information ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getVtSettings(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLVtSettingsSP settings;
    if (!run(in, out, false, [&](Local& local) { return local.getVtSettings(&settings); }))
        return;
    typedef QXLWriterPointerDataT<VtSettings, typename VtSettings::Writer> Writer;
    checkWritten(out, out->putObject(settings.get(), Writer(), ID_VT_SETTINGS), "settings");
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::setVtSettings(QXLMessageIterator* in, QXLMessageIterator* out)
{
    VtSettings settings;
    if (!hasChild(in, ID_VT_SETTINGS))
        return argumentMissing(out, "vt_settings is absent");
    if (in->getObj(settings, ID_VT_SETTINGS) != 0)
        return argumentUnreadable(out, "vt_settings");
    if (run(in, out, true, [&](Local& local) { return local.setVtSettings(settings); }))
        this->addOk(out);
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getVtInfo(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLVtInfoSP info;
    if (!run(in, out, false, [&](Local& local) { return local.getVtInfo(&info); }))
        return;
    typedef QXLWriterPointerDataT<VtInfo, typename VtInfo::Writer> Writer;
    checkWritten(out, out->putObject(info.get(), Writer(), ID_VT_INFO), "information");
}

// ---- logs and configuration forms ----

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getLog(QXLMessageIterator* in, QXLMessageIterator* out)
{
    long long start = 0;
    long long end = 0;
    if (in->getValue(start, ID_START_TIME) != 0)
        return argumentMissing(out, "start_time is absent");
    if (in->getValue(end, ID_END_TIME) != 0)
        return argumentMissing(out, "end_time is absent");
    int count = 0;
    if (in->getValue(count, ID_LOG_COUNT) != 0)
        count = 0;
    boost::shared_ptr<QXLLogOptions> options;
    if (in->getObject(options, QXLReaderDerived<QXLLogOptions>(true), ID_LOG_OPTIONS) != 0 || !options)
        options.reset(new QXLLogOptions());
    // The framework's own log, not an override of the Local, and no handler.
    Local local{QXLAccessProviderSP()};
    std::string text;
    const int result = local.QXLEnvMLocal::getLog(&text, static_cast<time_t>(start), static_cast<time_t>(end),
                                                  count, *options);
    if (result != 0)
        return addEnvMError(out, result);
    checkWritten(out, out->putValueBase64(text, ID_LOG_TEXT), "log");
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getNativeConfig(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLVEnvConfig virtualConfig;
    if (in->getObj(virtualConfig, ID_VIRTUAL_CONFIG) != 0)
        return argumentMissing(out, "virtual_config is absent");
    QXLNativeConfig native;
    if (run(in, out, true, [&](Local& local) { return local.getNativeConfig(&native, &virtualConfig); }))
        checkWritten(out, out->putObj(native, ID_NATIVE_CONFIG), "native configuration");
}

template <class Local, class Base>
void QXLEnvMOperatorCommon<Local, Base>::getVirtualConfig(QXLMessageIterator* in, QXLMessageIterator* out)
{
    QXLNativeConfig native;
    if (in->getObj(native, ID_NATIVE_CONFIG) != 0)
        return argumentMissing(out, "native_config is absent");
    QXLVEnvConfig virtualConfig;
    if (run(in, out, true, [&](Local& local) { return local.getVirtualConfig(&virtualConfig, native); }))
        checkWritten(out, out->putObject(virtualConfig, QXLVEnvConfig::Writer(), ID_VIRTUAL_CONFIG),
                     "virtual configuration");
}

}  // namespace QXL
