// Readers and writers by element id, lists, sets and derived types.
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLMessage.h>

#include "owned_message.h"

using namespace QXL;

namespace {

using qxlmessagetest::Msg;

int countChildren(const QXLMessageIterator& it, int id) {
    // Works on a copy, so the caller's iterator never moves.
    QXLMessageIterator c(it);
    if (c.enterChild(id) != 0)
        return 0;
    int n = 1;
    // The first match counts as one; each later sibling that enterNextSibling(id) reaches adds one
    // more.
    while (c.enterNextSibling(id) == 0)
        ++n;
    return n;
}

// A record with its own reader and writer, one element per field.
struct Point {
    int x = 0;
    std::string label;

    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const Point& p) const {
            it.putValue(p.x, 1);
            // x is already written when "unwritable" returns -1, so a failed item still leaves its
            // element behind. ListStopsAtTheFirstFailingItem counts on this.
            return p.label == "unwritable" ? -1 : it.putValue(p.label, 2);
        }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, Point& p) const {
            // Only x is required. The result of reading label is ignored, so a missing label
            // leaves p.label as it was.
            if (it.getValue(p.x, 1) != 0)
                return -1;
            it.getValue(p.label, 2);
            return 0;
        }
    };
};

// A reader that counts its calls.
struct CountingReader {
    // A pointer, so every copy of the reader passed by value counts into the test's one variable.
    int* calls;
    int operator()(const QXLMessageIterator&, int&) const {
        ++*calls;
        return 0;
    }
};

TEST(Writers, PutObjectWithIdReplacesTheFirstChildAndIdZeroAddsBeside) {
    Msg m;
    // With a nonzero id, the second putObj replaces the first child 100 instead of adding one. The
    // read then gives 2 and "b".
    ASSERT_EQ(0, m.it.putObj(Point{1, "a"}, 100));
    ASSERT_EQ(0, m.it.putObj(Point{2, "b"}, 100));
    EXPECT_EQ(1, countChildren(m.it, 100));
    Point p;
    ASSERT_EQ(0, m.it.getObj(p, 100));
    EXPECT_EQ(2, p.x);
    EXPECT_EQ("b", p.label);

    std::vector<Point> more{{3, "c"}, {4, "d"}};
    // Each item of the list is written as a child 100. With id 0 they are added beside the
    // existing one, giving 1 + 2 = 3.
    ASSERT_EQ(0, m.it.putObject(more, QXLWriterData(more, 100), 0));
    EXPECT_EQ(3, countChildren(m.it, 100)) << "a list written with id 0 adds next to what is there";
}

TEST(Writers, ListStopsAtTheFirstFailingItemAndAnswersOne) {
    Msg m;
    std::vector<Point> points{{1, "a"}, {2, "unwritable"}, {3, "c"}};
    // The list writer answers 1. The first item and the partial second item are in the tree, which
    // makes 2 children.
    EXPECT_EQ(1, m.it.putObject(points, QXLWriterList(Point::Writer(), 7), 0));
    EXPECT_EQ(2, countChildren(m.it, 7)) << "the third is never written";
    std::vector<Point> none;
    // An empty list writes nothing, not even an element 8, and still answers 0.
    EXPECT_EQ(0, m.it.putObject(none, QXLWriterList(Point::Writer(), 8), 0));
    EXPECT_NE(0, m.it.checkChild(8));
}

// A writer that carries a schema namespace and type.
struct TypedWriter : QXLWriterBaseT<TypedWriter> {
    // Numeric namespace and type ids. The type name then reads "292:120".
    static int getNSID() { return 292; }
    static int getTypeID() { return 120; }
    int operator()(QXLMessageIterator& it, const int& v) const {
        // Child 1 is written while the writer's namespace is in effect. The check at 364 expects
        // it to keep 292 after the write ends.
        it.addChild(1);  // written inside: carries the namespace in effect
        it.leaveChild();
        return it.putValue(v, 0);
    }
};
struct NamedTypeWriter : QXLWriterBaseT<NamedTypeWriter> {
    static const char* getStrNSID() { return "urn:qxp"; }
    static const char* getStrTypeID() { return "venv_configType"; }
    int operator()(QXLMessageIterator& it, const int& v) const { return it.putValue(v, 0); }
};
struct LowTypeWriter : QXLWriterBaseT<LowTypeWriter> {
    static int getTypeID() { return 100; }
    int operator()(QXLMessageIterator& it, const int& v) const { return it.putValue(v, 0); }
};

