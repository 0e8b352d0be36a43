// The records an agent posts (environment events, alerts, backup refreshes),
// read back from their text form as a subscribed client prints them.
#pragma once

#include <QXL/QXLEvent.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>

#include <functional>
#include <string>
#include <vector>

namespace eventstest {


// One record the subscribed client printed.
struct Record {
    enum Kind { OTHER, CONFIG, STATUS, ALERT, BACKUP, TICK } kind = OTHER;
    std::string vm;        // the VM of an environment event or an alert ("" when none)
    QXL::QXLEnvStatus cur, prev;
    std::string name;      // the VM's name in a configuration event
    std::string memory;    // its memory setting (element 4116) in a configuration event
    std::string text;      // an alert's text
    int severity = -1;     // an alert's severity
    std::string source;    // the sender's id ("source_env")
    std::vector<std::string> types;  // a backup refresh's environment types
    std::string subscription;        // the message's subscription name
    std::string raw;                 // the record as printed (for failure messages)
};

// The VM's id as the events carry it: bare, lower case.
inline std::string bare(const std::string& id) {
    QXL::QXLEID eid;
    return eid.fromString(id) == 0 ? eid.toString() : id;
}

inline Record parseRecord(const std::string& text) {
    Record record;
    record.raw = text;
    QXL::auto_destroy<QXL::QXLMessage> msg(QXL::QXLMessage::getFactory()->createNew());
    if (msg->load(text, 0) != 0)
        return record;
    const std::string subscription = msg->getSubscriptionName();
    record.subscription = subscription;
    QXL::QXLMessageIterator it(msg.get());
    if (subscription == "backup_subscriber/refresh") {
        record.kind = Record::BACKUP;
        for (int found = it.enterChild(std::string("type")); found == 0; found = it.enterNextSibling()) {
            std::string type;
            it.getValue(type);
            record.types.push_back(type);
        }
        return record;
    }
    if (it.checkChild(std::string("tick")) == 0) {
        record.kind = Record::TICK;  // the test plug-in's ticker
        return record;
    }
    if (it.enterChild(QXL::QXLEvent::ID_EVENTS) != 0)
        return record;
    QXL::QXLEvent event;
    if (it.getObject(event, QXL::QXLEvent::Reader(), QXL::QXLEvent::eventTag) != 0)
        return record;
    auto source = event.getInfo().items.find("source_env");
    if (source != event.getInfo().items.end())
        record.source = source->second.value;
    if (auto* status = dynamic_cast<const QXL::QXLEnvStatusEvent*>(event.getData().get())) {
        record.kind = Record::STATUS;
        record.vm = status->eid.toString();
        record.cur = status->cur;
        record.prev = status->prev;
    } else if (auto* config = dynamic_cast<const QXL::QXLEnvConfigEvent*>(event.getData().get())) {
        record.kind = Record::CONFIG;
        record.vm = config->eid.toString();
        QXL::QXLOptionalProperty<std::string> name;
        if (config->config && config->config->getName(name) == 0 && name.isSpecified())
            record.name = name.get();
        if (config->config && config->config->getIterator() != nullptr)
            config->config->getIterator()->getValue(record.memory, 4116);
    } else if (event.getCategory() == "talvane_alert") {
        // The alert's payload reader lives in the plug-in: its elements are
        // read here directly (1 severity, 2 the environment).
        record.kind = Record::ALERT;
        record.text = event.getInfo().value;
        it.enterChild(QXL::QXLEvent::eventTag);
        if (it.enterChild(5) == 0) {
            it.getValue(record.severity, 1);
            std::string vm;
            it.getValue(vm, 2);
            record.vm = vm == QXL::QXLEID().toString() ? std::string() : vm;
        }
    }
    return record;
}

// Splits the follower's output into whole records.
inline std::vector<Record> parseRecords(const std::string& out) {
    std::vector<Record> records;
    const std::string head = "<?xml", tail = "</qxl-message>";
    for (size_t at = out.find(head); at != std::string::npos;) {
        const size_t end = out.find(tail, at);
        if (end == std::string::npos)
            break;
        records.push_back(parseRecord(out.substr(at, end + tail.size() - at)));
        at = out.find(head, end);
    }
    return records;
}

inline size_t countIf(const std::vector<Record>& records, const std::function<bool(const Record&)>& test) {
    size_t n = 0;
    for (const Record& record : records)
        n += test(record) ? 1 : 0;
    return n;
}

inline bool isAlert(const Record& record, const std::string& text) {
    return record.kind == Record::ALERT && record.text == text;
}

const char* const CONNECTED = "Connected to Talvane Server.";
const char* const LOST = "Connection to Talvane Server was lost.";
const char* const ERROR_REPORT = "Fatal error occurred in Virtual Machine %env%. Error report was generated.";

}  // namespace eventstest
