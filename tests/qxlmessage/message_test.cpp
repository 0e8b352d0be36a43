// The message tree, its iterator and its XML text form.
#include <QXL/QXLMessage.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <malloc.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include "owned_message.h"

using namespace QXL;

namespace {

using qxlmessagetest::Msg;

// Gives the message's text form through toString, used both to compare whole messages and to
// search the written XML for expected fragments.
std::string textOf(const QXLMessage& m) { return m.toString(); }

// ---------------------------------------------------------------- the iterator

TEST(MessageIterator, MovesByIdAndNameAndStaysOnFailure) {
    // Children 10, 20, 10 and one named "named" are added at the top, each left again, so the
    // iterator ends at the top.
    Msg m;
    ASSERT_EQ(0, m.it.addChild(10));
    ASSERT_EQ(0, m.it.putValue(std::string("a")));
    ASSERT_EQ(0, m.it.leaveChild());
    ASSERT_EQ(0, m.it.addChild(20));
    ASSERT_EQ(0, m.it.leaveChild());
    ASSERT_EQ(0, m.it.addChild(10));
    ASSERT_EQ(0, m.it.putValue(std::string("b")));
    ASSERT_EQ(0, m.it.leaveChild());
    ASSERT_EQ(0, m.it.addChild(std::string("named")));
    ASSERT_EQ(0, m.it.leaveChild());

    EXPECT_NE(0, m.it.leaveChild()) << "the top element has no parent";
    EXPECT_TRUE(m.it.isTop());
    EXPECT_NE(0, m.it.enterChild(30));
    EXPECT_TRUE(m.it.isTop()) << "a failed move must not move";

    std::string v;
    // enterFirstChild(10) lands on the first element 10. enterNextSibling(10) then skips 20 to
    // reach the second one, and a further call fails without moving.
    ASSERT_EQ(0, m.it.enterFirstChild(10));
    ASSERT_EQ(0, m.it.getValue(v));
    EXPECT_EQ("a", v);
    ASSERT_EQ(0, m.it.enterNextSibling(10)) << "skips the element 20 between";
    ASSERT_EQ(0, m.it.getValue(v));
    EXPECT_EQ("b", v);
    EXPECT_NE(0, m.it.enterNextSibling(10));
    // After the failed enterNextSibling the iterator is still on the second element 10, whose id
    // getID reports.
    EXPECT_EQ(10, m.it.getID());
    ASSERT_EQ(0, m.it.leaveChild());

    // checkChild looks among the children of the current element (the top again after leaveChild)
    // and accepts ids or names. An absent name gives nonzero.
    EXPECT_EQ(0, m.it.checkChild(20));
    EXPECT_EQ(0, m.it.checkChild(std::string("named")));
    EXPECT_NE(0, m.it.checkChild(std::string("other")));
    ASSERT_EQ(0, m.it.enterChild(std::string("named")));
    EXPECT_EQ("named", m.it.getName());
    // An element made by name reports id 0.
    EXPECT_EQ(0, m.it.getID());
}

TEST(MessageIterator, RemoveCurrentDeletesAndMovesToParent) {
    Msg m;
    // The iterator is left on element 1, which holds element 2, before removeCurrent. The whole
    // subtree goes and the iterator moves to the top.
    m.it.addChild(1);
    m.it.addChild(2);
    m.it.putValue(7, 0);
    m.it.leaveChild();
    ASSERT_EQ(0, m.it.removeCurrent());
    EXPECT_TRUE(m.it.isTop());
    EXPECT_NE(0, m.it.checkChild(1));
    EXPECT_NE(0, m.it.removeCurrent()) << "the top element cannot be removed";
}

TEST(MessageIterator, PutValueWithIdReplacesTheFirstChildWithThatId) {
    Msg m;
    // A second putValue with the same id overwrites the value of the existing child rather than
    // adding a sibling. enterNextSibling shows that only one element 5 exists.
    ASSERT_EQ(0, m.it.putValue(std::string("one"), 5));
    ASSERT_EQ(0, m.it.putValue(std::string("two"), 5));
    std::string v;
    ASSERT_EQ(0, m.it.getValue(v, 5));
    EXPECT_EQ("two", v);
    ASSERT_EQ(0, m.it.enterChild(5));
    EXPECT_NE(0, m.it.enterNextSibling(5)) << "one element, not two";
}

TEST(MessageIterator, AChildIsFoundByIdHoweverItCameIn) {
    // Each way a child with an id can come in; afterwards a value put with
    // that id replaces the child's, and ids 64 apart are told apart.
    const std::string text = "<qxl-message format=\"1\"><e id=\"7\"><e id=\"5\">read</e>"
                             "<e id=\"69\">far</e></e></qxl-message>";
    // Each call returns a new message read from text. The caller owns it, and every way below
    // hands it to auto_destroy in the loop.
    const auto loaded = [&] {
        QXLMessage* m = QXLMessage::getFactory()->createNew();
        EXPECT_EQ(0, m->load(text, 0));
        return m;
    };
    // A new element 7 given the children of a read one, copied or moved.
    const auto intoSeven = [&](bool move) {
        // The source message is destroyed when intoSeven returns, so the copied or moved children
        // must be complete in the new message without it.
        auto_destroy<QXLMessage> from(loaded());
        QXLMessageIterator f(from.get());
        f.enterChild(7);
        QXLMessage* m = QXLMessage::getFactory()->createNew();
        QXLMessageIterator it(m);
        it.addChild(7);
        if (move)
            it.moveChildrenFrom(f);
        else
            it.copyChildrenFrom(f);
        return m;
    };
    // Each makes a message whose element 7 holds the children 5 and 69.
    const struct {
        const char* how;
        std::function<QXLMessage*()> make;
    } ways[] = {
        {"read from text", loaded},
        {"message copied", [&] {
             auto_destroy<QXLMessage> from(loaded());
             return from->copy(0);
         }},
        {"children copied", [&] { return intoSeven(false); }},
        {"children moved", [&] { return intoSeven(true); }},
        {"added", [&] {
             QXLMessage* m = QXLMessage::getFactory()->createNew();
             QXLMessageIterator it(m);
             it.addChild(7);
             it.addChild(5);
             it.leaveChild();
             it.putValue(std::string("far"), 69);
             return m;
         }},
        {"marked empty", [&] {
             QXLMessage* m = QXLMessage::getFactory()->createNew();
             QXLMessageIterator it(m);
             it.addChild(7);
             // Child 5 comes in here as an empty-list marker. The put of "new" under 5 in the loop
             // must turn it into the value element instead of adding a second element 5.
             it.putEmptyList(5);
             it.putValue(std::string("far"), 69);
             return m;
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        auto_destroy<QXLMessage> msg(way.make());
        QXLMessageIterator it(msg.get());
        ASSERT_EQ(0, it.enterChild(7));
        // Putting "new" under 5 must replace the child 5 that each way brought in, whatever its
        // origin.
        ASSERT_EQ(0, it.putValue(std::string("new"), 5));
        ASSERT_EQ(0, it.putValue(std::string("other"), 133));  // 5 + 2 * 64
        std::string v;
        EXPECT_EQ(0, it.getValue(v, 5));
        EXPECT_EQ("new", v);
        EXPECT_EQ(0, it.getValue(v, 69));
        EXPECT_EQ("far", v);
        EXPECT_EQ(0, it.getValue(v, 133));
        EXPECT_EQ("other", v);
        ASSERT_EQ(0, it.enterChild(5));
        EXPECT_NE(0, it.enterNextSibling(5)) << "one element with id 5, not two";
        it.leaveChild();
        // removeChildren returns how many elements it removed: exactly one element 69.
        EXPECT_EQ(1, it.removeChildren(69));
        EXPECT_NE(0, it.getValue(v, 69));
    }
}

TEST(MessageIterator, NumbersAndFlagsRoundTripAndRefuseBadText) {
    Msg m;
    // Each value goes under its own id. Ids 6 to 9 hold numbers put as strings, to test how reads
    // parse text.
    m.it.putValue(-42, 1);
    m.it.putValue(4000000000u, 2);
    m.it.putValue(-9000000000000LL, 3);
    m.it.putValue(true, 4);
    m.it.putValue(0.1, 5);
    m.it.putValue(std::string("12abc"), 6);
    m.it.putValue(std::string(" 17\n"), 7);
    m.it.putValue(std::string("-1"), 8);
    m.it.putValue(std::string("true"), 9);

    // The outputs start at fixed values, so a failed read that left an output unchanged is
    // visible.
    int i = 0;
    unsigned u = 0;
    long long ll = 0;
    bool b = false;
    double d = 0;
    EXPECT_EQ(0, m.it.getValue(i, 1));
    EXPECT_EQ(-42, i);
    EXPECT_EQ(0, m.it.getValue(u, 2));
    EXPECT_EQ(4000000000u, u);
    EXPECT_EQ(0, m.it.getValue(ll, 3));
    EXPECT_EQ(-9000000000000LL, ll);
    EXPECT_EQ(0, m.it.getValue(b, 4));
    EXPECT_TRUE(b);
    EXPECT_EQ(0, m.it.getValue(d, 5));
    EXPECT_EQ(0.1, d) << "doubles are written in their shortest exact form";
    EXPECT_EQ(0, m.it.getValue(i, 7)) << "surrounding white space is allowed";
    EXPECT_EQ(17, i);
    // Reading the text "true" into a bool succeeds.
    EXPECT_EQ(0, m.it.getValue(b, 9));

    // i is set to 99 before the failing reads. Each failure must leave it at 99, which the last
    // check on i confirms.
    i = 99;
    // Trailing letters after the digits make the whole read fail rather than stopping at 12.
    EXPECT_NE(0, m.it.getValue(i, 6));
    EXPECT_NE(0, m.it.getValue(i, 2)) << "out of range for int";
    EXPECT_NE(0, m.it.getValue(u, 8)) << "negative for unsigned";
    EXPECT_NE(0, m.it.getValue(i, 99)) << "missing";
    EXPECT_EQ(99, i) << "a failed read leaves the output alone";
    // -42 is not accepted as a flag, so reading a bool from it fails.
    EXPECT_NE(0, m.it.getValue(b, 1));
}

// A number or flag put over a value replaces all of it, whatever the value
// held before (nothing, a shorter or a longer text), and numbers of every
// length, past the twenty digits of the widest, keep all their digits.
TEST(MessageIterator, NumbersAndFlagsReplaceWhateverTheValueHeld) {
    // The values held before: empty, shorter than any number's text, and longer than all of them,
    // so a put that overwrote only a prefix would leave stray bytes behind.
    const std::string before[] = {"", "x", "a value much longer than any number's text"};
    // Each entry pairs a put with the exact decimal text expected. true and false are written as
    // "1" and "0".
    const struct {
        std::function<int(QXLMessageIterator&)> put;
        std::string text;
    } values[] = {
        {[](QXLMessageIterator& it) { return it.putValue(0, 1); }, "0"},
        {[](QXLMessageIterator& it) { return it.putValue(-7, 1); }, "-7"},
        {[](QXLMessageIterator& it) { return it.putValue(LLONG_MIN, 1); }, std::to_string(LLONG_MIN)},
        {[](QXLMessageIterator& it) { return it.putValue(LLONG_MAX, 1); }, std::to_string(LLONG_MAX)},
        {[](QXLMessageIterator& it) { return it.putValue(ULLONG_MAX, 1); }, std::to_string(ULLONG_MAX)},
        {[](QXLMessageIterator& it) { return it.putValue(true, 1); }, "1"},
        {[](QXLMessageIterator& it) { return it.putValue(false, 1); }, "0"},
    };
    for (const std::string& old : before)
        for (const auto& v : values) {
            SCOPED_TRACE(old + " -> " + v.text);
            Msg m;
            ASSERT_EQ(0, m.it.putValue(old, 1));
            ASSERT_EQ(0, v.put(m.it));
            std::string text;
            ASSERT_EQ(0, m.it.getValue(text, 1));
            EXPECT_EQ(v.text, text);
            // The written XML must hold the number as the whole content of element 1, so the text
            // form carries no leftover bytes either.
            EXPECT_NE(std::string::npos, textOf(*m.msg).find("<e id=\"1\">" + v.text + "</e>\n"));
        }
}

TEST(MessageIterator, ChildrenInheritTheNamespaceInEffectWhenAdded) {
    Msg m;
    // setNamespaceId on the top element sets the namespace that children added afterwards inherit.
    // Setting it back to 0 gives later children none.
    m.it.setNamespaceId(292);
    m.it.addChild(1);
    EXPECT_EQ(292, m.it.getNamespaceId());
    m.it.leaveChild();
    m.it.setNamespaceId(0);
    m.it.addChild(2);
    EXPECT_EQ(0, m.it.getNamespaceId());
}

TEST(MessageIterator, EmptyListMarkerIsReplacedByItemsAndReplacesThem) {
    Msg m;
    // A plain item under 1558 comes first, so putEmptyList has to replace it with the marker.
    m.it.putValue(std::string("x"), 1558);
    ASSERT_EQ(0, m.it.putEmptyList(1558));
    EXPECT_EQ(0, m.it.checkEmptyList(1558));
    ASSERT_EQ(0, m.it.enterChild(1558));
    EXPECT_TRUE(m.it.isEmptyList());
    EXPECT_NE(0, m.it.enterNextSibling(1558)) << "the items were replaced by the one marker";
    m.it.leaveChild();

    // Adding a new element 1558 while the marker stands ends the empty list: checkEmptyList fails,
    // and the first element 1558 no longer reports a marker.
    m.it.addChild(1558);
    m.it.putValue(std::string("a"));
    m.it.leaveChild();
    EXPECT_NE(0, m.it.checkEmptyList(1558)) << "an item ends the empty list";
    ASSERT_EQ(0, m.it.enterChild(1558));
    EXPECT_FALSE(m.it.isEmptyList());
}

TEST(MessageIterator, ItemsEndEmptyListsThatArrivedByTextOrCopy) {
    Msg m;
    m.it.putEmptyList(1558);
    m.it.putEmptyList(1114);
    m.it.addChild(1558);  // ends the list of 1558 only
    m.it.leaveChild();
    EXPECT_NE(0, m.it.checkEmptyList(1558));
    EXPECT_EQ(0, m.it.checkEmptyList(1114));

    // The marker of 1114 travels through the text form and through copies, and
    // the first item added there still ends that list.
    QXLMessage* read = QXLMessage::getFactory()->createNew();
    ASSERT_EQ(0, read->load(m.msg->toString(), 0));
    QXLMessage* copied = QXLMessage::getFactory()->createNew();
    copied->init(0);
    std::unique_ptr<QXLMessageIterator> from(read->createIterator());
    std::unique_ptr<QXLMessageIterator> to(copied->createIterator());
    ASSERT_EQ(0, to->copyChildrenFrom(*from));
    // Each message is destroyed inside the loop once checked. Neither is wrapped in an owner, so
    // this is their only release.
    for (QXLMessage* message : {read, copied}) {
        std::unique_ptr<QXLMessageIterator> it(message->createIterator());
        EXPECT_EQ(0, it->checkEmptyList(1114));
        it->addChild(1114);
        it->leaveChild();
        EXPECT_NE(0, it->checkEmptyList(1114));
        message->destroy();
    }
}

TEST(MessageIterator, MovedChildrenLeaveTheirSourceAndNeverEnterThemselves) {
    Msg source;
    source.it.addChild(1185);
    source.it.putValue(std::string("disk"), 1500);
    source.it.putEmptyList(1114);
    source.it.leaveChild();
    source.it.putValue(std::string("cd"), 1501);
    // before keeps the source's text, so the moved children can later be rebuilt in a fresh
    // message and compared.
    const std::string before = textOf(*source.msg);

    Msg target;
    target.it.putValue(std::string("kept"), 7);
    // The move takes every child of the source's current element, the top: 1185 with its subtree
    // and marker, and 1501.
    ASSERT_EQ(0, target.it.moveChildrenFrom(source.it));
    // reset puts the source iterator back on the top before checking that it is childless.
    source.it.reset();
    EXPECT_NE(0, source.it.enterChild(1185)) << "the source has no children left";
    EXPECT_NE(0, source.it.enterChild(1501));

    // The target holds its own child first, then the moved ones, with their
    // subtrees and the empty-list mark, as a copy would have them.
    Msg copied;
    copied.it.putValue(std::string("kept"), 7);
    Msg original;
    // original is loaded from the saved text and copied into copied after copied's own child 7,
    // giving the tree the move should have produced.
    ASSERT_EQ(0, original.msg->load(before, 0)) << getErrorMessage();
    ASSERT_EQ(0, copied.it.copyChildrenFrom(original.it));
    EXPECT_TRUE(copied.msg->isEqual(*target.msg)) << textOf(*target.msg);

    // Into itself or below itself: refused, nothing moves.
    target.it.reset();
    ASSERT_EQ(0, target.it.enterChild(1185));
    // top stands on the target's top, an ancestor of element 1185 where target.it stands, so the
    // move would put 1185 inside itself.
    QXLMessageIterator top(target.msg.get());
    EXPECT_NE(0, target.it.moveChildrenFrom(top));
    EXPECT_NE(0, top.moveChildrenFrom(top));
    // Both refused moves must leave the target unchanged, still equal to copied.
    EXPECT_TRUE(copied.msg->isEqual(*target.msg)) << textOf(*target.msg);
}

// An element marked as an empty list that gets a child is a list with items,
// whichever way the child comes; the saved text loads again.
TEST(MessageIterator, AChildEndsTheEmptyListMarkOfItsParent) {
    // Seven ways to give an element a child, each run against a marked top element and against a
    // marked element below the top.
    const struct {
        const char* name;
        std::function<void(QXLMessageIterator&)> add;
    } ways[] = {
        {"addChild by name", [](QXLMessageIterator& it) { it.addChild(std::string("sample")); }},
        {"addChild by id", [](QXLMessageIterator& it) { it.addChild(7); }},
        {"putValue by key", [](QXLMessageIterator& it) { it.putValue(std::string("1"), std::string("disabled")); }},
        {"putValue by id", [](QXLMessageIterator& it) { it.putValue(std::string("1"), 3); }},
        {"putEmptyList", [](QXLMessageIterator& it) { it.putEmptyList(9); }},
        {"copyChildrenFrom", [](QXLMessageIterator& it) {
             // The source message lives only inside the lambda, so the copy or move must be
             // complete before it is destroyed.
             Msg other;
             other.it.putValue(std::string("v"), 4);
             it.copyChildrenFrom(other.it);
         }},
        {"moveChildrenFrom", [](QXLMessageIterator& it) {
             Msg other;
             other.it.putValue(std::string("v"), 4);
             it.moveChildrenFrom(other.it);
         }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        // The top element marked empty, as a stored text may be.
        Msg top;
        ASSERT_EQ(0, top.msg->load(std::string("<qxl-message list=\"empty\"/>"), 0)) << getErrorMessage();
        ASSERT_TRUE(top.it.isEmptyList());
        w.add(top.it);
        // reset returns to the top, the element that received the child, before the mark is
        // checked.
        top.it.reset();
        EXPECT_FALSE(top.it.isEmptyList());
        Msg back;
        // The saved text must load again. A text with the mark still set beside a child is refused
        // by load, as the hostile-text cases show with "marker with items".
        EXPECT_EQ(0, back.msg->load(textOf(*top.msg), 0)) << getErrorMessage() << "\n" << textOf(*top.msg);
        EXPECT_TRUE(back.msg->isEqual(*top.msg)) << textOf(*back.msg);

        // A marker below the top.
        Msg below;
        // putEmptyList leaves the iterator on the top, so enterChild then moves onto the marker
        // element before the child is added.
        below.it.putEmptyList(1558);
        ASSERT_EQ(0, below.it.enterChild(1558));
        w.add(below.it);
        below.it.reset();
        EXPECT_NE(0, below.it.checkEmptyList(1558));
        EXPECT_EQ(0, back.msg->load(textOf(*below.msg), 0)) << getErrorMessage() << "\n" << textOf(*below.msg);
    }
}

TEST(MessageIterator, ValuesUnderKeyNamesAreReplacedAndBase64) {
    Msg m;
    ASSERT_EQ(0, m.it.addChild(std::string("root")));
    // The key "disabled" is written twice, so only the later "0" may remain under it.
    ASSERT_EQ(0, m.it.putValueBase64(std::string("1"), std::string("disabled")));
    ASSERT_EQ(0, m.it.putValueBase64(std::string("0"), std::string("disabled")));
    std::string raw, decoded;
    ASSERT_EQ(0, m.it.getValue(raw, std::string("disabled")));
    EXPECT_EQ("MA==", raw) << "kept Base64-encoded in the tree";
    ASSERT_EQ(0, m.it.getValueBase64(decoded, std::string("disabled")));
    EXPECT_EQ("0", decoded);
    ASSERT_EQ(0, m.it.enterChild(std::string("disabled")));
    EXPECT_NE(0, m.it.enterNextSibling()) << "a second write replaces the key";
    m.it.leaveChild();
    // A key that is absent makes the Base64 read fail.
    EXPECT_NE(0, m.it.getValueBase64(decoded, std::string("absent")));

    m.it.putValue(std::string("not base64!"), std::string("bad"));
    // A value that is not valid Base64 makes getValueBase64 fail and leaves decoded at "0" from
    // the earlier read.
    EXPECT_NE(0, m.it.getValueBase64(decoded, std::string("bad")));
    EXPECT_EQ("0", decoded);
}

TEST(MessageIterator, ReadsNumbersAndTextsAtPaths) {
    Msg m;
    ASSERT_EQ(0, m.msg->load("<qxl-message format=\"1\"><e name=\"data\"><e name=\"qxp\"><e name=\"configuration\">"
                             "<e name=\"wait_job\">5000</e><e name=\"screenshot_update_time\">0.25</e>"
                             "<e name=\"bad\">fast</e><e id=\"17\">by id</e></e></e></e></qxl-message>",
                             0))
        << getErrorMessage();
    m.it.reset();
    m.it.enterChild(std::string("data"));  // absolute paths ignore where the iterator stands
    int i = -1;
    double d = 0;
    std::string s;
    // Absolute paths begin with a slash and walk names from the top. A step of decimal digits is
    // matched as an id, as the relative read below shows.
    EXPECT_EQ(0, m.it.readInt("/data/qxp/configuration/wait_job", i));
    EXPECT_EQ(5000, i);
    EXPECT_EQ(0, m.it.readDouble("/data/qxp/configuration/screenshot_update_time", d));
    EXPECT_EQ(0.25, d);
    EXPECT_EQ(0, m.it.readString("qxp/configuration/17", s)) << "relative path, decimal step as an id";
    EXPECT_EQ("by id", s);
    i = -1;
    // A text that is no number fails readInt, and i stays -1 through all three failures.
    EXPECT_NE(0, m.it.readInt("/data/qxp/configuration/bad", i));
    EXPECT_NE(0, m.it.readInt("/data/qxp/configuration/missing", i));
    EXPECT_NE(0, m.it.readInt("/data/qxp/configuration", i)) << "a container has no value";
    EXPECT_EQ(-1, i);
}

// ---------------------------------------------------------------- text form

struct TreeCase {
    // One named recipe that builds a tree into a fresh message. The same list feeds the
    // round-trip, stored-text, buffer and image tests.
    const char* name;
    std::function<void(QXLMessage&, QXLMessageIterator&)> build;
};

// Returns the 256 byte values 0 to 255 in order, used for values that XML cannot carry as they
// are.
std::string allBytes() {
    std::string s;
    for (int c = 0; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

const std::vector<TreeCase>& treeCases() {
    // Built once as a function-local static, so every test sees the same cases in the same order.
    // The stored-text test depends on that order, since it joins the texts one after another.
    static const std::vector<TreeCase> cases = {
        {"empty", [](QXLMessage&, QXLMessageIterator&) {}},
        {"ids and values",
         [](QXLMessage&, QXLMessageIterator& it) {
             it.addChild(1872);
             it.putValue(std::string("vm1"), 1000);
             it.putValue(1024, 1001);
             it.leaveChild();
             it.putValue(std::string("top text"));
         }},
        {"names with markup characters",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Quotes, ampersand and angle brackets in a name must be escaped in its attribute and
             // read back unchanged.
             it.addChild(std::string("a&b<c>\"d' e"));
             it.putValue(std::string("<x>&amp;\"q\"</x>"));
             it.leaveChild();
         }},
        {"namespaces and types by id and by name",
         [](QXLMessage&, QXLMessageIterator& it) {
             it.addChild(1);
             it.setNamespaceId(292);
             it.setTypeId(292, 120);
             it.setItemNamespace(300);
             it.leaveChild();
             it.addChild(2);
             it.setNamespaceName("urn:qxp:vm");
             it.setTypeName("urn:qxp:vm", "venv_configType");
             it.setItemNamespaceName("urn:item");
             it.leaveChild();
         }},
        {"base64 values with every byte",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Every byte value and an empty text, both through the Base64 setter.
             it.putValueBase64(allBytes(), 1962);
             it.putValueBase64(std::string(), 1963);
         }},
        {"raw values that XML cannot carry",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Raw values with control bytes, invalid UTF-8 and an embedded NUL. The string is
             // built with length 10 so the NUL and the text after it are kept.
             it.putValue(allBytes(), 1);
             it.putValue(std::string("\xff\xfe not utf-8"), 2);
             it.putValue(std::string("nul\0inside", 10), 3);
         }},
        {"empty lists",
         [](QXLMessage&, QXLMessageIterator& it) {
             it.putEmptyList(1558);
             it.addChild(1112);
             it.putEmptyList(1114);
             it.leaveChild();
         }},
        {"white space, line ends and unicode kept exactly",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Leading and trailing spaces, each kind of line end, a lone tab, a lone space and
             // multibyte UTF-8 must survive exactly.
             it.putValue(std::string("  lead and trail  "), 1);
             it.putValue(std::string("line1\nline2\r\nline3\r"), 2);
             it.putValue(std::string("\t"), 3);
             it.putValue(std::string(" "), 4);
             it.putValue(std::string("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"), 5);
         }},
        {"long texts with escapes, characters and controls past their start",
         [](QXLMessage&, QXLMessageIterator& it) {
             // plain is long enough that each escape or special byte falls well past the start of
             // its text, including in a namespace name and in a value beside a child.
             const std::string plain = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes";
             it.putValue(plain + "&" + plain + "<>" + plain.substr(0, 17) + "\"\r\n\t", 1);
             it.putValue(plain + "caf\xc3\xa9 \xe2\x82\xac" + plain + "\xf0\x9f\x98\x80", 2);
             it.putValue(plain + plain + "\x01", 3);
             it.putValue(plain + "\xc2\x85" + plain, 4);
             it.putValue(plain + "\xed\xa0\x80", 5);
             it.addChild(6);
             it.setNamespaceName(plain + "/\"quoted\"&" + plain);
             it.putValue(plain + "\"q\"\n" + plain + "\x7f", 0);
             it.putValue(std::string("x"), 7);
             it.leaveChild();
             it.addChild(8);
             it.putValue(std::string(40, 'a') + "\"q\"\n\t" + std::string(40, 'b'), 0);
             it.putValue(std::string("x"), 9);
             it.leaveChild();
         }},
        {"empty value versus no value",
         [](QXLMessage&, QXLMessageIterator& it) {
             // An element with an empty value and one with no value must stay different after the
             // round trip.
             it.putValue(std::string(), 1);
             it.addChild(2);
             it.leaveChild();
         }},
        {"value beside children",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Element 1 has its own value beside a child, which the text form writes as a value
             // attribute. Element 3's own value starts with a control byte.
             it.addChild(1);
             it.putValue(std::string("own\nvalue"));
             it.putValue(std::string("child"), 2);
             it.leaveChild();
             it.addChild(3);
             it.putValue(std::string("\x01raw"));
             it.addChild(4);
             it.leaveChild();
             it.leaveChild();
         }},
        {"lists of items in order",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Five items 1114 alternate with named elements, and their type names alternate
             // between two, so the order of siblings must survive.
             for (int i = 0; i < 5; ++i) {
                 it.addChild(1114);
                 it.setTypeName("", i % 2 ? "hdd" : "net");
                 it.putValue(i, 1);
                 it.leaveChild();
                 it.addChild(std::string("n") + std::to_string(i));
                 it.leaveChild();
             }
         }},
        {"deep nesting",
         [](QXLMessage&, QXLMessageIterator& it) {
             // A chain of 100 elements, each the child of the one before, with the value at the
             // bottom.
             for (int i = 1; i <= 100; ++i)
                 it.addChild(i);
             it.putValue(std::string("bottom"));
         }},
        {"message header",
         [](QXLMessage& m, QXLMessageIterator& it) {
             // Flags, message id, subscription name and headers, one of them holding a line end
             // and a control byte.
             m.setFlags(0x20);
             m.setID("4b1c0f0e-0000-4000-8000-000000000001");
             m.setSubscriptionName("qxl_event \"x\"");
             m.setHeader("target", "qxpenvm");
             m.setHeader("text", "line\nwith \x01 control");
             it.putValue(std::string("v"), 1);
         }},
        {"headers without elements",
         [](QXLMessage& m, QXLMessageIterator&) {
             m.setHeader("code", "0");
             m.setHeader("empty", "");
         }},
        {"each type and item attribute alone",
         [](QXLMessage&, QXLMessageIterator& it) {
             // Each element sets a single type or item attribute, so each is written and read
             // alone. Element 7 is marked empty and then gets an item namespace.
             it.addChild(1);
             it.setTypeId(0, 120);
             it.leaveChild();
             it.addChild(2);
             it.setTypeId(292, 0);
             it.leaveChild();
             it.addChild(3);
             it.setItemNamespace(300);
             it.leaveChild();
             it.addChild(4);
             it.setTypeName("", "vm_hard_diskType");
             it.leaveChild();
             it.addChild(5);
             it.setItemNamespaceName("urn:item");
             it.putValue(std::string("v"));
             it.leaveChild();
             it.putEmptyList(6);
             it.putEmptyList(7);
             it.enterChild(7);
             it.setItemNamespace(301);
             it.leaveChild();
             it.addChild(std::string("typed"));
             it.setNamespaceId(264);
             it.setTypeId(292, 121);
             it.putValue(std::string("named"), 8);
             it.leaveChild();
         }},
        {"texts and names of every short length in a shared namespace",
         [](QXLMessage&, QXLMessageIterator& it) {
             const std::string ns = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes";
             // Element 1 sets the shared namespace once. The 41 children, for n from 0 to 40, are
             // written inside it.
             it.addChild(1);
             it.setNamespaceName(ns);
             for (int n = 0; n <= 40; ++n) {
                 // Plain, then with a character to replace at its end, as an
                 // element's text and as an attribute beside a child.
                 it.addChild(std::string(static_cast<size_t>(n > 0 ? n : 1), static_cast<char>('a' + n % 26)));
                 it.putValue(std::string(static_cast<size_t>(n), 'v'), 1);
                 it.putValue(std::string(static_cast<size_t>(n), 'w') + "<", 2);
                 it.addChild(3);
                 it.putValue(std::string(static_cast<size_t>(n), 'q') + "\"");
                 it.putValue(std::string("x"), 4);
                 it.leaveChild();
                 it.leaveChild();
                 if (n == 20) {
                     // Another namespace between elements of the shared one.
                     it.addChild(5);
                     it.setNamespaceName("urn:other&more");
                     it.putValue(std::string("o"), 6);
                     it.leaveChild();
                 }
             }
             it.leaveChild();
         }},
    };
    return cases;
}

