// Fixture of the configuration-write tests: the basic-locals fixture (reset
// simulator in a state directory of the test's own, binding started) with a
// seeded VM, an environment manager whose request progress is recorded, and a
// credentials store of the test's own.
#pragma once

#include "basiclocals_support.h"

#include "QXPEnvConfigWrite.h"
#include "QXPEnvMLocal.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLRequestModificator.h>

#include <boost/make_shared.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace EnvWriteTest {

using ServerTest::sim;

extern const char* const kVm;
const TVL_RESULT kRefused = TVL_RESULT_CODE(0x80000009u);

// Progress records of a request, as they arrive (from any thread).
class Recorder : public QXL::QXLRequestHandlerPrototype {
public:
    void onProgress(const QXL::QXLRequestProgressData& data) override;

    // Plain progress texts (freportProgress, reportMessage).
    std::vector<std::string> texts() const;
    // Percentages of job progress records.
    std::vector<int> percentages() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    std::vector<int> m_percentages;
};

// A requested device record of one kind: the emulation, the system name when
// given, not bootable.
template <class R>
boost::shared_ptr<R> record(int emulation, const char* sysName = nullptr)
{
    auto r = boost::make_shared<R>();
    r->emulationType = emulation;
    r->bootable = false;
    if (sysName)
        r->sysName = std::string(sysName);
    return r;
}

// A configuration that gives only this device list.
QXP::QXPEnvConfig withDevices(const QXP::QXPVMDeviceList& list);

class EnvWriteTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds a registered VM and finds it through the test's session.
    QXP::QXPVirtualMachineSP seedVm(const char* uuid, const char* name);
    // setConfigAndCommit of the fixture's VM through a new environment manager
    // whose progress goes to m_recorder.
    int write(const QXP::QXPEnvConfig& env, int filter = QXP::QXPEnvMLocal::FILTER_ALL);
    int write(const QXP::QXPVirtualMachineSP& vm, const QXP::QXPEnvConfig& env, int filter);
    // A fresh configuration object of the VM (what is committed).
    QXP::QXPVirtualMachineConfigSP stored(const QXP::QXPVirtualMachineSP& vm) const;
    QXP::QXPVirtualMachineConfigSP stored() const { return stored(m_vm); }
    // A stored setting of the fixture's VM by the simulator's key ("" when absent).
    std::string setting(const char* key) const;
    // Changes the VM's configuration through its own committed edit.
    void edit(const std::function<void(QXP::QXPVirtualMachineConfig&)>& change);
    // The VM's devices in the stored configuration.
    QXP::QXPVirtualMachineDevicesList devices() const;
    // The VM's home folder (ending in '/').
    std::string home() const;

    QXP::QXPVirtualMachineSP m_vm;
    boost::intrusive_ptr<Recorder> m_recorder;
    std::string m_scratch;  // a folder of the test's own
};

}  // namespace EnvWriteTest
