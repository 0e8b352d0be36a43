// The sample manager end to end: qxlagent loads QXPBasicFunctionality and
// QXPSampleManager on a simulated host seeded with VMs, and the tests send
// "qxpsample_manager" requests over the agent's socket with the client
// library qxlctl uses: a template made from a VM and a VM from the template,
// with the answers' codes and texts on the way.
#include "envop_fixture.h"

#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <random>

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

    // Two shares for one export: refused before anything is reported; the
    // ids of get are a list.
    EnvCall twoShares = call("export", {{"1010", bare(vms[1].id)},
                                        {"1156", "\\\\s\\t\\x"},
                                        {"1156", "\\\\s\\t\\y"},
                                        {"1025", "u"},
                                        {"1032", "cA=="}});
    EXPECT_EQ(400, twoShares.answer.code);
    EXPECT_EQ("path is given twice", twoShares.answer.text);
    EXPECT_TRUE(twoShares.progress.empty());
    EnvCall both = call("get", {{"1010", made[0]}, {"1010", bare(vms[1].id)}});
    EXPECT_EQ(0, both.answer.code) << both.answer.text;
    EXPECT_EQ(1u, childTexts(*both.answer.result, 2291).size()) << "the template, not the VM";

    EnvCall deleted = call("del", {{"1010", bare(vms[1].id)}});
    EXPECT_EQ(0, deleted.answer.code) << deleted.answer.text;
    EnvCall again = call("del", {{"1010", bare(vms[1].id)}});
    EXPECT_EQ(102, again.answer.code);
    EXPECT_EQ("Can not delete sample: Can't find specified virtual machine (template) on server: " + bare(vms[1].id),
              again.answer.text);
}

// A template's own record, as get answers it, is added as it is: its
// priorities and CPU mode and the settings every VM reads (the host sharing
// signs) pass, and the new template holds the same values. A record with
// its configuration (1872) given twice inside it is refused and makes
// nothing. Before, the add of such a record was refused as read-only, and
// the first of two configurations was taken.
TEST_F(SampleMAgent, ATemplatesOwnRecordIsAddedAsItIs)
{
    const std::string id = bare(vms[0].id);
    ASSERT_EQ(0, call("convert_to_sample", {{"1866", vms[0].id}}).answer.code);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"2291/1872/4105", "2"}, {"2291/1872/4113", "1"}, {"2291/1872/4110", "1"}, {"2291/1872/4142", "1"}};
    std::vector<std::pair<std::string, std::string>> set = {{"1010", id}};
    set.insert(set.end(), values.begin(), values.end());
    EnvCall changed = call("set", set);
    ASSERT_EQ(0, changed.answer.code) << changed.answer.text;

    // The record get answers, renamed and without the template's folder, is added.
    EnvCall got = call("get", {{"1010", id}});
    ASSERT_EQ(0, got.answer.code) << got.answer.text;
    MessageSP record = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> from(got.answer.result->createIterator());
        std::unique_ptr<QXL::QXLMessageIterator> to(record->createIterator());
        ASSERT_EQ(0, from->enterChild(2291));
        ASSERT_EQ(0, to->addChild(2291));
        ASSERT_EQ(0, to->copyChildrenFrom(*from));
        to->removeChildren(1010);
        ASSERT_EQ(0, to->enterChild(1872));
        ASSERT_EQ(0, to->putValue(std::string("copy-of-web"), 1500));
        to->removeChildren(4170);  // home_path: where the template itself lives
    }
    const size_t templates = childTexts(*call("get").answer.result, 2291).size();
    EnvCall added = callOperator(*client, "qxpsample_manager", "add", record);
    ASSERT_EQ(0, added.answer.code) << added.answer.text;
    const std::vector<std::string> made = childTexts(*added.answer.result, 1010);
    ASSERT_EQ(1u, made.size());
    const std::string copy = call("get", {{"1010", made[0]}}).answer.result->toString();
    for (const auto& [path, value] : values) {
        const std::string element = "<e id=\"" + path.substr(path.rfind('/') + 1) + "\">" + value + "</e>";
        EXPECT_NE(std::string::npos, copy.find(element)) << element;
    }

    // The record with a second configuration inside it.
    std::unique_ptr<QXL::QXLMessageIterator> twice(record->createIterator());
    ASSERT_EQ(0, twice->enterChild(2291));
    ASSERT_EQ(0, twice->addChild(1872));
    ASSERT_EQ(0, twice->putValue(std::string("second"), 1500));
    EnvCall refused = callOperator(*client, "qxpsample_manager", "add", record);
    EXPECT_EQ(400, refused.answer.code);
    EXPECT_EQ("sample is invalid: 2291/1872 is given twice", refused.answer.text);
    EXPECT_EQ(templates + 1, childTexts(*call("get").answer.result, 2291).size());
}

