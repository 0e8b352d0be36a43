// The process monitor operator in the test process, on the simulated host:
// requests dispatched through its accesser as the agent host does, its
// reporters run by an event loop on a test clock, and what it posts captured
// from the accesser. What is checked: the query each monitor keeps (also when
// start requests come from two threads at once), the report's layout, a tick
// whose listing fails, the framework's monitor commands and their errors.
#include "basiclocals_support.h"
#include "procmon_support.h"

#include "Operators/QXPProcessMonitorPeriodic.h"

#include <QXL/QXLEventLoop.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLValueTypes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace procmontest;
using QXL::QXLEID;
using QXL::QXLMessage;
using QXL::QXLMessageIterator;

// What call hands back: the code the accesser's dispatch returned, the reply's "text" header, and
// the reply itself so a test can read elements such as 1380 from it.
struct Answer {
    int code = 0;
    std::string text;
    MessageSP reply;
};

// One posted message and the flags it was posted with.
struct Post {
    // The sink's own copy, made with copy(0) and freed through destroy() when the last shared
    // pointer goes, so takePosts can hand it out after the sink has returned.
    MessageSP message;
    int flags = 0;
};

// The braced id of the VM that addVm adds to the simulator; reports carry ids in another text
// form, so checks go through idText.
const char* const VM_UUID = "{6d5b39a3-0c51-4a5e-9d3c-2b8f1a0e7c11}";

class ProcessMonitorOperatorTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override
    {
        ::BasicLocalsTest::BasicLocalsTest::SetUp();
        // The library clock now reads the atomic `now`, so advance moves time without sleeping. It
        // is set before the first operator starts, so anything read during start comes from the
        // test clock. The clock it replaces is kept for TearDown.
        previousClock = QXL::setClock([this] { return now.load(); });
        // The fixture's main operator; call uses its accesser unless a test names another
        // operator.
        op = start();
        ASSERT_TRUE(op);
    }
    void TearDown() override
    {
        // Disconnecting each operator ends its monitors and their loop handlers
        // (AMonitorPerName... checks this). This happens before the real clock is put back.
        for (const auto& started : operators)
            started.first->disconnect(started.second);
        operators.clear();
        QXL::setClock(previousClock);
        ::BasicLocalsTest::BasicLocalsTest::TearDown();
    }

    // A new operator from the plug-in's factory, started as the agent host
    // starts it; init is left out when asked.
    boost::intrusive_ptr<QXP::QXPProcessMonitorPeriodic> start(bool init = true)
    {
        // The factory's operator and its accesser are made the way the agent host makes them.
        QXL::QXLOperatorSP made = QXP::factoryQXPProcessMonitorPeriodic->newOperator();
        // The intrusive pointer shares ownership with `made`; the cast yields null if the factory
        // made some other type.
        boost::intrusive_ptr<QXP::QXPProcessMonitorPeriodic> p(dynamic_cast<QXP::QXPProcessMonitorPeriodic*>(made.get()));
        // On a null cast nothing is wired or recorded; SetUp's ASSERT_TRUE then stops the test.
        if (!p)
            return p;
        QXL::QXLAccesserSP accesser = QXP::factoryQXPProcessMonitorPeriodic->newAccesser(made);
        // Posts can arrive from the loop while a test reads them, so every push and take goes
        // through postsMutex.
        accesser->setPostSink([this](const QXLMessage& message, int flags) {
            std::lock_guard<std::mutex> guard(postsMutex);
            posts.push_back(Post{MessageSP(message.copy(0), [](QXLMessage* m) { m->destroy(); }), flags});
        });
        // The host's order: accesser, event loop, no configuration, reconfigure, then init unless
        // skipped, then initAll. Leaving init out gives an operator that refuses start_monitor but
        // still answers get.
        p->initAccesser(accesser);
        p->setEventLoop(loop);
        p->setConfiguration(nullptr);
        p->reconfigure();
        if (init)
            p->init();
        p->initAll();
        // Recorded so call can route to this operator and TearDown can disconnect it.
        operators.push_back(std::make_pair(made, accesser));
        return p;
    }

    // Sends one command through an accesser as the host does. The default null target matches no
    // recorded operator, since each is non-null, so the first operator's accesser is used.
    Answer call(const std::string& command, const Args& args,
                QXL::QXLOperatorSP target = QXL::QXLOperatorSP())
    {
        QXL::QXLAccesserSP accesser = operators.front().second;
        for (const auto& started : operators)
            if (started.first == target)
                accesser = started.second;
        Answer answer;
        answer.reply = newMessage();
        MessageSP in = request(args);
        // The dispatch result is the answer's code; the reply's text header is read only after
        // dispatch has filled the reply.
        answer.code = accesser->dispatch(command, *in, *answer.reply, QXL::QXLProgressSink());
        answer.reply->getHeader("text", answer.text);
        return answer;
    }

    // Moves the test clock on and runs what is due.
    int advance(long seconds)
    {
        // Time moves first, so runDue sees every handler whose period has now passed. For example,
        // with two 5 s monitors, advance(4) then advance(1) returns 2.
        now += seconds;
        return loop->runDue();
    }

    // The swap empties the list under the lock, so each post is returned by one call only.
    std::vector<Post> takePosts()
    {
        std::lock_guard<std::mutex> guard(postsMutex);
        std::vector<Post> taken;
        taken.swap(posts);
        return taken;
    }

    void addVm()
    {
        // 0 is the simulator's success code; the VM then lists only the process "init".
        ASSERT_EQ(0, ServerTest::sim().AddVm(nullptr, VM_UUID, "web-01"));
    }

    // The test clock's start, in seconds, as advance counts it.
    std::atomic<long> now{100000};
    QXL::QXLClock previousClock;
    // One loop is shared by every operator a test starts, so handlerCount counts all their
    // monitors.
    QXL::QXLEventLoopSP loop{new QXL::QXLEventLoopPrototype};
    boost::intrusive_ptr<QXP::QXPProcessMonitorPeriodic> op;
    std::vector<std::pair<QXL::QXLOperatorSP, QXL::QXLAccesserSP>> operators;
    std::mutex postsMutex;
    std::vector<Post> posts;
    // The local environment id as text, the form requests carry in element 1866.
    const std::string host = QXLEID::EID_LOCAL.toString();
};

