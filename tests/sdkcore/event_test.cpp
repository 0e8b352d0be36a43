// Reading SDK events and their parameters from the simulated SDK.
#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "sdkcore_support.h"
#include "sdk_test_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLLogCapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using QXP::QXPEvent;
using QXP::QXPHandleSP;
using QXP::SDK;
using SDKCoreTest::createEvent;
using SDKCoreTest::handleParam;
using SDKCoreTest::numberParam;
using SDKCoreTest::sim;
using SDKCoreTest::textParam;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The fixture puts the global debug level back to 3 after each test, because
// DumpWritesOneLineAtDebugLevel raises it to 4 and later tests would otherwise log debug records.
class EventTest : public SDKCoreTest::SimulatedSDKTest {
protected:
    void TearDown() override {
        QXL::setDebugLevel(3);
        SimulatedSDKTest::TearDown();
    }
};

// A simulated event of `type` issued by `issuer`, with parameters.
QXPHandleSP issuedEvent(TvlSimEvent spec, const QXL::QXLGUID& issuer,
                        const std::vector<TvlSimEventParam>& params) {
    // spec.issuerId keeps only the c_str pointer, so the text lives in a local string that
    // outlasts the CreateEvent call below; the GUID is written inside braces.
    const std::string issuerText = "{" + issuer.toString() + "}";
    spec.issuerId = issuerText.c_str();
    // spec.params points into the caller's vector, which is valid only for this call; the
    // simulator reads it during CreateEvent.
    spec.params = params.data();
    spec.paramCount = static_cast<uint32_t>(params.size());
    // An empty handle whose handlePtr receives the created event. EXPECT_EQ is used because
    // gtest's ASSERT_* macros can only be used in functions that return void.
    QXPHandleSP handle = QXP::QXPHandle::create(nullptr, false);
    EXPECT_EQ(0, sim().CreateEvent(&spec, handle->handlePtr()));
    return handle;
}

// A message event (100507) whose processed message is its only parameter.
QXPHandleSP nestedMessage(const std::vector<TvlSimEventParam>& params) {
    // The error code TVL_ERR_CUSTOM_MESSAGE is what lets processMessage and params() resolve this
    // event through its parameter, as the nesting tests below show.
    return createEvent(QXPEvent::NESTED_MESSAGE_TYPE, TVL_ERR_CUSTOM_MESSAGE, params);
}

// Each parameter kind gets its own text. 4000000000 is above the int32 maximum of 2147483647, so
// the expected "4000000000" shows the UINT32 value is read unsigned. Booleans become "True" or
// "False", a handle becomes "<object>", and an enumeration becomes its number. UINT64 and the kind
// -2 both become "unknown".
TEST_F(EventTest, ParameterTextsFollowTheirKinds) {
    QXPHandleSP vm = QXP::QXPHandle::create(nullptr, false);
    QXPHandleSP other = createEvent(100030, 0);
    const std::vector<TvlSimEventParam> params = {
        numberParam("u", TPFD_UINT32, 4000000000LL),
        textParam("s", "text"),
        numberParam("i", TPFD_INT32, -5),
        textParam("c", "<cdata>", TPFD_CDATA),
        numberParam("b", TPFD_BOOLEAN, 1),
        numberParam("f", TPFD_BOOLEAN, 0),
        handleParam("o", other->handle()),
        numberParam("e", TPFD_ENUMERATION, 3),
        numberParam("big", TPFD_UINT64, 7),
        numberParam("neg", -2, 0),
    };
    // paramsCount counts all ten parameters, including the two that read as "unknown".
    QXPEvent event(createEvent(100030, 0, params));
    EXPECT_EQ(10, event.paramsCount());
    EXPECT_THAT(event.params(), ElementsAre("4000000000", "text", "-5", "<cdata>", "True", "False",
                                            "<object>", "3", "unknown", "unknown"));
}

TEST_F(EventTest, ParametersEndAtTheFirstUnreadableOne) {
    QXPEvent event(createEvent(100030, 0, {textParam("a", "1"), textParam("b", "2"), textParam("c", "3")}));
    // The expectation shows that params() stops at the failing read and returns only "1", so the
    // readable third parameter is dropped too. The failure also leaves its text as the error
    // message.
    sim().FailFunction("TvlEvent_GetParam", TVL_ERR_INVALID_ARG, 2, 1);
    EXPECT_THAT(event.params(), ElementsAre("1"));
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get event parameter. "));
}

