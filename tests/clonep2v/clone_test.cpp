// Copies of a VM made by the local migrator against the simulated host: the
// copies' names, the source's stop flag, namesakes that existed before, and
// how failures end the command.
#include "clonep2v_support.h"

#include "QXPVirtualMachineConfig.h"

#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLMessage.h>

#include <algorithm>
#include <set>

namespace {

using namespace ClonePtvTest;
using EnvLifeTest::eid;
using EnvLifeTest::kVm;
using QXP::QXPMigratorCloneOptions;

// Renders a braced id in the text form of QXLEID::toString, the form the migrator's answer is
// compared in below.
std::string bare(const char* braced) { return eid(braced).toString(); }

// A VM id of its own for each case of a table.
std::string caseUuid(int index)
{
    char text[64];
    // The index fills the last two digits of the final group. For example, caseUuid(3) ends in
    // 000000000103. Indices from 0 to 99 keep that group at twelve digits.
    std::snprintf(text, sizeof text, "{6c6c6c6c-0000-4000-8000-0000000001%02d}", index);
    return text;
}

// Adds two helpers to the migrator fixture: one builds clone options and the other maps copy ids
// back to the names the server lists.
class CloneTest : public MigratorTest {
protected:
    // Each call builds fresh options that hold only the copy name. stop and config stay
    // unspecified unless a test sets them.
    boost::shared_ptr<QXPMigratorCloneOptions> options(const std::string& name)
    {
        boost::shared_ptr<QXPMigratorCloneOptions> o(new QXPMigratorCloneOptions);
        o->name = name;
        return o;
    }

    // The names of the VMs whose ids are given.
    std::multiset<std::string> namesOf(const QXL::QXLEIDList& ids)
    {
        // Compares every registered VM's id text with each given id and keeps the matching names.
        // In the multiset, copies that share a name each count once, and an id that matches no VM
        // adds nothing.
        std::multiset<std::string> names;
        for (const auto& entry : vmsByName())
            for (const QXL::QXLEID& id : ids)
                if (id.toString() == entry.second)
                    names.insert(entry.first);
        return names;
    }
};

TEST_F(CloneTest, NamesTheCopiesByCount)
{
    struct Case {
        int count;
        const char* name;
        std::multiset<std::string> names;
    };
    // One copy takes the name as given. Several copies each take the name followed by a number
    // from 1, so three copies of "three" are three1, three2 and three3.
    const Case cases[] = {{1, "one", {"one"}}, {3, "three", {"three1", "three2", "three3"}}};
    const QXL::QXLEID source = addVm();
    // Counts the source itself. After both cases, 1 + 1 + 3 = 5 VMs are expected.
    size_t total = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        QXL::QXLEIDList copies;
        ASSERT_EQ(0, migrator.clone(source, c.count, &copies, options(c.name))) << migrator.getRecord().text;
        EXPECT_EQ(c.names, namesOf(copies));
        EXPECT_EQ(static_cast<size_t>(c.count), copies.size());
        const std::multimap<std::string, std::string> all = vmsByName();
        total += static_cast<size_t>(c.count);
        EXPECT_EQ(total, all.size());
        // The bare name exists only for a single copy. After the three-copy case, no VM is named
        // "three".
        EXPECT_EQ(c.count == 1 ? 1u : 0u, all.count(c.name));
        // The answer holds the same ids.
        std::vector<std::string> answered = answeredIds(QXP::QXPMigratorLocal::ELEMENT_COPIES);
        std::vector<std::string> expected;
        for (const QXL::QXLEID& id : copies)
            expected.push_back(id.toString());
        // Only the set of ids matters, not their order in the answer, so both lists are sorted
        // before comparing.
        std::sort(answered.begin(), answered.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, answered);
    }
}

TEST_F(CloneTest, StopsTheSourceOnlyWhenAsked)
{
    // ABSENT leaves the stop option unspecified, which differs from an explicit false.
    enum Flag { ABSENT, FALSE, TRUE };
    struct Case {
        Flag flag;
        VIRTUAL_MACHINE_STATE before;
        bool stopCalled;
        bool startCalled;
    };
    // Only a running source with stop set to true is stopped and started again. A stopped source
    // sees neither call, whatever the flag.
    const Case cases[] = {
        {TRUE, VMS_RUNNING, true, true},    {FALSE, VMS_RUNNING, false, false}, {ABSENT, VMS_RUNNING, false, false},
        {TRUE, VMS_STOPPED, false, false},  {FALSE, VMS_STOPPED, false, false}, {ABSENT, VMS_STOPPED, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + " from " + std::to_string(c.before));
        // Each case gets its own source id from caseUuid(1..6), so the state set in one case can't
        // affect the next.
        const std::string uuid = caseUuid(++index);
        const QXL::QXLEID source = addVm(uuid.c_str(), "source");
        setState(c.before, uuid.c_str());
        boost::shared_ptr<QXPMigratorCloneOptions> o = options("copy");
        if (c.flag != ABSENT)
            o->stop.set(c.flag == TRUE);
        // The call counts are taken before the clone, so only the calls this clone makes are
        // compared and earlier cases' calls don't matter.
        const uint64_t stops = calls("TvlVm_Stop"), starts = calls("TvlVm_Start");
        QXL::QXLEIDList copies;
        ASSERT_EQ(0, migrator.clone(source, 1, &copies, o)) << migrator.getRecord().text;
        EXPECT_EQ(1u, copies.size());
        EXPECT_EQ(c.stopCalled, calls("TvlVm_Stop") > stops);
        EXPECT_EQ(c.startCalled, calls("TvlVm_Start") > starts);
        // A running source runs again (or still) afterwards; a stopped one stays stopped.
        EXPECT_EQ(c.before, state(uuid.c_str()));
    }
}