TEST(MessageText, EveryTreeRoundTripsLosslessly) {
    for (const TreeCase& c : treeCases()) {
        SCOPED_TRACE(c.name);
        Msg m;
        c.build(*m.msg, m.it);
        // save gives a buffer that createCharsSP takes into a shared pointer.
        char* raw = m.msg->save(0, "", 40500);
        ASSERT_NE(nullptr, raw);
        boost::shared_ptr<char> text = createCharsSP(raw);

        Msg back;
        // Reading the saved text back must give an equal tree, and writing it again must give the
        // identical text.
        ASSERT_EQ(0, back.msg->load(text.get(), 0)) << getErrorMessage() << "\n" << text.get();
        EXPECT_TRUE(back.msg->isEqual(*m.msg)) << text.get() << "\n---\n" << textOf(*back.msg);
        EXPECT_EQ(std::string(text.get()), textOf(*back.msg)) << "writing again gives the same text";

        // copy(0) must give an equal message as well.
        auto_destroy<QXLMessage> copy(m.msg->copy(0));
        EXPECT_TRUE(copy->isEqual(*m.msg));
    }
}

// Every tree is written exactly as the stored texts (expected/tree_texts.txt)
// hold it: the writer may get faster, its text may not change, since peers
// and stored files read it.
TEST(MessageText, EveryTreeIsWrittenAsTheStoredText) {
    std::string all;
    for (const TreeCase& c : treeCases()) {
        Msg m;
        c.build(*m.msg, m.it);
        // The case texts are joined in order, each after a "=== name" line, to match the stored
        // file's layout.
        all += std::string("=== ") + c.name + "\n" + textOf(*m.msg);
    }
    std::string expected;
    ASSERT_EQ(0, file2str(std::string(QXLMESSAGE_EXPECTED_DIR) + "/tree_texts.txt", expected));
    // at counts the leading bytes the two texts share, so the failure message can show 60 bytes
    // before the first difference and 100 after it.
    size_t at = 0;
    while (at < all.size() && at < expected.size() && all[at] == expected[at])
        ++at;
    // The size check catches the case where one text is a prefix of the other: at then stops at
    // the shorter length and the second check alone would pass.
    EXPECT_EQ(expected.size(), all.size());
    EXPECT_EQ(expected.size(), at) << "the texts differ at byte " << at << ":\nexpected: "
                                   << expected.substr(at > 60 ? at - 60 : 0, 160)
                                   << "\nwritten:  " << all.substr(at > 60 ? at - 60 : 0, 160);
}

