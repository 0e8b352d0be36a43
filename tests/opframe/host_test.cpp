// The test plug-in in the in-process operator host: factories and what they
// set, dispatch and its error answers, the reply conventions, the periodic
// operator on the event loop, and a clean end.
#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLOperatorHost.h>
#include <QXL/QXLReaderTemplates.h>

#include "test_messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

using namespace QXL;
using namespace opframe_test;

namespace {

// Calls a counter function exported by the test plug-in. RTLD_NOLOAD only finds a plug-in that is
// already loaded, so -1 means it is not loaded or lacks the symbol.
int plugInCounter(const char* name)
{
    void* handle = dlopen(OPFRAME_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return -1;
    int (*counter)() = reinterpret_cast<int (*)()>(dlsym(handle, name));
    dlclose(handle);
    return counter ? counter() : -1;
}

class OperatorHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test runs on an injected clock starting at 1000000 and gets a fresh host with the
        // test plug-in loaded.
        previousClock = setClock([this] { return now.load(); });
        host.reset(new QXLOperatorHost);
        // Every post is recorded as its element 1 value paired with its flags. The mutex covers
        // posts made from the event loop's thread.
        host->setPostSink([this](const QXLMessage& m, int flags) {
            int tick = 0;
            QXLMessageIterator(&m).getValue(tick, 1);
            std::lock_guard<std::mutex> guard(postedMutex);
            posted.push_back(std::make_pair(tick, flags));
        });
        ASSERT_EQ(0, host->loadPlugIn(OPFRAME_TEST_PLUGIN)) << getErrorMessage();
    }
    void TearDown() override
    {
        // The host is destroyed first, while the injected clock is still in place.
        host.reset();
        setClock(previousClock);
    }

    // Sends command to target with the arguments built by fill.
    int send(const std::string& target, const std::string& command,
             std::function<void(QXLMessageIterator&)> fill = nullptr)
    {
        // request and answer are made anew for each call and notices are cleared, so each check
        // reads only this dispatch. Progress notices reach the lambda below.
        request = newMessage();
        request->setHeader("target", target);
        request->setHeader("command", command);
        QXLMessageIterator it(request.get());
        if (fill)
            fill(it);
        answer = newMessage();
        notices.clear();
        return host->dispatch(*request, *answer,
                              [this](const QXLRequestProgressData& data) { notices.push_back(data); });
    }

    std::atomic<long> now{1000000};
    QXLClock previousClock;
    std::unique_ptr<QXLOperatorHost> host;
    std::shared_ptr<QXLMessage> request;
    std::shared_ptr<QXLMessage> answer;
    std::vector<QXLRequestProgressData> notices;
    std::mutex postedMutex;
    std::vector<std::pair<int, int>> posted;
};

