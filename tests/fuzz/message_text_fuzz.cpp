// Fuzzes the message text parser with arbitrary text. What must hold for
// every input: the parser never crashes or reads out of bounds; a text it
// refuses leaves the message as it was; a text it accepts is written again
// and reads back to an equal message, and a copy of it is equal too. A text
// that starts as the writer's texts do is read a second time with a comment
// before its top element, which the writer never writes and so only
// libxml2's parse reads: both reads must refuse, or give equal messages.
#include "fuzz_check.h"

#include <QXL/QXLMessage.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using QXL::QXLMessage;

QXLMessage* newMessage() { return QXLMessage::getFactory()->createNew(); }

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The same document with a comment before its top element, or an empty text
// when the text does not start as the writer's do (the writer's declaration
// or the top element), where a comment could change what the text means
// (before another declaration, a byte order mark, another encoding).
std::string commented(const std::string& text) {
    if (text.compare(0, kDeclaration.size(), kDeclaration) == 0)
        return kDeclaration + "<!--x-->" + text.substr(kDeclaration.size());
    if (text.compare(0, 12, "<qxl-message") == 0)
        return "<!--x-->" + text;
    return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QXL::auto_destroy<QXLMessage> message(newMessage());
    message->init(0);
    message->setID("before");
    const bool read = message->loadText(reinterpret_cast<const char*>(data), size, 0) == 0;
    const std::string other = commented(std::string(reinterpret_cast<const char*>(data), size));
    if (!other.empty()) {
        QXL::auto_destroy<QXLMessage> parsed(newMessage());
        const bool parsedRead = parsed->loadText(other.data(), other.size(), 0) == 0;
        QXP_FUZZ_CHECK(parsedRead == read, "the text and the same text with a comment are not both read or both refused");
        QXP_FUZZ_CHECK(!read || parsed->toString() == message->toString(),
                       "the text and the same text with a comment read differently");
    }
    if (!read) {
        std::string id;
        QXP_FUZZ_CHECK(message->getID(id) == 0 && id == "before", "a refused text changed the message");
        return 0;
    }

    char* saved = message->save(0, "UTF-8", 40500);
    QXP_FUZZ_CHECK(saved != nullptr, "an accepted message can't be written");
    const std::string text(saved);
    std::free(saved);

    QXL::auto_destroy<QXLMessage> again(newMessage());
    QXP_FUZZ_CHECK(again->load(text, 0) == 0, "a written message can't be read back");
    QXP_FUZZ_CHECK(again->isEqual(*message), "a message read back differs from the one written");

    QXL::auto_destroy<QXLMessage> copy(message->copy(0));
    QXP_FUZZ_CHECK(copy.get() != nullptr && copy->isEqual(*message), "a copy differs from its message");
    return 0;
}
