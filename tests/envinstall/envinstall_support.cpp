/*
 * Implements the installation fixture and its helpers. SetUp prepares the base fixture, points the
 * plug-in folder at PLUGIN_DATA_DIR, empties a scratch folder that also holds the credentials
 * store, seeds kVm in the simulator and finds it through the local server into vm. TearDown drops
 * that handle and clears the plug-in folder before the base fixture's own teardown. The other
 * helpers read or change that one VM: settings go to the simulator and are then reread, edits go
 * through ServerTest::editVmConfig, and queries read a fresh configuration each time. pngSize
 * stands apart and only reads a PNG header.
 */
#include "envinstall_support.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

#include <QXL/QXLInstance.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <filesystem>
#include "../support/test_dirs.h"
#include "../support/vm_state.h"

namespace EnvInstallTest {

const char* const kVm = "{6b6b6b6b-0000-4000-8000-0000000017ab}";

void EnvInstallTest::SetUp()
{
    ::BasicLocalsTest::BasicLocalsTest::SetUp();
    QXL::QXLInstanceFolders::setPlugins(PLUGIN_DATA_DIR);
    m_scratch = ServerTest::testFolder("envinstall-scratch");
    // An empty answer means the folder was made empty; any other text is shown in the failed
    // assertion.
    const std::string made = qxptest::makeFreshFolder(m_scratch);
    ASSERT_EQ("", made);
    // The credentials store is placed in the scratch folder, so credentials written by a test stay
    // in the test's own folder.
    QXP::QXPCredentialsStore::setDefaultPath(m_scratch + "/credentials");
    ASSERT_EQ(0, vmId.fromString(kVm));
    ASSERT_EQ(0, sim().AddVm(nullptr, kVm, "guest"));
    // findVM can only succeed after AddVm has seeded the VM in the simulator.
    ASSERT_EQ(0, QXP::QXPEnvMLocal::localServer().findVM(vmId, vm)) << errorText();
}

void EnvInstallTest::TearDown()
{
    // The VM handle is dropped first, before the plug-in folder is cleared and the base fixture is
    // torn down.
    vm.reset();
    QXL::QXLInstanceFolders::setPlugins("");
    ::BasicLocalsTest::BasicLocalsTest::TearDown();
}

void EnvInstallTest::setVmSetting(const char* key, const std::string& value)
{
    // SetVmSetting changes only the simulator's store, so refreshConfig follows and brings vm up
    // to date with the new value. Inside a void helper, a failed ASSERT returns only from the
    // helper, and the caller then goes on.
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, key, value.c_str()));
    ASSERT_EQ(0, vm->refreshConfig()) << errorText();
}

void EnvInstallTest::startVm()
{
    ASSERT_EQ(0, vm->start(nullptr)) << errorText();
    ASSERT_EQ(VMS_RUNNING, qxptest::stateOf(*vm));
}

void EnvInstallTest::suspendVm()
{
    ASSERT_EQ(0, vm->suspend(nullptr)) << errorText();
    ASSERT_EQ(VMS_SUSPENDED, qxptest::stateOf(*vm));
}

void EnvInstallTest::edit(const std::function<void(QXP::QXPVirtualMachineConfig&)>& change)
{
    ServerTest::editVmConfig(*vm, change);
}

QXP::QXPVirtualMachineDeviceSP EnvInstallTest::addDevice(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type,
                                                         const std::string& sysName,
                                                         TVL_VM_DEV_EMULATION_TYPE emulation)
{
    QXP::QXPVirtualMachineDeviceSP device;
    // EXPECT is used here, not ASSERT, because the function returns a value. When creation fails
    // the empty pointer is returned, so the caller must test it before use.
    EXPECT_EQ(0, cfg.createDevice(type, &device)) << QXL::getErrorMessage();
    if (!device)
        return device;
    EXPECT_EQ(0, device->setEnabled(true));
    EXPECT_EQ(0, device->setEmulationType(emulation));
    EXPECT_EQ(0, device->setSysName(sysName));
    return device;
}