TEST_F(ProcessMonitorOperatorTest, StartsFromTwoThreadsKeepEachRequestsOwnQuery)
{
    // Start requests that do not pass the accesser (which would serialise
    // them): each monitor must copy the query of the request that started it.
    const int rounds = 150;
    // A two-party barrier: each thread waits until both have arrived, so the two loops of start
    // requests overlap in time.
    std::atomic<int> ready{0};
    auto starter = [this, &ready](int thread) {
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        for (int round = 0; round < rounds; ++round) {
            // The host (a monitor starts only for what can be listed), one
            // monitor name per round.
            Args args = {
                {"1866", host},
                {"monitor", "t" + std::to_string(thread) + "/" + std::to_string(round)},
                {"1240", "query " + std::to_string(thread) + "/" + std::to_string(round)},
                {"1377", std::to_string(thread * 1000 + round)},
                {"period", "30"}};
            // Only thread 1 sends 1378. Its presence alone sets query.flag, so the value "0" still
            // gives true.
            if (thread == 1)
                args.push_back({"1378", "0"});  // present: true, whatever it holds
            MessageSP in = request(args);
            MessageSP reply = newMessage();
            QXLMessageIterator inIt(in.get());
            QXLMessageIterator outIt(reply.get());
            // The accesser is skipped on purpose, so the two threads' start_monitor calls can run
            // at the same time.
            op->start_monitor(&inIt, &outIt);
            std::string code;
            reply->getHeader("code", code);
            EXPECT_EQ("0", code) << thread << "/" << round;
        }
    };
    std::thread first(starter, 0);
    std::thread second(starter, 1);
    first.join();
    second.join();

    // Every (thread, round) name is distinct, so 2 × 150 = 300 monitors must remain and none
    // replaces another.
    ASSERT_EQ(size_t(2 * rounds), op->monitorCount());
    for (int thread = 0; thread < 2; ++thread) {
        for (int round = 0; round < rounds; ++round) {
            const QXLEID eid = QXLEID::EID_LOCAL;
            QXL::QXLMonitorDataReporterSP found = op->findMonitor(
                std::make_pair("t" + std::to_string(thread) + "/" + std::to_string(round), QXL::QXLGUID(eid)));
            auto* reporter = dynamic_cast<QXP::QXPProcessMonitorDataReporter*>(found.get());
            ASSERT_NE(nullptr, reporter) << thread << "/" << round;
            // The query the reporter holds must match the request that created it: 1240 becomes
            // text, 1377 becomes number, and the presence of 1378 becomes flag. For thread 1,
            // round 7 that is "query 1/7", 1007 and true.
            const QXP::QXPProcessData& query = reporter->query();
            EXPECT_EQ(eid, query.eid) << thread << "/" << round;
            EXPECT_EQ("query " + std::to_string(thread) + "/" + std::to_string(round), query.text);
            EXPECT_EQ(thread * 1000 + round, query.number);
            EXPECT_EQ(thread == 1, query.flag);
        }
    }
}