TEST(Writers, NamespaceAndTypeOfTheWriterMarkTheElement) {
    Msg m;
    ASSERT_EQ(0, m.it.putObject(5, TypedWriter(), 10));
    ASSERT_EQ(0, m.it.enterChild(10));
    EXPECT_EQ(292, m.it.getTypeNamespaceId());
    EXPECT_EQ(120, m.it.getTypeId());
    EXPECT_EQ("292:120", m.it.getTypeName());
    EXPECT_EQ(0, m.it.getNamespaceId()) << "the namespace set for the write is cleared after it";
    ASSERT_EQ(0, m.it.enterChild(1));
    EXPECT_EQ(292, m.it.getNamespaceId()) << "what was written inside keeps it";
    // Back to the root before the next put, since enterChild above moved the iterator down.
    m.it.reset();

    ASSERT_EQ(0, m.it.putObject(5, NamedTypeWriter(), 11));
    ASSERT_EQ(0, m.it.enterChild(11));
    EXPECT_EQ("urn:qxp:venv_configType", m.it.getTypeName());
    // A text namespace goes only into the type name ("urn:qxp:venv_configType"), not into the
    // element's own namespace.
    EXPECT_EQ("", m.it.getNamespaceName());
    m.it.reset();

    ASSERT_EQ(0, m.it.putObject(5, LowTypeWriter(), 12));
    ASSERT_EQ(0, m.it.enterChild(12));
    // 100 is the highest type id that is still left out of the type name.
    EXPECT_EQ("", m.it.getTypeName()) << "type ids of 100 and below are not written";
}

TEST(Writers, NameAddressedTextIsBase64AndReplaced) {
    Msg m;
    ASSERT_EQ(0, m.it.putObject(std::string("first"), QXLWriterStringBase64(), std::string("name")));
    // By name, the second put replaces the first, so one child holds "second".
    ASSERT_EQ(0, m.it.putObject(std::string("second"), QXLWriterStringBase64(), std::string("name")));
    std::string v;
    ASSERT_EQ(0, m.it.getValueBase64(v, std::string("name")));
    EXPECT_EQ("second", v);
    ASSERT_EQ(0, m.it.enterChild(std::string("name")));
    EXPECT_NE(0, m.it.enterNextSibling()) << "one child remains";
}

// The children of the element it stands on, as "name=value" or "id=value".
std::vector<std::string> childrenOf(const QXLMessageIterator& it) {
    // A copy, so the caller stays put. A nonzero id labels the child, otherwise its name, so `<e
    // name="100">` also prints as "100=…".
    std::vector<std::string> children;
    QXLMessageIterator c(it);
    for (int more = c.enterFirstChild(); more == 0; more = c.enterNextSibling()) {
        std::string value;
        c.getValue(value);
        children.push_back((c.getID() != 0 ? std::to_string(c.getID()) : c.getName()) + "=" + value);
    }
    return children;
}

