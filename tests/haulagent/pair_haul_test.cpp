// Transfer stages between two qxlagent processes (agenttest::AgentPair) and to
// the same node: the driver operator of node a runs agent parties against the
// stage operator of node b, or of a itself.
#include "../agent/agent_pair.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text of the element name in qxlctl's printed answer ("" when absent).
std::string element(const std::string& out, const std::string& name)
{
    const std::string open = "<e name=\"" + name + "\">";
    const size_t at = out.find(open);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + open.size();
    const size_t to = out.find("</e>", from);
    return to == std::string::npos ? std::string() : out.substr(from, to - from);
}

TEST(HaulPair, StagesCrossToThePeerAndToTheSameNode)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(pair.prepare()) << pair.why();
    ASSERT_TRUE(pair.start()) << pair.why();

    for (const agenttest::AgentPair::Node* target : {&pair.b(), &pair.a()}) {
        SCOPED_TRACE(target->name);
        std::string out;
        ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "run", "node=" + target->node}, &out))
            << out << pair.a().log();
        EXPECT_EQ("0", element(out, "remember")) << out;
        EXPECT_EQ("0:41", element(out, "recall")) << "one party for the transfer's stages\n" << out;
        EXPECT_EQ("0:vm-7@3", element(out, "backup_id")) << out;
        EXPECT_EQ("-7:The backup storage is full", element(out, "fail")) << "the remote error text\n" << out;
        EXPECT_EQ("0", element(out, "finish")) << out;
    }
    EXPECT_NE(std::string::npos, pair.b().log().find("haul_test_stage")) << "node b served stages\n" << pair.b().log();
    EXPECT_EQ(std::string::npos, pair.a().log().find("vm-7@3")) << "stage arguments are not logged";
    EXPECT_EQ(std::string::npos, pair.b().log().find("vm-7@3"));
}

TEST(HaulPair, MoreSelfAddressedTransfersThanWorkersAllFinish)
{
    agenttest::AgentPair pair({HAULAGENT_TEST_PLUGIN}, true, "<e name=\"workers\">4</e>");
    ASSERT_TRUE(pair.prepare()) << pair.why();
    ASSERT_TRUE(pair.start(pair.a())) << pair.why();
    std::string out;
    ASSERT_EQ(0, pair.ctl(pair.a(), {"haul_test_driver", "parallel", "node=" + pair.a().node, "count=12"}, &out))
        << out << pair.a().log();
    EXPECT_EQ("12", element(out, "done")) << out;
}

}  // namespace
