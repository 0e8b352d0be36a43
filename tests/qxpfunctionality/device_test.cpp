/*
 * Checks the VM device records and their message form. deviceText writes one device into a
 * "device" element and returns the text. roundTrip loads that text into a new message and rebuilds
 * the device with readVMDevice, so comparing deviceText of the original and of the result covers
 * every field at once. everyKindFilled and everyKindEmpty build one device of each of ten kinds in
 * a fixed order, which later tests index into and match against the visitor's expected names.
 * Further tests cover refused kinds and fields, all-or-nothing list reads, visitor dispatch, the
 * autoApply default and copy assignment.
 */
#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>

#include "message_fixture.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <functional>
#include <typeinfo>

using namespace QXP;

namespace {

// The text form of one device written alone.
std::string deviceText(const QXPVMDevice& device) {
    MessageGuard m(newMessage());
    QXL::QXLMessageIterator it(m.get());
    // roundTrip enters this child by the same name before reading.
    it.addChild(std::string("device"));
    EXPECT_EQ(0, writeVMDevice(it, device));
    return m->toString();
}

// Writes, turns into text and back, and reads the device again.
QXPVMDeviceSP roundTrip(const QXPVMDevice& device) {
    MessageGuard m(newMessage());
    EXPECT_EQ(0, m->load(deviceText(device), 0));
    QXL::QXLMessageIterator it(m.get());
    EXPECT_EQ(0, it.enterChild(std::string("device")));
    QXPVMDeviceSP out;
    // readVMDevice chooses the concrete class from the element and stores it in out.
    EXPECT_EQ(0, readVMDevice(it, out)) << QXL::getErrorMessage();
    return out;
}

// Every base field is set from seed, so each kind gets distinct values. sharePassword is given as
// an empty text, which later tests check stays given, and friendlyName carries markup characters.
void fillBase(QXPVMDevice& d, int seed) {
    d.connected.set(true);
    d.enabled.set(false);
    d.emulationType = seed;
    d.remote.set(true);
    d.sysName.set("/vm/image" + std::to_string(seed));
    d.friendlyName.set("Device <" + std::to_string(seed) + "> & co");
    d.description.set("smb://bob@srv/share/f.iso");
    d.summary = "summary " + std::to_string(seed);
    d.bootable = true;
    d.bootInUse.set(false);
    d.bootPosition.set(seed + 1);
    d.shareUser.set("bob");
    d.sharePassword.set("");
    d.index.set(seed + 2);
}

// One record of each kind with every field given.
std::vector<QXPVMDeviceSP> everyKindFilled() {
    std::vector<QXPVMDeviceSP> all;
    auto floppy = boost::make_shared<QXPVMFloppyDiskDevice>();
    floppy->createImage.set(true);
    all.push_back(floppy);
    auto optical = boost::make_shared<QXPVMOpticalDiskDevice>();
    optical->interfaceType.set(1);
    optical->stackIndex.set(2);
    optical->passthrough.set(true);
    all.push_back(optical);
    auto hdd = boost::make_shared<QXPVMHardDiskDevice>();
    hdd->interfaceType.set(3);
    hdd->stackIndex.set(0);
    hdd->passthrough.set(false);
    hdd->diskType.set(1);
    hdd->diskSplitted.set(true);
    hdd->diskSize.set(65536);
    hdd->sizeOnDisk.set(1024);
    hdd->createImage.set(false);
    hdd->resizeOption.set(true);
    hdd->imageAvailable.set(true);
    all.push_back(hdd);
    all.push_back(boost::make_shared<QXPVMSCSIDevice>());
    all.push_back(boost::make_shared<QXPVMPCIDevice>());
    auto serial = boost::make_shared<QXPVMSerialPortDevice>();
    serial->socketMode.set(1);
    all.push_back(serial);
    all.push_back(boost::make_shared<QXPVMParallelPortDevice>());
    auto net = boost::make_shared<QXPVMNetworkDevice>();
    net->hostInterfaceName.set("eth0");
    net->boundAdapterName.set("Bridged");
    net->boundAdapterIndex.set(-1);
    net->macAddress.set("001C42AABBCC");
    net->adapterType.set(2);
    // The second address has an empty mask. searchDomains is a set, so it reads back sorted, while
    // dnsServers keeps its order.
    net->addresses.set({QXL::QXLIPAddress("10.0.0.5", "255.255.255.0"), QXL::QXLIPAddress("fe80::1", "")});
    net->dnsServers.set({"10.0.0.1", "10.0.0.2"});
    net->searchDomains.set({"b.example", "a.example"});
    net->dhcp.set(false);
    net->dhcpV6.set(true);
    net->defaultGateway.set("10.0.0.1");
    net->defaultGatewayIPv6.set("fe80::fffe");
    net->virtualNetworkId.set("Host-Only");
    net->preventMacSpoof.set(true);
    net->preventIpSpoof.set(false);
    net->preventPromisc.set(true);
    net->autoApply.set(false);
    all.push_back(net);
    auto sound = boost::make_shared<QXPVMSoundDevice>();
    sound->outputDevice.set("default");
    sound->mixerDevice.set("mixer0");
    all.push_back(sound);
    auto usb = boost::make_shared<QXPVMUSBDevice>();
    usb->autoconnectMode.set(2);
    all.push_back(usb);
    int seed = 0;
    // fillBase runs after the kind-specific fields, with seeds 0 to 9 by position.
    for (auto& d : all) fillBase(*d, seed++);
    return all;
}

std::vector<QXPVMDeviceSP> everyKindEmpty() {
    // The same ten kinds, in the same order, with no field set.
    return {boost::make_shared<QXPVMFloppyDiskDevice>(),   boost::make_shared<QXPVMOpticalDiskDevice>(),
            boost::make_shared<QXPVMHardDiskDevice>(),     boost::make_shared<QXPVMSCSIDevice>(),
            boost::make_shared<QXPVMPCIDevice>(),          boost::make_shared<QXPVMSerialPortDevice>(),
            boost::make_shared<QXPVMParallelPortDevice>(), boost::make_shared<QXPVMNetworkDevice>(),
            boost::make_shared<QXPVMSoundDevice>(),        boost::make_shared<QXPVMUSBDevice>()};
}

TEST(DeviceMessage, EveryKindRoundTripsWithEveryField) {
    for (const QXPVMDeviceSP& device : everyKindFilled()) {
        const QXPVMDevice& sent = *device;
        // Every failure message in this loop carries the dynamic class name.
        SCOPED_TRACE(typeid(sent).name());
        QXPVMDeviceSP back = roundTrip(sent);
        ASSERT_TRUE(back);
        const QXPVMDevice& received = *back;
        // typeid on a reference to a polymorphic object gives its dynamic type, so this checks
        // that the reader built the same derived class.
        EXPECT_EQ(typeid(sent), typeid(received));
        EXPECT_EQ(deviceText(*device), deviceText(*back));
        EXPECT_TRUE(back->sharePassword.isSpecified());  // a given empty text stays given
        EXPECT_EQ("", back->sharePassword.get());
        EXPECT_EQ(device->friendlyName.get(), back->friendlyName.get());
        EXPECT_EQ(device->emulationType, back->emulationType);
    }
    // Index 7 is the network device and index 2 the hard disk, following everyKindFilled's order.
    QXPVMDeviceSP net = roundTrip(*everyKindFilled()[7]);
    auto& n = dynamic_cast<QXPVMNetworkDevice&>(*net);
    ASSERT_EQ(2u, n.addresses.get().size());
    EXPECT_EQ("10.0.0.5", n.addresses.get()[0].address);
    EXPECT_EQ("255.255.255.0", n.addresses.get()[0].mask);
    EXPECT_EQ("", n.addresses.get()[1].mask);
    // The set was given as b then a but compares sorted; the vector keeps its written order.
    EXPECT_EQ((std::set<std::string>{"a.example", "b.example"}), n.searchDomains.get());
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), n.dnsServers.get());
    EXPECT_FALSE(n.getAutoApply());
    QXPVMDeviceSP disk = roundTrip(*everyKindFilled()[2]);
    auto& h = dynamic_cast<QXPVMHardDiskDevice&>(*disk);
    EXPECT_EQ(65536, h.diskSize.get());
    EXPECT_TRUE(h.resizeOption.isSpecified());
}