// A stored text may hold a key more than once (written by hand or by an
// older version). Every put that replaces leaves exactly one child of that
// key, the new value, in the tree and in its saved text; the other children
// stay as they were, in order.
TEST(Writers, APutOverAKeyTheStoredTextHoldsSeveralTimesLeavesOnlyTheNewValue) {
    const std::string key = "k";
    // One kind of put per row. `element` is repeated in the stored text, `written` is how
    // childrenOf prints the new child, and `write` and `read` use the key.
    const struct {
        const char* put;
        const char* element;  // the key's element as the stored text has it
        const char* written;  // the new child as the tree holds it
        std::function<int(QXLMessageIterator&)> write;
        std::function<int(const QXLMessageIterator&, std::string&)> read;
    } puts[] = {
        {"putValue by key", "<e name=\"k\">old</e>", "k=new",
         [&](QXLMessageIterator& it) { return it.putValue(std::string("new"), key); },
         [&](const QXLMessageIterator& it, std::string& v) { return it.getValue(v, key); }},
        {"putValueBase64 by key", "<e name=\"k\">b2xk</e>", "k=bmV3",
         [&](QXLMessageIterator& it) { return it.putValueBase64(std::string("new"), key); },
         [&](const QXLMessageIterator& it, std::string& v) { return it.getValueBase64(v, key); }},
        {"putObject by name", "<e name=\"k\">b2xk</e>", "k=bmV3",
         [&](QXLMessageIterator& it) { return it.putObject(std::string("new"), QXLWriterStringBase64(), key); },
         [&](const QXLMessageIterator& it, std::string& v) { return it.getValueBase64(v, key); }},
        {"putObject by id", "<e id=\"100\">old</e>", "100=new",
         [](QXLMessageIterator& it) { return it.putObject(std::string("new"), QXLWriterString(), 100); },
         [](const QXLMessageIterator& it, std::string& v) { return it.getObject(v, QXLReaderString(), 100); }},
    };
    for (const auto& p : puts) {
        for (int times : {2, 3}) {
            SCOPED_TRACE(std::string(p.put) + ", the key " + std::to_string(times) + " times");
            // The key, then a namesake of the other kind and an unrelated child, each time.
            std::string stored = "<qxl-message format=\"1\">";
            std::vector<std::string> expected;
            for (int i = 0; i < times; ++i) {
                const std::string n = std::to_string(i);
                stored += p.element + ("<e name=\"100\">" + n + "</e><e id=\"7\">s" + n + "</e>");
                // Only the non-key children are expected. For times = 2 that gives "100=0",
                // "7=s0", "100=1", "7=s1", and then the new value last.
                expected.insert(expected.end(), {"100=" + n, "7=s" + n});
            }
            stored += "</qxl-message>";
            expected.push_back(p.written);

            Msg m;
            // getErrorMessage gives the reason when the stored text does not load.
            ASSERT_EQ(0, m.msg->load(stored, 0)) << getErrorMessage();
            ASSERT_EQ(0, p.write(m.it));
            Msg saved;
            // Reloading the saved text checks that it, too, holds the key only once.
            ASSERT_EQ(0, saved.msg->load(m.msg->toString(), 0)) << m.msg->toString();
            for (const Msg* tree : {&m, &saved}) {
                EXPECT_EQ(expected, childrenOf(tree->it)) << tree->msg->toString();
                std::string v;
                ASSERT_EQ(0, p.read(tree->it, v));
                EXPECT_EQ("new", v);
            }
        }
    }
}

TEST(Writers, EnvironmentIdIsWrittenAsGuidText) {
    Msg m;
    // Built from two 64-bit halves. Its toString form is what the element's text must hold.
    QXLEID eid(0x0123456789abcdefULL, 0x1122334455667788ULL);
    ASSERT_EQ(0, m.it.putObj(eid, 1866));
    std::string text;
    ASSERT_EQ(0, m.it.getValue(text, 1866));
    EXPECT_EQ(eid.toString(), text);
    QXLEID back;
    ASSERT_EQ(0, m.it.getObj(back, 1866));
    EXPECT_EQ(eid, back);

    m.it.putValue(std::string("not-a-guid"), 1867);
    // Text that is not a GUID fails to read. back keeps the value read at 464.
    EXPECT_EQ(-1, m.it.getObj(back, 1867));
    EXPECT_EQ(eid, back) << "a failed read leaves the target alone";
}

TEST(WritersDeathTest, EmptyElementIdIsFatal) {
    Msg m;
    // An id of 0 is a fatal error here. The empty pattern matches any death message.
    EXPECT_DEATH(QXLWriterID(QXLWriterString(), 0)(m.it, std::string("x")), "");
}

TEST(Readers, RequiredAndOptionalIdReadersOnAMissingElement) {
    Msg m;
    int calls = 0;
    int v = 0;
    // The third argument chooses the case: 1 makes a missing element -1, and 0 makes it 0. Neither
    // case calls the inner reader.
    EXPECT_EQ(-1, QXLReaderID(CountingReader{&calls}, 5, 1)(m.it, v));
    EXPECT_EQ(0, QXLReaderID(CountingReader{&calls}, 5, 0)(m.it, v));
    EXPECT_EQ(-1, m.it.getObject(v, CountingReader{&calls}, 5)) << "getObject with an id is required";
    EXPECT_EQ(0, calls) << "the inner reader is never called for a missing element";

    m.it.putValue(3, 5);
    // Once element 5 exists, the required reader calls the inner one once and succeeds.
    EXPECT_EQ(0, QXLReaderID(CountingReader{&calls}, 5, 1)(m.it, v));
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(m.it.isTop()) << "the reader returns to the element it started from";
}

