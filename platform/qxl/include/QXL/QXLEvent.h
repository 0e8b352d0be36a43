// Events and alerts: what operators tell the agent's clients without being
// asked, and how they fan an event out to its receivers.
//
// - QXLEvent: the envelope (the sender's environment id, a name, a category,
//   an information item and a typed payload, a QXLEventData).
// - Payloads: QXLEnvStatusEvent (an environment's status changed),
//   QXLEnvConfigEvent (its configuration changed), QXLAlertData (an alert).
// - QXLReceiver<T>, QXLDispatcher<T> (receivers by priority),
//   QXLLoggedEventDispatcher<T> (generic receivers see the whole event, typed
//   ones its payload), QXLBroadcaster (an event becomes a bus message) and
//   QXLOperatorPrototype::Broadcaster (posted through one operator).
// - QXLEnvCacheUpdater: keeps the agent's environment cache in step with the
//   status and configuration events.
//
// An event is written (QXLEvent::Writer, schema 292/160) at element 1307 of
// its message under QXLEvent::eventTag: 1 the sender's id, 2 the name, 3 the
// category, 4 the information item, 5 the payload (schema type of its class).
#pragma once

#include <QXL/QXLAuthTypes.h>
#include <QXL/QXLEnvCache.h>
#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLRefCounter.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLValueTypes.h>

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

namespace QXL {

class QXLEvent;

// The information item of an environment: named "env", its value the id's
// text; made from a record it also carries the name ("name") when known.
class QXLEnvInfo {
public:
    explicit QXLEnvInfo(const QXLEID& eid);
    explicit QXLEnvInfo(const QXLEnv& env);
    ~QXLEnvInfo() = default;

    QXLInfo& info() { return m_info; }
    const QXLInfo& info() const { return m_info; }

private:
    QXLInfo m_info;
};

// Writes an information item: 1 name, 2 value, 3 flag, 4 one element per
// sub-item (written the same way).
struct QXLInfoWriter : QXLWriterBaseT<QXLInfoWriter> {
    int operator()(QXLMessageIterator& it, const QXLInfo& info) const;
};
struct QXLInfoReader {
    int operator()(const QXLMessageIterator& it, QXLInfo& info) const;
};

// The payload of an event. Readers and writers of the derived classes are
// registered with the parser factory of QXLEventData.
class QXLEventData {
public:
    QXLEventData() = default;
    virtual void toInfo(QXLInfo& info) const = 0;
    virtual ~QXLEventData();
    // Adds the payload's category to the message's subscription name.
    virtual int addSubscriptionName(QXLMessage& msg) const = 0;

    // The message's subscription name becomes the event's, then the payload's
    // part is added; the payload's result, 0 without one.
    template <class E>
    static int addSubscription(const E& event, QXLMessage& msg);
};

typedef boost::shared_ptr<QXLEventData> QXLEventDataSP;

class QXLEvent {
public:
    static const char* const subscriptionName;  // "qxl_event"
    static const int eventTag;                 // 1, the element of the event under 1307
    enum { ID_EVENTS = 1307 };

    // Sent by this agent's node (QXLConfiguration::getLocalEID()).
    explicit QXLEvent(const std::string& name);
    // The sender's environment id, the event's name.
    QXLEvent(const QXLEID& eid, const std::string& name);
    QXLEvent() = default;

    // Stores the payload, takes its category, lets it fill the information
    // item, and adds the sender's id as the parameter "source_env".
    template <class T>
    void setData(const boost::shared_ptr<T>& data);

    template <class E>
    static int addSubscription(const E& event, QXLMessage& msg) {
        return QXLEventData::addSubscription(event, msg);
    }

    const QXLEID& getEID() const { return m_eid; }
    const std::string& getName() const { return m_name; }
    const std::string& getCategory() const { return m_category; }
    const QXLInfo& getInfo() const { return m_info; }
    QXLInfo& getInfo() { return m_info; }
    const QXLEventDataSP& getData() const { return m_data; }
    const QXLSID& getSID() const { return m_sid; }

    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 160; }
        int operator()(QXLMessageIterator& it, const QXLEvent& event) const;
    };
    // Reads the envelope and, through the registered factories, the payload
    // (a payload of an unregistered type is left empty).
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEvent& event) const;
    };

