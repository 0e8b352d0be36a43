// Changing environments: marked addresses from the IP pool, set with and
// without the server's lock and in reboot mode, templates, reinstall, device
// replacement and device defaults.
#include "envlife_support.h"

#include "QXPVirtualMachineDevice.h"
#include "QXPVmLock.h"

#include <QXL/IPAutoAllocation.h>

namespace {

using namespace EnvLifeTest;
using QXP::QXPEnvConfig;
using QXP::QXPVMDeviceList;
using QXP::QXPVMDeviceSP;

boost::shared_ptr<QXP::QXPVMNetworkDevice> adapter(const std::vector<QXL::QXLIPAddress>& addresses)
{
    boost::shared_ptr<QXP::QXPVMNetworkDevice> device(new QXP::QXPVMNetworkDevice());
    device->addresses = addresses;
    return device;
}

const std::string& mark() { return QXL::IPAutoAllocation::Utility::mark(); }

class ChangeTest : public EnvLifeTest::EnvLifeTest {
protected:
    void TearDown() override
    {
        QXL::QXLIPPool::instance().clear();
        EnvLifeTest::EnvLifeTest::TearDown();
    }

    std::vector<QXL::QXLIPAddress> addressesOf(const QXPEnvConfig& config, size_t device)
    {
        QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
        EXPECT_EQ(0, config.getDevices(devices));
        if (!devices.isSpecified() || devices.get().size() <= device)
            return {};
        auto* net = dynamic_cast<QXP::QXPVMNetworkDevice*>(devices.get()[device].get());
        return net && net->addresses.isSpecified() ? net->addresses.get() : std::vector<QXL::QXLIPAddress>();
    }
};

TEST_F(ChangeTest, MarkedAddressesAreFilledFromThePoolFirstMarkLastAllocation)
{
    QXL::QXLIPPool& pool = QXL::QXLIPPool::instance();
    ASSERT_EQ(0, pool.add("10.1.0.1", "255.255.0.0"));
    ASSERT_EQ(0, pool.add("10.1.0.2", "255.255.0.0"));
    ASSERT_EQ(0, pool.add("10.1.0.3", "255.255.0.0"));

    boost::shared_ptr<QXPEnvConfig> config(new QXPEnvConfig());
    QXPVMDeviceList devices{adapter({{mark(), ""}, {"192.168.5.5", "255.255.255.0"}, {mark(), ""}}),
                            QXPVMDeviceSP(new QXP::QXPVMHardDiskDevice()), adapter({{"172.16.0.9", "255.240.0.0"}})};
    ASSERT_EQ(0, config->setDevices(devices));

    EXPECT_EQ(0, manager.autoIPAllocate(config, QXL::QXLEID()));
    EXPECT_EQ((std::vector<QXL::QXLIPAddress>{
                  {"10.1.0.2", "255.255.0.0"}, {"192.168.5.5", "255.255.255.0"}, {"10.1.0.1", "255.255.0.0"}}),
              addressesOf(*config, 0));
    EXPECT_EQ((std::vector<QXL::QXLIPAddress>{{"172.16.0.9", "255.240.0.0"}}), addressesOf(*config, 2));
    EXPECT_EQ(1u, pool.freeCount()) << "only the two marks took addresses";
}

TEST_F(ChangeTest, AConfigurationWithoutMarksIsLeftAsItIs)
{
    ASSERT_EQ(0, QXL::QXLIPPool::instance().add("10.1.0.1", "255.255.0.0"));
    boost::shared_ptr<QXPEnvConfig> config(new QXPEnvConfig());
    ASSERT_EQ(0, config->setDevices(QXPVMDeviceList{adapter({{"auto ", ""}, {"AUTO", ""}})}));
    const QXPEnvConfig before(*config);
    EXPECT_EQ(0, manager.autoIPAllocate(config, QXL::QXLEID()));
    EXPECT_EQ(0, config->compare(before));
    EXPECT_EQ(1u, QXL::QXLIPPool::instance().freeCount());

    boost::shared_ptr<QXPEnvConfig> empty(new QXPEnvConfig());
    EXPECT_EQ(0, manager.autoIPAllocate(empty, QXL::QXLEID()));
    QXL::QXLOptionalProperty<QXPVMDeviceList> none;
    EXPECT_EQ(0, empty->getDevices(none));
    EXPECT_FALSE(none.isSpecified()) << "no device list is made up";
}

TEST_F(ChangeTest, AnEmptyPoolFailsTheAllocationAndSetAnswers7)
{
    const QXL::QXLEID id = addVm();
    QXPEnvConfig config;
    ASSERT_EQ(0, config.setDevices(QXPVMDeviceList{adapter({{mark(), ""}})}));
    boost::shared_ptr<QXPEnvConfig> shared(new QXPEnvConfig(config));
    EXPECT_LT(manager.autoIPAllocate(shared, QXL::QXLEID()), 0);
    EXPECT_EQ(mark(), addressesOf(*shared, 0).at(0).address);

    const uint64_t edits = calls("TvlVm_BeginEdit");
    EXPECT_EQ(-7, manager.set(id, config, nullptr, {}, false, nullptr));
    EXPECT_EQ(edits, calls("TvlVm_BeginEdit")) << "nothing written";
}

TEST_F(ChangeTest, SetIsRefusedWhileAnotherClientHoldsTheVmsLock)
{
    const QXL::QXLEID id = addVm();
    QXP::QXPVirtualMachineSP other;
    ASSERT_GE(m_server->findVM(id, other), 0);  // another session of the server
    QXP::QXPVmLock held(other);
    ASSERT_EQ(0, held.lock()) << errorText();

    QXPEnvConfig config;
    ASSERT_EQ(0, config.setMemorySize(2048));
    const uint64_t edits = calls("TvlVm_BeginEdit");
    EXPECT_EQ(-6, manager.set(id, config, nullptr, {}, false, nullptr));
    EXPECT_NE(std::string::npos, errorText().find("locked")) << errorText();
    EXPECT_EQ(edits, calls("TvlVm_BeginEdit"));
}

TEST_F(ChangeTest, UnknownVmsAnswer8)
{
    addVm();
    QXPEnvConfig config;
    EXPECT_EQ(-8, manager.set(eid(kOtherVm), config, nullptr, {}, false, "reboot"));
    EXPECT_EQ(-8, manager.setWithLock(false, eid(kOtherVm), config, nullptr, {}, false, nullptr));
    EXPECT_EQ(-8, manager.setTemplate(eid(kVm), config, nullptr)) << "a VM is no template";
    EXPECT_EQ(-8, manager.reinstall(eid(kOtherVm)));
    EXPECT_EQ(-8, manager.updateDevice(eid(kOtherVm), "x", QXPVMDeviceSP(new QXP::QXPVMHardDiskDevice())));
}

}  // namespace
