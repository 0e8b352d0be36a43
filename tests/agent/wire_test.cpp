// The text forms of requests, progress notices and answers.
#include "agent_test_support.h"

#include <QXL/QXLError.h>

#include <gtest/gtest.h>

using namespace QXLAgent;

namespace {

// An argument tree with ids, names, nesting, a list, an empty value and bytes
// that only travel Base64-encoded.
MessageSP richTree() {
    // Each call builds a new, identical tree, so a decoded tree can be checked against a second
    // call with isEqualTree.
    MessageSP message = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    it->putValue(std::string("7c9e6679-7425-45de-9a1b-2c3d4e5f6071"), 1866);
    // addChild opens a child that takes every later put until leaveChild, so the two inner
    // children sit inside this one, two levels down.
    it->addChild(1185);
    it->setTypeId(292, 121);
    it->putValue(std::string("web-01"), 1500);
    it->addChild(1558);
    it->putValue(std::string("a.test"));
    it->leaveChild();
    it->addChild(1558);
    it->putValue(std::string("b.test"));
    it->leaveChild();
    // A list with no items is still part of the tree and must survive the round trip.
    it->putEmptyList(1511);
    it->leaveChild();
    // An empty value under its own name checks that the text form does not drop it.
    it->putValue(std::string(""), std::string("empty"));
    // The bytes hold CR LF, an embedded NUL and XML markup characters; taking sizeof minus one
    // keeps the NUL inside the value and drops only the terminator, where the const char*
    // constructor would stop at the NUL.
    const char raw[] = "line\r\nnul\0byte <&>\"";
    it->putValue(std::string(raw, sizeof(raw) - 1), std::string("raw"));
    return message;
}

}  // namespace

TEST(AgentWire, RequestRoundTripKeepsNamesAndTheWholeArgumentTree) {
    QXLAgentRequest request;
    request.id = "req-1";
    request.target = "qxpenvm";
    request.command = "set";
    request.node = "7c9e6679-7425-45de-9a1b-2c3d4e5f6071";
    request.args = richTree();
    std::string text;
    // encode returns 0 on success and writes the target and command as h elements with name and
    // value attributes.
    ASSERT_EQ(0, encode(request, text));
    EXPECT_NE(std::string::npos, text.find("<h name=\"target\" value=\"qxpenvm\"/>"));
    EXPECT_NE(std::string::npos, text.find("<h name=\"command\" value=\"set\"/>"));

    QXLAgentRequest back;
    // On failure the last error message is streamed into the assertion's output.
    ASSERT_EQ(0, decode(text, back)) << QXL::getErrorMessage();
    EXPECT_EQ("req-1", back.id);
    EXPECT_EQ("qxpenvm", back.target);
    EXPECT_EQ("set", back.command);
    EXPECT_EQ("7c9e6679-7425-45de-9a1b-2c3d4e5f6071", back.node);
    ASSERT_TRUE(back.args);
    EXPECT_TRUE(back.args->isEqualTree(*richTree()));
    // The transport headers are taken off: the operator sees only its arguments.
    EXPECT_TRUE(back.args->headers().empty());
}

// The cases pair codes and error marks in every mix: zero without error, a negative code with
// error, a positive code whose text needs escaping, and a nonzero code marked as no error, so the
// mark must travel apart from the code.
TEST(AgentWire, AnswerRoundTripKeepsCodeErrorMarkTextAndResult) {
    struct Case {
        int code;
        bool error;
        std::string text;
    };
    const Case cases[] = {
        {0, false, ""},
        {-101, true, "Unknown operator 'x'"},
        {424, true, "quotes \" <tags> & line\nbreaks"},
        {3, false, "a code that is not a failure"},
    };
    for (const Case& c : cases) {
        // Failures inside the loop are tagged with the case's code.
        SCOPED_TRACE(c.code);
        QXLAgentAnswer answer;
        answer.id = "req-2";
        answer.code = c.code;
        answer.error = c.error;
        answer.text = c.text;
        answer.result = richTree();
        std::string text;
        ASSERT_EQ(0, encode(answer, text));
        QXLAgentAnswer back;
        ASSERT_EQ(0, decode(text, back)) << QXL::getErrorMessage();
        EXPECT_EQ("req-2", back.id);
        EXPECT_EQ(c.code, back.code);
        EXPECT_EQ(c.error, back.error);
        EXPECT_EQ(c.text, back.text);
        ASSERT_TRUE(back.result);
        EXPECT_TRUE(back.result->isEqualTree(*richTree()));
        EXPECT_TRUE(back.result->headers().empty());
    }
}

