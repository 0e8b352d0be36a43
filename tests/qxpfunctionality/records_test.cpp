#include <QXPFunctionality/QXPComputerM.h>
#include <QXPFunctionality/QXPEnvM.h>
#include <QXPFunctionality/QXPLibFunctionality.h>
#include <QXPFunctionality/QXPShareConnection.h>
#include <QXPFunctionality/QXPUnattended.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>

#include "message_fixture.h"

#include <gtest/gtest.h>

using namespace QXP;

namespace {

// Writes the record at element 1891 through its base's derived writer, goes
// through the text form and reads it back through the base's derived reader.
template <class Base, class Record>
boost::shared_ptr<Base> throughMessage(const Record& record, std::string* typeName) {
    MessageGuard out(newMessage());
    QXL::QXLMessageIterator w(out.get());
    EXPECT_EQ(0, w.putObject(static_cast<const Base*>(&record), QXL::QXLWriterDerived<Base>(), 1891));
    MessageGuard in(newMessage());
    EXPECT_EQ(0, in->load(out->toString(), 0));
    QXL::QXLMessageIterator r(in.get());
    EXPECT_EQ(0, r.enterChild(1891));
    *typeName = r.getTypeName();
    boost::shared_ptr<Base> read;
    EXPECT_EQ(0, QXL::QXLReaderDerived<Base>(false)(r, read));
    return read;
}

TEST(VtRecords, InformationTravelsAsVtInfoType) {
    QXPVtInfo info;
    info.productVersion = "7.0.1";
    info.sdkVersion = 0x070001;
    info.hardwareVirtualization.set("Intel VT-x");
    std::string type;
    auto read = boost::dynamic_pointer_cast<QXPVtInfo>(throughMessage<QXL::QXLVtInfo>(info, &type));
    ASSERT_TRUE(read);
    EXPECT_NE(std::string::npos, type.find("vt_infoType"));
    EXPECT_EQ("7.0.1", read->productVersion);
    EXPECT_EQ(0x070001, read->sdkVersion);
    EXPECT_EQ("Intel VT-x", read->hardwareVirtualization.get());
    EXPECT_FALSE(read->vtdSupported.isSpecified());
}

TEST(VtRecords, SettingsTravelAsVtSettingsTypeWithTheirRows) {
    QXPVtSettings settings;
    EXPECT_FALSE(settings.defaultVMFolder.isSpecified());
    EXPECT_FALSE(settings.guestOSMemoryRequirements.isSpecified());
    settings.defaultVMFolder.set("/var/vms");
    settings.reservedMemorySize.set(512);
    settings.canChangeServerSettings.set(false);
    QXPGuestOSMemoryRequirements row;
    row.osType = "Linux";
    row.osName = "Debian";
    row.optimalMemorySize = 2048;
    row.minRecommendedMemorySize = 512;
    row.maxRecommendedMemorySize = 8192;
    row.defaultVideoMemorySize = 32;
    QXPGuestOSMemoryRequirements second = row;
    second.osName = "Fedora";
    settings.guestOSMemoryRequirements.set({row, second});
    settings.offlineServices.set({});
    std::string type;
    auto read = boost::dynamic_pointer_cast<QXPVtSettings>(throughMessage<QXL::QXLVtSettings>(settings, &type));
    ASSERT_TRUE(read);
    EXPECT_NE(std::string::npos, type.find("vt_settingsType"));
    EXPECT_EQ("/var/vms", read->defaultVMFolder.get());
    EXPECT_EQ(512, read->reservedMemorySize.get());
    EXPECT_TRUE(read->canChangeServerSettings.isSpecified());
    EXPECT_FALSE(read->canChangeServerSettings.get());
    EXPECT_FALSE(read->commandPort.isSpecified());
    EXPECT_EQ(settings.guestOSMemoryRequirements.get(), read->guestOSMemoryRequirements.get());
    EXPECT_TRUE(read->offlineServices.isSpecified());
    EXPECT_TRUE(read->offlineServices.get().empty());
}

TEST(VtRecords, ABadFieldLeavesTheTargetAsItWas) {
    MessageGuard m(newMessage());
    QXL::QXLMessageIterator it(m.get());
    it.addChild(std::string("reserved_memory_size"));
    it.putValue(std::string("lots"), 0);
    it.leaveChild();
    QXPVtSettings target;
    target.commandPort.set(64000);
    EXPECT_EQ(-1, QXPVtSettings::Reader()(it, target));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("reserved_memory_size"));
    EXPECT_EQ(64000, target.commandPort.get());
    EXPECT_FALSE(target.reservedMemorySize.isSpecified());
}

TEST(Records, FreshRecordsAreEmpty) {
    Unattended::Windows windows;
    EXPECT_EQ("", windows.userName + windows.organization + windows.productKey);
    Unattended::Linux linux;
    EXPECT_EQ("", linux.userName + linux.fullUserName + linux.password);
    QXPShareParams none;
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(QXPShareParams("\\\\srv\\share", "", "").isEmpty());
}