private:
    QXLEID m_eid;
    std::string m_name;
    std::string m_category;
    QXLSID m_sid;
    QXLInfo m_info;
    QXLEventDataSP m_data;
};

// An environment's status changed from prev to cur.
class QXLEnvStatusEvent : public QXLEventData {
public:
    static const char* const category;  // "env_status"

    QXLEnvStatusEvent() = default;
    QXLEnvStatusEvent(const QXLEID& eid, const QXLEID& source, const QXLEnvStatus& cur, const QXLEnvStatus& prev)
        : eid(eid), source(source), cur(cur), prev(prev) {}

    void toInfo(QXLInfo& info) const override;
    int addSubscriptionName(QXLMessage& msg) const override;

    QXLEID eid;
    QXLEID source;
    QXLEnvStatus cur;
    QXLEnvStatus prev;

    // 1 id, 2 source id, 3 current status, 4 previous status; schema 292/161.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 161; }
        int operator()(QXLMessageIterator& it, const QXLEnvStatusEvent& event) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnvStatusEvent& event) const;
    };
};

// An environment's configuration changed: its id, its parent's, and its
// configuration and virtual configuration (either may be empty).
class QXLEnvConfigEvent : public QXLEventData {
public:
    static const char* const category;  // "env_config"

    QXLEnvConfigEvent() = default;
    QXLEnvConfigEvent(const QXLEID& eid, const QXLEID& parent, boost::shared_ptr<const QXLEnvConfig> config,
                      boost::shared_ptr<const QXLVEnvConfig> vconfig)
        : eid(eid), parent(parent), config(std::move(config)), vconfig(std::move(vconfig)) {}

    void toInfo(QXLInfo& info) const override;
    int addSubscriptionName(QXLMessage& msg) const override;

    QXLEID eid;
    QXLEID parent;
    boost::shared_ptr<const QXLEnvConfig> config;
    boost::shared_ptr<const QXLVEnvConfig> vconfig;

    // 1 id, 2 parent id, 3 configuration, 4 virtual configuration; schema
    // 292/162. A configuration that is the virtual one is only written at 4
    // (and read back as both).
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 162; }
        int operator()(QXLMessageIterator& it, const QXLEnvConfigEvent& event) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnvConfigEvent& event) const;
    };
};

// An alert: a severity (0 information, 2 error) and the environment it is
// about. Derived classes add their text through toInfo.
class QXLAlertData : public QXLEventData {
public:
    QXLAlertData() = default;
    ~QXLAlertData() override;

    // Adds "severity" and "env" sub-items to the item.
    void toInfo(QXLInfo& info) const override;
    int addSubscriptionName(QXLMessage& msg) const override;
    virtual bool compareID(const boost::shared_ptr<QXLAlertData>& other) const;
    virtual bool compareData(const boost::shared_ptr<QXLAlertData>& other) const;
    // The category added to the subscription name ("alert" here).
    virtual const char* alertCategory() const { return "alert"; }

    int severity = 0;
    QXLEID eid;

    // 1 severity, 2 environment id; schema 292/140.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 292; }
        static int getTypeID() { return 140; }
        int operator()(QXLMessageIterator& it, const QXLAlertData& alert) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLAlertData& alert) const;
    };
};

// ---- receivers and dispatchers ----

template <class T>
class QXLReceiver : public virtual QXLRefCounter {
public:
    virtual void handleEvent(const T& event) = 0;
    virtual void handleEventLoss(const QXLEID&) {}
    ~QXLReceiver() override = default;
};

// Receivers by priority, lowest first; equal priorities in the order they
// subscribed. Receivers are called without the lock, from a copy, so they may
// subscribe and unsubscribe during a dispatch (effective from the next event).
template <class T>
class QXLDispatcher : public QXLReceiver<T> {
public:
    typedef boost::intrusive_ptr<QXLReceiver<T>> ReceiverSP;
    typedef std::multimap<int, ReceiverSP> Subscribers;