TEST(Readers, ListKeepsTheItemsBeforeAFailingOneAndReturnsToItsElement) {
    Msg m;
    // addChild leaves the iterator inside container 50, so the items 7 and their fields go under
    // it.
    m.it.addChild(50);  // a container element
    for (int i = 0; i < 4; ++i) {
        m.it.addChild(7);
        // Item index 2 gets no field 1, so Point::Reader fails on it.
        if (i != 2)
            m.it.putValue(i, 1);  // the third item has no x
        m.it.leaveChild();
    }
    std::vector<Point> points;
    // Id 0 reads the list at the current element, 50. Items 0 and 1 are kept; item 2 fails and
    // item 3 is never read.
    EXPECT_EQ(-1, m.it.getObject(points, QXLReaderList(Point::Reader(), 7, 1), 0));
    ASSERT_EQ(2u, points.size());
    EXPECT_EQ(0, points[0].x);
    EXPECT_EQ(1, points[1].x);
    EXPECT_EQ(50, m.it.getID()) << "back at the container";

    std::vector<Point> none;
    // No items 9: required gives -1, optional gives 0, and `none` stays empty.
    EXPECT_EQ(-1, m.it.getObject(none, QXLReaderList(Point::Reader(), 9, 1), 0));
    EXPECT_EQ(0, m.it.getObject(none, QXLReaderList(Point::Reader(), 9, 0), 0));
    EXPECT_TRUE(none.empty());
}

TEST(Readers, SetsOfTextsAndIdsAndTheEmptyListMarker) {
    Msg m;
    std::set<std::string> texts{"b.example", "a.example", "c.example"};
    // Each text is written as its own child 1558. The sets compare equal whatever order the
    // children were written in.
    ASSERT_EQ(0, m.it.putObject(texts, QXLWriterListT<QXLWriterIDT<int, QXLWriterString>>(1558), 0));
    std::set<std::string> back;
    ASSERT_EQ(0, m.it.getObject(back, QXLReaderSet(QXLReaderString(), 1558, 1), 0));
    EXPECT_EQ(texts, back);

    QXLEIDList ids{QXLEID(0, 1), QXLEID(0, 2)};
    ASSERT_EQ(0, m.it.putObject(ids, QXLWriterList(QXLGUIDWriter(), 1866), 0));
    QXLEIDList idsBack;
    ASSERT_EQ(0, m.it.getObject(idsBack, QXLReaderSet(QXLGUIDReader(), 1866, 1), 0));
    EXPECT_EQ(ids, idsBack);

    // A third child 1866 with text that is not a GUID, written after the two good ones.
    m.it.addChild(1866);
    m.it.putValue(std::string("bad"));
    m.it.leaveChild();
    QXLEIDList partial;
    EXPECT_EQ(-1, m.it.getObject(partial, QXLReaderSet(QXLGUIDReader(), 1866, 1), 0));
    // The two good ids read before the bad one stay in `partial`.
    EXPECT_EQ(ids, partial) << "the bad item is not inserted";

    // The marker records an empty list under 1559, unlike having no element 1559 at all.
    m.it.putEmptyList(1559);
    std::set<std::string> empty;
    EXPECT_EQ(0, m.it.getObject(empty, QXLReaderSet(QXLReaderString(), 1559, 1), 0))
        << "a recorded empty list reads as a list without items, even when required";
    EXPECT_TRUE(empty.empty());
}

TEST(Readers, AnswerReaderFillsItsTarget) {
    Msg m;
    m.it.putObj(Point{9, "answer"}, 391);
    Point p;
    // Returns an owning pointer; unique_ptr deletes it. The last argument 1 makes element 391
    // required.
    std::unique_ptr<QXLMsgReader> reader(newQXLReaderData(p, 391, 1));
    ASSERT_EQ(0, reader->read(m.it));
    EXPECT_EQ(9, p.x);
    Point q;
    std::unique_ptr<QXLMsgReader> missing(newQXLReaderData(q, 392, 1));
    EXPECT_EQ(-1, missing->read(m.it));
    // Passing the reader explicitly with 0 makes the missing 392 optional, so read answers 0.
    std::unique_ptr<QXLMsgReader> optional(newQXLReaderData(q, Point::Reader(), 392, 0));
    EXPECT_EQ(0, optional->read(m.it));

    std::unique_ptr<QXLMsgWriter> writer(newQXLWriterData(p, Point::Writer(), 393));
    ASSERT_EQ(0, writer->write(m.it));
    EXPECT_EQ(0, m.it.checkChild(393));
}