// Two 5 s monitors, one on the host and one on the VM, each post a report every period.
TEST_F(ProcessMonitorOperatorTest, ReportsCarryTheListInsideTheOperatorsElementOf1307)
{
    addVm();
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"monitor", "h"}, {"period", "5"}}).code);
    ASSERT_EQ(0, call("start_monitor", {{"1866", VM_UUID}, {"monitor", "v"}, {"period", "5"}}).code);
    // At 4 s neither monitor is due, so nothing runs and nothing is posted.
    EXPECT_EQ(0, advance(4));
    EXPECT_TRUE(takePosts().empty());

    // At 5 s both monitors tick in the same runDue, and each posts one report.
    EXPECT_EQ(2, advance(1));
    std::vector<Post> reports = takePosts();
    ASSERT_EQ(2u, reports.size());
    std::set<std::string> monitors;
    for (const Post& post : reports) {
        monitors.insert(readReport(*post.message).monitor);
        // Every report is posted with the flags value -1. Its subscription name is the operator's
        // own name, the same element name that readReport enters inside 1307.
        EXPECT_EQ(-1, post.flags);
        EXPECT_EQ("qxpproc_monitor", post.message->getSubscriptionName());
        // expectReport tells the two monitors apart by the monitor name and checks each one's id
        // and process list.
        expectReport(*post.message, "h", host, "v", VM_UUID);
    }
    EXPECT_EQ((std::set<std::string>{"h", "v"}), monitors);
    // The next reports come a period later.
    EXPECT_EQ(0, advance(4));
    EXPECT_EQ(2, advance(1));
    EXPECT_EQ(2u, takePosts().size());
}

TEST_F(ProcessMonitorOperatorTest, ATickWhoseListingFailsPostsNothingAndTheNextOneReports)
{
    // No monitor name is given; the start still succeeds.
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"period", "2"}}).code);
    // The simulated statistics call is made to fail, so the first tick's listing fails.
    ASSERT_EQ(0, ServerTest::sim().FailFunction("TvlSrv_GetStatistics", TVL_ERR_FAILURE, 1, 1));
    // The failing tick still counts as a handler run, yet posts no report; its handler stays
    // armed.
    EXPECT_EQ(1, advance(2));
    EXPECT_TRUE(takePosts().empty());
    // The next tick lists normally, and its report holds the list.
    EXPECT_EQ(1, advance(2));
    std::vector<Post> reports = takePosts();
    ASSERT_EQ(1u, reports.size());
    EXPECT_TRUE(readReport(*reports[0].message).hasList);
}

