/*
 * Provides the helpers the environment-lifetime tests share: VM ids parsed from braced text, a
 * recorder of request progress that any thread may report to, a share served from a folder of the
 * test's own that replaces the process's share backend while it lives, and the fixture behind the
 * power tests. The fixture seeds and moves VMs through the simulator and reads them back through
 * the local server, so a test adds a VM with addVm, sets its state with setState, and then checks
 * it with state or devicesOf. Wait times changed through setWaitTime are put back in TearDown.
 */
#include "envlife_support.h"

#include "QXPVirtualMachineDevice.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include "../support/test_dirs.h"
#include "../support/vm_state.h"

namespace EnvLifeTest {

const char* const kVm = "{6c6c6c6c-0000-4000-8000-000000000001}";
const char* const kOtherVm = "{6c6c6c6c-0000-4000-8000-000000000002}";

// A text that fromString does not accept with 0 is recorded as a test failure naming the text, and
// the id is returned as fromString left it.
QXL::QXLEID eid(const char* braced)
{
    QXL::QXLEID id;
    EXPECT_EQ(0, id.fromString(braced)) << braced;
    return id;
}

void ProgressLog::handleProgress(const QXL::QXLRequestProgressData& data)
{
    // Reports may come from the manager's worker threads while the test reads, so both vectors are
    // touched only under the mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every text is kept, empty ones included, so positions in texts() follow the order of the
    // reports.
    m_texts.push_back(data.text);
    // Only records with an information value give a percentage entry; a value "Copying" with 40
    // percent is kept as "Copying 40".
    if (!data.info.value.empty())
        m_percentages.push_back(data.info.value + " " + std::to_string(data.percentage));
}

std::vector<std::string> ProgressLog::texts() const
{
    // A copy is answered, so the caller can iterate while reports keep arriving.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
}

std::vector<std::string> ProgressLog::percentages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_percentages;
}

// Counts exact matches only; a sentence with a different VM name or an added suffix does not
// count.
size_t ProgressLog::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const std::string& t : m_texts)
        n += t == text ? 1 : 0;
    return n;
}

LocalShare::LocalShare(const std::string& share, const std::string& file, const std::string& content)
    : m_dir((qxptest::programStateFolder() / ("share-" + share)).string()),
      m_backend(std::make_shared<QXP::QXPLocalShareBackend>())
{
    // The folder and its one file exist before the share is registered and the backend installed.
    std::filesystem::create_directories(m_dir);
    std::ofstream(m_dir + "/" + file) << content;
    m_backend->addShare("files", share, m_dir, "", "");
    // The backend in force before is kept for the destructor to put back.
    m_previous = QXP::QXPShareConnection::setBackend(m_backend);
}

LocalShare::~LocalShare()
{
    // The earlier backend is restored before the folder goes; remove_all takes an error_code, so a
    // failed removal does not throw from the destructor.
    QXP::QXPShareConnection::setBackend(m_previous);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

void EnvLifeTest::SetUp()
{
    ::BasicLocalsTest::BasicLocalsTest::SetUp();
    initLibrary();
    // The manager is synced only after the base set-up and library initialisation, and its
    // progress goes to the shared recorder.
    manager.sync(progress, "envlife");
}

void EnvLifeTest::TearDown()
{
    // Restored newest first: when one operation was set twice, the value saved by the first call,
    // the one in force before the test, is applied last.
    for (auto it = m_savedWaitTimes.rbegin(); it != m_savedWaitTimes.rend(); ++it)
        QXP::SDK.setWaitTime(it->first, it->second);
    ::BasicLocalsTest::BasicLocalsTest::TearDown();
}

QXL::QXLEID EnvLifeTest::addVm(const char* uuid, const char* name)
{
    EXPECT_EQ(0, sim().AddVm(nullptr, uuid, name));
    return eid(uuid);
}

QXP::QXPVirtualMachineSP EnvLifeTest::vm(const QXL::QXLEID& id)
{
    QXP::QXPVirtualMachineSP found;
    // A negative answer from findVM is recorded as a failure with the library's error text.
    EXPECT_GE(QXP::QXPEnvMLocal::localServer().findVM(id, found), 0) << errorText();
    return found;
}

VIRTUAL_MACHINE_STATE EnvLifeTest::state(const char* uuid)
{
    QXP::QXPVirtualMachineSP found = vm(eid(uuid));
    // A VM that cannot be found reads as state 0.
    return found ? qxptest::stateOf(*found) : VIRTUAL_MACHINE_STATE(0);
}

void EnvLifeTest::setState(VIRTUAL_MACHINE_STATE state, const char* uuid)
{
    // ASSERT ends only this helper on failure; the calling test goes on.
    ASSERT_EQ(0, sim().SetVmState(nullptr, uuid, state));
}

void EnvLifeTest::edit(const QXL::QXLEID& id, const std::function<void(QXP::QXPVirtualMachineConfig&)>& change)
{
    QXP::QXPVirtualMachineSP machine = vm(id);
    ASSERT_TRUE(machine);
    ServerTest::editVmConfig(*machine, change);
}

QXP::QXPVirtualMachineDevicesList EnvLifeTest::devicesOf(const QXL::QXLEID& id, TVL_DEVICE_TYPE type)
{
    QXP::QXPVirtualMachineDevicesList all, ofType;
    QXP::QXPVirtualMachineSP machine = vm(id);
    QXP::QXPVirtualMachineConfigSP config;
    // The configuration is refreshed first, so changes made through edit or the simulator since
    // the last read are seen; any failing step adds a failure and yields an empty list.
    if (!machine || machine->refreshConfig() < 0 || machine->getConfig(&config) < 0 ||
        config->getDevicesList(&all) < 0) {
        ADD_FAILURE() << "devices of the VM cannot be read: " << errorText();
        return ofType;
    }
    for (const QXP::QXPVirtualMachineDeviceSP& device : all)
        if (device->type() == type)
            ofType.push_back(device);
    return ofType;
}

void EnvLifeTest::setWaitTime(QXP::QXPSDK::WaitOperation operation, int value)
{
    // The value in force is saved before the change, so TearDown can restore it.
    m_savedWaitTimes.emplace_back(operation, QXP::SDK.getWaitTime(operation));
    QXP::SDK.setWaitTime(operation, value);
}

}  // namespace EnvLifeTest
