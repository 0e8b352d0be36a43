// The sample manager end to end: qxlagent loads QXPBasicFunctionality and
// QXPSampleManager on a simulated host seeded with VMs, and the tests send
// "qxpsample_manager" requests over the agent's socket with the client
// library qxlctl uses: a template made from a VM and a VM from the template,
// with the answers' codes and texts on the way.
#include "envop_fixture.h"

#include <gtest/gtest.h>

using namespace envoptest;

namespace {

class SampleMAgent : public SeededAgentTest {
protected:
    SampleMAgent() : SeededAgentTest({QXPBF_PLUGIN, QXPSM_PLUGIN}, {"web", "db"}, false, "qxpsample_manager") {}

    static std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }
};

TEST_F(SampleMAgent, ATemplateFromAVmAndAVmFromTheTemplate)
{
    EnvCall none = call("get");
    ASSERT_EQ(0, none.answer.code) << none.answer.text;
    EXPECT_TRUE(childTexts(*none.answer.result, 2291).empty());

    // A running VM is refused without the stop flag.
    ASSERT_EQ(0, callEnv(*client, "start", {{"1866", vms[0].id}}).answer.code);
    EnvCall refused = call("clone_to_sample", {{"1866", vms[0].id}});
    EXPECT_TRUE(refused.answer.error);
    EXPECT_EQ(106, refused.answer.code);
    EXPECT_EQ("Can not clone: Virtual Environment must be stopped before it can be converted(cloned) to template",
              refused.answer.text);

    EnvCall cloned = call("clone_to_sample", {{"1866", vms[0].id}, {"1152", ""}});
    ASSERT_EQ(0, cloned.answer.code) << cloned.answer.text;
    EXPECT_EQ("start", cloned.notices().front());
    EXPECT_EQ("finish", cloned.notices().back());
    const std::vector<std::string> made = childTexts(*cloned.answer.result, 1010);
    ASSERT_EQ(1u, made.size());

    EnvCall listed = call("get");
    ASSERT_EQ(0, listed.answer.code) << listed.answer.text;
    EXPECT_EQ(1u, childTexts(*listed.answer.result, 2291).size());

    // The template becomes a VM with the template's id, and runs.
    EnvCall vm = call("convert_to_vm", {{"1010", made[0]}});
    ASSERT_EQ(0, vm.answer.code) << vm.answer.text;
    EXPECT_EQ(made, childTexts(*vm.answer.result, 1866));
    EXPECT_EQ(0, callEnv(*client, "start", {{"1866", made[0]}}).answer.code);
    EXPECT_TRUE(childTexts(*call("get").answer.result, 2291).empty());

    // A stopped VM converts in place; the source of the clone still runs.
    EnvCall converted = call("convert_to_sample", {{"1866", vms[1].id}});
    ASSERT_EQ(0, converted.answer.code) << converted.answer.text;
    EXPECT_EQ(std::vector<std::string>{bare(vms[1].id)}, childTexts(*converted.answer.result, 1010));

    // A template's memory out of the host's range is refused as a number
    // that does not read; one in range is stored.
    const std::string memory = "2291/1872/4116";
    EnvCall outOfRange = call("set", {{"1010", bare(vms[1].id)}, {memory, "-1"}});
    EXPECT_EQ(400, outOfRange.answer.code);
    EXPECT_EQ("sample is invalid: Configuration element 4116 (memory_size) holds \"-1\", which is not a whole "
              "number from 4 to 65536",
              outOfRange.answer.text);
    EnvCall inRange = call("set", {{"1010", bare(vms[1].id)}, {memory, "2048"}});
    EXPECT_EQ(0, inRange.answer.code) << inRange.answer.text;
    EXPECT_NE(std::string::npos, inRange.answer.result->toString().find("<e id=\"4116\">2048</e>"))
        << inRange.answer.result->toString();

    // A field of the configuration given twice says nothing of which is
    // meant: set and add refuse it, the template keeps its memory and no
    // template is made.
    const size_t templates = childTexts(*call("get").answer.result, 2291).size();
    for (const char* command : {"set", "add"}) {
        std::vector<std::pair<std::string, std::string>> args = {{memory, "1024"}, {memory, "4096"}};
        if (std::string(command) == "set")
            args.insert(args.begin(), {"1010", bare(vms[1].id)});
        else
            args.insert(args.begin(), {"2291/1872/1500", "twice"});
        EnvCall twice = call(command, args);
        EXPECT_EQ(400, twice.answer.code) << command;
        EXPECT_EQ("sample is invalid: Configuration element 4116 is given twice", twice.answer.text) << command;
        EXPECT_TRUE(twice.progress.empty()) << command << " reported before it refused";
    }
    EnvCall kept = call("get", {{"1010", bare(vms[1].id)}});
    EXPECT_NE(std::string::npos, kept.answer.result->toString().find("<e id=\"4116\">2048</e>"))
        << kept.answer.result->toString();
    EXPECT_EQ(templates, childTexts(*call("get").answer.result, 2291).size());

    EnvCall missing = call("export", {{"1010", bare(vms[1].id)}, {"1156", "\\\\s\\t\\x"}});
    EXPECT_EQ(400, missing.answer.code);
    EXPECT_EQ("user is absent", missing.answer.text);

    EnvCall deleted = call("del", {{"1010", bare(vms[1].id)}});
    EXPECT_EQ(0, deleted.answer.code) << deleted.answer.text;
    EnvCall again = call("del", {{"1010", bare(vms[1].id)}});
    EXPECT_EQ(102, again.answer.code);
    EXPECT_EQ("Can not delete sample: Can't find specified virtual machine (template) on server: " + bare(vms[1].id),
              again.answer.text);
}

}  // namespace