TEST_F(CloneTest, LeavesNamesakesThatExistedBefore)
{
    const QXL::QXLEID source = addVm();
    const char* namesakeUuid = "{6c6c6c6c-0000-4000-8000-0000000000a1}";
    // This namesake already carries copy2, the name the second of two copies named copy takes.
    const QXL::QXLEID namesake = addVm(namesakeUuid, "copy2");
    int memoryBefore = 0;
    {
        QXP::QXPVirtualMachineConfigSP config;
        ASSERT_EQ(0, vm(namesake)->getConfig(&config));
        ASSERT_EQ(0, config->getMemorySize(&memoryBefore));
    }
    boost::shared_ptr<QXPMigratorCloneOptions> o = options("copy");
    // The copies get 512 more memory than the namesake, which makes a configuration written to the
    // wrong VM visible.
    o->config.reset(new QXP::QXPEnvConfig);
    ASSERT_EQ(0, o->config->setMemorySize(memoryBefore + 512));

    QXL::QXLEIDList copies;
    ASSERT_EQ(0, migrator.clone(source, 2, &copies, o)) << migrator.getRecord().text;
    EXPECT_EQ(2u, copies.size());
    // The namesake must appear neither in the returned list nor in the migrator's answer.
    EXPECT_EQ(0u, copies.count(namesake));
    const std::vector<std::string> answered = answeredIds(QXP::QXPMigratorLocal::ELEMENT_COPIES);
    EXPECT_EQ(answered.end(), std::find(answered.begin(), answered.end(), bare(namesakeUuid)));
    for (const QXL::QXLEID& id : copies) {
        QXP::QXPVirtualMachineConfigSP config;
        int memory = 0;
        ASSERT_EQ(0, vm(id)->getConfig(&config));
        ASSERT_EQ(0, config->getMemorySize(&memory));
        EXPECT_EQ(memoryBefore + 512, memory);
    }
    QXP::QXPVirtualMachineConfigSP config;
    int memory = 0;
    ASSERT_EQ(0, vm(namesake)->getConfig(&config));
    ASSERT_EQ(0, config->getMemorySize(&memory));
    EXPECT_EQ(memoryBefore, memory);
    // Afterwards two VMs share the name copy2: the namesake and the new second copy.
    EXPECT_EQ(2u, vmsByName().count("copy2"));
}

