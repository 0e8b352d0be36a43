// The server's VM lists and lookups, creation and registration, and its
// file-system helpers.
#include "vms_support.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include "../support/vm_state.h"

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineSP;
using QXP::QXPVirtualMachinesList;
using ServerTest::kRefused;
using Kind = QXP::QXPServer::Kind;

const TVL_RESULT kUnknownVm = TVL_RESULT_CODE(0x80000105u);

std::vector<std::string> names(const QXPVirtualMachinesList& vms) {
    std::vector<std::string> result;
    for (const QXPVirtualMachineSP& vm : vms) {
        std::string name;
        EXPECT_EQ(0, vm->getName(&name));
        result.push_back(name);
    }
    return result;
}

class LookupTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        addVm(kVmA, "alpha");
        addVm(kVmB, "beta");
        addVm(kVmC, "gamma");
    }

    // Turns a seeded VM into a template through the edit protocol.
    void makeTemplate(const char* uuid) {
        edit(findVm(uuid), [](QXP::QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setTemplate(true)); });
    }
};

TEST_F(LookupTest, ListsSeparateVmsFromTemplatesInServerOrder) {
    makeTemplate(kVmB);
    QXPVirtualMachinesList vms, templates, all;
    EXPECT_EQ(0, m_server->listVirtualMachines(vms));
    EXPECT_EQ(0, m_server->listVirtualMachineTemplates(templates));
    EXPECT_EQ(0, m_server->getVMObjects(all, QXL::QXLEnvIDList()));
    EXPECT_EQ((std::vector<std::string>{"alpha", "gamma"}), names(vms));
    EXPECT_EQ((std::vector<std::string>{"beta"}), names(templates));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma"}), names(all));
}

// A listed VM keeps the reference its list handed out inside itself, and so
// does each configuration read from it: both serve reads that need the VM's
// handle as a shared owner (its state and tools) and go back to the server
// with the objects, each once. An item the result cannot give is left out
// without leaving a reference behind.
TEST_F(LookupTest, ListedVmsAndConfigurationsGiveTheirHandlesBackOnce) {
    const int before = QXP::QXPHandle::getHandlesCount(THT_VIRTUAL_MACHINE);
    ASSERT_GE(before, 0);
    const uint64_t freedBefore = sim().GetFreedHandleCalls();
    {
        QXPVirtualMachinesList vms;
        QXP::QXPVirtualMachineConfigsList configs;
        ASSERT_EQ(0, m_server->listVirtualMachines(vms, configs)) << errorText();
        ASSERT_EQ(3u, vms.size());
        ASSERT_EQ(3u, configs.size());
        // Three VMs and their three configuration copies.
        EXPECT_EQ(before + 6, QXP::QXPHandle::getHandlesCount(THT_VIRTUAL_MACHINE));
        const std::vector<std::string> expected{"alpha", "beta", "gamma"};
        for (size_t i = 0; i < vms.size(); ++i) {
            SCOPED_TRACE(expected[i]);
            EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*vms[i]));
            EXPECT_TRUE(vms[i]->getRunState().toolsRead) << errorText();
            std::string name;
            EXPECT_EQ(0, configs[i]->getName(&name)) << errorText();
            EXPECT_EQ(expected[i], name);
            EXPECT_EQ(vms[i], configs[i]->vm());
            QXP::QXPVirtualMachineAccessSP access;
            EXPECT_EQ(0, configs[i]->getAccessRights(&access)) << errorText();
        }
    }
    EXPECT_EQ(before, QXP::QXPHandle::getHandlesCount(THT_VIRTUAL_MACHINE));

    // The second item cannot be read: the list goes on without it.
    ASSERT_EQ(0, sim().FailFunction("TvlResult_GetParamByIndex", TVL_ERR_OUT_OF_MEMORY, 2, 1));
    {
        QXPVirtualMachinesList vms;
        EXPECT_EQ(0, m_server->getVMObjects(vms, QXL::QXLEnvIDList()));
        sim().ClearFailures();
        EXPECT_EQ((std::vector<std::string>{"alpha", "gamma"}), names(vms));
    }
    EXPECT_EQ(before, QXP::QXPHandle::getHandlesCount(THT_VIRTUAL_MACHINE));
    EXPECT_EQ(freedBefore, sim().GetFreedHandleCalls()) << "an SDK call used a freed handle";
}