// The answers recorded from a running agent (a VM's record with its devices,
// and its description) are written back byte for byte as they were read,
// through each of the writer's ways out.
TEST(MessageText, RecordedAnswersAreWrittenBackByteForByte) {
    for (const char* name : {"get_info.xml", "describe.xml"}) {
        SCOPED_TRACE(name);
        std::string text;
        ASSERT_EQ(0, file2str(std::string(QXLMESSAGE_RECORDED_DIR) + "/" + name, text));
        Msg m;
        ASSERT_EQ(0, m.msg->load(text, 0)) << getErrorMessage();
        EXPECT_EQ(text, m.msg->toString());
        // save with "UTF-8" and writeMessageBuffer are the other two ways out. Each must give the
        // file's bytes exactly.
        boost::shared_ptr<char> saved = createCharsSP(m.msg->save(0, "UTF-8", 40500));
        ASSERT_NE(nullptr, saved.get());
        EXPECT_EQ(text, std::string(saved.get()));
        char* data = nullptr;
        size_t size = 0;
        // writeMessageBuffer hands out a buffer of size bytes that the caller releases with free.
        ASSERT_TRUE(Internal::writeMessageBuffer(*m.msg, data, size));
        EXPECT_EQ(text, std::string(data, size));
        std::free(data);
    }
}

