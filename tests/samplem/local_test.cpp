// The sample manager's template operations against the simulated host: the
// listing, creation, change, deletion and copies of templates, and the
// conversions between VMs and templates in every run state, with and without
// the stop flag.
#include "samplem_support.h"

#include <algorithm>
#include <utility>
#include "../support/vm_state.h"

namespace {

using namespace SampleMTest;
using EnvLifeTest::kVm;
using EnvLifeTest::kOtherVm;

// Fixture for the template operations; its two helpers build a configuration to hand to add or set
// and read a sample's name back for comparison.
class SampleMLocalTest : public ::SampleMTest::SampleMTest {
protected:
    // A memory of 0 leaves the memory size unset, so only the name is stored; any other value is
    // set as given.
    static boost::shared_ptr<QXL::QXLEnvConfig> named(const std::string& name, int memory = 0)
    {
        boost::shared_ptr<QXP::QXPEnvConfig> config(new QXP::QXPEnvConfig());
        config->setName(name);
        if (memory != 0)
            config->setMemorySize(memory);
        return config;
    }
    static std::string nameOf(const QXL::QXLEnvSample& sample)
    {
        QXL::QXLOptionalProperty<std::string> name;
        return sample.configuration && sample.configuration->getName(name) == 0 && name.isSpecified()
                   ? name.get()
                   : "<none>";
    }
};

// Templates are answered in the order they were added; the VM is never among them.
TEST_F(SampleMLocalTest, GetListsOnlyTemplatesAndLeavesOutIdsOfOtherObjects)
{
    addVm(kVm, "vm");
    const QXL::QXLEID first = addTemplate(kTemplate, "first");
    const QXL::QXLEID second = addTemplate(kOtherTemplate, "second");

    std::vector<QXL::QXLEnvSample> all;
    ASSERT_EQ(0, samples.get(&all, {})) << errorText();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(QXL::QXLGUID(first), all[0].id);
    EXPECT_EQ("first", nameOf(all[0]));
    EXPECT_EQ(QXL::QXLGUID(second), all[1].id);
    EXPECT_TRUE(dynamic_cast<QXP::QXPEnvConfig*>(all[1].configuration.get()));

    // The vector starts with one default sample, so a size of 1 afterwards shows that get clears
    // its output before filling it rather than appending.
    std::vector<QXL::QXLEnvSample> some = {QXL::QXLEnvSample()};  // cleared first
    // Of three ids (a template, a VM and one no object holds), only the template is answered; the
    // other two are dropped without an error.
    ASSERT_EQ(0, samples.get(&some, {QXL::QXLGUID(second), QXL::QXLGUID(eid(kVm)), QXL::QXLGUID(5, 5)}));
    ASSERT_EQ(1u, some.size());
    EXPECT_EQ("second", nameOf(some[0]));

    // With the host's VM list made to fail, get answers -6 and leaves its output empty.
    sim().FailFunction("TvlSrv_GetVmListEx", TVL_RESULT_CODE(0x80000009u), 1, 1);
    EXPECT_EQ(-6, samples.get(&some, {}));
    EXPECT_TRUE(some.empty());
}

TEST_F(SampleMLocalTest, AddMakesATemplateAndNeedsAConfiguration)
{
    QXL::QXLGUID id;
    ASSERT_EQ(0, samples.add(QXL::QXLEnvSample(QXL::QXLGUID(), named("golden", 2048)), &id)) << errorText();
    EXPECT_TRUE(isTemplate(QXL::QXLEID(id)));
    EXPECT_EQ(std::vector<std::string>{"golden"}, templateNames());

    // The out id starts at (1,2) so the check below can show that a refused add leaves it
    // untouched.
    QXL::QXLGUID untouched(1, 2);
    QXL::clearErrorMessage();
    // A default sample has no configuration, which add refuses with -1 before creating anything.
    EXPECT_EQ(-1, samples.add(QXL::QXLEnvSample(), &untouched));
    EXPECT_EQ("Sample configuration is absent", errorText());
    EXPECT_EQ(QXL::QXLGUID(1, 2), untouched);
    EXPECT_EQ(1u, templateNames().size());
}

// del works through every id even after a failure and answers the last failure's code.
TEST_F(SampleMLocalTest, DelGoesOnPastFailuresAndAnswersTheLastOne)
{
    const QXL::QXLEID tpl = addTemplate(kTemplate, "doomed");
    addVm(kVm, "vm");
    // An empty list deletes nothing and succeeds.
    EXPECT_EQ(0, samples.del({}));
    // An unknown id (the lowest) and a VM are not templates; the template goes.
    EXPECT_EQ(-8, samples.del({QXL::QXLGUID(0, 1), QXL::QXLGUID(tpl), QXL::QXLGUID(eid(kVm))}));
    // The unknown id and the VM each give -8, yet the template between them is deleted, and the VM
    // stays.
    EXPECT_TRUE(templateNames().empty());
    EXPECT_TRUE(vm(eid(kVm)));
    EXPECT_EQ(1u, progress->count("Deleting VM Template \"doomed\""));

    addTemplate(kOtherTemplate, "kept");
    sim().FailFunction("TvlVm_Delete", TVL_RESULT_CODE(0x80000009u), 1, 1);
    // When the host's delete call fails, del answers -6.
    EXPECT_EQ(-6, samples.del({QXL::QXLGUID(eid(kOtherTemplate))}));
}

TEST_F(SampleMLocalTest, SetWritesTheTemplateAndAnswersWhatIsStored)
{
    const QXL::QXLEID tpl = addTemplate(kTemplate, "before");
    QXL::QXLEnvSample out;
    // set answers the stored template in out, so the name and memory read back below are what was
    // written, not what was passed.
    ASSERT_EQ(0, samples.set(QXL::QXLGUID(tpl), QXL::QXLEnvSample(QXL::QXLGUID(), named("after", 1536)), &out))
        << errorText();
    EXPECT_EQ(QXL::QXLGUID(tpl), out.id);
    EXPECT_EQ("after", nameOf(out));
    int memory = 0;
    ASSERT_TRUE(out.configuration);
    // The answered configuration is wrapped in a QXPEnvConfig to read its memory size.
    EXPECT_EQ(0, QXP::QXPEnvConfig(*out.configuration).getMemorySize(memory));
    EXPECT_EQ(1536, memory);
    EXPECT_EQ(std::vector<std::string>{"after"}, templateNames());

    // An id no object holds gives -8; a sample without a configuration gives -1 with the
    // absent-configuration text.
    EXPECT_EQ(-8, samples.set(QXL::QXLGUID(3, 3), QXL::QXLEnvSample(QXL::QXLGUID(), named("x")), &out));
    EXPECT_EQ(-1, samples.set(QXL::QXLGUID(tpl), QXL::QXLEnvSample(), &out));
    EXPECT_EQ("Sample configuration is absent", errorText());
}

// A clone is named "Clone of " plus the source's name, numbered past every name already taken: the
// VM holds "Clone of base", so the first clone gets "(2)" and the next "(3)".
TEST_F(SampleMLocalTest, ClonesGetNamesNoObjectHasYet)
{
    const QXL::QXLEID tpl = addTemplate(kTemplate, "base");
    addVm(kVm, "Clone of base");  // a VM holds the derived name already
    QXL::QXLGUID copy;
    ASSERT_EQ(0, samples.clone(QXL::QXLGUID(tpl), &copy)) << errorText();
    EXPECT_TRUE(isTemplate(QXL::QXLEID(copy)));
    EXPECT_NE(QXL::QXLGUID(tpl), copy);
    EXPECT_EQ((std::vector<std::string>{"base", "Clone of base (2)"}), templateNames());
    EXPECT_EQ(1u, progress->count("Creating VM Template \"Clone of base (2)\""));

    QXL::QXLGUID second;
    ASSERT_EQ(0, samples.clone(QXL::QXLGUID(tpl), &second));
    EXPECT_EQ("Clone of base (3)", templateNames().back());

    QXL::QXLGUID unknown(4, 4);
    // A VM's id is not a template: clone answers -6 and leaves the out id as it was.
    EXPECT_EQ(-6, samples.clone(QXL::QXLGUID(eid(kVm)), &unknown));  // a VM is no template
    EXPECT_EQ(QXL::QXLGUID(4, 4), unknown);
}

// The home folder and the hard disks' image paths of a VM or template.
std::pair<std::string, std::vector<std::string>> homeAndDisks(const QXP::QXPVirtualMachineSP& machine)
{
    // Parts stay empty when the machine is null or a read fails; the home is read before the
    // devices, so a failed device list can leave the home filled and the list empty.
    std::pair<std::string, std::vector<std::string>> found;
    QXP::QXPVirtualMachineConfigSP config;
    QXP::QXPVirtualMachineDevicesList devices;
    if (!machine || machine->getConfig(&config) < 0 || config->getHomeDir(&found.first) < 0 ||
        config->getDevicesList(&devices) < 0)
        return found;
    // Every device whose system name can be read is listed, not only hard disks; devices without
    // one are skipped.
    for (const QXP::QXPVirtualMachineDeviceSP& device : devices) {
        std::string image;
        if (device->getSysName(&image) >= 0)
            found.second.push_back(image);
    }
    return found;
}

// A copy of a template, and a template cloned from a VM, have identical disks
// of their own: the same bytes in a file of the copy's home, never the source's.
TEST_F(SampleMLocalTest, CopiesHaveIdenticalDisksOfTheirOwn)
{
    // The template's disk and the VM's disk hold different bytes, so each copy's content shows
    // which source it came from.
    const QXL::QXLEID tpl = addTemplate(kTemplate, "base");
    writeFile(home(kTemplate) + "disk.hdd", "template disk");
    addDisk(tpl, home(kTemplate) + "disk.hdd");
    const QXL::QXLEID vmId = addVm(kVm, "vm");
    writeFile(home(kVm) + "disk.hdd", "vm disk");
    addDisk(vmId, home(kVm) + "disk.hdd");

    QXL::QXLGUID copy, cloned;
    ASSERT_EQ(0, samples.clone(QXL::QXLGUID(tpl), &copy)) << errorText();
    // The VM is stopped, so the clone works without the stop flag.
    ASSERT_EQ(0, samples.cloneToTempl(vmId, false, &cloned)) << errorText();
    const struct {
        const char* what;
        QXL::QXLEID source, made;
        std::string content;
    } cases[] = {
        {"a copy of a template", tpl, QXL::QXLEID(copy), "template disk"},
        {"a template cloned from a VM", vmId, QXL::QXLEID(cloned), "vm disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto source = homeAndDisks(object(c.source)), made = homeAndDisks(object(c.made));
        ASSERT_EQ(1u, made.second.size());
        // Different paths alone could still share a file; the write below and the read of the
        // source's disk prove the copy has a file of its own.
        EXPECT_NE(source.second, made.second) << "the paths differ";
        // The copy's image lies directly in its own home under the source's file name.
        EXPECT_EQ(made.first + "disk.hdd", made.second[0]);
        EXPECT_EQ(c.content, readFile(made.second[0]));
        writeFile(made.second[0], "written by the copy");
        EXPECT_EQ(c.content, readFile(source.second.at(0))) << "the source's disk is untouched";
    }
}

// A name not taken stays as it is; otherwise numbering starts at 2 and takes the first free
// number: with "a" and "a (2)" taken and "a (4)" taken too, the answer is "a (3)".
TEST(MakeUniqueName, TakesTheFirstFreeNumber)
{
    std::string name = "a";
    QXL::makeUniqueName(name, {"b"});
    EXPECT_EQ("a", name);
    QXL::makeUniqueName(name, {"a", "a (2)", "a (4)"});
    EXPECT_EQ("a (3)", name);
}

// Converting a template to a VM keeps its id; a second conversion finds no template and gives -8.
TEST_F(SampleMLocalTest, ConvertToVmKeepsTheId)
{
    const QXL::QXLEID tpl = addTemplate(kTemplate, "tpl");
    QXL::QXLEID made;
    ASSERT_EQ(0, samples.convertToVm(QXL::QXLGUID(tpl), &made)) << errorText();
    EXPECT_EQ(tpl, made);
    EXPECT_FALSE(isTemplate(tpl));
    EXPECT_TRUE(vm(tpl));
    EXPECT_EQ(1u, progress->count("Setting VM Template configuration for \"tpl\""));
    EXPECT_EQ(-8, samples.convertToVm(QXL::QXLGUID(tpl), &made));  // no template any more
}

// convert_to_sample and clone_to_sample over the run states of the source.
TEST_F(SampleMLocalTest, ConversionsByStateAndStopFlag)
{
    struct Case {
        VIRTUAL_MACHINE_STATE from;
        bool clone, stop;
        int result;
        VIRTUAL_MACHINE_STATE after;  // of the source VM (or of the template it became)
        bool made;                    // a template came of it
    };
    // Without the stop flag a running or paused source gives -1 and nothing changes; with it, a
    // conversion leaves the new template stopped, while a clone starts its source again.
    const Case cases[] = {
        {VMS_STOPPED, false, false, 0, VMS_STOPPED, true},
        {VMS_STOPPED, true, false, 0, VMS_STOPPED, true},
        {VMS_STOPPED, true, true, 0, VMS_STOPPED, true},  // a stopped source is not started
        {VMS_RUNNING, false, false, -1, VMS_RUNNING, false},
        {VMS_RUNNING, true, false, -1, VMS_RUNNING, false},
        {VMS_PAUSED, false, false, -1, VMS_PAUSED, false},
        {VMS_PAUSED, true, false, -1, VMS_PAUSED, false},
        {VMS_RUNNING, false, true, 0, VMS_STOPPED, true},  // converted: never started again
        {VMS_RUNNING, true, true, 0, VMS_RUNNING, true},   // cloned: started again
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + (c.clone ? " clone" : " convert") + (c.stop ? " stop" : ""));
        // Each case has a source of its own.
        const std::string uuid = "{6c6c6c6c-0000-4000-8000-0000000001" + std::to_string(10 + n) + "}";
        const std::string name = "src" + std::to_string(n++);
        const QXL::QXLEID source = addVm(uuid.c_str(), name.c_str());
        setState(c.from, uuid.c_str());
        const size_t before = templateNames().size();
        // The id starts at (9,9), so the refused cases can show it is left untouched.
        QXL::QXLGUID id(9, 9);
        QXL::clearErrorMessage();
        const int result =
            c.clone ? samples.cloneToTempl(source, c.stop, &id) : samples.convertToTempl(source, c.stop, &id);
        EXPECT_EQ(c.result, result) << errorText();
        if (c.result == -1) {
            EXPECT_EQ("Virtual Environment must be stopped before it can be converted(cloned) to template",
                      errorText());
        }
        const std::vector<std::string> names = templateNames();
        EXPECT_EQ(before + (c.made ? 1u : 0u), names.size());
        QXP::QXPVirtualMachineSP after = object(source);
        ASSERT_TRUE(after);
        EXPECT_EQ(c.after, qxptest::stateOf(*after));
        // When nothing was made, the out id keeps its start value and the source is still a VM.
        if (!c.made) {
            EXPECT_EQ(QXL::QXLGUID(9, 9), id);
            EXPECT_FALSE(isTemplate(source));
            continue;
        }
        // A clone gets a new id and the name "Template of " plus the source's name; a conversion
        // turns the source itself into the template under the same id.
        if (c.clone) {
            EXPECT_FALSE(isTemplate(source));
            EXPECT_NE(QXL::QXLGUID(source), id);
            EXPECT_EQ("Template of " + name, names.back());
        } else {
            EXPECT_TRUE(isTemplate(source));
            EXPECT_EQ(QXL::QXLGUID(source), id);
        }
        EXPECT_TRUE(isTemplate(QXL::QXLEID(id)));
    }
}

TEST_F(SampleMLocalTest, UnknownVmsAndFailedStepsOfTheConversions)
{
    QXL::QXLGUID id;
    // Before any VM is added, both operations answer -8, and a template passed as the source is
    // refused the same way.
    EXPECT_EQ(-8, samples.convertToTempl(eid(kVm), false, &id));
    EXPECT_EQ(-8, samples.cloneToTempl(eid(kVm), true, &id));
    const QXL::QXLEID tpl = addTemplate(kTemplate, "tpl");
    EXPECT_EQ(-8, samples.convertToTempl(tpl, false, &id));  // a template is no VM

    // A clone that fails after its running source was stopped still starts it again.
    const QXL::QXLEID source = addVm(kVm, "src");
    setState(VMS_RUNNING);
    // The clone call fails after the running source was stopped; the call answers -6 and the
    // source runs again.
    sim().FailFunction("TvlVm_CloneEx", TVL_RESULT_CODE(0x80000009u), 1, 1);
    EXPECT_EQ(-6, samples.cloneToTempl(source, true, &id));
    EXPECT_EQ(VMS_RUNNING, state(kVm));

    // The template list read before a clone fails: -1.
    sim().FailFunction("TvlSrv_GetVmListEx", TVL_RESULT_CODE(0x80000009u), 1, 1);
    // A failed read of the template list makes the clone answer -1.
    EXPECT_EQ(-1, samples.cloneToTempl(source, true, &id));

    // A source that does not start again after its copy fails the request
    // with the start's text, and the copy is deleted again; the source and
    // the other template stay.
    const size_t templates = templateNames().size();
    // Every start now fails until the failures are cleared, so the source's restart after its copy
    // cannot succeed.
    sim().FailFunction("TvlVm_Start", TVL_RESULT_CODE(0x80000001u), 1, TVLSIM_ALWAYS);
    EXPECT_NE(0, samples.cloneToTempl(source, true, &id));
    // Failures are lifted before the checks, so the listing and lookups below see the host as it
    // is.
    sim().ClearFailures();
    EXPECT_NE(std::string::npos, errorText().find("start")) << errorText();
    EXPECT_EQ(templates, templateNames().size());
    ASSERT_TRUE(object(source));
    EXPECT_FALSE(isTemplate(source));
    EXPECT_TRUE(isTemplate(tpl));
}

}  // namespace
