// The whole answer text of reading one VM (with a disk, a CD/DVD drive and a
// network adapter) through the agent, byte for byte against the stored text:
// how the record is built, moved into the answer and written as text may
// change, what a client receives may not. The texts in expected/ hold
// @VM@ for the VM's id, @HEX6@ for the six hex digits of the id that end
// the adapter's MAC address and @DIR@ for the agent's folder.
#include "envop_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

using namespace envoptest;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class AnswerText : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        vms = agent.seed({"web-01"}, true);
        ASSERT_EQ(1u, vms.size());
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    // The answer's result as text with the run's own names replaced; the
    // message id is the client's, so it is left out.
    std::string answerText(const std::vector<std::pair<std::string, std::string>>& args)
    {
        EnvCall c = callEnv(*client, "get_info", args);
        EXPECT_EQ(0, c.sent);
        EXPECT_EQ(0, c.answer.code) << c.answer.text;
        EXPECT_EQ(0, c.answer.result->setID(std::string()));
        std::string text = c.answer.result->toString();
        const std::string braced = vms[0].id;                        // {xxxxxxxx-...}
        const std::string bare = braced.substr(1, braced.size() - 2);
        for (const std::string& id : {braced, lower(braced), upper(braced)})
            replaceAll(text, id, "@VM@");
        for (const std::string& id : {bare, lower(bare), upper(bare)})
            replaceAll(text, id, "@VM@");
        replaceAll(text, agent.dir(), "@DIR@");
        // The adapter's MAC address ends in those digits, as 00:1C:42:ab:cd:ef.
        const std::string hex6 = bare.substr(0, 2) + ":" + bare.substr(2, 2) + ":" + bare.substr(4, 2);
        for (const std::string& h : {hex6, lower(hex6), upper(hex6)})
            replaceAll(text, "00:1C:42:" + h, "00:1C:42:@HEX6@");
        return text;
    }

    // Compares with the stored text; a differing text is kept beside the
    // agent's log for a look.
    void expectText(const std::string& name, const std::string& actual)
    {
        const std::string expected = readFile(std::string(ENVOP_EXPECTED_DIR) + "/" + name);
        ASSERT_FALSE(expected.empty()) << "no stored text " << name;
        if (actual == expected)
            return;
        const std::string kept = (qxptest::programStateFolder() / ("actual-" + name)).string();
        std::ofstream(kept, std::ios::binary) << actual;
        size_t at = 0;
        while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
            ++at;
        ADD_FAILURE() << name << " differs from byte " << at << " on (the text received is in " << kept
                      << "):\nexpected: " << expected.substr(at > 80 ? at - 80 : 0, 200)
                      << "\nreceived: " << actual.substr(at > 80 ? at - 80 : 0, 200);
    }

    EnvAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(AnswerText, GetInfoAndDescribeOfAVmWithDevicesAnswerTheStoredTexts)
{
    expectText("get_info.xml", answerText({{"1866", vms[0].id}}));
    expectText("describe.xml", answerText({{"1866", vms[0].id}, {"1185", ""}}));
    // The same again: nothing a read leaves behind changes the next answer.
    expectText("describe.xml", answerText({{"1866", vms[0].id}, {"1185", ""}}));
}

}  // namespace
