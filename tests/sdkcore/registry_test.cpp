// The SDK callback and the event handler registry, one delivery at a time.
#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "sdkcore_support.h"

#include <QXL/QXLLock.h>
#include <QXL/QXLLogCapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

using QXP::EventHandlersSet;
using QXP::QXPEvent;
using QXP::QXPEventHandler;
using QXP::QXPHandleSP;
using SDKCoreTest::createEvent;
using SDKCoreTest::sim;

namespace {

// Formats the pointer with %p, matching the address text the tests expect in the registry's log
// lines.
std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Counts deliveries and answers a chosen result, or throws.
class CountingHandler : public QXPEventHandler {
public:
    // Counts and records the type before throwing, so a throwing delivery still counts, as the
    // second delivery count of 2 shows.
    TVL_RESULT handleEvent(const QXPEvent& event) override {
        ++deliveries;
        lastType = event.type();
        if (throws)
            throw std::runtime_error("handler broke");
        return result;
    }
    int deliveries = 0;
    TVL_EVENT_TYPE lastType = 0;
    TVL_RESULT result = 0;
    bool throws = false;
};

class RegistryTest : public SDKCoreTest::SimulatedSDKTest {
protected:
    // The handler set is one per process and keeps m_handler's address, so each test unregisters
    // it before the fixture object goes away.
    void TearDown() override {
        set()->unreg(&m_handler);
        SimulatedSDKTest::TearDown();
    }
    static EventHandlersSet* set() { return QXP::getHandlersSet(); }

    // Calls the SDK callback as the SDK does: with a reference of its own.
    TVL_RESULT deliver(const QXPHandleSP& handle, void* userData) {
        EXPECT_EQ(0, QXP::SDK.TvlHandle_AddRef(handle->handle()));
        return QXPEventHandler::eventCallback(handle->handle(), userData);
    }

