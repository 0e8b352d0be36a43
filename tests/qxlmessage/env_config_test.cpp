// Environment configurations and records in messages.
#include <QXL/QXLEnvConfig.h>

#include <gtest/gtest.h>

#include <QXL/QXLError.h>

using namespace QXL;

namespace {

// The texts of every element with the id, in order, and whether a marker is there.
std::vector<std::string> itemsOf(const QXLEnvConfig& c, int id) {
    // Stays empty when the configuration has no iterator or no child with the id, so an empty
    // result means the field is not there at all, while a lone "<empty>" means it was given as an
    // empty list.
    std::vector<std::string> out;
    const QXLMessageIterator* it = c.getIterator();
    // A failed enterChild returns nonzero and leaves the iterator where it was, so the early
    // return reads nothing from a configuration that lacks the field.
    if (it == nullptr || it->enterChild(id) != 0)
        return out;
    do {
        std::string v;
        out.push_back(it->isEmptyList() ? std::string("<empty>") : (it->getValue(v, 0) == 0 ? v : "<none>"));
    } while (it->enterNextSibling(id) == 0);
    return out;
}

// Search domains are written one element per item under id 1558, which itemsOf reads back in
// document order.
TEST(EnvConfig, SearchDomainsUnspecifiedEmptyAndSeveral) {
    QXLEnvConfig c;
    // std::set sorts the three names before setSearchDomains sees them, so "a", "b", "c" are
    // expected whatever order the initializer lists them in.
    QXLOptionalProperty<std::set<std::string>> several(std::set<std::string>{"c.example", "a.example", "b.example"});
    ASSERT_EQ(0, c.setSearchDomains(several));
    EXPECT_EQ((std::vector<std::string>{"a.example", "b.example", "c.example"}), itemsOf(c, 1558))
        << "one element each, in ascending order";

    // A specified but empty set still leaves one element, the marker, so that reading back gives a
    // property that is specified and empty instead of an unspecified one.
    ASSERT_EQ(0, c.setSearchDomains(QXLOptionalProperty<std::set<std::string>>(std::set<std::string>())));
    EXPECT_EQ((std::vector<std::string>{"<empty>"}), itemsOf(c, 1558)) << "an empty set is recorded";
    QXLOptionalProperty<std::set<std::string>> read;
    EXPECT_EQ(0, c.getSearchDomains(read));
    EXPECT_TRUE(read.isSpecified());
    EXPECT_TRUE(read.get().empty());

    // A default-constructed optional property is unspecified. Setting it removes every element
    // 1558, and the getter then fails and leaves read unspecified, although the read before had
    // made it specified.
    ASSERT_EQ(0, c.setSearchDomains(QXLOptionalProperty<std::set<std::string>>()));
    EXPECT_TRUE(itemsOf(c, 1558).empty()) << "not given: every element 1558 goes";
    EXPECT_NE(0, c.getSearchDomains(read));
    EXPECT_FALSE(read.isSpecified());

    // The three names are set first and then a one-item set, so a setter that appended instead of
    // replacing would leave four items rather than "z" alone.
    ASSERT_EQ(0, c.setSearchDomains(several));
    ASSERT_EQ(0, c.setSearchDomains(QXLOptionalProperty<std::set<std::string>>(std::set<std::string>{"z"})));
    EXPECT_EQ((std::vector<std::string>{"z"}), itemsOf(c, 1558)) << "old items are all replaced";
}

TEST(EnvConfig, StringListNamespaceMarksTheItemsOnly) {
    QXLEnvConfig c;
    // setStringListAttr takes the items, the element id and a namespace id. The namespace is put
    // on the item elements only: the top reads 0 and element 1600 reads 300.
    ASSERT_EQ(0, c.setStringListAttr(std::set<std::string>{"x"}, 1600, 300));
    const QXLMessageIterator* it = c.getIterator();
    EXPECT_EQ(0, it->getNamespaceId()) << "the guard clears the namespace it set";
    ASSERT_EQ(0, it->enterChild(1600));
    EXPECT_EQ(300, it->getNamespaceId());
}

TEST(EnvConfig, FieldsAreGivenOrNot) {
    QXLEnvConfig c;
    QXLOptionalProperty<std::string> name;
    // A new configuration holds no fields, so the getter fails and the property stays unspecified.
    EXPECT_NE(0, c.getName(name)) << "an empty configuration gives nothing";
    EXPECT_FALSE(name.isSpecified());
    ASSERT_EQ(0, c.setName(std::string("vm1")));
    // An empty hostname is still a value that was given: it is stored and read back as specified
    // and empty, not as absent.
    ASSERT_EQ(0, c.setHostname(std::string()));
    EXPECT_EQ(0, c.getName(name));
    EXPECT_TRUE(name == "vm1");
    QXLOptionalProperty<std::string> host;
    EXPECT_EQ(0, c.getHostname(host)) << "an empty text given is given";
    EXPECT_TRUE(host == "");
    // Passing an unspecified property to setName removes the field, after which getName fails
    // again.
    ASSERT_EQ(0, c.setName(QXLOptionalProperty<std::string>()));
    EXPECT_NE(0, c.getName(name));

    QXLOS os;
    EXPECT_NE(0, c.getOS(os));
    // The OS is stored as one record built from four arguments, the last a null pointer. Only its
    // version is checked after the round trip.
    ASSERT_EQ(0, c.setOS(QXLOS("Linux", "Debian", "12", nullptr)));
    ASSERT_EQ(0, c.getOS(os));
    EXPECT_TRUE(os.version == "12");

    QXLOptionalProperty<QXLGUID> sample;
    ASSERT_EQ(0, c.setBaseSampleId(QXLGUID(1, 2)));
    ASSERT_EQ(0, c.getBaseSampleId(sample));
    EXPECT_EQ(QXLGUID(1, 2), sample.get());

    QXLOptionalProperty<QXLIPAddressList> addrs;
    EXPECT_NE(0, c.getAddresses(addrs));
    // The first address has an empty second text and the second has "/24". The list keeps its
    // order, so index 1 is the second address.
    ASSERT_EQ(0, c.setAddresses(QXLIPAddressList{QXLIPAddress("10.1.1.1", ""), QXLIPAddress("10.1.1.2", "/24")}));
    ASSERT_EQ(0, c.getAddresses(addrs));
    ASSERT_EQ(2u, addrs.get().size());
    EXPECT_EQ("10.1.1.2", addrs.get()[1].address);
}

TEST(EnvConfig, TooLongTypeIsRefusedWithATextNotAnAbort) {
    QXLEnvConfig c;
    // A seven-character type is accepted first. The two calls that follow probe the length bound:
    // the longer text is refused and the fifteen-character one is accepted.
    ASSERT_EQ(0, c.setType("talvane"));
    // The error text is cleared first, so a non-empty text afterwards can only come from the
    // refused setType.
    clearErrorMessage();
    EXPECT_NE(0, c.setType("a-type-of-sixteen"));
    EXPECT_NE(std::string(), getErrorMessage());
    std::string type;
    ASSERT_EQ(0, c.getType(type));
    EXPECT_EQ("talvane", type) << "the field stays as it was";
    EXPECT_EQ(0, c.setType("fifteen-chars-x"));
}

TEST(EnvConfig, WriterReaderAndCopyKeepEveryField) {
    // The derived configuration carries a name with markup characters, a flag, a QoS set and an
    // extra integer field, so the text round trip must escape and keep each kind of field.
    QXLVEnvConfig c;
    c.setName(std::string("vm & <1>"));
    c.setType("talvane");
    c.setDisabled(true);
    QXLQoS q("cpu");
    q.hard = 100;
    c.setQoSes(std::set<QXLQoS>{q});
    c.setIntAttr(4000, 17);  // a field of a derived configuration

    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    // The same object is written twice: through the derived Writer under 1872, and viewed as its
    // base through the base Writer under 1185. The type names read back differ only in their
    // second number.
    ASSERT_EQ(0, it.putObject(c, QXLVEnvConfig::Writer(), 1872));
    ASSERT_EQ(0, it.putObject(static_cast<const QXLEnvConfig&>(c), QXLEnvConfig::Writer(), 1185));
    ASSERT_EQ(0, it.enterChild(1872));
    EXPECT_EQ("292:121", it.getTypeName());
    it.leaveChild();
    ASSERT_EQ(0, it.enterChild(1185));
    EXPECT_EQ("292:120", it.getTypeName());
    it.leaveChild();

    auto_destroy<QXLMessage> back(QXLMessage::getFactory()->createNew());
    // The round trip goes through the text form: the written message's toString is loaded into a
    // new message, so the reads below see only what the text kept.
    ASSERT_EQ(0, back->load(m->toString(), 0)) << getErrorMessage();
    QXLMessageIterator bit(back.get());
    QXLVEnvConfig read;
    // The derived Reader fills every field, including the integer under 4000 that has no named
    // accessor, so isEqual with the original holds.
    ASSERT_EQ(0, bit.getObject(read, QXLVEnvConfig::Reader(), 1872));
    EXPECT_TRUE(read.isEqual(c));
    QXLOptionalProperty<bool> disabled;
    ASSERT_EQ(0, read.getDisabled(disabled));
    EXPECT_TRUE(disabled.get());
    QXLOptionalProperty<std::set<QXLQoS>> qoses;
    ASSERT_EQ(0, read.getQoSes(qoses));
    ASSERT_EQ(1u, qoses.get().size());
    EXPECT_EQ(100, qoses.get().begin()->hard);
    int derived = 0;
    EXPECT_EQ(0, read.getIntAttr(4000, derived));
    EXPECT_EQ(17, derived);

    QXLEnvConfig fromIterator(&bit);  // built on the top element: holds its children
    EXPECT_TRUE(fromIterator.hasAttr(1872));

    QXLVEnvConfig copy(c);
    copy.setName(std::string("other"));
    EXPECT_FALSE(copy.isEqual(c)) << "a copy is independent";
    QXLEnvConfig empty1, empty2;
    EXPECT_TRUE(empty1.isEqual(empty2));
    // Equality holds before and after initMsg on only one of the two empty configurations.
    empty2.initMsg();
    EXPECT_TRUE(empty1.isEqual(empty2));
}

// A configuration handed over moves its fields into the next element written
// (the same tree a copy writes) and is left without fields; the write after
// that, and every write of one not handed over, copies.
TEST(EnvConfig, AHandedOverConfigurationMovesItsFieldsOnceIntoTheElementWritten) {
    QXLVEnvConfig c;
    c.setName(std::string("web-01"));
    c.setSearchDomains(std::set<std::string>());  // an empty-list marker travels too
    c.setIntAttr(4000, 17);
    // kept is copied before any write and serves as the record of the fields, since the moving
    // write empties c itself.
    QXLVEnvConfig kept(c);

    auto_destroy<QXLMessage> copied(QXLMessage::getFactory()->createNew());
    QXLMessageIterator cit(copied.get());
    ASSERT_EQ(0, cit.putObject(c, QXLVEnvConfig::Writer(), 1185));
    EXPECT_TRUE(c.isEqual(kept)) << "a write that copies leaves the fields";

    c.handOverOnWrite();
    // copy is made after handOverOnWrite, so the last write below can show that a copy does not
    // inherit the hand-over.
    QXLVEnvConfig copy(c);
    auto_destroy<QXLMessage> moved(QXLMessage::getFactory()->createNew());
    QXLMessageIterator mit(moved.get());
    ASSERT_EQ(0, mit.putObject(c, QXLVEnvConfig::Writer(), 1185));
    // Both target messages start empty and receive the same fields, so the moving write must give
    // exactly the text the copying write gave.
    EXPECT_EQ(copied->toString(), moved->toString());
    EXPECT_FALSE(c.hasAttr(QXLEnvConfig::ID_NAME));
    EXPECT_FALSE(c.hasAttr(4000));
    EXPECT_TRUE(c.isEqual(QXLVEnvConfig())) << "no field is left behind";

    c.setName(std::string("again"));
    auto_destroy<QXLMessage> next(QXLMessage::getFactory()->createNew());
    QXLMessageIterator nit(next.get());
    ASSERT_EQ(0, nit.putObject(c, QXLVEnvConfig::Writer(), 1185));
    EXPECT_TRUE(c.hasAttr(QXLEnvConfig::ID_NAME)) << "only the next write moves";

    ASSERT_EQ(0, nit.putObject(copy, QXLVEnvConfig::Writer(), 1872));
    EXPECT_TRUE(copy.isEqual(kept)) << "a copy does not take the hand-over";
}

TEST(EnvConfig, FilterOfAnInformationRequest) {
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    // Three raw values are read through the filter reader: the number 3, the number -1, and a text
    // that is no number.
    it.putValue(3, 1877);
    it.putValue(-1, 1878);
    it.putValue(std::string("names"), 1879);
    // filter starts at 99, so a read that left it untouched would show.
    unsigned filter = 99;
    ASSERT_EQ(0, it.getObject(filter, QXLEnvConfig::FilterConfigReader(), 1877));
    // The number 3 must come back as FILTER_NAME | FILTER_DEVICES.
    EXPECT_EQ(unsigned(QXLEnvConfig::FILTER_NAME | QXLEnvConfig::FILTER_DEVICES), filter);
    ASSERT_EQ(0, it.getObject(filter, QXLEnvConfig::FilterConfigReader(), 1878));
    EXPECT_EQ(0xFFFFFFFFu, filter) << "-1 asks for everything";
    // The failing read returns -1 and leaves filter at the all-bits value from the read before.
    EXPECT_EQ(-1, it.getObject(filter, QXLEnvConfig::FilterConfigReader(), 1879));
    EXPECT_EQ(0xFFFFFFFFu, filter);
}

TEST(EnvRecords, EnvironmentIsWrittenAndReadThroughItsDefaultFactory) {
    // The environment holds its configuration through a shared pointer. Reading into the empty
    // shared_ptr read must create the object through the default factory.
    boost::shared_ptr<QXLEnvConfig> config(new QXLEnvConfig());
    config->setName(std::string("vm2"));
    boost::shared_ptr<QXLEnv> env(new QXLEnv(QXLEID(0, 7), config));
    env->setStatus(QXLEnvStatus(6, 0));
    env->setParentEID(QXLEID(0, 1));

    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    ASSERT_EQ(0, it.putObject(env, QXLWriterDerived<QXLEnv>(), 1624));
    boost::shared_ptr<QXLEnv> read;
    ASSERT_EQ(0, it.getObject(read, QXLReaderDerived<QXLEnv>(false), 1624));
    ASSERT_TRUE(read);
    EXPECT_EQ(QXLEID(0, 7), read->getEID());
    EXPECT_EQ(QXLEnvStatus(6, 0), read->getStatus());
    EXPECT_EQ(QXLEID(0, 1), read->getParentEID());
    // The configuration read back is a separate object, compared with the one written field by
    // field through isEqual.
    EXPECT_TRUE(read->getConfig()->isEqual(*config));
}

TEST(EnvRecords, ListOptionsAndLogOptions) {
    QXLEnvMListOptions defaults;
    // limit defaults to -1, so the written 5 cannot be mistaken for the default.
    EXPECT_EQ(-1, defaults.limit);
    QXLEnvMListOptions o;
    o.limit = 5;
    o.type = "talvane";
    o.statuses = {QXLEnvStatus(6, 0), QXLEnvStatus(1, 0)};
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    // putObj and getObj write and read the options as one object under 1260. The two statuses are
    // compared as a whole set after the round trip.
    ASSERT_EQ(0, it.putObj(o, 1260));
    QXLEnvMListOptions r;
    ASSERT_EQ(0, it.getObj(r, 1260));
    EXPECT_EQ(5, r.limit);
    EXPECT_EQ("talvane", r.type);
    EXPECT_EQ(o.statuses, r.statuses);

    it.addChild(1261);  // untyped options
    it.leaveChild();
    boost::shared_ptr<QXLLogOptions> log;
    // The same untyped element gives opposite outcomes depending on the flag passed to
    // QXLReaderDerivedValid: false returns -1 and leaves log null, true succeeds.
    EXPECT_EQ(-1, it.getObject(log, QXLReaderDerivedValid<QXLLogOptions>(false), 1261));
    EXPECT_FALSE(log);
    ASSERT_EQ(0, it.getObject(log, QXLReaderDerivedValid<QXLLogOptions>(true), 1261));
    EXPECT_TRUE(log) << "the default factory reads options of no known type";
}

}  // namespace
