#include "envwrite_support.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

#include <filesystem>
#include "../support/test_dirs.h"

namespace EnvWriteTest {

const char* const kVm = "{22222222-0000-0000-0000-00000000000a}";

QXP::QXPEnvConfig withDevices(const QXP::QXPVMDeviceList& list)
{
    QXP::QXPEnvConfig env;
    EXPECT_EQ(0, env.setDevices(QXL::QXLOptionalProperty<QXP::QXPVMDeviceList>(list)));
    return env;
}

void Recorder::onProgress(const QXL::QXLRequestProgressData& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!data.text.empty())
        m_texts.push_back(data.text);
    else
        m_percentages.push_back(data.percentage);
}

std::vector<std::string> Recorder::texts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
}

std::vector<int> Recorder::percentages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_percentages;
}

void EnvWriteTest::SetUp()
{
    BasicLocalsTest::SetUp();
    m_scratch = ServerTest::testFolder("envwrite-scratch");
    const std::string made = qxptest::makeFreshFolder(m_scratch);
    ASSERT_EQ("", made);
    QXP::QXPCredentialsStore::setDefaultPath(m_scratch + "/credentials");
    m_recorder.reset(new Recorder);
    m_vm = seedVm(kVm, "vm-w");
}

void EnvWriteTest::TearDown()
{
    m_vm.reset();
    // The process-wide session (host device names) lets go of its handle while
    // the SDK is still started.
    QXP::QXPEnvMLocal::releaseLocalServer();
    QXP::QXPCredentialsStore::setDefaultPath("");
    BasicLocalsTest::TearDown();
}

QXP::QXPVirtualMachineSP EnvWriteTest::seedVm(const char* uuid, const char* name)
{
    EXPECT_EQ(0, sim().AddVm(nullptr, uuid, name));
    QXL::QXLEID id;
    EXPECT_EQ(0, id.fromString(uuid));
    QXP::QXPVirtualMachineSP vm;
    EXPECT_EQ(0, m_server->findVM(id, vm)) << errorText();
    return vm;
}

int EnvWriteTest::write(const QXP::QXPEnvConfig& env, int filter) { return write(m_vm, env, filter); }

int EnvWriteTest::write(const QXP::QXPVirtualMachineSP& vm, const QXP::QXPEnvConfig& env, int filter)
{
    QXP::QXPEnvMLocal envm;
    envm.sync(m_recorder, "");
    return envm.setConfigAndCommit(vm, env, filter);
}

QXP::QXPVirtualMachineConfigSP EnvWriteTest::stored(const QXP::QXPVirtualMachineSP& vm) const
{
    QXP::QXPVirtualMachineConfigSP config;
    EXPECT_EQ(0, vm->getConfig(&config)) << errorText();
    return config;
}

std::string EnvWriteTest::setting(const char* key) const
{
    char buffer[4096] = {0};
    uint32_t length = sizeof buffer;
    if (sim().GetVmSetting(nullptr, kVm, key, buffer, &length) != 0)
        return std::string();
    return buffer;
}

void EnvWriteTest::edit(const std::function<void(QXP::QXPVirtualMachineConfig&)>& change)
{
    ServerTest::editVmConfig(*m_vm, change);
}

QXP::QXPVirtualMachineDevicesList EnvWriteTest::devices() const
{
    QXP::QXPVirtualMachineDevicesList list;
    EXPECT_EQ(0, stored()->getDevicesList(&list)) << errorText();
    return list;
}

std::string EnvWriteTest::home() const
{
    std::string dir;
    EXPECT_EQ(0, stored()->getHomeDir(&dir)) << errorText();
    return dir;
}

}  // namespace EnvWriteTest