    CountingHandler m_handler;
    QXL::QXLLock m_lock;
};

TEST_F(RegistryTest, DeliveryRunsTheHandlerUnderItsLockAndFreesTheEventOnce) {
    set()->reg(&m_handler, &m_lock);
    m_handler.result = 17;
    QXPHandleSP event = createEvent(100030, 0);
    EXPECT_EQ(17, deliver(event, &m_handler));
    EXPECT_EQ(1, m_handler.deliveries);
    EXPECT_EQ(100030u, m_handler.lastType);
    // The event was freed once, and tryLock succeeding shows the callback released the handler's
    // lock after the call.
    EXPECT_EQ(1u, sim().GetFreeCount(event->handle()));
    EXPECT_TRUE(m_lock.tryLock());
    m_lock.unlock();
}

TEST_F(RegistryTest, HandleThatIsNoEventIsFreedAndNothingElseHappens) {
    set()->reg(&m_handler, &m_lock);
    QXL::LogCapture log;
    QXPHandleSP session = QXP::QXPHandle::create(server().handleObject()->handle(), true);
    // Taken as a baseline rather than assumed zero, because the session handle may already have
    // been freed before this point.
    const uint64_t freed = sim().GetFreeCount(session->handle());
    EXPECT_EQ(0, deliver(session, &m_handler));
    EXPECT_EQ(0, m_handler.deliveries);
    EXPECT_EQ(freed + 1, sim().GetFreeCount(session->handle()));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(RegistryTest, EventForUnknownHandlerIsLoggedAndDropped) {
    QXL::LogCapture log;
    QXPHandleSP event = createEvent(100030, 0);
    EXPECT_EQ(0, deliver(event, &m_handler));
    EXPECT_EQ(0, m_handler.deliveries);
    // The log names the handler by its address, and the event is still freed.
    EXPECT_TRUE(log.contains("Event handler is not registered: " + address(&m_handler), QXL::LOG_ERROR));
    EXPECT_EQ(1u, sim().GetFreeCount(event->handle()));

    set()->reg(&m_handler, &m_lock);
    set()->unreg(&m_handler);
    EXPECT_EQ(0, deliver(event, &m_handler));
    EXPECT_EQ(0, m_handler.deliveries);
}

TEST_F(RegistryTest, EventWithoutUserDataIsLoggedAndDropped) {
    QXL::LogCapture log;
    QXPHandleSP event = createEvent(100030, 0);
    EXPECT_EQ(0, deliver(event, nullptr));
    EXPECT_TRUE(log.contains("Event delivered without an event handler", QXL::LOG_ERROR));
    EXPECT_EQ(1u, sim().GetFreeCount(event->handle()));
}

TEST_F(RegistryTest, HandlerWithoutLockNeverSeesAnEvent) {
    set()->reg(&m_handler, nullptr);
    QXL::LogCapture log;
    EXPECT_EQ(0, deliver(createEvent(100030, 0), &m_handler));
    EXPECT_EQ(0, m_handler.deliveries);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(RegistryTest, ThrowingHandlerGivesZeroAndReleasesItsLock) {
    set()->reg(&m_handler, &m_lock);
    m_handler.throws = true;
    QXL::LogCapture log;
    QXPHandleSP event = createEvent(100030, 0);
    // The exception is caught: the callback answers 0, logs the exception's text, frees the event
    // and releases the lock. The entry stays, so the next delivery reaches the handler.
    EXPECT_EQ(0, deliver(event, &m_handler));
    EXPECT_TRUE(log.contains("Event handler failed: handler broke", QXL::LOG_ERROR));
    EXPECT_EQ(1u, sim().GetFreeCount(event->handle()));
    EXPECT_TRUE(m_lock.tryLock());
    m_lock.unlock();
    m_handler.throws = false;
    EXPECT_EQ(0, deliver(event, &m_handler));
    EXPECT_EQ(2, m_handler.deliveries);
}

TEST_F(RegistryTest, SecondRegistrationReplacesTheLock) {
    QXL::LogCapture log;
    QXL::QXLLock second;
    // Both registrations are logged and both go to the SDK; the second lock replaces the first.
    EXPECT_EQ(0, set()->reg(server(), &m_handler, &m_lock));
    EXPECT_EQ(0, set()->reg(server(), &m_handler, &second));
    int registering = 0;
    for (const QXL::LogRecord& r : log.records())
        registering += r.text == "Registering event handler: " + address(&m_handler);
    EXPECT_EQ(2, registering);
    EXPECT_EQ(2u, sim().GetCallCount("TvlSrv_RegEventHandler"));
    // lock() is followed here by unlock(), so it leaves the returned lock held.
    EXPECT_EQ(&second, set()->lock(&m_handler));
    set()->unlock(&second);
    EXPECT_EQ(0, set()->unreg(server(), &m_handler));
}

TEST_F(RegistryTest, UnregisteringUnknownHandlerStillUnregistersWithTheServer) {
    QXL::LogCapture log;
    set()->unreg(server(), &m_handler);
    EXPECT_TRUE(log.contains("Event handler is not registered: " + address(&m_handler), QXL::LOG_ERROR));
    EXPECT_EQ(1u, sim().GetCallCount("TvlSrv_UnregEventHandler"));
}

// The SDK may deliver an event between the registry's part of an
// unregistration and its own (a host's events never stop at once): that
// event reaches no handler and is no error.
TEST_F(RegistryTest, EventDuringTheSdkUnregistrationIsDroppedWithoutAnError) {
    struct Late {
        QXPHandleSP event;
        void* handler;
        TVL_RESULT answer = -1;
    } late{createEvent(100030, 0), &m_handler};
    ASSERT_EQ(0, set()->reg(server(), &m_handler, &m_lock));
    // The hook runs inside the SDK unregistration and calls the callback there, taking its own
    // reference as deliver() does.
    ASSERT_EQ(0, sim().SetCallHook("TvlSrv_UnregEventHandler", [](void* data) {
        Late& l = *static_cast<Late*>(data);
        QXP::SDK.TvlHandle_AddRef(l.event->handle());
        l.answer = QXPEventHandler::eventCallback(l.event->handle(), l.handler);
    }, &late));
    QXL::LogCapture log;
    EXPECT_EQ(0, set()->unreg(server(), &m_handler));
    ASSERT_EQ(0, sim().SetCallHook("TvlSrv_UnregEventHandler", nullptr, nullptr));
    // The late event gets 0, reaches no handler, logs nothing, and is still freed once.
    EXPECT_EQ(0, late.answer);
    EXPECT_EQ(0, m_handler.deliveries);
    EXPECT_FALSE(log.contains("Event handler is not registered: " + address(&m_handler), QXL::LOG_ERROR));
    EXPECT_EQ(1u, sim().GetFreeCount(late.event->handle()));
    // Afterwards the handler is gone: a stray event is the fault it always was.
    EXPECT_EQ(0, deliver(late.event, &m_handler));
    EXPECT_TRUE(log.contains("Event handler is not registered: " + address(&m_handler), QXL::LOG_ERROR));
}

// A server whose handle is null skips the SDK call but still removes the entry, so lock() then
// finds nothing.
TEST_F(RegistryTest, ServerWithoutHandleUnregistersWithoutTheSDK) {
    QXP::QXPServer noSession(QXP::QXPHandle::create(nullptr, false));
    set()->reg(&m_handler, &m_lock);
    EXPECT_EQ(0, set()->unreg(noSession, &m_handler));
    EXPECT_EQ(0u, sim().GetCallCount("TvlSrv_UnregEventHandler"));
    EXPECT_EQ(nullptr, set()->lock(&m_handler));
}

TEST_F(RegistryTest, FailedServerRegistrationKeepsTheEntry) {
    sim().FailFunction("TvlSrv_RegEventHandler", TVL_ERR_INVALID_ARG, 1, 1);
    // When the SDK registration fails, the registry entry remains, and lock() returns and holds
    // the lock.
    EXPECT_EQ(TVL_ERR_INVALID_ARG, set()->reg(server(), &m_handler, &m_lock));
    EXPECT_EQ(&m_lock, set()->lock(&m_handler));
    set()->unlock(&m_lock);
}

// Unregistering from inside handleEvent must work while the handler's lock is held. The second
// delivery then finds no entry, and the lock ends up free.
TEST_F(RegistryTest, HandlerMayUnregisterItselfDuringItsDelivery) {
    struct SelfRemoving : QXPEventHandler {
        TVL_RESULT handleEvent(const QXPEvent&) override {
            ++deliveries;
            QXP::getHandlersSet()->unreg(this);
            return 0;
        }
        int deliveries = 0;
    } handler;
    QXL::QXLLock lock;
    set()->reg(&handler, &lock);
    QXPHandleSP event = createEvent(100030, 0);
    EXPECT_EQ(0, deliver(event, &handler));
    EXPECT_EQ(0, deliver(event, &handler));
    EXPECT_EQ(1, handler.deliveries);
    EXPECT_TRUE(lock.tryLock());
    lock.unlock();
}

TEST_F(RegistryTest, VirtualMachineRegistrationFailureSetsItsText) {
    QXP::QXPVirtualMachine vm(addVm("{11111111-2222-3333-4444-555555555555}"), QXP::QXPServerSP());
    sim().FailFunction("TvlVm_RegEventHandler", TVL_ERR_INVALID_ARG, 1, 1);
    EXPECT_EQ(TVL_ERR_INVALID_ARG, set()->reg(vm, &m_handler, &m_lock));
    // The virtual machine path sets its own failure text, and a retry after a single injected
    // failure succeeds.
    EXPECT_THAT(QXL::getErrorMessage(), ::testing::StartsWith("Can't register virtual machine event handler. "));
    EXPECT_EQ(0, set()->reg(vm, &m_handler, &m_lock));
    EXPECT_EQ(0, set()->unreg(vm, &m_handler));
}

TEST_F(RegistryTest, SetIsOneForTheProcess) { EXPECT_EQ(QXP::getHandlersSet(), QXP::getHandlersSet()); }

}  // namespace