// Numbers in attributes (element, namespace and type ids) at the edges of
// every digit count are written as their whole decimal text and read back.
TEST(MessageText, NumbersInAttributesAreWrittenWholeAtEveryDigitCount) {
    // Values at the edges of each decimal width, plus 65535, INT_MAX, negatives and INT_MIN, so
    // number formatting is checked at every digit count and for both signs.
    const int values[] = {1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999, 65535, INT_MAX, -1, -9999, -10000, INT_MIN};
    for (int v : values) {
        SCOPED_TRACE(v);
        Msg m;
        ASSERT_EQ(0, m.it.addChild(v));
        // The same number goes in as the id, the namespace id and both type ids, so one text shows
        // all four attributes.
        ASSERT_EQ(0, m.it.setNamespaceId(v));
        ASSERT_EQ(0, m.it.setTypeId(v, v));
        ASSERT_EQ(0, m.it.putValue(std::string("x")));
        const std::string text = textOf(*m.msg);
        const std::string number = std::to_string(v);
        for (const char* attribute : {" id=\"", " ns=\"", " type-ns=\"", " type=\""})
            EXPECT_NE(std::string::npos, text.find(attribute + number + "\"")) << attribute << "\n" << text;
        Msg back;
        ASSERT_EQ(0, back.msg->load(text.c_str(), 0)) << getErrorMessage() << "\n" << text;
        EXPECT_TRUE(back.msg->isEqual(*m.msg)) << text;
    }
}

// Texts handed out in the writer's own buffers: each is the message's text,
// and stays so while the thread writes others (small and large) after it.
TEST(MessageText, TextsHandedOutInTheirBuffersStayTheirMessagesTexts) {
    struct Handed {
        // One handed-out text together with the text toString gave at the time. Checks run only
        // after all are written, so a later write that reused an earlier buffer would show.
        std::string expected;
        char* data = nullptr;
        size_t size = 0;
    };
    std::vector<Handed> handed;
    std::string big(100 * 1024, 'v');
    // Two rounds over all cases, so buffers from the first round are checked after the second
    // round has written more.
    for (int round = 0; round < 2; ++round) {
        for (const TreeCase& c : treeCases()) {
            Msg m;
            c.build(*m.msg, m.it);
            // The large value goes into every third message: those written when 2, 5, 8 and so on
            // have already been handed out.
            if (handed.size() % 3 == 2)
                m.it.putValue(big + c.name, 77);  // larger than the thread's kept buffer
            Handed h;
            h.expected = textOf(*m.msg);
            ASSERT_TRUE(QXL::Internal::writeMessageBuffer(*m.msg, h.data, h.size)) << getErrorMessage();
            ASSERT_NE(nullptr, h.data);
            handed.push_back(h);
        }
    }
    for (const Handed& h : handed) {
        EXPECT_TRUE(h.expected == std::string(h.data, h.size)) << h.expected.substr(0, 200);
        // A text may wait long in a queue: its buffer holds little more than it.
        EXPECT_LE(malloc_usable_size(h.data), h.size * 2 + 64) << h.size;
        std::free(h.data);
    }
}

TEST(MessageText, ControlCharactersTravelBase64SoTheTextShowsNoneButLayout) {
    // Escape, bell and DEL, two two-byte characters from the range that is sent Base64, and a text
    // with a no-break space and an accented letter, which may stay as text.
    const std::string values[] = {"esc \x1b[2J", "bell \x07", "del \x7f", "csi \xc2\x9b" "31m", "nel \xc2\x85",
                                  "fine \xc2\xa0 caf\xc3\xa9"};
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        Msg m;
        m.msg->setHeader("text", v);
        m.it.putValue(v, 1);
        m.it.addChild(2);
        m.it.putValue(v);
        m.it.putValue(std::string("child"), 3);
        m.it.leaveChild();
        const std::string text = textOf(*m.msg);
        // Each byte of the written text must be a line end or printable, so tab, CR and other
        // controls cannot appear in the layout or in a value.
        for (unsigned char c : text)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "byte " << int(c) << " in\n" << text;
        // These two characters are checked as their two-byte UTF-8 forms, since each of their
        // bytes passes the byte loop above.
        EXPECT_EQ(std::string::npos, text.find("\xc2\x9b")) << text;
        EXPECT_EQ(std::string::npos, text.find("\xc2\x85")) << text;
        Msg back;
        ASSERT_EQ(0, back.msg->load(text, 0)) << getErrorMessage();
        EXPECT_TRUE(back.msg->isEqual(*m.msg)) << text;
    }
}

// The form a text is written in, by the rules of docs/messages.md: in an
// attribute when attribute is set; empty when it travels Base64-encoded.
std::string escapedForm(const std::string& v, bool attribute) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        // Controls other than tab, LF and CR, DEL, and a 0xC2 lead byte followed by a byte below
        // 0xA0 send the text Base64, shown by the empty result.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ||
            (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) < 0xA0))
            return std::string();
        // An attribute also escapes the double quote, LF and tab, while element text keeps them.
        // CR is escaped in both. Example: a"b followed by a line end stays as it is in text and
        // becomes a&quot;b&#10; in an attribute.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default: out += static_cast<char>(c);
        }
    }
    return out;
}

TEST(MessageText, ACharacterToReplaceOrCheckIsSeenWhereverItStandsInAShortText) {
    // Short texts are looked at in blocks of loads that may overlap: a
    // character to replace, or one that sends the text Base64-encoded, is
    // seen at every place of a text of up to thirty-three bytes, as an
    // element's text, as a value beside children and as a name.
    const std::string specials[] = {"&", "<", ">", "\"", "\n", "\r", "\t", "\x01", "\x7f", "\xc2\x85", "\xc2\xa0"};
    // Lengths 1 to 33, every position, and 11 specials: 561 positions and 6171 texts, each written
    // as an element value, as a value beside children and, where possible, as a name.
    for (size_t length = 1; length <= 33; ++length)
        for (size_t at = 0; at < length; ++at)
            for (const std::string& special : specials) {
                std::string v(length, 'v');
                v.replace(at, 1, special);
                SCOPED_TRACE(escapeControls(v) + " at " + std::to_string(at));
                Msg m;
                m.it.putValue(v, 1);
                m.it.addChild(2);
                m.it.putValue(v);
                m.it.putValue(std::string("x"), 3);
                m.it.leaveChild();
                // A text that must go Base64 cannot be a name, so only texts with an escaped form
                // are added as element names.
                const bool nameable = escapedForm(v, true).size() > 0;
                if (nameable) {
                    ASSERT_EQ(0, m.it.addChild(v));
                    m.it.leaveChild();
                }
                const std::string text = textOf(*m.msg);
                const std::string inText = escapedForm(v, false), inAttr = escapedForm(v, true);
                // A Base64 text carries enc="base64", both on element 1 and beside the value
                // attribute of element 2.
                if (inText.empty()) {
                    EXPECT_NE(std::string::npos, text.find("<e id=\"1\" enc=\"base64\">" + base64Encode(v) + "</e>\n"))
                        << text;
                    EXPECT_NE(std::string::npos, text.find("<e id=\"2\" enc=\"base64\" value=\"" + base64Encode(v) + "\">\n"))
                        << text;
                } else {
                    EXPECT_NE(std::string::npos, text.find("<e id=\"1\">" + inText + "</e>\n")) << text;
                    EXPECT_NE(std::string::npos, text.find("<e id=\"2\" value=\"" + inAttr + "\">\n")) << text;
                }
                if (nameable) {
                    EXPECT_NE(std::string::npos, text.find("<e name=\"" + inAttr + "\"/>\n")) << text;
                }
                Msg back;
                ASSERT_EQ(0, back.msg->load(text, 0)) << getErrorMessage() << "\n" << text;
                EXPECT_TRUE(back.msg->isEqual(*m.msg)) << text;
            }
}

