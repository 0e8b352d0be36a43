// What the device manager tests read from a "qxpdevm" answer.
#pragma once

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <memory>
#include <string>
#include <vector>

namespace DevMTest {

// The devices of a "list_device" answer, one "type friendly-name | system-name"
// per element 1114.
inline std::vector<std::string> listed(const QXL::QXLMessage& answer)
{
    std::vector<std::string> out;
    std::unique_ptr<QXL::QXLMessageIterator> it(answer.createIterator());
    for (int r = it->enterChild(1114); r == 0; r = it->enterNextSibling(1114)) {
        std::string name, sysName;
        it->getValue(name, 1);
        it->getValue(sysName, 20);
        out.push_back(it->getTypeName() + " " + name + " | " + sysName);
    }
    return out;
}

}  // namespace DevMTest
