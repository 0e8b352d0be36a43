// The framework's events in the test process: dispatchers and their order,
// the logged dispatcher's typed receivers, the broadcaster's message and its
// round trip, the alert parser factory's registration, the environment cache
// updater, and the event loop's order of once-handlers under a clock that
// steps backwards.
#include <QXL/QXLEvent.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// The test events are about VM and sent by NODE. The broadcaster test tells them apart by checking
// that the payload's eid is VM while its source and the event's own id are NODE.
const QXLEID VM(QXLGUID(0x11, 0x22));
const QXLEID NODE(QXLGUID(0x33, 0x44));

// Records the events it receives in a shared log, tagged with its name.
template <class T>
class Recorder : public QXLReceiver<T> {
public:
    // The log is held by reference, so the vector must outlive every recorder. Several recorders
    // share one log, so the log's order is the order in which the dispatcher called them.
    Recorder(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void handleEvent(const T&) override { m_log.push_back(m_name); }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

// The event comes from NODE and is named "qxp_conf". Its payload says VM went from prev to cur as
// seen by NODE. The broadcaster test reads these fields back and expects the category
// "env_status".
QXLEvent statusEvent(const QXLEnvStatus& cur, const QXLEnvStatus& prev) {
    QXLEvent event(NODE, "qxp_conf");
    event.setData(boost::shared_ptr<QXLEnvStatusEvent>(new QXLEnvStatusEvent(VM, NODE, cur, prev)));
    return event;
}

// An alert with a text of its own, as a plug-in derives it.
class TextAlert : public QXLAlertData {
public:
    static const char* const category;
    // The assignment replaces the whole info, so the base's toInfo must run after it. Called the
    // other way round, whatever the base adds would be discarded. The factory test checks that the
    // text survives as the event's info value.
    void toInfo(QXLInfo& info) const override {
        info = QXLInfo("disk full", "", true);
        QXLAlertData::toInfo(info);
    }
};
const char* const TextAlert::category = "test_alert";

// EventFactories is the registry looked up by key and by type. TextAlertFactory reads and writes
// TextAlert payloads with the alert base's Reader and Writer.
typedef QXLDerivedParserFactory<QXLEventData, QXLEventData> EventFactories;
typedef QXLDerivedParserFactoryT<TextAlert, QXLEventData, QXLEventData, QXLAlertData::Reader, QXLAlertData::Writer>
    TextAlertFactory;

}  // namespace

// Expected order, traced: late(5), first(0), second(0), late(7) run as first, second, late, late.
// Lower priority numbers go first, ties keep subscription order, and a receiver subscribed twice
// is called twice. One unsubscribe of late removes both its entries, so four entries drop to two.
TEST(Dispatcher, CallsByPriorityThenSubscriptionOrderAndUnsubscribesEveryEntry) {
    std::vector<std::string> log;
    QXLDispatcher<QXLEvent> dispatcher;
    boost::intrusive_ptr<QXLReceiver<QXLEvent>> late(new Recorder<QXLEvent>(log, "late"));
    boost::intrusive_ptr<QXLReceiver<QXLEvent>> first(new Recorder<QXLEvent>(log, "first"));
    boost::intrusive_ptr<QXLReceiver<QXLEvent>> second(new Recorder<QXLEvent>(log, "second"));
    EXPECT_EQ(0, dispatcher.subscribe(late, 5));
    dispatcher.subscribe(first, 0);
    dispatcher.subscribe(second, 0);
    dispatcher.subscribe(late, 7);
    dispatcher.handleEvent(QXLEvent(NODE, "x"));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "late", "late"}), log);

    log.clear();
    EXPECT_EQ(0, dispatcher.unsubscribe(late));
    EXPECT_EQ(2u, dispatcher.getSubscribers().size());
    dispatcher.handleEvent(QXLEvent(NODE, "x"));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), log);
    dispatcher.unsubscribeAll();
    EXPECT_TRUE(dispatcher.getSubscribers().empty());
}

// On the first event the Subscriber adds `added` mid-dispatch, and `added` is not called. On the
// second event it is called once. The re-subscription made during that second dispatch is not
// called either, which keeps the log at one entry.
TEST(Dispatcher, AReceiverMaySubscribeDuringADispatchAndCountsFromTheNextEvent) {
    std::vector<std::string> log;
    QXLDispatcher<QXLEvent> dispatcher;
    boost::intrusive_ptr<QXLReceiver<QXLEvent>> added(new Recorder<QXLEvent>(log, "added"));
    struct Subscriber : QXLReceiver<QXLEvent> {
        QXLDispatcher<QXLEvent>* dispatcher;
        boost::intrusive_ptr<QXLReceiver<QXLEvent>> added;
        void handleEvent(const QXLEvent&) override { dispatcher->subscribe(added, 0); }
    };
    boost::intrusive_ptr<Subscriber> subscriber(new Subscriber());
    subscriber->dispatcher = &dispatcher;
    subscriber->added = added;
    dispatcher.subscribe(subscriber, 0);
    dispatcher.handleEvent(QXLEvent(NODE, "x"));
    EXPECT_TRUE(log.empty());
    dispatcher.handleEvent(QXLEvent(NODE, "x"));
    EXPECT_EQ(1u, log.size());
}