TEST(MessageText, CopyIsIndependent) {
    Msg m;
    m.it.putValue(std::string("a"), 1);
    // The original is changed after copy(0), and the copy must keep "a".
    auto_destroy<QXLMessage> copy(m.msg->copy(0));
    m.it.putValue(std::string("b"), 1);
    QXLMessageIterator ci(copy.get());
    std::string v;
    ASSERT_EQ(0, ci.getValue(v, 1));
    EXPECT_EQ("a", v);
    EXPECT_FALSE(copy->isEqual(*m.msg));
}

// ---------------------------------------------------------------- the tree's image

// The parts of a small tree (an element holding a leaf with a namespace,
// type and item namespace by number, a child with them by name, a named
// child with a value, another in the same namespace, values and an empty
// list; then a tools element), each of which a case below changes alone.
struct ImageTree {
    // The defaults form the base tree. Each change in imageTrees alters one field, so its image
    // must differ from the base.
    int id = 1114, nsId = 292, typeNs = 292, typeId = 120, itemNs = 300;
    std::string nsName = "urn:qxp:vm", typeNsName = "urn:qxp:vm", typeName = "vm_hard_diskType";
    std::string itemNsName = "urn:item", first = "ab", second = "c", name = "named", namedValue = "v", own;
    std::string plainName = "pl", plainValue = "ain", nextNsName = "urn:qxp:vm";
    // ownValue adds a value on element id, namedFirst moves the named child before child 7, listUp
    // puts the marker 3 at the top level instead of inside, and tools counts the 4181 elements
    // after it.
    bool ownValue = false, emptyList = true, namedFirst = false, listUp = false;
    int tools = 1;

    // Leaves the iterator where it started, since each addChild has a matching leaveChild.
    void build(QXLMessageIterator& it) const {
        it.addChild(id);
        if (ownValue)
            it.putValue(own);
        // named runs either before child 7 or after the values 1 and 2, so the same children
        // appear in two orders.
        const auto named = [&] {
            it.addChild(name);
            it.setNamespaceName(nsName);
            it.setTypeName(typeNsName, typeName);
            it.setItemNamespaceName(itemNsName);
            it.putValue(namedValue);
            it.leaveChild();
        };
        if (namedFirst)
            named();
        it.addChild(7);
        it.setNamespaceId(nsId);
        it.setTypeId(typeNs, typeId);
        it.setItemNamespace(itemNs);
        it.leaveChild();
        it.addChild(plainName);
        it.putValue(plainValue);
        it.leaveChild();
        it.addChild(std::string("other"));
        it.setNamespaceName(nextNsName);
        it.leaveChild();
        it.putValue(first, 1);
        it.putValue(second, 2);
        if (!namedFirst)
            named();
        // Element 3 is an empty-list marker, a plain childless element when emptyList is false,
        // or, with listUp, a marker one level up after element id is left.
        if (emptyList && !listUp)
            it.putEmptyList(3);
        else if (!listUp) {
            it.addChild(3);
            it.leaveChild();
        }
        it.leaveChild();
        if (listUp)
            it.putEmptyList(3);
        for (int i = 0; i < tools; ++i) {
            it.addChild(4181);
            it.putValue(std::string("tools"));
            it.leaveChild();
        }
    }
};

// Each entry starts from the defaults and changes one thing. Several changes only move a byte
// between neighbouring texts ("ab" and "c" against "a" and "bc"), so the image must keep where
// each text ends.
std::vector<std::pair<std::string, ImageTree>> imageTrees() {
    std::vector<std::pair<std::string, ImageTree>> trees;
    const auto add = [&](const char* name, std::function<void(ImageTree&)> change) {
        ImageTree tree;
        change(tree);
        trees.emplace_back(name, tree);
    };
    add("base", [](ImageTree&) {});
    add("another id", [](ImageTree& t) { t.id = 1115; });
    add("a negative id", [](ImageTree& t) { t.id = -1114; });
    add("another namespace id", [](ImageTree& t) { t.nsId = 293; });
    add("no namespace id", [](ImageTree& t) { t.nsId = 0; });
    add("no type namespace id", [](ImageTree& t) { t.typeNs = 0; });
    add("another type namespace id", [](ImageTree& t) { t.typeNs = 293; });
    add("another type id", [](ImageTree& t) { t.typeId = 121; });
    add("another item namespace id", [](ImageTree& t) { t.itemNs = 301; });
    add("another namespace name", [](ImageTree& t) { t.nsName = "urn:qxp:vn"; });
    add("another type namespace name", [](ImageTree& t) { t.typeNsName = "urn:qxp:vn"; });
    add("another type name", [](ImageTree& t) { t.typeName = "vm_hard_diskTypf"; });
    add("another item namespace name", [](ImageTree& t) { t.itemNsName = "urn:iten"; });
    add("another element name", [](ImageTree& t) { t.name = "namee"; });
    // The comma operator sets both fields in one expression.
    add("a value's last byte in the next value", [](ImageTree& t) { t.first = "a", t.second = "bc"; });
    add("an empty value of its own", [](ImageTree& t) { t.ownValue = true; });
    add("a value of its own", [](ImageTree& t) { t.ownValue = true, t.own = "v"; });
    add("a name's last byte in its value", [](ImageTree& t) { t.plainName = "p", t.plainValue = "lain"; });
    add("a namespace name like the one before", [](ImageTree& t) { t.nextNsName = "urn:qxp:vn"; });
    add("an element in place of the empty list", [](ImageTree& t) { t.emptyList = false; });
    add("children in another order", [](ImageTree& t) { t.namedFirst = true; });
    add("a child one level up", [](ImageTree& t) { t.listUp = true; });
    add("no tools element", [](ImageTree& t) { t.tools = 0; });
    add("two tools elements", [](ImageTree& t) { t.tools = 2; });
    return trees;
}

TEST(MessageImage, ImagesAreEqualExactlyWhenTheTreesAre) {
    // Every tree of the text tests, the small tree and its changes, and the
    // small tree again: built anew, and with a header and flags (which are
    // no part of the tree).
    std::vector<std::string> names;
    // built keeps each Msg alive in a unique_ptr, while trees holds the raw message pointers
    // compared below.
    std::vector<std::unique_ptr<Msg>> built;
    std::vector<QXLMessage*> trees;
    const auto add = [&](const std::string& name, const std::function<void(QXLMessage&, QXLMessageIterator&)>& build) {
        built.emplace_back(new Msg());
        build(*built.back()->msg, built.back()->it);
        trees.push_back(built.back()->msg.get());
        names.push_back(name);
    };
    for (const TreeCase& c : treeCases())
        add(c.name, c.build);
    for (const auto& tree : imageTrees())
        add(tree.first, [&tree](QXLMessage&, QXLMessageIterator& it) { tree.second.build(it); });
    // A new ImageTree gives the base a second time. The next case adds a header and flags, which
    // lie outside the tree, so it must compare equal to the base too.
    add("base built again", [](QXLMessage&, QXLMessageIterator& it) { ImageTree().build(it); });
    add("base with headers and flags", [](QXLMessage& m, QXLMessageIterator& it) {
        ImageTree().build(it);
        m.setFlags(0x20);
        m.setHeader("target", "qxpenvm");
    });
    size_t equalPairs = 0;
    for (size_t a = 0; a < trees.size(); ++a)
        for (size_t b = 0; b < trees.size(); ++b) {
            // isEqualTree is the reference: for every ordered pair, the images must be equal
            // exactly when it says the trees are.
            const bool same = trees[a]->isEqualTree(*trees[b]);
            equalPairs += same && a != b ? 1 : 0;
            EXPECT_EQ(same, trees[a]->treeImage() == trees[b]->treeImage()) << names[a] << " / " << names[b];
        }
    // 8 ordered pairs: the three forms of the base give 3 times 2 = 6, and the two cases without
    // elements ("empty" and "headers without elements") give 2.
    EXPECT_EQ(8u, equalPairs) << "only the base, built again and with headers, are one tree, and the two "
                                 "trees without elements";
    // The image of a tree read back from its text is the tree's.
    for (size_t a = 0; a < trees.size(); ++a) {
        Msg back;
        ASSERT_EQ(0, back.msg->load(trees[a]->toString(), 0)) << names[a];
        EXPECT_EQ(trees[a]->treeImage(), back.msg->treeImage()) << names[a];
    }
}

TEST(MessageImage, CuttingTheNotedChildrenGivesTheImageOfTheTreeWithoutThem) {
    for (const auto& tree : imageTrees()) {
        SCOPED_TRACE(tree.first);
        Msg m, without;
        tree.second.build(m.it);
        // none is the same tree with no 4181 elements, whose image the cut must equal.
        ImageTree none = tree.second;
        none.tools = 0;
        none.build(without.it);
        std::vector<std::pair<size_t, size_t>> places;
        // Each place is a start offset and a length within image, one per tools element.
        const std::string image = m.msg->treeImage(4181, &places);
        EXPECT_EQ(m.msg->treeImage(), image) << "noting changes no byte";
        EXPECT_EQ(static_cast<size_t>(tree.second.tools), places.size());
        std::string cut;
        size_t from = 0;
        // The places must come in order without overlapping, as the assertion checks. The bytes
        // between them are kept.
        for (const auto& place : places) {
            ASSERT_LE(from, place.first);
            cut.append(image, from, place.first - from);
            from = place.first + place.second;
        }
        cut.append(image, from, std::string::npos);
        EXPECT_EQ(without.msg->treeImage(), cut);
        // The images differ exactly when some element was noted. With tools 0 nothing is cut and
        // the images match.
        EXPECT_NE(places.empty(), m.msg->treeImage() != without.msg->treeImage());
    }
}