TEST_F(EventTest, NestedMessageEventsStandForTheirParameter) {
    // There are two levels of message events: middle holds inner as a handle, and inner holds the
    // text.
    QXPHandleSP inner = nestedMessage({textParam("m", "inner text")});
    QXPHandleSP middle = nestedMessage({handleParam("e", inner->handle())});
    // The outer event's first parameter resolves through middle and then inner to "inner text",
    // while the plain text parameter stays as it is. processMessage gives the same resolved text.
    QXPEvent event(createEvent(100030, TVL_ERR_CUSTOM_MESSAGE,
                               {handleParam("e", middle->handle()), textParam("s", "plain")}));
    EXPECT_THAT(event.params(), ElementsAre("inner text", "plain"));
    EXPECT_EQ("inner text", event.processMessage());

    // A nested event of another type is shown as an object.
    QXPHandleSP progress = createEvent(100050, 0);
    // Only events of the nested message type are resolved. An event of type 100050 given as a
    // parameter is rendered like any other handle.
    QXPEvent withOther(createEvent(100030, 0, {handleParam("e", progress->handle())}));
    EXPECT_THAT(withOther.params(), ElementsAre("<object>"));
}

TEST_F(EventTest, NestingDeeperThanTheLimitIsShownAsObject) {
    // Builds a chain of `levels` nested message events around a text.
    auto chain = [](int levels) {
        // Each level refers to the previous one by raw handle, so the whole chain is returned and
        // held by the caller while the top event is read.
        std::vector<QXPHandleSP> keep;
        keep.push_back(nestedMessage({textParam("m", "deepest")}));
        for (int i = 1; i < levels; ++i)
            keep.push_back(nestedMessage({handleParam("e", keep.back()->handle())}));
        return keep;
    };
    // With MAX_NESTING nested levels under the top event, the text is still reached.
    std::vector<QXPHandleSP> allowed = chain(QXPEvent::MAX_NESTING);
    QXPEvent top(createEvent(100030, TVL_ERR_CUSTOM_MESSAGE, {handleParam("e", allowed.back()->handle())}));
    EXPECT_EQ("deepest", top.processMessage());

    // One level more: the innermost event is shown as an object, as an event
    // parameter of another type is.
    std::vector<QXPHandleSP> tooDeep = chain(QXPEvent::MAX_NESTING + 1);
    QXPEvent deeper(createEvent(100030, TVL_ERR_CUSTOM_MESSAGE, {handleParam("e", tooDeep.back()->handle())}));
    QXPHandleSP plain = createEvent(100050, 0);
    QXPEvent object(createEvent(100030, TVL_ERR_CUSTOM_MESSAGE, {handleParam("e", plain->handle())}));
    EXPECT_THAT(object.params(), ElementsAre("<object>"));
    // The expected text is not written out. Instead, the too-deep chain must give exactly what a
    // top event with a plain non-message object parameter gives.
    EXPECT_EQ(object.processMessage(), deeper.processMessage());
}

TEST_F(EventTest, ObjectParameterThatIsNoEventIsLoggedAndShownAsObject) {
    QXL::LogCapture log;
    // The session's server handle is passed where an event is expected. It renders as "<object>"
    // and is also logged as an error.
    QXPEvent event(createEvent(100030, 0, {handleParam("server", server().handleObject()->handle())}));
    EXPECT_THAT(event.params(), ElementsAre("<object>"));
    EXPECT_TRUE(log.contains("holds an object that is not an event", QXL::LOG_ERROR));
}

