// A message the test owns, with an iterator at its root: what the message
// tests build and read.
#pragma once

#include <QXL/QXLMessage.h>
#include <QXL/QXLUtils.h>

namespace qxlmessagetest {

struct Msg {
    QXL::auto_destroy<QXL::QXLMessage> msg{QXL::QXLMessage::getFactory()->createNew()};
    QXL::QXLMessageIterator it{msg.get()};
};

}  // namespace qxlmessagetest