TEST(MessageText, ReadsHandWrittenTextWithLayoutAndComments) {
    Msg m;
    // Single quotes, an XML declaration, a comment, indentation, an unknown attribute and CDATA
    // must all be accepted.
    const char* text =
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<!-- a configuration -->\n"
        "<qxl-message format='1'>\n"
        "  <e name='data'>\n"
        "    <e name='wait_job'> 300 </e>\n"
        "    <e id='1' future-attribute='ignored'><![CDATA[<raw & text>]]></e>\n"
        "  </e>\n"
        "</qxl-message>\n";
    ASSERT_EQ(0, m.msg->load(text, 0)) << getErrorMessage();
    int wait = 0;
    EXPECT_EQ(0, m.it.readInt("/data/wait_job", wait));
    EXPECT_EQ(300, wait);
    std::string s;
    EXPECT_EQ(0, m.it.readString("/data/1", s));
    EXPECT_EQ("<raw & text>", s);
    ASSERT_EQ(0, m.it.enterChild(std::string("data")));
    EXPECT_FALSE(m.it.hasValue()) << "layout between elements is not a value";
}

TEST(MessageText, SavesOnlyUtf8) {
    Msg m;
    // Asking for any encoding but UTF-8 gives null and names the encoding in the error text.
    EXPECT_EQ(nullptr, m.msg->save(0, "UTF-16", 40500));
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("UTF-16"));
}

// ---------------------------------------------------------------- hostile text

std::string deepText(int depth) {
    // depth nested elements with id 1, all opened and then all closed. deepText(2) gives <e
    // id="1"><e id="1"></e></e> inside the top element.
    std::string s = "<qxl-message format=\"1\">";
    for (int i = 0; i < depth; ++i)
        s += "<e id=\"1\">";
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s + "</qxl-message>";
}

TEST(MessageText, HostileOrBrokenTextFailsCleanlyAndChangesNothing) {
    // valid is loaded before each bad text. After the failed load it must still read, so a load
    // that fails leaves the message as it was.
    const std::string valid = "<qxl-message format=\"1\"><e id=\"5\">value</e><e id=\"6\">more</e></qxl-message>";
    struct Bad {
        const char* name;
        std::string text;
    };
    // The cases cover entity expansion, outside entities and DTDs, depth, truncation, encoding,
    // and structural and format errors.
    const std::vector<Bad> cases = {
        {"entity bomb",
         "<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<qxl-message format=\"1\"><e id=\"1\">&d;&d;&d;&d;&d;</e></qxl-message>"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<qxl-message format=\"1\"><e id=\"1\">&x;</e></qxl-message>"},
        {"external DTD over the network",
         "<?xml version=\"1.0\"?><!DOCTYPE qxl-message SYSTEM \"http://127.0.0.1:9/x.dtd\">"
         "<qxl-message format=\"1\"/>"},
        {"undeclared entity", "<qxl-message format=\"1\"><e id=\"1\">&nbsp;</e></qxl-message>"},
        {"deep nesting", deepText(1000)},
        {"nesting one past the limit", deepText(QXLMessage::limits().maxDepth + 1)},
        {"truncated text", valid.substr(0, valid.size() / 2)},
        {"truncated at the last tag", valid.substr(0, valid.size() - 1)},
        {"invalid UTF-8", "<qxl-message format=\"1\"><e id=\"1\">\xc3\x28 \xff</e></qxl-message>"},
        {"NUL byte inside", std::string("<qxl-message format=\"1\"><e id=\"1\">a\0b</e></qxl-message>", 52)},
        {"empty text", ""},
        {"not XML", "id=5 value=x"},
        {"wrong top element", "<message format=\"1\"/>"},
        {"unknown element", "<qxl-message format=\"1\"><x id=\"1\"/></qxl-message>"},
        {"element without id or name", "<qxl-message format=\"1\"><e>v</e></qxl-message>"},
        {"id that is no number", "<qxl-message format=\"1\"><e id=\"1x\"/></qxl-message>"},
        {"id out of range", "<qxl-message format=\"1\"><e id=\"99999999999\"/></qxl-message>"},
        {"newer format", "<qxl-message format=\"2\"/>"},
        {"bad Base64 value", "<qxl-message format=\"1\"><e id=\"1\" enc=\"base64\">***</e></qxl-message>"},
        {"marker with items", "<qxl-message format=\"1\"><e id=\"1\" list=\"empty\"><e id=\"2\"/></e></qxl-message>"},
        {"header below the top", "<qxl-message format=\"1\"><e id=\"1\"><h name=\"a\" value=\"b\"/></e></qxl-message>"},
        {"header without a name", "<qxl-message format=\"1\"><h value=\"b\"/></qxl-message>"},
        {"two top elements", "<qxl-message format=\"1\"/><qxl-message format=\"1\"/>"},
        {"XML namespace", "<qxl-message xmlns=\"urn:x\" format=\"1\"/>"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        ASSERT_EQ(0, m.msg->load(valid, 0)) << getErrorMessage();
        clearErrorMessage();
        // The error text was cleared just before, so the check that follows sees this refusal's
        // own reason.
        EXPECT_NE(0, m.msg->load(c.text, 0));
        EXPECT_NE(std::string(), getErrorMessage()) << "a clear reason";
        std::string v;
        QXLMessageIterator it(m.msg.get());
        EXPECT_EQ(0, it.getValue(v, 5)) << "the message is left as it was";
        EXPECT_EQ("value", v);
    }
}

// What reading the text gives: the tree's text, or the error text.
std::string readOutcome(const std::string& text) {
    // A fresh message on each call. The outcome includes the error text, so two reads are compared
    // down to their messages and line numbers.
    Msg m;
    clearErrorMessage();
    if (m.msg->load(text, 0) != 0)
        return std::string("refused: ") + getErrorMessage();
    return "read: " + m.msg->toString();
}

// The outcome of a text read first thing on a thread of its own.
std::string firstReadOutcome(const std::string& text) {
    std::string outcome;
    // A new thread runs the read and is joined at once, so its parser has read nothing before.
    std::thread([&] { outcome = readOutcome(text); }).join();
    return outcome;
}

TEST(MessageText, AReadGivesTheSameWhateverTheThreadReadBefore) {
    // Reads keep their parser for the thread's next one: neither a refused
    // text (stopped by the parser or by the reader, at any line) nor a text
    // of many names may change what a later text gives, errors and their
    // line numbers included.
    std::string manyNames = "<qxl-message format=\"1\">\n<e id=\"1\"";
    // Attributes n0 to n59 go on element 1 and n60 to n119 on element 2, all distinct names.
    for (int i = 0; i < 60; ++i)
        manyNames += " n" + std::to_string(i) + "=\"v\"";
    manyNames += "/>\n<e id=\"2\"";
    for (int i = 60; i < 120; ++i)
        manyNames += " n" + std::to_string(i) + "=\"v\"";
    manyNames += ">x</e>\n</qxl-message>";
    const std::vector<std::string> texts = {
        "<qxl-message format=\"1\"><e id=\"5\">value</e><e id=\"6\" value=\"a&amp;b\"><e name=\"n\"/></e></qxl-message>",
        "<qxl-message format=\"1\">\n\n<e id=\"1\">&nbsp;</e></qxl-message>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE q [<!ENTITY a \"x\">]>\n<qxl-message format=\"1\"/>",
        "<qxl-message format=\"1\">\n<e id=\"1\">\n<x id=\"2\"/></e></qxl-message>",
        "<qxl-message format=\"1\">\n<e id=\"1\">\n<e id=\"2\">unclosed</e>\n",
        "<qxl-message format=\"1\"><h name=\"a\" value=\"1\"/><h name=\"a\" value=\"2\"/></qxl-message>",
        deepText(QXLMessage::limits().maxDepth + 1),
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<qxl-message format=\"1\"><e id=\"7\">caf\xe9</e></qxl-message>",
        "<qxl-message format=\"1\">\n<e id=\"3\">\xc3\x28</e></qxl-message>",
        manyNames,
        "<qxl-message format=\"1\" msg-id=\"m-1\"><h name=\"target\" value=\"env\"/>\n<e id=\"1866\">x</e></qxl-message>",
    };
    std::vector<std::string> expected;
    for (const std::string& text : texts)
        expected.push_back(firstReadOutcome(text));
    EXPECT_EQ(0u, expected[0].rfind("read: ", 0)) << expected[0];
    EXPECT_NE(std::string::npos, expected[1].find("line 3")) << expected[1];
    EXPECT_EQ(0u, expected[3].rfind("refused: ", 0)) << expected[3];
    EXPECT_EQ(0u, expected[9].rfind("read: ", 0)) << expected[9];
    // Every text after every other, on this one thread, both ways round.
    for (size_t before = 0; before < texts.size(); ++before)
        for (size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE("text " + std::to_string(i) + " after text " + std::to_string(before));
            // The outcome of the earlier read is ignored; only its effect on the next read
            // matters.
            readOutcome(texts[before]);
            EXPECT_EQ(expected[i], readOutcome(texts[i]));
        }
}

TEST(MessageText, SizeAndDepthLimitsAreSettings) {
    QXLMessageLimits small;
    small.maxTextSize = 200;
    small.maxDepth = 3;
    // setLimits returns the limits it replaced, which are put back at the end for the tests that
    // follow.
    QXLMessageLimits old = QXLMessage::setLimits(small);
    Msg m;
    // With maxDepth 3, three nested elements below the top are accepted and four are refused.
    EXPECT_EQ(0, m.msg->load(deepText(3), 0)) << getErrorMessage();
    EXPECT_NE(0, m.msg->load(deepText(4), 0));
    // 300 bytes of text exceed maxTextSize 200, and the error text names a limit.
    EXPECT_NE(0, m.msg->load("<qxl-message format=\"1\"><e id=\"1\">" + std::string(300, 'x') + "</e></qxl-message>",
                             0));
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("limit"));
    QXLMessage::setLimits(old);
}

// n attributes ' a000000="v" a000001="v" ...', numbered from `first`.
std::string attributes(int n, int first = 0) {
    std::string a;
    char name[16];
    for (int i = first; i < first + n; ++i) {
        // %06d pads to six digits, so attributes(2, 5) gives ' a000005="v" a000006="v"'.
        std::snprintf(name, sizeof name, " a%06d", i);
        a += std::string(name) + "=\"v\"";
    }
    return a;
}

// A message of elements holding `total` attributes, `perElement` on each
// (the id counts as one). Each element uses the same names unless `distinct`.
std::string attributeText(int total, int perElement, bool distinct = false) {
    std::string s = "<qxl-message format=\"1\">";
    // Each element gets the id plus perElement - 1 others. With total 5 and perElement 2 the
    // elements hold 2, 2 and 1 attributes; with distinct set, their names start at offsets 0, 2
    // and 4.
    for (int left = total; left > 0; left -= perElement)
        s += "<e id=\"1\"" + attributes(std::min(left, perElement) - 1, distinct ? total - left : 0) + "/>";
    return s + "</qxl-message>";
}

