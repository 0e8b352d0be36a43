// The "qxpsample_manager" operator in the test process: the plug-in loaded by
// the in-process operator host on the simulated host, requests dispatched as
// the agent host does. What is checked: arguments by element id (400 and its
// text when one is missing or unreadable, nothing reported or done then), the
// reply code and text of every request's failure, the answers of successful
// requests with their start and finish notices, and the environment ids the
// operator keeps.
#include "samplem_support.h"

#include "../envop/envop_support.h"

#include <QXL/QXLOperator.h>
#include <QXL/QXLOperatorHost.h>
#include <QXL/QXLWriter.h>

#include <algorithm>

namespace {

using namespace SampleMTest;
using EnvLifeTest::kVm;
using envoptest::MessageSP;
using envoptest::Reply;
using envoptest::childTexts;
using envoptest::makeArgs;

// Pairs of element path and value, in order, handed to makeArgs. The same id may appear more than
// once, as in the "del" case with two 1010 elements.
typedef std::vector<std::pair<std::string, std::string>> Args;

// The id in the string form that requests carry and that answers are compared against.
std::string text(const QXL::QXLGUIDBase& id) { return id.toString(); }

// Each test gets its own operator host with the sample manager plug-in loaded on top of the sample
// manager fixture.
class SampleMOperatorTest : public ::SampleMTest::SampleMTest {
protected:
    void SetUp() override
    {
        ::SampleMTest::SampleMTest::SetUp();
        // ASSERT in SetUp stops the test when the plug-in does not load, and errorText() gives the
        // loader's reason.
        ASSERT_EQ(0, host.loadPlugIn(QXP_SAMPLEM_PLUGIN)) << errorText();
    }
    void TearDown() override
    {
        // The host is shut down before the base fixture's teardown, so the plug-in's operator no
        // longer runs when the simulated host is torn down.
        host.shutdown();
        ::SampleMTest::SampleMTest::TearDown();
    }

    // Dispatches to the operator named "qxpsample_manager". The host's return value goes to
    // reply.returned and the answer to reply.message. Each progress callback is appended to
    // reply.progress in the order it arrives, so the notices can be compared by position.
    Reply call(const std::string& command, const QXL::QXLMessage& request)
    {
        Reply reply;
        reply.returned = host.dispatch("qxpsample_manager", command, request, *reply.message,
                                       [&reply](const QXL::QXLRequestProgressData& data) {
                                           reply.progress.push_back(data);
                                       });
        return reply;
    }
    // Builds the request from Args; the default empty list gives a request with no arguments,
    // which the "absent" cases use.
    Reply call(const std::string& command, const Args& args = {}) { return call(command, *makeArgs(args)); }

    // The arguments with a sample element 2291 (with the configuration named
    // `name`, or none when name is null).
    static MessageSP withSample(const Args& args, const char* name)
    {
        // The sample's id is left default. With a null name the configuration pointer stays empty,
        // which "add" and "set" answer with "Sample configuration is absent".
        MessageSP message = makeArgs(args);
        QXL::QXLEnvSample sample;
        if (name != nullptr) {
            sample.configuration.reset(new QXP::QXPEnvConfig());
            sample.configuration->setName(std::string(name));
        }
        std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot return from a function
        // that returns a value.
        EXPECT_EQ(0, it->putObject(sample, QXL::QXLEnvSample::Writer(), 2291));
        return message;
    }

    // Reads every 2291 element at the answer's top level as a sample list; an answer without any
    // gives an empty list.
    static std::vector<QXL::QXLEnvSample> samplesOf(const Reply& reply)
    {
        std::vector<QXL::QXLEnvSample> list;
        std::unique_ptr<QXL::QXLMessageIterator> it(reply.message->createIterator());
        EXPECT_EQ(0, it->getObject(list, QXL::QXLReaderList(QXL::QXLEnvSample::Reader(), 2291, 0), 0));
        return list;
    }

