// One session used by several request threads at once, and VM types the
// lookups leave out.
#include "vms_support.h"

#include <atomic>
#include <thread>
#include "../support/vm_state.h"

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineSP;
using QXP::QXPVirtualMachinesList;

// Adds nothing to VmModelTest; it groups the tests that drive one shared server session from
// several threads.
class SharedSessionTest : public VmModelTest {};

TEST_F(SharedSessionTest, ThreadsFindAndDriveTheirVmsSideBySide) {
    // Each thread's listing expects exactly these four VMs, so adding an id here means changing
    // the size check below.
    const char* const ids[] = {kVmA, kVmB, kVmC, "{11111111-0000-0000-0000-00000000000e}"};
    for (const char* id : ids)
        addVm(id, id);
    // Threads count failures in an atomic rather than asserting themselves, and the one check
    // after all joins reports the total.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const char* id : ids) {
        threads.emplace_back([&, id] {
            for (int round = 0; round < 3; ++round) {
                QXPVirtualMachineSP vm;
                std::string name;
                // The chain stops at its first failing step, so each round adds at most one
                // failure for this block.
                if (m_server->findVM(eid(id), vm) != 0 || vm->getName(&name) != 0 || name != id ||
                    vm->start(nullptr) != 0 || qxptest::stateOf(*vm) != VMS_RUNNING || vm->stop(false, nullptr) != 0)
                    ++failures;
                QXPVirtualMachinesList all;
                if (m_server->listVirtualMachines(all) != 0 || all.size() != 4)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}

TEST_F(SharedSessionTest, ObjectsThatAreNoVirtualMachineAreLeftOut) {
    addVm(kVmA, "vm");
    addVm(kVmB, "container");
    // This setting is what moves kVmB out of the lookups, while kVmA keeps its default.
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVmB, "vm_type", "1"));
    QXPVirtualMachinesList vms;
    // Asking only for the left-out object still succeeds, with an empty list rather than an error.
    EXPECT_EQ(0, m_server->getVMObjects(vms, QXL::QXLEnvIDList{eid(kVmB)}));
    EXPECT_TRUE(vms.empty());
    EXPECT_EQ(0, m_server->getVMObjects(vms, QXL::QXLEnvIDList{eid(kVmA), eid(kVmB)}));
    EXPECT_EQ(1u, vms.size());
}

}  // namespace
}  // namespace VmTest
