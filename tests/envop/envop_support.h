// Helpers of the environment operator tests: requests built by element id,
// and the parts of a reply or answer the tests look at.
#pragma once

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequestProgressData.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace envoptest {

typedef std::shared_ptr<QXL::QXLMessage> MessageSP;

// A new empty message, destroyed with its last owner.
inline MessageSP newMessage()
{
    QXL::QXLMessage* m = QXL::QXLMessage::getFactory()->createNew();
    m->init(0);
    return MessageSP(m, [](QXL::QXLMessage* p) { p->destroy(); });
}

// Request arguments as "path=value" pairs, the way qxlctl takes them: the
// path is a "/"-joined list of element ids (or names, for steps that do not
// start with a digit); leading steps reuse the elements
// made before, the last one always adds an element. A path ending in "!" adds
// an element without a value; "#b64" after the path stores the value Base64.
inline void addArgument(QXL::QXLMessage& message, const std::string& path, const std::string& value)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(message.createIterator());
    std::string rest = path;
    bool base64 = false;
    const size_t mark = rest.find('#');
    if (mark != std::string::npos) {
        base64 = rest.substr(mark + 1) == "b64";
        rest = rest.substr(0, mark);
    }
    while (true) {
        const size_t slash = rest.find('/');
        // A step is an element id, or a name when it does not start with a digit.
        const std::string step = rest.substr(0, slash);
        const bool named = !step.empty() && !std::isdigit(static_cast<unsigned char>(step[0]));
        const int id = named ? 0 : std::stoi(step);
        if (slash == std::string::npos) {
            if (named)
                it->addChild(step);
            else
                it->addChild(id);
            if (base64)
                it->putValueBase64(value, 0);
            else if (!value.empty())
                it->putValue(value, 0);
            return;
        }
        if ((named ? it->enterChild(step) : it->enterChild(id)) != 0) {
            if (named)
                it->addChild(step);
            else
                it->addChild(id);
        }
        rest = rest.substr(slash + 1);
    }
}

inline MessageSP makeArgs(const std::vector<std::pair<std::string, std::string>>& args)
{
    MessageSP message = newMessage();
    for (const auto& arg : args)
        addArgument(*message, arg.first, arg.second);
    return message;
}

// The texts of every child with the id under the top element.
inline std::vector<std::string> childTexts(const QXL::QXLMessage& message, int id)
{
    std::vector<std::string> texts;
    std::unique_ptr<QXL::QXLMessageIterator> it(message.createIterator());
    for (int r = it->enterChild(id); r == 0; r = it->enterNextSibling(id)) {
        std::string text;
        it->getValue(text, 0);
        texts.push_back(text);
    }
    return texts;
}

// An operator's reply as the frame writes it, with the progress it reported.
struct Reply {
    int returned = 0;
    MessageSP message = newMessage();
    std::vector<QXL::QXLRequestProgressData> progress;

    std::string header(const std::string& name) const
    {
        std::string value;
        return message->getHeader(name, value) == 0 ? value : "<none>";
    }
    int code() const { return std::stoi(header("code")); }
    std::string text() const { return header("text"); }
    bool error() const { return header("error") == "1"; }
    // The progress records' kinds in order ("start", "finish", or the text).
    std::vector<std::string> notices() const
    {
        std::vector<std::string> out;
        for (const QXL::QXLRequestProgressData& p : progress)
            out.push_back(p.info.name.empty() ? p.text : p.info.name);
        return out;
    }
};

inline bool hasChild(const QXL::QXLMessage& message, int id)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(message.createIterator());
    return it->checkChild(id) == 0;
}

}  // namespace envoptest