TEST(DeviceMessage, UnsetFieldsStayUnsetAndEmptyListsStayGiven) {
    for (const QXPVMDeviceSP& device : everyKindEmpty()) {
        const QXPVMDevice& sent = *device;
        SCOPED_TRACE(typeid(sent).name());
        QXPVMDeviceSP back = roundTrip(sent);
        ASSERT_TRUE(back);
        const QXPVMDevice& received = *back;
        EXPECT_EQ(typeid(sent), typeid(received));
        EXPECT_FALSE(back->connected.isSpecified());
        EXPECT_FALSE(back->sysName.isSpecified());
        EXPECT_FALSE(back->index.isSpecified());
        // Matching texts show that no unset field came back given.
        EXPECT_EQ(deviceText(*device), deviceText(*back));
    }
    QXPVMNetworkDevice net;
    // Lists given with no items stay given; dnsServers, never set, stays not given.
    net.addresses.set({});
    net.searchDomains.set({});
    QXPVMDeviceSP read = roundTrip(net);
    auto& back = dynamic_cast<QXPVMNetworkDevice&>(*read);
    EXPECT_TRUE(back.addresses.isSpecified());
    EXPECT_TRUE(back.addresses.get().empty());
    EXPECT_TRUE(back.searchDomains.isSpecified());
    EXPECT_FALSE(back.dnsServers.isSpecified());
}

