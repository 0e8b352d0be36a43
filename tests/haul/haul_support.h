// Helpers shared by the transfer framework tests.
#pragma once

#include <QXL/QXLMessage.h>

#include <memory>

namespace HaulTest {

typedef std::shared_ptr<QXL::QXLMessage> MessageSP;

// A new empty message, destroyed with its last owner.
inline MessageSP newMessage()
{
    MessageSP message(QXL::QXLMessage::getFactory()->createNew(), [](QXL::QXLMessage* m) { m->destroy(); });
    message->init(0);
    return message;
}

}  // namespace HaulTest
