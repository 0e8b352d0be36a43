// The text reader reads the texts the writer makes by itself and leaves every
// other text to libxml2's parse. Both must give one message: each text here is
// read as it stands and again with a comment before its top element (which
// only libxml2's parse reads), and the two reads must agree: both refuse, or
// both give the same message (written again: id, flags, headers, tree).
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace QXL;

namespace {

// The declaration that commented() must find exactly; only a text that begins with these bytes
// gets its comment after the declaration rather than before it.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The outcome of one load. `ok` holds whether loadText returned 0. `text` is filled only when it
// did, so two refused reads agree in both fields.
struct Read {
    bool ok = false;
    std::string text;  // the message written again
};

// Each call loads into a fresh message, so nothing from an earlier read carries over into the next
// one.
Read readText(const std::string& text) {
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    Read r;
    // The text goes in as a pointer and a length, so an embedded NUL byte (the "NUL byte" case)
    // reaches the reader instead of ending the text.
    r.ok = m->loadText(text.data(), text.size(), 0) == 0;
    if (r.ok)
        r.text = m->toString();
    return r;
}

// The same document with a comment before its top element, or an empty text
// when the text starts with an instruction the comment cannot go before.
std::string commented(const std::string& text) {
    // A comment cannot come before an XML declaration, so it goes right after it. For example,
    // kDeclaration + "<qxl-message format=\"1\">…" becomes kDeclaration + "<!--x--><qxl-message
    // format=\"1\">…".
    if (text.compare(0, kDeclaration.size(), kDeclaration) == 0)
        return kDeclaration + "<!--x-->" + text.substr(kDeclaration.size());
    // Any other leading instruction, such as "<?xml version=\"1.0\"?>" in the "other declaration"
    // case, gives an empty result. That case is then never compared.
    if (text.compare(0, 2, "<?") == 0)
        return std::string();
    // Texts that start with blanks, plain text or an element get the comment in front, as is.
    return "<!--x-->" + text;
}

// Reads the text both ways and compares the results. `what` labels any failure, and a text
// commented() cannot change is passed over with no check.
void expectSameRead(const std::string& text, const std::string& what) {
    const std::string other = commented(text);
    if (other.empty())
        return;
    // Both fields are compared. A case passes when both reads refuse it, or when both give the
    // same written message.
    const Read plain = readText(text), parsed = readText(other);
    EXPECT_EQ(parsed.ok, plain.ok) << what << ": " << text;
    EXPECT_EQ(parsed.text, plain.text) << what << ": " << text;
}

// A message with what the writer puts in attributes, values and headers.
std::string writtenMessage() {
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    // The message is set up before the ID, subscription and headers are set on it.
    m->init(0);
    m->setID("id <&> \"quoted\" 'single'");
    m->setSubscriptionName("sub&scription");
    m->setHeader("login", "a&b<c>\"d'");
    // The explicit length of 10 is the whole literal, two control bytes and " control", so the
    // header holds bytes below a space.
    m->setHeader("binary", std::string("\x01\x02 control", 10));
    QXLMessageIterator it(m.get());
    // addChild moves the iterator into the new element 1185, so the putValue calls below land in
    // it.
    it.addChild(1185);
    it.setNamespaceName("http://example.test/ns?a=1&b=2");
    it.setTypeName("urn:qxp:vm", "hddType");
    // Holds every character the writer must escape, plus trailing spaces that a reader could trim.
    it.putValue(std::string("a value with & < > \" ' ]] and spaces  "), 1);
    it.putValue(std::string("line one\nline two\ttabbed"), 2);
    // The length 17 covers the DEL byte, the 0x01 byte and the 15 characters after them.
    it.putValue(std::string("\x7f\x01 control bytes", 17), 3);
    it.putValue(std::string("caf\xc3\xa9"), 4);
    // An empty value and an empty-list marker are two separate cases for the reader to keep apart.
    it.putValue(std::string(), 5);
    it.putEmptyList(6);
    it.addChild(std::string("named"));
    it.putValue(std::string("by name"), 7);
    // Two leaves return from "named" and then from 1185 to the root, so toString writes the whole
    // tree.
    it.leaveChild();
    it.leaveChild();
    return m->toString();
}

TEST(PlainReader, AgreesWithLibxml2OnWrittenAndHandWrittenTexts) {
    // The common opening for most cases: the declaration and a top element with format 1. The
    // cases that test other openings build their own text.
    const std::string top = kDeclaration + "<qxl-message format=\"1\">";
    const std::string end = "</qxl-message>";
    // Label and text pairs. Many texts are malformed on purpose; the test asks only that both
    // reads agree, never that a read succeeds.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"written", writtenMessage()},
        {"empty message", top + end},
        {"self-closed elements", top + "<e id=\"1\"/><e id=\"2\" name=\"n\" />" + end},
        {"single quotes, blanks around =", top + "<e id = '1'\tname\n=\n'a\"b'>v</e>" + end},
        {"entities in text", top + "<e id=\"1\">&amp;&lt;&gt;&quot;&apos;x</e>" + end},
        {"character reference in text", top + "<e id=\"1\">&#38;&#x41;</e>" + end},
        {"undeclared entity", top + "<e id=\"1\">&nbsp;</e>" + end},
        {"bare ampersand", top + "<e id=\"1\">a & b</e>" + end},
        {"reference in an attribute", top + "<e id=\"1\" value=\"a&amp;b&#60;\"><e id=\"2\"/></e>" + end},
        {"]]> in text", top + "<e id=\"1\">a]]>b</e>" + end},
        {"] and > apart", top + "<e id=\"1\">a]] >b]</e>" + end},
        {"attribute twice", top + "<e id=\"1\" id=\"2\"/>" + end},
        {"unknown attribute", top + "<e id=\"1\" later=\"x\"/>" + end},
        {"unknown element", top + "<f id=\"1\"/>" + end},
        {"no blank between attributes", top + "<e id=\"1\"name=\"x\"/>" + end},
        {"blank inside />", top + "<e id=\"1\" / >" + end},
        {"blank after <", top + "< e id=\"1\"/>" + end},
        {"end tag with blanks", top + "<e id=\"1\">v</e \n>" + end},
        {"mismatched end tag", top + "<e id=\"1\">v</h>" + end},
        {"unclosed element", top + "<e id=\"1\">v" + end},
        {"cut short", top + "<e id=\"1\">v</e>"},
        {"text after the top element", top + end + "x"},
        {"blanks after the top element", top + end + " \n\t "},
        {"second top element", top + end + "<qxl-message/>"},
        {"text before the top element", "x" + top + end},
        {"no declaration", "<qxl-message format=\"1\"><e id=\"1\">v</e></qxl-message>"},
        {"blanks before the top element", "\n  <qxl-message><e id=\"1\">v</e></qxl-message>"},
        {"other declaration", "<?xml version=\"1.0\"?><qxl-message><e id=\"1\">v</e></qxl-message>"},
        {"carriage returns", top + "\r\n<e id=\"1\">a\r\nb</e>\r\n" + end},
        {"tab and line feed in an attribute", top + "<e id=\"1\" name=\"a\tb\nc\"/>" + end},
        {"UTF-8 text", top + "<e id=\"1\">caf\xc3\xa9</e>" + end},
        {"invalid UTF-8", top + "<e id=\"1\">caf\xc3</e>" + end},
        {"control byte", top + std::string("<e id=\"1\">a\x01z</e>") + end},
        {"NUL byte", top + std::string("<e id=\"1\">a\0z</e>", 17) + end},
        {"DEL in a name", top + "<e name=\"a\x7f\"/>" + end},
        {"prefixed attribute", top + "<e id=\"1\" x:name=\"a\"/>" + end},
        {"namespace declaration", top + "<e id=\"1\" xmlns=\"urn:x\"/>" + end},
        {"prefixed element", top + "<x:e id=\"1\"/>" + end},
        {"comment inside", top + "<e id=\"1\"><!-- c -->v</e>" + end},
        {"CDATA", top + "<e id=\"1\"><![CDATA[<v>]]></e>" + end},
        {"instruction", top + "<?pi x?><e id=\"1\"/>" + end},
        {"document type", kDeclaration + "<!DOCTYPE qxl-message><qxl-message/>"},
        {"element without id or name", top + "<e value=\"x\"/>" + end},
        {"bad id", top + "<e id=\"+1\"/>" + end},
        {"newer format", "<qxl-message format=\"99\"/>"},
        {"header", top + "<h name=\"a\" value=\"b\"/><e id=\"1\">v</e>" + end},
        {"header twice", top + "<h name=\"a\" value=\"b\"/><h name=\"a\" value=\"c\"/>" + end},
        {"header below the top", top + "<e id=\"1\"><h name=\"a\"/></e>" + end},
        {"Base64 value", top + "<e id=\"1\" enc=\"base64\">YWJj</e>" + end},
        {"bad Base64 value", top + "<e id=\"1\" enc=\"base64\">!!</e>" + end},
        {"empty list holding a value", top + "<e id=\"1\" list=\"empty\">v</e>" + end},
        {"value attribute and children", top + "<e id=\"1\" value=\"v\">\n  <e id=\"2\">w</e>\n</e>" + end},
        {"layout between children", top + "\n  <e id=\"1\">\n    <e id=\"2\">w</e>\n  </e>\n" + end},
        {"only blanks in a leaf", top + "<e id=\"1\">  \n </e>" + end},
        {"a long leaf of blanks", top + "<e id=\"1\">\n" + std::string(40, ' ') + "\t</e>" + end},
        {"long layout with tabs", top + "<e id=\"1\">\n\t" + std::string(30, ' ') + "<e id=\"2\">v</e>\n" +
                                      std::string(30, ' ') + "\t</e>\n" + std::string(20, ' ') + end},
        {"carriage return far into layout", top + "<e id=\"1\">\n" + std::string(20, ' ') + "\r\n<e id=\"2\"/></e>" + end},
        {"control byte far into an attribute", top + "<e id=\"1\" name=\"abcdefghijklmnopqrstu\x01vw\"/>" + end},
        {"UTF-8 far into an attribute", top + "<e id=\"1\" name=\"abcdefghijklmnopqrstu\xc3\xa9\"/>" + end},
        {"tab far into an attribute", top + "<e id=\"1\" name=\"abcdefghijklmnopqrstu\tvw\"/>" + end},
        {"reference far into an attribute", top + "<e id=\"1\" name=\"abcdefghijklmnopqrstu&amp;vw\"/>" + end},
        {"DEL far into an attribute", top + "<e id=\"1\" name=\"abcdefghijklmnopqrstu\x7fvw\"/>" + end},
        {"DEL in a value attribute", top + "<e id=\"1\" value=\"a\x7f\"><e id=\"2\"/></e>" + end},
        {"DEL in a leaf", top + "<e id=\"1\">a\x7f</e>" + end},
        {"a format's name and a digit", top + "<e id=\"1\" name2=\"a\"/>" + end},
        {"a format's name and a capital", top + "<e id=\"1\" typeName=\"a\"/>" + end},
        {"a format's name and more", top + "<e id=\"1\" name-x=\"a\"/>" + end},
        {"a long attribute name", top + "<e id=\"1\" abcdefghijklmnopqrstuvwxyz=\"a\"/>" + end},
        {"numbers of ten digits and below zero", top + "<e id=\"0000000042\" type=\"2147483647\" ns=\"-7\"/>" + end},
        {"a number too large", top + "<e id=\"1\" type=\"2147483648\"/>" + end},
    };
    for (const auto& [what, text] : texts)
        expectSameRead(text, what);

