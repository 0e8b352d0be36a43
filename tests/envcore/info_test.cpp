// The environment manager's information: records of VMs and templates, the
// status filter of the list, the VM of an address, the configuration of one
// VM or template, and registration of an existing VM folder.
#include "envcore_support.h"

#include "QXPEnvConfigRead.h"

#include <QXL/QXLInstance.h>
#include "../support/vm_state.h"

namespace {

using namespace EnvCoreTest;

// Kept apart from kVms so all five of those stay free for plain VMs.
const char* const kTemplate = "{5a5a5a5a-0000-4000-8000-0000000000ff}";

class InfoTest : public ::EnvCoreTest::EnvCoreTest {
protected:
    void SetUp() override {
        ::EnvCoreTest::EnvCoreTest::SetUp();
        // Set after the base setup, so every listed record's parent id can be compared with host.
        QXL::QXLConfiguration::setLocalEID(host);
    }

    // The record's name, "" when it has none.
    static std::string nameOf(const QXL::QXLEnvSP& env) {
        QXL::QXLOptionalProperty<std::string> name;
        EXPECT_EQ(0, env->getConfig()->getName(name));
        return name.get();
    }
    static std::vector<QXL::QXLEID> idsOf(const QXL::QXLEnvList& envs) {
        std::vector<QXL::QXLEID> ids;
        for (const QXL::QXLEnvSP& env : envs)
            ids.push_back(env->getEID());
        return ids;
    }

    // Arbitrary two-part id used as the local EID; records from getInfo carry it as parent, the
    // record from reg does not.
    const QXL::QXLEID host{0x4844, 0x5354};
};

// ---------------------------------------------------------------- getInfo

TEST_F(InfoTest, RecordsOfEveryVmInTheServersOrder) {
    // Seeded in the order c, a, template, b: the expected c, a, b follows registration, not id
    // order, and shows the template dropped.
    const QXL::QXLEID c = addVm(kVms[2], "charlie");
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    addTemplate(kTemplate, "template");
    const QXL::QXLEID b = addVm(kVms[1], "bravo");
    startVm(b);

    QXL::QXLEnvList envs{QXL::QXLEnvSP(new QXL::QXLEnv())};  // stale content goes
    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList(), &envs, 7u), 0) << errorText();
    ASSERT_EQ(idsOf(envs), (std::vector<QXL::QXLEID>{c, a, b}));
    const char* const names[] = {"charlie", "alpha", "bravo"};
    for (size_t i = 0; i < envs.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const QXL::QXLEnvSP& env = envs[i];
        EXPECT_TRUE(boost::dynamic_pointer_cast<QXP::QXPEnv>(env));
        EXPECT_TRUE(boost::dynamic_pointer_cast<QXP::QXPEnvConfig>(env->getConfig()));
        EXPECT_EQ(nameOf(env), names[i]);
        std::string type;
        EXPECT_EQ(env->getConfig()->getType(type), 0);
        EXPECT_EQ(type, "talvane");
        // Each status derives from the VM's current state through makeEnvStatus, so the running
        // bravo (index 2) differs from the stopped charlie (index 0), as checked after the loop.
        EXPECT_EQ(env->getStatus(), QXP::makeEnvStatus(qxptest::stateOf(*vm(env->getEID()))));
        EXPECT_EQ(env->getParentEID(), host);
    }
    EXPECT_NE(envs[2]->getStatus(), envs[0]->getStatus()) << "running and stopped differ";
}

TEST_F(InfoTest, RecordsOfTheChosenVmsOnly) {
    addVm(kVms[0], "alpha");
    const QXL::QXLEID b = addVm(kVms[1], "bravo");
    const QXL::QXLEID tmpl = addTemplate(kTemplate, "template");
    QXL::QXLEnvList envs;
    // Of three named ids only b is a VM: the template and the never-seeded kVms[4] drop out
    // without failing the call.
    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList({b, tmpl, eid(kVms[4])}), &envs, 0u), 0) << errorText();
    ASSERT_EQ(idsOf(envs), std::vector<QXL::QXLEID>{b}) << "no template, no unknown id";
    EXPECT_EQ(nameOf(envs[0]), "bravo");
}

