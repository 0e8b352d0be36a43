/*
 * Support for the environment-read fixture: a per-process plug-in folder that is emptied and
 * registered with the framework once, a filled vocabulary copied into it and completed by an
 * external tool, a fresh credentials file for each test, and thin wrappers that turn simulator and
 * configuration calls into gtest checks. Every helper goes through pluginFolder(), so whichever
 * runs first creates and registers the folder before anything is written there.
 */
#include "envread_support.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

#include <QXL/QXLInstance.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include "../support/test_dirs.h"

namespace EnvReadTest {

namespace fs = std::filesystem;

std::string pluginFolder() {
    static std::once_flag once;
    static std::string folder;
    // call_once makes the first caller, from any thread, wipe, recreate and register the folder;
    // later calls only return the cached path, so files installed afterwards are kept.
    std::call_once(once, [] {
        folder = (qxptest::programStateFolder() / "plugins").string();
        std::error_code ec;
        // The error_code overload keeps a missing folder from throwing on a first run.
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        QXL::QXLInstanceFolders::setPlugins(folder);
    });
    return folder;
}

void installFilledVocabulary() {
    const fs::path dir = fs::path(pluginFolder()) / "QXPBasicFunctionality";
    fs::create_directories(dir);
    const fs::path voc = dir / "QXPBasicFunctionality.voc";
    fs::copy_file(QXP_BASE_VOCABULARY, voc, fs::copy_options::overwrite_existing);
    const fs::path state = fs::path(pluginFolder()) / "tool-state";
    // Both paths are single-quoted for the shell; a non-zero exit status fails the test.
    const std::string command = std::string("'") + QXP_GUESTS_VOC_TOOL + "' '" + state.string() + "' '" +
                                voc.string() + "'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

void EnvReadTest::SetUp() {
    VmTest::VmModelTest::SetUp();
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    m_credentials = (fs::path(pluginFolder()) / "credentials" /
                     (std::string(test->test_suite_name()) + "." + test->name()))
                        .string();
    std::error_code ec;
    fs::remove(m_credentials, ec);
    QXP::QXPCredentialsStore::setDefaultPath(m_credentials);
}

void EnvReadTest::setRunState(const char* uuid, VIRTUAL_MACHINE_STATE state, TVL_VM_TOOLS_STATE tools) {
    typedef decltype(&::TvlSim_SetVmRunState) SetRunState;
    // Resolved once per process: RTLD_NOLOAD only finds the simulator library if it is already
    // loaded, and dlclose drops the reference that dlopen added. If it is not loaded, the cached
    // null makes every call fail the assertion below.
    static SetRunState set = [] {
        void* lib = ::dlopen(tvlsim::defaultLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        SetRunState fn = lib ? reinterpret_cast<SetRunState>(::dlsym(lib, "TvlSim_SetVmRunState")) : nullptr;
        if (lib)
            ::dlclose(lib);
        return fn;
    }();
    ASSERT_NE(nullptr, set);
    ASSERT_EQ(0, set(nullptr, uuid, state, tools));
}

void EnvReadTest::setting(const std::string& key, const std::string& value) {
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVmA, key.c_str(), value.c_str())) << key;
}

QXP::QXPVMDeviceList EnvReadTest::readDevices(const QXP::QXPVirtualMachineSP& vm, QXP::QXPEnvConfig& config) {
    // A failed read is recorded, but the devices config holds are still returned.
    EXPECT_EQ(0, read(vm, config)) << errorText();
    QXL::QXLOptionalProperty<QXP::QXPVMDeviceList> devices;
    EXPECT_EQ(0, config.getDevices(devices));
    return devices.get();
}

QXP::QXPVirtualMachineDeviceSP EnvReadTest::addDevice(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type) {
    QXP::QXPVirtualMachineDeviceSP device;
    EXPECT_EQ(0, cfg.createDevice(type, &device)) << QXL::getErrorMessage();
    return device;
}

void EnvReadTest::addBootEntry(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type, int index, bool inUse) {
    QXP::QXPVirtualMachineBootDeviceSP entry;
    ASSERT_EQ(0, cfg.createBootDevice(&entry)) << QXL::getErrorMessage();
    ASSERT_EQ(0, entry->setType(type));
    ASSERT_EQ(0, entry->setIndex(index));
    ASSERT_EQ(0, entry->setInUse(inUse));
}

}  // namespace EnvReadTest
