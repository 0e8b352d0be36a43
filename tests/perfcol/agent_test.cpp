// "qxp_perf" end to end: qxlagent loads QXPBasicFunctionality with its
// vocabulary on a simulated host seeded with two VMs; one is started through
// "qxpenvm", the classes' periods are shortened with "set_period", and the
// counters are read from the reports the agent appends to its events file,
// once with the client library and once as `qxlctl --follow` prints them.
// Every wait is bounded and none measures time.
#include "envop_agent.h"
#include "perfcol_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

using perfcoltest::CounterKey;
using perfcoltest::ReportValues;

class PerfAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        std::vector<envoptest::SeededVm> vms = agent.seed({"web-01", "db-01"});
        ASSERT_EQ(2u, vms.size());
        running = idText(vms[0].id);
        stopped = idText(vms[1].id);
        // The plug-in's vocabulary, where the agent looks for it.
        const std::string data = agent.file("plugins/QXPBasicFunctionality");
        std::filesystem::create_directories(data);
        std::filesystem::copy_file(QXPBF_VOCABULARY, data + "/QXPBasicFunctionality.voc");
        // A refresh every second instead of every 20.
        ASSERT_TRUE(agent.start(8, "<e name=\"qxp_perf\"><e name=\"timeouts\"><e name=\"refresh\">1</e></e></e>"))
            << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    // An id as the reports write it.
    static std::string idText(const std::string& text)
    {
        QXL::QXLEID eid;
        return eid.fromString(text) == 0 ? eid.toString() : text;
    }

    int setPeriod(const std::string& className, const std::string& period)
    {
        perfcoltest::MessageSP args = perfcoltest::newMessage();
        {
            QXL::QXLMessageIterator it(args.get());
            it.putValue(className, std::string("class"));
            it.putValue(period, std::string("period"));
        }
        envoptest::EnvCall call = envoptest::callOperator(*client, "qxp_perf", "set_period", args);
        EXPECT_EQ(0, call.sent);
        return call.answer.code;
    }

    // Every counter value of the qxp_perf reports in a text of records.
    static ReportValues valuesIn(const std::string& text)
    {
        ReportValues values;
        const std::string mark = "<?xml";
        for (size_t at = text.find(mark); at != std::string::npos;) {
            const size_t next = text.find(mark, at + mark.size());
            perfcoltest::MessageSP message = perfcoltest::newMessage();
            if (message->load(text.substr(at, next == std::string::npos ? std::string::npos : next - at), 0) == 0 &&
                message->getSubscriptionName() == "qxp_perf")
                for (const auto& v : perfcoltest::readReport(*message))
                    values[v.first] = v.second;
            at = next;
        }
        return values;
    }
    ReportValues reported() const
    {
        std::string text;
        QXL::file2str(agent.events(), text);
        return valuesIn(text);
    }
    static std::string get(const ReportValues& values, const std::string& vm, const char* className,
                           const char* instance, const char* counter)
    {
        auto it = values.find(CounterKey(vm, className, instance, counter));
        return it == values.end() ? "-" : it->second;
    }
    static long long number(const std::string& text)
    {
        return text == "-" ? -1 : std::stoll(text);
    }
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
    std::string running, stopped;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(PerfAgent, CountersOfARunningVmAreReportedAndGrow)
{
    envoptest::EnvCall start = envoptest::callEnv(*client, "start", {{"1866", running}});
    ASSERT_EQ(0, start.answer.code) << start.answer.text;
    for (const char* className :
         {"counters_qxp_cpu", "counters_qxp_net", "counters_qxp_system", "counters_qxp_quota", "counters_qxp_memory"})
        ASSERT_EQ(0, setPeriod(className, "1")) << className;
    EXPECT_EQ(1, setPeriod("counters_qxp_nothing", "1"));

    // The guest's traffic grows from one statistics event to the next.
    long long first = -1;
    ASSERT_TRUE(waitFor([&] {
        first = number(get(reported(), running, "counters_qxp_net", "0", "counter_net_incoming_bytes"));
        return first > 0;
    })) << agent.log();
    ASSERT_TRUE(waitFor([&] {
        return number(get(reported(), running, "counters_qxp_net", "0", "counter_net_incoming_bytes")) > first;
    })) << agent.log();

    // Memory counters come only for a VM the agent's environment cache shows
    // running (the cache follows the server's events).
    ASSERT_TRUE(waitFor([&] {
        return number(get(reported(), running, "counters_qxp_memory", "", "counter_memory_limit")) > 0;
    })) << agent.log();
    const ReportValues values = reported();
    EXPECT_GT(number(get(values, running, "counters_qxp_memory", "", "counter_memory_mem_used")), 0);
    EXPECT_EQ("-", get(values, stopped, "counters_qxp_memory", "", "counter_memory_limit"))
        << "a VM that does not run has no memory counters";
    EXPECT_EQ("100", get(values, running, "counters_qxp_cpu", "0", "counter_cpu_limit"));
    EXPECT_GT(number(get(values, running, "counters_qxp_cpu", "0", "counter_cpu_user")), 0);
    EXPECT_GT(number(get(values, running, "counters_qxp_system", "", "counter_system_uptime")), 0);
    EXPECT_EQ("52428800", get(values, running, "counters_qxp_quota", "HDD", "counter_io_limit"));
    EXPECT_EQ("100", get(values, stopped, "counters_qxp_cpu", "0", "counter_cpu_limit")) << "every VM has CPU counters";
    EXPECT_EQ("0", get(values, stopped, "counters_qxp_net", "0", "counter_net_incoming_bytes"))
        << "a VM that does not run: its subscription's one event, all 0";
}