TEST(MessageText, AttributesOnOneElementAreBoundedBeforeTheParserSeesThem) {
    // max is read from the current limits, so the cases follow whatever bound is set.
    const int max = QXLMessage::limits().maxAttributes;
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    const int many = 200000;
    // hostile puts all 200000 attributes on one element.
    const std::string hostile = attributeText(many, many);
    // As many attributes in a text of about the same size, spread over elements.
    const std::string spread = attributeText(many, max);
    // The top element and a header count against the same bound as an element.
    const Case cases[] = {
        {"at the bound", attributeText(max, max), true},
        {"one past the bound", attributeText(max + 1, max + 1), false},
        {"one past the bound on the top element", "<qxl-message format=\"1\"" + attributes(max) + "/>", false},
        {"a header past the bound",
         "<qxl-message format=\"1\"><h name=\"n\" value=\"v\"" + attributes(max - 1) + "/></qxl-message>", false},
        {"hostile: every attribute on one element", hostile, false},
        {"normal: as many attributes spread over elements", spread, true},
        // "=" inside quoted values, comments, CDATA and instructions is not an attribute.
        {"equals signs that are no attributes",
         "<?xml version=\"1.0\"?><!-- " + std::string(200, '=') + " --><qxl-message format=\"1\">"
         "<e id=\"1\" a=\"" + std::string(200, '=') + "\" b='=>='><![CDATA[" + std::string(200, '=') +
             "]]></e></qxl-message>",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        clearErrorMessage();
        if (c.loads) {
            EXPECT_EQ(0, m.msg->load(c.text, 0)) << getErrorMessage();
            continue;
        }
        EXPECT_NE(0, m.msg->load(c.text, 0));
        EXPECT_NE(std::string::npos,
                  std::string(getErrorMessage()).find("more than " + std::to_string(max) + " attributes"))
            << getErrorMessage();
    }
    // The two texts are within a tenth of each other's size, so the refusal of hostile cannot come
    // from size alone.
    EXPECT_LT(hostile.size(), spread.size() + spread.size() / 10) << "the two texts are of one size";
    EXPECT_GT(hostile.size() + hostile.size() / 10, spread.size());

    // Every name the parser meets stays in a table whose buckets stop growing:
    // different attribute or instruction names are bounded in one text.
    const int names = QXLMessage::limits().maxNames;
    std::string instructions = "<qxl-message format=\"1\">";
    // names + 1 instructions, each with its own target p0, p1 and so on: one name more than the
    // bound.
    for (int i = 0; i <= names; ++i)
        instructions += "<?p" + std::to_string(i) + " x?>";
    instructions += "</qxl-message>";
    // The distinct-name text gives every element new names, so the bound on names is passed
    // although no element has too many attributes.
    const std::string tooMany[] = {attributeText(many, max, true), instructions};
    for (const std::string& text : tooMany) {
        Msg m;
        EXPECT_NE(0, m.msg->load(text, 0));
        EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("more than " + std::to_string(names) +
                                                                         " different attribute names"))
            << getErrorMessage();
    }
    Msg m0;
    // Two attributes per element, one of them a new name each time: names - 2 new names plus
    // "format" and "id" make exactly names different names.
    EXPECT_EQ(0, m0.msg->load(attributeText(2 * (names - 2), 2, true), 0))
        << "as many names as the bound (with \"format\" and \"id\")";

    // The bound is a setting like the others.
    QXLMessageLimits tight = QXLMessage::limits();
    // With maxAttributes 2, id and name are at the bound and adding ns is one past it.
    tight.maxAttributes = 2;
    const QXLMessageLimits old = QXLMessage::setLimits(tight);
    Msg m;
    EXPECT_EQ(0, m.msg->load(std::string("<qxl-message format=\"1\"><e id=\"1\" name=\"n\"/></qxl-message>"), 0));
    EXPECT_NE(0, m.msg->load(std::string("<qxl-message format=\"1\"><e id=\"1\" name=\"n\" ns=\"2\"/></qxl-message>"), 0));
    QXLMessage::setLimits(old);
}

TEST(MessageText, AHeaderGivenTwiceIsRefused) {
    // The second case repeats "command" Base64-encoded, with another header between, so the check
    // is not limited to neighbouring headers or to plain values.
    const std::string cases[] = {
        "<qxl-message format=\"1\"><h name=\"command\" value=\"start\"/><h name=\"command\" value=\"destroy\"/>"
        "</qxl-message>",
        "<qxl-message format=\"1\"><h name=\"command\" value=\"start\"/><h name=\"target\" value=\"x\"/>"
        "<h name=\"command\" enc=\"base64\" value=\"c3RhcnQ=\"/></qxl-message>",
    };
    for (const std::string& text : cases) {
        Msg m;
        // A header set before the load must survive the refused load.
        m.msg->setHeader("kept", "1");
        clearErrorMessage();
        EXPECT_NE(0, m.msg->load(text, 0)) << text;
        EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("\"command\" is given twice"))
            << getErrorMessage();
        std::string kept;
        EXPECT_EQ(0, m.msg->getHeader("kept", kept)) << "the message is left as it was";
    }
    Msg m;
    // Header names are compared case-sensitively, so these two are different headers.
    EXPECT_EQ(0, m.msg->load(std::string("<qxl-message format=\"1\"><h name=\"command\" value=\"a\"/>"
                                         "<h name=\"Command\" value=\"b\"/></qxl-message>"),
                             0))
        << "names differ by case: two headers";
}

// Every value the writer can write loads back up to the text size limit, also
// the values it writes as attributes (a header value, the value of an element
// with children), which the XML parser alone caps at 10,000,000 bytes.
TEST(MessageText, ValuesWrittenAsAttributesLoadUpToTheTextSizeLimit) {
    const size_t limit = QXLMessage::limits().maxTextSize;
    ASSERT_GT(limit / 2, size_t(10000000)) << "the case must pass the parser's own cap";
    // The text of a header value of h bytes beside an element value of v bytes.
    const auto build = [](Msg& m, size_t h, size_t v) {
        m.msg->setHeader("text", std::string(h, 'h'));
        m.it.addChild(1);
        m.it.putValue(std::string(v, 'v'));
        m.it.putValue(std::string("child"), 2);
        m.it.leaveChild();
    };
    Msg probe;
    build(probe, 0, 1);
    // overhead is the text size with no header value and a one-byte element value, less that byte.
    // Then v = (limit - overhead) / 2 and h takes the rest, so h + v + overhead equals limit
    // exactly.
    const size_t overhead = probe.msg->toString().size() - 1;
    const size_t v = (limit - overhead) / 2;
    const size_t h = limit - overhead - v;

    for (size_t extra : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(extra == 0 ? "at the limit" : "one byte past it");
        Msg m;
        build(m, h + extra, v);
        boost::shared_ptr<char> text = createCharsSP(m.msg->save(0, "", 40500));
        ASSERT_TRUE(text);
        const size_t size = std::strlen(text.get());
        // The written size is checked first, so the load below is tested at exactly the limit and
        // one byte past it.
        ASSERT_EQ(limit + extra, size);
        Msg back;
        clearErrorMessage();
        // loadText takes the length explicitly, so the text is read by size.
        const int loaded = back.msg->loadText(text.get(), size, 0);
        if (extra == 0) {
            ASSERT_EQ(0, loaded) << getErrorMessage();
            EXPECT_TRUE(back.msg->isEqual(*m.msg));
        } else {
            EXPECT_NE(0, loaded);
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("limit")) << getErrorMessage();
        }
    }
}

// Names, header names, the message id and the subscription name are written as
// they are: a text the form cannot carry is refused where it is set, so every
// saved text loads again.
TEST(MessageText, ANameIsCheckedWhereverItsBadCharacterStands) {
    // Names are looked at 16 and 8 bytes at a time: a character no name may
    // hold is refused at every place in a name up to 40 bytes, and the
    // characters at the edges of what is allowed are taken at every place.
    const std::string bad[] = {std::string(1, '\0'), "\x1f", "\x7f", "\xc2\x80", "\xff", "\xc3"};
    // Bad texts: NUL, 0x1f, DEL, a two-byte character below 0xA0, a lone 0xff and a UTF-8 lead
    // byte with nothing after it. Good texts: characters at the edges of what is allowed. 40
    // lengths give 820 positions for each.
    const std::string good[] = {" ", "~", "\t", "\xc2\xa0", "\xe2\x82\xac"};
    for (size_t length = 1; length <= 40; ++length)
        for (size_t at = 0; at < length; ++at) {
            for (const std::string& b : bad) {
                std::string name(length, 'n');
                name.replace(at, 1, b);
                Msg m;
                EXPECT_NE(0, m.it.addChild(name)) << escapeControls(name) << " at " << at;
                // The same name as a C text (a NUL ends it there: nothing to refuse).
                if (b[0] != '\0') {
                    Msg c;
                    EXPECT_NE(0, c.it.addChild(name.c_str())) << escapeControls(name) << " at " << at;
                    EXPECT_TRUE(c.it.getName().empty()) << "still at the top";
                }
            }
            for (const std::string& g : good) {
                std::string name(length, 'n');
                name.replace(at, 1, g);
                Msg m;
                EXPECT_EQ(0, m.it.addChild(name)) << escapeControls(name) << " at " << at;
                EXPECT_EQ(name, m.it.getName());
                Msg c;
                EXPECT_EQ(0, c.it.addChild(name.c_str())) << escapeControls(name) << " at " << at;
                EXPECT_EQ(name, c.it.getName());
            }
        }
}

