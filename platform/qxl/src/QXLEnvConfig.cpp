// Environment records of the framework.
#include <QXL/QXLEnvConfig.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

namespace QXL {

// ---- QXLEnvConfig ----

QXLEnvConfig::QXLEnvConfig(const QXLMessageIterator* it, int flags) {
    (void)flags;
    // A constructor cannot refuse: it takes the fields as they are (the
    // getters answer non-zero for one that does not read); Reader checks them.
    if (it != nullptr) {
        // The message must exist before getIterator is called, because getIterator answers null
        // without one.
        initMsg();
        getIterator()->copyChildrenFrom(*it);
    }
}

QXLEnvConfig::QXLEnvConfig(const QXLEnvConfig& other) {
    // Deep-copies the message. The iterator is not copied; it is created on demand later.
    if (other.m_msg)
        m_msg.reset(other.m_msg->copy(0));
}

QXLEnvConfig& QXLEnvConfig::operator=(const QXLEnvConfig& other) {
    if (this != &other) {
        // The old iterator points into the message about to be replaced, so it is dropped first.
        m_it.reset();
        m_msg.reset(other.m_msg ? other.m_msg->copy(0) : nullptr);
    }
    return *this;
}

QXLEnvConfig::~QXLEnvConfig() {
    // The iterator is released before the message it walks.
    m_it.reset();
    m_msg.reset();
}

int QXLEnvConfig::initMsg() {
    // Creates an empty message only when none exists. It answers 0 in every case.
    if (!m_msg) {
        m_msg.reset(QXLMessage::getFactory()->createNew());
        m_msg->init(0);
    }
    return 0;
}

// Answers null while there is no message. Otherwise it reuses one cached iterator and resets it to
// the root on each call, so a pointer obtained earlier has its position moved by any later call.
QXLMessageIterator* QXLEnvConfig::getIterator() {
    if (!m_msg)
        return nullptr;
    if (!m_it)
        m_it.reset(new QXLMessageIterator(m_msg.get()));
    m_it->reset();
    return m_it.get();
}

const QXLMessageIterator* QXLEnvConfig::getIterator() const {
    // The const form shares the same cached iterator, so even const reads reposition it.
    return const_cast<QXLEnvConfig*>(this)->getIterator();
}

bool QXLEnvConfig::isEqual(const QXLEnvConfig& other) const {
    if (!m_msg || !other.m_msg) {
        // No message and an empty one hold the same (no) fields.
        const QXLEnvConfig& withMsg = m_msg ? *this : other;
        const QXLMessageIterator* it = withMsg.getIterator();
        // Failing to enter a first child means there are no fields. A successful probe leaves the
        // iterator entered, but the next getIterator call resets it.
        return it == nullptr || it->enterFirstChild() != 0;
    }
    return m_msg->isEqualTree(*other.m_msg);
}

int QXLEnvConfig::getOptionalStringAttr(int id, QXLOptionalProperty<std::string>& value) const {
    return getObjectAttr(id, value);
}

int QXLEnvConfig::setOptionalStringAttr(int id, const QXLOptionalProperty<std::string>& value) {
    // What setObjectAttr writes for a text (an element of the id holding the
    // value, no namespace or type), put in one step.
    return setGivenAttr(id, value, [id](QXLMessageIterator& it, const std::string& v) { return it.putValue(v, id); });
}

int QXLEnvConfig::removeAttr(int id) {
    // Without a message there is nothing to remove, and it answers 0 either way.
    QXLMessageIterator* it = getIterator();
    if (it != nullptr)
        it->removeChildren(id);
    return 0;
}

bool QXLEnvConfig::hasAttr(int id) const {
    const QXLMessageIterator* it = getIterator();
    return it != nullptr && it->checkChild(id) == 0;
}

int QXLEnvConfig::getStringListAttr(int id, QXLOptionalProperty<std::set<std::string>>& value) const {
    return getListAttr(id, value);
}

// Deletes every element with the id first, so the list replaces rather than extends. An
// unspecified value only clears the field, while an empty set is written as an explicit empty
// list, which is distinct from having no element.
int QXLEnvConfig::setStringListAttr(const QXLOptionalProperty<std::set<std::string>>& value, int id, int ns) {
    initMsg();
    QXLMessageIterator& it = *getIterator();
    // Each pass re-enters the first remaining element with the id, until none is left.
    while (it.enterFirstChild(id) == 0)
        it.removeCurrent();
    if (!value.isSpecified())
        return 0;
    NamespaceSetterGuard<int> guard(it, ns);
    if (value.get().empty())
        return it.putEmptyList(id);
    return it.putObject(value.get(), QXLWriterListT<QXLWriterIDT<int, QXLWriterString, int>>(id), 0);
}

namespace {

// The start of an element's value for an error text (values may be long).
std::string shownValue(const QXLMessageIterator& it, int id) {
    std::string text;
    // A value that does not read as text shows as "" in the error message.
    if (it.getValue(text, id) != 0)
        return std::string();
    return shownText(text);
}

}  // namespace

// An absent element passes. A present one must read as a long long within min to max inclusive:
// with min 0 and max 10, a value of 11 or the text "x" fails and sets the error text.
int QXLEnvConfig::checkNumberAttr(int id, long long min, long long max) const {
    const QXLMessageIterator* it = getIterator();
    if (it == nullptr || it->checkChild(id) != 0)
        return 0;
    long long value = 0;
    if (it->getValue(value, id) == 0 && value >= min && value <= max)
        return 0;
    setErrorMessage("Configuration element %d holds \"%s\", which is not a whole number from %lld to %lld", id,
                    shownValue(*it, id).c_str(), min, max);
    return -1;
}

int QXLEnvConfig::checkBoolAttr(int id) const {
    const QXLMessageIterator* it = getIterator();
    bool value = false;
    // Passes when there is no message, when the element is absent, or when the element reads as a
    // bool.
    if (it == nullptr || it->checkChild(id) != 0 || it->getValue(value, id) == 0)
        return 0;
    setErrorMessage("Configuration element %d holds \"%s\", which is not a flag (1, true, 0 or false)", id,
                    shownValue(*it, id).c_str());
    return -1;
}

int QXLEnvConfig::checkReadAttr(int id, int read, const char* what) const {
    // read is the getter's answer. A failed read counts only when the element exists, so a getter
    // that fails on an absent field still passes.
    if (read == 0 || !hasAttr(id))
        return 0;
    // What the reader said of it (a field given twice inside an item), when
    // it said anything: checkFields clears the text before its reads.
    const std::string reason = getErrorMessage();
    setErrorMessage("Configuration element %d does not hold a readable %s%s%s", id, what, reason.empty() ? "" : ": ",
                    reason.c_str());
    return -1;
}

int QXLEnvConfig::checkFields() const {
    // Clearing the error text first means checkReadAttr appends only a reason raised during this
    // pass. Each field is read into a throwaway value to prove it readable, and checking stops at
    // the first failure with the message set.
    clearErrorMessage();
    QXLOptionalProperty<QXLGUID> sample;
    QXLOptionalProperty<QXLOS> os;
    QXLOptionalProperty<QXLIPAddressList> addresses;
    QXLOptionalProperty<std::vector<std::string>> nameservers;
    QXLOptionalProperty<std::set<std::string>> domains;
    if (checkReadAttr(ID_BASE_SAMPLE_ID, getBaseSampleId(sample), "template id") != 0 ||
        checkReadAttr(ID_OS, getObjectAttr(ID_OS, os), "operating system record") != 0 ||
        checkReadAttr(ID_ADDRESS, getAddresses(addresses), "address list") != 0 ||
        checkReadAttr(ID_NAMESERVER, getNameservers(nameservers), "name server list") != 0 ||
        checkReadAttr(ID_SEARCH_DOMAIN, getSearchDomains(domains), "search domain list") != 0)
        return -1;
    return 0;
}

int QXLVEnvConfig::checkFields() const {
    clearErrorMessage();
    QXLOptionalProperty<std::set<QXLQoS>> qoses;
    // The fields specific to the virtual configuration are checked first. The base check clears
    // the error text again, but it runs only after these have passed, so no failure text is lost.
    if (checkBoolAttr(ID_DISABLED) != 0 || checkReadAttr(ID_QOS, getQoSes(qoses), "QoS list") != 0)
        return -1;
    return QXLEnvConfig::checkFields();
}

bool QXLEnvConfig::isListField(int id) const {
    // Names the ids that the configuration holds as lists.
    return id == ID_ADDRESS || id == ID_NAMESERVER || id == ID_SEARCH_DOMAIN;
}

bool QXLVEnvConfig::isListField(int id) const { return id == ID_QOS || QXLEnvConfig::isListField(id); }

int QXLEnvConfig::repeatedField() const {
    const QXLMessageIterator* it = getIterator();
    // Without a message it answers 0. isListField is passed to findRepeatedChild as the test for
    // list ids.
    return it == nullptr ? 0 : it->findRepeatedChild([this](int id) { return isListField(id); });
}

int QXLEnvConfig::getType(std::string& type) const { return getStringAttr(ID_TYPE, type); }

int QXLEnvConfig::setType(const std::string& type) {
    // The error text reports TYPE_CAPACITY - 1 as the longest allowed type, so the capacity is one
    // more than the longest type accepted.
    if (!limited_length_string<TYPE_CAPACITY>::fits(type)) {
        setErrorMessage("Environment type \"%s\" is longer than %d characters", shownText(type).c_str(),
                        TYPE_CAPACITY - 1);
        return -1;
    }
    return setStringAttr(ID_TYPE, type);
}

// Unlike the optional getters, this one hands back a plain value and fails whenever the OS object
// does not read.
int QXLEnvConfig::getOS(QXLOS& os) const {
    QXLOptionalProperty<QXLOS> read;
    if (getObjectAttr(ID_OS, read) != 0)
        return -1;
    os = read.get();
    return 0;
}

int QXLEnvConfig::Writer::operator()(QXLMessageIterator& it, const QXLEnvConfig& config) const {
    const QXLMessageIterator* from = config.getIterator();
    if (from == nullptr)
        return 0;  // no fields
    // m_handOver is a one-shot flag. The first write after it is set moves the children out of
    // config, which empties it, and clears the flag. Every other write copies.
    if (config.m_handOver) {
        config.m_handOver = false;
        return it.moveChildrenFrom(*from);
    }
    return it.copyChildrenFrom(*from);
}

int QXLEnvConfig::Reader::operator()(const QXLMessageIterator& it, QXLEnvConfig& config) const {
    // The fields are taken only when every one of them reads; otherwise the
    // configuration keeps what it held.
    std::unique_ptr<QXLMessage, MessageDestroyer> before(config.m_msg ? config.m_msg->copy(0) : nullptr);
    config.initMsg();
    QXLMessageIterator* to = config.getIterator();
    // The target is emptied before copying, so fields from the previous contents cannot mix with
    // the incoming ones.
    to->removeAllChildren();
    if (to->copyChildrenFrom(it) == 0 && config.checkFields() == 0)
        return 0;
    // The iterator points into the rejected message, so it is dropped before the saved message
    // (null if there was none) is put back.
    config.m_it.reset();
    config.m_msg = std::move(before);
    return -1;
}

int QXLEnvConfig::FilterConfigReader::operator()(const QXLMessageIterator& it, unsigned& filter) const {
    long long value = 0;
    // Accepts -1 through 0xFFFFFFFF. The cast turns -1 into 4294967295, so both spell all bits
    // set, while 5 stays 5 and 4294967296 fails.
    if (it.getValue(value, 0) != 0 || value < -1 || value > 0xFFFFFFFFLL)
        return -1;
    filter = static_cast<unsigned>(value);
    return 0;
}

QXLVEnvConfig::~QXLVEnvConfig() = default;

// ---- QXLEnv ----

QXLEnv::~QXLEnv() = default;

// Prefers a non-empty name, then a non-empty hostname, and falls back to the id's text.
std::string QXLEnv::getTitle() const {
    QXLOptionalProperty<std::string> text;
    if (m_config && m_config->getName(text) == 0 && text.isSpecified() && !text.get().empty())
        return text.get();
    if (m_config && m_config->getHostname(text) == 0 && text.isSpecified() && !text.get().empty())
        return text.get();
    return m_eid.toString();
}

int QXLEnv::Writer::operator()(QXLMessageIterator& it, const QXLEnv& env) const {
    // Fields are written in the order eid, config (only when one is held), status, parent, and
    // writing stops at the first failure.
    if (it.putObj(env.getEID(), ID_EID) != 0)
        return -1;
    if (env.getConfig() && it.putObject(*env.getConfig(), QXLEnvConfig::Writer(), ID_CONFIG) != 0)
        return -1;
    if (it.putObj(env.getStatus(), ID_STATUS) != 0)
        return -1;
    return it.putObj(env.getParentEID(), ID_PARENT);
}

int QXLEnv::Reader::operator()(const QXLMessageIterator& it, QXLEnv& env) const {
    QXLEID eid, parent;
    if (it.getObj(eid, ID_EID) != 0)
        return -1;
    // A config is created even when the message has none, so a read environment never has a null
    // config.
    if (!env.m_config)
        env.m_config.reset(new QXLEnvConfig());
    // The config is read into the environment's existing object in place, so it may already have
    // changed when a later status or parent read fails. eid, status and parent are assigned only
    // at the end.
    if (it.checkChild(ID_CONFIG) == 0 && it.getObject(*env.m_config, QXLEnvConfig::Reader(), ID_CONFIG) != 0)
        return -1;
    QXLEnvStatus status;
    if (it.checkChild(ID_STATUS) == 0 && it.getObj(status, ID_STATUS) != 0)
        return -1;
    if (it.checkChild(ID_PARENT) == 0 && it.getObj(parent, ID_PARENT) != 0)
        return -1;
    env.m_eid = eid;
    // An absent status or parent is stored default-constructed, which overwrites the environment's
    // previous values.
    env.m_status = status;
    env.m_parent = parent;
    return 0;
}

// ---- list and log options ----

int QXLEnvMListOptions::Writer::operator()(QXLMessageIterator& it, const QXLEnvMListOptions& v) const {
    it.putValue(v.limit, 1);
    it.putValue(v.type, 2);
    it.putValue(v.owner, 3);
    it.putValue(v.parent, 4);
    // Only the result of writing the statuses at 5 is returned.
    return Internal::putItems(it, v.statuses, 5);
}

int QXLEnvMListOptions::Reader::operator()(const QXLMessageIterator& it, QXLEnvMListOptions& v) const {
    // limit must read when it is present, and statuses must read. type, owner and parent are read
    // without checking their answers. The result goes into a local, so v changes only on success.
    QXLEnvMListOptions read;
    if (it.checkChild(1) == 0 && it.getValue(read.limit, 1) != 0)
        return -1;
    it.getValue(read.type, 2);
    it.getValue(read.owner, 3);
    it.getValue(read.parent, 4);
    if (Internal::getItems(it, read.statuses, 5) != 0)
        return -1;
    v = read;
    return 0;
}

QXLLogOptions::~QXLLogOptions() = default;

namespace {
// The default parser factories of the polymorphic records built here.
QXLDerivedParserFactoryT<QXLEnv, QXLEnv, QXLEnv, QXLEnv::Reader, QXLEnv::Writer> g_envFactory(true);
// Constructed during static initialization with true, like the environment factory above it.
QXLDerivedParserFactoryT<QXLLogOptions, QXLLogOptions, QXLLogOptions, QXLLogOptions::Reader, QXLLogOptions::Writer>
    g_logOptionsFactory(true);
}  // namespace

}  // namespace QXL
