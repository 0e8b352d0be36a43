// Process lists of the host (and of VMs) from the server's statistics.
#include "basiclocals_support.h"

#include "QXPProcessMonitorLocal.h"
#include "QXPStatistics.h"

#include <QXL/QXLInstance.h>

namespace {

using namespace BasicLocalsTest;
using QXP::QXPProcessMonitorLocal;

class ProcessMonitorTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    // An empty list passes a null array with a count of 0.
    void seed(const std::vector<TvlSimProcStat>& procs) {
        TvlSimStatistics s{};
        s.procCount = static_cast<uint32_t>(procs.size());
        s.procs = procs.empty() ? nullptr : procs.data();
        ASSERT_EQ(0, sim().SetStatistics(nullptr, nullptr, &s));
    }
    int get(QXL::QXLProcessList* list, const QXL::QXLEID& id) {
        // Every call passes the same filter, count and flag; the expected rows below come from
        // these arguments.
        return monitor.get(list, id, "filter", 3, true);
    }
    static TvlSimProcStat proc(const char* command, uint32_t id, uint64_t realMem, uint64_t totalTime,
                               TVL_PROCESS_STATE_TYPE state) {
        TvlSimProcStat p{};
        p.command = command;
        p.id = id;
        p.owner = "ann";
        p.realMem = realMem;
        p.totalTime = totalTime;
        // Every process gets cpuUsage 7, shown as "%cpu" "7".
        p.cpuUsage = 7;
        p.state = state;
        return p;
    }

    QXPProcessMonitorLocal monitor{QXL::QXLAccessProviderSP()};
};

TEST_F(ProcessMonitorTest, HostProcessesWithTheirColumnsAndStateCounters) {
    // rss is realMem divided by 1024 and rounded down: 2048 gives "2" and 1023 gives "0".
    // totalTime 3723000 ms is 3723 s, that is 1 h 2 min 3 s, or "01:02:03".
    seed({proc("init", 1, 2048, 3723000, 1), proc("httpd", 80, 1023, 0, 3), proc("sh", 120, 0, 0, 0),
          proc("cron", 99, 0, 0, 2), proc("zz", 150, 0, 0, 4), proc("odd", 160, 0, 0, 9)});
    QXL::QXLProcessList list;
    ASSERT_EQ(0, get(&list, QXL::QXLEID::EID_LOCAL)) << errorText();
    ASSERT_EQ(list.processes.size(), 6u);
    const QXL::QXLProcessInfo& init = list.processes[0];
    EXPECT_EQ(init.pid, 1);
    const std::map<std::string, std::string> expected = {
        {"user", "ann"}, {"rss", "2"}, {"command", "init"}, {"%cpu", "7"}, {"time", "01:02:03"}};
    EXPECT_EQ(init.columns, expected);
    EXPECT_EQ(list.processes[1].columns.at("rss"), "0");
    EXPECT_EQ(list.processes[5].columns.at("command"), "odd");
    // States 1, 3, 0, 2, 4 count in the first, second, third, fifth and sixth
    // counters; an unknown state counts nowhere; the seventh is the row count.
    const uint32_t counters[7] = {1, 1, 1, 0, 1, 1, 6};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(list.counters[i], counters[i]) << "counter " << i;
}

TEST_F(ProcessMonitorTest, TimeTexts) {
    const std::pair<long long, const char*> cases[] = {
        {0, "00:00:00"}, {3723000, "01:02:03"}, {360000000, "100:00:00"}, {59999, "00:00:59"}};
    for (const auto& c : cases)
        EXPECT_EQ(QXPProcessMonitorLocal::timeText(c.first), c.second) << c.first;
}