// A message holding one element of the given type inside "device".
struct DeviceElement {
    // Members are built in declaration order, so message exists before it takes message.get().
    MessageGuard message{newMessage()};
    QXL::QXLMessageIterator it{message.get()};
    // Builds a "device" element with a chosen type name and one field holding a text value, which
    // lets malformed input reach the readers.
    DeviceElement(const std::string& type, const std::string& field, const std::string& value) {
        it.addChild(std::string("device"));
        it.setTypeName(QXPTypesNamespace, type);
        it.addChild(field);
        it.putValue(value, 0);
        it.leaveChild();
    }
};

// The cases are a misspelled type, an empty type, a non-numeric disk_size and a non-boolean dhcp.
// Each must fail with -1, leave out empty, and leave an error text containing the phrase.
TEST(DeviceMessage, AnUnknownKindOrABadFieldIsRefusedWithAClearError) {
    struct Case {
        const char* type;
        const char* field;
        const char* value;
        const char* error;
    } cases[] = {
        {"vm_floppy_diskTypo", "sys_name", "/a.fdd", "Unknown VM device kind"},
        {"", "sys_name", "/a.fdd", "Unknown VM device kind"},
        {"vm_hard_diskType", "disk_size", "large", "Invalid field 'disk_size'"},
        {"vm_network_adapterType", "dhcp", "perhaps", "Invalid field 'dhcp'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        DeviceElement e(c.type, c.field, c.value);
        QXPVMDeviceSP out;
        // Clearing first means the error text found comes from this read.
        QXL::clearErrorMessage();
        EXPECT_EQ(-1, readVMDevice(e.it, out));
        EXPECT_FALSE(out);
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.error)) << QXL::getErrorMessage();
        // The framework's own derived reader refuses it too, with or without fall-back.
        EXPECT_NE(0, QXL::QXLReaderDerived<QXPVMDevice>(false)(e.it, out));
        // The derived reader from the framework must fail both with and without fall-back.
        EXPECT_NE(0, QXL::QXLReaderDerived<QXPVMDevice>(true)(e.it, out));
        EXPECT_FALSE(out);
    }
}

