// Messages for the frame's tests.
#pragma once

#include <QXL/QXLMessage.h>

#include <memory>
#include <string>

namespace opframe_test {

// A new empty message, destroyed with its last owner.
inline std::shared_ptr<QXL::QXLMessage> newMessage()
{
    QXL::QXLMessage* m = QXL::QXLMessage::getFactory()->createNew();
    m->init(0);
    return std::shared_ptr<QXL::QXLMessage>(m, [](QXL::QXLMessage* p) { p->destroy(); });
}

// The header's value, or "<none>" when the message has no such header.
inline std::string header(const QXL::QXLMessage& m, const std::string& name)
{
    std::string value;
    return m.getHeader(name, value) == 0 ? value : "<none>";
}

}  // namespace opframe_test