// Answers to "get" by environment: the host, the invalid id and a known VM give their lists, and
// an unknown VM gives 1901.
TEST_F(ProcessMonitorOperatorTest, GetAnswersTheListOr1901)
{
    addVm();
    struct Case {
        std::string eid;
        int code;
        std::vector<std::string> commands;
    };
    // EID_INVALID is answered with the host's list. An unknown VM gets 1901, not the simulator's
    // own error.
    const Case cases[] = {
        {host, 0, {"tvl-dispatcher"}},
        {QXLEID::EID_INVALID.toString(), 0, {"tvl-dispatcher"}},
        {VM_UUID, 0, {"init"}},
        {"{6d5b39a3-0c51-4a5e-9d3c-00000000dead}", 1901, {}},  // no such VM: the local's 317 is not passed on
    };
    for (const Case& c : cases) {
        Answer a = call("get", {{"1866", c.eid}, {"1240", "x"}, {"1377", "3"}, {"1378", "!"}});
        EXPECT_EQ(c.code, a.code) << c.eid << ": " << a.text;
        QXL::QXLProcessList list;
        QXLMessageIterator it(a.reply.get());
        if (c.code == 0) {
            // On success the list sits at element 1380 at the top of the reply.
            ASSERT_EQ(0, it.getObj(list, 1380)) << c.eid;
            EXPECT_EQ(c.commands, commands(list)) << c.eid;
        } else {
            EXPECT_EQ("Error getting processes info.", a.text);
            // On failure the reply has no 1380 element at all.
            EXPECT_NE(0, it.checkChild(1380));
        }
    }
    // With the statistics call always failing, even the host's get answers 1901 with the same
    // text.
    ASSERT_EQ(0, ServerTest::sim().FailFunction("TvlSrv_GetStatistics", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    Answer failed = call("get", {{"1866", host}});
    EXPECT_EQ(1901, failed.code);
    EXPECT_EQ("Error getting processes info.", failed.text);
}

// Each bad request must give its code and exact text. None of them may leave a monitor or a loop
// handler behind.
TEST_F(ProcessMonitorOperatorTest, BadRequestsAreRefusedAndStartNoMonitor)
{
    struct Case {
        std::string command;
        Args args;
        int code;
        std::string text;
    };
    // The "not found" text names the monitor and the environment's text form; set_period and
    // stop_monitor both give it with code 1.
    const std::string missing = "No monitor named 'm' runs for the environment " + host;
    // An eid and a number must parse, with no fraction for the number. A period must be a whole
    // number from 1 up to a limit below 86401: 0, -3, "2s" and 86401 are all refused. An empty
    // command is refused as unknown.
    const Case cases[] = {
        {"get", {{"1240", "x"}}, 400, "eid is absent"},
        {"get", {{"1866", "not an id"}}, 400, "eid is invalid: 'not an id'"},
        {"get", {{"1866", host}, {"1377", "many"}}, 400, "number is invalid"},
        {"start_monitor", {{"period", "5"}}, 400, "eid is absent"},
        {"start_monitor", {{"1866", host}, {"1377", "1.5"}}, 400, "number is invalid"},
        {"start_monitor", {{"1866", host}, {"period", "0"}}, 400, "period is invalid"},
        {"start_monitor", {{"1866", host}, {"period", "-3"}}, 400, "period is invalid"},
        {"start_monitor", {{"1866", host}, {"period", "2s"}}, 400, "period is invalid"},
        {"start_monitor", {{"1866", host}, {"period", "86401"}}, 400, "period is invalid"},
        {"set_period", {{"period", "5"}}, 400, "eid is absent"},
        {"set_period", {{"1866", host}, {"monitor", "m"}}, 400, "period is absent"},
        {"set_period", {{"1866", host}, {"monitor", "m"}, {"period", "5"}}, 1, missing},
        {"stop_monitor", {{"monitor", "m"}}, 400, "eid is absent"},
        {"stop_monitor", {{"1866", host}, {"monitor", "m"}}, 1, missing},
        {"", {{"1866", host}}, 400, "unknown command ''"},
    };
    for (const Case& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_EQ(c.code, a.code) << c.command << " " << a.text;
        EXPECT_EQ(c.text, a.text) << c.command;
    }
    // Neither the refused starts nor the refused stops may touch the monitor table or the loop.
    EXPECT_EQ(0u, op->monitorCount());
    EXPECT_EQ(0u, loop->handlerCount());
}

TEST_F(ProcessMonitorOperatorTest, SetPeriodRetimesAndStopEndsTheReports)
{
    // With no period given, a monitor ticks after 60 s: nothing at 59 s, one report at 60 s.
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"monitor", "m"}}).code);  // the default period: 60
    EXPECT_EQ(0, advance(59));
    EXPECT_EQ(1, advance(1));
    EXPECT_EQ(1u, takePosts().size());

    // A new period of 3 s counts from the set_period call, so the next tick comes 3 s later (at 2
    // s not yet, at 3 s yes) and then every 3 s.
    ASSERT_EQ(0, call("set_period", {{"1866", host}, {"monitor", "m"}, {"period", "3"}}).code);
    EXPECT_EQ(0, advance(2));
    EXPECT_EQ(1, advance(1));
    EXPECT_EQ(1, advance(3));
    EXPECT_EQ(2u, takePosts().size());

    // Stopping removes both the monitor and its handler, so a further 60 s posts nothing.
    ASSERT_EQ(0, call("stop_monitor", {{"1866", host}, {"monitor", "m"}}).code);
    EXPECT_EQ(0, advance(60));
    EXPECT_TRUE(takePosts().empty());
    EXPECT_EQ(0u, op->monitorCount());
    EXPECT_EQ(0u, loop->handlerCount());
    // Stopping it a second time finds no monitor and returns 1.
    EXPECT_EQ(1, call("stop_monitor", {{"1866", host}, {"monitor", "m"}}).code);
}