TEST(DeviceMessage, AListReadEitherFullyOrNotAtAll) {
    MessageGuard m(newMessage());
    QXL::QXLMessageIterator it(m.get());
    it.addChild(std::string("devices"));
    std::vector<QXPVMDeviceSP> filled = everyKindFilled();
    // Ten devices are written under id 1114 and read back in order.
    ASSERT_EQ(0, writeVMDeviceList(it, 1114, filled));
    QXPVMDeviceList list;
    ASSERT_EQ(0, readVMDeviceList(it, 1114, list));
    ASSERT_EQ(filled.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(deviceText(*filled[i]), deviceText(*list[i]));

    // One more 1114 element with an unknown kind follows the written ones.
    it.addChild(1114);
    it.setTypeName(QXPTypesNamespace, "vm_toasterType");
    it.leaveChild();
    // The failed read leaves the list as it was: two null entries, not a partial list.
    QXPVMDeviceList kept(2);
    EXPECT_EQ(-1, readVMDeviceList(it, 1114, kept));
    EXPECT_EQ(2u, kept.size());
    EXPECT_FALSE(kept[0]);
    // A list holding a null pointer makes the write fail.
    EXPECT_EQ(-1, writeVMDeviceList(it, 1114, QXPVMDeviceList(1)));  // an empty entry
}

// Records which operation a device called.
class Recorder : public QXPVMDeviceVisitor {
public:
    // seen holds the stringised class name of the visit overload that ran, and answer is what each
    // visit returns.
    std::string seen;
    int answer = 0;
#define QXP_RECORD(Class) \
    int visit(Class&) override { seen = #Class; return answer; }
    QXP_RECORD(QXPVMFloppyDiskDevice)
    QXP_RECORD(QXPVMOpticalDiskDevice)
    QXP_RECORD(QXPVMHardDiskDevice)
    QXP_RECORD(QXPVMSCSIDevice)
    QXP_RECORD(QXPVMPCIDevice)
    QXP_RECORD(QXPVMSerialPortDevice)
    QXP_RECORD(QXPVMParallelPortDevice)
    QXP_RECORD(QXPVMNetworkDevice)
    QXP_RECORD(QXPVMSoundDevice)
    QXP_RECORD(QXPVMUSBDevice)
#undef QXP_RECORD
};

// Answers run from -3 to 6, so negative, zero and positive results must all pass through accept
// unchanged.
TEST(Device, EachKindCallsTheVisitOfItsOwnKindAndPassesItsAnswerOn) {
    const char* expected[] = {"QXPVMFloppyDiskDevice",   "QXPVMOpticalDiskDevice", "QXPVMHardDiskDevice",
                              "QXPVMSCSIDevice",         "QXPVMPCIDevice",         "QXPVMSerialPortDevice",
                              "QXPVMParallelPortDevice", "QXPVMNetworkDevice",     "QXPVMSoundDevice",
                              "QXPVMUSBDevice"};
    std::vector<QXPVMDeviceSP> all = everyKindEmpty();
    for (size_t i = 0; i < all.size(); ++i) {
        Recorder r;
        r.answer = static_cast<int>(i) - 3;
        EXPECT_EQ(r.answer, all[i]->accept(r));
        EXPECT_EQ(expected[i], r.seen);
    }
}

// getAutoApply is true while autoApply is not given. setAutoApply returns the device itself for
// chaining, and passing an unset holder makes the field unset again, so the getter returns true.
TEST(Device, AutoApplyIsTrueUnlessGivenFalse) {
    QXPVMNetworkDevice net;
    EXPECT_TRUE(net.getAutoApply());
    QXL::QXLOptionalProperty<bool> value;
    value.set(false);
    EXPECT_EQ(&net, &net.setAutoApply(value));
    EXPECT_FALSE(net.getAutoApply());
    value.set(true);
    EXPECT_TRUE(net.setAutoApply(value).getAutoApply());
    EXPECT_TRUE(net.setAutoApply(QXL::QXLOptionalProperty<bool>()).getAutoApply());
    EXPECT_FALSE(net.autoApply.isSpecified());
}

// Derived copy assignment copies both values and given flags. Fields given only in target become
// not given.
TEST(Device, CopyAssignmentCopiesGivenFlags) {
    QXPVMHardDiskDevice source, target;
    source.sysName.set("/a.hdd");
    target.friendlyName.set("old name");
    target.diskSize.set(10);
    source.emulationType = 1;
    target = source;
    EXPECT_FALSE(target.friendlyName.isSpecified());
    EXPECT_FALSE(target.diskSize.isSpecified());
    EXPECT_EQ("/a.hdd", target.sysName.get());
    EXPECT_EQ(1, target.emulationType);
    // Assigned through the base, the kind's own fields stay as they were.
    QXPVMHardDiskDevice other;
    other.diskSize.set(5);
    // Assigning through a base reference copied sysName, and diskSize kept its 5.
    static_cast<QXPVMDevice&>(other) = source;
    EXPECT_EQ(5, other.diskSize.get());
    EXPECT_EQ("/a.hdd", other.sysName.get());
}

}  // namespace