void EnvInstallTest::addBootEntry(QXP::QXPVirtualMachineConfig& cfg, TVL_DEVICE_TYPE type, int index, bool inUse)
{
    QXP::QXPVirtualMachineBootDevicesList entries;
    cfg.getBootDevicesList(&entries);
    QXP::QXPVirtualMachineBootDeviceSP entry;
    ASSERT_EQ(0, cfg.createBootDevice(&entry)) << QXL::getErrorMessage();
    ASSERT_EQ(0, entry->setType(type));
    ASSERT_EQ(0, entry->setIndex(index));
    // The sequence index is the count of entries already in the order, which puts the new entry
    // last. With two entries present it gets 2.
    ASSERT_EQ(0, entry->setSequenceIndex(static_cast<int>(entries.size())));
    ASSERT_EQ(0, entry->setInUse(inUse));
}

std::vector<std::string> EnvInstallTest::sysNames(TVL_DEVICE_TYPE type)
{
    std::vector<std::string> names;
    QXP::QXPVirtualMachineConfigSP cfg;
    QXP::QXPVirtualMachineDevicesList devices;
    EXPECT_EQ(0, vm->getConfig(&cfg)) << errorText();
    EXPECT_EQ(0, cfg->getDevicesList(&devices)) << errorText();
    for (const QXP::QXPVirtualMachineDeviceSP& device : devices) {
        std::string name;
        if (device->type() == type && device->getSysName(&name) == 0)
            names.push_back(name);
    }
    return names;
}

std::vector<std::tuple<int, TVL_DEVICE_TYPE, int, bool>> EnvInstallTest::bootOrder()
{
    std::vector<std::tuple<int, TVL_DEVICE_TYPE, int, bool>> order;
    QXP::QXPVirtualMachineConfigSP cfg;
    QXP::QXPVirtualMachineBootDevicesList entries;
    EXPECT_EQ(0, vm->getConfig(&cfg)) << errorText();
    EXPECT_EQ(0, cfg->getBootDevicesList(&entries)) << errorText();
    for (const QXP::QXPVirtualMachineBootDeviceSP& entry : entries) {
        int sequence = 0, index = 0;
        TVL_DEVICE_TYPE type = TDE_NONE;
        bool inUse = false;
        EXPECT_EQ(0, entry->getSequenceIndex(&sequence));
        EXPECT_EQ(0, entry->getType(&type));
        EXPECT_EQ(0, entry->getIndex(&index));
        EXPECT_EQ(0, entry->isInUse(&inUse));
        order.emplace_back(sequence, type, index, inUse);
    }
    // Tuples sort by sequence first, then by type, index and in-use flag. This gives the order in
    // sequence order, so two calls can be compared with ==.
    std::sort(order.begin(), order.end());
    return order;
}

std::string EnvInstallTest::homeFile(const std::string& name) const
{
    QXP::QXPVirtualMachineConfigSP config;
    std::string home;
    EXPECT_EQ(0, vm->getConfig(&config)) << QXL::getErrorMessage();
    if (config) {
        EXPECT_EQ(0, config->getHomeDir(&home)) << QXL::getErrorMessage();
    }
    // The name is appended with no separator, so the home text is taken to end with one. When
    // getConfig fails, only the name is returned.
    return home + name;
}

std::string EnvInstallTest::stockPicture(const char* name)
{
    return std::string(PLUGIN_DATA_DIR) + "/QXPBasicFunctionality/" + name;
}

std::string EnvInstallTest::readFile(const std::string& path)
{
    std::string content;
    // The result of file2str is not checked: an unreadable file gives "".
    QXL::file2str(path, content);
    return content;
}

bool pngSize(const std::string& bytes, unsigned& width, unsigned& height)
{
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes is the shortest header read here: the 8-byte signature, a 4-byte chunk length, the
    // 4-byte "IHDR" type, then 4 bytes of width and 4 of height.
    if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return false;
    // Reads four bytes as a big-endian number: the bytes 00 00 04 00 give 1024.
    auto word = [&](size_t at) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    width = word(16);
    height = word(20);
    return true;
}

}  // namespace EnvInstallTest