    // 300 nested elements that all have id 1. The label calls this deeper than the limit; here too
    // only agreement between the two reads is checked.
    std::string deep = top;
    for (int i = 0; i < 300; ++i)
        deep += "<e id=\"1\">";
    for (int i = 0; i < 300; ++i)
        deep += "</e>";
    expectSameRead(deep + end, "nested deeper than the limit");
}

// Every text of the fuzz target's corpus, as read and as cut short.
TEST(PlainReader, AgreesWithLibxml2OnTheFuzzCorpus) {
    int texts = 0;
    // directory_iterator throws when the directory cannot be opened, which gtest reports as a
    // failure of this test.
    for (const auto& entry : std::filesystem::directory_iterator(QXLMESSAGE_FUZZ_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Read in binary as one string, so CR and NUL bytes reach the readers unchanged.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expectSameRead(text, entry.path().filename().string());
        // Files of one byte or none are not halved, since their half would be empty. For a 10-byte
        // file, the first 5 bytes are checked as well.
        if (text.size() > 1)
            expectSameRead(text.substr(0, text.size() / 2), entry.path().filename().string() + " (half)");
        ++texts;
    }
    // Stops an empty or wrong corpus directory from passing with no comparisons made.
    EXPECT_GT(texts, 100);
}

// Every element's value and namespace, depth first: "value=namespace" each.
void namespacesOf(const QXLMessageIterator& it, std::vector<std::string>& out) {
    // Walks with the caller's own iterator. A nonzero result means there are no children, so there
    // is nothing to undo.
    if (it.enterFirstChild() != 0)
        return;
    do {
        std::string value;
        it.getValue(value);
        out.push_back(value + "=" + it.getNamespaceName());
        // Recursing before moving to the next sibling gives depth-first order, matching how the
        // expected lists are laid out.
        namespacesOf(it, out);
    } while (it.enterNextSibling() == 0);
    // Returns to the element the walk started on, so each recursive call leaves its caller where
    // it was.
    it.leaveChild();
}

// Namespaces that change between siblings, between parent and child, and
// back to one read further up: the reader shares a namespace text with the
// elements read before that name the same one, and each element must still
// end up with exactly the namespace its own text names (or none).
TEST(PlainReader, EachElementHoldsTheNamespaceItsTextNames) {
    const std::string top = kDeclaration + "<qxl-message format=\"1\">";
    // Element 2 names only a type namespace, so its own namespace is empty. h follows two urn:b
    // siblings yet names none. i goes back to urn:a. j's urn:bb extends urn:b. 10 names an empty
    // namespace.
    const std::string plain = top +
        "<e id=\"1\" ns-name=\"urn:a\" value=\"1\">"
        "<e id=\"2\" type-ns-name=\"urn:t\" type-name=\"x\" value=\"2\">"
        "<e name=\"f\" ns-name=\"urn:b\">3</e><e name=\"g\" ns-name=\"urn:b\">4</e>"
        "<e name=\"h\">5</e><e name=\"i\" ns-name=\"urn:a\">6</e><e name=\"j\" ns-name=\"urn:bb\">7</e>"
        "</e>"
        "<e id=\"3\" ns-name=\"urn:b\">8</e><e id=\"4\">9</e><e id=\"5\" ns-name=\"\">10</e>"
        "</e><e id=\"6\" ns-name=\"urn:b\">11</e></qxl-message>";
    // References make it libxml2's to read, which hands "&" over as "&#38;".
    const std::string references = top +
        "<e id=\"1\" ns-name=\"urn:c&amp;d\">1</e><e id=\"2\" ns-name=\"urn:c&amp;d\">2</e>"
        "<e id=\"3\" ns-name=\"urn:c&amp;amp;d\">3</e><e id=\"4\" ns-name=\"urn:c&amp;d\">4</e></qxl-message>";
    // Listed in depth-first order, keyed by each element's value text, as namespacesOf builds
    // them.
    const std::vector<std::string> plainNames = {"1=urn:a", "2=",       "3=urn:b", "4=urn:b", "5=",  "6=urn:a",
                                                 "7=urn:bb", "8=urn:b", "9=",      "10=",     "11=urn:b"};
    // "&amp;amp;" reads as "&amp;", so element 3 differs from 2 and 4 around it. Those two must
    // still read "urn:c&d".
    const std::vector<std::string> referenceNames = {"1=urn:c&d", "2=urn:c&d", "3=urn:c&amp;d", "4=urn:c&d"};
    const std::vector<std::pair<std::string, const std::vector<std::string>*>> cases = {
        {plain, &plainNames}, {commented(plain), &plainNames}, {references, &referenceNames}};
    for (const auto& [text, expected] : cases) {
        auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
        // ASSERT inside the loop ends the test at the first text that fails to load.
        ASSERT_EQ(0, m->loadText(text.data(), text.size(), 0)) << text;
        QXLMessageIterator it(m.get());
        std::vector<std::string> got;
        namespacesOf(it, got);
        EXPECT_EQ(*expected, got) << text;
    }
}

}  // namespace