TEST_F(ProcessMonitorTest, NoProcessGivesOnePlaceholderRow) {
    seed({});
    QXL::QXLProcessList list;
    // The list starts with two rows and a set counter, so the test shows that get replaces the
    // rows and resets the counters.
    list.processes.resize(2);
    list.counters[3] = 9;
    // EID_INVALID succeeds like the host id. With no processes, the list gets one placeholder row
    // with pid 1 and a "pri" column that real rows lack.
    ASSERT_EQ(0, get(&list, QXL::QXLEID::EID_INVALID)) << errorText();
    ASSERT_EQ(list.processes.size(), 1u);
    EXPECT_EQ(list.processes[0].pid, 1);
    const std::map<std::string, std::string> placeholder = {{"user", "System"}, {"pri", "1"},
                                                            {"rss", "0"},       {"command", "FakeProcess"},
                                                            {"%cpu", "0"},      {"time", "00:00:00"}};
    EXPECT_EQ(list.processes[0].columns, placeholder);
    const uint32_t counters[7] = {1, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(list.counters[i], counters[i]) << "counter " << i;
}

TEST_F(ProcessMonitorTest, TheNodesOwnIdIsTheHost) {
    seed({proc("init", 1, 0, 0, 1)});
    QXL::QXLEID own;
    ASSERT_EQ(0, own.fromString("0f0e0d0c-0b0a-0908-0706-050403020100"));
    // Once the node's own id is set, get answers for that id with the host's statistics instead of
    // looking it up as a VM.
    QXL::QXLConfiguration::setLocalEID(own);
    QXL::QXLProcessList list;
    ASSERT_EQ(0, get(&list, own)) << errorText();
    ASSERT_EQ(list.processes.size(), 1u);
    EXPECT_EQ(list.processes[0].columns.at("command"), "init");
}

TEST_F(ProcessMonitorTest, FailuresKeepTheListAsItWas) {
    seed({proc("init", 1, 0, 0, 1)});
    const char* const vmText = "{5a5a5a5a-0000-4000-8000-00000000abcd}";
    ASSERT_EQ(0, sim().AddVm(nullptr, vmText, "guest"));
    QXL::QXLEID vm;
    ASSERT_EQ(0, vm.fromString(vmText));
    // A prepared list with one row (pid 42) and a row count of 1 must come back untouched from
    // every failing case.
    QXL::QXLProcessList before;
    before.processes.resize(1);
    before.processes[0].pid = 42;
    before.counters[6] = 1;
    struct Case {
        const char* function;
        QXL::QXLEID id;
        int result;
    };
    const Case cases[] = {
        {"TvlSrv_GetStatistics", QXL::QXLEID::EID_LOCAL, 1901},
        {"TvlStat_GetProcsStatsCount", QXL::QXLEID::EID_LOCAL, 1901},
        // A VM that the server does not know.
        {nullptr, QXL::QXLEID(0x1234, 0x5678), 317},
        // A VM whose lookup fails may well exist: the statistics failed.
        {"TvlSrv_GetVmConfig", vm, 1901},
        {"TvlVm_GetConfig", vm, 1901},
        {"TvlVmCfg_IsTemplate", vm, 1901},
    };
    for (const Case& c : cases) {
        if (c.function) {
            ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
        }
        // A fresh copy for each case, so damage from one case cannot hide behind another.
        QXL::QXLProcessList list = before;
        EXPECT_EQ(get(&list, c.id), c.result) << (c.function ? c.function : "VM");
        ASSERT_EQ(list.processes.size(), 1u);
        EXPECT_EQ(list.processes[0].pid, 42);
        EXPECT_EQ(list.counters[6], 1u);
        // Cleared before the next case, since each failure stays armed until then.
        sim().ClearFailures();
    }
}

TEST_F(ProcessMonitorTest, StartIsNotOffered) {
    // start answers -1 whatever its arguments, negative ones included.
    EXPECT_EQ(monitor.start(QXL::QXLEID::EID_LOCAL, 0, "ls", 10, true), -1);
    EXPECT_EQ(monitor.start(QXL::QXLEID(1, 2), -5, "", -1, false), -1);
}

}  // namespace