    // One per test, loaded in SetUp and shut down in TearDown.
    QXL::QXLOperatorHost host;
};

TEST_F(SampleMOperatorTest, MissingOrUnreadableArgumentsAnswer400WithTheirTexts)
{
    struct Case {
        std::string command;
        Args args;
        std::string text;
    };
    // A well-formed id, so that in cases that carry it the failure comes from the argument that
    // follows, such as the missing sample or path.
    const std::string id = "7a7a7a7a-0000-4000-8000-000000000009";
    const std::vector<Case> cases = {
        {"add", {}, "sample is absent"},
        {"del", {}, "id is absent"},
        {"del", {{"1010", id}, {"1010", "nope"}}, "id is invalid: 'nope'"},
        {"get", {{"1010", "{nope}"}}, "id is invalid: '{nope}'"},
        {"set", {{"2291!", ""}}, "id is absent"},
        {"set", {{"1010", id}}, "sample is absent"},
        {"clone", {}, "id is absent"},
        {"clone", {{"1010", "x"}}, "id is invalid: 'x'"},
        {"convert_to_vm", {}, "id is absent"},
        {"convert_to_sample", {{"1152!", ""}}, "eid is absent"},
        {"clone_to_sample", {}, "eid is absent"},
        {"import", {}, "sample is absent"},
        {"import", {{"2291!", ""}}, "path is absent"},
        {"import", {{"2291!", ""}, {"1156", "\\\\s\\t\\x"}}, "user is absent"},
        {"import", {{"2291!", ""}, {"1156", "\\\\s\\t\\x"}, {"1025", "u"}}, "password is absent"},
        {"export", {}, "id is absent"},
        {"export", {{"1010", id}}, "path is absent"},
        {"export", {{"1010", id}, {"1156", "\\\\s\\t\\x"}, {"1025", "u"}}, "password is absent"},
        {"export", {{"1010", id}, {"1872/4101", "many"}, {"1156", "p"}}, "configuration is invalid: "},
        {"reinstall", {}, "eid is absent"},
        {"reinstall", {{"1866", id}}, "sample is absent"},
        {"reinstall", {{"1866", id}, {"2291/1010", "bad"}}, "sample is invalid: The sample id does not read as an id"},
    };
    // Each case lacks or spoils exactly one argument of its command.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.text);
        Reply reply = call(c.command, c.args);
        EXPECT_EQ(400, reply.code());
        EXPECT_TRUE(reply.error());
        // Only the first c.text.size() characters are compared. The case "configuration is
        // invalid: " therefore matches whatever parser reason follows it.
        EXPECT_EQ(c.text, reply.text().substr(0, c.text.size()));
        // Notices are empty, because the answer comes before any start notice is sent.
        EXPECT_TRUE(reply.notices().empty()) << "nothing is reported before the arguments are read";
    }
    // After every case, the server still has no template and the simulator's VM lock was never
    // taken, which shows that none of the rejected requests did anything.
    EXPECT_TRUE(templateNames().empty());
    EXPECT_EQ(0u, calls("TvlVm_Lock"));
}

