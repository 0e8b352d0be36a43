// The text forms of requests, progress notices and answers.
#include "agent_test_support.h"

#include <QXL/QXLError.h>

#include <gtest/gtest.h>

using namespace QXLAgent;

namespace {

// An argument tree with ids, names, nesting, a list, an empty value and bytes
// that only travel Base64-encoded.
MessageSP richTree() {
    MessageSP message = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    it->putValue(std::string("7c9e6679-7425-45de-9a1b-2c3d4e5f6071"), 1866);
    it->addChild(1185);
    it->setTypeId(292, 121);
    it->putValue(std::string("web-01"), 1500);
    it->addChild(1558);
    it->putValue(std::string("a.test"));
    it->leaveChild();
    it->addChild(1558);
    it->putValue(std::string("b.test"));
    it->leaveChild();
    it->putEmptyList(1511);
    it->leaveChild();
    it->putValue(std::string(""), std::string("empty"));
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
    ASSERT_EQ(0, encode(request, text));
    EXPECT_NE(std::string::npos, text.find("<h name=\"target\" value=\"qxpenvm\"/>"));
    EXPECT_NE(std::string::npos, text.find("<h name=\"command\" value=\"set\"/>"));

    QXLAgentRequest back;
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
    EXPECT_TRUE(back.data.session.id.empty());
}

TEST(AgentWire, UnreadableTextsFailAndLeaveTheOutputAsItWas) {
    const std::string noTarget = "<qxl-message format=\"1\"><h name=\"command\" value=\"x\"/></qxl-message>";
    const std::string noCommand = "<qxl-message format=\"1\"><h name=\"target\" value=\"x\"/></qxl-message>";
    const std::string emptyTarget =
        "<qxl-message format=\"1\"><h name=\"target\" value=\"\"/><h name=\"command\" value=\"x\"/></qxl-message>";
    const std::string entity = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"x\">]>"
                               "<qxl-message format=\"1\"><h name=\"target\" value=\"&e;\"/></qxl-message>";
    // Two commands in one request: neither may run.
    const std::string twoCommands = "<qxl-message format=\"1\"><h name=\"target\" value=\"qxpenvm\"/>"
                                    "<h name=\"command\" value=\"get_info\"/><h name=\"command\" value=\"destroy\"/>"
                                    "</qxl-message>";
    const std::string twoTargets = "<qxl-message format=\"1\"><h name=\"target\" value=\"a\"/>"
                                   "<h name=\"command\" value=\"x\"/><h name=\"target\" value=\"b\"/></qxl-message>";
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
    EXPECT_NE(0, decode("<qxl-message format=\"1\"><e name=\"percentage\">lots</e></qxl-message>", progress));
    EXPECT_EQ("kept", progress.data.text);
}

TEST(AgentWire, RequestWithoutTargetOrCommandIsNotWritten) {
    std::string text = "untouched";
    EXPECT_NE(0, encode(agenttest::makeRequest("", "echo"), text));
    EXPECT_NE(0, encode(agenttest::makeRequest("test", ""), text));
    // An id the text form cannot carry is refused, not written.
    QXLAgentRequest badId = agenttest::makeRequest("test", "echo");
    badId.id = "id\x7f";
    QXL::clearErrorMessage();
    EXPECT_NE(0, encode(badId, text));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("message id")) << QXL::getErrorMessage();
    EXPECT_EQ("untouched", text);
}