TEST(MessageText, NamesTheTextFormCannotCarryAreRefusedWhenSet) {
    const std::string bad[] = {std::string("nul\0name", 8), "bell\x07", "esc\x1b[2J", "del\x7f", "csi\xc2\x9b",
                               "cut\xc3", "lone\xff", "over\xc0\x80", "nonchar\xef\xbf\xbe"};
    // Every setter is tried with every bad text on a message that already holds a header and a
    // value. addChild and putValue by key both create named elements, so both report "an element
    // name".
    const struct {
        const char* what;
        std::function<int(Msg&, const std::string&)> set;
    } setters[] = {
        {"a header name", [](Msg& m, const std::string& t) { return m.msg->setHeader(t, "v"); }},
        {"a message id", [](Msg& m, const std::string& t) { return m.msg->setID(t); }},
        {"a subscription name", [](Msg& m, const std::string& t) { return m.msg->setSubscriptionName(t); }},
        {"an element name", [](Msg& m, const std::string& t) { return m.it.addChild(t); }},
        {"an element name", [](Msg& m, const std::string& t) { return m.it.putValue(std::string("v"), t); }},
        {"a namespace name", [](Msg& m, const std::string& t) { return m.it.setNamespaceName(t); }},
        {"a type name", [](Msg& m, const std::string& t) { return m.it.setTypeName("ns", t); }},
        {"a type namespace name", [](Msg& m, const std::string& t) { return m.it.setTypeName(t, "type"); }},
        {"an item namespace name", [](Msg& m, const std::string& t) { return m.it.setItemNamespaceName(t); }},
    };
    for (const auto& s : setters) {
        for (const std::string& text : bad) {
            SCOPED_TRACE(std::string(s.what) + ": " + escapeControls(text));
            Msg m;
            m.msg->setHeader("h", "1");
            m.it.putValue(std::string("x"), 1);
            const std::string before = textOf(*m.msg);
            clearErrorMessage();
            EXPECT_NE(0, s.set(m, text));
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(s.what)) << getErrorMessage();
            EXPECT_EQ(before, textOf(*m.msg)) << "nothing changed";
        }
        // Any other text is taken and loads back.
        Msg m;
        // Tab, line end, UTF-8 and markup characters are all allowed in these names.
        const std::string good = "tab\tline\nend caf\xc3\xa9 \xe2\x82\xac <&\">";
        EXPECT_EQ(0, s.set(m, good)) << s.what << ": " << getErrorMessage();
        Msg back;
        EXPECT_EQ(0, back.msg->load(textOf(*m.msg), 0)) << s.what << ": " << getErrorMessage();
        EXPECT_TRUE(back.msg->isEqual(*m.msg)) << s.what << "\n" << textOf(*m.msg);
    }
    Msg m;
    const std::string empty = textOf(*m.msg);
    // An empty C text, a null pointer and an empty string are all refused, and the text stays as
    // it was.
    EXPECT_NE(0, m.it.addChild("")) << "an element needs a name";
    EXPECT_NE(0, m.it.addChild(static_cast<const char*>(nullptr)));
    EXPECT_NE(0, m.it.addChild(std::string()));
    EXPECT_EQ(empty, textOf(*m.msg)) << "nothing added";
    EXPECT_NE(0, m.msg->setHeader("", "v")) << "a header needs a name";
    EXPECT_TRUE(m.msg->headers().empty());
}

// A writer sets the same namespace texts on record after record: each
// element still gets exactly the text it was given, whichever texts were set
// before it (more distinct texts than a thread keeps at once, set again and
// again), and a bad text is refused however close it is to one taken before.
TEST(MessageText, NamespaceTextsSetAgainKeepTheirOwnValueAndBadOnesStayRefused) {
    const std::string plain = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes";
    // plain twice, plus texts that differ from it by one character at the end or the front, set in
    // turn for three rounds. Each gets a new element, ids 1 to 18.
    const std::string texts[] = {plain, plain + "x", "urn:a", "urn:b", "x" + plain, plain};
    Msg m;
    int id = 1;
    for (int round = 0; round < 3; ++round)
        for (const std::string& t : texts) {
            ASSERT_EQ(0, m.it.addChild(id++));
            ASSERT_EQ(0, m.it.setNamespaceName(t));
            ASSERT_EQ(0, m.it.setTypeName(t, "t"));
            ASSERT_EQ(0, m.it.setItemNamespaceName(t));
            m.it.leaveChild();
        }
    id = 1;
    for (int round = 0; round < 3; ++round)
        for (const std::string& t : texts) {
            SCOPED_TRACE(id);
            ASSERT_EQ(0, m.it.enterChild(id++));
            EXPECT_EQ(t, m.it.getNamespaceName());
            // getTypeName joins the type namespace and the type name with a colon.
            EXPECT_EQ(t + ":t", m.it.getTypeName());
            EXPECT_EQ(t, m.it.getItemNamespaceName());
            m.it.leaveChild();
        }

    const struct {
        const char* what;
        std::function<int(Msg&, const std::string&)> set;
    } setters[] = {
        {"a namespace name", [](Msg& x, const std::string& t) { return x.it.setNamespaceName(t); }},
        {"a type namespace name", [](Msg& x, const std::string& t) { return x.it.setTypeName(t, "type"); }},
        {"an item namespace name", [](Msg& x, const std::string& t) { return x.it.setItemNamespaceName(t); }},
    };
    for (const auto& s : setters)
        for (const std::string& bad : {plain + "\x07", std::string(plain).replace(10, 1, "\x1b"), "\x7f" + plain}) {
            SCOPED_TRACE(std::string(s.what) + ": " + escapeControls(bad));
            Msg x;
            ASSERT_EQ(0, x.it.addChild(1));
            ASSERT_EQ(0, s.set(x, plain)) << "taken, and kept by the thread";
            const std::string before = textOf(*x.msg);
            clearErrorMessage();
            EXPECT_NE(0, s.set(x, bad));
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(s.what)) << getErrorMessage();
            EXPECT_EQ(before, textOf(*x.msg)) << "nothing changed";
        }

    // Both texts of a type bad: the namespace, checked first, is the one named.
    Msg x;
    ASSERT_EQ(0, x.it.addChild(1));
    clearErrorMessage();
    EXPECT_NE(0, x.it.setTypeName("ns\x07", "type\x07"));
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("a type namespace name")) << getErrorMessage();
    // The refused setTypeName leaves no type on the element.
    EXPECT_TRUE(x.it.getTypeName().empty());
}

// A writer's names are set as C texts: each pair of texts gives the element
// the string setters give it, or the same refusal and error text, and a null
// text is refused without a change.
TEST(MessageText, NamesSetAsCTextsMatchTheStringSetters) {
    // Seven texts paired with each other give 49 pairs, including an empty text and two bad ones,
    // so refusals and error texts must match as well as results.
    const char* const texts[] = {"urn:qxp:vm", "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes",
                                 "vm_hard_diskType", "", "bell\x07", "cut\xc3", "caf\xc3\xa9 <&\">"};
    for (const char* ns : texts)
        for (const char* type : texts) {
            SCOPED_TRACE(escapeControls(ns) + " / " + escapeControls(type));
            Msg byString, byText;
            ASSERT_EQ(0, byString.it.addChild(1));
            ASSERT_EQ(0, byText.it.addChild(1));
            // Each side clears the error first, so each error text is the one its own calls set.
            clearErrorMessage();
            const int nsString = byString.it.setNamespaceName(std::string(ns));
            const int typeString = byString.it.setTypeName(std::string(ns), std::string(type));
            const std::string errorString = getErrorMessage();
            clearErrorMessage();
            EXPECT_EQ(nsString, byText.it.setNamespaceName(ns));
            EXPECT_EQ(typeString, byText.it.setTypeName(ns, type));
            EXPECT_EQ(errorString, getErrorMessage());
            EXPECT_EQ(textOf(*byString.msg), textOf(*byText.msg));
            EXPECT_EQ(byString.it.getTypeName(), byText.it.getTypeName());
        }
    Msg m;
    ASSERT_EQ(0, m.it.addChild(1));
    ASSERT_EQ(0, m.it.setTypeName("urn:qxp:vm", "hddType"));
    const std::string before = textOf(*m.msg);
    // A null C text for either part is refused and leaves the element's type as it was.
    const char* const none = nullptr;
    EXPECT_NE(0, m.it.setNamespaceName(none));
    EXPECT_NE(0, m.it.setTypeName(none, "hddType"));
    EXPECT_NE(0, m.it.setTypeName("urn:qxp:vm", none));
    EXPECT_EQ(before, textOf(*m.msg)) << "nothing changed";
}

// The reader takes only names the writer can write again, so a message read
// from outside can always be sent on (found by fuzzing: a header name with
// DEL was read, and the answer built on it could not be written).
TEST(MessageText, NamesTheTextFormCannotCarryAreRefusedWhenRead) {
    // @ marks where the bad text goes: a header name, the message id, the subscription, an element
    // name, and the four namespace and type names.
    const std::string places[] = {
        "<qxl-message format=\"1\"><h name=\"@\" value=\"v\"/></qxl-message>",
        "<qxl-message format=\"1\" msg-id=\"@\"/>",
        "<qxl-message format=\"1\" subscription=\"@\"/>",
        "<qxl-message format=\"1\"><e name=\"@\">v</e></qxl-message>",
        "<qxl-message format=\"1\"><e id=\"1\" ns-name=\"@\">v</e></qxl-message>",
        "<qxl-message format=\"1\"><e id=\"1\" type-ns-name=\"@\" type-name=\"t\">v</e></qxl-message>",
        "<qxl-message format=\"1\"><e id=\"1\" type-ns-name=\"n\" type-name=\"@\">v</e></qxl-message>",
        "<qxl-message format=\"1\"><e id=\"1\" item-ns-name=\"@\">v</e></qxl-message>",
    };
    // Characters XML itself lets through in attribute values.
    const std::string bad[] = {"del\x7f", "csi\xc2\x9b", "nonchar\xef\xbf\xbe"};
    for (const std::string& place : places) {
        const size_t at = place.find('@');
        for (const std::string& text : bad) {
            // The @ is replaced by the text under test, keeping the rest of the document as it
            // stands.
            const std::string doc = place.substr(0, at) + text + place.substr(at + 1);
            SCOPED_TRACE(escapeControls(doc));
            Msg m;
            m.msg->setHeader("kept", "1");
            EXPECT_NE(0, m.msg->load(doc, 0));
            std::string kept;
            EXPECT_EQ(0, m.msg->getHeader("kept", kept)) << "the message is left as it was";
        }
        Msg good;
        // A text with UTF-8 and a tab in the same place loads, and its saved text loads again to
        // an equal message.
        const std::string doc = place.substr(0, at) + "caf\xc3\xa9 tab\t" + place.substr(at + 1);
        ASSERT_EQ(0, good.msg->load(doc, 0)) << doc << ": " << getErrorMessage();
        Msg back;
        EXPECT_EQ(0, back.msg->load(textOf(*good.msg), 0)) << doc << ": " << getErrorMessage();
        EXPECT_TRUE(back.msg->isEqual(*good.msg)) << doc;
    }
}

TEST(MessageText, AutoDestroyOfNullDestroysNothing) {
    // auto_destroy holds a null pointer and destroys nothing at scope end, and createCharsSP of
    // null gives an empty pointer.
    auto_destroy<QXLMessage> none(nullptr);
    EXPECT_EQ(nullptr, none.get());
    EXPECT_FALSE(createCharsSP(nullptr));
}

}  // namespace
