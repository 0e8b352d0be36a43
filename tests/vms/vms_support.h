// Fixture of the VM model tests: the server model fixture (reset simulator,
// own state directory, a logged-in session) with seeded VMs.
#pragma once

#include "QXPVirtualMachine.h"
#include "QXPVmConfigEdit.h"
#include "QXPVirtualMachineConfig.h"
#include "server_support.h"

#include <QXL/QXLGUID.h>

#include <optional>
#include <string>

namespace VmTest {

using SDKCoreTest::sim;

// Ids of seeded VMs, in the braced form the simulator takes.
extern const char* const kVmA;
extern const char* const kVmB;
extern const char* const kVmC;

QXL::QXLEID eid(const char* braced);

class VmModelTest : public ServerTest::ServerModelTest {
protected:
    // Seeds a VM on the local server.
    void addVm(const char* uuid, const char* name);
    // The VM through the session's lookup (asserted found).
    QXP::QXPVirtualMachineSP findVm(const char* uuid);
    // Seeds and finds a VM.
    QXP::QXPVirtualMachineSP seedVm(const char* uuid = kVmA, const char* name = "vm-a");
    QXP::QXPVirtualMachineConfigSP config(const QXP::QXPVirtualMachineSP& vm);
    // Changes the VM's configuration through the edit protocol.
    template <class F>
    void edit(const QXP::QXPVirtualMachineSP& vm, F change) {
        QXP::QXPVmConfigEdit edit(*vm);
        ASSERT_EQ(0, edit.begin(nullptr)) << errorText();
        QXP::QXPVirtualMachineConfigSP cfg = config(vm);
        ASSERT_TRUE(cfg);
        change(*cfg);
        ASSERT_EQ(0, vm->setConfig(cfg)) << errorText();
        ASSERT_EQ(0, edit.commit(nullptr)) << errorText();
    }
};

}  // namespace VmTest
