/*
 * Seeds VMs straight into the simulator by their braced ids, then finds them again through the
 * test's own server session by the id parsed from the same text. Configuration changes go through
 * vm() and then ServerTest::editVmConfig, so addAdapter and breakConversion need the VM seeded
 * first. Each helper reports failure as a gtest check rather than by its return value.
 */
#include "envcore_support.h"

#include "QXPServer.h"
#include "QXPVirtualMachineDevice.h"

namespace EnvCoreTest {

const char* const kVms[5] = {
    "{5a5a5a5a-0000-4000-8000-000000000001}", "{5a5a5a5a-0000-4000-8000-000000000002}",
    "{5a5a5a5a-0000-4000-8000-000000000003}", "{5a5a5a5a-0000-4000-8000-000000000004}",
    "{5a5a5a5a-0000-4000-8000-000000000005}",
};

QXL::QXLEID eid(const char* braced)
{
    QXL::QXLEID id;
    // An expectation, not an assertion: a bad text marks the test failed but the id is still
    // returned, with the text streamed into the message.
    EXPECT_EQ(0, id.fromString(braced)) << braced;
    return id;
}

QXL::QXLEID EnvCoreTest::addVm(const char* uuid, const char* name)
{
    EXPECT_EQ(0, sim().AddVm(nullptr, uuid, name)) << uuid;
    return eid(uuid);
}

QXL::QXLEID EnvCoreTest::addTemplate(const char* uuid, const char* name)
{
    const QXL::QXLEID id = addVm(uuid, name);
    EXPECT_EQ(0, sim().SetVmSetting(nullptr, uuid, "template", "1"));
    return id;
}

QXP::QXPVirtualMachineSP EnvCoreTest::vm(const QXL::QXLEID& id)
{
    QXP::QXPVirtualMachineSP found;
    // A negative answer from findVM falls back to findTemplate, so one helper serves VMs and
    // templates alike.
    if (m_server->findVM(id, found) < 0) {
        EXPECT_EQ(0, m_server->findTemplate(id, found)) << errorText();
    }
    EXPECT_TRUE(found);
    return found;
}

std::string EnvCoreTest::bundle(const char* uuid)
{
    char buffer[4096];
    uint32_t length = sizeof buffer;
    // length goes in as the buffer's capacity; the result is then read as a NUL-terminated string.
    EXPECT_EQ(0, sim().GetVmHome(nullptr, uuid, buffer, &length));
    return buffer;
}

void EnvCoreTest::startVm(const QXL::QXLEID& id)
{
    QXP::QXPVirtualMachineSP machine = vm(id);
    ASSERT_TRUE(machine);
    ASSERT_EQ(0, machine->start(nullptr)) << errorText();
}

void EnvCoreTest::edit(const QXL::QXLEID& id, const std::function<void(QXP::QXPVirtualMachineConfig&)>& change)
{
    QXP::QXPVirtualMachineSP machine = vm(id);
    ASSERT_TRUE(machine);
    ServerTest::editVmConfig(*machine, change);
}

void EnvCoreTest::addAdapter(const QXL::QXLEID& id, const std::vector<std::string>& addresses)
{
    edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
        QXP::QXPVirtualMachineDeviceSP adapter;
        ASSERT_EQ(0, config.createDevice(TDE_GENERIC_NETWORK_ADAPTER, &adapter)) << errorText();
        std::vector<QXL::QXLIPAddress> list;
        for (const std::string& text : addresses) {
            const size_t slash = text.find('/');
            list.emplace_back(text.substr(0, slash), slash == std::string::npos ? "" : text.substr(slash + 1));
        }
        ASSERT_EQ(0, adapter->setNetAddresses(list)) << errorText();
    });
}

void EnvCoreTest::breakConversion(const QXL::QXLEID& id)
{
    edit(id, [this](QXP::QXPVirtualMachineConfig& config) {
        // A "qoses" entry naming only cpu has no hard limit, which makes later conversion fail
        // with the QoS hard-limit text.
        ASSERT_EQ(0, config.setCustomProperty("qoses", "id0", "cpu")) << errorText();
    });
}

}  // namespace EnvCoreTest
