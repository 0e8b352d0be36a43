/*
 * Serves template ("sample") requests. The constructor maps each command name to a handler and to
 * how that command gates the template or VM it names. Each handler reads its arguments from the
 * request, answering 400 through argumentMissing when one is absent or does not read. It then
 * makes a fresh QXPSampleMLocal synced to this request, calls one operation, and answers ok with
 * its result, or an error from QXPSampleMErrors carrying the thread's error text. Most handlers
 * bracket the call with reportStart and reportFinish; import, export and reinstall do not.
 */
#include "QXPSampleMOperator.h"

#include "QXPSDK.h"

#include <QXPFunctionality/QXPEnvConfig.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriter.h>

#include <memory>

namespace QXP {

namespace {

// The log component for a failed SDK init.
const char kComponent[] = "QXPSampleManager";

// Element ids of the requests and answers.
enum {
    ID_SAMPLE_ID = 1010,
    ID_SAMPLE = 2291,
    ID_CONFIG = 1872,
    ID_PATH = 1156,
    ID_USER = 1025,
    ID_PASSWORD = 1032,
    ID_STOP = 1152,
};

// Reply codes.
enum {
    // The keys of QXPSampleMErrors; each handler picks its own code on failure, and export reports
    // its failures with UPLOAD_FAILED.
    ADD_FAILED = 100,
    GET_FAILED = 101,
    DEL_FAILED = 102,
    CONVERT_FAILED = 103,
    IMPORT_FAILED = 104,
    UPLOAD_FAILED = 105,
    CLONE_FAILED = 106,
    REINSTALL_FAILED = 107,
    SET_FAILED = 108,
};

// The operator base through which the helpers below add errors to an answer.
typedef QXL::QXLOperatorFunctionalPrototype Frame;

void argumentMissing(Frame& op, QXL::QXLMessageIterator* out, const std::string& text)
{
    // Absent and invalid arguments share code 400 and differ only in the text.
    op.addError(out, QXL::QXLErrors, 400, text.c_str());
}

std::string textOf(const QXL::QXLMessageIterator* in, int id)
{
    std::string text;
    // The read's result is not checked: the text only feeds an error message.
    in->getValue(text, id);
    return text;
}

// An id element: 400 "<name> is absent" without one, "<name> is invalid:
// '<text>'" for one that does not read as an id.
bool readId(Frame& op, QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, int id, const char* name,
            QXL::QXLGUIDBase& value)
{
    // checkChild answers 0 when the element is present.
    if (in->checkChild(id) != 0) {
        argumentMissing(op, out, std::string(name) + " is absent");
        return false;
    }
    if (in->getObject(value, QXL::QXLGUIDReader(), id) != 0) {
        argumentMissing(op, out, QXL::invalidText(name, textOf(in, id)));
        return false;
    }
    return true;
}

// Every id element 1010 as a set; an element that does not read answers 400.
bool readIds(Frame& op, QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, std::set<QXL::QXLGUID>& ids)
{
    // The result can be an empty set; get passes it on as is, while del refuses it.
    if (in->getObject(ids, QXL::QXLReaderSet(QXL::QXLGUIDReader(), ID_SAMPLE_ID, 0), 0) == 0)
        return true;
    // On failure the elements are read again as strings, only to name the first text, in set
    // order, that does not parse as an id; when every text parses, the message names an empty
    // value.
    std::set<std::string> texts;
    in->getObject(texts, QXL::QXLReaderSet(QXL::QXLDefaultReader<std::string>::type(), ID_SAMPLE_ID, 0), 0);
    std::string bad;
    for (const std::string& text : texts) {
        QXL::QXLGUID parsed;
        if (parsed.fromString(text) != 0) {
            bad = text;
            break;
        }
    }
    argumentMissing(op, out, QXL::invalidText("id", bad));
    return false;
}

// The sample record; its configuration is read as the plug-in's
// configuration, so its VM fields are checked.
bool readSample(Frame& op, QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, QXL::QXLEnvSample& sample)
{
    if (in->checkChild(ID_SAMPLE) != 0) {
        argumentMissing(op, out, "sample is absent");
        return false;
    }
    sample.configuration.reset(new QXPEnvConfig());
    if (in->getObject(sample, QXL::QXLEnvSample::Reader(), ID_SAMPLE) != 0) {
        // The reader's own error text follows the prefix.
        argumentMissing(op, out, std::string("sample is invalid: ") + QXL::getErrorMessage());
        return false;
    }
    // A field of the configuration given twice: the request does not say
    // which one it means.
    if (const int repeated = sample.configuration ? sample.configuration->repeatedField() : 0) {
        argumentMissing(op, out,
                        "sample is invalid: Configuration element " + std::to_string(repeated) + " is given twice");
        return false;
    }
    return true;
}

// A text element (Base64 when base64 is set); 400 "<name> is absent".
bool readText(Frame& op, QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, int id, const char* name,
              std::string& value, bool base64 = false)
{
    // The value is read before checkChild is tested, and both must succeed; only the password is
    // taken as Base64.
    const int read = base64 ? in->getValueBase64(value, id) : in->getValue(value, id);
    if (in->checkChild(id) == 0 && read == 0)
        return true;
    argumentMissing(op, out, std::string(name) + " is absent");
    return false;
}

// The storage arguments of import and export, in their order.
bool readStorage(Frame& op, QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, std::string& path,
                 std::string& user, std::string& password)
{
    // The reads stop at the first absent element, so the answer carries exactly one 400.
    return readText(op, in, out, ID_PATH, "path", path) && readText(op, in, out, ID_USER, "user", user) &&
           readText(op, in, out, ID_PASSWORD, "password", password, true);
}

void written(Frame& op, QXL::QXLMessageIterator* out, int result, const char* what)
{
    // Called after addOk, so a failed write adds error 1 to an answer that already reports
    // success.
    if (result != 0)
        op.addError(out, QXL::QXLErrors, 1, (std::string("The ") + what + " could not be written into the answer").c_str());
}

std::string configurationName(const QXL::QXLEnvSample& sample)
{
    QXL::QXLOptionalProperty<std::string> name;
    // Empty when the configuration is absent, its name cannot be read, or no name is specified.
    if (sample.configuration && sample.configuration->getName(name) == 0 && name.isSpecified())
        return name.get();
    return std::string();
}

}  // namespace

const char* const QXPSampleMNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxpsamplem";

// Each format takes the thread's error text for %s, as the handlers and addReply pass it.
const std::map<int, const char*> QXPSampleMErrors = {
    {ADD_FAILED, "Can not add sample: %s"},
    {GET_FAILED, "Can not get samples: %s"},
    {DEL_FAILED, "Can not delete sample: %s"},
    {CONVERT_FAILED, "Can not convert: %s"},
    {SET_FAILED, "Can not set: %s"},
    {UPLOAD_FAILED, "Can not upload files: %s"},
    {IMPORT_FAILED, "Can not import: %s"},
    {REINSTALL_FAILED, "Can not reinstall: %s"},
    {CLONE_FAILED, "Can not clone: %s"},
    {0, ""},
};

QXPSampleMOperator::QXPSampleMOperator()
{
    typedef QXPSampleMOperator Op;
    // What each command does to the template or VM it names (QXL/QXLVmGate.h):
    // templates are VMs of the host, under one gate with them.
    using QXL::QXLOpVm;
    // Gate descriptors: none, or reads or replaces the object that the id element (a template id
    // or an environment id) names.
    const QXLOpVm none{QXLOpVm::none}, readsSample{QXLOpVm::reads, ID_SAMPLE_ID},
        replacesSample{QXLOpVm::replaces, ID_SAMPLE_ID}, readsVm{QXLOpVm::reads, QXL::ID_EID},
        replacesVm{QXLOpVm::replaces, QXL::ID_EID};
    // The table ends with the entry whose name is empty and whose handler is null.
    static const QXLOpMethodEntry methods[] = {
        {"add", method<Op>(&Op::add), 0, nullptr, {{}, {}, none}},  // a new template from a record
        {"del", method<Op>(&Op::del), 0, nullptr, {{ID_SAMPLE_ID}, {}, replacesSample}},
        {"set", method<Op>(&Op::set), 0, nullptr, {{}, {}, replacesSample}},
        {"get", method<Op>(&Op::get), 100, nullptr, {{ID_SAMPLE_ID}, {}, none}},
        {"clone", method<Op>(&Op::clone), 0, nullptr, {{}, {}, readsSample}},
        {"convert_to_vm", method<Op>(&Op::convertS2V), 0, nullptr, {{}, {}, replacesSample}},
        {"convert_to_sample", method<Op>(&Op::convertV2S), 0, nullptr, {{}, {}, replacesVm}},
        {"clone_to_sample", method<Op>(&Op::cloneV2S), 0, nullptr, {{}, {}, readsVm}},
        {"import", method<Op>(&Op::importSample), 0, nullptr, {{}, {}, none}},  // a new template
        {"export", method<Op>(&Op::exportSample), 0, nullptr, {{}, {}, readsSample}},
        {"reinstall", method<Op>(&Op::reinstall), 0, nullptr, {{}, {}, replacesVm}},
        {"", nullptr, 0, nullptr},
    };
    addMethods(methods);
}

QXPSampleMOperator::~QXPSampleMOperator() = default;

void QXPSampleMOperator::init()
{
    // The base init runs first; an SDK init failure is only logged, and the operator stays up.
    QXL::QXLOperatorAsyncPrototype::init();
    if (SDK.init() != 0)
        QXL_LOG(kComponent).put(QXL::LOG_ERROR, "Can't init local QXPSampleM library: %s", QXL::getErrorMessage());
}

int QXPSampleMOperator::reconfigure()
{
    // Wait times are taken from the configuration, when there is one, before the base reconfigure
    // runs.
    if (const QXL::QXLConfigurationSP configuration = getConfiguration()) {
        std::unique_ptr<QXL::QXLMessageIterator> it(configuration->createIterator());
        SDK.initWaitTimes(*it);
    }
    return QXL::QXLOperatorFunctionalPrototype::reconfigure();
}

boost::shared_ptr<QXPSampleMLocal> QXPSampleMOperator::createLocalInstance()
{
    // Each call builds a new local instance whose access is tied to this operator.
    return boost::shared_ptr<QXPSampleMLocal>(
        new QXPSampleMLocal(QXL::QXLOpSyncAccessPrototype::createInstance("", QXL::QXLOperatorSP(this))));
}

QXL::QXLRequestHandlerSP QXPSampleMOperator::getHandler(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    // The handler binds the request and its answer to this operator and to the error table.
    return QXL::QXLRequestHandlerSP(new QXL::QXLOpRequestSyncHandlerPrototype(
        in, out, boost::intrusive_ptr<QXL::QXLOperatorFunctionalPrototype>(this), QXPSampleMErrors, nullptr));
}

void QXPSampleMOperator::addReply(QXL::QXLMessageIterator* out, int code, const char* text)
{
    if (code == 0) {
        addOk(out);
        return;
    }
    // A given text replaces the thread's error message, which then fills the error's %s.
    if (text != nullptr)
        QXL::setErrorMessage("%s", text);
    addError(out, QXPSampleMErrors, code, QXL::getErrorMessage());
}

QXPSampleMLocal* QXPSampleMOperator::local(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out,
                                           boost::shared_ptr<QXPSampleMLocal>& owner)
{
    // owner keeps the instance alive; the raw pointer returned is valid only while owner holds it.
    owner = createLocalInstance();
    // The instance is synced with this request's handler before any operation is called on it.
    owner->sync(getHandler(in, out), "");
    return owner.get();
}

void QXPSampleMOperator::add(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEnvSample sample;
    if (!readSample(*this, in, out, sample))
        return;
    // A record read without a configuration is refused with ADD_FAILED, not 400.
    if (!sample.configuration) {
        QXL::setErrorMessage("Sample configuration is absent");
        return addError(out, QXPSampleMErrors, ADD_FAILED, QXL::getErrorMessage());
    }
    reportStart(in, "with sample " + configurationName(sample), std::string());
    boost::shared_ptr<QXPSampleMLocal> owner;
    // The id is seeded from the record; add writes the id the template got.
    QXL::QXLGUID id = sample.id;
    const int result = local(in, out, owner)->add(sample, &id);
    // A 400 from the local add is answered with code 400; every other failure gets ADD_FAILED.
    if (result == 400) {
        // A value out of its range or bound answers as one that does not read.
        argumentMissing(*this, out, QXL::getErrorMessage());
    } else if (result != 0) {
        addError(out, QXPSampleMErrors, ADD_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(id, QXL::QXLGUIDWriter(), ID_SAMPLE_ID), "sample id");
    }
    reportFinish(in);
}

void QXPSampleMOperator::del(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    std::set<QXL::QXLGUID> ids;
    if (!readIds(*this, in, out, ids))
        return;
    // del refuses an empty id set, which get would accept.
    if (ids.empty())
        return argumentMissing(*this, out, "id is absent");
    reportStart(in);
    boost::shared_ptr<QXPSampleMLocal> owner;
    if (local(in, out, owner)->del(ids) != 0)
        addError(out, QXPSampleMErrors, DEL_FAILED, QXL::getErrorMessage());
    else
        addOk(out);
    reportFinish(in);
}

void QXPSampleMOperator::set(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLGUID id;
    QXL::QXLEnvSample sample;
    // The id is read before the sample, so the first of them that fails gives the answer.
    if (!readId(*this, in, out, ID_SAMPLE_ID, "id", id) || !readSample(*this, in, out, sample))
        return;
    if (!sample.configuration) {
        QXL::setErrorMessage("Sample configuration is absent");
        return addError(out, QXPSampleMErrors, SET_FAILED, QXL::getErrorMessage());
    }
    reportStart(in);
    boost::shared_ptr<QXPSampleMLocal> owner;
    QXL::QXLEnvSample stored;
    // stored receives the template as saved, and the answer returns it.
    const int result = local(in, out, owner)->set(id, sample, &stored);
    if (result == 400) {
        // A value out of its range answers as one that does not read.
        argumentMissing(*this, out, QXL::getErrorMessage());
    } else if (result != 0) {
        addError(out, QXPSampleMErrors, SET_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(stored, QXL::QXLEnvSample::Writer(), ID_SAMPLE), "sample");
    }
    reportFinish(in);
}

void QXPSampleMOperator::get(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    std::set<QXL::QXLGUID> ids;
    // An empty id set is handed to the local get unchanged.
    if (!readIds(*this, in, out, ids))
        return;
    reportStart(in);
    boost::shared_ptr<QXPSampleMLocal> owner;
    std::vector<QXL::QXLEnvSample> samples;
    if (local(in, out, owner)->get(&samples, ids) != 0) {
        addError(out, QXPSampleMErrors, GET_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(samples, QXL::QXLWriterList(QXL::QXLEnvSample::Writer(), ID_SAMPLE), 0),
                "samples");
    }
    reportFinish(in);
}

void QXPSampleMOperator::clone(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLGUID id;
    if (!readId(*this, in, out, ID_SAMPLE_ID, "id", id))
        return;
    reportStart(in);
    boost::shared_ptr<QXPSampleMLocal> owner;
    QXL::QXLGUID made;
    if (local(in, out, owner)->clone(id, &made) != 0) {
        addError(out, QXPSampleMErrors, CLONE_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(made, QXL::QXLGUIDWriter(), ID_SAMPLE_ID), "sample id");
    }
    reportFinish(in);
}

void QXPSampleMOperator::convertS2V(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLGUID id;
    if (!readId(*this, in, out, ID_SAMPLE_ID, "id", id))
        return;
    reportStart(in);
    // The template's id is listed as an environment id, since templates are VMs of the host.
    listEnvId(QXL::QXLEID(id));
    boost::shared_ptr<QXPSampleMLocal> owner;
    QXL::QXLEID eid;
    if (local(in, out, owner)->convertToVm(id, &eid) != 0) {
        addError(out, QXPSampleMErrors, CONVERT_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(eid, QXL::QXLGUIDWriter(), QXL::ID_EID), "environment id");
    }
    reportFinish(in);
}

void QXPSampleMOperator::fromVm(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out, bool clone)
{
    QXL::QXLEID eid;
    if (!readId(*this, in, out, QXL::ID_EID, "eid", eid))
        return;
    // Only the presence of element ID_STOP counts; its value is not read.
    const bool stop = in->checkChild(ID_STOP) == 0;
    listEnvId(eid);
    reportStart(in);
    boost::shared_ptr<QXPSampleMLocal> owner;
    QXL::QXLGUID id;
    QXPSampleMLocal* functional = local(in, out, owner);
    // The flag chooses between cloning and converting the VM; both return the new template's id in
    // id.
    const int result = clone ? functional->cloneToTempl(eid, stop, &id) : functional->convertToTempl(eid, stop, &id);
    if (result != 0) {
        // A clone failure answers CLONE_FAILED, a conversion failure CONVERT_FAILED.
        addError(out, QXPSampleMErrors, clone ? CLONE_FAILED : CONVERT_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(id, QXL::QXLGUIDWriter(), ID_SAMPLE_ID), "sample id");
    }
    reportFinish(in);
}

void QXPSampleMOperator::convertV2S(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    fromVm(in, out, false);
}

void QXPSampleMOperator::cloneV2S(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    fromVm(in, out, true);
}

void QXPSampleMOperator::importSample(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEnvSample sample;
    std::string path, user, password;
    // The sample is read before the storage arguments; the first that fails gives the answer.
    if (!readSample(*this, in, out, sample) || !readStorage(*this, in, out, path, user, password))
        return;
    boost::shared_ptr<QXPSampleMLocal> owner;
    if (local(in, out, owner)->importSample(sample, path, user, password) != 0)
        addError(out, QXPSampleMErrors, IMPORT_FAILED, QXL::getErrorMessage());
    else
        addOk(out);
}

void QXPSampleMOperator::exportSample(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLGUID id;
    if (!readId(*this, in, out, ID_SAMPLE_ID, "id", id))
        return;
    // Without a configuration the object's own stored one is exported.
    std::unique_ptr<QXPEnvConfig> config;
    // The configuration element is optional; without it config stays null, and a null pointer is
    // passed on.
    if (in->checkChild(ID_CONFIG) == 0) {
        config.reset(new QXPEnvConfig());
        if (in->getObject(*config, QXL::QXLEnvConfig::Reader(), ID_CONFIG) != 0)
            return argumentMissing(*this, out, std::string("configuration is invalid: ") + QXL::getErrorMessage());
    }
    std::string path, user, password;
    if (!readStorage(*this, in, out, path, user, password))
        return;
    boost::shared_ptr<QXPSampleMLocal> owner;
    QXL::QXLEnvSample exported;
    // Any export failure is answered with UPLOAD_FAILED.
    if (local(in, out, owner)->exportSample(&exported, id, config.get(), path, user, password) != 0) {
        addError(out, QXPSampleMErrors, UPLOAD_FAILED, QXL::getErrorMessage());
    } else {
        addOk(out);
        written(*this, out, out->putObject(exported, QXL::QXLEnvSample::Writer(), ID_SAMPLE), "sample");
    }
}

void QXPSampleMOperator::reinstall(QXL::QXLMessageIterator* in, QXL::QXLMessageIterator* out)
{
    QXL::QXLEID eid;
    QXL::QXLEnvSample sample;
    // The environment id is read before the sample; the first that fails gives the answer.
    if (!readId(*this, in, out, QXL::ID_EID, "eid", eid) || !readSample(*this, in, out, sample))
        return;
    boost::shared_ptr<QXPSampleMLocal> owner;
    if (local(in, out, owner)->reinstall(eid, sample) != 0)
        addError(out, QXPSampleMErrors, REINSTALL_FAILED, QXL::getErrorMessage());
    else
        addOk(out);
}

// The factory makes this operator under the name qxpsample_manager and the namespace above.
boost::intrusive_ptr<QXL::QXLOpFactory> factoryQXPSampleMOperator =
    QXL::newOperatorFactory<QXPSampleMOperator, 10, 20, 4, true>("qxpsample_manager", QXPSampleMNamespace, 10);

}  // namespace QXP
