// Requests to another agent component over the in-process test transport.
#include <QXL/QXLError.h>
#include <QXL/QXLRequestAgent.h>
#include <QXL/QXLRequestProgressData.h>

#include <gtest/gtest.h>

#include <memory>

using namespace QXL;

namespace {

// Collects the text of each progress report the request forwards, so tests can see what the
// component reported while working.
struct Recorder : QXLRequestHandlerPrototype {
    void onProgress(const QXLRequestProgressData& data) override { texts.push_back(data.text); }
    std::vector<std::string> texts;
};

// A console service: answers the port of the VM named by element 1866.
class AgentRequest : public ::testing::Test {
protected:
    // Installs a local transport as the process-wide agent transport and serves a component named
    // "service_hub" on it; the handler logs every command it receives, so tests can tell whether
    // and when a request really arrived.
    void SetUp() override
    {
        transport = std::make_shared<QXLLocalAgentTransport>();
        setAgentTransport(transport);
        transport->serve("service_hub", [this](const std::string& command, const QXLMessageIterator& args,
                                               QXLMessageIterator& result, std::string& text,
                                               const QXLProgressSink& progress) {
            commands.push_back(command);
            // Any command other than start_vm_console gets 424 and a text naming the command; the
            // failure test compares this exact text.
            if (command != "start_vm_console") {
                text = "Unknown command " + command;
                return 424;
            }
            std::string id;
            // A nonzero result from getValue means element 1866 was not sent, which the handler
            // answers with 400.
            if (args.getValue(id, 1866) != 0) {
                text = "eid is absent";
                return 400;
            }
            // One progress report is sent per handled command, before the answer, so a recorder
            // sees exactly one text per command.
            progress(QXLRequestProgressData("Starting console of " + id));
            // The answer carries port 5901 in element 2313; the result of putValue becomes the
            // command's code.
            return result.putValue(5901, 2313);
        });
    }
    // Clearing the transport keeps later tests from sending to a handler that captured this
    // fixture.
    void TearDown() override { setAgentTransport(nullptr); }

    std::shared_ptr<QXLLocalAgentTransport> transport;
    std::vector<std::string> commands;
    const QXLEID vm{0xabc, 0xdef};
};

}  // namespace

TEST_F(AgentRequest, CommandReachesTheComponentAndTheAnswerIsRead)
{
    QXLRawRequestAgent request(QXLEID::EID_INVALID, nullptr);
    boost::intrusive_ptr<Recorder> recorder(new Recorder);
    // sync hands back the request itself, so calls can be chained; the recorder given here
    // receives the progress texts.
    EXPECT_EQ(&request, request.sync(recorder, ""));
    request.setTarget("service_hub");
    std::unique_ptr<QXLMessageIterator> args(request.beginCommand("start_vm_console", 0, "service_hub"));
    ASSERT_EQ(0, args->putValue(vm.toString(), 1866));
    int port = 0;
    // The reader binds port to element 2313 of the answer; on failure the current error message is
    // printed.
    ASSERT_EQ(0, request.endCommandWithAnswer(newQXLReaderData(port, 2313, 1))) << getErrorMessage();
    EXPECT_EQ(5901, port);
    EXPECT_EQ((std::vector<std::string>{"start_vm_console"}), commands);
    EXPECT_EQ((std::vector<std::string>{"Starting console of " + vm.toString()}), recorder->texts);
}

TEST_F(AgentRequest, FailuresComeBackWithCodeAndText)
{
    struct Case {
        const char* target;
        const char* command;
        bool withEID;
        int code;
        const char* text;
    } cases[] = {
        {"service_hub", "start_vm_console", false, 400, "eid is absent"},
        {"service_hub", "stop_vm_console", true, 424, "Unknown command stop_vm_console"},
        {"no_such_component", "start_vm_console", true, -1, "No agent component 'no_such_component' to send the request to"},
    };
    // Each case uses a fresh request. The first leaves out the argument and gets 400, the second
    // sends an unknown command and gets 424, and the third names an unserved component and gets
    // -1.
    for (const Case& c : cases) {
        QXLRawRequestAgent request(QXLEID::EID_INVALID, nullptr);
        request.setTarget(c.target);
        std::unique_ptr<QXLMessageIterator> args(request.beginCommand(c.command, 0, c.target));
        if (c.withEID)
            args->putValue(vm.toString(), 1866);
        // -7 is a sentinel: it must survive every failed answer, which shows nothing was read into
        // port.
        int port = -7;
        EXPECT_EQ(c.code, request.endCommandWithAnswer(newQXLReaderData(port, 2313, 1))) << c.command;
        EXPECT_EQ(std::string(c.text), getErrorMessage());
        EXPECT_EQ(-7, port) << "nothing is read from a failed answer";
    }
}

