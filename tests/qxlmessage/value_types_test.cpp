// Property holders and the framework's value types.
#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLNetDevice.h>

using namespace QXL;

namespace {

// Absent values compare equal and sort before any given value. compare returns -1, 0 or 1: unset
// against "x" gives -1, and once both are given, "y" against "x" gives 1 by text order.
TEST(Properties, OptionalEqualityAndOrder) {
    QXLOptionalProperty<std::string> a, b;
    EXPECT_TRUE(a == b) << "two texts not given are equal";
    EXPECT_EQ(0, compare(a, b));
    b = std::string("x");
    EXPECT_FALSE(a == b);
    EXPECT_EQ(-1, compare(a, b)) << "not given sorts first";
    EXPECT_EQ(1, compare(b, a));
    a = std::string("y");
    EXPECT_EQ(1, compare(a, b));
    EXPECT_TRUE(a == std::string("y"));
    EXPECT_TRUE(a == "y");

    // Equality with a plain value needs the holder to be given, so an unset int never equals 0. A
    // holder built from 0 does equal 0, and a given 0 differs from an unset one.
    QXLOptionalProperty<int> unset;
    EXPECT_FALSE(unset == 0) << "a value not given is not equal to 0";
    EXPECT_TRUE(unset != 0);
    QXLOptionalProperty<int> zero(0);
    EXPECT_TRUE(zero == 0);
    EXPECT_FALSE(zero == unset);
}

// specify(false) clears only the given flag and keeps the stored value. Copy construction carries
// both the flag and the value, so the copy is also not given but holds the same one-element set.
TEST(Properties, SetSpecifyAndCopy) {
    QXLOptionalProperty<std::set<std::string>> p;
    EXPECT_FALSE(p.isSpecified());
    p.set({"a"});
    EXPECT_TRUE(p.isSpecified());
    p.specify(false);
    EXPECT_FALSE(p.isSpecified());
    EXPECT_EQ(1u, p.get().size()) << "specify(false) keeps the value";
    QXLOptionalProperty<std::set<std::string>> copy(p);
    EXPECT_FALSE(copy.isSpecified());
    EXPECT_EQ(p.get(), copy.get());

    // QXLProperty has no given flag. It starts value-initialised, so 0 for int and false for bool,
    // and set returns the value it stored.
    QXLProperty<int> plain;
    EXPECT_EQ(0, static_cast<int>(plain));
    EXPECT_EQ(5, plain.set(5));
    EXPECT_EQ(5, plain.get());
    QXLProperty<bool> flag;
    EXPECT_FALSE(flag);
}

// With a limit of 16, at most 15 characters fit. Assigning even an empty string marks the holder
// given.
TEST(Properties, LimitedLengthString) {
    limited_length_string<16> s;
    EXPECT_FALSE(s.isSpecified());
    s = std::string();
    EXPECT_TRUE(s.isSpecified()) << "an empty text assigned is given";
    EXPECT_STREQ("", s.c_str());
    s.specify(false);
    EXPECT_FALSE(s.isSpecified());
    s = "123456789012345";
    EXPECT_STREQ("123456789012345", s.c_str()) << "15 characters fit";
    // While the text is non-empty, specify(false) has no effect and isSpecified stays true.
    s.specify(false);
    EXPECT_TRUE(s.isSpecified()) << "a non-empty text is always given";
    // fits checks a length without assigning; 16 characters are one too many.
    EXPECT_FALSE(limited_length_string<16>::fits("1234567890123456"));
}

// Assigning 16 characters ends the process. The empty pattern lets EXPECT_DEATH accept any output.
TEST(PropertiesDeathTest, LimitedLengthStringRefusesSixteenCharacters) {
    limited_length_string<16> s;
    EXPECT_DEATH(s = "1234567890123456", "");
}

// Default-constructed value types hold empty texts and zero numbers. Changing a copy of a
// QXLIPAddress leaves the source as it was.
TEST(ValueTypes, DefaultsAndCopies) {
    QXLIPAddress a;
    EXPECT_EQ("", a.address);
    EXPECT_EQ("", a.mask);
    QXLIPAddress b("10.0.0.1", "255.0.0.0");
    QXLIPAddress c(b);
    c.address = "10.0.0.2";
    EXPECT_EQ("10.0.0.1", b.address) << "copies are independent";
    QXLInterfaceRate r;
    EXPECT_EQ(0u, r.classId);
    EXPECT_EQ(0, r.rate);

    // A null pointer argument leaves that QXLOS field not given, while a non-null text sets it as
    // given.
    QXLOS os(nullptr, "Linux", nullptr, nullptr);
    EXPECT_FALSE(os.platform.isSpecified());
    EXPECT_TRUE(os.name == "Linux");

    QXLProcessList list;
    for (uint32_t v : list.counters)
        EXPECT_EQ(0u, v);
    QXLSystemInfo info;
    EXPECT_EQ(0, info.memory.total);
    EXPECT_FALSE(info.os.version.isSpecified());

    // A fresh CountersMap has lastTouch 0. touch() stamps a non-zero value and returns an object
    // the check reads lastTouch from.
    QXLPerfCounter::CountersMap m;
    EXPECT_EQ(0, m.lastTouch);
    EXPECT_NE(0, m.touch().lastTouch);
    EXPECT_EQ(1, QXLPerfStat().kind);
}

// QXLQoS orders by id alone. Records with the same id but different hard and soft values are
// equivalent, so the set keeps one of them.
TEST(ValueTypes, Orderings) {
    QXLQoS a("cpu"), b("cpu");
    a.hard = 1;
    b.hard = 2;
    b.soft = 5LL;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    std::set<QXLQoS> set{a, b};
    EXPECT_EQ(1u, set.size()) << "one entry per id";

    // QXLEnvStatus orders by its first argument, then by its second. Equality uses both arguments.
    // isRunning is true for first argument 6 with either second value shown, and false for (5, 6).
    EXPECT_TRUE(QXLEnvStatus(1, 2) < QXLEnvStatus(2, 0));
    EXPECT_TRUE(QXLEnvStatus(2, 0) < QXLEnvStatus(2, 1));
    EXPECT_FALSE(QXLEnvStatus(2, 1) < QXLEnvStatus(2, 0));
    EXPECT_NE(QXLEnvStatus(6, 0), QXLEnvStatus(6, 1));
    EXPECT_TRUE(QXLEnvStatus(6, 0).isRunning());
    EXPECT_TRUE(QXLEnvStatus(6, 3).isRunning());
    EXPECT_FALSE(QXLEnvStatus(5, 6).isRunning());
}

// Writes a record under an element, through the text form, and reads it back.
template <class T>
T roundTrip(const T& value, int id = 1000) {
    // The record is written under a numeric id, turned into text by toString, parsed into a second
    // message by load, and read from the same id. Each step's non-zero result is reported,
    // together with the framework error text or the written text.
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    EXPECT_EQ(0, it.putObj(value, id));
    auto_destroy<QXLMessage> back(QXLMessage::getFactory()->createNew());
    EXPECT_EQ(0, back->load(m->toString(), 0)) << getErrorMessage();
    QXLMessageIterator bit(back.get());
    // If getObj fails, the default-constructed value is returned and the failure shows only in the
    // expectation.
    T read;
    EXPECT_EQ(0, bit.getObj(read, id)) << m->toString();
    return read;
}

TEST(ValueTypes, RecordsRoundTripThroughText) {
    QXLOS os(nullptr, "Windows", "10", nullptr);
    EXPECT_TRUE(roundTrip(os) == os);

    // An unset soft comes back unset. 9000000000 is beyond the 32-bit range, and it comes back
    // equal, so no bits are lost on the way.
    QXLQoS q("io");
    q.hard = -7;
    QXLQoS qb = roundTrip(q);
    EXPECT_EQ("io", qb.id);
    EXPECT_FALSE(qb.soft.isSpecified());
    EXPECT_EQ(-7, qb.hard);
    q.soft = 9000000000LL;
    EXPECT_TRUE(roundTrip(q).soft == 9000000000LL);

    QXLSystemInfo info;
    info.architecture = "x86_64";
    info.os.platform = std::string("Linux");
    info.cpuCount = 8;
    // '&' and '<' are special in markup text; they must come back unchanged.
    info.cpuModel = "model & <name>";
    info.memory.total = 1LL << 36;
    info.attributes = {{"a", "1"}, {"b", "2"}};
    QXLSystemInfo ib = roundTrip(info);
    EXPECT_EQ("x86_64", ib.architecture);
    EXPECT_TRUE(ib.os.platform == "Linux");
    EXPECT_EQ(8u, ib.cpuCount);
    EXPECT_EQ(info.cpuModel, ib.cpuModel);
    EXPECT_EQ(1LL << 36, ib.memory.total);
    EXPECT_EQ(info.attributes, ib.attributes);

    QXLProcessList pl;
    QXLProcessInfo p;
    p.pid = 42;
    p.columns = {{"command", "/bin/sh -c 'x'"}, {"user", "root"}};
    pl.processes = {p, p};
    pl.counters[6] = 3;
    // The process list is written under id 1380 instead of the default 1000. Both list entries and
    // the counter at index 6 must survive.
    QXLProcessList pb = roundTrip(pl, 1380);
    ASSERT_EQ(2u, pb.processes.size());
    EXPECT_EQ(42, pb.processes[1].pid);
    EXPECT_EQ(p.columns, pb.processes[1].columns);
    EXPECT_EQ(3u, pb.counters[6]);

    QXLNetwork net;
    net.nameServers = {"10.0.0.53"};
    net.hostName = "host";
    QXLNetInterface nic;
    nic.name = "eth0";
    nic.addresses = {"10.0.0.5/24"};
    net.interfaces = {nic};
    QXLNetwork nb = roundTrip(net);
    EXPECT_EQ(net.nameServers, nb.nameServers);
    ASSERT_EQ(1u, nb.interfaces.size());
    EXPECT_EQ(nic.addresses, nb.interfaces[0].addresses);

    QXLVncConsoleInfo console;
    console.connection.host = "127.0.0.1";
    console.connection.port = 5901;
    console.connection.password = std::string("s3cret");
    QXLVncConsoleInfo cb = roundTrip(console, 391);
    EXPECT_EQ("127.0.0.1", cb.connection.host);
    EXPECT_TRUE(cb.connection.port == 5901);
    EXPECT_TRUE(cb.connection.password == "s3cret");
}

// Each writer stamps its child element with a type name. The two kinds here must produce exactly
// these texts, whatever element id they sit under.
TEST(ValueTypes, SchemaIdsOfTheFrameworkWriters) {
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    it.putObj(QXLVncConsoleInfo(), 1);
    it.putObj(QXLProcessList(), 2);
    ASSERT_EQ(0, it.enterChild(1));
    EXPECT_EQ("292:391", it.getTypeName());
    it.leaveChild();
    ASSERT_EQ(0, it.enterChild(2));
    EXPECT_EQ("292:138", it.getTypeName());
}

// The list holds shared pointers to the base class, one NIC and one bridge. They are written with
// QXLWriterDerivedList and read with QXLReaderDerivedList under 1315, and each element must come
// back as its own derived class.
TEST(NetDevices, ListOfAdaptersAndNetworksKeepsEachClass) {
    QXLNetDeviceList list;
    boost::shared_ptr<QXLNetNIC> nic(new QXLNetNIC());
    nic->setSystemName("en0");
    nic->setMAC("00:1c:42:aa:bb:cc");
    nic->getAddresses().push_back(QXLIPAddress("192.168.1.2", "255.255.255.0"));
    nic->setState(QXLNetDevice::STATE_ENABLED);
    list.push_back(nic);
    list.push_back(boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("vnet1")));

    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    ASSERT_EQ(0, it.putObject(list, QXLWriterDerivedList<int, QXLNetDevice>(1315), 0));
    auto_destroy<QXLMessage> back(QXLMessage::getFactory()->createNew());
    ASSERT_EQ(0, back->load(m->toString(), 0));
    QXLMessageIterator bit(back.get());
    QXLNetDeviceList read;
    ASSERT_EQ(0, bit.getObject(read, QXLReaderDerivedList<int, QXLNetDevice>(1315, 1, false), 0));
    ASSERT_EQ(2u, read.size());
    QXLNetNIC* n = dynamic_cast<QXLNetNIC*>(read[0].get());
    ASSERT_NE(nullptr, n);
    EXPECT_EQ("00:1c:42:aa:bb:cc", n->getMAC());
    EXPECT_EQ(nic->getAddresses(), n->getAddresses());
    // STATE_ENABLED is read back as the integer 2.
    EXPECT_EQ(2, n->getState());
    QXLNetBridge* b = dynamic_cast<QXLNetBridge*>(read[1].get());
    ASSERT_NE(nullptr, b);
    EXPECT_EQ("vnet1", b->getNetworkID());
}

}  // namespace
