// Counts and lengths the SDK reports are bounds the product never trusts
// beyond its caps: a getter that claims far more than the list holds (the
// simulator then answers every index) is read up to the cap and no further,
// and a description length beyond the text cap is not allocated.
#include "QXPSDK.h"
#include "QXPVirtualMachineDevice.h"
#include "vms_support.h"

#include <functional>

namespace VmTest {
namespace {

using QXP::QXPSDK;

// Far beyond every cap, and still a positive int for readers that convert.
const uint32_t kClaimed = 0x7FFFFFFFu;

class CapsTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
    }
    uint64_t calls(const char* function) { return sim().GetCallCount(function); }
    QXP::QXPVirtualMachineSP m_vm;
};

TEST_F(CapsTest, ListsAreReadUpToTheCapWhateverCountTheSdkClaims) {
    edit(m_vm, [](QXP::QXPVirtualMachineConfig& cfg) {
        QXP::QXPVirtualMachineDeviceSP net;
        ASSERT_EQ(0, cfg.createDevice(TDE_GENERIC_NETWORK_ADAPTER, &net));
        ASSERT_EQ(0, net->setDnsServers(std::vector<std::string>{"10.0.0.53"}));
        QXP::QXPVirtualMachineBootDeviceSP boot;
        ASSERT_EQ(0, cfg.createBootDevice(&boot));
        ASSERT_EQ(0, boot->setType(TDE_OPTICAL_DISK));
    });
    ASSERT_EQ(0, m_vm->start(nullptr)) << errorText();
    ASSERT_EQ(0, m_vm->installTools()) << errorText();
    ASSERT_EQ(0, sim().AddGuestUser(nullptr, kVmA, "alice", "pw"));

    const struct {
        const char* what;
        const char* countGetter;
        const char* itemGetter;
        uint64_t callsPerItem;  // text items are read in two steps
        std::function<size_t()> read;  // the number of items the product kept
    } cases[] = {
        {"device texts", "TvlStrList_GetItemsCount", "TvlStrList_GetItem", 2,
         [&] {
             QXP::QXPVirtualMachineDevicesList devices;
             EXPECT_EQ(0, config(m_vm)->getDevicesList(&devices)) << errorText();
             EXPECT_EQ(1u, devices.size());
             QXL::QXLOptionalProperty<std::vector<std::string>> servers;
             EXPECT_EQ(0, devices.at(0)->getDnsServers(&servers)) << errorText();
             return servers.get().size();
         }},
        {"boot devices", "TvlVmCfg_GetBootDevCount", "TvlVmCfg_GetBootDev", 1,
         [&] {
             QXP::QXPVirtualMachineBootDevicesList entries;
             EXPECT_EQ(0, config(m_vm)->getBootDevicesList(&entries)) << errorText();
             return entries.size();
         }},
        {"guest network adapters", "TvlSrvCfg_GetNetAdaptersCount", "TvlSrvCfg_GetNetAdapter", 1,
         [&] {
             QXP::QXPServerNetworkDeviceList adapters;
             EXPECT_EQ(0, m_vm->getNetDevices(adapters)) << errorText();
             return adapters.size();
         }},
        {"VMs of a list", "TvlResult_GetParamsCount", "TvlResult_GetParamByIndex", 1,
         [&] {
             QXP::QXPVirtualMachinesList vms;
             EXPECT_EQ(0, m_server->getVMObjects(vms, QXL::QXLEnvIDList())) << errorText();
             return vms.size();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t honest = c.read();
        EXPECT_GE(honest, 1u);
        EXPECT_LT(honest, QXPSDK::MAX_SDK_LIST_ITEMS);

        ASSERT_EQ(0, sim().SetFalseCount(c.countGetter, kClaimed, 1, TVLSIM_ALWAYS));
        const uint64_t items = calls(c.itemGetter);
        EXPECT_EQ(QXPSDK::MAX_SDK_LIST_ITEMS, c.read());
        EXPECT_EQ(c.callsPerItem * QXPSDK::MAX_SDK_LIST_ITEMS, calls(c.itemGetter) - items);
        ASSERT_EQ(0, sim().SetFalseCount(c.countGetter, 0, 1, 0));
        EXPECT_EQ(honest, c.read()) << "the true count again";
    }
}

TEST_F(CapsTest, AResultDescriptionLongerThanTheTextCapIsNotRead) {
    const std::string honest = QXP::tvlResultToString(TVL_ERR_FAILURE, true);
    ASSERT_FALSE(honest.empty());
    const struct {
        uint32_t claimed;
        std::string expected;
    } cases[] = {
        {QXPSDK::MAX_SDK_TEXT_LENGTH, honest},  // allocated; the text is read as long as it is
        {QXPSDK::MAX_SDK_TEXT_LENGTH + 1, ""},
        {0xFFFFFFFFu, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        ASSERT_EQ(0, sim().SetFalseCount("TvlApi_GetResultDescription", c.claimed, 1, 1));
        const uint64_t reads = calls("TvlApi_GetResultDescription");
        EXPECT_EQ(c.expected, QXP::tvlResultToString(TVL_ERR_FAILURE, true));
        EXPECT_EQ(c.expected.empty() ? 1u : 2u, calls("TvlApi_GetResultDescription") - reads)
            << "a refused length is not read";
    }
}

}  // namespace
}  // namespace VmTest
