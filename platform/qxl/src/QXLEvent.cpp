// Events, their payloads, the broadcaster's message and the environment cache
// updater (QXLEvent.h).
#include <QXL/QXLEvent.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLWriter.h>
#include <QXL/QXLWriterTemplates.h>

#include <memory>

namespace QXL {

// Payload classes append "/" and their category to a message's subscription name, for example
// "/env_status".
const char* const QXLEvent::subscriptionName = "qxl_event";
const int QXLEvent::eventTag = 1;
const char* const QXLEnvStatusEvent::category = "env_status";
const char* const QXLEnvConfigEvent::category = "env_config";

namespace {

// The payload factories of the framework's own event classes.
const QXLDerivedParserFactoryT<QXLEnvStatusEvent, QXLEventData, QXLEventData, QXLEnvStatusEvent::Reader,
                               QXLEnvStatusEvent::Writer>
    statusEventFactory(false);
// Both payload factories are built with false, while the record factories elsewhere pass true.
const QXLDerivedParserFactoryT<QXLEnvConfigEvent, QXLEventData, QXLEventData, QXLEnvConfigEvent::Reader,
                               QXLEnvConfigEvent::Writer>
    configEventFactory(false);

int putId(QXLMessageIterator& it, const QXLEID& eid, int id) { return it.putValue(eid.toString(), id); }

// Fails when the element is missing or its text does not parse as an eid.
int getId(const QXLMessageIterator& it, QXLEID& eid, int id)
{
    std::string text;
    return it.getValue(text, id) == 0 && eid.fromString(text) == 0 ? 0 : -1;
}

int addCategory(QXLMessage& msg, const char* category)
{
    return msg.setSubscriptionName(msg.getSubscriptionName() + "/" + category);
}

// The root item is depth 0, so items may nest 16 levels below it; deeper trees fail to write or
// read.
const int kMaxInfoDepth = 16;

int writeInfo(QXLMessageIterator& it, const QXLInfo& info, int depth)
{
    if (depth > kMaxInfoDepth)
        return -1;
    // The results are combined with |, so all three writes are attempted and any non-zero answer
    // marks failure.
    int result = it.putValue(info.name, 1) | it.putValue(info.value, 2) | it.putValue(info.flag, 3);
    for (const std::pair<const std::string, QXLInfo>& item : info.items) {
        // Each sub-item becomes its own child 4. The map key is not written, only the item's own
        // name.
        it.addChild(4);
        result |= writeInfo(it, item.second, depth + 1);
        it.leaveChild();
    }
    return result == 0 ? 0 : -1;
}

int readInfo(const QXLMessageIterator& it, QXLInfo& info, int depth)
{
    if (depth > kMaxInfoDepth)
        return -1;
    QXLInfo read;
    if (it.getValue(read.name, 1) != 0 || it.getValue(read.value, 2) != 0 || it.getValue(read.flag, 3) != 0)
        return -1;
    // A failed move to the next sibling stays on the last item: leave it after.
    bool entered = false;
    for (int found = it.enterChild(4); found == 0; found = it.enterNextSibling(4)) {
        entered = true;
        QXLInfo item;
        if (readInfo(it, item, depth + 1) != 0) {
            // The child has to be left before failing, so the caller's iterator returns to the
            // item level.
            it.leaveChild();
            return -1;
        }
        // Items are keyed by name. std::map::insert keeps the first of two items with the same
        // name and drops the second.
        read.items.insert(std::make_pair(item.name, item));
    }
    if (entered)
        it.leaveChild();
    // info is assigned only once the whole tree has read.
    info = read;
    return 0;
}

}  // namespace

// ---- information items ----

QXLEnvInfo::QXLEnvInfo(const QXLEID& eid) : m_info(eid.toString(), "env", true) {}

QXLEnvInfo::QXLEnvInfo(const QXLEnv& env) : QXLEnvInfo(env.getEID())
{
    QXLOptionalProperty<std::string> name;
    // The name parameter is added only when the configuration holds a specified name.
    if (env.getConfig() && env.getConfig()->getName(name) == 0 && name.isSpecified())
        m_info.setParameter(QXLInfo(name.get(), "name", true));
}

int QXLInfoWriter::operator()(QXLMessageIterator& it, const QXLInfo& info) const { return writeInfo(it, info, 0); }

int QXLInfoReader::operator()(const QXLMessageIterator& it, QXLInfo& info) const { return readInfo(it, info, 0); }

// ---- the envelope ----

QXLEventData::~QXLEventData() = default;

// Without an explicit eid, the event is attributed to the local environment.
QXLEvent::QXLEvent(const std::string& name) : m_eid(QXLConfiguration::getLocalEID()), m_name(name) {}

QXLEvent::QXLEvent(const QXLEID& eid, const std::string& name) : m_eid(eid), m_name(name) {}

int QXLEvent::Writer::operator()(QXLMessageIterator& it, const QXLEvent& event) const
{
    int result = putId(it, event.m_eid, 1) | it.putValue(event.m_name, 2) | it.putValue(event.m_category, 3);
    result |= it.putObject(event.m_info, QXLInfoWriter(), 4);
    // A payload of a type without a registered writer is written as -1.
    if (it.putObject(event.m_data, QXLWriterDerived<QXLEventData>(), 5) != 0)
        return -1;
    return result == 0 ? 0 : -1;
}

int QXLEvent::Reader::operator()(const QXLMessageIterator& it, QXLEvent& event) const
{
    QXLEvent read;
    // The eid, name, category and info are required.
    if (getId(it, read.m_eid, 1) != 0 || it.getValue(read.m_name, 2) != 0 || it.getValue(read.m_category, 3) != 0 ||
        it.getObject(read.m_info, QXLInfoReader(), 4) != 0)
        return -1;
    // The payload is optional and its read answer is ignored, so an event whose payload type has
    // no reader still reads, keeping the default m_data.
    if (it.checkChild(5) == 0)
        it.getObject(read.m_data, QXLReaderDerived<QXLEventData>(), 5);
    event = read;
    return 0;
}

// ---- payloads ----

void QXLEnvStatusEvent::toInfo(QXLInfo& info) const
{
    // Each status is encoded as "state/transition", so state 3 with transition 0 gives "3/0".
    info.setParameter(QXLInfo(intToStr(cur.state) + "/" + intToStr(cur.transition), "current", true));
    info.setParameter(QXLInfo(intToStr(prev.state) + "/" + intToStr(prev.transition), "previous", true));
}

int QXLEnvStatusEvent::addSubscriptionName(QXLMessage& msg) const { return addCategory(msg, category); }

int QXLEnvStatusEvent::Writer::operator()(QXLMessageIterator& it, const QXLEnvStatusEvent& event) const
{
    int result = putId(it, event.eid, 1) | putId(it, event.source, 2);
    result |= it.putObject(event.cur, QXLEnvStatus::Writer(), 3);
    result |= it.putObject(event.prev, QXLEnvStatus::Writer(), 4);
    return result == 0 ? 0 : -1;
}

int QXLEnvStatusEvent::Reader::operator()(const QXLMessageIterator& it, QXLEnvStatusEvent& event) const
{
    QXLEnvStatusEvent read;
    if (getId(it, read.eid, 1) != 0 || getId(it, read.source, 2) != 0 ||
        it.getObject(read.cur, QXLEnvStatus::Reader(), 3) != 0 ||
        it.getObject(read.prev, QXLEnvStatus::Reader(), 4) != 0)
        return -1;
    event = read;
    return 0;
}

void QXLEnvConfigEvent::toInfo(QXLInfo& info) const
{
    info.setParameter(QXLInfo(parent.toString(), "parent", true));
}

int QXLEnvConfigEvent::addSubscriptionName(QXLMessage& msg) const { return addCategory(msg, category); }

int QXLEnvConfigEvent::Writer::operator()(QXLMessageIterator& it, const QXLEnvConfigEvent& event) const
{
    // The event's eid goes at 1 and its parent at 2; a payload missing either fails to read.
    int result = putId(it, event.eid, 1) | putId(it, event.parent, 2);
    // A virtual configuration that is the configuration itself is written once (at 4).
    if (event.config && event.config.get() != event.vconfig.get())
        result |= it.putObject(*event.config, QXLEnvConfig::Writer(), 3);
    if (event.vconfig)
        result |= it.putObject(*event.vconfig, QXLVEnvConfig::Writer(), 4);
    return result == 0 ? 0 : -1;
}

int QXLEnvConfigEvent::Reader::operator()(const QXLMessageIterator& it, QXLEnvConfigEvent& event) const
{
    QXLEnvConfigEvent read;
    if (getId(it, read.eid, 1) != 0 || getId(it, read.parent, 2) != 0)
        return -1;
    // A separate plain configuration is read from 3 only when the writer put one there.
    if (it.checkChild(3) == 0) {
        boost::shared_ptr<QXLEnvConfig> config(new QXLEnvConfig());
        if (it.getObject(*config, QXLEnvConfig::Reader(), 3) != 0)
            return -1;
        read.config = config;
    }
    if (it.checkChild(4) == 0) {
        boost::shared_ptr<QXLVEnvConfig> config(new QXLVEnvConfig());
        if (it.getObject(*config, QXLVEnvConfig::Reader(), 4) != 0)
            return -1;
        read.vconfig = config;
        // When only 4 was present, both pointers share the virtual configuration, which undoes the
        // writer's single write.
        if (!read.config)
            read.config = config;
    }
    event = read;
    return 0;
}

QXLAlertData::~QXLAlertData() = default;

void QXLAlertData::toInfo(QXLInfo& info) const
{
    info.setParameter(QXLInfo(intToStr(severity), "severity", true));
    info.setParameter(QXLEnvInfo(eid).info());
}

int QXLAlertData::addSubscriptionName(QXLMessage& msg) const { return addCategory(msg, alertCategory()); }

bool QXLAlertData::compareID(const boost::shared_ptr<QXLAlertData>& other) const
{
    // Matches on the environment alone, while compareData also requires the same severity.
    return other && other->eid == eid;
}

bool QXLAlertData::compareData(const boost::shared_ptr<QXLAlertData>& other) const
{
    return other && other->eid == eid && other->severity == severity;
}

int QXLAlertData::Writer::operator()(QXLMessageIterator& it, const QXLAlertData& alert) const
{
    // Both fields are attempted, and either failing gives -1.
    return (it.putValue(alert.severity, 1) | putId(it, alert.eid, 2)) == 0 ? 0 : -1;
}

int QXLAlertData::Reader::operator()(const QXLMessageIterator& it, QXLAlertData& alert) const
{
    int severity = 0;
    QXLEID eid;
    if (it.getValue(severity, 1) != 0 || getId(it, eid, 2) != 0)
        return -1;
    alert.severity = severity;
    alert.eid = eid;
    return 0;
}

// ---- the broadcaster ----

void QXLBroadcaster::handleEvent(const QXLEvent& event)
{
    QXLMessage* msg = createMsg(event);
    if (msg != nullptr)
        transmit(msg);
}

QXLMessage* QXLBroadcaster::createMsg(const QXLEvent& event)
{
    // The caller owns the returned message; handleEvent hands it on to transmit.
    QXLMessage* msg = QXLMessage::getFactory()->createNew();
    if (msg == nullptr)
        return nullptr;
    msg->init(0);
    // 0x20 is added while every flag already set is kept.
    msg->setFlags(msg->getFlags() | 0x20);
    QXLEvent::addSubscription(event, *msg);
    std::string id;
    // An id already set by addSubscription is kept; a new one is generated only when it is missing
    // or empty.
    if (msg->getID(id) != 0 || id.empty())
        msg->setID(QXLMessage::generateID());
    std::unique_ptr<QXLMessageIterator> it(msg->createIterator());
    // The existing events container is reused or a new one is added, and the iterator is left
    // inside it for the write.
    if (it->enterChild(QXLEvent::ID_EVENTS) != 0)
        it->addChild(QXLEvent::ID_EVENTS);
    // A failed write is only logged. The message is still returned and transmitted.
    if (it->putObj(event, QXLEvent::eventTag) != 0)
        QXL_LOG("QXL").put(LOG_WARNING, "The event '%s' was written without its payload", event.getName().c_str());
    return msg;
}

// ---- the environment cache updater ----

void QXLEnvCacheUpdater::handleEvent(const QXLEnvStatusEvent& event)
{
    QXLEnvCache* envs = cache();
    if (envs == nullptr)
        return;
    // QXLEnvStatus(1, 0) drops the cached record instead of storing the status.
    if (event.cur == QXLEnvStatus(1, 0)) {
        envs->remove(event.eid);
        return;
    }
    // A known record keeps its configuration and takes the status in place.
    if (envs->setStatus(event.eid, event.cur) == 0)
        return;
    // A status without a known record: the record comes with the next
    // configuration event; the status is kept by then.
    QXLEnvSP env(new QXLEnv());
    // Inserted without a configuration; insert keeps this status until a configuration event
    // replaces the entry.
    env->setEID(event.eid);
    env->setStatus(event.cur);
    if (envs->insert(env) != 0)
        QXL_LOG("QXL").put(LOG_WARNING, "Can't cache the status of %s: %s", event.eid.toString().c_str(),
                           getErrorMessage());
}

void QXLEnvCacheUpdater::handleEvent(const QXLEnvConfigEvent& event)
{
    QXLEnvCache* envs = cache();
    if (envs == nullptr)
        return;
    QXLEnvSP env(new QXLEnv());
    env->setEID(event.eid);
    env->setParentEID(event.parent);
    // The virtual configuration is the fuller one of a VM; the cache copies it.
    boost::shared_ptr<const QXLEnvConfig> config =
        event.vconfig ? boost::shared_ptr<const QXLEnvConfig>(event.vconfig) : event.config;
    if (config)
        env->setConfig(boost::const_pointer_cast<QXLEnvConfig>(config));
    QXLEnvStatus cached;
    // Configuration events carry no status, so the cached one is carried over; without this, the
    // insert would reset it to the default.
    if (envs->getStatus(event.eid, &cached) == 0)
        env->setStatus(cached);
    if (envs->insert(env) != 0)
        QXL_LOG("QXL").put(LOG_WARNING, "Can't cache the configuration of %s: %s", event.eid.toString().c_str(),
                           getErrorMessage());
}

}  // namespace QXL
