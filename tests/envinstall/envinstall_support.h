// Fixture of the environment manager's installation, host settings,
// screenshot and console tests: the basic locals fixture (reset simulator in a
// state directory of the test's own, binding started, registrations undone)
// with one seeded VM, the plug-in folder pointing at the build's plug-in data
// (the shipped stock pictures) and an environment manager.
#pragma once

#include "basiclocals_support.h"

#include "QXPEnvMLocal.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"

#include <QXL/QXLGUID.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace EnvInstallTest {

using ServerTest::sim;

extern const char* const kVm;  // the seeded VM, braced as the simulator takes it

class EnvInstallTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A stored setting of the seeded VM, written outside any edit.
    void setVmSetting(const char* key, const std::string& value);
    // Runs a power action of the seeded VM and waits for it.
    void startVm();
    void suspendVm();
    // Changes the seeded VM's configuration through the edit protocol.
    void edit(const std::function<void(QXP::QXPVirtualMachineConfig&)>& change);
    // A new device of the type in an edited configuration, enabled, with a
    // system name and an emulation type.
    static QXP::QXPVirtualMachineDeviceSP addDevice(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type,
                                                    const std::string& sysName, TVL_VM_DEV_EMULATION_TYPE emulation);
    // A boot-order entry at the end of the order.
    static void addBootEntry(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type, int index, bool inUse);
    // The system names of the VM's devices of a type, in the configuration's order.
    std::vector<std::string> sysNames(TVL_DEVICE_TYPE type);
    // The VM's boot order: (sequence, type, index, in use) in sequence order.
    std::vector<std::tuple<int, TVL_DEVICE_TYPE, int, bool>> bootOrder();
    // A file of the VM's home folder.
    std::string homeFile(const std::string& name) const;
    // A stock picture as the plug-in ships it.
    static std::string stockPicture(const char* name);
    // The whole file, or "" when it cannot be read.
    static std::string readFile(const std::string& path);

    // A folder of this test's own, made empty by SetUp.
    std::string m_scratch;
    QXL::QXLEID vmId;
    QXP::QXPVirtualMachineSP vm;  // found through the environment manager's session
    QXP::QXPEnvMLocal env;
};

// Width and height of a PNG picture; false when the bytes are no PNG.
bool pngSize(const std::string& bytes, unsigned& width, unsigned& height);

}  // namespace EnvInstallTest