// ---------------------------------------------------------------- derived types

struct Device {
    // The virtual destructor lets the readers cast to the real class with dynamic_cast and lets
    // shared_ptr<Device> delete any subclass.
    virtual ~Device() = default;
    std::string name;
};
struct Disk : Device {
    int size = 0;
};
struct Net : Device {
    std::string mac;
};
struct Generic : Device {};

struct DiskWriter : QXLWriterBaseT<DiskWriter> {
    // A text type id with no namespace. disk.key() below is just this text.
    static const char* getStrTypeID() { return "hddType"; }
    int operator()(QXLMessageIterator& it, const Disk& d) const {
        it.putValue(d.name, 1);
        return it.putValue(d.size, 2);
    }
};
struct DiskReader {
    int operator()(const QXLMessageIterator& it, Disk& d) const {
        return it.getValue(d.name, 1) == 0 && it.getValue(d.size, 2) == 0 ? 0 : -1;
    }
};
struct NetWriter : QXLWriterBaseT<NetWriter> {
    // Numeric namespace and type, so this factory's key is "292:170".
    static int getNSID() { return 292; }
    static int getTypeID() { return 170; }
    int operator()(QXLMessageIterator& it, const Net& n) const {
        it.putValue(n.name, 1);
        return it.putValue(n.mac, 3);
    }
};
struct NetReader {
    int operator()(const QXLMessageIterator& it, Net& n) const {
        return it.getValue(n.name, 1) == 0 && it.getValue(n.mac, 3) == 0 ? 0 : -1;
    }
};
struct GenericWriter : QXLWriterBaseT<GenericWriter> {
    static const char* getStrTypeID() { return "deviceType"; }
    int operator()(QXLMessageIterator& it, const Generic& g) const { return it.putValue(g.name, 1); }
};
struct GenericReader {
    int operator()(const QXLMessageIterator& it, Generic& g) const { return it.getValue(g.name, 1); }
};

typedef std::vector<boost::shared_ptr<Device>> DeviceList;

struct DerivedTypes : ::testing::Test {
    // Registered as fixture members, with `false` meaning not the default factory. Each test
    // builds a new fixture and a second live registration of a type is fatal, so each registration
    // must end with its fixture.
    QXLDerivedParserFactoryT<Disk, Device, Device, DiskReader, DiskWriter> disk{false};
    QXLDerivedParserFactoryT<Net, Device, Device, NetReader, NetWriter> net{false};

    static DeviceList twoDevices() {
        boost::shared_ptr<Disk> d(new Disk());
        d->name = "hdd0";
        d->size = 64;
        boost::shared_ptr<Net> n(new Net());
        n->name = "net0";
        n->mac = "00:1c:42:00:00:01";
        return DeviceList{d, n};
    }
};

TEST_F(DerivedTypes, ListRoundTripsEachObjectAsItsOwnClass) {
    EXPECT_EQ("hddType", disk.key());
    EXPECT_EQ("292:170", net.key());
    Msg m;
    DeviceList devices = twoDevices();
    // Each device becomes a child 1114 inside element 1112, typed by its own class's writer.
    ASSERT_EQ(0, m.it.putObject(devices, QXLWriterDerivedList<int, Device>(1114), 1112));

    auto_destroy<QXLMessage> back(QXLMessage::getFactory()->createNew());
    ASSERT_EQ(0, back->load(m.msg->toString(), 0));
    QXLMessageIterator bit(back.get());
    DeviceList read;
    // The arguments are the item id, 0 for not required, and the fall-back flag. Each item is
    // rebuilt by the factory its type name selects.
    ASSERT_EQ(0, bit.getObject(read, QXLReaderDerivedList<int, Device>(1114, 0, true), 1112));
    ASSERT_EQ(2u, read.size());
    Disk* d = dynamic_cast<Disk*>(read[0].get());
    Net* n = dynamic_cast<Net*>(read[1].get());
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(64, d->size);
    EXPECT_EQ("00:1c:42:00:00:01", n->mac);
}