TEST_F(CloneTest, StopOrStartFailureEndsTheCommandWithItsText)
{
    struct Case {
        const char* failing;
        size_t copiesMade;
        VIRTUAL_MACHINE_STATE after;
        const char* text;  // of the environment manager
    };
    // A source that does not start again fails the command: its copy is
    // deleted again.
    const Case cases[] = {{"TvlVm_Stop", 0, VMS_RUNNING, "Can't stop virtual machine"},
                          {"TvlVm_Start", 0, VMS_STOPPED, "Can't start virtual machine"}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const std::string uuid = caseUuid(++index);
        const std::string name = std::string("copy-") + c.failing;
        const QXL::QXLEID source = addVm(uuid.c_str(), "source");
        setState(VMS_RUNNING, uuid.c_str());
        // Makes the named simulator function fail. The failure is cleared at the end of each pass
        // so the next case starts without it.
        ASSERT_EQ(0, sim().FailFunction(c.failing, TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
        boost::shared_ptr<QXPMigratorCloneOptions> o = options(name);
        // Without stop set, the source would never be stopped or started, and the injected failure
        // would not be reached.
        o->stop.set(true);
        QXL::QXLEIDList copies;
        EXPECT_EQ(-11, migrator.clone(source, 1, &copies, o));
        ASSERT_TRUE(migrator.hasRecord());
        EXPECT_EQ(-11, migrator.getRecord().code);
        EXPECT_NE(std::string::npos, migrator.getRecord().text.find(c.text)) << migrator.getRecord().text;
        // No copy is left in either case. A failed stop comes before any copy exists, and a failed
        // restart deletes the copy already made.
        EXPECT_EQ(c.copiesMade, vmsByName().count(name));
        // A failed stop leaves the source running, and a failed restart leaves it stopped.
        EXPECT_EQ(c.after, state(uuid.c_str()));
        sim().ClearFailures();
    }
}

// A command that fails after its copies were made (the commit of a copy's
// configuration) deletes every copy it made, and only those: a namesake that
// existed before stays as it was.
TEST_F(CloneTest, AFailureAfterTheCopiesDeletesThemAndNothingElse)
{
    const QXL::QXLEID source = addVm();
    int index = 0;
    // The third argument of FailFunction picks which TvlVm_CommitEx call from now fails. So the
    // failure hits the first copy's commit in one pass and the second copy's commit in the other.
    for (const uint32_t failingCommit : {1u, 2u}) {
        SCOPED_TRACE("commit " + std::to_string(failingCommit));
        // Each pass uses its own prefix, copy-1- or copy-2-. This keeps a pass's namesake and
        // copies apart from those of the pass before.
        const std::string name = "copy-" + std::to_string(failingCommit) + "-";
        const std::string namesakeUuid = caseUuid(++index);
        // The namesake takes the name of the clone's second copy, prefix plus 2.
        const QXL::QXLEID namesake = addVm(namesakeUuid.c_str(), (name + "2").c_str());
        int memoryBefore = 0;
        {
            QXP::QXPVirtualMachineConfigSP config;
            ASSERT_EQ(0, vm(namesake)->getConfig(&config));
            ASSERT_EQ(0, config->getMemorySize(&memoryBefore));
        }
        // Counted after the namesake is added. After the failed clone the count must be the same:
        // no copy stays and no earlier VM is lost.
        const size_t vmsBefore = vmsByName().size();
        boost::shared_ptr<QXPMigratorCloneOptions> o = options(name);
        o->config.reset(new QXP::QXPEnvConfig);
        ASSERT_EQ(0, o->config->setMemorySize(memoryBefore + 512));
        ASSERT_EQ(0, sim().FailFunction("TvlVm_CommitEx", TVL_ERR_CONFIG_CHANGED, failingCommit, 1));
        QXL::QXLEIDList copies;
        EXPECT_EQ(-11, migrator.clone(source, 2, &copies, o));
        // Cleared right after the clone so no injected failure reaches the reads below or the next
        // pass.
        sim().ClearFailures();
        EXPECT_FALSE(migrator.getRecord().text.empty());
        EXPECT_EQ(0u, vmsByName().count(name + "1"));
        // The single VM still named prefix plus 2 is the namesake, and its memory is checked below
        // to be unchanged.
        EXPECT_EQ(1u, vmsByName().count(name + "2"));
        EXPECT_EQ(vmsBefore, vmsByName().size());
        QXP::QXPVirtualMachineConfigSP config;
        int memory = 0;
        ASSERT_EQ(0, vm(namesake)->getConfig(&config));
        ASSERT_EQ(0, config->getMemorySize(&memory));
        EXPECT_EQ(memoryBefore, memory);
    }
}

TEST_F(CloneTest, RefusesBadArgumentsAndUnknownSources)
{
    const QXL::QXLEID source = addVm();
    QXL::QXLEIDList copies;
    struct Case {
        const char* what;
        QXL::QXLEID id;
        int count;
        QXL::QXLEIDList* out;
        // Typed as the framework base so that a plain base object, not the plug-in's subclass, can
        // be passed as a case.
        boost::shared_ptr<QXL::QXLMigratorCloneOptions> options;
        int code;
    };
    // Each case breaks one argument. The base-type options are refused just like missing options.
    const Case cases[] = {
        {"zero count", source, 0, &copies, options("copy"), -6},
        {"negative count", source, -2, &copies, options("copy"), -6},
        {"no output list", source, 1, nullptr, options("copy"), -6},
        {"no options", source, 1, &copies, nullptr, -6},
        {"foreign options", source, 1, &copies, boost::shared_ptr<QXL::QXLMigratorCloneOptions>(new QXL::QXLMigratorCloneOptions), -6},
        {"empty name", source, 1, &copies, options(""), -6},
        {"unknown source", eid(::EnvLifeTest::kOtherVm), 1, &copies, options("copy"), -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.code, migrator.clone(c.id, c.count, c.out, c.options));
        // For each refusal the record holds the same code the call returned.
        EXPECT_EQ(c.code, migrator.getRecord().code);
    }
    // Only the source remains registered, so no refused call made a copy.
    EXPECT_EQ(1u, vmsByName().size());
}

}  // namespace