TEST_F(EventTest, AccessorsReadTheEvent) {
    const QXL::QXLGUID issuer(0xabc, 0xdef);
    TvlSimEvent spec{};
    spec.type = 100023;
    spec.errCode = TVL_ERR_VM_IS_DISABLED;
    spec.fullText = "The machine stopped";
    // answerRequired is 2 rather than 1, and isAnswerRequired still reads it as true.
    spec.answerRequired = 2;
    QXPEvent event(issuedEvent(spec, issuer, {textParam("name", "value")}));

    EXPECT_EQ(100023u, event.type());
    TVL_RESULT code = 0;
    EXPECT_EQ(0, event.errorCode(&code));
    EXPECT_EQ(TVL_ERR_VM_IS_DISABLED, code);
    EXPECT_EQ("The machine stopped", event.errorString());
    EXPECT_TRUE(event.isAnswerRequired());
    QXL::QXLGUID id;
    EXPECT_EQ(0, event.issuerId(id));
    EXPECT_EQ(issuer, id);
    ASSERT_TRUE(event.param("name"));
    EXPECT_EQ("value", event.param("name")->stringValue());
    EXPECT_FALSE(event.param("missing"));
    // An event created outside a session has no job, server or virtual machine. Asking for the
    // server also leaves a failure text.
    EXPECT_FALSE(event.job());
    // A created event belongs to no session.
    EXPECT_FALSE(event.server());
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get event server handle. "));
    EXPECT_FALSE(event.virtualMachine());
}

TEST_F(EventTest, UnreadableEventGivesFailureValues) {
    QXPEvent event(createEvent(100030, TVL_ERR_CUSTOM_MESSAGE, {textParam("a", "1")}));
    sim().FailFunction("TvlEvent_GetType", TVL_ERR_INVALID_HANDLE, 1, 1);
    // The message is cleared after the failure is armed, so the empty message below proves that
    // type() falls back to UNKNOWN_TYPE without writing any error text.
    QXL::clearErrorMessage();
    EXPECT_EQ(QXPEvent::UNKNOWN_TYPE, event.type());
    EXPECT_STREQ("", QXL::getErrorMessage());

    sim().FailFunction("TvlEvent_GetErrCode", TVL_ERR_INVALID_HANDLE, 1, 1);
    // Without a readable error code, processMessage returns an empty string and names the failed
    // read.
    EXPECT_EQ("", event.processMessage());
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get error code from event. "));

    // id is preset to (0, 5) so the test can show that a failed issuerId returns -1 and leaves its
    // out value untouched.
    QXL::QXLGUID id(0, 5);
    sim().FailFunction("TvlEvent_GetIssuerId", TVL_ERR_INVALID_HANDLE, 1, 1);
    EXPECT_EQ(-1, event.issuerId(id));
    EXPECT_EQ(QXL::QXLGUID(0, 5), id);
}

TEST_F(EventTest, VirtualMachineOfAnEventIsBoundToItsServer) {
    const char* uuid = "{11111111-2222-3333-4444-555555555555}";
    QXPHandleSP vmHandle = addVm(uuid);
    // The VM object only serves as the key for registering the handler. Its empty server pointer
    // does not affect what the delivered event reports.
    QXP::QXPVirtualMachine vmObject(vmHandle, QXP::QXPServerSP());

    // Delivered events name their session and VM: catch one.
    struct Catcher : QXP::QXPEventHandler {
        std::vector<QXPEvent> events;
        TVL_RESULT handleEvent(const QXPEvent& event) override {
            // Each delivered event is copied into the vector. Copies stay readable (see
            // CopyStaysReadableAfterTheOriginalIsGone), so they can be inspected after
            // unregistering.
            events.push_back(event);
            return 0;
        }
    } catcher;
    QXL::QXLLock lock;
    ASSERT_EQ(0, QXP::getHandlersSet()->reg(vmObject, &catcher, &lock));
    TvlSimEvent spec{};
    spec.type = 100023;
    spec.vmUuid = uuid;
    ASSERT_EQ(0, sim().EmitEvent(&spec, 1, 1));
    // Delivery is asynchronous, so the test waits for the simulator to go idle before
    // unregistering and counting events.
    waitIdle();
    EXPECT_EQ(0, QXP::getHandlersSet()->unreg(vmObject, &catcher));
    ASSERT_EQ(1u, catcher.events.size());

    const QXPEvent& event = catcher.events[0];
    // The VM read from a delivered event is bound to the server of the session that delivered it.
    QXP::QXPVirtualMachineSP vm = event.virtualMachine();
    ASSERT_TRUE(vm);
    EXPECT_EQ(vmHandle->handle(), vm->handle());
    ASSERT_TRUE(vm->server());
    EXPECT_EQ(server().handleObject()->handle(), vm->server()->handleObject()->handle());

    // The VM handle is readable, the server handle is not: a VM without server.
    sim().FailFunction("TvlEvent_GetServer", TVL_ERR_INVALID_HANDLE, 1, 1);
    // A failed server read does not lose the VM: it comes back without a server, and the error
    // text names the server read.
    vm = event.virtualMachine();
    ASSERT_TRUE(vm);
    EXPECT_FALSE(vm->server());
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get event server handle. "));
}