TEST_F(DerivedTypes, UnregisteredClassNeedsTheDefaultFactoryToBeWritten) {
    Msg m;
    boost::shared_ptr<Device> g(new Generic());
    g->name = "other";
    // Generic has no registered factory, and no default exists yet.
    EXPECT_EQ(-1, QXLWriterDerived<Device>()(m.it, g)) << "no factory for the class and no default";
    EXPECT_EQ(-1, QXLWriterDerived<Device>()(m.it, boost::shared_ptr<Device>())) << "an empty pointer";

    // `true` makes this the default factory for Device. It stays registered until the end of the
    // test.
    QXLDerivedParserFactoryT<Generic, Device, Device, GenericReader, GenericWriter> fallback(true);
    EXPECT_EQ(&fallback, (QXLDerivedParserFactory<Device, Device>::defaultFactory()));
    struct Plain : Device {};
    boost::shared_ptr<Device> plain(new Plain());
    // Plain is not a Generic, so even the default factory refuses it.
    EXPECT_EQ(-1, QXLWriterDerived<Device>()(m.it, plain))
        << "the default factory writes only objects of its own class";
}

TEST_F(DerivedTypes, UnknownTypeNameIsReadByTheDefaultOnlyWithTheFallbackFlag) {
    Msg m;
    m.it.addChild(1114);
    // A type name with no registered factory, so only a fall-back read can take this item.
    m.it.setTypeName("", "usbType");
    m.it.putValue(std::string("usb0"), 1);
    m.it.leaveChild();

    DeviceList list;
    EXPECT_EQ(-1, m.it.getObject(list, QXLReaderDerivedList<int, Device>(1114, 1, true), 0))
        << "fall-back set but no default factory";
    QXLDerivedParserFactoryT<Generic, Device, Device, GenericReader, GenericWriter> fallback(true);
    // A default factory now exists, but fall-back is off, so the read still fails.
    EXPECT_EQ(-1, m.it.getObject(list, QXLReaderDerivedList<int, Device>(1114, 1, false), 0));
    EXPECT_TRUE(list.empty()) << "a failed item is removed again";
    // Only with both the default factory and the flag is the item read as a Generic.
    ASSERT_EQ(0, m.it.getObject(list, QXLReaderDerivedList<int, Device>(1114, 1, true), 0));
    ASSERT_EQ(1u, list.size());
    EXPECT_NE(nullptr, dynamic_cast<Generic*>(list[0].get()));
    EXPECT_EQ("usb0", list[0]->name);
}

TEST_F(DerivedTypes, PointerWriterRefusesOtherClassesAndNull) {
    Msg m;
    Net other;
    // A Net seen through Device* is not a Disk, so the Disk writer refuses it. A null pointer is
    // refused too.
    EXPECT_EQ(-1, m.it.putObject(static_cast<const Device*>(&other), QXLWriterPointerDataT<Disk, DiskWriter>(), 0));
    EXPECT_EQ(-1, m.it.putObject(static_cast<const Device*>(nullptr), QXLWriterPointerDataT<Disk, DiskWriter>(), 0));
    // The refused writes still leave the type name on the current element, but nothing else.
    EXPECT_EQ("hddType", m.it.getTypeName()) << "only the type is written";
    EXPECT_NE(0, m.it.enterFirstChild()) << "and no value element";
}

TEST_F(DerivedTypes, PointerReaderDeletesWhatItCouldNotRead) {
    Msg m;
    Device* out = nullptr;
    // No fields exist yet, so the read fails and `out` stays null; the Disk it built is not handed
    // out.
    EXPECT_EQ(-1, (QXLReaderPointerDataT<Disk, DiskReader>()(m.it, out)));
    EXPECT_EQ(nullptr, out);
    m.it.putValue(std::string("d"), 1);
    m.it.putValue(8, 2);
    ASSERT_EQ(0, (QXLReaderPointerDataT<Disk, DiskReader>()(m.it, out)));
    // On success the caller owns the new object through `out`.
    std::unique_ptr<Device> owned(out);
    EXPECT_EQ(8, dynamic_cast<Disk&>(*owned).size);
}

void registerDiskTwice() {
    // Both registrations are alive at once in the same scope, which is fatal.
    QXLDerivedParserFactoryT<Disk, Device, Device, DiskReader, DiskWriter> a(false);
    QXLDerivedParserFactoryT<Disk, Device, Device, DiskReader, DiskWriter> b(false);
}

TEST(DerivedTypesDeathTest, SecondRegistrationOfATypeIsFatal) { EXPECT_DEATH(registerDiskTwice(), ""); }

}  // namespace