TEST(AgentWire, AnswerWithoutErrorMarkIsAnErrorWhenItsCodeIsNotZero) {
    // With no error header in the text, the mark is derived from the code: 0 gives false and -5
    // gives true.
    for (int code : {0, -5}) {
        const std::string text = "<qxl-message format=\"1\"><h name=\"code\" value=\"" + std::to_string(code) +
                                 "\"/></qxl-message>";
        QXLAgentAnswer answer;
        ASSERT_EQ(0, decode(text, answer)) << QXL::getErrorMessage();
        EXPECT_EQ(code != 0, answer.error) << code;
    }
}

TEST(AgentWire, ProgressRoundTripKeepsTheRecordButNotTheSession) {
    QXLAgentProgress progress;
    progress.id = "req-3";
    progress.data.text = "Copying disk";
    progress.data.object = "vm-7";
    progress.data.details = "2 of 5";
    progress.data.percentage = 40;
    progress.data.info = QXL::QXLInfo("copy", "stage", true);
    QXL::QXLInfo disk("hdd0", "disk", false);
    disk.items.emplace("size", QXL::QXLInfo("10G", "size", true));
    progress.data.info.items.emplace("disk", disk);
    progress.data.parameters = {QXL::QXLInfo("a", "from", false), QXL::QXLInfo("b", "to", true)};
    // A session string that appears nowhere else, so searching the text can show it was never
    // written.
    progress.data.session = QXL::QXLSessionID("secret-session");

    std::string text;
    ASSERT_EQ(0, encode(progress, text));
    EXPECT_EQ(std::string::npos, text.find("secret-session"));
    QXLAgentProgress back;
    ASSERT_EQ(0, decode(text, back)) << QXL::getErrorMessage();
    EXPECT_EQ("req-3", back.id);
    EXPECT_EQ("Copying disk", back.data.text);
    EXPECT_EQ("vm-7", back.data.object);
    EXPECT_EQ("2 of 5", back.data.details);
    EXPECT_EQ(40, back.data.percentage);
    EXPECT_EQ("stage", back.data.info.name);
    EXPECT_EQ("copy", back.data.info.value);
    EXPECT_TRUE(back.data.info.flag);
    // Each info has one item, so begin() reaches it whatever the container's order.
    ASSERT_EQ(1u, back.data.info.items.size());
    const QXL::QXLInfo& item = back.data.info.items.begin()->second;
    EXPECT_EQ("hdd0", item.value);
    EXPECT_EQ("disk", item.name);
    EXPECT_FALSE(item.flag);
    ASSERT_EQ(1u, item.items.size());
    EXPECT_EQ("10G", item.items.begin()->second.value);
    ASSERT_EQ(2u, back.data.parameters.size());
    EXPECT_EQ("from", back.data.parameters[0].name);
    EXPECT_FALSE(back.data.parameters[0].flag);
    EXPECT_TRUE(back.data.parameters[1].flag);
    EXPECT_EQ("b", back.data.parameters[1].value);
    // The decoded record comes back with an empty session id.
    EXPECT_TRUE(back.data.session.id.empty());
}

