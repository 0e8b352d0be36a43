#include <QXPFunctionality/QXPIPAutoAllocation.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using namespace QXP;

namespace {

boost::shared_ptr<QXPVMNetworkDevice> adapter(const std::string& mac, std::vector<QXL::QXLIPAddress> addresses) {
    auto net = boost::make_shared<QXPVMNetworkDevice>();
    net->macAddress.set(mac);
    if (!addresses.empty()) net->addresses.set(addresses);
    return net;
}

QXPEnvConfig configWith(const QXPVMDeviceList& list) {
    QXPEnvConfig config;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    devices.set(list);
    config.setDevices(devices);
    return config;
}

TEST(IPBuilder, YieldsTheNetworkAdaptersOfTheListInOrder) {
    QXPEnvConfig none;
    IPAutoAllocation::Builder empty(none);
    EXPECT_TRUE(empty.readable());
    EXPECT_TRUE(empty.beginCast() == empty.endCast());
    EXPECT_TRUE(empty.begin() == empty.end());

    // Other kinds cast to null and are skipped (a configuration's list never
    // holds an empty entry: setDevices refuses one).
    IPAutoAllocation::Builder builder(configWith(
        {boost::make_shared<QXPVMHardDiskDevice>(), adapter("A", {}), boost::make_shared<QXPVMSoundDevice>(),
         adapter("B", {})}));
    std::vector<std::string> macs;
    for (auto it = builder.begin(); it != builder.end(); ++it) macs.push_back((*it)->macAddress.get());
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), macs);
    int casts = 0, nulls = 0;
    for (auto it = builder.beginCast(); it != builder.endCast(); ++it, ++casts) nulls += *it == nullptr;
    EXPECT_EQ(4, casts);
    EXPECT_EQ(2, nulls);
    EXPECT_FALSE(IPAutoAllocation::Builder::select(nullptr));
    EXPECT_EQ(&builder, &builder.result());
}

TEST(IPBuilder, TheDirectorFillsMarkedAddressesAndTheResultGoesBackIntoTheConfiguration) {
    const std::string mark = QXL::IPAutoAllocation::Utility::mark();
    QXL::QXLIPPool& pool = QXL::QXLIPPool::instance();
    pool.clear();
    pool.add("192.168.5.10", "255.255.255.0");
    pool.add("192.168.5.11", "255.255.255.0");

    QXPEnvConfig config = configWith({adapter("A", {QXL::QXLIPAddress(mark, ""), QXL::QXLIPAddress("10.0.0.9", "255.0.0.0")}),
                                      boost::make_shared<QXPVMHardDiskDevice>(), adapter("B", {QXL::QXLIPAddress(mark, "")}),
                                      adapter("C", {})});
    IPAutoAllocation::Builder builder(config);
    QXL::IPAutoAllocation::Director<IPAutoAllocation::Builder> director((QXL::QXLAccessProviderSP()));
    ASSERT_EQ(0, director.assign(builder));
    ASSERT_EQ(0, config.setDevices(builder.result()));

    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    ASSERT_EQ(0, config.getDevices(devices));
    auto& a = dynamic_cast<QXPVMNetworkDevice&>(*devices.get()[0]);
    auto& b = dynamic_cast<QXPVMNetworkDevice&>(*devices.get()[2]);
    auto& c = dynamic_cast<QXPVMNetworkDevice&>(*devices.get()[3]);
    ASSERT_EQ(2u, a.addresses.get().size());
    EXPECT_NE(mark, a.addresses.get()[0].address);
    EXPECT_EQ("255.255.255.0", a.addresses.get()[0].mask);
    EXPECT_EQ("10.0.0.9", a.addresses.get()[1].address);
    EXPECT_NE(mark, b.addresses.get()[0].address);
    EXPECT_NE(a.addresses.get()[0].address, b.addresses.get()[0].address);
    EXPECT_FALSE(c.addresses.isSpecified());
    EXPECT_EQ(0u, pool.freeCount());
    pool.clear();
}

TEST(IPBuilder, AnUnreadableListIsToldAndGivesNoAdapters) {
    QXPEnvConfig config;
    config.initMsg();
    QXL::QXLMessageIterator it(config.getMsg());
    it.addChild(static_cast<int>(QXPEnvConfig::ID_DEVICES));
    it.addChild(static_cast<int>(QXPEnvConfig::ID_DEVICE));
    it.setTypeName(QXPTypesNamespace, "vm_unknownType");
    IPAutoAllocation::Builder builder(config);
    EXPECT_FALSE(builder.readable());
    EXPECT_TRUE(builder.begin() == builder.end());
}

}  // namespace
