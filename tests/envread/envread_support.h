// Fixture of the environment-read tests: the VM model fixture (reset
// simulator, own state directory, a logged-in session, seeded VMs) with the
// plug-in folder of this process, a credentials store of the test's own and
// helpers to put VMs into run states and to read them.
#pragma once

#include "QXPEnvConfigRead.h"
#include "vms_support.h"

#include <string>

namespace EnvReadTest {

using VmTest::kVmA;
using VmTest::kVmB;
using VmTest::sim;

const TVL_RESULT kRefused = TVL_RESULT_CODE(0x80000009u);

// A plug-in folder of this process (made empty on the first call) that the
// framework's vocabulary cache reads from.
std::string pluginFolder();
// The shipped base vocabulary in the plug-in folder, filled with the
// simulated host's guest systems by the install helper, as scripts/run does.
void installFilledVocabulary();

class EnvReadTest : public VmTest::VmModelTest {
protected:
    void SetUp() override;

    // Puts a seeded VM into a run state with a tools state (no job, no event).
    void setRunState(const char* uuid, VIRTUAL_MACHINE_STATE state, TVL_VM_TOOLS_STATE tools);
    // A stored setting of VM A, outside any edit.
    void setting(const std::string& key, const std::string& value);
    // fillEnvConfig of the VM into config; the result is checked by the caller.
    TVL_RESULT read(const QXP::QXPVirtualMachineSP& vm, QXP::QXPEnvConfig& config) {
        return QXP::fillEnvConfig(vm, config);
    }
    // The devices of a read that must succeed.
    QXP::QXPVMDeviceList readDevices(const QXP::QXPVirtualMachineSP& vm, QXP::QXPEnvConfig& config);
    // A new device of that type in the configuration (inside edit()).
    static QXP::QXPVirtualMachineDeviceSP addDevice(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type);
    static void addBootEntry(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type, int index, bool inUse);

    std::string m_credentials;  // the credentials store's file
};

}  // namespace EnvReadTest