TEST_F(LookupTest, ListsByIdSkipUnknownIdsAndFollowTheSetOrder) {
    // Between A and C in the set's order; never seeded.
    const char* unknown = "{11111111-0000-0000-0000-00000000000b}";
    QXPVirtualMachinesList vms;
    EXPECT_EQ(0, m_server->getVMObjects(vms, QXL::QXLEnvIDList{eid(kVmC), eid(unknown), eid(kVmA)}));
    // The set orders the ids: A before C.
    EXPECT_EQ((std::vector<std::string>{"alpha", "gamma"}), names(vms));
}

TEST_F(LookupTest, GetVmObjectsClearsButTheFilteredListsAppend) {
    QXPVirtualMachinesList vms;
    ASSERT_EQ(0, m_server->getVirtualMachines(vms, QXL::QXLEnvIDList{eid(kVmA)}));
    ASSERT_EQ(0, m_server->getVirtualMachines(vms, QXL::QXLEnvIDList{eid(kVmB)}));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), names(vms));
    ASSERT_EQ(0, m_server->getVMObjects(vms, QXL::QXLEnvIDList{eid(kVmC)}));
    EXPECT_EQ((std::vector<std::string>{"gamma"}), names(vms));
}

TEST_F(LookupTest, AFailingPerIdSearchEndsTheListWithTheVmsFoundBefore) {
    // The search for the second id fails.
    const TvlSimJobScript failing = SDKCoreTest::jobScript(0, TVL_RESULT_CODE(0x80000001u));
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_GetVmConfig", &failing, 2, 1));
    QXPVirtualMachinesList vms;
    EXPECT_EQ(TVL_RESULT_CODE(0x80000001u),
              m_server->getVMObjects(vms, QXL::QXLEnvIDList{eid(kVmA), eid(kVmB), eid(kVmC)}));
    EXPECT_EQ((std::vector<std::string>{"alpha"}), names(vms));
}

// A handle type the SDK fails to tell is SDK data: whichever type query
// fails, the operation answers a failure (the SDK's, with its text, where a
// VM's type was asked) or succeeds, and the process goes on.
TEST_F(LookupTest, AFailedHandleTypeQueryIsAnErrorResultNeverAnAbort) {
    const TVL_RESULT code = TVL_ERR_OUT_OF_MEMORY;
    struct Case {
        const char* what;
        std::function<TVL_RESULT()> run;
    };
    QXPVirtualMachineSP alpha = findVm(kVmA);
    const Case cases[] = {
        {"list", [&] { QXPVirtualMachinesList vms; return m_server->listVirtualMachines(vms); }},
        {"list by id",
         [&] { QXPVirtualMachinesList vms; return m_server->getVMObjects(vms, QXL::QXLEnvIDList{eid(kVmB)}); }},
        {"configuration", [&] { QXP::QXPVirtualMachineConfigSP cfg; return alpha->getConfig(&cfg); }},
        {"name", [&] { std::string name; return alpha->getName(&name); }},
        {"create", [&] { QXPVirtualMachineSP vm; return m_server->createVirtualMachine(&vm); }},
    };
    for (const Case& c : cases) {
        bool answeredTheSdks = false;
        for (uint32_t k = 1; k <= 6; ++k) {
            SCOPED_TRACE(std::string(c.what) + ", type query " + std::to_string(k));
            const uint64_t before = calls("TvlHandle_GetType");
            ASSERT_EQ(0, sim().FailFunction("TvlHandle_GetType", code, k, 1));
            QXL::clearErrorMessage();
            const TVL_RESULT result = c.run();
            sim().ClearFailures();
            if (calls("TvlHandle_GetType") - before < k)
                break;  // the operation asked fewer times: every query was tried
            EXPECT_GE(0, result) << "a failure, or a query that did not matter";
            if (result == code) {
                answeredTheSdks = true;
                EXPECT_NE(std::string::npos, errorText().find(QXP::tvlResultToString(code))) << errorText();
            }
        }
        EXPECT_TRUE(answeredTheSdks) << c.what << ": the VM's type query fails with the SDK's answer";
    }
}

TEST_F(LookupTest, FindVmByIdFindsVmsButNotTemplates) {
    makeTemplate(kVmB);
    QXPVirtualMachineSP vm;
    EXPECT_EQ(0, m_server->findVM(eid(kVmA), vm));
    ASSERT_TRUE(vm);
    QXL::QXLGUID uuid;
    EXPECT_EQ(0, vm->getUuid(uuid));
    EXPECT_EQ(eid(kVmA), uuid);

    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmB), vm));
    EXPECT_FALSE(vm);
    EXPECT_EQ("Can't find specified virtual machine (template) on server: 11111111-0000-0000-0000-00000000000d",
              errorText());
    EXPECT_EQ(0, m_server->findTemplate(eid(kVmB), vm));
    EXPECT_TRUE(vm);
    EXPECT_EQ(kRefused, m_server->findTemplate(eid(kVmA), vm));
    EXPECT_FALSE(vm);
}