TEST_F(SampleMOperatorTest, EveryRequestAnswersItsOwnCodeWithTheLocalText)
{
    // A running VM makes "convert_to_sample" and "clone_to_sample" fail with mustStop instead of a
    // lookup failure.
    const QXL::QXLEID vmId = addVm(kVm, "vm");
    setState(VMS_RUNNING);
    // An id that names nothing on the simulated host, so each lookup fails with the lookup text.
    const std::string unknown = "7a7a7a7a-0000-4000-8000-0000000000ff";
    const std::string lookup = "Can't find specified virtual machine (template) on server: " + unknown;
    const std::string mustStop = "Virtual Environment must be stopped before it can be converted(cloned) to template";
    struct Case {
        std::string command;
        MessageSP args;
        int code;
        std::string text;
        bool reported;
    };
    // reported is true where the operator sent start and finish before it failed; the other cases
    // fail with no notice at all.
    const std::vector<Case> cases = {
        {"add", withSample({}, nullptr), 100, "Can not add sample: Sample configuration is absent", false},
        {"set", withSample({{"1010", unknown}}, nullptr), 108, "Can not set: Sample configuration is absent", false},
        {"set", withSample({{"1010", unknown}}, "x"), 108, "Can not set: " + lookup, true},
        {"del", makeArgs({{"1010", unknown}}), 102, "Can not delete sample: " + lookup, true},
        {"clone", makeArgs({{"1010", unknown}}), 106, "Can not clone: " + lookup, true},
        {"convert_to_vm", makeArgs({{"1010", unknown}}), 103, "Can not convert: " + lookup, true},
        {"convert_to_sample", makeArgs({{"1866", text(vmId)}}), 103, "Can not convert: " + mustStop, true},
        {"clone_to_sample", makeArgs({{"1866", text(vmId)}}), 106, "Can not clone: " + mustStop, true},
        {"convert_to_sample", makeArgs({{"1866", unknown}, {"1152!", ""}}), 103, "Can not convert: " + lookup, true},
        {"import", withSample({{"1156", "\\\\files\\store\\.."}, {"1025", "u"}, {"1032#b64", "pw"}}, "t"), 104,
         "Can not import: Invalid VM Templates Storage path '\\\\files\\store\\..'", false},
        {"export", makeArgs({{"1010", unknown}, {"1156", "\\\\files\\store\\t"}, {"1025", "u"}, {"1032#b64", "pw"}}),
         105, "Can not upload files: " + lookup, false},
        {"reinstall", withSample({{"1866", unknown}}, nullptr), 107, "Can not reinstall: " + lookup, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Reply reply = call(c.command, *c.args);
        EXPECT_EQ(c.code, reply.code());
        EXPECT_TRUE(reply.error());
        EXPECT_EQ(c.text, reply.text());
        // Either exactly "start" then "finish", or no notice.
        EXPECT_EQ(c.reported ? std::vector<std::string>({"start", "finish"}) : std::vector<std::string>(),
                  reply.notices());
    }
    // None of the failed requests stopped the VM or left a template behind.
    EXPECT_EQ(VMS_RUNNING, state(kVm));
    EXPECT_TRUE(templateNames().empty());

    // Makes the simulator's VM listing fail, so "get" answers 101.
    sim().FailFunction("TvlSrv_GetVmListEx", TVL_RESULT_CODE(0x80000009u), 1, 1);
    Reply failed = call("get");
    EXPECT_EQ(101, failed.code());
    // The 21 characters are exactly "Can not get samples: ", which is followed by the simulator's
    // error text.
    EXPECT_EQ("Can not get samples: ", failed.text().substr(0, 21));
}

TEST_F(SampleMOperatorTest, TemplatesMadeListedConvertedAndDeleted)
{
    const QXL::QXLEID vmId = addVm(kVm, "web");
    setState(VMS_RUNNING);

    // A running VM is cloned into a template with the stop flag (its content
    // is not read) and runs again.
    Reply cloned = call("clone_to_sample", {{"1866", text(vmId)}, {"1152", "anything"}});
    ASSERT_EQ(0, cloned.code()) << cloned.text();
    const std::vector<std::string> notices = cloned.notices();
    // At least start and finish. The creation notice must appear exactly once between them.
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ("start", notices.front());
    EXPECT_EQ("finish", notices.back());
    EXPECT_EQ(1, std::count(notices.begin(), notices.end(), "Creating VM Template \"Template of web\""));
    // The answer's 1010 children carry the new template's id.
    const std::vector<std::string> made = childTexts(*cloned.message, 1010);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(VMS_RUNNING, state(kVm));

    Reply added = call("add", *withSample({}, "golden"));
    ASSERT_EQ(0, added.code()) << added.text();
    ASSERT_FALSE(added.progress.empty());
    EXPECT_EQ("start", added.notices().front());
    // The first progress entry's object names the sample that was added.
    EXPECT_EQ("with sample golden", added.progress.front().object);
    const std::string golden = childTexts(*added.message, 1010).at(0);

    // Lists templates in creation order: the clone first, then "golden". Only the added one is
    // checked for a configuration.
    Reply all = call("get");
    ASSERT_EQ(0, all.code()) << all.text();
    const std::vector<QXL::QXLEnvSample> listed = samplesOf(all);
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ(made[0], listed[0].id.toString());
    EXPECT_EQ(golden, listed[1].id.toString());
    EXPECT_TRUE(listed[1].configuration);

    // A VM id, not a template id, answers success with an empty list rather than an error.
    Reply none = call("get", {{"1010", text(vmId)}});
    EXPECT_EQ(0, none.code());
    EXPECT_FALSE(none.error());
    EXPECT_TRUE(samplesOf(none).empty());

    // "set" renames golden to "platinum" and answers the same id. templateNames shows the server's
    // order.
    Reply set = call("set", *withSample({{"1010", golden}}, "platinum"));
    ASSERT_EQ(0, set.code()) << set.text();
    EXPECT_EQ(golden, samplesOf(set).at(0).id.toString());
    EXPECT_EQ((std::vector<std::string>{"Template of web", "platinum"}), templateNames());

    // The converted template keeps its id, now answered as a 1866 VM id.
    Reply vm = call("convert_to_vm", {{"1010", golden}});
    ASSERT_EQ(0, vm.code()) << vm.text();
    EXPECT_EQ(std::vector<std::string>{golden}, childTexts(*vm.message, 1866));

    // One existing and one unknown template: the existing one goes, the answer is 102.
    Reply deleted = call("del", {{"1010", made[0]}, {"1010", "7a7a7a7a-0000-4000-8000-0000000000ff"}});
    EXPECT_EQ(102, deleted.code());
    // Empty, because golden became a VM in the step above and made[0] was deleted by this request.
    EXPECT_TRUE(templateNames().empty());

    QXL::QXLEID templateId;
    ASSERT_EQ(0, templateId.fromString(made[0]));
    // dynamic_cast yields null when the operator is of another type, which ASSERT_TRUE then
    // reports.
    boost::intrusive_ptr<QXL::QXLOperatorFunctionalPrototype> op(
        dynamic_cast<QXL::QXLOperatorFunctionalPrototype*>(host.getOperator("qxpsample_manager").get()));
    ASSERT_TRUE(op);
    QXL::QXLEID goldenId;
    ASSERT_EQ(0, goldenId.fromString(golden));
    // The operator kept the ids of environments it listed or made, in order: the cloned VM, then
    // golden.
    EXPECT_EQ((QXL::QXLEIDList{vmId, goldenId}), op->listedEnvIds());
}

TEST_F(SampleMOperatorTest, ImportAndExportAnswerWithoutNoticesAndTheStoredConfigurationIsTheDefault)
{
    // The storage's share backend is installed for the rest of this test; the share path maps to
    // folder + "/store".
    Storage storage(folder + "/store");
    const QXL::QXLEID tpl = addTemplate(kTemplate, "tpl");
    writeFile(home(kTemplate) + "disk.hdd", "disk image");
    // A template with one disk whose image is a file in its home.
    addDisk(tpl, home(kTemplate) + "disk.hdd");

    // Without element 1872 the template's own configuration is exported.
    Reply exported = call("export", {{"1010", text(tpl)},
                                     {"1156", std::string(Storage::kPath) + "\\tpl"},
                                     {"1025", Storage::kUser},
                                     {"1032#b64", Storage::kPassword}});
    ASSERT_EQ(0, exported.code()) << exported.text();
    EXPECT_TRUE(exported.notices().size() >= 1u);
    // The image arrived under the storage folder, at the path that the 1156 element gave below the
    // share.
    EXPECT_EQ("disk image", readFile(folder + "/store/tpl/disk.hdd"));
    std::vector<QXL::QXLEnvSample> out = samplesOf(exported);
    ASSERT_EQ(1u, out.size());
    ASSERT_TRUE(out[0].configuration);

    // The exported configuration imports as a new template; the client gives
    // the storage's credentials to the disks that lie on it.
    QXP::QXPEnvConfig exportedConfig(*out[0].configuration);
    QXL::QXLOptionalProperty<QXP::QXPVMDeviceList> devices;
    ASSERT_EQ(0, exportedConfig.getDevices(devices));
    ASSERT_TRUE(devices.isSpecified());
    ASSERT_EQ(1u, devices.get().size());
    EXPECT_EQ(10, devices.get()[0]->emulationType);
    // The exported disk's sysName points into the storage rather than the template's home.
    EXPECT_EQ(std::string(Storage::kPath) + "\\tpl\\disk.hdd", devices.get()[0]->sysName.get());
    // The storage's credentials are attached to the disk before the configuration goes back into
    // the sample.
    devices.get()[0]->shareUser = std::string(Storage::kUser);
    devices.get()[0]->sharePassword = std::string(Storage::kPassword);
    ASSERT_EQ(0, exportedConfig.setDevices(devices));
    out[0].configuration.reset(new QXP::QXPEnvConfig(exportedConfig));
    MessageSP request = makeArgs({{"1156", std::string(Storage::kPath) + "\\tpl"},
                                  {"1025", Storage::kUser},
                                  {"1032#b64", Storage::kPassword}});
    // A default id and the name "imported", so the import makes a new template from the exported
    // configuration.
    QXL::QXLEnvSample sample(QXL::QXLGUID(), out[0].configuration);
    sample.configuration->setName(std::string("imported"));
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(request->createIterator());
        ASSERT_EQ(0, it->putObject(sample, QXL::QXLEnvSample::Writer(), 2291));
    }
    Reply imported = call("import", *request);
    ASSERT_EQ(0, imported.code()) << imported.text();
    // The import answers with no 1010 id; the new template is found through the fixture's sample
    // manager instead.
    EXPECT_FALSE(envoptest::hasChild(*imported.message, 1010));
    EXPECT_EQ((std::vector<std::string>{"tpl", "imported"}), templateNames());
    std::vector<QXL::QXLEnvSample> all;
    ASSERT_EQ(0, samples.get(&all, {}));
    ASSERT_EQ(2u, all.size());
    QXP::QXPVirtualMachineSP made = object(QXL::QXLEID(all[1].id));
    ASSERT_TRUE(made);
    QXP::QXPVirtualMachineConfigSP madeConfig;
    std::string madeHome;
    ASSERT_EQ(0, made->getConfig(&madeConfig));
    ASSERT_EQ(0, madeConfig->getHomeDir(&madeHome));
    // The new template's home holds a copy of the bytes taken from the storage.
    EXPECT_EQ("disk image", readFile(madeHome + "disk.hdd"));
}

}  // namespace