namespace {

// The tree of a progress record as the wire's reader takes it apart.
void treeOfInfo(QXL::QXLMessageIterator& it, const QXL::QXLInfo& info) {
    // Name, value and flag go in as named values, the flag as "1" or "0"; each item follows as a
    // child named "item", written recursively, and the items' keys are not written.
    it.putValue(info.name, std::string("name"));
    it.putValue(info.value, std::string("value"));
    it.putValue(std::string(info.flag ? "1" : "0"), std::string("flag"));
    for (const auto& item : info.items) {
        it.addChild(std::string("item"));
        treeOfInfo(it, item.second);
        it.leaveChild();
    }
}

// Builds the reference text: the record's fields as a message tree, the id set with setID, then
// the tree's own toString.
std::string treeText(const QXLAgentProgress& progress) {
    MessageSP message = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    const QXL::QXLRequestProgressData& data = progress.data;
    it->putValue(data.text, std::string("text"));
    it->putValue(data.object, std::string("object"));
    it->putValue(data.details, std::string("details"));
    it->putValue(std::to_string(data.percentage), std::string("percentage"));
    it->addChild(std::string("info"));
    treeOfInfo(*it, data.info);
    it->leaveChild();
    it->addChild(std::string("parameters"));
    for (const QXL::QXLInfo& parameter : data.parameters) {
        it->addChild(std::string("item"));
        treeOfInfo(*it, parameter);
        it->leaveChild();
    }
    it->leaveChild();
    // setID is checked so that a case whose id the tree refuses fails here instead of yielding a
    // wrong reference.
    EXPECT_EQ(0, message->setID(progress.id));
    return message->toString();
}

}  // namespace

// A notice's text is written without a message tree: it must be the text of
// the tree its record makes, byte for byte, whatever the values hold.
TEST(AgentWire, ProgressTextIsTheTextOfItsRecordsTree) {
    // Holds a control byte, a NUL, markup characters, both quote marks and bytes that are not
    // valid UTF-8; the length is taken from sizeof so the NUL stays in.
    const char oddBytes[] = "ctl\x01 nul\0 <&>\"' \xff\xfe bad utf-8";
    const std::string odd(oddBytes, sizeof oddBytes - 1);
    QXL::QXLInfo nested("outer", "level-1", true);
    QXL::QXLInfo inner("inner", "level-2", false);
    inner.items.emplace("deep", QXL::QXLInfo(odd, "level-3", true));
    nested.items.emplace("b-inner", inner);
    // Keys are emplaced in the opposite order from their sort order, so both writers must walk the
    // items the same way to match.
    nested.items.emplace("a-empty", QXL::QXLInfo("", "", false));
    struct Case {
        const char* name;
        QXLAgentProgress notice;
    };
    // Notices start default-constructed, so a case leaves every field it does not set at its
    // default.
    std::vector<Case> cases(5);
    cases[0].name = "a start: empty texts, no parameters";
    cases[0].notice.id = "17";
    cases[0].notice.data.info.name = "start";
    cases[1].name = "texts to escape, short and past sixteen bytes";
    cases[1].notice.id = "req <&> \"q\"";
    cases[1].notice.data.text = "a<b";
    cases[1].notice.data.object = "of \"web-01\" & 'db-01' <both> over sixteen bytes";
    cases[1].notice.data.details = "tab\tnew line\n";
    // A negative percentage goes through std::to_string in the reference, so it is written with
    // its minus sign.
    cases[1].notice.data.percentage = -40;
    cases[2].name = "values only Base64 carries";
    cases[2].notice.id = "x";
    cases[2].notice.data.text = odd;
    cases[2].notice.data.info = QXL::QXLInfo(odd, odd, true);
    cases[2].notice.data.parameters = {QXL::QXLInfo(odd, "p", false)};
    cases[3].name = "items nested in the info and in parameters";
    cases[3].notice.id = "req-3";
    cases[3].notice.data.percentage = 100;
    cases[3].notice.data.info = nested;
    cases[3].notice.data.parameters = {nested, QXL::QXLInfo("v", "n", true), inner};
    cases[4].name = "no id";
    // No id and a text of 300 bytes.
    cases[4].notice.data.text = std::string(300, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = treeText(c.notice);
        std::string text;
        // Both encode overloads, into a string and into a QXLAgentText with a data pointer and
        // size, must give the reference text byte for byte.
        ASSERT_EQ(0, encode(c.notice, text)) << QXL::getErrorMessage();
        EXPECT_EQ(expected, text);
        QXLAgentText buffer;
        ASSERT_EQ(0, encode(c.notice, buffer)) << QXL::getErrorMessage();
        EXPECT_EQ(expected, std::string(buffer.data.get(), buffer.size));
    }

    // An id the text form cannot carry is refused, as the tree's is, with
    // the same error text.
    QXLAgentProgress badId;
    // A DEL byte in the id.
    badId.id = "id\x7f";
    MessageSP tree = newMessage();
    QXL::clearErrorMessage();
    // The tree refuses this id; its error text is kept to compare with encode's.
    ASSERT_NE(0, tree->setID(badId.id));
    const std::string refusal = QXL::getErrorMessage();
    // A preset output shows whether a failing encode wrote into it.
    std::string text = "untouched";
    QXL::clearErrorMessage();
    EXPECT_NE(0, encode(badId, text));
    EXPECT_EQ(refusal, QXL::getErrorMessage());
    EXPECT_EQ("untouched", text);
    QXLAgentText buffer;
    EXPECT_NE(0, encode(badId, buffer));
    // A failed encode into a buffer leaves its data pointer null.
    EXPECT_EQ(nullptr, buffer.data.get());
}