// The same with image disks (harddisk.hdd in each VM's home) and a third VM.
class SampleMDisksAgent : public SeededAgentTest {
protected:
    SampleMDisksAgent()
        : SeededAgentTest({QXPBF_PLUGIN, QXPSM_PLUGIN}, {"web", "db", "spare"}, true, "qxpsample_manager")
    {
    }

    static std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }
    std::string disk(const std::string& vm) const { return agent.file("state/local/vms/" + vm + ".tvm/harddisk.hdd"); }
    static std::string bytes(unsigned seed)
    {
        std::mt19937 random(seed);
        std::string text(64 << 10, '\0');
        for (char& c : text)
            c = static_cast<char>(random());
        return text;
    }
    static std::string contentOf(const std::string& path)
    {
        std::string text;
        return QXL::file2str(path, text) == 0 ? text : std::string("<missing>");
    }
    bool running(const std::string& id)
    {
        const EnvCall info = callEnv(*client, "get_info", {{"1866", id}});
        std::string state;
        std::unique_ptr<QXL::QXLMessageIterator> it(info.answer.result->createIterator());
        return it->enterChild(1624) == 0 && it->enterChild(3) == 0 && it->getValue(state, 1) == 0 && state == "6";
    }
};

// A reinstall without a sample configuration takes the VM's own base
// template: a sample that names another template, or any for a VM made from
// none, is refused before the VM is stopped or changed; one that names the
// VM's own copies that template's disk.
TEST_F(SampleMDisksAgent, AReinstallWithoutAConfigurationTakesOnlyTheVmsOwnBaseTemplate)
{
    const std::string web = bytes(1), db = bytes(2), spare = bytes(3), changed = bytes(4);
    ASSERT_EQ(0, QXL::str2file(disk("web"), web));
    ASSERT_EQ(0, QXL::str2file(disk("db"), db));
    ASSERT_EQ(0, QXL::str2file(disk("spare"), spare));
    for (size_t i : {0, 1}) {
        const EnvCall converted = call("convert_to_sample", {{"1866", vms[i].id}});
        ASSERT_EQ(0, converted.answer.code) << converted.answer.text;
    }
    const EnvCall made = callEnv(*client, "create", {{"1185/1500", "app"}, {"1185/1504", bare(vms[0].id)}});
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    std::string madeId;
    std::unique_ptr<QXL::QXLMessageIterator> record(made.answer.result->createIterator());
    ASSERT_TRUE(record->enterChild(1624) == 0 && record->getValue(madeId, 1) == 0) << made.answer.result->toString();
    const std::string app = "{" + madeId + "}";
    ASSERT_TRUE(contentOf(disk("app")) == web) << "the new VM's disk is a copy of its template's";
    ASSERT_EQ(0, QXL::str2file(disk("app"), changed));
    ASSERT_EQ(0, callEnv(*client, "start", {{"1866", app}}).answer.code);

    const struct {
        const char* what;
        std::string vm, sample, base;  // base: as the text names it
    } refused[] = {
        {"another template", app, bare(vms[1].id), bare(vms[0].id)},
        {"a template for a VM made from none", vms[2].id, bare(vms[0].id), "none"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const EnvCall reinstalled = call("reinstall", {{"1866", r.vm}, {"2291/1010", r.sample}});
        EXPECT_EQ(107, reinstalled.answer.code);
        EXPECT_EQ("Can not reinstall: The sample names VM Template " + r.sample +
                      ", but a reinstall without a sample configuration takes the VM's own base template (" +
                      r.base + ")",
                  reinstalled.answer.text);
    }
    EXPECT_TRUE(contentOf(disk("app")) == changed) << "the refused reinstalls changed nothing";
    EXPECT_TRUE(contentOf(disk("spare")) == spare);
    EXPECT_TRUE(running(app)) << "a refused reinstall does not stop the VM";

    const EnvCall own = call("reinstall", {{"1866", app}, {"2291/1010", bare(vms[0].id)}});
    ASSERT_EQ(0, own.answer.code) << own.answer.text;
    EXPECT_TRUE(contentOf(disk("app")) == web) << "the disk comes from the VM's own base template";
    EXPECT_TRUE(running(app)) << "a running VM runs again after its reinstall";
}

}  // namespace