// A record reads its VM's run state (state, VNC server, tools) with one
// information job and one tools job, and its status is that state; a list
// names each VM from the snapshot it read the VM's template flag from.
TEST_F(InfoTest, ARecordReadsTheRunStateOnceAndAListOneSnapshotPerVm) {
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    addVm(kVms[1], "bravo");
    startVm(a);  // running: the device step looks at the state and the tools too
    // Counters are sampled after startVm, so only the calls made by getInfo are counted.
    const uint64_t states = calls("TvlVm_GetState");
    const uint64_t tools = calls("TvlVm_GetToolsState");
    QXL::QXLEnvList envs;
    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList({a}), &envs, 0u), 0) << errorText();
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(calls("TvlVm_GetState") - states, 1u);
    EXPECT_EQ(calls("TvlVm_GetToolsState") - tools, 1u);
    EXPECT_EQ(envs[0]->getStatus(), QXP::makeEnvStatus(qxptest::stateOf(*vm(a))));
    EXPECT_NE(envs[0]->getStatus(), QXP::makeEnvStatus(0));

    const uint64_t snapshots = calls("TvlVm_GetConfig");
    QXL::QXLEnvIDList ids;
    ASSERT_EQ(m_env.getList(&ids, QXL::QXLEnvMListOptions()), 0) << errorText();
    EXPECT_EQ(ids, QXL::QXLEnvIDList({a, eid(kVms[1])}));
    // Two VMs listed, two GetConfig calls.
    EXPECT_EQ(calls("TvlVm_GetConfig") - snapshots, 2u);
}

TEST_F(InfoTest, AVmThatCannotBeReadIsLeftOut) {
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    const QXL::QXLEID b = addVm(kVms[1], "bravo");
    const QXL::QXLEID c = addVm(kVms[2], "charlie");
    // b can no longer be converted, so a full getInfo still answers 0 with a and c, and b's error
    // text remains the last one.
    breakConversion(b);
    QXL::QXLEnvList envs;
    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList(), &envs, 0u), 0);
    EXPECT_EQ(idsOf(envs), (std::vector<QXL::QXLEID>{a, c}));
    EXPECT_EQ(errorText().rfind("QoS hard limit must be specified", 0), 0u) << "the failing VM's text stays";

    // One whose configuration cannot be refreshed is left out too.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_RefreshConfigEx", TVL_ERR_FAILURE, 1, 1));
    // Both refresh functions fail once on their first call, which lands on a, the first VM in
    // server order; b is broken already, so only c remains.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_RefreshConfig", TVL_ERR_FAILURE, 1, 1));
    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList(), &envs, 0u), 0);
    EXPECT_EQ(idsOf(envs), std::vector<QXL::QXLEID>{c});
}

// Named VMs of which not one can be read answer the read's failure (-4, its
// text); of several named, the unreadable ones are only left out.
TEST_F(InfoTest, NamedVmsOfWhichNoneCanBeReadAnswerTheReadsFailure) {
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    const QXL::QXLEID b = addVm(kVms[1], "bravo");
    breakConversion(b);
    QXL::QXLEnvList envs;
    // The only named VM is unreadable, so the read's failure comes back as -4 and the list is
    // emptied.
    EXPECT_EQ(m_env.getInfo(QXL::QXLEnvIDList({b}), &envs, 0u), -4);
    EXPECT_TRUE(envs.empty());
    EXPECT_EQ(errorText().rfind("QoS hard limit must be specified", 0), 0u) << errorText();

    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList({a, b}), &envs, 0u), 0) << errorText();
    EXPECT_EQ(idsOf(envs), std::vector<QXL::QXLEID>{a});
    ASSERT_EQ(m_env.getInfo(QXL::QXLEnvIDList({eid(kVms[4])}), &envs, 0u), 0) << "an unknown id is no failed read";
    EXPECT_TRUE(envs.empty());
}

TEST_F(InfoTest, AFailingServerListAnswersMinusSix) {
    addVm(kVms[0], "alpha");
    // Fails the server list from its first call for two calls, one for getInfo and one for
    // getTemplateInfo.
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetVmListEx", TVL_ERR_FAILURE, 1, 2));
    // The stale record shows the list is emptied even when the call fails.
    QXL::QXLEnvList envs{QXL::QXLEnvSP(new QXL::QXLEnv())};
    EXPECT_EQ(m_env.getInfo(QXL::QXLEnvIDList(), &envs, 0u), -6);
    EXPECT_TRUE(envs.empty());
    EXPECT_EQ(m_env.getTemplateInfo(QXL::QXLEnvIDList(), &envs, 0u), -6);
}