TEST(AgentWire, UnreadableTextsFailAndLeaveTheOutputAsItWas) {
    const std::string noTarget = "<qxl-message format=\"1\"><h name=\"command\" value=\"x\"/></qxl-message>";
    const std::string noCommand = "<qxl-message format=\"1\"><h name=\"target\" value=\"x\"/></qxl-message>";
    const std::string emptyTarget =
        "<qxl-message format=\"1\"><h name=\"target\" value=\"\"/><h name=\"command\" value=\"x\"/></qxl-message>";
    // A DOCTYPE declaring an internal entity that the target's value refers to.
    const std::string entity = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"x\">]>"
                               "<qxl-message format=\"1\"><h name=\"target\" value=\"&e;\"/></qxl-message>";
    // Two commands in one request: neither may run.
    const std::string twoCommands = "<qxl-message format=\"1\"><h name=\"target\" value=\"qxpenvm\"/>"
                                    "<h name=\"command\" value=\"get_info\"/><h name=\"command\" value=\"destroy\"/>"
                                    "</qxl-message>";
    const std::string twoTargets = "<qxl-message format=\"1\"><h name=\"target\" value=\"a\"/>"
                                   "<h name=\"command\" value=\"x\"/><h name=\"target\" value=\"b\"/></qxl-message>";
    // Every text, the empty one and those with duplicate headers included, must make decode return
    // nonzero, leave the preset target as it was and set a non-empty error message.
    for (const std::string& text : {std::string("not xml"), std::string(), noTarget, noCommand, emptyTarget, entity,
                                    twoCommands, twoTargets}) {
        SCOPED_TRACE(text);
        QXLAgentRequest request;
        request.target = "kept";
        QXL::clearErrorMessage();
        EXPECT_NE(0, decode(text, request));
        EXPECT_EQ("kept", request.target);
        EXPECT_STRNE("", QXL::getErrorMessage());
    }

    // Answer texts that must fail: unterminated markup, no code header, a code with trailing
    // letters, and two codes.
    const std::string noCode = "<qxl-message format=\"1\"><h name=\"text\" value=\"x\"/></qxl-message>";
    const std::string badCode = "<qxl-message format=\"1\"><h name=\"code\" value=\"12abc\"/></qxl-message>";
    const std::string twoCodes = "<qxl-message format=\"1\"><h name=\"code\" value=\"5\"/>"
                                 "<h name=\"code\" value=\"0\"/></qxl-message>";
    for (const std::string& text : {std::string("<qxl-message"), noCode, badCode, twoCodes}) {
        SCOPED_TRACE(text);
        QXLAgentAnswer answer;
        answer.text = "kept";
        EXPECT_NE(0, decode(text, answer));
        EXPECT_EQ("kept", answer.text);
    }

    QXLAgentProgress progress;
    progress.data.text = "kept";
    // A percentage that is not a number fails the whole notice and leaves its text as it was.
    EXPECT_NE(0, decode("<qxl-message format=\"1\"><e name=\"percentage\">lots</e></qxl-message>", progress));
    EXPECT_EQ("kept", progress.data.text);
}