// Monitors are keyed by (name, environment). Starting the same key again replaces its query and
// period in place.
TEST_F(ProcessMonitorOperatorTest, AMonitorPerNameAndEnvironmentAStartAgainReplacesIt)
{
    addVm();
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"monitor", "a"}, {"period", "10"}}).code);
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"monitor", "b"}, {"period", "10"}}).code);
    ASSERT_EQ(0, call("start_monitor", {{"1866", VM_UUID}, {"monitor", "a"}, {"period", "10"}}).code);
    // "a" on the host and "a" on the VM differ in environment, so three monitors are kept.
    EXPECT_EQ(3u, op->monitorCount());
    // Again under (a, host): the new query and period replace the old monitor.
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"monitor", "a"}, {"1240", "second"}, {"period", "4"}}).code);
    EXPECT_EQ(3u, op->monitorCount());
    // The replaced monitor's handler is gone too, not just left waiting, so three handlers remain
    // for three monitors.
    EXPECT_EQ(3u, loop->handlerCount());
    auto* replaced = dynamic_cast<QXP::QXPProcessMonitorDataReporter*>(
        op->findMonitor(std::make_pair(std::string("a"), QXL::QXLGUID(QXLEID::EID_LOCAL))).get());
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ("second", replaced->query().text);
    // At 4 s only the new (a, host), with period 4, is due.
    EXPECT_EQ(1, advance(4));
    // At 10 s: the new (a, host) is due again at 8 s, and b and (a, VM) are due at 10 s, giving 3.
    // Four reports were posted over the two steps.
    EXPECT_EQ(3, advance(6));  // (a, host) again, b, (a, VM); the old (a, host) is gone
    EXPECT_EQ(4u, takePosts().size());

    // The operator's stop ends every monitor.
    op->disconnect(operators.front().second);
    EXPECT_EQ(0u, op->monitorCount());
    EXPECT_EQ(0u, loop->handlerCount());
    EXPECT_EQ(1, call("start_monitor", {{"1866", host}}).code);
}

TEST_F(ProcessMonitorOperatorTest, WithoutItsStartTheOperatorStartsNoMonitorButAnswersGet)
{
    // A second operator started without init; its accesser is the one call picks through `idle`.
    boost::intrusive_ptr<QXP::QXPProcessMonitorPeriodic> idle = start(false);
    ASSERT_TRUE(idle);
    // Without init the operator refuses to start monitors and names itself in the text.
    Answer refused = call("start_monitor", {{"1866", host}, {"period", "1"}}, idle);
    EXPECT_EQ(1, refused.code);
    EXPECT_EQ("The operator 'qxpproc_monitor' did not start its monitors", refused.text);
    EXPECT_EQ(0u, idle->monitorCount());
    // The same operator still answers get with code 0.
    EXPECT_EQ(0, call("get", {{"1866", host}}, idle).code);
}

}  // namespace
