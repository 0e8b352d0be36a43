// Fixture of the environment manager's power, change and creation tests: the
// basic locals fixture (reset simulator in a state directory of the test's
// own, the library initialised) with an environment manager whose progress
// sentences are recorded, and helpers to seed VMs and their devices.
#pragma once

#include "basiclocals_support.h"

#include "QXPEnvMLocal.h"
#include "QXPSDK.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLAccessProvider.h>
#include <QXL/QXLGUID.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace EnvLifeTest {

using ServerTest::sim;

// Seeded VM ids, in the braced form the simulator takes.
extern const char* const kVm;
extern const char* const kOtherVm;

QXL::QXLEID eid(const char* braced);

// Records what a request reports: each record's text, information text and
// percentage, from any thread.
class ProgressLog : public QXL::QXLRequestHandlerPrototype {
public:
    void handleProgress(const QXL::QXLRequestProgressData& data) override;
    std::vector<std::string> texts() const;
    // Records with an information text: "<info> <percentage>".
    std::vector<std::string> percentages() const;
    // How many texts equal `text`.
    size_t count(const std::string& text) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    std::vector<std::string> m_percentages;
};

// A network share served from a folder of its own, the process's share
// backend while it lives: the share "files"/<share> holds one file.
class LocalShare {
public:
    LocalShare(const std::string& share, const std::string& file, const std::string& content);
    ~LocalShare();
    LocalShare(const LocalShare&) = delete;
    LocalShare& operator=(const LocalShare&) = delete;

    // Mounts given out and not yet released.
    int mountCount() const { return m_backend->mountCount(); }

private:
    std::string m_dir;
    std::shared_ptr<QXP::QXPLocalShareBackend> m_backend;
    std::shared_ptr<QXP::QXPShareBackend> m_previous;
};

class EnvLifeTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds a registered VM on the local server and answers its id.
    QXL::QXLEID addVm(const char* uuid = kVm, const char* name = "vm");
    // The VM through the manager's session (asserted found).
    QXP::QXPVirtualMachineSP vm(const QXL::QXLEID& id);
    VIRTUAL_MACHINE_STATE state(const char* uuid = kVm);
    void setState(VIRTUAL_MACHINE_STATE state, const char* uuid = kVm);
    // Changes the VM's configuration through the edit protocol.
    void edit(const QXL::QXLEID& id, const std::function<void(QXP::QXPVirtualMachineConfig&)>& change);
    // The VM's devices of one type, in the configuration's order.
    QXP::QXPVirtualMachineDevicesList devicesOf(const QXL::QXLEID& id, TVL_DEVICE_TYPE type);

    // Sets a wait time of the SDK binding for this test only.
    void setWaitTime(QXP::QXPSDK::WaitOperation operation, int value);

    boost::intrusive_ptr<ProgressLog> progress{new ProgressLog};
    QXP::QXPEnvMLocal manager;

private:
    std::vector<std::pair<QXP::QXPSDK::WaitOperation, int>> m_savedWaitTimes;
};

}  // namespace EnvLifeTest
