// Fuzzes the message text parser with arbitrary text. What must hold for
// every input: the parser never crashes or reads out of bounds; a text it
// refuses leaves the message as it was; a text it accepts is written again
// and reads back to an equal message, and a copy of it is equal too.
#include "fuzz_check.h"

#include <QXL/QXLMessage.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using QXL::QXLMessage;

QXLMessage* newMessage() { return QXLMessage::getFactory()->createNew(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QXL::auto_destroy<QXLMessage> message(newMessage());
    message->init(0);
    message->setID("before");
    if (message->loadText(reinterpret_cast<const char*>(data), size, 0) != 0) {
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