TEST_F(AgentRequest, TransactionSendsItsCommandsAtItsEnd)
{
    QXLRawRequestAgent request(QXLEID::EID_INVALID, nullptr);
    request.setTarget("service_hub");
    // Once a transaction has begun, endCommandWithAnswer queues the command and returns 0 without
    // sending it.
    ASSERT_EQ(0, request.beginTransaction());
    int first = 0, second = 0;
    for (int* port : {&first, &second}) {
        std::unique_ptr<QXLMessageIterator> args(request.beginCommand("start_vm_console", 0, ""));
        args->putValue(vm.toString(), 1866);
        EXPECT_EQ(0, request.endCommandWithAnswer(newQXLReaderData(*port, 2313, 1)));
    }
    // Neither queued command has reached the handler yet.
    EXPECT_TRUE(commands.empty());
    boost::intrusive_ptr<Recorder> recorder(new Recorder);
    // Ending the transaction sends both queued commands, fills both readers with 5901 and forwards
    // both progress texts to this recorder.
    EXPECT_EQ(0, request.endTransaction(recorder));
    EXPECT_EQ(2u, commands.size());
    EXPECT_EQ(5901, first);
    EXPECT_EQ(5901, second);
    EXPECT_EQ(2u, recorder->texts.size());
}

TEST_F(AgentRequest, TheTransportIsPluggable)
{
    // Records everything the request hands to send and then fails with -1 and the text "offline".
    // This checks the message layout and shows that the transport's error text reaches the caller.
    struct Capture : QXLAgentTransport {
        int send(const QXLEID& eid, const std::string& target, const QXLMessage& request, QXLMessage&,
                 const QXLProgressSink&) override
        {
            seenEID = eid;
            seenTarget = target;
            request.getHeader("target", headerTarget);
            request.getHeader("command", headerCommand);
            request.getID(id);
            QXLMessageIterator(&request).getValue(argument, 1866);
            setErrorMessage("offline");
            return -1;
        }
        QXLEID seenEID;
        std::string seenTarget, headerTarget, headerCommand, id, argument;
    };
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    setAgentTransport(capture);
    // This request carries vm as its EID, which must reach send unchanged.
    QXLRawRequestAgent request(vm, nullptr);
    request.setTarget("service_hub");
    std::unique_ptr<QXLMessageIterator> args(request.beginCommand("start_vm_console", 0, ""));
    args->putValue(vm.toString(), 1866);
    // A null reader is accepted when the answer is not needed; the transport's -1 passes straight
    // through.
    EXPECT_EQ(-1, request.endCommandWithAnswer(nullptr));
    EXPECT_STREQ("offline", getErrorMessage());
    EXPECT_EQ(vm, capture->seenEID);
    EXPECT_EQ("service_hub", capture->seenTarget);
    // The agent host's layout: target and command in headers, the arguments as the tree.
    EXPECT_EQ("service_hub", capture->headerTarget);
    EXPECT_EQ("start_vm_console", capture->headerCommand);
    EXPECT_FALSE(capture->id.empty());
    EXPECT_EQ(vm.toString(), capture->argument);
    // The ended command is gone, so a second end without beginCommand fails as well.
    EXPECT_EQ(-1, request.endCommandWithAnswer(nullptr)) << "no command begun";
}

TEST_F(AgentRequest, AnAnswerMarkedAsAnErrorFailsEvenWithCodeZero)
{
    // Returns 0 with code header "0" but sets the error header, so the request must still report a
    // failure.
    struct ErrorWithCodeZero : QXLAgentTransport {
        int send(const QXLEID&, const std::string&, const QXLMessage&, QXLMessage& answer,
                 const QXLProgressSink&) override
        {
            answer.init(0);
            answer.setHeader("code", "0");
            answer.setHeader("text", "the environment is gone");
            answer.setHeader("error", "1");
            QXLMessageIterator(&answer).putValue(5901, 2313);
            return 0;
        }
    };
    setAgentTransport(std::make_shared<ErrorWithCodeZero>());
    QXLRawRequestAgent request(QXLEID::EID_INVALID, nullptr);
    request.setTarget("service_hub");
    // The argument iterator is not needed, so it is deleted at once; the command stays begun.
    delete request.beginCommand("start_vm_console", 0, "");
    int port = -7;
    // The answer holds 5901 at element 2313, yet port keeps -7 and the text header becomes the
    // error message.
    EXPECT_EQ(-1, request.endCommandWithAnswer(newQXLReaderData(port, 2313, 0)));
    EXPECT_STREQ("the environment is gone", getErrorMessage());
    EXPECT_EQ(-7, port);
}
