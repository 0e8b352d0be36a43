// Helpers of the process monitor tests: requests built from element ids and
// names, and the parts of a report that the tests look at.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLValueTypes.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace procmontest {

typedef std::shared_ptr<QXL::QXLMessage> MessageSP;
typedef std::vector<std::pair<std::string, std::string>> Args;

inline MessageSP newMessage()
{
    QXL::QXLMessage* m = QXL::QXLMessage::getFactory()->createNew();
    m->init(0);
    return MessageSP(m, [](QXL::QXLMessage* p) { p->destroy(); });
}

// Arguments by element id ("1866") or by name ("period"); the value "!" adds
// the element without a value.
inline MessageSP request(const Args& args)
{
    MessageSP message = newMessage();
    QXL::QXLMessageIterator it(message.get());
    for (const auto& arg : args) {
        if (!arg.first.empty() && std::isdigit(static_cast<unsigned char>(arg.first[0])))
            it.addChild(std::stoi(arg.first));
        else
            it.addChild(arg.first);
        if (arg.second != "!")
            it.putValue(arg.second, 0);
        it.leaveChild();
    }
    return message;
}

// A report: the monitor's environment id and name from the packet, the list
// from element 1380 inside the element "qxpproc_monitor" inside 1307.
struct Report {
    std::string eid;
    std::string monitor;
    QXL::QXLProcessList list;
    bool hasList = false;
};

inline Report readReport(const QXL::QXLMessage& message)
{
    Report report;
    QXL::QXLMessageIterator it(&message);
    QXL::QXLEID eid;
    if (it.getObj(eid, 1866) == 0)
        report.eid = eid.toString();
    it.getValue(report.monitor, std::string("monitor"));
    if (it.enterChild(1307) == 0 && it.enterChild(std::string("qxpproc_monitor")) == 0)
        report.hasList = it.getObj(report.list, 1380) == 0;
    return report;
}

// The command column of every process of the list, in order.
inline std::vector<std::string> commands(const QXL::QXLProcessList& list)
{
    std::vector<std::string> names;
    for (const QXL::QXLProcessInfo& p : list.processes) {
        auto it = p.columns.find("command");
        names.push_back(it == p.columns.end() ? "" : it->second);
    }
    return names;
}

// The text form of an id as the reports carry it.
inline std::string idText(const std::string& text)
{
    QXL::QXLEID eid;
    return eid.fromString(text) == 0 ? eid.toString() : text;
}

// Checks one report of the two monitors the tests start: one of the host
// (whose one process is "tvl-dispatcher") and one of a VM ("init"): an event
// message carrying the monitor's name and environment id and the list.
inline void expectReport(const QXL::QXLMessage& message, const std::string& hostMonitor, const std::string& host,
                         const std::string& vmMonitor, const std::string& vm)
{
    EXPECT_NE(0, message.getFlags() & QXL::QXLMessage::FLAG_EVENT);
    const Report report = readReport(message);
    ASSERT_TRUE(report.hasList) << message.toString();
    if (report.monitor == hostMonitor) {
        EXPECT_EQ(idText(host), report.eid);
        EXPECT_EQ(std::vector<std::string>{"tvl-dispatcher"}, commands(report.list));
    } else {
        EXPECT_EQ(vmMonitor, report.monitor);
        EXPECT_EQ(idText(vm), report.eid);
        EXPECT_EQ(std::vector<std::string>{"init"}, commands(report.list));
    }
    EXPECT_EQ(report.list.processes.size(), report.list.counters[6]);
}

}  // namespace procmontest
