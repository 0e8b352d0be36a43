// Requests to a network operator in the test process, and what the tests
// read of their replies.
#pragma once

#include "../envop/envop_support.h"

#include <QXL/QXLNetDevice.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace netmtest {

using envoptest::MessageSP;
using envoptest::newMessage;

struct Reply {
    MessageSP message = newMessage();
    std::string code, text, error;
};

// Serves one request as the agent host does and reads the reply's headers.
inline Reply callOperator(QXL::QXLOperatorFunctionalPrototype& op, const std::string& command,
                          const MessageSP& request) {
    Reply reply;
    std::unique_ptr<QXL::QXLMessageIterator> in(request->createIterator());
    std::unique_ptr<QXL::QXLMessageIterator> out(reply.message->createIterator());
    op.handleIncoming(command, in.get(), out.get());
    reply.message->getHeader(QXL::QXL_REPLY_CODE, reply.code);
    reply.message->getHeader(QXL::QXL_REPLY_TEXT, reply.text);
    reply.message->getHeader(QXL::QXL_REPLY_ERROR, reply.error);
    return reply;
}

// A request holding one device as element 2053.
inline MessageSP withDevice(const boost::shared_ptr<QXL::QXLNetDevice>& device) {
    MessageSP request = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(request->createIterator());
    EXPECT_EQ(0, it->putObject(device, QXL::QXLWriterDerived<QXL::QXLNetDevice>(), 2053));
    return request;
}

// The devices (elements 2053) of a reply or answer.
inline QXL::QXLNetDeviceList devicesOf(const QXL::QXLMessage& message) {
    QXL::QXLNetDeviceList devices;
    std::unique_ptr<QXL::QXLMessageIterator> it(message.createIterator());
    it->getObject(devices, QXL::QXLReaderDerivedList<int, QXL::QXLNetDevice>(2053, 0, false), 0);
    return devices;
}

}  // namespace netmtest
