// The reports of "qxp_perf" read back: every counter value by VM, class,
// instance and counter name.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace perfcoltest {

// Wraps messages in shared pointers and flattens a posted report into a map from (VM id text,
// class, instance, counter name) to value text. readReport walks the message tree depth first with
// one iterator, so each inner loop must leave its child before the outer loop moves to the next
// sibling.
typedef std::shared_ptr<QXL::QXLMessage> MessageSP;

inline MessageSP newMessage()
{
    QXL::QXLMessage* m = QXL::QXLMessage::getFactory()->createNew();
    m->init(0);
    // The deleter calls destroy rather than delete, so the factory's message is released through
    // its own call.
    return MessageSP(m, [](QXL::QXLMessage* p) { p->destroy(); });
}

// A report read back: value text by (VM id text, class, instance, counter).
typedef std::tuple<std::string, std::string, std::string, std::string> CounterKey;
typedef std::map<CounterKey, std::string> ReportValues;

inline ReportValues readReport(const QXL::QXLMessage& message, const std::string& operatorId = "qxp_perf")
{
    ReportValues values;
    QXL::QXLMessageIterator it(&message);
    // A message lacking the 1307 child, the operator's node or any child below it yields an empty
    // map.
    if (it.enterChild(1307) != 0 || it.enterChild(operatorId) != 0 || it.enterFirstChild() != 0)
        return values;
    do {
        QXL::QXLEID eid;
        std::string className;
        it.getObj(eid, 1866);
        it.getValue(className, std::string("class"));
        // In a do-while, continue jumps to the sibling test, so a class without children is
        // skipped without leaving a level.
        if (it.enterFirstChild() != 0)
            continue;
        do {
            std::string instance;
            if (it.getValue(instance, std::string("name")) != 0)
                continue;
            if (it.enterFirstChild() != 0)
                continue;
            do {
                const std::string name = it.getName();
                std::string value;
                // The instance's own "name" entry is not a counter; a repeated key keeps the last
                // value.
                if (name != "name" && it.getValue(value) == 0)
                    values[CounterKey(eid.toString(), className, instance, name)] = value;
            } while (it.enterNextSibling() == 0);
            it.leaveChild();
        } while (it.enterNextSibling() == 0);
        it.leaveChild();
    } while (it.enterNextSibling() == 0);
    return values;
}

}  // namespace perfcoltest