TEST_F(OperatorHostTest, FactoriesRegisterTheirOperatorsWithTheirFormAndNamespace)
{
    // All four operators of the plug-in are registered under their names.
    std::vector<std::string> names = host->operatorNames();
    for (const char* name : {"test_demand", "test_numeric", "test_periodic", "test_idle"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name;

    struct Case {
        const char* name;
        bool resident;
        const char* ns;
        int nsId;
        int number;
    } cases[] = {
        {"test_demand", false, "http://example.test/webservices/qxp/4.0.0/test_demand", 0, 10},
        {"test_numeric", false, "", 264, 10},
        {"test_periodic", true, "", 0, 1},
        {"test_idle", true, "", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each operator is found by name. Its ID, residency, namespace name and number, and
        // factory number must match the table.
        QXLOperatorSP op = host->getOperator(c.name);
        ASSERT_TRUE(op);
        EXPECT_EQ(c.name, op->getID());
        EXPECT_EQ(c.resident, op->isResident());
        EXPECT_EQ(c.ns, op->getNamespace());
        EXPECT_EQ(c.nsId, op->getNamespaceId());
        QXLAccesserSP accesser = op->getAccesser();
        ASSERT_TRUE(accesser);
        EXPECT_EQ(c.number, accesser->getFactory()->getNumber());
        bool pooled = dynamic_cast<QXLAccesserPoolPrototype*>(accesser.get()) != nullptr;
        bool single = dynamic_cast<QXLAccesserSinglePrototype*>(accesser.get()) != nullptr;
        // A resident operator gets a single accesser, and any other operator gets a pool.
        EXPECT_EQ(!c.resident, pooled);
        EXPECT_EQ(c.resident, single);
    }
    // The plug-in's second factory under a taken name did not replace the first.
    EXPECT_EQ(0, send("test_demand", "echo", [](QXLMessageIterator& it) { it.putValue("x", 1); }));
    // There is one more start than end, so the plug-in is running.
    EXPECT_EQ(1, plugInCounter("testPlugInStarts") - plugInCounter("testPlugInEnds"));
}

TEST_F(OperatorHostTest, RequestsAreDispatchedByCommandAndAnsweredInTheReply)
{
    EXPECT_EQ(0, send("test_demand", "echo", [](QXLMessageIterator& it) {
                  it.getMessage()->setID("9f1b3c2e");
                  it.putValue("hello", 1);
              }));
    std::string id;
    EXPECT_EQ(0, answer->getID(id));
    EXPECT_EQ("9f1b3c2e", id);
    std::string echoed;
    EXPECT_EQ(0, QXLMessageIterator(answer.get()).getValue(echoed, 2));
    EXPECT_EQ("hello", echoed);
    EXPECT_EQ("0", header(*answer, "code"));
    EXPECT_EQ("<none>", header(*answer, "error"));
    // The reply carries the operator's namespace, or the command's own.
    EXPECT_EQ("http://example.test/webservices/qxp/4.0.0/test_demand",
              QXLMessageIterator(answer.get()).getNamespaceName());
    EXPECT_EQ(0, send("test_demand", "ok"));
    EXPECT_EQ("urn:test:ok", QXLMessageIterator(answer.get()).getNamespaceName());
    // test_numeric has no namespace name but the number 264, which the reply carries as its
    // namespace id.
    EXPECT_EQ(0, send("test_numeric", "ping"));
    EXPECT_EQ(264, QXLMessageIterator(answer.get()).getNamespaceId());
}

// The framework's agent request speaks the host's layout: through the host's
// transport it reaches the operator, and its answers read back.
TEST_F(OperatorHostTest, AgentRequestsToThisNodeRunInTheHostsOperators)
{
    // Routes agent requests into this host in-process. The transport is cleared at the end so it
    // does not reach later tests.
    setAgentTransport(std::make_shared<QXLOperatorHostTransport>(*host));
    struct Recorder : QXLRequestHandlerPrototype {
        void onProgress(const QXLRequestProgressData& data) override { names.push_back(data.info.name); }
        std::vector<std::string> names;
    };
    {
        QXLRawRequestAgent request(QXLEID::EID_INVALID, nullptr);
        boost::intrusive_ptr<Recorder> recorder(new Recorder);
        // Registers the recorder to receive the request's progress notices by name.
        request.sync(recorder, "");
        std::unique_ptr<QXLMessageIterator> args(request.beginCommand("echo", 0, "test_demand"));
        args->putValue("hello", 1);
        std::string echoed;
        EXPECT_EQ(0, request.endCommandWithAnswer(newQXLReaderData(echoed, 2, 1))) << getErrorMessage();
        EXPECT_EQ("hello", echoed);
        // beginCommand returns an argument iterator that the caller owns. timed needs no
        // arguments, so the iterator is deleted at once.
        delete request.beginCommand("timed", 0, "test_demand");
        EXPECT_EQ(0, request.endCommandWithAnswer(nullptr)) << getErrorMessage();
        // The timed command's notices arrive in this order.
        EXPECT_EQ((std::vector<std::string>{"timeout", "start", "finish"}), recorder->names);
    }
    // An agent id other than EID_INVALID is not this node, so its request fails with -1 and the
    // message below.
    const QXLEID remote(0xabc, 0xdef);
    struct Case {
        QXLEID eid;
        const char* target;
        const char* command;
        int result;
        std::string text;
    } cases[] = {
        {QXLEID::EID_INVALID, "test_demand", "echo", 400, "text is absent"},
        {QXLEID::EID_INVALID, "test_demand", "silent", 1, "The command 'silent' of 'test_demand' gave no answer"},
        {QXLEID::EID_INVALID, "nobody", "ping", 1, "No operator named 'nobody' is running"},
        {remote, "test_demand", "ok", -1, "The agent " + remote.toString() + " can't be reached from this node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        QXLRawRequestAgent request(c.eid, nullptr);
        delete request.beginCommand(c.command, 0, c.target);
        // unread keeps its preset value in every case, so a failed request reads no answer.
        std::string unread = "untouched";
        EXPECT_EQ(c.result, request.endCommandWithAnswer(newQXLReaderData(unread, 2, 0)));
        EXPECT_EQ(c.text, getErrorMessage());
        EXPECT_EQ("untouched", unread);
    }
    setAgentTransport(nullptr);
}

// The flag command sets element 4 to whether element 3 is present. Its value, even 0, empty or
// missing, does not matter.
TEST_F(OperatorHostTest, AFlagIsThePresenceOfItsElement)
{
    struct Case {
        const char* what;
        std::function<void(QXLMessageIterator&)> fill;
        bool flag;
    } cases[] = {
        {"absent", nullptr, false},
        {"holding 0", [](QXLMessageIterator& it) { it.putValue(0, 3); }, true},
        {"empty", [](QXLMessageIterator& it) { it.putValue("", 3); }, true},
        {"without a value", [](QXLMessageIterator& it) { it.addChild(3); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, send("test_demand", "flag", c.fill));
        // The flag starts from the opposite value, so the read must write it for the check to
        // pass.
        bool flag = !c.flag;
        EXPECT_EQ(0, QXLMessageIterator(answer.get()).getValue(flag, 4));
        EXPECT_EQ(c.flag, flag);
    }
}

// Every failure answers with error header 1, a code header and a text. A code listed in the table
// is mapped: fail with -2 becomes 1314, and its text gets a prefix. -6 is not listed, so the code
// header is 0 and the result -1. The text is then the operation's message, or the default when it
// has none.
TEST_F(OperatorHostTest, ErrorAnswersAreMarkedAsErrorsWhateverTheirCode)
{
    struct Case {
        const char* target;
        const char* command;
        std::function<void(QXLMessageIterator&)> fill;
        int result;
        const char* code;
        const char* text;
    } cases[] = {
        {"test_demand", "", nullptr, 400, "400", "unknown command ''"},
        {"test_demand", "no_such", nullptr, 400, "400", "unknown command 'no_such'"},
        {"test_demand", "nohandler", nullptr, 400, "400", "unknown command 'nohandler'"},
        {"test_demand", "echo", nullptr, 400, "400", "text is absent"},
        {"test_demand", "fail",
         [](QXLMessageIterator& it) { it.putValue(-2, 5); it.putValue("sda1 unreadable", 6); }, 1314, "1314",
         "Can't get partition info: sda1 unreadable"},
        // A code the table does not list becomes 0 with the empty text: still an
        // error, with the operation's message as its text.
        {"test_demand", "fail",
         [](QXLMessageIterator& it) { it.putValue(-6, 5); it.putValue("no such disk", 6); }, -1, "0",
         "no such disk"},
        {"test_demand", "fail", [](QXLMessageIterator& it) { it.putValue(-6, 5); }, -1, "0",
         "The operation failed with code 0"},
        {"test_demand", "silent", nullptr, 1, "1", "The command 'silent' of 'test_demand' gave no answer"},
        {"test_demand", "throw", nullptr, 1, "1", "The command 'throw' of 'test_demand' failed: out of luck"},
        {"test_demand", "untimed", nullptr, 1, "1", "No time-out is known for the operation 'clone'"},
        {"no_such_operator", "ping", nullptr, 1, "1", "No operator named 'no_such_operator' is running"},
        {"test_broken", "ping", nullptr, 1, "1", "No operator named 'test_broken' is running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + "/" + c.command);
        EXPECT_EQ(c.result, send(c.target, c.command, c.fill));
        EXPECT_EQ("1", header(*answer, "error"));
        EXPECT_EQ(c.code, header(*answer, "code"));
        EXPECT_EQ(c.text, header(*answer, "text"));
    }
}

TEST_F(OperatorHostTest, NoticesAndTheSynchronousHandlerReachTheRequester)
{
    // timed sends three notices: the time-out with value 3600, start naming the object, and
    // finish.
    EXPECT_EQ(0, send("test_demand", "timed"));
    ASSERT_EQ(3u, notices.size());
    EXPECT_EQ("timeout", notices[0].info.name);
    EXPECT_EQ("3600", notices[0].info.value);
    EXPECT_EQ("start", notices[1].info.name);
    EXPECT_EQ("of \"web1\"", notices[1].object);
    EXPECT_EQ("finish", notices[2].info.name);

    // sync with -3 reports one progress notice and ends with 1315 and a prefixed text. -9 is
    // outside the table, so the code and its bare text pass through. With no code, sync succeeds.
    EXPECT_EQ(1315, send("test_demand", "sync", [](QXLMessageIterator& it) { it.putValue(-3, 5); }));
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("half way", notices[0].text);
    EXPECT_EQ("Can't get memory info: stuck", header(*answer, "text"));
    // A code outside the code table passes unchanged.
    EXPECT_EQ(-9, send("test_demand", "sync", [](QXLMessageIterator& it) { it.putValue(-9, 5); }));
    EXPECT_EQ("stuck", header(*answer, "text"));
    EXPECT_EQ(0, send("test_demand", "sync"));
}

// A timeouts entry for create in the configuration gives 60 instead of the 3600 the timed command
// otherwise reports. The operator also keeps the configuration.
TEST_F(OperatorHostTest, TheTimeOutOfTheConfigurationOverridesTheTable)
{
    std::shared_ptr<QXLMessage> config = newMessage();
    // The configuration nests data, then the operator name, then timeouts, then the operation name
    // holding its seconds.
    ASSERT_EQ(0, config->load("<qxl-message format=\"1\"><e name=\"data\"><e name=\"test_demand\">"
                              "<e name=\"timeouts\"><e name=\"create\">60</e></e></e></e></qxl-message>",
                              0));
    QXLOperatorHost configured;
    configured.setConfiguration(config.get());
    ASSERT_EQ(0, configured.loadPlugIn(OPFRAME_TEST_PLUGIN));
    std::shared_ptr<QXLMessage> in = newMessage();
    std::shared_ptr<QXLMessage> out = newMessage();
    std::vector<QXLRequestProgressData> seen;
    EXPECT_EQ(0, configured.dispatch("test_demand", "timed", *in, *out,
                                     [&](const QXLRequestProgressData& d) { seen.push_back(d); }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("60", seen[0].info.value);
    ASSERT_NE(nullptr, configured.getOperator("test_demand")->getConfiguration());
}

TEST_F(OperatorHostTest, ThePeriodicOperatorTicksOnTheEventLoopAndEndsWithoutAHandlerLeft)
{
    // test_periodic ticks every 5 s; test_idle (period 0) added nothing.
    QXLEventLoopSP loop = host->eventLoop();
    // The single handler belongs to the periodic operator.
    EXPECT_EQ(1u, loop->handlerCount());
    // Nothing is due at the start time; five seconds later the first tick runs.
    EXPECT_EQ(0, loop->runDue());
    now += 5;
    EXPECT_EQ(1, loop->runDue());
    now += 12;  // late: runs once and is due a period from now
    EXPECT_EQ(1, loop->runDue());
    // The late tick moved the next due time a full period past now, so nothing runs again yet.
    EXPECT_EQ(0, loop->runDue());
    ASSERT_EQ(0, send("test_periodic", "count"));
    int ticks = 0;
    QXLMessageIterator(answer.get()).getValue(ticks, 1);
    // The count command answers with the ticks so far: two. Each tick posted its tick number with
    // flags -1.
    EXPECT_EQ(2, ticks);
    {
        std::lock_guard<std::mutex> guard(postedMutex);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{1, -1}, {2, -1}}), posted);
    }
    int ends = plugInCounter("testPlugInEnds");
    // shutdown removes the periodic handler and ends the plug-in once.
    host->shutdown();
    EXPECT_EQ(0u, loop->handlerCount());
    EXPECT_EQ(ends + 1, plugInCounter("testPlugInEnds"));
    // A stopped host starts nothing again.
    EXPECT_EQ(1, send("test_periodic", "count"));
    // The refused request adds no handler to the stopped loop.
    EXPECT_EQ(0u, loop->handlerCount());
}

}  // namespace
