// Long jobs show how far they are: qxlctl, sending stop, create_snapshot,
// create and clone_to_sample to qxlagent as a user does (scripts/agent-start
// on a run folder of scripts/agent-prepare, host jobs paced), prints progress
// lines whose percentages climb through values strictly between 0 and 100
// while the host's job runs, not only the 0 % of the request's start and end;
// an operation's time limit is a line of its own.
#include "robust_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace robusttest;

namespace {

// The percentages of qxlctl's "progress N% text" lines, in order; a line
// with nothing after its percentage counts as -1.
std::vector<int> percentages(const std::string& out) {
    std::vector<int> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("progress ", 0) != 0)
            continue;
        const size_t sign = line.find("% ");
        const bool bare = sign == std::string::npos || sign + 2 == line.size();
        values.push_back(bare ? -1 : std::stoi(line.substr(9)));
    }
    return values;
}

TEST(JobProgress, LongJobsClimbThroughQxlctl)
{
    PreparedAgent agent;
    ASSERT_EQ(agent.prepare(), "");
    const std::vector<envoptest::SeededVm> vms = agent.seed({"climb-01"});
    ASSERT_EQ(vms.size(), 1u);
    ASSERT_TRUE(agent.startByScript("300")) << agent.log();

    const std::string vm = "1866=" + vms[0].id;
    const std::vector<std::vector<std::string>> requests = {
        {"qxpenvm", "start", vm},
        {"qxpenvm", "stop", vm},
        {"qxpenvm", "create_snapshot", vm, "1026=before", "1496=climbing"},
        {"qxpenvm", "create", "1185/1500=climb-02"},
        {"qxpsample_manager", "clone_to_sample", vm, "1152="},
    };
    for (const std::vector<std::string>& request : requests) {
        std::string what;
        for (const std::string& word : request)
            what += word + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = {QXP_BUILD_DIR "/bin/qxlctl", "--config", agent.file("agent.xml")};
        args.insert(args.end(), request.begin(), request.end());
        const std::string out = agent.run() + "/qxlctl.out";
        const pid_t pid = agenttest::spawn(args, out);
        ASSERT_EQ(agenttest::waitExit(pid), 0) << PreparedAgent::text(out);
        std::vector<int> climbing;
        const std::vector<int> shown = percentages(PreparedAgent::text(out));
        // The operator's time limit for a create is told on a line of its own
        // ("time limit N s"), never as a progress line; the others have none.
        std::istringstream lines(PreparedAgent::text(out));
        int limits = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("% timeout"), std::string::npos) << PreparedAgent::text(out);
            if (line.rfind("time limit ", 0) == 0) {
                ++limits;
                EXPECT_EQ(line, "time limit " + std::to_string(std::stoi(line.substr(11))) + " s");
                EXPECT_GT(std::stoi(line.substr(11)), 0) << line;
            }
        }
        EXPECT_EQ(limits, request[1] == "create" ? 1 : 0) << PreparedAgent::text(out);
        // Every line says what it measures; none is a bare "0%" (the frame's
        // start and finish marks, which read as a step back after 100%).
        EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << PreparedAgent::text(out);
        for (int percent : shown) {
            if (percent > 0 && percent < 100)
                climbing.push_back(percent);
        }
        ASSERT_FALSE(climbing.empty()) << "no percentage between 0 and 100:\n" << PreparedAgent::text(out);
        for (size_t i = 1; i < climbing.size(); ++i)
            EXPECT_LE(climbing[i - 1], climbing[i]) << PreparedAgent::text(out);
    }
}

}  // namespace
