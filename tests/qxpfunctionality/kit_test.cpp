#include <QXPFunctionality/QXPLibFunctionality.h>
#include <QXPFunctionality/QXPProcessMonitor.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace QXP;

namespace {

class MonitorLocal : public QXL::QXLRequestModificatorLocal<QXPProcessMonitor>, public QXPProcessMonitor {
public:
    explicit MonitorLocal(QXL::QXLAccessProviderSP access) : QXL::QXLRequestModificatorLocal<QXPProcessMonitor>(access) {}
    int start(const QXL::QXLEID&, int, const std::string, int, bool) override { return -1; }
    int get(QXL::QXLProcessList*, const QXL::QXLEID&, const std::string, int, bool) override { return 7; }
};

TEST(Kit, IsOneObjectForEveryLibraryOfTheProcess) {
    void* module = ::dlopen(QXPF_KIT_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << ::dlerror();
    auto probe = reinterpret_cast<void* (*)()>(::dlsym(module, "qxpfKitProbe"));
    ASSERT_NE(nullptr, probe);
    EXPECT_EQ(static_cast<void*>(QXPLibFunctionality::kit()), probe());
    EXPECT_EQ(QXPLibFunctionality::kit(), QXPLibFunctionality::kit());

    // The device kinds registered by this library are the ones the module finds.
    auto factoryProbe = reinterpret_cast<const void* (*)()>(::dlsym(module, "qxpfHardDiskFactoryProbe"));
    ASSERT_NE(nullptr, factoryProbe);
    const void* here = QXL::QXLDerivedParserFactory<QXPVMDevice, QXPVMDevice>::findByName(
        QXL::QXLDefaultMap::typeKey(QXPTypesNamespace, "vm_hard_diskType"));
    EXPECT_NE(nullptr, here);
    EXPECT_EQ(here, factoryProbe());
}

TEST(Kit, EachInterfaceHasItsOwnMultiplexer) {
    QXPLibFunctionality* kit = QXPLibFunctionality::kit();
    const void* all[] = {kit->getQXPEnvMMultiplexer(),    kit->getQXPComputerMMultiplexer(),
                         kit->getQXPProcessMonitorMultiplexer(), kit->getQXPNetworkMMultiplexer(),
                         kit->getQXPDevMMultiplexer(),     kit->getQXPSampleMMultiplexer()};
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = i + 1; j < 6; ++j) EXPECT_NE(all[i], all[j]);
}

TEST(Kit, AFactoryRegisteredUnderTalvaneMakesTheFunctional) {
    auto* mux = QXPLibFunctionality::kit()->getQXPProcessMonitorMultiplexer();
    typedef QXL::QXLFunctionalFactoryLocalImpl<boost::shared_ptr<QXPProcessMonitor>, MonitorLocal> Factory;
    ASSERT_EQ(0, mux->registerLocalFactory(boost::shared_ptr<Factory>(new Factory), "talvane"));
    boost::shared_ptr<QXPProcessMonitor> monitor = mux->createLocal("talvane", QXL::QXLAccessProviderSP());
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor.get(), monitor->sync(QXL::QXLRequestHandlerSP(), "list")->getThis());
    EXPECT_EQ(7, monitor->get(nullptr, QXL::QXLEID(), "", 0, false));
    mux->unregisterLocalFactory("talvane");
    EXPECT_FALSE(mux->createLocal("talvane", QXL::QXLAccessProviderSP()));
}

}  // namespace