TEST_F(InfoTest, TemplateRecordsOnly) {
    addVm(kVms[0], "alpha");
    const QXL::QXLEID tmpl = addTemplate(kTemplate, "template");
    const QXL::QXLEID second = addTemplate(kVms[3], "second template");
    QXL::QXLEnvList envs;
    ASSERT_EQ(m_env.getTemplateInfo(QXL::QXLEnvIDList(), &envs, 0u), 0) << errorText();
    ASSERT_EQ(idsOf(envs), (std::vector<QXL::QXLEID>{tmpl, second}));
    EXPECT_EQ(nameOf(envs[0]), "template");
    EXPECT_EQ(envs[0]->getParentEID(), host);

    // Naming the plain VM kVms[0] beside a template leaves only the template: getTemplateInfo
    // drops VMs just as getInfo drops templates.
    ASSERT_EQ(m_env.getTemplateInfo(QXL::QXLEnvIDList({second, eid(kVms[0])}), &envs, 0u), 0) << errorText();
    EXPECT_EQ(idsOf(envs), std::vector<QXL::QXLEID>{second});
}

// ---------------------------------------------------------------- status filter

TEST_F(InfoTest, TheStatusFilterOfTheListKeepsTheVmsInTheGivenStatuses) {
    const QXL::QXLEID stopped = addVm(kVms[0], "stopped");
    const QXL::QXLEID running = addVm(kVms[1], "running");
    const QXL::QXLEID paused = addVm(kVms[2], "paused");
    startVm(running);
    startVm(paused);
    // The paused VM matches neither isRunning nor isStopped, so it is listed only when no statuses
    // are given.
    ASSERT_EQ(0, vm(paused)->pause(false, nullptr)) << errorText();

    const QXL::QXLEnvStatus isRunning = QXP::makeEnvStatus(VMS_RUNNING), isStopped = QXP::makeEnvStatus(VMS_STOPPED);
    ASSERT_NE(isRunning, isStopped);
    // Each case gives the statuses to keep, a count limit (-1 for none) and the expected ids. The
    // limit applies after filtering: stopped and running both match two statuses, and limit 1
    // keeps stopped, registered first. The made-up status (0, 1) matches nothing.
    const struct {
        std::set<QXL::QXLEnvStatus> statuses;
        int limit;
        QXL::QXLEnvIDList expected;
    } cases[] = {
        {{}, -1, {stopped, running, paused}},
        {{isRunning}, -1, {running}},
        {{isRunning, isStopped}, -1, {stopped, running}},
        {{isRunning, isStopped}, 1, {stopped}},
        {{QXL::QXLEnvStatus(0, 1)}, -1, {}},
    };
    for (const auto& c : cases) {
        QXL::QXLEnvMListOptions options;
        options.statuses = c.statuses;
        options.limit = c.limit;
        QXL::QXLEnvIDList ids;
        EXPECT_EQ(m_env.getList(&ids, options), 0) << errorText();
        EXPECT_EQ(ids, c.expected) << c.statuses.size() << " statuses, limit " << c.limit;
    }
}

// ---------------------------------------------------------------- determineEnv

