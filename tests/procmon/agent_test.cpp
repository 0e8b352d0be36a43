// The process monitor end to end: qxlagent loads QXPBasicFunctionality and
// runs "qxpproc_monitor" on a simulated host seeded with a VM; the tests send
// requests over the agent's socket with the client library qxlctl uses (and
// once with qxlctl itself) and follow the reports in the agent's events file,
// which is what `qxlctl --follow` prints. Reports come at a period of one
// second; every wait for them is bounded and none measures time.
#include "envop_agent.h"
#include "procmon_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace procmontest;

namespace {

const char* const UNKNOWN_VM = "{6b0e4c44-0000-4000-8000-00000000dead}";

struct Call {
    int sent = -1;
    QXLAgent::QXLAgentAnswer answer;
};

class ProcessMonitorAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        std::vector<envoptest::SeededVm> vms = agent.seed({"web-01"});
        ASSERT_EQ(1u, vms.size());
        vm = vms[0].id;
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    Call call(const std::string& command, const Args& args)
    {
        Call c;
        QXLAgent::QXLAgentRequest r;
        r.target = "qxpproc_monitor";
        r.command = command;
        r.args = request(args);
        c.sent = client->call(r, c.answer, QXLAgent::ProgressHandler(), 60000);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }

    // Every complete record of the events file that reads as a message.
    std::vector<MessageSP> records() const
    {
        std::vector<MessageSP> out;
        std::string text;
        if (QXL::file2str(agent.events(), text) != 0)
            return out;
        const std::string mark = "<?xml";
        for (size_t at = text.find(mark); at != std::string::npos;) {
            const size_t next = text.find(mark, at + mark.size());
            MessageSP message = newMessage();
            if (message->load(text.substr(at, next == std::string::npos ? std::string::npos : next - at), 0) == 0)
                out.push_back(message);
            at = next;
        }
        return out;
    }

    // The reports of the monitor so far.
    std::vector<Report> reportsOf(const std::string& monitor) const
    {
        std::vector<Report> out;
        for (const MessageSP& message : records()) {
            Report report = readReport(*message);
            if (report.monitor == monitor)
                out.push_back(report);
        }
        return out;
    }

    // Waits (a minute at most) until done answers true.
    static bool waitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 1200; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    envoptest::EnvAgent agent;
    std::string vm;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
    const std::string host = QXL::QXLEID::EID_LOCAL.toString();
};

TEST_F(ProcessMonitorAgent, TheFirstRequestRightAfterTheStartIsAnswered)
{
    Call c = call("get", {{"1866", host}});
    ASSERT_EQ(0, c.answer.code) << c.answer.text << "\n" << agent.log();
    QXL::QXLProcessList list;
    QXL::QXLMessageIterator it(c.answer.result.get());
    ASSERT_EQ(0, it.getObj(list, 1380));
    EXPECT_EQ(std::vector<std::string>{"tvl-dispatcher"}, commands(list));
}

TEST_F(ProcessMonitorAgent, GetAnswersTheProcessesOfTheHostAndOfAVmOr1901)
{
    struct Case {
        Args args;
        int code;
        std::string text;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {{{"1866", host}}, 0, "", {"tvl-dispatcher"}},
        {{{"1866", QXL::QXLEID::EID_INVALID.toString()}, {"1378", "!"}}, 0, "", {"tvl-dispatcher"}},
        {{{"1866", vm}, {"1240", "init"}, {"1377", "2"}}, 0, "", {"init"}},
        {{{"1866", UNKNOWN_VM}}, 1901, "Error getting processes info.", {}},
        {{{"1240", "init"}}, 400, "eid is absent", {}},
    };
    for (const Case& c : cases) {
        Call got = call("get", c.args);
        EXPECT_EQ(c.code, got.answer.code) << c.text;
        EXPECT_EQ(c.text, got.answer.text);
        QXL::QXLProcessList list;
        QXL::QXLMessageIterator it(got.answer.result.get());
        if (c.code == 0) {
            ASSERT_EQ(0, it.getObj(list, 1380));
            EXPECT_EQ(c.commands, commands(list));
        } else {
            EXPECT_NE(0, it.checkChild(1380));
        }
    }
}