TEST_F(EventTest, VirtualMachineOverAHandleOfAnotherTypeIsRefused) {
    // The slot takes a plain function pointer, so the lambda cannot capture anything. The server
    // handle therefore goes through a static, and unary + converts the lambda to a function
    // pointer.
    static TVL_HANDLE s_server;
    s_server = server().handleObject()->handle();
    auto serverAsVm = [](TVL_HANDLE, TVL_HANDLE* out) -> TVL_RESULT {
        *out = s_server;
        return SDK.TvlHandle_AddRef(s_server);
    };
    QXPTest::SlotOverride<decltype(SDK.TvlEvent_GetVm)> fake(SDK.TvlEvent_GetVm, +serverAsVm);
    QXL::LogCapture log;
    // The overridden getter hands out the server's handle as the event's VM. virtualMachine()
    // refuses it and logs an error.
    QXPEvent event(createEvent(100023, 0));
    EXPECT_FALSE(event.virtualMachine());
    EXPECT_TRUE(log.contains("Event names a virtual machine whose handle has type", QXL::LOG_ERROR));
}

TEST_F(EventTest, DumpWritesOneLineAtDebugLevel) {
    const QXL::QXLGUID issuer(1, 2);
    TvlSimEvent spec{};
    spec.type = 100030;
    QXPEvent event(
        issuedEvent(spec, issuer, {textParam("first", "%s%d"), numberParam("second", TPFD_UINT32, 12)}));

    QXL::LogCapture log;
    QXL::setDebugLevel(3);
    // The test counts type reads before dumping, so it can prove that dump at level 3 does not
    // even read the event, besides writing nothing.
    const uint64_t calls = sim().GetCallCount("TvlEvent_GetType");
    event.dump();
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(calls, sim().GetCallCount("TvlEvent_GetType"));

    QXL::setDebugLevel(4);
    event.dump();
    const std::vector<QXL::LogRecord> records = log.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(QXL::LOG_DEBUG, records[0].level);
    // The parameter text "%s%d" appears verbatim in the record. Parameters are listed as
    // [index]:name=text and joined by ", ".
    EXPECT_EQ(std::string("Event: ") + event.typeStr() + " (" + issuer.toString() +
                  "), [0]:first=%s%d, [1]:second=12",
              records[0].text);
}

TEST_F(EventTest, ParameterBufferTakesTheReportedLength) {
    // The zero at index 2 means the copied length cannot come from a terminator.
    const char bytes[] = {1, 2, 0, 4};
    TvlSimEventParam binary{};
    binary.name = "data";
    binary.kind = TPFD_BINARY;
    binary.buffer = bytes;
    binary.bufferSize = sizeof bytes;
    QXPEvent event(createEvent(100901, 0, {binary}));
    QXP::QXPEventParamSP param = event.param(0);
    ASSERT_TRUE(param);
    std::vector<char> buffer(10, 'x');
    // The 10-byte buffer filled with 'x' is resized to the reported length of 4, so the result is
    // exactly the four bytes, including the embedded zero.
    EXPECT_EQ(0, param->getBuffer(buffer));
    EXPECT_EQ(std::vector<char>(bytes, bytes + sizeof bytes), buffer);

    std::vector<char> kept = {'k'};
    sim().FailFunction("TvlEvtPrm_GetBuffer", TVL_ERR_INVALID_ARG, 1, 1);
    // When the length cannot be read, getBuffer returns the SDK error and leaves the caller's
    // vector as it was.
    EXPECT_EQ(TVL_ERR_INVALID_ARG, param->getBuffer(kept));
    EXPECT_EQ(std::vector<char>{'k'}, kept);
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't get parameter buffer length. "));
}

TEST_F(EventTest, CopyStaysReadableAfterTheOriginalIsGone) {
    std::unique_ptr<QXPEvent> original(new QXPEvent(createEvent(100030, 0, {textParam("a", "kept")})));
    // The copy is taken before the original is destroyed, and it must still read the parameters on
    // its own.
    const QXPEvent copy = *original;
    original.reset();
    EXPECT_THAT(copy.params(), ElementsAre("kept"));
}

}  // namespace