TEST_F(InfoTest, TheVmOfAnAddressIsTheFirstThatCarriesItInTheServersOrder) {
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    const QXL::QXLEID late = addVm(kVms[3], "registered first");
    const QXL::QXLEID early = addVm(kVms[1], "registered second");
    addVm(kVms[2], "no adapter");
    addAdapter(a, {"10.0.0.5/255.255.255.0", "fe80::5"});
    addAdapter(late, {"10.0.0.9"});
    addAdapter(early, {"10.0.0.9", "10.0.0.10"});

    const struct {
        QXL::QXLIPAddress address;
        int result;
        QXL::QXLEID id;
    } cases[] = {
        {QXL::QXLIPAddress("10.0.0.5", ""), 0, a},
        {QXL::QXLIPAddress("10.0.0.5", "255.0.0.0"), 0, a},  // only the address text counts
        {QXL::QXLIPAddress("fe80::5", ""), 0, a},
        {QXL::QXLIPAddress("10.0.0.9", ""), 0, late},
        {QXL::QXLIPAddress("10.0.0.10", ""), 0, early},
        {QXL::QXLIPAddress("10.0.0.5/24", ""), -6, QXL::QXLEID()},  // texts are not parsed
        {QXL::QXLIPAddress("10.0.0.50", ""), -6, QXL::QXLEID()},
        {QXL::QXLIPAddress("", ""), -6, QXL::QXLEID()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("address '" + c.address.address + "'");
        // Cleared so each failing case must set the message itself.
        QXL::clearErrorMessage();
        QXL::QXLEID id;
        EXPECT_EQ(m_env.determineEnv(c.address, &id), c.result);
        EXPECT_EQ(id, c.id);
        if (c.result != 0) {
            EXPECT_EQ(errorText(), "Failed to find Virtual Machine with specified IP address");
        }
    }
}

TEST_F(InfoTest, DeterminingAnAddressFailsWhenTheVmsCannotBeListed) {
    addAdapter(addVm(kVms[0], "alpha"), {"10.0.0.5"});
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetVmListEx", TVL_ERR_FAILURE, 1, 1));
    QXL::QXLEID id;
    // alpha carries the address, yet with the list failing the answer is -6 and the id stays
    // invalid.
    EXPECT_EQ(m_env.determineEnv(QXL::QXLIPAddress("10.0.0.5", ""), &id), -6);
    EXPECT_FALSE(id.isValid());
}

// ---------------------------------------------------------------- getEnvConfig

TEST_F(InfoTest, TheConfigurationOfAVmOrATemplate) {
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    const QXL::QXLEID tmpl = addTemplate(kTemplate, "template");
    const QXL::QXLEID broken = addVm(kVms[1], "broken");
    breakConversion(broken);
    const struct {
        QXL::QXLEID id;
        int result;
        const char* name;
    } cases[] = {{a, 0, "alpha"}, {tmpl, 0, "template"}, {broken, -6, ""}, {eid(kVms[4]), -8, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toString());
        QXP::QXPEnvConfig config;
        EXPECT_EQ(QXP::getEnvConfig(c.id, config), c.result) << errorText();
        QXL::QXLOptionalProperty<std::string> name;
        config.getName(name);
        if (c.result == 0) {
            EXPECT_EQ(name.get(), c.name);
        } else if (c.result == -8) {
            EXPECT_FALSE(name.isSpecified()) << "nothing read";
        }
    }
}

// ---------------------------------------------------------------- reg

TEST_F(InfoTest, AnExistingVmFolderRegistersAndIsDescribed) {
    const QXL::QXLEID a = addVm(kVms[0], "alpha");
    // The bundle path is read while the simulator still knows the VM; the test then relies on the
    // folder outliving unreg.
    const std::string folder = bundle(kVms[0]);
    ASSERT_EQ(m_env.unreg(a), 0) << errorText();

    // The path is made canonical first.
    QXL::QXLEnvSP env;
    ASSERT_EQ(m_env.reg(&env, folder + "/./"), 0) << errorText();
    ASSERT_TRUE(boost::dynamic_pointer_cast<QXP::QXPEnv>(env));
    EXPECT_EQ(env->getEID(), a);
    EXPECT_EQ(nameOf(env), "alpha");
    EXPECT_EQ(env->getStatus(), QXL::QXLEnvStatus()) << "status and parent as a new record has them";
    EXPECT_FALSE(env->getParentEID().isValid());

    QXL::QXLEnvIDList ids;
    // Only a was seeded, so after reg the list is exactly {a}.
    ASSERT_EQ(m_env.getList(&ids, QXL::QXLEnvMListOptions()), 0);
    EXPECT_EQ(ids, QXL::QXLEnvIDList{a});
}

TEST_F(InfoTest, RegisteringWhatIsNoVmFolderAnswersMinusSix) {
    // A missing path and an empty one both answer -6, give no record and leave an error text.
    for (const std::string& path : {std::string("/nonexistent/vm.tvm"), std::string()}) {
        SCOPED_TRACE("path '" + path + "'");
        QXL::QXLEnvSP env;
        EXPECT_EQ(m_env.reg(&env, path), -6);
        EXPECT_FALSE(env);
        EXPECT_FALSE(errorText().empty());
    }
    // Registered already.
    addVm(kVms[0], "alpha");
    QXL::QXLEnvSP env;
    // A folder whose VM is registered already is refused with -6 as well.
    EXPECT_EQ(m_env.reg(&env, bundle(kVms[0])), -6);
}

}  // namespace