// "Not found" is the server's answer that it has no such VM, and only that:
// each read of a lookup that fails (the search job and its outcome, the VM's
// type, configuration, template flag and name) answers its own failure with
// its text. The lookups for callers that fail either way answer the
// not-found code and text only for an id the server does not have; the safe
// ones answer 0 and no VM for it, and never 0 for a failed read.
TEST_F(LookupTest, AFailedReadIsNeverNotFound) {
    makeTemplate(kVmB);
    const char* const unknown = "{11111111-0000-0000-0000-00000000000b}";
    struct Lookup {
        const char* what;
        const char* id;  // a VM or template of that kind
        bool safe;
        std::function<TVL_RESULT(const char* id, QXPVirtualMachineSP&)> run;
    };
    const Lookup lookups[] = {
        {"findVM", kVmA, false, [&](const char* id, QXPVirtualMachineSP& vm) { return m_server->findVM(eid(id), vm); }},
        {"findTemplate", kVmB, false,
         [&](const char* id, QXPVirtualMachineSP& vm) { return m_server->findTemplate(eid(id), vm); }},
        {"findVMOrTemplate", kVmB, false,
         [&](const char* id, QXPVirtualMachineSP& vm) { return m_server->findVMOrTemplate(eid(id), vm); }},
        {"lookUp a VM", kVmA, true,
         [&](const char* id, QXPVirtualMachineSP& vm) { return m_server->lookUp(eid(id), Kind::VM).orNone(vm); }},
        {"lookUp a template", kVmB, true,
         [&](const char* id, QXPVirtualMachineSP& vm) { return m_server->lookUp(eid(id), Kind::TEMPLATE).orNone(vm); }},
        {"lookUp either", kVmA, true,
         [&](const char* id, QXPVirtualMachineSP& vm) { return m_server->lookUp(eid(id), Kind::EITHER).orNone(vm); }},
        {"lookUp by name", kVmC, true,
         [&](const char* id, QXPVirtualMachineSP& vm) {
             return m_server->lookUp(std::string(id == kVmC ? "gamma" : "no such name"), Kind::VM).orNone(vm);
         }},
    };
    const char* const reads[] = {"TvlSrv_GetVmConfig", "TvlSrv_GetVmListEx", "TvlJob_Wait", "TvlJob_GetStatus",
                                 "TvlJob_GetRetCode", "TvlJob_GetResult", "TvlResult_GetParamByIndex",
                                 "TvlVmCfg_GetVmType", "TvlVm_GetConfig", "TvlVmCfg_IsTemplate", "TvlVmCfg_GetName"};
    const std::string notFound = "Can't find specified";
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.what);
        QXPVirtualMachineSP vm;
        QXL::setErrorMessage("before");
        const TVL_RESULT none = l.run(l.id == kVmC ? "" : unknown, vm);
        EXPECT_FALSE(vm);
        if (l.safe) {
            EXPECT_EQ(0, none) << "the server has none: no failure";
        } else {
            EXPECT_EQ(kRefused, none);
            EXPECT_EQ(notFound + " virtual machine (template) on server: 11111111-0000-0000-0000-00000000000b",
                      errorText());
        }
        int failedReads = 0;
        for (const char* read : reads) {
            SCOPED_TRACE(read);
            const uint64_t before = calls(read);
            ASSERT_EQ(0, sim().FailFunction(read, TVL_ERR_OUT_OF_MEMORY, 1, 1));
            QXL::setErrorMessage("before");
            const TVL_RESULT result = l.run(l.id, vm);
            sim().ClearFailures();
            if (calls(read) == before) {
                EXPECT_EQ(0, result) << errorText();  // the lookup makes no such read
                EXPECT_TRUE(vm);
                continue;
            }
            if (result >= 0) {
                EXPECT_TRUE(vm) << "a read that failed gave no VM, and no failure";
                continue;
            }
            ++failedReads;
            EXPECT_FALSE(vm);
            EXPECT_EQ(std::string::npos, errorText().find(notFound)) << errorText();
            EXPECT_NE("before", errorText()) << "the failed read leaves a text";
        }
        EXPECT_GE(failedReads, 4) << "the reads of the lookup";
    }
}