TEST_F(ProcessMonitorAgent, MonitorsOfTheHostAndOfAVmReportUntilStopped)
{
    ASSERT_EQ(0, call("start_monitor", {{"1866", host}, {"monitor", "host"}, {"period", "1"}}).answer.code);
    ASSERT_EQ(0, call("start_monitor", {{"1866", vm}, {"monitor", "vm"}, {"1240", "x"}, {"period", "1"}}).answer.code);
    ASSERT_TRUE(waitFor([this] { return reportsOf("host").size() >= 2 && reportsOf("vm").size() >= 2; }))
        << agent.log();

    for (const MessageSP& message : records())
        expectReport(*message, "host", host, "vm", vm);

    // Once stop_monitor is answered the VM's monitor sends nothing more, while
    // the host's goes on.
    ASSERT_EQ(0, call("stop_monitor", {{"1866", vm}, {"monitor", "vm"}}).answer.code);
    const size_t vmReports = reportsOf("vm").size();
    const size_t hostReports = reportsOf("host").size();
    ASSERT_TRUE(waitFor([&] { return reportsOf("host").size() >= hostReports + 3; })) << agent.log();
    EXPECT_EQ(vmReports, reportsOf("vm").size());

    ASSERT_EQ(0, call("stop_monitor", {{"1866", host}, {"monitor", "host"}}).answer.code);
    Call again = call("stop_monitor", {{"1866", host}, {"monitor", "host"}});
    EXPECT_EQ(1, again.answer.code);
    EXPECT_EQ("No monitor named 'host' runs for the environment " + host, again.answer.text);
}

// start_monitor checks the id as get does: no monitor starts for a VM that
// does not exist, nor with a name or text longer than a stored name may be.
TEST_F(ProcessMonitorAgent, NoMonitorStartsForAMissingVmOrAnOverlongText)
{
    const struct {
        Args args;
        int code;
        std::string text;
    } cases[] = {
        {{{"1866", UNKNOWN_VM}, {"monitor", "gone"}, {"period", "1"}}, 1901, "Error getting processes info."},
        {{{"1866", vm}, {"monitor", "gone"}, {"1240", std::string(257, 'p')}, {"period", "1"}}, 400,
         "text is invalid: longer than 256 bytes"},
    };
    Call named = call("start_monitor", {{"1866", vm}, {"monitor", std::string(257, 'm')}, {"period", "1"}});
    EXPECT_EQ(400, named.answer.code);
    EXPECT_EQ("monitor is invalid: longer than 256 bytes", named.answer.text);
    for (const auto& c : cases) {
        Call started = call("start_monitor", c.args);
        EXPECT_EQ(c.code, started.answer.code) << c.text;
        EXPECT_EQ(c.text, started.answer.text);
        Call stopped = call("stop_monitor", {c.args[0], {"monitor", "gone"}});
        EXPECT_EQ(1, stopped.answer.code) << c.text;
        EXPECT_EQ(0u, stopped.answer.text.find("No monitor named 'gone' runs for the environment "))
            << stopped.answer.text;
    }
    // A name and a text at the bound start a monitor.
    const std::string kept(256, 'k');
    EXPECT_EQ(0, call("start_monitor", {{"1866", vm}, {"monitor", kept}, {"1240", std::string(256, 'p')},
                                        {"period", "1"}}).answer.code);
    EXPECT_EQ(0, call("stop_monitor", {{"1866", vm}, {"monitor", kept}}).answer.code);
}

TEST_F(ProcessMonitorAgent, QxlctlPrintsTheProcessListOfAVm)
{
    const pid_t pid = agenttest::spawn(
        {QXLCTL_BINARY, "--config", agent.config(), "qxpproc_monitor", "get", "1866=" + vm}, agent.file("ctl.out"));
    ASSERT_NE(0, pid);
    EXPECT_EQ(0, agenttest::waitExit(pid));
    std::string out;
    ASSERT_EQ(0, QXL::file2str(agent.file("ctl.out"), out));
    const size_t at = out.find("<?xml");
    ASSERT_NE(std::string::npos, at) << out;
    MessageSP answer = newMessage();
    ASSERT_EQ(0, answer->load(out.substr(at), 0)) << out;
    QXL::QXLProcessList list;
    QXL::QXLMessageIterator it(answer.get());
    ASSERT_EQ(0, it.getObj(list, 1380)) << out;
    EXPECT_EQ(std::vector<std::string>{"init"}, commands(list));
}

}  // namespace