// The status event reaches only the generic receiver. The alert event reaches the generic one
// first, then the typed one.
TEST(LoggedDispatcher, TypedReceiversGetOnlyTheirPayloadGenericOnesEveryEvent) {
    std::vector<std::string> log;
    QXLLoggedEventDispatcher<QXLAlertData> alerts;
    alerts.events().subscribe(new Recorder<QXLEvent>(log, "generic"), 0);
    // The qualified name selects the typed dispatcher's subscribe rather than the generic one
    // reached through events().
    alerts.QXLDispatcher<QXLAlertData>::subscribe(new Recorder<QXLAlertData>(log, "typed"), 0);
    alerts.handleEvent(statusEvent(QXLEnvStatus(6, 0), QXLEnvStatus(3, 0)));
    EXPECT_EQ((std::vector<std::string>{"generic"}), log);

    log.clear();
    QXLEvent alert(NODE, "Talvane Server");
    alert.setData(boost::shared_ptr<TextAlert>(new TextAlert()));
    alerts.handleEvent(alert);
    EXPECT_EQ((std::vector<std::string>{"generic", "typed"}), log);
}

TEST(Broadcaster, TheMessageOfAnEventReadsBackWithItsPayload) {
    struct Keep : QXLBroadcaster {
        // Each kept message is released through destroy(), not delete, once the test ends.
        std::vector<std::unique_ptr<QXLMessage, void (*)(QXLMessage*)>> sent;
        int transmit(QXLMessage* msg) override {
            // transmit takes ownership of the message; the test destroys everything it keeps.
            sent.emplace_back(msg, [](QXLMessage* m) { m->destroy(); });
            return 0;
        }
    };
    boost::intrusive_ptr<Keep> broadcaster(new Keep());
    broadcaster->handleEvent(statusEvent(QXLEnvStatus(6, 0), QXLEnvStatus(3, 0)));
    broadcaster->handleEvent(statusEvent(QXLEnvStatus(3, 0), QXLEnvStatus(6, 0)));
    ASSERT_EQ(2u, broadcaster->sent.size());
    QXLMessage& msg = *broadcaster->sent[0];
    EXPECT_EQ(0x20, msg.getFlags() & 0x20);
    EXPECT_EQ("qxl_event/env_status", msg.getSubscriptionName());
    std::string id, other;
    ASSERT_EQ(0, msg.getID(id));
    ASSERT_EQ(0, broadcaster->sent[1]->getID(other));
    EXPECT_FALSE(id.empty());
    // Each broadcast message gets a non-empty id of its own, so two events give two different ids.
    EXPECT_NE(id, other);

    QXLMessageIterator it(&msg);
    // The payload is read the same way parseRecord does it: enter the ID_EVENTS child, then read
    // the event under eventTag.
    ASSERT_EQ(0, it.enterChild(QXLEvent::ID_EVENTS));
    QXLEvent read;
    ASSERT_EQ(0, it.getObject(read, QXLEvent::Reader(), QXLEvent::eventTag));
    EXPECT_EQ(NODE, read.getEID());
    EXPECT_EQ("qxp_conf", read.getName());
    EXPECT_EQ("env_status", read.getCategory());
    ASSERT_EQ(1u, read.getInfo().items.count("source_env"));
    EXPECT_EQ(NODE.toString(), read.getInfo().items.find("source_env")->second.value);
    auto* status = dynamic_cast<const QXLEnvStatusEvent*>(read.getData().get());
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(VM, status->eid);
    EXPECT_EQ(NODE, status->source);
    EXPECT_EQ(QXLEnvStatus(6, 0), status->cur);
    EXPECT_EQ(QXLEnvStatus(3, 0), status->prev);
}