TEST_F(LookupTest, FindVmByNameTakesTheFirstExactMatch) {
    addVm("{11111111-0000-0000-0000-00000000000e}", "beta");
    QXPVirtualMachineSP vm;
    ASSERT_EQ(0, m_server->findVM(std::string("beta"), vm));
    QXL::QXLGUID uuid;
    ASSERT_EQ(0, vm->getUuid(uuid));
    EXPECT_EQ(eid(kVmB), uuid);

    QXL::setErrorMessage("before");
    EXPECT_EQ(kRefused, m_server->findVM(std::string("Beta"), vm));
    EXPECT_FALSE(vm);
    EXPECT_EQ("before", errorText());
}

TEST_F(LookupTest, ALoggedOutSessionFindsNothing) {
    m_server->logoff();
    QXPVirtualMachineSP vm;
    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmA), vm));
    EXPECT_EQ(ServerTest::kNotLoggedIn, errorText());
    // No answer of the server: never "none" for a caller that goes on without the VM.
    EXPECT_EQ(kRefused, m_server->lookUp(eid(kVmA), Kind::EITHER).orNone(vm));
    EXPECT_FALSE(vm);
    QXPVirtualMachinesList vms;
    EXPECT_EQ(kRefused, m_server->listVirtualMachines(vms));
    EXPECT_EQ(ServerTest::kNotLoggedIn, errorText());
    EXPECT_EQ(kRefused, m_server->findVM(std::string("alpha"), vm));
    EXPECT_EQ(0u, calls("TvlSrv_GetVmListEx"));
}

TEST_F(LookupTest, VmsKeepWorkingAfterTheSessionThatFoundThemIsGone) {
    QXPVirtualMachineSP vm = findVm(kVmA);
    m_server->release();
    m_server.reset();
    std::string name;
    EXPECT_EQ(0, vm->getName(&name)) << errorText();
    EXPECT_EQ("alpha", name);
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*vm));
    EXPECT_EQ(0, vm->start(nullptr)) << errorText();
    EXPECT_EQ(VMS_RUNNING, qxptest::stateOf(*vm));
}

TEST_F(LookupTest, CreatedVmIsRegisteredInTheGivenFolder) {
    const std::string folder = ServerTest::testFolder("created");
    std::filesystem::remove_all(folder);
    QXPVirtualMachineSP vm;
    ASSERT_EQ(0, m_server->createVirtualMachine(&vm)) << errorText();
    // An unregistered VM is set up on its own configuration, without an edit.
    QXP::QXPVirtualMachineConfigSP cfg = config(vm);
    ASSERT_EQ(0, cfg->setName("fresh")) << errorText();
    ASSERT_EQ(0, vm->setConfig(cfg)) << errorText();
    ASSERT_EQ(0, vm->registerOnServer(folder)) << errorText();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    QXPVirtualMachineSP found;
    EXPECT_EQ(0, m_server->findVM(std::string("fresh"), found));
}

TEST_F(LookupTest, AnUnregisteredVmIsRegisteredAgainFromItsFolder) {
    QXPVirtualMachineSP vm = findVm(kVmA);
    std::string home;
    ASSERT_EQ(0, config(vm)->getHomeDir(&home));
    ASSERT_EQ(0, vm->unregisterFromServer()) << errorText();
    QXPVirtualMachineSP gone, again;
    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmA), gone));

    ASSERT_EQ(0, m_server->registerVirtualMachine(home.substr(0, home.size() - 1), &again)) << errorText();
    ASSERT_TRUE(again);
    std::string name;
    EXPECT_EQ(0, again->getName(&name));
    EXPECT_EQ("alpha", name);
    EXPECT_EQ(0, m_server->findVM(eid(kVmA), gone));
}

TEST_F(LookupTest, UniqueFileNameSkipsTakenCandidates) {
    const std::string dir = ServerTest::testFolder("unique") + "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string name;
    ASSERT_EQ(0, m_server->getUniqueFileName(dir, "harddisk", ".hdd", name)) << errorText();
    EXPECT_EQ(dir + "harddisk.hdd", name);
    std::ofstream(dir + "harddisk.hdd") << "x";
    std::ofstream(dir + "harddisk1.hdd") << "x";
    ASSERT_EQ(0, m_server->getUniqueFileName(dir, "harddisk", ".hdd", name)) << errorText();
    EXPECT_EQ(dir + "harddisk2.hdd", name);

    std::vector<std::string> entries, disks;
    ASSERT_EQ(0, m_server->getDiskList(disks)) << errorText();
    EXPECT_FALSE(disks.empty());
    ASSERT_EQ(0, m_server->getDirEntries(dir, entries));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{dir + "harddisk.hdd", dir + "harddisk1.hdd"}), entries);
}

}  // namespace
}  // namespace VmTest
