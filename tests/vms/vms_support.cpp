/*
 * Helpers of the VM model fixture that seed VMs through the simulator and fetch them, and their
 * configurations, through the server model, failing the test on any nonzero return.
 */
#include "vms_support.h"

namespace VmTest {

const char* const kVmA = "{11111111-0000-0000-0000-00000000000a}";
const char* const kVmB = "{11111111-0000-0000-0000-00000000000d}";
const char* const kVmC = "{11111111-0000-0000-0000-00000000000c}";

QXL::QXLEID eid(const char* braced) {
    QXL::QXLEID id;
    // A nonfatal check, so after a parse failure the caller still gets id as fromString left it.
    EXPECT_EQ(0, id.fromString(braced)) << braced;
    return id;
}

// ASSERT only returns from this helper, so seedVm still goes on to findVm after a failed add.
void VmModelTest::addVm(const char* uuid, const char* name) { ASSERT_EQ(0, sim().AddVm(nullptr, uuid, name)); }

QXP::QXPVirtualMachineSP VmModelTest::findVm(const char* uuid) {
    QXP::QXPVirtualMachineSP vm;
    EXPECT_EQ(0, m_server->findVM(eid(uuid), vm)) << errorText();
    return vm;
}

QXP::QXPVirtualMachineSP VmModelTest::seedVm(const char* uuid, const char* name) {
    addVm(uuid, name);
    return findVm(uuid);
}

QXP::QXPVirtualMachineConfigSP VmModelTest::config(const QXP::QXPVirtualMachineSP& vm) {
    QXP::QXPVirtualMachineConfigSP cfg;
    EXPECT_EQ(0, vm->getConfig(&cfg)) << errorText();
    return cfg;
}

}  // namespace VmTest