TEST(AlertParserFactory, RegistersUnderTheWriterIdsAndItsTypeAndDestroyingRemovesBoth) {
    const std::string key = "292:140";
    // The registration exists only while the factory object lives, so the key must be free before
    // the block.
    ASSERT_EQ(nullptr, EventFactories::findByName(key));
    {
        TextAlertFactory factory(false);
        EXPECT_EQ(key, factory.key());
        EXPECT_EQ(&factory, EventFactories::findByName(key));
        EXPECT_EQ(&factory, EventFactories::findByType(typeid(TextAlert)));
        // Registering a factory does not make it the default.
        EXPECT_NE(&factory, EventFactories::defaultFactory());

        // Written through the factory, the alert reads back as the class.
        QXLEvent event(NODE, "Talvane Server");
        boost::shared_ptr<TextAlert> alert(new TextAlert());
        alert->severity = 2;
        alert->eid = VM;
        event.setData(alert);
        // The event takes its info from the payload's toInfo as soon as the data is set.
        EXPECT_EQ("disk full", event.getInfo().value);
        auto_destroy<QXLMessage> msg(QXLMessage::getFactory()->createNew());
        QXLMessageIterator it(msg.get());
        // The event is written and read back at tag 1 on the same iterator. The TextAlert class,
        // severity and eid survive only if the factory is found by type on write and by key on
        // read.
        ASSERT_EQ(0, it.putObject(event, QXLEvent::Writer(), 1));
        QXLEvent read;
        ASSERT_EQ(0, it.getObject(read, QXLEvent::Reader(), 1));
        auto* back = dynamic_cast<const TextAlert*>(read.getData().get());
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(2, back->severity);
        EXPECT_EQ(VM, back->eid);

        // The factory writes alerts only: another payload gives -1.
        QXLEnvStatusEvent status;
        auto_destroy<QXLMessage> other(QXLMessage::getFactory()->createNew());
        QXLMessageIterator at(other.get());
        // write refuses any payload that is not a TextAlert, including null.
        EXPECT_EQ(-1, factory.write(at, &status));
        EXPECT_EQ(-1, factory.write(at, nullptr));
    }
    // Leaving the block destroys the factory, which removes both the key entry and the type entry.
    EXPECT_EQ(nullptr, EventFactories::findByName(key));
    EXPECT_EQ(nullptr, EventFactories::findByType(typeid(TextAlert)));
}

TEST(EnvCacheUpdater, ConfigurationInsertsStatusUpdatesAndAbsentRemoves) {
    QXLEnvCache cache;
    boost::intrusive_ptr<QXLEnvCacheUpdater> updater(new QXLEnvCacheUpdater(&cache));
    boost::shared_ptr<QXLVEnvConfig> config(new QXLVEnvConfig());
    config->setName(std::string("web-01"));
    // The same shared config object is the event's payload. Renaming it later changes what this
    // same event carries when it is handled again.
    QXLEnvConfigEvent configured(VM, NODE, config, config);
    updater->handleEvent(configured);
    // getEnvCopy returns a snapshot, so env is fetched again after each event before it is
    // checked.
    QXLEnvSP env = cache.getEnvCopy(VM);
    ASSERT_TRUE(env);
    QXLOptionalProperty<std::string> name;
    ASSERT_EQ(0, env->getConfig()->getName(name));
    EXPECT_EQ("web-01", name.get());
    EXPECT_EQ(NODE, env->getParentEID());

    // Here (6, 0) becomes the current status.
    updater->handleEvent(QXLEnvStatusEvent(VM, NODE, QXLEnvStatus(6, 0), {1, 0}));
    EXPECT_EQ(QXLEnvStatus(6, 0), cache.getEnvCopy(VM)->getStatus());
    // A new configuration keeps the status it had.
    config->setName(std::string("web-02"));
    updater->handleEvent(configured);
    env = cache.getEnvCopy(VM);
    EXPECT_EQ(QXLEnvStatus(6, 0), env->getStatus());
    ASSERT_EQ(0, env->getConfig()->getName(name));
    EXPECT_EQ("web-02", name.get());

    // A current status of (1, 0) removes VM from the cache.
    updater->handleEvent(QXLEnvStatusEvent(VM, NODE, {1, 0}, {6, 0}));
    EXPECT_FALSE(cache.getEnvCopy(VM));
}

class EventLoopOrder : public ::testing::Test {
protected:
    // Restoring the default clock keeps one test's fake clock from reaching the next test.
    void TearDown() override { setClock(QXLClock()); }

    // A period of 0 makes a once-handler (the last argument is true). A nonzero period makes a
    // timer that stays queued after running.
    struct Step : QXLTimeoutHandlerPrototype {
        Step(std::vector<std::string>& log, std::string name, unsigned period = 0, long start = 0)
            : QXLTimeoutHandlerPrototype(period, start, 0, period == 0), log(log), name(std::move(name)) {}
        void timeoutEvent(long, unsigned int) override { log.push_back(name); }
        std::vector<std::string>& log;
        std::string name;
    };
};