// An environment manager of the plug-in set, as a local library builds one.
class EnvMLocal : public QXL::QXLEnvMLocal, public virtual QXPEnvM {
public:
    explicit EnvMLocal(QXL::QXLAccessProviderSP access) : QXL::QXLEnvMLocal(access) {}
#define QXP_NOT_HERE(...) \
    { return -3; }
    int create(QXL::QXLEnvSP*, const QXL::QXLEnvConfig&, const std::set<std::string>&, bool,
               const QXL::QXLEID&) override QXP_NOT_HERE()
    int repair(const QXL::QXLEID&) override QXP_NOT_HERE()
    int stop_repair(const QXL::QXLEID&) override QXP_NOT_HERE()
    int start(const QXL::QXLEID&) override QXP_NOT_HERE()
    int stop(const QXL::QXLEID&, bool) override QXP_NOT_HERE()
    int restart(const QXL::QXLEID&) override QXP_NOT_HERE()
    int destroy(const QXL::QXLEID&) override QXP_NOT_HERE()
    int suspend(const QXL::QXLEID&) override QXP_NOT_HERE()
    int pause(const QXL::QXLEID&) override QXP_NOT_HERE()
    int resume(const QXL::QXLEID&) override QXP_NOT_HERE()
    int getInfo(const QXL::QXLEnvIDList&, QXL::QXLEnvList*, unsigned int) override QXP_NOT_HERE()
    int getList(QXL::QXLEnvIDList*, const QXL::QXLEnvMListOptions&) override QXP_NOT_HERE()
    int set(const QXL::QXLEID&, const QXL::QXLEnvConfig&, QXL::QXLEnvConfig*, const std::set<std::string>&, bool,
            const char*) override QXP_NOT_HERE()
    int set(const QXL::QXLEID&, const QXL::QXLGUID&, const char*, const std::set<std::string>&,
            const std::set<std::string>&) override QXP_NOT_HERE()
    int putPrivate(const QXL::QXLEID&, const std::string&, const std::string&) override QXP_NOT_HERE()
    int getPrivate(const QXL::QXLEID&, const std::string&, std::string*) override QXP_NOT_HERE()
    int getVtSettings(QXL::QXLVtSettingsSP*) override QXP_NOT_HERE()
    int setVtSettings(const QXL::QXLVtSettings&) override QXP_NOT_HERE()
    int getVtInfo(QXL::QXLVtInfoSP*) override QXP_NOT_HERE()
    int reset(const QXL::QXLEID&) override QXP_NOT_HERE()
    int reg(QXL::QXLEnvSP*, const std::string&) override QXP_NOT_HERE()
    int unreg(const QXL::QXLEID&) override QXP_NOT_HERE()
    int installOS(const QXL::QXLEID&, const std::string&, const std::string&, const std::string&) override
        QXP_NOT_HERE()
    int installTools(const QXL::QXLEID&) override QXP_NOT_HERE()
    int getScreenshot(std::string*, const QXL::QXLEID&, bool) override QXP_NOT_HERE()
    int updateDevice(const QXL::QXLEID&, const std::string&, QXPVMDeviceSP) override QXP_NOT_HERE()
    int getConsoleInfo(const QXL::QXLEID&, QXL::QXLVncConsoleInfo*) override QXP_NOT_HERE()
    int setUserPassword(const QXL::QXLEID&, const std::string&, const std::string&) override QXP_NOT_HERE()
#undef QXP_NOT_HERE
    int getDeviceSummary(QXPVMDeviceList* devices) override {
        for (auto& d : *devices) d->summary = "summary of " + d->sysName.get();
        return 0;
    }
};

TEST(Interfaces, TheEnvironmentManagerIsMadeThroughTheKitAndServesBothInterfaces) {
    auto* mux = QXPLibFunctionality::kit()->getQXPEnvMMultiplexer();
    typedef QXL::QXLFunctionalFactoryLocalImpl<QXPEnvMSP, EnvMLocal> Factory;
    ASSERT_EQ(0, mux->registerLocalFactory(boost::shared_ptr<Factory>(new Factory), "talvane"));
    QXPEnvMSP envm = mux->createLocal("talvane", QXL::QXLAccessProviderSP());
    mux->unregisterLocalFactory("talvane");
    ASSERT_TRUE(envm);

    // The framework's side: options chain back to the same object.
    QXL::QXLEnvM* framework = envm.get();
    EXPECT_EQ(framework, framework->sync(QXL::QXLRequestHandlerSP(), "get_info")->getThis());
    EXPECT_EQ("get_info", dynamic_cast<QXL::QXLRequest&>(*envm).getContext()->getCommandName());
    EXPECT_EQ(-3, framework->start(QXL::QXLEID()));
    // The plug-in's side.
    auto hdd = boost::shared_ptr<QXPVMDevice>(new QXPVMHardDiskDevice());
    hdd->sysName.set("/vm/a.hdd");
    QXPVMDeviceList list{hdd};
    EXPECT_EQ(0, envm->getDeviceSummary(&list));
    EXPECT_EQ("summary of /vm/a.hdd", hdd->summary);
}

}  // namespace
