// Messages for the tests of the plug-in types: a new empty one, owned.
#pragma once

#include <QXL/QXLMessage.h>

typedef QXL::auto_destroy<QXL::QXLMessage> MessageGuard;

inline QXL::QXLMessage* newMessage() {
    QXL::QXLMessage* m = QXL::QXLMessage::getFactory()->createNew();
    m->init(0);
    return m;
}