    int subscribe(const ReceiverSP& receiver, int priority) {
        QXLGuard guard(m_lock);
        m_subscribers.insert(std::make_pair(priority, receiver));
        return 0;
    }
    // Removes every subscription of the receiver.
    int unsubscribe(const ReceiverSP& receiver) {
        QXLGuard guard(m_lock);
        for (typename Subscribers::iterator it = m_subscribers.begin(); it != m_subscribers.end();)
            it = it->second == receiver ? m_subscribers.erase(it) : std::next(it);
        return 0;
    }
    void unsubscribeAll() {
        QXLGuard guard(m_lock);
        m_subscribers.clear();
    }
    Subscribers getSubscribers() const {
        QXLGuard guard(m_lock);
        return m_subscribers;
    }
    void handleEvent(const T& event) override {
        for (const typename Subscribers::value_type& entry : getSubscribers())
            entry.second->handleEvent(event);
    }
    void handleEventLoss(const QXLEID& eid) override {
        for (const typename Subscribers::value_type& entry : getSubscribers())
            entry.second->handleEventLoss(eid);
    }

private:
    mutable QXLLock m_lock;
    Subscribers m_subscribers;
};

// Dispatches whole events: first to the generic receivers (events()), then,
// when the payload is a T, the payload to the typed receivers.
template <class T>
class QXLLoggedEventDispatcher : public virtual QXLDispatcher<T> {
public:
    QXLDispatcher<QXLEvent>& events() { return m_events; }

    void handleEvent(const QXLEvent& event) {
        m_events.handleEvent(event);
        if (const T* payload = dynamic_cast<const T*>(event.getData().get()))
            QXLDispatcher<T>::handleEvent(*payload);
    }
    using QXLDispatcher<T>::handleEvent;

private:
    // Not heap-held: it lives as the member it is, never through a pointer.
    struct Events : QXLDispatcher<QXLEvent> {
        Events() { addRef(); }
    };
    Events m_events;
};

// Turns each event into a bus message and hands it to transmit().
class QXLBroadcaster : public QXLReceiver<QXLEvent> {
public:
    void handleEvent(const QXLEvent& event) override;
    ~QXLBroadcaster() override = default;
    // Takes the message over; the result of the send.
    virtual int transmit(QXLMessage* msg) = 0;
    // The event's message (caller owns it), or null when no message can be made.
    virtual QXLMessage* createMsg(const QXLEvent& event);
};

// A broadcaster bound to one operator (not owned): posts with 0 (alerts, Alert
// true) or -1 (events).
template <class B, bool Alert>
class QXLOperatorPrototype::Broadcaster : public B {
public:
    explicit Broadcaster(QXLOperatorPrototype* op) : m_op(op) {}
    int transmit(QXLMessage* msg) override { return m_op->post(msg, Alert ? 0 : -1); }

private:
    QXLOperatorPrototype* m_op;
};

// Keeps the agent's environment cache in step: a configuration event inserts
// or replaces the environment's record (keeping a cached status), a status
// event sets its status, and the status (1, 0) (no such environment) removes
// it. Does nothing while the agent keeps no cache.
class QXLEnvCacheUpdater : public QXLReceiver<QXLEnvStatusEvent>, public QXLReceiver<QXLEnvConfigEvent> {
public:
    // The cache to update; null: the agent's (envCache()) at each event.
    explicit QXLEnvCacheUpdater(QXLEnvCache* cache = nullptr) : m_cache(cache) {}
    void handleEvent(const QXLEnvStatusEvent& event) override;
    void handleEvent(const QXLEnvConfigEvent& event) override;

private:
    QXLEnvCache* cache() const { return m_cache != nullptr ? m_cache : envCache(); }
    QXLEnvCache* m_cache;
};

// ---- inline templates ----

template <class E>
int QXLEventData::addSubscription(const E& event, QXLMessage& msg)
{
    msg.setSubscriptionName(E::subscriptionName);
    return event.getData() ? event.getData()->addSubscriptionName(msg) : 0;
}

template <class T>
void QXLEvent::setData(const boost::shared_ptr<T>& data)
{
    m_data = data;
    m_category = T::category;
    data->toInfo(m_info);
    QXLEnvInfo source(m_eid);
    source.info().setName("source_env");
    m_info.setParameter(std::move(source.info()));
}

}  // namespace QXL