TEST_F(EventLoopOrder, OnceHandlersRunInTheOrderAddedWhenTheClockStepsBack) {
    // The handlers are added at times 100000, 99000 and 99500. They still run in the order added,
    // and runDue returns how many ran.
    std::atomic<long> now{100000};
    setClock([&now] { return now.load(); });
    std::vector<std::string> log;
    QXLEventLoopSP loop(new QXLEventLoopPrototype());
    loop->addHandler(new Step(log, "first"));
    now = 99000;  // the clock is set back
    loop->addHandler(new Step(log, "second"));
    now = 99500;
    loop->addHandler(new Step(log, "third"));
    EXPECT_EQ(3, loop->runDue());
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), log);
}

TEST_F(EventLoopOrder, TimedHandlersStillWaitForTheirTimeAndTakeTurnsWithOnceHandlers) {
    std::atomic<long> now{1000};
    setClock([&now] { return now.load(); });
    std::vector<std::string> log;
    QXLEventLoopSP loop(new QXLEventLoopPrototype());
    // A tick with period 5, added at 1000, is not due yet. At 1000 only the once-handler runs, and
    // runDue returns 1.
    loop->addHandler(new Step(log, "tick", 5));
    loop->addHandler(new Step(log, "event"));
    EXPECT_EQ(1, loop->runDue());
    EXPECT_EQ((std::vector<std::string>{"event"}), log);
    // At 1005 the tick is due. It was queued before "later event", so it runs first.
    now = 1005;
    loop->addHandler(new Step(log, "later event"));
    loop->runDue();
    // The tick was added first and is due: it goes before the later event.
    EXPECT_EQ((std::vector<std::string>{"event", "tick", "later event"}), log);
}

// This test uses the real clock and the loop's own running. Four threads each add 500 items, and
// every thread's items must run exactly once, in the order that thread added them.
TEST_F(EventLoopOrder, OnceHandlersAddedFromSeveralThreadsEachRunOnceInTheirThreadsOrder) {
    QXLEventLoopSP loop(new QXLEventLoopPrototype());
    std::mutex mutex;
    std::vector<std::vector<int>> seen(4);
    struct Item : QXLTimeoutHandlerPrototype {
        Item(std::mutex& m, std::vector<int>& out, int n) : m(m), out(out), n(n) {}
        void timeoutEvent(long, unsigned int) override {
            // Handlers may run on the loop's thread while the test thread reads seen, so each push
            // is made under the mutex.
            std::lock_guard<std::mutex> guard(m);
            out.push_back(n);
        }
        std::mutex& m;
        std::vector<int>& out;
        int n;
    };
    loop->start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                loop->addHandler(new Item(mutex, seen[t], i));
        });
    for (std::thread& thread : threads)
        thread.join();
    // The wait is bounded at 500 sleeps of 10 ms, about 5 s. A stuck loop then shows up as a size
    // mismatch instead of a hang. A count of 0 means every once-handler has run and left the
    // queue.
    for (int i = 0; i < 500 && loop->handlerCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loop->stop();
    for (const std::vector<int>& one : seen) {
        ASSERT_EQ(500u, one.size());
        for (int i = 0; i < 500; ++i)
            EXPECT_EQ(i, one[static_cast<size_t>(i)]);
    }
}

TEST_F(EventLoopOrder, RemovedOrReaddedHandlersLeaveTheRestOfTheQueueInOrder) {
    std::atomic<long> now{2000};
    setClock([&now] { return now.load(); });
    std::vector<std::string> log;
    QXLEventLoopSP loop(new QXLEventLoopPrototype());
    // The handles are kept so that handlers can be removed or added again after being queued.
    std::vector<QXLTimeoutHandlerSP> steps;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        steps.push_back(new Step(log, name));
        loop->addHandler(steps.back());
    }
    QXLTimeoutHandlerSP tick(new Step(log, "tick", 5));
    loop->addHandler(tick);
    EXPECT_EQ(0, loop->delHandler(steps[2]));   // from the middle of the queue
    // Deleting a handler that is no longer queued returns -1.
    EXPECT_EQ(-1, loop->delHandler(steps[2]));
    loop->addHandler(steps[0]);                 // added again: moves behind the others
    // The queue now holds a, b, d, e and the tick: five in all, since adding a again did not
    // duplicate it.
    EXPECT_EQ(5u, loop->handlerCount());
    // At 2000 the tick is not due, so only the four once-handlers run, with a last.
    EXPECT_EQ(4, loop->runDue());
    EXPECT_EQ((std::vector<std::string>{"b", "d", "e", "a"}), log);
    // A timer's due time changed while it waits is followed without adding it again.
    tick->setNext(2001);
    now = 2001;
    EXPECT_EQ(1, loop->runDue());
    EXPECT_EQ("tick", log.back());
    // The once-handlers left the queue after running, and only the periodic tick remains.
    EXPECT_EQ(1u, loop->handlerCount());
    EXPECT_EQ(0, loop->delHandler(tick));
    EXPECT_EQ(0u, loop->handlerCount());
}