TEST_F(PerfAgent, QxlctlFollowsTheCountersOfAVm)
{
    // A class reports a VM's counters again only when they changed: a
    // running guest's CPU figures change every period.
    envoptest::EnvCall start = envoptest::callEnv(*client, "start", {{"1866", running}});
    ASSERT_EQ(0, start.answer.code) << start.answer.text;
    ASSERT_EQ(0, setPeriod("counters_qxp_cpu", "1"));
    // Eight reports: a few may be other classes' (their periods are longer).
    const pid_t pid = agenttest::spawn(
        {QXLCTL_BINARY, "--config", agent.config(), "--follow", "--only", "qxp_perf", "--count", "8", "--timeout", "60"},
        agent.file("follow.out"));
    ASSERT_NE(0, pid);
    EXPECT_EQ(0, agenttest::waitExit(pid)) << agent.log();
    std::string out;
    ASSERT_EQ(0, QXL::file2str(agent.file("follow.out"), out));
    const ReportValues values = valuesIn(out);
    EXPECT_EQ("100", get(values, running, "counters_qxp_cpu", "0", "counter_cpu_limit")) << out;
    EXPECT_GT(number(get(values, running, "counters_qxp_cpu", "0", "counter_cpu_user")), 0) << out;
}

TEST_F(PerfAgent, AVmCreatedAfterTheStartIsReportedAndADestroyedOneIsNoMore)
{
    // The running VM's CPU figures change every period: its records mark the
    // collector's ticks.
    envoptest::EnvCall start = envoptest::callEnv(*client, "start", {{"1866", running}});
    ASSERT_EQ(0, start.answer.code) << start.answer.text;
    ASSERT_EQ(0, setPeriod("counters_qxp_cpu", "1"));
    ASSERT_EQ(0, setPeriod("counters_qxp_system", "1"));

    const std::string created = "3c6f0a1e-9b2d-4e7a-8f15-2d4c6b8a0e91";
    envoptest::EnvCall made = envoptest::callEnv(*client, "create", {{"1866", created}, {"1185/1500", "perf-new"}});
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    const std::string newId = idText(created);
    ASSERT_TRUE(waitFor([&] {
        return get(reported(), newId, "counters_qxp_cpu", "0", "counter_cpu_limit") == "100";
    })) << agent.log();

    // The records of a VM, and those of the running one, in the reports
    // appended after `from` bytes of the events file.
    auto recordsAfter = [&](size_t from, const std::string& vm) {
        std::string text;
        QXL::file2str(agent.events(), text);
        int records = 0;
        const std::string mark = "<?xml";
        for (size_t at = text.find(mark, std::min(from, text.size())); at != std::string::npos;) {
            const size_t next = text.find(mark, at + mark.size());
            perfcoltest::MessageSP message = perfcoltest::newMessage();
            if (message->load(text.substr(at, next == std::string::npos ? std::string::npos : next - at), 0) == 0 &&
                message->getSubscriptionName() == "qxp_perf") {
                const ReportValues values = perfcoltest::readReport(*message);
                if (values.count(CounterKey(vm, "counters_qxp_cpu", "0", "counter_cpu_limit")) != 0)
                    ++records;
            }
            at = next;
        }
        return records;
    };
    auto eventsSize = [&] {
        std::string text;
        QXL::file2str(agent.events(), text);
        return text.size();
    };
    // The new VM does not run: once its first figures were filled twice it
    // is quiet, unless its entry is made again.
    ASSERT_TRUE(waitFor([&] { return recordsAfter(0, newId) >= 2; })) << agent.log();
    size_t mark = eventsSize();
    ASSERT_TRUE(waitFor([&] { return recordsAfter(mark, running) >= 2; })) << agent.log();

    mark = eventsSize();
    envoptest::EnvCall destroyed = envoptest::callEnv(*client, "destroy", {{"1866", created}});
    ASSERT_EQ(0, destroyed.answer.code) << destroyed.answer.text;
    // Several refreshes and ticks later the running VM is still reported,
    // the destroyed one never was again.
    ASSERT_TRUE(waitFor([&] { return recordsAfter(mark, running) >= 4; })) << agent.log();
    EXPECT_EQ(0, recordsAfter(mark, newId));
    EXPECT_GT(number(get(reported(), running, "counters_qxp_cpu", "0", "counter_cpu_user")), 0);
}

}  // namespace