TEST(AgentWire, RequestWithoutTargetOrCommandIsNotWritten) {
    std::string text = "untouched";
    // makeRequest takes the target then the command; an empty one of either is refused.
    EXPECT_NE(0, encode(agenttest::makeRequest("", "echo"), text));
    EXPECT_NE(0, encode(agenttest::makeRequest("test", ""), text));
    // An id the text form cannot carry is refused, not written.
    QXLAgentRequest badId = agenttest::makeRequest("test", "echo");
    badId.id = "id\x7f";
    QXL::clearErrorMessage();
    EXPECT_NE(0, encode(badId, text));
    // The error text must name the message id as the cause.
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("message id")) << QXL::getErrorMessage();
    EXPECT_EQ("untouched", text);
}

// A frame larger than a read gets room of exactly its own size once its
// header came (not a doubling past it), whatever the reads bring; frames
// that fit are read into the first room, a reader that takes no frame still
// finds room to read on, and the room of a large frame is let go once it was
// taken.
TEST(AgentWire, AFrameBufferGrowsOnlyByWhatItsFrameStillNeeds) {
    // A connected local stream pair: what is sent on one end is read with readFrom on the other.
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    // The most bytes a single readFrom call is given to take.
    const size_t read = 65536;
    // Builds a request frame around a payload of size bytes; the frame's whole length, header
    // included, is what the large room must equal.
    auto frame = [](size_t size, char fill) { return agenttest::RawClient::frame(FRAME_REQUEST, std::string(size, fill)); };
    const std::string large = frame(300000, 'l');
    FrameBuffer in;
    FrameView view;
    std::vector<size_t> rooms;
    for (size_t sent = 0; sent < large.size();) {
        // In pieces that do not line up with the reads.
        const size_t piece = std::min<size_t>(40000, large.size() - sent);
        ASSERT_EQ(ssize_t(piece), ::send(pair[0], large.data() + sent, piece, 0));
        sent += piece;
        // Reads until readFrom stops returning a positive count, recording the buffer's capacity
        // after each read.
        while (in.readFrom(pair[1], read) > 0)
            rooms.push_back(in.capacity());
    }
    ASSERT_EQ(1, in.next(view));
    EXPECT_EQ(300000u, view.size);
    // The first room is exactly one read's worth, every later one is either that or the frame's
    // full length, and the last is the full length.
    EXPECT_EQ(read, rooms.front());
    for (size_t room : rooms)
        EXPECT_TRUE(room == read || room == large.size()) << room;
    EXPECT_EQ(large.size(), rooms.back());
    // After next took the frame, trimming to one read's size leaves no capacity at all.
    in.trim(read);
    EXPECT_EQ(0u, in.capacity());

    // Small frames back to back, none taken: the room grows by reads.
    std::string smalls;
    // Forty frames of 4000-byte payloads in one send, more bytes in all than one read takes, so
    // the buffer must keep finding room while no frame is taken.
    for (int i = 0; i < 40; ++i)
        smalls += frame(4000, 's');
    ASSERT_EQ(ssize_t(smalls.size()), ::send(pair[0], smalls.data(), smalls.size(), 0));
    size_t got = 0;
    // Stops once every sent byte arrived or readFrom stops returning a positive count.
    for (ssize_t n; got < smalls.size() && (n = in.readFrom(pair[1], read)) > 0;)
        got += static_cast<size_t>(n);
    EXPECT_EQ(smalls.size(), got);
    int frames = 0;
    // next returns 1 for each whole frame it takes, so all forty must come out in turn.
    while (in.next(view) == 1)
        ++frames;
    EXPECT_EQ(40, frames);
    ::close(pair[0]);
    ::close(pair[1]);
}
